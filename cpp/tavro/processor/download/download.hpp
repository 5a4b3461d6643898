// Internal interface between the parts of tavro.processor.download.
#pragma once

#include <nanobind/nanobind.h>

namespace tavro::download {

namespace nb = nanobind;

// The class `ProgressBar` and the function `progress`, bound into `m`.
void define_progress_bar(nb::module_ &m);
void define_progress(nb::module_ &m);

// `bar.refresh(count, status, is_print)` of a `ProgressBar`, without going through Python's
// method call. `status` may be None; `is_print` is taken by its truth value.
void refresh(nb::handle bar, nb::handle count, nb::handle status, nb::handle is_print);

// Whether `bar` is an instance of the module's own `ProgressBar` (not a subclass) whose
// `refresh` is still the module's own, so that `refresh` above may stand in for the method.
bool is_plain_bar(nb::handle bar);

// The three fetchers, bound into `m`.
void define_fetchers(nb::module_ &m);

}  // namespace tavro::download
