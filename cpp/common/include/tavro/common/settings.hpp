// Settings: module constants with a default and an environment override `TAVRO_<NAME>`,
// read once when the module that defines them is imported.
#pragma once

#include <nanobind/nanobind.h>

namespace tavro::common {

namespace nb = nanobind;

// Binds `module.<name>` to the environment variable TAVRO_<name> when it is set, else to
// `default_value`. A `secret` setting (a password, a key) is bound as a secret text
// (redact.hpp): its repr, and so `help()` of the module, never shows it.
void define_setting(nb::handle module, const char *name, const char *default_value, bool secret = false);

}  // namespace tavro::common
