#include <tavro/common/errors.hpp>
#include <tavro/common/function.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/threads.hpp>

#include <structmember.h>

#include <cstddef>
#include <cstring>
#include <exception>
#include <optional>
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

// A parameter default known only by the Python text that stands for it (`nb::arg("x").sig("TEXT")`,
// or a default of an `nb::sig` that is not a literal): its repr is that text, so the signature
// reads as written. Two of them are equal when their texts are.
struct TextDefault {
    PyObject_HEAD
    PyObject *text;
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
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    return nullptr;
}

PyObject *refuse_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
}

// --- The types, one of each per interpreter -------------------------------------------------
//
// Every extension library links its own copy of these helpers, and so has its own (static)
// storage for each type. The first library that needs a type readies its copy and registers it
// in the interpreter's own dictionary (which Python code cannot reach, and which outlives any
// re-import of the package); every other library takes the registered one. The layout and the
// slots are the same in every library, as all are built from this one source in one build; an
// object made by one library is freed by the slots of the library that made its type, which
// stays loaded (an extension library is never unloaded). Static types are immutable on every
// supported Python: their attributes cannot be set.

PyTypeObject *shared_type(PyTypeObject *own, const char *name, Py_ssize_t basicsize, void (*fill)(PyTypeObject *)) {
    nb::object found = interpreter_shared(name);
    if (!found.is_valid()) {
        if (!(own->tp_flags & Py_TPFLAGS_READY)) {
            fill(own);
            if (PyType_Ready(own) < 0)
                throw nb::python_error();
        }
        found = share_in_interpreter(name, reinterpret_cast<PyObject *>(own));
    }
    // The registry holds the type for the interpreter's life.
    auto *type = reinterpret_cast<PyTypeObject *>(found.ptr());
    if (!PyType_Check(found.ptr()) || type->tp_basicsize != basicsize || std::strcmp(type->tp_name, name) != 0)
        raise(PyExc_ImportError, std::string(name) + ": a module of another build of the package is loaded");
    return type;
}

// A static type object starts with one reference, which is never dropped.
void start_type(PyTypeObject *type, const char *name, Py_ssize_t basicsize, const char *doc) {
    Py_SET_REFCNT(reinterpret_cast<PyObject *>(type), 1);
    Py_SET_TYPE(type, &PyType_Type);
    type->tp_name = name;
    type->tp_basicsize = basicsize;
    type->tp_doc = doc;
    type->tp_new = &refuse_new;
}

// --- Parameter defaults known by their text -------------------------------------------------

PyTypeObject g_text_default_type;  // this library's copy (see shared_type)

PyObject *text_default_repr(PyObject *self) {
    PyObject *text = reinterpret_cast<TextDefault *>(self)->text;
    Py_INCREF(text);
    return text;
}

Py_hash_t text_default_hash(PyObject *self) { return PyObject_Hash(reinterpret_cast<TextDefault *>(self)->text); }

PyObject *text_default_compare(PyObject *self, PyObject *other, int op) {
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self))
        Py_RETURN_NOTIMPLEMENTED;
    return PyObject_RichCompare(reinterpret_cast<TextDefault *>(self)->text,
                                reinterpret_cast<TextDefault *>(other)->text, op);
}

void text_default_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    Py_CLEAR(reinterpret_cast<TextDefault *>(self)->text);
    type->tp_free(self);
}

void fill_text_default_type(PyTypeObject *type) {
    start_type(type, "tavro.default", sizeof(TextDefault),
               "A parameter default known by the text that stands for it; its repr is that text.");
    type->tp_flags = Py_TPFLAGS_DEFAULT;
    type->tp_dealloc = &text_default_dealloc;
    type->tp_repr = &text_default_repr;
    type->tp_hash = &text_default_hash;
    type->tp_richcompare = &text_default_compare;
    type->tp_free = PyObject_Free;
}

// The default whose repr is `text` (a Python text).
nb::object text_default(nb::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        raise(PyExc_ValueError, "a default's text is not a text");
    PyTypeObject *type = shared_type(&g_text_default_type, "tavro.default", sizeof(TextDefault),
                                     &fill_text_default_type);
    TextDefault *made = PyObject_New(TextDefault, type);
    if (!made)
        throw nb::python_error();
    made->text = nb::borrow(text).release().ptr();
    return nb::steal(reinterpret_cast<PyObject *>(made));
}

// --- The function type ----------------------------------------------------------------------

PyObject *call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    ExitHold inside;  // (a thread the finalizing interpreter ends stays here, see threads.hpp)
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

// (The type is static, so instances hold no reference to it and none is visited or dropped.)
int traverse(PyObject *self, visitproc visit, void *arg) {
    Function *f = as_function(self);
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

// The index N of a default that nanobind writes as a backslash and N (`prefix` "\\") or as a
// backslash, "=" and N (`prefix` "\\="); -1 for any other text.
long default_index(const std::string &written, const char *prefix) {
    size_t start = std::strlen(prefix);
    if (written.size() <= start || written.compare(0, start, prefix) != 0 || written.size() - start > 9 ||
        written.find_first_not_of("0123456789", start) != std::string::npos)
        return -1;
    return std::stol(written.substr(start));
}

// The default of a parameter as its signature text writes it. nanobind writes a backslash and
// N for the N-th of its default values, and a backslash, "=" and N for a default given by its
// text (`nb::arg("x").sig("TEXT")`; the N-th value is the text). Anything else is a Python
// literal written in an `nb::sig` or, when it is not a literal, shown as written.
nb::object default_value(const std::string &written, nb::handle defaults) {
    long index = default_index(written, "\\");
    if (index >= 0)
        return getitem(defaults, nb::int_(index));
    index = default_index(written, "\\=");
    if (index >= 0)
        return text_default(getitem(defaults, nb::int_(index)));
    nb::str source(written.c_str(), written.size());
    nb::object value;
    std::optional<nb::python_error> error = capture([&] { value = lookup("ast", "literal_eval")(source); });
    if (error) {
        if (!matches(*error, PyExc_Exception))
            throw std::move(*error);
        return text_default(source);
    }
    return value;
}

nb::object signature_of(Function *f) {
    nb::object self = nb::borrow(reinterpret_cast<PyObject *>(f));
    nb::object impl = nb::borrow(f->impl);
    nb::object spec = nb::getattr(impl, "__nb_signature__", nb::none());
    if (!PyTuple_Check(spec.ptr()) || PyTuple_GET_SIZE(spec.ptr()) < 1)
        raise(PyExc_ValueError, "no signature found for " + utf8(nb::repr(self)));
    if (PyTuple_GET_SIZE(spec.ptr()) > 1)
        raise(PyExc_ValueError, utf8(nb::repr(self)) + " has " + std::to_string(PyTuple_GET_SIZE(spec.ptr())) +
                                    " overloads: no single signature");
    nb::object first = getitem(spec, nb::int_(0));
    std::string text = utf8(getitem(first, nb::int_(0)));
    nb::object defaults = getitem(first, nb::int_(2));
    // A signature given with nb::sig may have lines (decorators) before its "def" line.
    size_t last_line = text.rfind('\n');
    if (last_line != std::string::npos)
        text = text.substr(last_line + 1);

    nb::object inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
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
        if (equals[i] != std::string::npos)
            value = default_value(trim(pieces[i].substr(equals[i] + 1)), defaults);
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

// The pending error, which is not a ValueError, as the cause of a ValueError about `self`: a
// signature that cannot be made is a ValueError to `inspect.signature` and pydoc, whatever the
// step that failed.
PyObject *signature_failure(PyObject *self) {
    return guarded([&]() -> PyObject * {
        std::optional<nb::python_error> error = capture([] { throw nb::python_error(); });
        nb::object cause = nb::borrow(error->value());
        nb::handle cause_type(reinterpret_cast<PyObject *>(Py_TYPE(cause.ptr())));
        std::string message = "no signature for " + utf8(nb::repr(nb::handle(self))) + ": " +
                              utf8(nb::object(cause_type.attr("__name__")));
        std::string detail = utf8(nb::str(cause));
        if (!detail.empty())
            message += ": " + detail;
        nb::object failure = checked(PyObject_CallOneArg(PyExc_ValueError, nb::str(message.c_str()).ptr()));
        PyException_SetCause(failure.ptr(), cause.inc_ref().ptr());
        PyErr_SetObject(PyExc_ValueError, failure.ptr());
        return nullptr;
    });
}

PyObject *get_signature(PyObject *self, void *) {
    Function *f = as_function(self);
    if (f->signature) {
        Py_INCREF(f->signature);
        return f->signature;
    }
    PyObject *made = guarded([&]() -> PyObject * {
        nb::object made = signature_of(f);
        if (!f->signature)
            f->signature = made.inc_ref().ptr();
        Py_INCREF(f->signature);
        return f->signature;
    });
    if (made || PyErr_ExceptionMatches(PyExc_ValueError) || !PyErr_ExceptionMatches(PyExc_Exception))
        return made;
    return signature_failure(self);
}

PyMemberDef kMembers[] = {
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

PyTypeObject g_function_type;  // this library's copy (see shared_type)

void fill_function_type(PyTypeObject *type) {
    start_type(type, "tavro.function", sizeof(Function),
               "A function or method of the package: calls go to its nanobind function.");
    type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    type->tp_dealloc = &dealloc;
    type->tp_traverse = &traverse;
    type->tp_clear = &clear;
    type->tp_vectorcall_offset = offsetof(Function, vectorcall);
    type->tp_call = &PyVectorcall_Call;
    type->tp_descr_get = &get;
    type->tp_repr = &repr;
    type->tp_members = kMembers;
    type->tp_methods = kMethods;
    type->tp_getset = kGetSet;
    type->tp_dictoffset = offsetof(Function, dict);
    type->tp_weaklistoffset = offsetof(Function, weakrefs);
    type->tp_free = PyObject_GC_Del;
}

PyTypeObject *function_type() {
    return shared_type(&g_function_type, "tavro.function", sizeof(Function), &fill_function_type);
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
        // A function with several overloads keeps nanobind's, which lists every overload.
        nb::object spec = nb::getattr(impl, "__nb_signature__", nb::none());
        if (PyTuple_Check(spec.ptr()) && PyTuple_GET_SIZE(spec.ptr()) > 1) {
            doc_value = nb::getattr(impl, "__doc__", nb::none());
        } else if (PyTuple_Check(spec.ptr()) && PyTuple_GET_SIZE(spec.ptr()) > 0) {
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
