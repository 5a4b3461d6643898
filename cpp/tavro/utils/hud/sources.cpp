// The data-source list, the sample texts for code templates and the conversion into app.yaml.
#include "hud.hpp"

#include <tavro/common/fs.hpp>
#include <tavro/common/project_json.hpp>
#include <tavro/common/pyutil.hpp>

using namespace tavro::common;

namespace hud {

namespace {

// `text[:-count]`.
nb::object cut(nb::handle text, Py_ssize_t count) {
    PyObject *r = PySequence_GetSlice(text.ptr(), 0, -count);
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// The column names joined by `separator`, and the JSON text of {name: sample} in column order.
nb::object sample_data(nb::handle self, const char *member, const char *separator,
                       Py_ssize_t cut_count) {
    nb::object data = data_of(self);
    if (!contains(data, "model"))
        return data;
    nb::object columns = getitem(getitem(getitem(data, "model"), member), "columns");
    nb::object sep = nb::str(separator);
    nb::object names = nb::str("");
    nb::dict samples;
    for (nb::handle column : columns) {
        names = add(add(names, getitem(column, "name")), sep);
        setitem(samples, getitem(column, "name"), getitem(column, "sample"));
    }
    names = cut(names, cut_count);
    nb::object text = lookup("json", "dumps")(samples, nb::arg("ensure_ascii") = false);
    return nb::make_tuple(names, text);
}

}  // namespace

nb::object get_data_source(nb::handle self) {
    nb::object data = data_of(self);
    if (!contains(data, "data"))
        return data;
    return getitem(getitem(data, "data"), "source");
}

nb::object set_data_source(nb::handle self, nb::handle sources) {
    nb::object data = data_of(self);
    if (!contains(data, "data"))
        return nb::none();
    setitem(getitem(data, "data"), "source", sources);

    // The whole text is made and encoded before the file is touched; it then replaces app.json
    // at once, so a failed write leaves the former description in place.
    write_project_json(nb::getattr(self, "path"), data);
    return data;
}

nb::object get_data_ids(nb::handle self) {
    nb::object data = data_of(self);
    if (!contains(data, "data"))
        return data;
    nb::object quote = nb::str("\"");
    nb::object close = nb::str("\",");
    nb::object ids = nb::str("");
    for (nb::handle record : getitem(getitem(data, "data"), "source"))
        ids = add(ids, add(add(quote, getitem(record, "id")), close));
    return cut(ids, 1);
}

nb::object get_input_data(nb::handle self) { return sample_data(self, "input", ", ", 2); }

nb::object get_output_data(nb::handle self) { return sample_data(self, "output", ",", 1); }

void to_yaml(nb::handle self) {
    nb::object data = data_of(self);
    // Each value is read before its target is looked up, so that a description lacking both
    // `project.id` and `data` fails on the id, whatever the compiler's argument order.
    for (const char *key : {"algorithm", "language", "framework"}) {
        nb::object value = getitem(getitem(data, "project"), key);
        setitem(data, key, value);
    }
    nb::object id = getitem(getitem(data, "project"), "id");
    setitem(getitem(data, "data"), "id", id);

    // app.yaml of the current folder, replaced at once: a description that YAML cannot write
    // raises and leaves the former file as it was.
    nb::object target = lookup("os", "path").attr("join")(lookup("os", "curdir"), "app.yaml");
    replace_file(
        target,
        [&](nb::handle file) {
            lookup("yaml", "safe_dump")(data, nb::arg("stream") = file,
                                        nb::arg("default_flow_style") = false);
        },
        "w");
}

}  // namespace hud
