// tavro.source.pelk: the generic data source `Source`.
//
// On construction `Source` asks the platform's dataset endpoint which source serves the
// project's dataset, builds that concrete source by module and class name, and from then on
// hands every call of the data-source interface to it unchanged. Without a usable reply it
// falls back to the CSV source on local files.
#include <tavro/common/module.hpp>
#include <tavro/common/errors.hpp>
#include <tavro/common/request.hpp>
#include <tavro/common/plugin.hpp>
#include <tavro/common/pyclass.hpp>
#include <tavro/common/pyutil.hpp>

#include <initializer_list>
#include <string>

namespace nb = nanobind;
namespace tc = tavro::common;
using tc::checked;

namespace {

constexpr const char *kModule = "tavro.source.pelk";
constexpr const char *kSourceAttr = "_Source__source";  // the private `__source`

// A module global of this module, read at each use.
nb::object global(const char *name) {
    return tc::lookup(kModule, name);
}

// The env line: the first line of train.json beside the entry script (the first entry of
// sys.path; the current folder when that is empty), stripped; the empty text when the file
// cannot be opened or read.
nb::object env_line() {
    nb::object folder = tc::getitem(global("sys").attr("path"), nb::int_(0));
    nb::object file_name = global("os").attr("path").attr("join")(folder, "train.json");
    nb::object file;
    auto not_opened = tc::capture([&] { file = tc::lookup("builtins", "open")(file_name); });
    if (not_opened) {
        if (tc::matches(*not_opened, PyExc_OSError))
            return nb::str("");
        throw std::move(*not_opened);
    }
    nb::object first;
    auto not_read = tc::capture([&] { first = file.attr("readline")(); });
    if (not_read) {
        // the reading error is the one to report
        tc::quietly([&] { file.attr("close")(); });
        if (tc::matches(*not_read, PyExc_OSError))
            return nb::str("");
        throw std::move(*not_read);
    }
    auto not_closed = tc::capture([&] { file.attr("close")(); });
    if (not_closed) {
        if (tc::matches(*not_closed, PyExc_OSError))
            return nb::str("");
        throw std::move(*not_closed);
    }
    return first.attr("strip")();
}

// Posts the dataset query to the first server of app.yaml and decodes the reply. Any failure
// on the way (no server, no url, network, a body that is not JSON) means no reply: None.
nb::object dataset_reply(nb::handle settings, nb::handle form) {
    nb::object decoded;
    auto failed = tc::capture([&] {
        nb::object servers = settings.attr("get_servers")();
        nb::object first = tc::getitem(servers, nb::int_(0));
        nb::object address = tc::add(tc::getitem(first, "url"), nb::str("/dataset"));
        decoded = tc::request([&] {
            nb::object reply = global("requests").attr("post")(address, nb::arg("data") = form);
            return nb::object(global("json").attr("loads")(nb::object(reply.attr("text"))));
        });
    });
    if (failed) {
        if (!tc::matches(*failed, PyExc_Exception))
            throw std::move(*failed);  // KeyboardInterrupt, SystemExit, a killed greenlet: not ours to swallow
        return nb::none();
    }
    return decoded;
}

// The source type selects a module of this package by name, so it must be a plain identifier.
void check_type(nb::handle type) {
    if (!PyUnicode_Check(type.ptr())) {
        std::string message = "the dataset reply names a source type that is not a text: " +
                              tc::utf8(nb::repr(type));
        tc::raise(PyExc_TypeError, message);
    }
    std::string text = tc::utf8(type);
    bool plain = !text.empty();
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_';
        plain = plain && ok;
    }
    if (!plain) {
        std::string message = "the dataset reply names an invalid source type " +
                              tc::utf8(nb::repr(type)) +
                              " (only letters, digits and underscores are allowed)";
        tc::raise(PyExc_ValueError, message);
    }
}

nb::object csv_config(const char *train, const char *test) {
    nb::dict config;
    config["train_url"] = train;
    config["test_url"] = test;
    return config;
}

nb::object build(nb::handle self, nb::handle module_name, nb::handle class_name,
                 nb::handle config, nb::handle env) {
    return self.attr("create_instance")(module_name, class_name, config, env);
}

// Chooses and builds the concrete source for a dataset reply.
nb::object choose_source(nb::handle self, nb::handle reply, nb::handle custom_source,
                         nb::handle env) {
    if (reply.is_none())
        return build(self, nb::str("tavro.source.csv_source"), nb::str("Csv"),
                     csv_config("dev.csv", "dev.csv"), env);
    if (tc::contains(reply, "yaml")) {
        nb::object descriptor = tc::getitem(reply, "yaml");
        if (!custom_source.is_none())
            return nb::borrow(custom_source);
        nb::object type = tc::getitem(descriptor, "type");
        check_type(type);
        nb::object module_name =
            tc::add(tc::add(nb::str("tavro.source."), type), nb::str("_source"));
        type = tc::getitem(descriptor, "type");
        check_type(type);
        nb::object class_name = type.attr("capitalize")();
        nb::object config = tc::getitem(descriptor, "config");
        return build(self, module_name, class_name, config, env);
    }
    nb::object path = global("os").attr("path");
    nb::object data_path = global("DATA_PATH");
    if (tc::truthy(path.attr("exists")(path.attr("join")(data_path, "train.csv"))) ||
        tc::truthy(path.attr("exists")(path.attr("join")(data_path, "test.csv"))))
        return build(self, nb::str("tavro.source.csv_source"), nb::str("Csv"),
                     csv_config("train.csv", "test.csv"), env);
    tc::raise(PyExc_Exception, "invalid data id!");
}

nb::object inner(nb::handle self) {
    return self.attr(kSourceAttr);
}

// A method of the data-source interface: hands its arguments, by position, to the method of the
// same name of the concrete source.
template <typename... Params>
auto forward(const char *name) {
    return [name](nb::handle self, Params... params) -> nb::object {
        return inner(self).attr(name)(params...);
    };
}

}  // namespace

TAVRO_MODULE(pelk, m) {
    m.doc() = "Generic data source: asks the platform which source serves the dataset.";

    nb::object base = tc::from_import("tavro.source.base", "Base");
    m.attr("Base") = base;
    m.attr("DATA_PATH") = tc::from_import("tavro.source.base", "DATA_PATH");
    m.attr("Yaml") = tc::from_import("tavro.utils.vosk", "Yaml");
    for (const char *name : {"sys", "json", "os", "platform", "random", "requests"})
        m.attr(name) = nb::module_::import_(name);
    m.attr("time") = tc::from_import("time", "time");

    tc::PyClass(m, "Source", nb::make_tuple(base))
        .def(
            "__init__",
            [](nb::handle self, nb::handle custom_source) {
                nb::object settings = global("Yaml")();
                nb::object env = env_line();

                nb::dict form;
                nb::object data_id = settings.attr("get_data_id")();
                if (!data_id.is_none())
                    form["id"] = data_id;
                form["env"] = env;
                form["time"] = global("time")();
                form["sign"] = global("random").attr("random")();
                form["goos"] = global("platform").attr("platform")();

                nb::object reply = dataset_reply(settings, form);
                // Whatever goes wrong while choosing the source reaches the caller: a
                // Source is only ever returned with a working concrete source.
                nb::object source = choose_source(self, reply, custom_source, env);
                nb::setattr(self, kSourceAttr, source);
            },
            nb::arg("self"), nb::arg("custom_source").none() = nb::none())
        .def("next_batch", forward<nb::handle, nb::handle>("next_batch"), nb::arg("self"),
             nb::arg("size").none() = 32, nb::arg("test_size").none() = 32)
        .def("get_train_data", forward<nb::handle>("get_train_data"), nb::arg("self"),
             nb::arg("size").none() = 32)
        .def("get_validation_data", forward<nb::handle>("get_validation_data"), nb::arg("self"),
             nb::arg("size").none() = 32)
        .def("get_evaluate_data", forward<nb::handle>("get_evaluate_data"), nb::arg("self"),
             nb::arg("path").none())
        .def("get_all_data", forward<>("get_all_data"), nb::arg("self"))
        .def("next_train_batch", forward<nb::handle>("next_train_batch"), nb::arg("self"),
             nb::arg("size").none() = 32)
        .def("next_validation_batch", forward<nb::handle>("next_validation_batch"), nb::arg("self"),
             nb::arg("size").none() = 32)
        .def("get_train_length", forward<>("get_train_length"), nb::arg("self"))
        .def("get_validation_length", forward<>("get_validation_length"), nb::arg("self"))
        .def("get_t", forward<>("get_t"), nb::arg("self"))
        .def("get_v", forward<>("get_v"), nb::arg("self"))
        .def("reload", forward<>("reload"), nb::arg("self"))
        .def(
            "create_instance",
            [](nb::handle, nb::handle module_name, nb::handle class_name, nb::args args,
               nb::kwargs kwargs) {
                nb::object globals = nb::object(tc::own_module().attr("__dict__"));
                return tc::create_instance(module_name, class_name, globals, args, kwargs);
            },
            nb::arg("self"), nb::arg("module_name").none(), nb::arg("class_name").none(), nb::arg("args"),
            nb::arg("kwargs"))
        .def(
            "get_method",
            [](nb::handle, nb::handle clz, nb::handle method_name, nb::args args) {
                return tc::get_method(clz, method_name, args);
            },
            nb::arg("self"), nb::arg("clz").none(), nb::arg("method_name").none(), nb::arg("args"))
        .finish();
}
