#include <tavro/common/errors.hpp>
#include <tavro/common/function.hpp>
#include <tavro/common/pyutil.hpp>

#include <structmember.h>

#include <cstddef>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace tavro::common {

namespace {

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *impl;       // the nanobind function that parses and runs every call
    PyObject *name;       // __name__ (text)
    PyObject *qualname;   // __qualname__ (text)
    PyObject *module;     // __module__
    PyObject *doc;        // __doc__
    PyObject *signature;  // inspect.Signature, made when first asked for
    PyObject *dict;       // __dict__, as Python functions have one
    PyObject *weakrefs;
    int method;           // the first parameter is the instance
};

Function *as_function(PyObject *self) { return reinterpret_cast<Function *>(self); }

// Runs `body`, which returns a new reference or null with a Python error set; a C++ exception
// becomes the Python error it carries (nanobind's), or RuntimeError. The handlers only move the
// error into the interpreter's error indicator: no Python code runs in them.
template <typename F>
PyObject *guarded(F &&body) {
    PyObject *result = nullptr;
    std::exception_ptr failed = capture_any([&] { result = body(); });
    if (!failed)
        return result;
    try {
        std::rethrow_exception(failed);
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    return nullptr;
}

PyObject *call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *impl = as_function(self)->impl;
    if (!impl) {
        PyErr_SetString(PyExc_TypeError, "function object is not initialised");
        return nullptr;
    }
    Py_INCREF(impl);
    PyObject *result = PyObject_Vectorcall(impl, args, nargsf, kwnames);
    Py_DECREF(impl);
    return result;
}

PyObject *refuse_new(PyTypeObject *, PyObject *, PyObject *) {
    PyErr_SetString(PyExc_TypeError, "cannot create function objects directly");
    return nullptr;
}

// Binds like a Python function: from an instance, a bound method; from the class, itself.
PyObject *get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// Pickled, like a Python function, by reference: its module and qualified name.
PyObject *reduce(PyObject *self, PyObject *) {
    PyObject *qualname = as_function(self)->qualname;
    if (!qualname) {
        PyErr_SetString(PyExc_TypeError, "cannot pickle a cleared function object");
        return nullptr;
    }
    Py_INCREF(qualname);
    return qualname;
}

PyObject *repr(PyObject *self) {
    PyObject *qualname = as_function(self)->qualname;  // null only once cleared by the collector
    if (!qualname)
        return PyUnicode_FromFormat("<function at %p>", self);
    return PyUnicode_FromFormat("<function %U at %p>", qualname, self);
}

int traverse(PyObject *self, visitproc visit, void *arg) {
    Function *f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->impl);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->signature);
    Py_VISIT(f->dict);
    return 0;
}

int clear(PyObject *self) {
    Function *f = as_function(self);
    Py_CLEAR(f->impl);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->dict);
    return 0;
}

void dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs)
        PyObject_ClearWeakRefs(self);
    clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// --- The signature --------------------------------------------------------------------------

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\n");
    return s.substr(b, e - b + 1);
}

// Splits the text between the parentheses of "def name(...) -> ..." at its top-level commas;
// brackets and quoted texts (annotations, literal defaults) are kept whole. `equals` receives,
// for each piece, the offset of its top-level "=" (npos: none).
std::vector<std::string> parameter_texts(const std::string &sig, std::vector<size_t> &equals) {
    size_t open = sig.find('(');
    if (open == std::string::npos)
        raise(PyExc_ValueError, "malformed signature: " + sig);
    std::vector<std::string> pieces;
    std::string current;
    size_t equal = std::string::npos;
    int depth = 0;
    char quote = 0;
    for (size_t i = open + 1; i < sig.size(); ++i) {
        char c = sig[i];
        if (quote) {
            current += c;
            if (c == '\\' && i + 1 < sig.size()) {
                current += sig[++i];
            } else if (c == quote) {
                quote = 0;
            }
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}' || (c == ')' && depth > 0)) {
            --depth;
        } else if (c == ')') {
            if (!trim(current).empty()) {
                pieces.push_back(current);
                equals.push_back(equal);
            }
            return pieces;
        } else if (c == ',' && depth == 0) {
            pieces.push_back(current);
            equals.push_back(equal);
            current.clear();
            equal = std::string::npos;
            continue;
        } else if (c == '=' && depth == 0 && equal == std::string::npos) {
            equal = current.size();
        }
        current += c;
    }
    raise(PyExc_ValueError, "malformed signature: " + sig);
}

nb::object signature_of(Function *f) {
    nb::object impl = nb::borrow(f->impl);
    nb::object spec = nb::getattr(impl, "__nb_signature__", nb::none());
    if (!PyTuple_Check(spec.ptr()) || PyTuple_GET_SIZE(spec.ptr()) < 1)
        raise(PyExc_ValueError, "no signature found for " + utf8(nb::repr(nb::handle(reinterpret_cast<PyObject *>(f)))));
    nb::object first = getitem(spec, nb::int_(0));
    std::string text = utf8(getitem(first, nb::int_(0)));
    nb::object defaults = getitem(first, nb::int_(2));

    nb::object inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::object literal_eval = lookup("ast", "literal_eval");
    nb::object positional_only = parameter.attr("POSITIONAL_ONLY");
    nb::object either = parameter.attr("POSITIONAL_OR_KEYWORD");
    nb::object var_positional = parameter.attr("VAR_POSITIONAL");
    nb::object keyword_only = parameter.attr("KEYWORD_ONLY");
    nb::object var_keyword = parameter.attr("VAR_KEYWORD");

    struct Param {
        std::string name;
        nb::object kind;
        nb::object value;  // null: no default
    };
    std::vector<Param> params;
    std::vector<size_t> equals;
    std::vector<std::string> pieces = parameter_texts(text, equals);
    bool keyword_section = false;
    for (size_t i = 0; i < pieces.size(); ++i) {
        std::string piece = trim(pieces[i]);
        if (piece == "/") {
            for (Param &p : params)
                p.kind = positional_only;
            continue;
        }
        if (piece == "*") {
            keyword_section = true;
            continue;
        }
        std::string head = equals[i] == std::string::npos ? pieces[i] : pieces[i].substr(0, equals[i]);
        head = trim(head);
        std::string name = trim(head.substr(0, head.find(':')));
        if (name.rfind("**", 0) == 0) {
            params.push_back({name.substr(2), var_keyword, nb::object()});
            continue;
        }
        if (name.rfind("*", 0) == 0) {
            params.push_back({name.substr(1), var_positional, nb::object()});
            keyword_section = true;
            continue;
        }
        nb::object value;
        if (equals[i] != std::string::npos) {
            std::string written = trim(pieces[i].substr(equals[i] + 1));
            if (written.size() > 1 && written[0] == '\\' &&
                written.find_first_not_of("0123456789", 1) == std::string::npos) {
                value = getitem(defaults, nb::int_(std::stol(written.substr(1))));
            } else {
                value = literal_eval(nb::str(written.c_str(), written.size()));
            }
        }
        params.push_back({name, keyword_section ? keyword_only : either, value});
    }

    // The instance of a method: nanobind calls an unnamed first parameter "arg". It stays
    // positional-only, as nanobind takes it; methods name it with nb::arg("self").
    if (f->method && !params.empty() && params[0].kind.is(positional_only))
        params[0].name = "self";

    nb::list made;
    for (const Param &p : params) {
        nb::str name(p.name.c_str(), p.name.size());
        if (p.value.is_valid())
            made.append(parameter(name, p.kind, nb::arg("default") = p.value));
        else
            made.append(parameter(name, p.kind));
    }
    return inspect.attr("Signature")(made);
}

PyObject *get_signature(PyObject *self, void *) {
    Function *f = as_function(self);
    if (f->signature) {
        Py_INCREF(f->signature);
        return f->signature;
    }
    return guarded([&]() -> PyObject * {
        nb::object made = signature_of(f);
        if (!f->signature)
            f->signature = made.inc_ref().ptr();
        Py_INCREF(f->signature);
        return f->signature;
    });
}

PyMemberDef kMembers[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Function, weakrefs), READONLY, nullptr},
    {"__name__", T_OBJECT, offsetof(Function, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(Function, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef kMethods[] = {
    {"__reduce__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&reduce)), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void *>(&refuse_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(&dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(&traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(&clear)},
    {Py_tp_call, reinterpret_cast<void *>(&PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(&get)},
    {Py_tp_repr, reinterpret_cast<void *>(&repr)},
    {Py_tp_members, kMembers},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "tavro.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    kSlots,
};

// One type per extension module (each links its own copy of these helpers); made at first use
// and kept for the life of the process.
PyTypeObject *function_type() {
    static PyObject *type = nullptr;
    if (!type) {
        type = PyType_FromSpec(&kSpec);
        if (!type)
            throw nb::python_error();
    }
    return reinterpret_cast<PyTypeObject *>(type);
}

}  // namespace

bool is_nanobind_function(nb::handle value) {
    const char *name = Py_TYPE(value.ptr())->tp_name;
    return std::strcmp(name, "nanobind.nb_func") == 0 || std::strcmp(name, "nb_func") == 0;
}

nb::object make_function(nb::handle impl, nb::handle module_name, const char *name, const char *qualname,
                         bool method, nb::handle doc) {
    nb::object doc_value;
    if (doc.is_valid()) {
        doc_value = nb::borrow(doc);
    } else {
        // nanobind's own `__doc__` starts with its signature; the docstring alone is kept in
        // `__nb_signature__`.
        doc_value = nb::none();
        nb::object spec = nb::getattr(impl, "__nb_signature__", nb::none());
        if (PyTuple_Check(spec.ptr()) && PyTuple_GET_SIZE(spec.ptr()) > 0) {
            nb::object written = getitem(getitem(spec, nb::int_(0)), nb::int_(1));
            if (PyUnicode_Check(written.ptr()) && PyUnicode_GetLength(written.ptr()) > 0)
                doc_value = written;
        }
    }
    nb::str name_text(name);
    nb::str qualname_text(qualname);
    PyTypeObject *type = function_type();
    Function *f = PyObject_GC_New(Function, type);
    if (!f)
        throw nb::python_error();
    f->vectorcall = &call;
    f->impl = nb::borrow(impl).release().ptr();
    f->name = name_text.release().ptr();
    f->qualname = qualname_text.release().ptr();
    f->module = nb::borrow(module_name).release().ptr();
    f->doc = doc_value.release().ptr();
    f->signature = nullptr;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->method = method ? 1 : 0;
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    return nb::steal(reinterpret_cast<PyObject *>(f));
}

void wrap_module_functions(nb::handle module) {
    nb::object module_name = nb::getattr(module, "__name__");
    // The items are copied (owned) before anything that can run Python code.
    nb::list items = nb::list(nb::object(nb::getattr(module, "__dict__").attr("items")()));
    for (nb::handle item : items) {
        nb::object key = getitem(item, nb::int_(0));
        nb::object value = getitem(item, nb::int_(1));
        if (!is_nanobind_function(value) || !PyUnicode_Check(key.ptr()))
            continue;
        nb::object owner = nb::getattr(value, "__module__", nb::none());
        if (!owner.equal(module_name))
            continue;
        std::string name = utf8(nb::getattr(value, "__name__"));
        nb::setattr(module, key, make_function(value, module_name, name.c_str(), name.c_str(), false));
    }
}

}  // namespace tavro::common
