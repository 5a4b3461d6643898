// What the two project-file readers (app.yaml and app.json) share.
#pragma once

#include <nanobind/nanobind.h>

namespace tavro::common {

namespace nb = nanobind;

// The processor settings of a reader whose parsed file is its attribute `data`: a new mapping
// with `processor`, `input_x`, `input_y`, `output_x` (falling back to `input_x`) and `output_y`,
// in this order, each read from `data["model"]` at the time of the call. The first missing key
// of the four required ones raises KeyError.
nb::dict processor_settings(nb::handle reader);

}  // namespace tavro::common
