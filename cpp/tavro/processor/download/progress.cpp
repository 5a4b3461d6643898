// The text progress display: `ProgressBar` (a bar of 50 "#" cells and a whole percentage,
// redrawn on one line of standard output) and the stand-alone `progress` line.
//
// `refresh` runs once per received chunk of a download, so its line is built here rather than
// through Python's `%` formatting, whenever the numbers allow it without changing the result.
#include "download.hpp"

#include <tavro/common/pyclass.hpp>
#include <tavro/common/pyutil.hpp>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace tavro::download {

using tavro::common::PyClass;
using tavro::common::truthy;

namespace {

// Every ProgressBar class a load of this library made, with its own `refresh`: strong references,
// never released (the interpreter may be gone at exit). A later load adds its class and leaves
// the earlier ones in place, so the bars of an earlier module keep working as they did whether
// the later load succeeds or fails.
struct BarClass {
    PyObject *cls;
    PyObject *refresh;
};
std::vector<BarClass> g_bar_classes;

// The ProgressBar class whose `__init__` runs for `self` (the first of this library's classes in
// the instance's method resolution order): `super()` starts after it, as a Python method's
// `super()` starts after the class that defines it. With none (the method called on something
// else), the latest class, for which `super()` raises the interpreter's TypeError.
nb::object defining_class(nb::handle self) {
    PyObject *mro = Py_TYPE(self.ptr())->tp_mro;
    if (mro && PyTuple_Check(mro)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {  // no Python code runs here
            PyObject *entry = PyTuple_GET_ITEM(mro, i);
            for (const BarClass &known : g_bar_classes)
                if (known.cls == entry)
                    return nb::borrow(entry);
        }
    }
    if (g_bar_classes.empty())
        tavro::common::raise(PyExc_RuntimeError, "ProgressBar is not defined");
    return nb::borrow(g_bar_classes.back().cls);
}

struct Names {
    PyObject *count, *total, *status, *fin_status, *write, *flush;
};

const Names &names() {
    static const Names n = {
        PyUnicode_InternFromString("count"),      PyUnicode_InternFromString("total"),
        PyUnicode_InternFromString("status"),     PyUnicode_InternFromString("fin_status"),
        PyUnicode_InternFromString("write"),      PyUnicode_InternFromString("flush"),
    };
    return n;
}

nb::object check(PyObject *o) {
    if (!o)
        throw nb::python_error();
    return nb::steal(o);
}

nb::object get(nb::handle obj, PyObject *name) { return check(PyObject_GetAttr(obj.ptr(), name)); }

void set(nb::handle obj, PyObject *name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0)
        throw nb::python_error();
}

// The value of an exact float, or of an exact int that a double holds exactly.
bool exact_double(PyObject *o, double &out) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        const long long limit = 1LL << 53;
        if (v > limit || v < -limit)
            return false;
        out = static_cast<double>(v);
        return true;
    }
    return false;
}

// `sys.stdout.write(line)` then `sys.stdout.flush()`, the stream looked up now.
void write_stdout(nb::handle line) {
    PyObject *out = PySys_GetObject("stdout");  // borrowed
    if (!out || out == Py_None) {
        nb::object stream = nb::module_::import_("sys").attr("stdout");
        stream.attr("write")(line);
        stream.attr("flush")();
        return;
    }
    nb::object keep = nb::borrow(out);
    check(PyObject_CallMethodOneArg(out, names().write, line.ptr()));
    check(PyObject_CallMethodNoArgs(out, names().flush));
}

// "\r" + ("[%-50s]" % ("#" * n)) + " " + str(int(p)) + "%", with p = (count / total) * 100 and
// n = int(50 * p / 100), exactly as Python computes them.
nb::object bar_line(nb::handle count, nb::handle total) {
    double c, t;
    if (exact_double(count.ptr(), c) && exact_double(total.ptr(), t) && t != 0.0) {
        double p = (c / t) * 100.0;
        double half = (50.0 * p) / 100.0;
        if (std::isfinite(p) && std::fabs(p) < 1e15 && half < 1e6) {
            long long n = static_cast<long long>(half);  // truncation toward zero
            long long whole = static_cast<long long>(p);
            std::string line;
            size_t cells = n > 50 ? static_cast<size_t>(n) : 50;
            line.reserve(cells + 32);
            line += "\r[";
            if (n > 0)
                line.append(static_cast<size_t>(n), '#');
            if (n < 50)
                line.append(static_cast<size_t>(n > 0 ? 50 - n : 50), ' ');
            line += "] ";
            char digits[32];
            std::snprintf(digits, sizeof digits, "%lld%%", whole);
            line += digits;
            return check(PyUnicode_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size())));
        }
    }
    nb::object hundred = nb::int_(100);
    nb::object p = check(PyNumber_Multiply(check(PyNumber_TrueDivide(count.ptr(), total.ptr())).ptr(),
                                           hundred.ptr()));
    nb::object half = check(PyNumber_TrueDivide(
        check(PyNumber_Multiply(nb::int_(50).ptr(), p.ptr())).ptr(), hundred.ptr()));
    nb::object n = check(PyNumber_Long(half.ptr()));
    nb::object hashes = check(PyNumber_Multiply(nb::str("#").ptr(), n.ptr()));
    nb::object field = check(PyNumber_Remainder(nb::str("[%-50s]").ptr(), hashes.ptr()));
    return check(PyNumber_Remainder(nb::str("\r%s %d%%").ptr(), nb::make_tuple(field, p).ptr()));
}

void init_bar(nb::handle self, nb::handle title, nb::handle count, nb::handle run_status,
              nb::handle fin_status, nb::handle total, nb::handle unit, nb::handle sep,
              nb::handle chunk_size) {
    nb::object owner = defining_class(self);
    nb::module_::import_("builtins").attr("super")(owner, self).attr("__init__")();
    nb::setattr(self, "info", nb::str("%s %s %.2f %s %s %.2f %s"));
    nb::setattr(self, "title", title);
    nb::setattr(self, "total", total);
    nb::setattr(self, "count", count);
    nb::setattr(self, "chunk_size", chunk_size);
    nb::object status = truthy(run_status) ? nb::borrow(run_status) : nb::object(nb::str(""));
    nb::setattr(self, "status", status);
    if (truthy(fin_status)) {
        nb::setattr(self, "fin_status", fin_status);
    } else {
        Py_ssize_t n = PyObject_Length(status.ptr());
        if (n < 0)
            throw nb::python_error();
        nb::setattr(self, "fin_status", check(PyNumber_Multiply(nb::str(" ").ptr(), nb::int_(n).ptr())));
    }
    nb::setattr(self, "unit", unit);
    nb::setattr(self, "seq", sep);
}

nb::object get_info(nb::handle self) {
    nb::object chunk = self.attr("chunk_size");
    nb::object done = check(PyNumber_TrueDivide(self.attr("count").ptr(), chunk.ptr()));
    nb::object all = check(PyNumber_TrueDivide(self.attr("total").ptr(), chunk.ptr()));
    nb::object unit = self.attr("unit");
    nb::object title = self.attr("title");
    nb::object status = self.attr("status");
    nb::object seq = self.attr("seq");
    nb::tuple values = nb::make_tuple(title, status, done, unit, seq, all, unit);
    return check(PyNumber_Remainder(self.attr("info").ptr(), values.ptr()));
}

}  // namespace

void refresh(nb::handle bar, nb::handle count, nb::handle status, nb::handle is_print) {
    const Names &k = names();
    nb::object current = get(bar, k.count);
    nb::object added = check(PyNumber_InPlaceAdd(current.ptr(), count.ptr()));
    set(bar, k.count, added);
    bool has_status = truthy(status);
    if (has_status)
        set(bar, k.status, status);
    nb::object now = get(bar, k.count);
    nb::object total = get(bar, k.total);
    int done = PyObject_RichCompareBool(now.ptr(), total.ptr(), Py_GE);
    if (done < 0)
        throw nb::python_error();
    if (done)
        set(bar, k.status, has_status ? nb::borrow(status) : get(bar, k.fin_status));
    // The print flag is looked at only once the count and the status are updated.
    if (truthy(is_print))
        write_stdout(bar_line(now, total));
}

bool is_plain_bar(nb::handle bar) {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(bar.ptr()));
    for (const BarClass &known : g_bar_classes) {
        if (known.cls != type)
            continue;
        PyObject *dict = reinterpret_cast<PyTypeObject *>(type)->tp_dict;
        return PyDict_GetItemString(dict, "refresh") == known.refresh;  // compared, not kept
    }
    return false;
}

void define_progress_bar(nb::module_ &m) {
    nb::object cls =
        PyClass(m, "ProgressBar")
            .def("__init__", &init_bar, nb::arg("self").none(), nb::arg("title").none(),
                 nb::arg("count").none() = 0.0, nb::arg("run_status").none() = nb::none(),
                 nb::arg("fin_status").none() = nb::none(), nb::arg("total").none() = 100.0,
                 nb::arg("unit").none() = "", nb::arg("sep").none() = "/", nb::arg("chunk_size").none() = 1.0)
            .def_private("__get_info", &get_info, nb::arg("self").none())
            .def(
                "refresh",
                [](nb::handle self, nb::handle count, nb::handle status, nb::handle is_print) {
                    refresh(self, count, status, is_print);
                },
                nb::arg("self").none(), nb::arg("count").none() = 1, nb::arg("status").none() = nb::none(),
                nb::arg("is_print").none() = false)
            .finish();
    PyObject *refresh = PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict, "refresh");
    if (!refresh)
        tavro::common::raise(PyExc_RuntimeError, "ProgressBar has no refresh method");
    g_bar_classes.reserve(g_bar_classes.size() + 1);  // may throw: before any reference is taken
    Py_INCREF(refresh);
    g_bar_classes.push_back(BarClass{cls.inc_ref().ptr(), refresh});
}

void define_progress(nb::module_ &m) {
    m.def(
        "progress",
        [](nb::handle total, nb::handle current) {
            nb::object hundred = nb::int_(100);
            nb::object share = check(PyNumber_TrueDivide(hundred.ptr(), total.ptr()));
            nb::object n = check(PyNumber_Long(check(PyNumber_Multiply(share.ptr(), current.ptr())).ptr()));
            nb::object stars = check(PyNumber_Multiply(nb::str("*").ptr(), n.ptr()));
            nb::object blanks = check(PyNumber_Multiply(
                nb::str(" ").ptr(), check(PyNumber_Subtract(hundred.ptr(), n.ptr())).ptr()));
            nb::object line = check(PyNumber_Remainder(nb::str("\r[%s%s]%d%%").ptr(),
                                                       nb::make_tuple(stars, blanks, n).ptr()));
            write_stdout(line);
        },
        nb::arg("total").none(), nb::arg("current").none(),
        "Draws a bar of 100 '*' cells and the whole percentage on one line of standard output.");
}

}  // namespace tavro::download
