// tavro.utils.hud: `JsonHelper`, the reader of a project's description file app.json.
#pragma once

#include <nanobind/nanobind.h>

namespace hud {

namespace nb = nanobind;

// `self.data`, read at each use.
nb::object data_of(nb::handle self);

// Data-source list, sample texts and the conversion into app.yaml (sources.cpp).
nb::object get_data_source(nb::handle self);
nb::object set_data_source(nb::handle self, nb::handle data);
nb::object get_data_ids(nb::handle self);
nb::object get_input_data(nb::handle self);
nb::object get_output_data(nb::handle self);
void to_yaml(nb::handle self);

// The project's training and prediction classes (classes.cpp).
nb::object get_train_class(nb::handle self);
nb::object get_prediction_class(nb::handle self);

}  // namespace hud
