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
#pragma once

#include <nanobind/nanobind.h>

namespace tavro::common {

// Takes the module definition that nanobind's entry point `made` returned and gives back the
// module's own: named `name`, whose execution step runs nanobind's and then the two steps above.
// Anything else than a module definition (what the single-phase entry point of a nanobind before
// 2.8 returns: the module itself, already loaded) raises ImportError.
PyObject *module_definition(PyObject *made, const char *name);

}  // namespace tavro::common

// The module definition comes from nanobind's multi-phase entry point (nanobind 2.8 and later).
static_assert(NB_VERSION_MAJOR > 2 || (NB_VERSION_MAJOR == 2 && NB_VERSION_MINOR >= 8),
              "tavro needs nanobind 2.8 or later");

#define TAVRO_MODULE(name, variable)                                                      \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name##_nb(void);            \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                 \
    extern "C" PyObject *PyInit_##name(void) {                                           \
        return ::tavro::common::module_definition(PyInit_##name##_nb(), #name);          \
    }                                                                                    \
    NB_MODULE(name##_nb, variable)
