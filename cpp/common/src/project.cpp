/*
 * Reads the "model" section of a reader's data for its settings, column names and shapes; an
 * absent key raises, except for output_x.
 */
#include <tavro/common/errors.hpp>
#include <tavro/common/project.hpp>
#include <tavro/common/pyutil.hpp>

namespace tavro::common {

nb::dict processor_settings(nb::handle reader) {
    auto model = [&] { return getitem(nb::getattr(reader, "data"), "model"); };
    nb::dict settings;
    settings["processor"] = getitem(model(), "processor");
    settings["input_x"] = getitem(model(), "input_x");
    settings["input_y"] = getitem(model(), "input_y");
    nb::object output_x;
    // A model without output_x gets its input_x entry instead. That fallback lookup stands outside
    // the capture, so its own failure reaches the caller.
    auto missing = capture([&] { output_x = getitem(model(), "output_x"); });
    if (missing)
        output_x = getitem(model(), "input_x");
    settings["output_x"] = output_x;
    settings["output_y"] = getitem(model(), "output_y");
    return settings;
}

// The names keep the order of "columns", so they match its entries by position.
nb::list column_names(nb::handle reader, const char *member) {
    nb::object model = getitem(nb::getattr(reader, "data"), "model");
    nb::object columns = getitem(getitem(model, member), "columns");
    nb::list names;
    for (nb::handle column : columns)
        names.append(getitem(column, "name"));
    return names;
}

nb::object model_shape(nb::handle reader, const char *member) {
    return getitem(getitem(getitem(nb::getattr(reader, "data"), "model"), member), "shape");
}

}  // namespace tavro::common
