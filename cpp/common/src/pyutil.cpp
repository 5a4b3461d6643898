/*
 * Wraps Python C API calls so that their error returns (null or a negative number) become
 * nb::python_error, and new references land in owning nb::object values. Lookups, item access,
 * truth tests and unpacking follow that pattern. Two further functions keep objects in the
 * interpreter's own dictionary, so that separately linked extension modules can share one
 * instance.
 */
#include <tavro/common/module.hpp>
#include <tavro/common/pyutil.hpp>

namespace tavro::common {

nb::object lookup(const char *module, const char *name) {
    // Names in the own module are read straight from the module object, with no import by name.
    if (is_own_module(module))
        return nb::object(own_module().attr(name));
    return nb::module_::import_(module).attr(name);
}

nb::object from_import(const char *module, const char *name) {
    nb::object mod = nb::module_::import_(module);
    PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
    if (value)
        return nb::steal(value);
    // Only a missing attribute becomes an ImportError, as "from module import name" reports it; an
    // error of another type raised during the lookup goes on as it is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw nb::python_error();
    PyErr_Clear();
    std::string message = std::string("cannot import name '") + name + "' from '" + module + "'";
    PyErr_SetString(PyExc_ImportError, message.c_str());
    throw nb::python_error();
}

namespace {

PyObject *interpreter_dict() {
    PyObject *registry = PyInterpreterState_GetDict(PyInterpreterState_Get());
    // A null here comes without a Python exception set, so one has to be raised explicitly;
    // throwing nb::python_error alone would find no error to carry.
    if (!registry)
        raise(PyExc_RuntimeError, "the interpreter has no dictionary for shared objects");
    return registry;
}

}  // namespace

nb::object interpreter_shared(const char *key) {
    nb::str name(key);
    PyObject *found = PyDict_GetItemWithError(interpreter_dict(), name.ptr());  // borrowed
    // Null means either an absent key or a failed lookup, and only the error indicator tells them
    // apart. An absent key gives an invalid nb::object, which callers test with is_valid().
    if (!found && PyErr_Occurred())
        throw nb::python_error();
    return found ? nb::borrow(found) : nb::object();
}

nb::object share_in_interpreter(const char *key, nb::handle candidate) {
    nb::str name(key);
    // The first object stored under a key wins: if another is already there, it is returned and
    // candidate is not stored. Callers must go on with the result, not with their candidate. The
    // reference is borrowed from the dictionary, hence nb::borrow below.
    PyObject *kept = PyDict_SetDefault(interpreter_dict(), name.ptr(), candidate.ptr());  // borrowed
    if (!kept)
        throw nb::python_error();
    return nb::borrow(kept);
}

bool truthy(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    // The call has three outcomes: 1, 0 and -1 for an exception raised by the object's own
    // __bool__ or __len__; -1 must not pass for true.
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

bool is_instance(nb::handle value, nb::handle cls) {
    int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

bool contains(nb::handle container, nb::handle needle) {
    int r = PySequence_Contains(container.ptr(), needle.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

bool contains(nb::handle container, const char *key) {
    return contains(container, nb::str(key));
}

nb::object getitem(nb::handle container, nb::handle key) {
    PyObject *r = PyObject_GetItem(container.ptr(), key.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

nb::object getitem(nb::handle container, const char *key) {
    return getitem(container, nb::str(key));
}

void setitem(nb::handle container, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0)
        throw nb::python_error();
}

void setitem(nb::handle container, const char *key, nb::handle value) {
    setitem(container, nb::str(key), value);
}

std::string utf8(nb::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        raise(PyExc_TypeError, "expected str");
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s)
        throw nb::python_error();
    // The explicit length keeps NUL characters inside the text; building from s alone would stop
    // at the first one.
    return std::string(s, static_cast<size_t>(n));
}

// Takes over the reference, so it fits calls that return a new one; a borrowed pointer would be
// released once too often.
nb::object checked(PyObject *result) {
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

std::pair<nb::object, nb::object> unpack_two(nb::handle value) {
    PyObject *iter = PyObject_GetIter(value.ptr());
    if (!iter) {
        PyTypeObject *type = Py_TYPE(value.ptr());
        // The message is replaced only when the type really cannot be iterated. A TypeError raised
        // inside an object's own __iter__ keeps its text.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !type->tp_iter && !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
        }
        throw nb::python_error();
    }
    nb::object it = nb::steal(iter);
    nb::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred())
                throw nb::python_error();
            // i is also the number of items already read: a one-item iterable stops at i = 1 and
            // reports "got 1".
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw nb::python_error();
        }
        items[i] = nb::steal(item);
    }
    // A third item has to be requested to know that there are exactly two; reading stops there, so
    // an endless iterator ends in the error as well.
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    // Null without an error is the normal end; an exception raised while looking for a third item
    // must still go out.
    if (PyErr_Occurred())
        throw nb::python_error();
    return {items[0], items[1]};
}

nb::object add(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }

void raise(PyObject *exc_type, const std::string &message) {
    PyErr_SetString(exc_type, message.c_str());
    throw nb::python_error();
}

}  // namespace tavro::common
