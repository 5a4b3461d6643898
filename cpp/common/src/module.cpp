#include <tavro/common/errors.hpp>
#include <tavro/common/function.hpp>
#include <tavro/common/module.hpp>

#include <cstring>
#include <iterator>
#include <optional>

namespace tavro::common {

namespace {

// One module per extension library: these describe it.
PyModuleDef g_def;
PyModuleDef_Slot g_slots[8];
int (*g_nanobind_exec)(PyObject *) = nullptr;

constexpr const char *kWrapperMessage = "Encountered an error while initializing the extension.";

// The pending error, taken as an exception object with its traceback attached.
PyObject *fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    if (exc && tb)
        PyException_SetTraceback(exc, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return exc;
#endif
}

void restore_exception(PyObject *exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(exc));
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

// nanobind reports an error of the load as ImportError(kWrapperMessage) raised from it: the
// error itself is put back in its place.
void unwrap_load_error() {
    PyObject *exc = fetch_exception();
    if (!exc)
        return;
    if (Py_TYPE(exc) == reinterpret_cast<PyTypeObject *>(PyExc_ImportError)) {
        PyObject *cause = PyException_GetCause(exc);
        PyObject *text = cause ? PyObject_Str(exc) : nullptr;
        const char *message = text ? PyUnicode_AsUTF8(text) : nullptr;
        bool wrapper = message && std::strcmp(message, kWrapperMessage) == 0;
        PyErr_Clear();
        Py_XDECREF(text);
        if (wrapper) {
            Py_DECREF(exc);
            exc = cause;
        } else {
            Py_XDECREF(cause);
        }
    }
    restore_exception(exc);
}

int exec_module(PyObject *m) {
    if (g_nanobind_exec(m) != 0) {
        unwrap_load_error();
        return -1;
    }
    std::optional<nb::python_error> error = capture([&] { wrap_module_functions(m); });
    if (error) {
        error->restore();
        return -1;
    }
    return 0;
}

}  // namespace

PyObject *module_definition(PyObject *made, const char *name) {
    if (!made)
        return nullptr;
    if (!PyObject_TypeCheck(made, &PyModuleDef_Type)) {
        // A nanobind whose entry point makes and loads the module at once (single-phase, before
        // 2.8): its module would be named after the inner entry point, and none of the steps
        // above would run.
        Py_DECREF(made);
        PyErr_Format(PyExc_ImportError,
                     "module %s: nanobind's entry point gave no module definition (the package "
                     "needs nanobind 2.8 or later, whose modules load in phases)",
                     name);
        return nullptr;
    }
    if (!g_nanobind_exec) {
        auto *inner = reinterpret_cast<PyModuleDef *>(made);
        size_t n = 0;
        for (PyModuleDef_Slot *s = inner->m_slots; s && s->slot && n + 1 < std::size(g_slots); ++s, ++n) {
            g_slots[n] = *s;
            if (s->slot == Py_mod_exec) {
                g_nanobind_exec = reinterpret_cast<int (*)(PyObject *)>(s->value);
                g_slots[n].value = reinterpret_cast<void *>(&exec_module);
            }
        }
        if (!g_nanobind_exec) {
            PyErr_Format(PyExc_ImportError, "module %s: no execution step to run", name);
            return nullptr;
        }
        g_slots[n] = PyModuleDef_Slot{0, nullptr};
        PyModuleDef_Base base = PyModuleDef_HEAD_INIT;
        g_def.m_base = base;
        g_def.m_name = name;
        g_def.m_doc = nullptr;
        g_def.m_size = inner->m_size;
        g_def.m_methods = inner->m_methods;
        g_def.m_slots = g_slots;
        g_def.m_traverse = inner->m_traverse;
        g_def.m_clear = inner->m_clear;
        g_def.m_free = inner->m_free;
    }
    return PyModuleDef_Init(&g_def);
}

}  // namespace tavro::common
