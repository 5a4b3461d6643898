// Row processing: the processor plug-in runs once per row on the module's greenlet pool, and
// the per-row results are stacked into processed sets.
//
// The rows of one call are handed out by a small crew of workers spawned on the pool. A worker
// takes the next row, makes sure one spare worker is waiting on the pool while rows remain, and
// calls the plug-in. A plug-in that never waits is thus served by one worker; one that waits
// cooperatively (gevent.sleep, patched sockets) lets the spare worker start the next row, which
// spawns the next spare, so up to the pool's size of calls are in flight at once. The call
// state lives in a heap object shared by the workers of that call and nothing else.
#include "core.hpp"

#include <tavro/common/errors.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/threads.hpp>

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace tavro::core {

namespace {

// A Python exception kept for later.
struct SavedError {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *exc = nullptr;
    void fetch() { exc = PyErr_GetRaisedException(); }
    bool set() const { return exc != nullptr; }
    // An exit rather than an error (GreenletExit, KeyboardInterrupt, SystemExit).
    bool is_exit() const { return exc && !PyErr_GivenExceptionMatches(exc, PyExc_Exception); }
    [[noreturn]] void raise() {
        PyErr_SetRaisedException(exc);
        exc = nullptr;
        throw nb::python_error();
    }
    void clear() { Py_CLEAR(exc); }
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    void fetch() {
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb && value)
            PyException_SetTraceback(value, tb);
    }
    bool set() const { return type != nullptr; }
    bool is_exit() const { return type && !PyErr_GivenExceptionMatches(type, PyExc_Exception); }
    [[noreturn]] void raise() {
        PyErr_Restore(type, value, tb);
        type = value = tb = nullptr;
        throw nb::python_error();
    }
    void clear() {
        Py_CLEAR(type);
        Py_CLEAR(value);
        Py_CLEAR(tb);
    }
#endif
};

struct RowJob {
    nb::object lib;
    PyObject *key = nullptr;     // "input_x" or "input_y" (interned)
    bool direct = false;         // get_method_dict is Lib's own: call the plug-in straight away
    std::vector<PyObject *> kwargs;   // owned; released once the row has run
    std::vector<PyObject *> results;  // owned
    std::vector<SavedError> errors;
    size_t next = 0;     // next row to hand out
    size_t finished = 0;
    int standby = 0;     // workers spawned that have not started yet
    nb::list greenlets;  // every worker, for the join
    SavedError worker_error;  // a failure outside the plug-in calls (spawning a spare)

    ~RowJob() {
        for (PyObject *p : kwargs)
            Py_XDECREF(p);
        for (PyObject *p : results)
            Py_XDECREF(p);
        for (SavedError &e : errors)
            e.clear();
        worker_error.clear();
    }
};

const char *kCapsule = "tavro.core.rows";

// Lib's own get_method_dict, to spot overrides: a strong reference, replaced only by a load that
// got as far as defining its Lib, and never released (the interpreter may be gone at exit).
PyObject *g_get_method_dict = nullptr;

void worker(nb::handle cap);

// The worker function row processing spawns: made once for the process, held by a strong
// reference that is never released. It depends on no module's state.
nb::handle row_worker() {
    static PyObject *fn =
        nb::cpp_function(
            [](nb::handle cap) {
                common::ExitHold inside;
                worker(cap);
            },
            nb::name("_rows_worker")).release().ptr();
    return fn;
}

void free_capsule(PyObject *cap) {
    delete static_cast<std::shared_ptr<RowJob> *>(PyCapsule_GetPointer(cap, kCapsule));
}

nb::object make_capsule(const std::shared_ptr<RowJob> &job) {
    auto *holder = new std::shared_ptr<RowJob>(job);
    PyObject *cap = PyCapsule_New(holder, kCapsule, free_capsule);
    if (!cap) {
        delete holder;
        throw nb::python_error();
    }
    return nb::steal(cap);
}

PyObject *empty_tuple() {
    static PyObject *t = PyTuple_New(0);  // immortal for our purposes
    return t;
}

// Interned names used for every row (constants, created once).
struct Names {
    PyObject *processor, *model, *input_x, *input_y, *self, *clz, *method_name, *get_method_dict;
};

const Names &names() {
    static Names n = {PyUnicode_InternFromString("processor"), PyUnicode_InternFromString("_Lib__model"),
                      PyUnicode_InternFromString("input_x"),   PyUnicode_InternFromString("input_y"),
                      PyUnicode_InternFromString("self"),      PyUnicode_InternFromString("clz"),
                      PyUnicode_InternFromString("method_name"),
                      PyUnicode_InternFromString("get_method_dict")};
    return n;
}

void set_twice_error(const char *fname, const char *name) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, name);
}

// `getattr(clz, method_name)(**kwargs)`, with get_method_dict's own argument checks.
PyObject *call_by_name(PyObject *clz, PyObject *method_name, PyObject *kwargs) {
    const Names &n = names();
    for (PyObject *own : {n.clz, n.method_name}) {
        PyObject *hit = PyDict_GetItemWithError(kwargs, own);
        if (hit) {
            set_twice_error("get_method_dict", PyUnicode_AsUTF8(own));
            return nullptr;
        }
        if (PyErr_Occurred())
            return nullptr;
    }
    PyObject *method = PyObject_GetAttr(clz, method_name);
    if (!method)
        return nullptr;
    PyObject *r = PyObject_Call(method, empty_tuple(), kwargs);
    Py_DECREF(method);
    return r;
}

// Runs row i of the job: the result or the error is kept in place i.
void run_row(RowJob &job, size_t i) {
    PyObject *kw = job.kwargs[i];
    job.kwargs[i] = nullptr;
    PyObject *result = nullptr;
    const Names &n = names();
    PyObject *processor = PyObject_GetAttr(job.lib.ptr(), n.processor);
    PyObject *model = processor ? PyObject_GetAttr(job.lib.ptr(), n.model) : nullptr;
    PyObject *name = model ? PyObject_GetItem(model, job.key) : nullptr;
    if (name) {
        if (job.direct) {
            result = call_by_name(processor, name, kw);
        } else {
            PyObject *bound = PyObject_GetAttr(job.lib.ptr(), n.get_method_dict);
            if (bound) {
                PyObject *args = PyTuple_Pack(2, processor, name);
                if (args) {
                    result = PyObject_Call(bound, args, kw);
                    Py_DECREF(args);
                }
                Py_DECREF(bound);
            }
        }
    }
    if (result)
        job.results[i] = result;
    else
        job.errors[i].fetch();
    Py_XDECREF(name);
    Py_XDECREF(model);
    Py_XDECREF(processor);
    Py_XDECREF(kw);
    ++job.finished;
}

// Spawns a spare worker when the pool has room (never waits for one).
void spawn_spare(const std::shared_ptr<RowJob> &job, nb::handle cap) {
    auto failed = common::capture([&] {
        nb::object pool = global("pool");
        if (!common::truthy(call_method(pool, "free_count")))
            return;
        nb::object g = call_method(pool, "spawn", row_worker(), cap);
        job->greenlets.append(g);
        ++job->standby;
    });
    if (failed)
        failed->restore();
    if (PyErr_Occurred()) {
        if (!job->worker_error.set())
            job->worker_error.fetch();
        else
            PyErr_Clear();
    }
}

void worker(nb::handle cap) {
    auto *holder = static_cast<std::shared_ptr<RowJob> *>(PyCapsule_GetPointer(cap.ptr(), kCapsule));
    if (!holder)
        throw nb::python_error();
    std::shared_ptr<RowJob> job = *holder;  // keeps the job alive while this worker runs
    --job->standby;
    size_t n = job->results.size();
    while (job->next < n) {
        size_t i = job->next++;
        if (job->next < n && job->standby == 0 && !job->worker_error.set())
            spawn_spare(job, cap);
        run_row(*job, i);
        // A worker that is killed (pool.kill(), gevent.killall) or interrupted stops taking rows,
        // as the greenlets of the rows it would have run would have been stopped.
        if (job->errors[i].is_exit())
            break;
    }
}

// The keyword mapping of one row: anything but a dict goes through dict(). A dict is passed as
// it is: the call unpacks it into keywords and leaves it untouched.
PyObject *row_kwargs(PyObject *row) {
    PyObject *kw;
    if (PyDict_CheckExact(row)) {
        Py_INCREF(row);
        kw = row;
    } else {
        kw = PyObject_CallOneArg((PyObject *) &PyDict_Type, row);
    }
    if (!kw)
        return nullptr;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kw, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            Py_DECREF(kw);
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return nullptr;
        }
    }
    if (PyDict_GetItemWithError(kw, names().self) || PyErr_Occurred()) {
        Py_DECREF(kw);
        if (!PyErr_Occurred())
            set_twice_error("spawn", "self");
        return nullptr;
    }
    return kw;
}

bool own_get_method_dict(nb::handle self) {
    PyObject *inst = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (inst) {
        bool shadowed = PyDict_GetItemString(inst, "get_method_dict") != nullptr;
        Py_DECREF(inst);
        if (shadowed)
            return false;
    } else {
        PyErr_Clear();
    }
    PyObject *f = PyObject_GetAttrString((PyObject *) Py_TYPE(self.ptr()), "get_method_dict");
    if (!f) {
        PyErr_Clear();
        return false;
    }
    bool same = f == g_get_method_dict;
    Py_DECREF(f);
    return same;
}

nb::object numpy_array(nb::handle v) { return global("numpy").attr("array")(v); }

// ---------------------------------------------------------------------------------------------
// Stacking

// Whether `arr` (what `numpy.empty` gave: `numpy` is looked up at each call and may have been
// replaced) is a writable, C-contiguous buffer of exactly n rows of `k` cells (one cell when k is
// 0) of 8-byte items of kind `kind` ('d' for float64, 'q' for int64). When it is, `view` holds
// the buffer and must be released; when it is not, nothing is held and no error is pending.
bool fits_cells(nb::handle arr, Py_buffer &view, Py_ssize_t n, Py_ssize_t k, char kind) {
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_RECORDS) < 0) {
        PyErr_Clear();
        return false;
    }
    const char *format = view.format ? view.format : "B";
    if (*format == '@' || *format == '=' || (*format == '<' && PY_LITTLE_ENDIAN))
        ++format;
    bool kind_ok = kind == 'd' ? std::strcmp(format, "d") == 0
                               : (std::strcmp(format, "q") == 0 || std::strcmp(format, "l") == 0);
    int ndim = k ? 2 : 1;
    bool ok = !view.readonly && view.itemsize == 8 && kind_ok && view.ndim == ndim && view.shape &&
              view.shape[0] == n && (ndim == 1 || view.shape[1] == k) &&
              view.len == n * (k ? k : 1) * 8 && PyBuffer_IsContiguous(&view, 'C');
    if (!ok)
        PyBuffer_Release(&view);
    return ok;
}

// Numbers, or lists of numbers of one length, straight into a float64 or int64 array.
bool stack_numbers(nb::handle values, nb::object &out) {
    PyObject *seq = values.ptr();
    Py_ssize_t n = PyList_GET_SIZE(seq);
    if (n == 0)
        return false;
    PyObject *first = PyList_GET_ITEM(seq, 0);
    bool scalars = PyFloat_CheckExact(first) || PyLong_CheckExact(first);
    Py_ssize_t k = 1;
    if (!scalars) {
        if (!PyList_CheckExact(first) || PyList_GET_SIZE(first) == 0)
            return false;
        k = PyList_GET_SIZE(first);
    }
    bool any_float = false;
    // First pass: every cell a plain float or an int that fits 64 bits.
    for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject *row = PyList_GET_ITEM(seq, r);
        PyObject *const *cells;
        if (scalars) {
            cells = &row;
            if (!(PyFloat_CheckExact(row) || PyLong_CheckExact(row)))
                return false;
        } else {
            if (!PyList_CheckExact(row) || PyList_GET_SIZE(row) != k)
                return false;
            cells = &PyList_GET_ITEM(row, 0);
        }
        for (Py_ssize_t c = 0; c < k; ++c) {
            PyObject *cell = cells[c];
            if (PyFloat_CheckExact(cell)) {
                any_float = true;
            } else if (PyLong_CheckExact(cell)) {
                int overflow = 0;
                PyLong_AsLongLongAndOverflow(cell, &overflow);
                if (overflow)
                    return false;
            } else {
                return false;
            }
        }
    }
    nb::object numpy = global("numpy");
    if (!any_float &&
        nb::cast<long>(numpy.attr("dtype")(nb::object(numpy.attr("int_"))).attr("itemsize")) != 8)
        return false;
    nb::object shape = scalars ? nb::make_tuple(n) : nb::make_tuple(n, k);
    nb::object arr = numpy.attr("empty")(shape, nb::arg("dtype") = any_float ? "float64" : "int64");
    Py_buffer view;
    if (!fits_cells(arr, view, n, scalars ? 0 : k, any_float ? 'd' : 'q'))
        return false;
    char *dst = static_cast<char *>(view.buf);
    for (Py_ssize_t r = 0; r < n; ++r) {
        if (PyList_GET_SIZE(seq) != n) {
            PyBuffer_Release(&view);
            return false;
        }
        PyObject *row = PyList_GET_ITEM(seq, r);
        // numpy ran Python code since the first pass (a finaliser may have changed a row list):
        // a row that no longer has the checked form sends the batch down the general path.
        if (!scalars && (!PyList_CheckExact(row) || PyList_GET_SIZE(row) != k)) {
            PyBuffer_Release(&view);
            return false;
        }
        PyObject *const *cells = scalars ? &row : &PyList_GET_ITEM(row, 0);
        for (Py_ssize_t c = 0; c < k; ++c) {
            PyObject *cell = cells[c];
            bool fits = PyLong_CheckExact(cell) || (any_float && PyFloat_CheckExact(cell));
            long long v = 0;
            if (PyLong_CheckExact(cell)) {
                int overflow = 0;
                v = PyLong_AsLongLongAndOverflow(cell, &overflow);
                fits = overflow == 0 && !(v == -1 && PyErr_Occurred());
            }
            if (!fits) {
                PyErr_Clear();
                PyBuffer_Release(&view);
                return false;
            }
            if (any_float) {
                double d = PyFloat_CheckExact(cell) ? PyFloat_AS_DOUBLE(cell) : static_cast<double>(v);
                std::memcpy(dst, &d, sizeof d);
                dst += sizeof d;
            } else {
                int64_t w = static_cast<int64_t>(v);
                std::memcpy(dst, &w, sizeof w);
                dst += sizeof w;
            }
        }
    }
    PyBuffer_Release(&view);
    out = arr;
    return true;
}

nb::object concatenate_one(nb::handle converted) {
    nb::list wrapper;
    wrapper.append(converted);
    return global("numpy").attr("concatenate")(wrapper, nb::arg("axis") = 0);
}

}  // namespace

nb::object stack_values(nb::handle values) {
    nb::object out;
    if (stack_numbers(values, out))
        return out;
    nb::object ndarray = global("numpy").attr("ndarray");
    bool arrays = true;
    for (nb::handle v : values) {
        if (Py_TYPE(v.ptr()) != (PyTypeObject *) ndarray.ptr()) {
            arrays = false;
            break;
        }
    }
    if (arrays)
        return numpy_array(values);  // the same as converting each and stacking the list
    nb::list converted;
    for (nb::handle v : values)
        converted.append(numpy_array(v));
    return concatenate_one(converted);
}

namespace {

// Sorts the per-row values of a batch and stacks them: one array, or a list of arrays (one per
// position) when the rows returned tuples.
nb::object sort_and_stack(const std::vector<PyObject *> &values) {
    int processor_len = 0;
    bool init = false;
    size_t width = 0;
    nb::list plain;      // values of a batch of non-tuples, not yet converted
    nb::list positions;  // per-position lists of tuple elements, not yet converted
    nb::list mixed;      // tuples first, then other values: converted as the rows come
    bool is_mixed = false;
    for (size_t r = 0; r < values.size(); ++r) {
        nb::handle v = values[r];
        if (!PyTuple_Check(v.ptr()))
            processor_len = 1;
        if (processor_len == 1) {
            if (init) {
                if (!is_mixed) {
                    // The per-position lists so far, each element converted, then this value.
                    for (nb::handle pos : positions) {
                        nb::list conv;
                        for (nb::handle e : pos)
                            conv.append(numpy_array(e));
                        mixed.append(conv);
                    }
                    is_mixed = true;
                }
                mixed.append(numpy_array(v));
            } else {
                plain.append(v);
            }
            continue;
        }
        size_t len = (size_t) PyTuple_GET_SIZE(v.ptr());
        if (!init) {
            for (size_t k = 0; k < len; ++k)
                positions.append(nb::list());
            width = len;
            init = true;
        } else if (len != width) {
            PyErr_Format(PyExc_ValueError,
                         "the processor returned tuples of different lengths in one batch: %zu values "
                         "for row 0 but %zu for row %zu",
                         width, len, r);
            throw nb::python_error();
        }
        for (size_t k = 0; k < len; ++k)
            nb::borrow<nb::list>(positions[k]).append(nb::handle(PyTuple_GET_ITEM(v.ptr(), (Py_ssize_t) k)));
    }
    if (processor_len == 1)
        return is_mixed ? concatenate_one(mixed) : stack_values(plain);
    nb::list out;
    for (nb::handle pos : positions)
        out.append(stack_values(pos));
    return out;
}

}  // namespace

nb::object process_rows(nb::handle self, nb::handle rows, const char *key) {
    auto job = std::make_shared<RowJob>();
    job->lib = nb::borrow(self);
    job->key = std::strcmp(key, "input_x") == 0 ? names().input_x : names().input_y;
    {
        PyObject *it = PyObject_GetIter(rows.ptr());
        if (!it)
            throw nb::python_error();
        nb::object iter = nb::steal(it);
        while (PyObject *row = PyIter_Next(iter.ptr())) {
            // The settings are checked once there is a row and before any row runs: a missing
            // key or no settings at all fail here, while a page without rows needs none.
            if (job->kwargs.empty()) {
                std::exception_ptr unset =
                    common::capture_any([&] { common::getitem(get_attr(self, "_Lib__model"), key); });
                if (unset) {
                    Py_DECREF(row);
                    std::rethrow_exception(unset);
                }
            }
            PyObject *kw = row_kwargs(row);
            Py_DECREF(row);
            if (!kw)
                throw nb::python_error();
            job->kwargs.push_back(kw);
        }
        if (PyErr_Occurred())
            throw nb::python_error();
    }
    size_t n = job->kwargs.size();
    if (n == 0)
        return nb::list();
    job->results.assign(n, nullptr);
    job->errors.resize(n);
    job->direct = own_get_method_dict(self);

    nb::object cap = make_capsule(job);
    ++job->standby;
    nb::object first;
    std::exception_ptr not_spawned =
        common::capture_any([&] { first = call_method(global("pool"), "spawn", row_worker(), cap); });
    if (not_spawned) {
        --job->standby;
        std::rethrow_exception(not_spawned);
    }
    job->greenlets.append(first);

    nb::object joinall = get_attr(global("gevent"), "joinall");
    size_t joined = 0;
    while (joined < nb::len(job->greenlets)) {
        size_t upto = nb::len(job->greenlets);
        nb::list batch;
        for (size_t g = joined; g < upto; ++g)
            batch.append(nb::object(job->greenlets[g]));
        joinall(batch);
        joined = upto;
    }
    job->greenlets = nb::list();

    // Rows are handed out in order, so any row that did not run comes after every row that did.
    for (size_t i = 0; i < n; ++i) {
        if (job->errors[i].set())
            job->errors[i].raise();
        if (job->results[i])
            continue;
        if (job->worker_error.set())
            job->worker_error.raise();
        common::raise(PyExc_RuntimeError, "row processing stopped before every row had run");
    }
    return sort_and_stack(job->results);
}

namespace {

nb::object call_get_method_dict(nb::handle self, const char *key, nb::handle kwargs) {
    nb::object processor = get_attr(self, "processor");
    nb::object name = common::getitem(get_attr(self, "_Lib__model"), key);
    nb::object bound = get_attr(self, "get_method_dict");
    PyObject *r = PyObject_Call(bound.ptr(), nb::make_tuple(processor, name).ptr(), kwargs.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

}  // namespace

void define_row_methods(common::PyClass &cls) {
    cls.def("processor_x", [](nb::handle self, nb::handle x_datas) { return process_rows(self, x_datas, "input_x"); },
            nb::arg("self"), nb::arg("x_datas").none());
    cls.def("processor_y", [](nb::handle self, nb::handle y_datas) { return process_rows(self, y_datas, "input_y"); },
            nb::arg("self"), nb::arg("y_datas").none());

    cls.def("predict_data", [](nb::handle self, nb::kwargs data) {
        nb::object value = call_get_method_dict(self, "output_x", data);
        nb::object x;
        if (PyTuple_Check(value.ptr())) {
            nb::list parts;
            for (nb::handle e : nb::borrow<nb::tuple>(value)) {
                nb::list one;
                one.append(e);
                parts.append(stack_values(one));
            }
            x = parts;
        } else {
            nb::list one;
            one.append(value);
            x = stack_values(one);
        }
        nb::object transformation = get_attr(self, "transformation");
        if (!transformation.is_none()) {
            nb::object four = unpack(call_method(transformation, "transformation_data", x), 4);
            x = nb::borrow<nb::tuple>(four)[0];
        }
        return x;
    }, nb::sig("def predict_data(self, **data)"));

    cls.def("to_categorys", [](nb::handle self, nb::handle predict) {
        nb::object name = common::getitem(get_attr(self, "_Lib__model"), "output_y");
        return call_method(self, "get_method_list", get_attr(self, "processor"), name, predict);
    }, nb::arg("self"), nb::arg("predict").none());

    cls.def("get_method_dict", [](nb::handle, nb::args args, nb::kwargs kwargs) {
        BoundArgs a = bind_args("get_method_dict", {"clz", "method_name"}, args, kwargs, false, true);
        PyObject *method = PyObject_GetAttr(a.named[0].ptr(), a.named[1].ptr());
        if (!method)
            throw nb::python_error();
        nb::object m = nb::steal(method);
        PyObject *r = PyObject_Call(m.ptr(), empty_tuple(), a.kw.ptr());
        if (!r)
            throw nb::python_error();
        return nb::steal(r);
    }, nb::sig("def get_method_dict(self, clz, method_name, **args)"));
}

void set_row_worker(nb::handle get_method_dict) {
    PyObject *previous = g_get_method_dict;
    g_get_method_dict = get_method_dict.inc_ref().ptr();
    Py_XDECREF(previous);  // the earlier Lib class still holds it
}

}  // namespace tavro::core
