// `from module import name` for module initialisation code.
#pragma once

#include <nanobind/nanobind.h>

namespace tavro::common {

namespace nb = nanobind;

// The object `name` of the module `module` (imported when needed). A module that cannot be
// imported raises its ImportError; a name the module lacks raises ImportError as
// `from module import name` does.
nb::object from_import(const char *module, const char *name);

}  // namespace tavro::common
