#include <tavro/common/errors.hpp>
#include <tavro/common/function.hpp>
#include <tavro/common/module.hpp>
#include <tavro/common/threads.hpp>

#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace tavro::common {

namespace {

// One module per extension library: these describe it.
PyModuleDef g_def;
PyModuleDef_Slot g_slots[8];
int (*g_nanobind_exec)(PyObject *) = nullptr;

// This library's module (a strong reference) and its name. Only the main interpreter loads the
// package's modules, so there is one of each per library.
PyObject *g_module = nullptr;
std::string g_name;

constexpr const char *kMainOnlyMessage = "tavro's modules load only in the main interpreter";

// The loads share state (this library's module, nanobind's own, the package's types), and
// nanobind's error object takes the main interpreter's lock to let go of its error: in any other
// interpreter a load is refused, before it touches anything.
bool refused_here() {
    if (PyInterpreterState_Get() == PyInterpreterState_Main())
        return false;
    PyErr_SetString(PyExc_ImportError, kMainOnlyMessage);
    return true;
}

// Takes this library's part in the hold of exiting threads (threads.hpp) before a load's
// `ExitHold`; false with the error pending when it fails.
bool exit_hooks_shared() {
    std::optional<nb::python_error> error = capture([] { share_exit_hooks(); });
    if (!error)
        return true;
    error->restore();
    return false;
}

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

// Makes `m` this library's module and gives back the earlier one (null for none), with its name
// in `previous_name`; -1 with the error pending when it fails.
int set_own(PyObject *m, PyObject **previous, std::string *previous_name) {
    PyObject *name = PyModule_GetNameObject(m);
    if (!name)
        return -1;
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(name, &size);
    int result = -1;
    if (text) {
        try {
            std::string dotted(text, static_cast<size_t>(size));
            *previous = g_module;
            previous_name->swap(g_name);
            g_name.swap(dotted);
            Py_INCREF(m);
            g_module = m;
            result = 0;
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
        }
    }
    Py_DECREF(name);
    return result;
}

// The load runs with `m` as this library's module; a failed load puts the earlier module back.
// The earlier module is released only once the new one has loaded, outside any error handling
// (dropping it may run Python code). A definition taken to another interpreter is refused there
// too, before anything is set.
int exec_module(PyObject *m) {
    if (refused_here() || !exit_hooks_shared())
        return -1;
    // A load is an entry like a call: a thread the finalizing interpreter ends while it loads
    // (waiting in an import the load makes) is held, its frames intact.
    ExitHold inside;
    PyObject *previous = nullptr;
    std::string previous_name;
    if (set_own(m, &previous, &previous_name) != 0)
        return -1;
    int result = 0;
    if (g_nanobind_exec(m) != 0) {
        unwrap_load_error();
        result = -1;
    } else {
        std::optional<nb::python_error> error = capture([&] {
            hold_exiting_threads();
            wrap_module_functions(m);
        });
        if (error) {
            error->restore();
            result = -1;
        }
    }
    if (result != 0) {
        // The importer still holds `m` (it drops it after this returns), so this drop frees
        // nothing and leaves the pending error alone.
        g_module = previous;
        g_name.swap(previous_name);
        Py_DECREF(m);
        return -1;
    }
    Py_XDECREF(previous);
    return 0;
}

}  // namespace

// (No other interpreter runs this library's code: its loads there are refused.)
nb::object own_module() {
    if (!g_module) {
        PyErr_SetString(PyExc_ImportError, "the module has not been loaded");
        throw nb::python_error();
    }
    return nb::borrow(g_module);
}

bool is_own_module(const char *name) {
    return g_module && g_name == name;
}

PyObject *module_definition(PyObject *(*make)(), const char *name) {
    if (refused_here() || !exit_hooks_shared())
        return nullptr;
    ExitHold inside;
    PyObject *made = make();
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
