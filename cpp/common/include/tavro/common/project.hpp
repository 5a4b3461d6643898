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

// A new list of the `name` of every entry of `data["model"][member]["columns"]`, in order
// (`member` is "input" or "output"); a missing key raises KeyError, no partial list results.
nb::list column_names(nb::handle reader, const char *member);

// `data["model"][member]["shape"]`, as stored.
nb::object model_shape(nb::handle reader, const char *member);

}  // namespace tavro::common
