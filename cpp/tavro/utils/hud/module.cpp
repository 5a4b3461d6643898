// tavro.utils.hud: `JsonHelper`, the reader of a project's description file app.json.
//
// The file is read once, when a `JsonHelper` is made; the queries answer from the parsed
// description in the instance attribute `data` and hand out the stored objects themselves.
#include <tavro/common/module.hpp>
#include "hud.hpp"

#include <tavro/common/errors.hpp>
#include <tavro/common/project.hpp>
#include <tavro/common/pyclass.hpp>
#include <tavro/common/pyutil.hpp>

using namespace tavro::common;

namespace hud {

nb::object data_of(nb::handle self) { return nb::getattr(self, "data"); }

namespace {

const char *const MALFORMED = "项目中的app.json文件格式错误，请检查后再运行";

// `json.loads(file.read())`.
nb::object parse(nb::handle file) {
    return lookup("json", "loads")(file.attr("read")());
}

void init(nb::handle self, nb::handle path) {
    nb::setattr(self, "path", path);
    nb::object file = lookup("builtins", "open")(path, nb::arg("encoding") = "UTF-8");
    closing(file, [&] {
        nb::object data;
        auto malformed = capture([&] { data = parse(file); });
        if (malformed) {
            if (!matches(*malformed, PyExc_Exception))
                throw std::move(*malformed);
            // The second attempt reads on from where the first stopped: after a complete
            // first read nothing is left, and the description ends up empty.
            auto again = capture([&] { data = parse(file); });
            if (again)
                data = nb::dict();
            print(MALFORMED);
        }
        nb::setattr(self, "data", data);
    });
}

// `self.data[key] if key in self.data else self.data`.
nb::object section(nb::handle self, const char *key) {
    nb::object data = data_of(self);
    if (!contains(data, key))
        return data;
    return getitem(data, key);
}

nb::object names_if_model(nb::handle self, const char *member) {
    nb::object data = data_of(self);
    if (!contains(data, "model"))
        return data;
    return tavro::common::column_names(self, member);
}

nb::object shape(nb::handle self, const char *member) { return model_shape(self, member); }

nb::object processor(nb::handle self) {
    nb::object data = data_of(self);
    if (!contains(data, "model"))
        return data;
    return processor_settings(self);
}

}  // namespace

}  // namespace hud

TAVRO_MODULE(hud, m) {
    using namespace hud;
    m.doc() = "Reader of a project's description file app.json.";
    nb::object os = nb::module_::import_("os");
    m.attr("json") = nb::module_::import_("json");
    m.attr("os") = os;
    m.attr("yaml") = nb::module_::import_("yaml");
    // `from tavro.framework import Tavro`: the base of the project's training and prediction
    // classes, looked up here by name at each use.
    nb::object framework = nb::module_::import_("tavro.framework");
    if (!nb::hasattr(framework, "Tavro"))
        raise(PyExc_ImportError, "cannot import name 'Tavro' from 'tavro.framework'");
    m.attr("Tavro") = nb::object(framework.attr("Tavro"));

    // Fixed once, here: relative, so it names app.json in whatever folder is current later.
    nb::object default_path = os.attr("curdir") + os.attr("sep") + nb::str("app.json");

    PyClass(m, "JsonHelper")
        .attr("__doc__", nb::str("The description of a project, read from its app.json when made."))
        .def("__init__", &init, nb::arg("self"), nb::arg("path").none() = default_path)
        .def("get_train_class", &get_train_class, nb::arg("self"))
        .def("get_prediction_class", &get_prediction_class, nb::arg("self"))
        .def("get_projcet_id",
             [](nb::handle self) { return getitem(getitem(data_of(self), "project"), "id"); }, nb::arg("self"))
        .def("data_config", [](nb::handle self) { return section(self, "data"); }, nb::arg("self"))
        .def("server_config", [](nb::handle self) { return section(self, "servers"); }, nb::arg("self"))
        .def("model_config", [](nb::handle self) { return section(self, "model"); }, nb::arg("self"))
        .def("get_input_names", [](nb::handle self) { return names_if_model(self, "input"); }, nb::arg("self"))
        .def("get_input_data", &get_input_data, nb::arg("self"))
        .def("get_input_shape", [](nb::handle self) { return shape(self, "input"); }, nb::arg("self"))
        .def("get_output_names", [](nb::handle self) { return names_if_model(self, "output"); }, nb::arg("self"))
        .def("get_output_data", &get_output_data, nb::arg("self"))
        .def("get_output_shape", [](nb::handle self) { return shape(self, "output"); }, nb::arg("self"))
        .def("get_data_ids", &get_data_ids, nb::arg("self"))
        .def("get_servers", [](nb::handle self) { return section(self, "servers"); }, nb::arg("self"))
        .def("processor", &processor, nb::arg("self"))
        .def("get_data_source", &get_data_source, nb::arg("self"))
        .def("set_data_source", &set_data_source, nb::arg("self"), nb::arg("data").none())
        .def("to_yaml", &to_yaml, nb::arg("self"))
        .finish();
}
