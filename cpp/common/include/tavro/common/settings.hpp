// Settings: module constants with a default and an environment override `TAVRO_<NAME>`,
// read once when the module that defines them is imported.
#pragma once

#include <nanobind/nanobind.h>

namespace tavro::common {

namespace nb = nanobind;

// Binds `module.<name>` to the environment variable TAVRO_<name> when it is set, else to
// `default_value`.
void define_setting(nb::handle module, const char *name, const char *default_value);

}  // namespace tavro::common
