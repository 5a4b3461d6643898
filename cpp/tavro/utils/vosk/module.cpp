// tavro.utils.vosk: `Yaml`, the read-only reader of a project's settings file app.yaml.
//
// The file is read once, when a `Yaml` is made; the queries then answer from the parsed
// document kept in the instance attribute `data`.
#include <tavro/common/module.hpp>
#include <tavro/common/errors.hpp>
#include <tavro/common/project.hpp>
#include <tavro/common/pyclass.hpp>
#include <tavro/common/pyutil.hpp>

namespace nb = nanobind;
using namespace tavro::common;

namespace {

// PyYAML's safe loader, in its libyaml form when PyYAML was built with it: the same plain data,
// parsed several times faster (the CSV source reads app.yaml for every page it serves).
nb::object safe_loader() {
    nb::object yaml = nb::module_::import_("yaml");
    if (nb::hasattr(yaml, "CSafeLoader"))
        return yaml.attr("CSafeLoader");
    return yaml.attr("SafeLoader");
}

// One reading of the settings file: `yaml.load(open(path, "r", encoding="utf-8"), safe loader)`,
// the file closed whatever happens.
nb::object load(nb::handle path) {
    nb::object file = lookup("builtins", "open")(path, "r", nb::arg("encoding") = "utf-8");
    return closing(file, [&] { return lookup("yaml", "load")(file, nb::arg("Loader") = safe_loader()); });
}

void init(nb::handle self, nb::handle path) {
    nb::object document;
    auto failed = capture([&] { document = load(path); });
    if (failed) {
        // A failed reading is tried once more, afresh; only a missing file is quiet then.
        auto again = capture([&] { document = load(path); });
        if (again) {
            if (!matches(*again, PyExc_FileNotFoundError))
                throw std::move(*again);
            document = nb::str("");
        }
    }
    nb::setattr(self, "data", document);
}

nb::object data_of(nb::handle self) { return nb::getattr(self, "data"); }

// `self.data[key] if key in self.data else None`.
nb::object section(nb::handle self, const char *key) {
    nb::object data = data_of(self);
    if (!contains(data, key))
        return nb::none();
    return getitem(data, key);
}

// The `name` of every column of `model[member]["columns"]`, or None without a model section.
nb::object names_if_model(nb::handle self, const char *member) {
    nb::object data = data_of(self);
    if (!contains(data, "model"))
        return nb::none();
    return tavro::common::column_names(self, member);
}

nb::object shape(nb::handle self, const char *member) { return model_shape(self, member); }

nb::object processor(nb::handle self) {
    nb::object data = data_of(self);
    if (!contains(data, "model"))
        return nb::none();
    return processor_settings(self);
}

}  // namespace

TAVRO_MODULE(vosk, m) {
    m.doc() = "Reader of a project's settings file app.yaml.";
    nb::object os = nb::module_::import_("os");
    nb::object yaml = nb::module_::import_("yaml");
    m.attr("os") = os;
    m.attr("yaml") = yaml;

    // Fixed once, here: relative, so it names app.yaml in whatever folder is current later.
    nb::object default_path =
        os.attr("path").attr("join")(nb::object(os.attr("curdir")), "app.yaml");

    PyClass(m, "Yaml")
        .attr("__doc__", nb::str("The settings of a project, read from its app.yaml when made."))
        .def("__init__", &init, nb::arg("self"), nb::arg("path").none() = default_path)
        .def("data_config", [](nb::handle self) { return section(self, "data"); }, nb::arg("self"))
        .def("server_config", [](nb::handle self) { return section(self, "servers"); }, nb::arg("self"))
        .def("model_config", [](nb::handle self) { return section(self, "model"); }, nb::arg("self"))
        .def("get_input_names", [](nb::handle self) { return names_if_model(self, "input"); }, nb::arg("self"))
        .def("get_input_shape", [](nb::handle self) { return shape(self, "input"); }, nb::arg("self"))
        .def("get_output_names", [](nb::handle self) { return names_if_model(self, "output"); }, nb::arg("self"))
        .def("get_output_shape", [](nb::handle self) { return shape(self, "output"); }, nb::arg("self"))
        .def("get_data_id",
             [](nb::handle self) -> nb::object {
                 nb::object data = data_of(self);
                 if (!contains(data, "data"))
                     return nb::none();
                 return getitem(getitem(data, "data"), "id");
             }, nb::arg("self"))
        .def("get_servers", [](nb::handle self) { return section(self, "servers"); }, nb::arg("self"))
        .def("processor", &processor, nb::arg("self"))
        .finish();
}
