#include <tavro/common/errors.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/redact.hpp>

#include <algorithm>

namespace tavro::common {

using namespace nb::literals;

namespace {

// Every spelling of `secret` that a URL or a message may carry, longest first.
std::vector<nb::object> spellings(nb::handle secret) {
    nb::object parse = nb::module_::import_("urllib.parse");
    std::vector<nb::object> forms = {nb::borrow(secret), parse.attr("quote")(secret, "safe"_a = ""),
                                     parse.attr("quote")(secret), parse.attr("quote_plus")(secret)};
    auto requoted = capture([&] {
        forms.push_back(nb::module_::import_("requests.utils").attr("requote_uri")(secret));
    });
    (void)requoted;
    return forms;
}

}  // namespace

nb::object redact(nb::handle text, const std::vector<nb::object> &secrets) {
    std::vector<nb::object> forms;
    for (const nb::object &secret : secrets) {
        if (!secret.is_valid() || secret.is_none() || !nb::len(nb::str(secret)))
            continue;
        for (nb::object &form : spellings(nb::str(secret)))
            forms.push_back(std::move(form));
    }
    std::sort(forms.begin(), forms.end(),
              [](const nb::object &a, const nb::object &b) { return nb::len(a) > nb::len(b); });
    nb::object out = nb::str(text);
    for (const nb::object &form : forms)
        if (nb::len(form))
            out = out.attr("replace")(form, "***");
    return out;
}

bool shows_secret(nb::handle exc, const std::vector<nb::object> &secrets) {
    nb::object current = nb::borrow(exc);
    for (int depth = 0; depth < 32 && current.is_valid() && !current.is_none(); ++depth) {
        nb::object text = nb::str(current);
        nb::object args = nb::repr(current.attr("args"));
        for (const nb::object &secret : secrets) {
            if (!secret.is_valid() || secret.is_none() || !nb::len(nb::str(secret)))
                continue;
            if (!redact(text, {secret}).equal(text) || !redact(args, {secret}).equal(args))
                return true;
        }
        nb::object cause = current.attr("__cause__");
        current = cause.is_none() ? nb::object(current.attr("__context__")) : cause;
    }
    return false;
}

void raise_redacted(nb::handle exc, const std::vector<nb::object> &secrets) {
    nb::object cls = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())));
    // Numbers (an error code, a position) and None stay as they are, so classes such as
    // OSError and UnicodeEncodeError can be made again; every other argument becomes its
    // redacted text, so no object that holds a secret travels on.
    nb::list args;
    for (nb::handle a : exc.attr("args")) {
        PyObject *p = a.ptr();
        bool plain = p == Py_None || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyBool_Check(p);
        nb::object text = nb::str(a);
        nb::object redacted = redact(text, secrets);
        if (plain && redacted.equal(text))
            args.append(a);
        else
            args.append(redacted);
    }
    nb::object fresh;
    auto rebuilt = capture([&] { fresh = cls(*nb::tuple(args)); });
    if (rebuilt) {
        nb::object message = redact(nb::str(exc), secrets);
        fresh = nb::module_::import_("requests").attr("RequestException")(message);
        cls = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(fresh.ptr())));
    }
    nb::setattr(fresh, "__cause__", nb::none());
    nb::setattr(fresh, "__context__", nb::none());
    nb::setattr(fresh, "__suppress_context__", nb::bool_(true));
    PyErr_SetObject(cls.ptr(), fresh.ptr());
    throw nb::python_error();
}

// ---------------------------------------------------------------------------------------------
// Secret texts

namespace {

PyObject *secret_repr(PyObject *) { return PyUnicode_FromString("'***'"); }

// Immutable, like any text: a copy is the value itself (so a copied mapping keeps its secrets).
PyObject *secret_self(PyObject *self, PyObject *) {
    Py_INCREF(self);
    return self;
}

// A pickle carries the plain text: it unpickles without the package.
PyObject *secret_reduce(PyObject *self, PyObject *) {
    PyObject *plain = PyObject_Str(self);
    if (!plain)
        return nullptr;
    return Py_BuildValue("(O(N))", reinterpret_cast<PyObject *>(&PyUnicode_Type), plain);
}

PyMethodDef kSecretMethods[] = {
    {"__copy__", secret_self, METH_NOARGS, nullptr},
    {"__deepcopy__", secret_self, METH_O, nullptr},
    {"__reduce__", secret_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSecretSlots[] = {
    {Py_tp_repr, reinterpret_cast<void *>(&secret_repr)},
    {Py_tp_methods, kSecretMethods},
    {Py_tp_doc, const_cast<char *>("A text whose repr hides its value.")},
    {0, nullptr},
};

// The type's name is not "str": pydoc and reprlib cut a `str` to a plain slice before quoting it,
// which would show the text; any other name gets the type's own repr.
PyType_Spec kSecretSpec = {
    "tavro.secret",
    0,
    0,
#ifdef Py_TPFLAGS_IMMUTABLETYPE
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
#else
    Py_TPFLAGS_DEFAULT,
#endif
    kSecretSlots,
};

// Every module links its own copy of these helpers: the type is kept in the interpreter's
// dictionary for extensions, so all of them hand out one type.
constexpr const char *kSecretKey = "tavro.secret";

nb::object secret_type() {
    nb::object found = interpreter_shared(kSecretKey);
    if (found.is_valid())
        return found;
    nb::object bases = nb::make_tuple(nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)));
    nb::object made = checked(PyType_FromSpecWithBases(&kSecretSpec, bases.ptr()));
    return share_in_interpreter(kSecretKey, made);
}

}  // namespace

nb::object secret(nb::handle value) {
    if (!PyUnicode_Check(value.ptr()))
        return nb::borrow(value);
    nb::object type = secret_type();
    if (Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject *>(type.ptr()))
        return nb::borrow(value);
    // The plain text first, so a subclass of str with its own repr keeps nothing of it.
    nb::object plain = checked(PyObject_Str(value.ptr()));
    return checked(PyObject_CallOneArg(type.ptr(), plain.ptr()));
}

}  // namespace tavro::common
