// The entry point of every extension module of the package.
//
//     TAVRO_MODULE(vosk, m) { ... the module's load ... }
//
// works like NB_MODULE, with two differences that make the module behave like a Python module
// to its importer:
//   - an error raised while the module loads reaches the importer as itself (same class, same
//     message, its own traceback), not wrapped in nanobind's "Encountered an error while
//     initializing the extension." ImportError; the failed module is not left in sys.modules,
//     and a later import runs the load again;
//   - once the load has run, every nanobind function among the module's attributes is replaced
//     by a function object that answers `inspect.signature` (function.hpp).
//
// A load is an entry into the package like a call (threads.hpp): the entry point and the
// execution step each put an `ExitHold` on the thread, so a daemon thread that the finalizing
// interpreter ends while it loads a module is held where it stands, nothing of the load undone.
//
// Each extension library also keeps its module object (`own_module`), which the module's
// functions reach their globals through, never through sys.modules, which a caller may empty or
// fill with another module. It is one object per library: the module of the latest load that
// succeeded (a failed load puts the earlier one back), so after a successful re-import the
// earlier module's functions read the new module; while a load runs they read the module it
// fills.
//
// The modules load only in the main interpreter: anywhere else the entry point raises
// ImportError("tavro's modules load only in the main interpreter") before the load touches
// anything (nanobind's state, this library's module, the package's types), on every Python
// version. The execution step checks the same, for a definition taken to another interpreter.
// (The state the loads share is the main interpreter's, and nanobind's error object
// (`nb::python_error`) takes the main interpreter's lock to let go of its error, as
// PyGILState_Ensure does: a call in a subinterpreter that handled an error would wait for ever.)
#pragma once

#include <nanobind/nanobind.h>

namespace tavro::common {

namespace nb = nanobind;

// Runs nanobind's entry point `make` and takes the module definition it returns, giving back the
// module's own: named `name`, whose execution step runs nanobind's and then the two steps above.
// In any interpreter but the main one it raises ImportError without running `make`. Anything
// else than a module definition (what the single-phase entry point of a nanobind before 2.8
// returns: the module itself, already loaded) raises ImportError.
PyObject *module_definition(PyObject *(*make)(), const char *name);

// This library's module object, a strong reference: set to the new module when a load begins
// (the code the load runs reaches the module it fills), kept when the load succeeds and put back
// to the earlier module when it fails, so a failed import leaves the module an earlier one made
// working as it was. ImportError when no load of this library has begun.
nb::object own_module();

// Whether `name` is the dotted name of this library's module (`__spec__.name` of its load).
bool is_own_module(const char *name);

}  // namespace tavro::common

// The module definition comes from nanobind's multi-phase entry point (nanobind 2.8 and later).
static_assert(NB_VERSION_MAJOR > 2 || (NB_VERSION_MAJOR == 2 && NB_VERSION_MINOR >= 8),
              "tavro needs nanobind 2.8 or later");

#define TAVRO_MODULE(name, variable)                                                      \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name##_nb(void);            \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                 \
    extern "C" PyObject *PyInit_##name(void) {                                           \
        return ::tavro::common::module_definition(&PyInit_##name##_nb, #name);            \
    }                                                                                    \
    NB_MODULE(name##_nb, variable)
