/*
 * Gives C++ code `from module import name`, with a missing attribute reported as ImportError.
 */
#include <tavro/common/source_import.hpp>

#include <string>

namespace tavro::common {

nb::object from_import(const char *module, const char *name) {
    nb::object mod = nb::module_::import_(module);
    PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
    if (value)
        return nb::steal(value);
    // Only AttributeError means a missing name; other errors, as from a module `__getattr__`, pass
    // unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw nb::python_error();
    PyErr_Clear();
    std::string message = std::string("cannot import name '") + name + "' from '" + module + "'";
    PyErr_SetString(PyExc_ImportError, message.c_str());
    throw nb::python_error();
}

}  // namespace tavro::common
