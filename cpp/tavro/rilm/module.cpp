// tavro.rilm: the dataset helper `Helper`.
//
// User code fetches platform datasets by id: the helper asks the platform for each dataset's
// description, downloads and unpacks its archive into ./data/input/<id>, prints where the data
// lies and how much of it local training gets, and records the datasets as the data source
// list of app.json.
#include <tavro/common/module.hpp>
#include <tavro/common/errors.hpp>
#include <tavro/common/request.hpp>
#include <tavro/common/pyclass.hpp>
#include <tavro/common/pyutil.hpp>

#include <optional>
#include <string>

namespace nb = nanobind;
namespace tc = tavro::common;

namespace {

constexpr const char *kModule = "tavro.rilm";
constexpr const char *kOffline = "网络无法访问，使用本地现有数据。";

// A module global of this module, read at each use.
nb::object global(const char *name) {
    return tc::lookup(kModule, name);
}

// A dataset id becomes both a folder under the data folder and a segment of the request
// address, so it must be a single plain name.
void check_id(nb::handle id) {
    if (!PyUnicode_Check(id.ptr())) {
        std::string message = std::string("dataset id must be a text, not ") +
                              Py_TYPE(id.ptr())->tp_name;
        tc::raise(PyExc_TypeError, message);
    }
    std::string text = tc::utf8(id);
    nb::object drive =
        tc::getitem(global("os").attr("path").attr("splitdrive")(id), nb::int_(0));
    if (text.find('/') != std::string::npos || text.find('\\') != std::string::npos ||
        text.find("..") != std::string::npos || text.find('\0') != std::string::npos ||
        tc::truthy(drive)) {
        std::string message = "invalid dataset id " + tc::utf8(nb::repr(id)) +
                              ": path separators and \"..\" are not allowed";
        tc::raise(PyExc_ValueError, message);
    }
}

// Whether the dataset's archive arrived. The fetch swallows a failed request and then gives
// back the dataset folder joined with the file name, where nothing lies; a zip archive that
// arrived comes back as the dataset folder itself (unpacked there). Any other fetched file stays
// in the download cache, so its returned path holds nothing either way: such a fetch is taken
// as done. A name that is not an address is the local file itself.
bool arrived(nb::handle url, nb::handle result, nb::handle data_dir) {
    if (result.equal(data_dir))
        return true;
    nb::object os_path = global("os").attr("path");
    if (tc::contains(url, "http")) {
        // A zip by every reading of its name: the base name of the address's path, and the
        // base name of the address up to its query.
        nb::object path = global("urllib").attr("parse").attr("urlparse")(url).attr("path");
        nb::object by_path = os_path.attr("basename")(path);
        nb::object by_text = tc::getitem(os_path.attr("basename")(url).attr("split")("?"),
                                         nb::int_(0));
        bool zip = tc::truthy(by_path.attr("endswith")(".zip")) &&
                   tc::truthy(by_text.attr("endswith")(".zip"));
        return !zip;
    }
    return tc::truthy(os_path.attr("exists")(result));
}

// {"id": ..., "name": ..., "source": ...} taken from a description or an app.json entry.
nb::object record(nb::handle from) {
    nb::dict r;
    r["id"] = tc::getitem(from, "id");
    r["name"] = tc::getitem(from, "name");
    r["source"] = tc::getitem(from, "source");
    return r;
}

bool is_connection_error(const nb::python_error &e) {
    nb::object error = global("requests").attr("exceptions").attr("ConnectionError");
    return tc::matches(e, error);
}

// Without a connection the platform cannot be reached: that is said, and nothing is raised.
void offline_unless_other(std::optional<nb::python_error> &failed) {
    if (!failed)
        return;
    if (!is_connection_error(*failed))
        throw std::move(*failed);
    tc::print(kOffline);
}

}  // namespace

TAVRO_MODULE(rilm, m) {
    m.doc() = "Dataset helper: fetch platform datasets by id into data/input and record them.";

    nb::module_ os = nb::module_::import_("os");
    m.attr("os") = os;
    nb::module_::import_("urllib.parse");
    m.attr("urllib") = nb::module_::import_("urllib");
    m.attr("requests") = nb::module_::import_("requests");
    m.attr("data_download") = tc::from_import("tavro.processor.download", "data_download");
    m.attr("JsonHelper") = tc::from_import("tavro.utils.hud", "JsonHelper");
    // The platform web address that answers dataset descriptions (a setting).
    m.attr("WEB_DOMAIN") = tc::from_import("tavro.model.base", "WEB_DOMAIN");
    m.attr("DATA_PATH") =
        os.attr("path").attr("join")(nb::object(os.attr("curdir")), "data", "input");

    // Kept for callers that name it; it only binds a JsonHelper like Helper does.
    tc::PyClass data_helper(m, "DataHelper");
    data_helper.def(
        "__init__",
        [](nb::handle self) { nb::setattr(self, "helper", global("JsonHelper")()); },
        nb::arg("self"));
    nb::object data_helper_cls = data_helper.finish();
    nb::delattr(m, "DataHelper");
    nb::setattr(data_helper_cls, "__qualname__", nb::str("Helper.DataHelper"));

    tc::PyClass(m, "Helper")
        .attr("DataHelper", data_helper_cls)
        .def(
            "__init__",
            [](nb::handle self) { nb::setattr(self, "helper", global("JsonHelper")()); },
            nb::arg("self"))
        .def(
            "get_json",
            [](nb::handle, nb::handle url) {
                return tc::request([&] { return nb::object(global("requests").attr("get")(url).attr("json")()); });
            },
            nb::arg("self"), nb::arg("url").none())
        .def(
            "download_id",
            [](nb::handle self, nb::handle id, nb::handle log) {
                check_id(id);
                nb::object parse = global("urllib").attr("parse");
                nb::object quoted = parse.attr("quote")(id, nb::arg("safe") = "");
                nb::object address = tc::add(tc::add(global("WEB_DOMAIN"), nb::str("/data/")), quoted);
                nb::object description = tc::getitem(self.attr("get_json")(address), "data");

                nb::object url = parse.attr("unquote")(tc::getitem(description, "data_url"));
                nb::object data_dir =
                    global("os").attr("path").attr("join")(global("DATA_PATH"), id);
                nb::object path =
                    global("data_download")(url, data_dir, nb::arg("is_print") = log);
                if (!arrived(url, path, data_dir)) {
                    std::string message = "the archive of dataset " + tc::utf8(nb::repr(id)) +
                                          " could not be fetched";
                    nb::object error =
                        global("requests").attr("exceptions").attr("ConnectionError");
                    PyErr_SetString(error.ptr(), message.c_str());
                    throw nb::python_error();
                }
                if (tc::truthy(log)) {
                    tc::print_group(tc::getitem(description, "name"), "数据已经下载到", path,
                                    "文件夹中。");
                    nb::object share =
                        tc::add(nb::str(tc::getitem(description, "public")), nb::str("%"));
                    tc::print_group("本地训练提供", share, "的数据，线上训练会提供全量数据。");
                    tc::print_group("数据集详细信息请访问:", tc::getitem(description, "source"));
                }
                return description;
            },
            nb::arg("self"), nb::arg("id").none(), nb::arg("log").none())
        .def(
            "download_from_ids",
            [](nb::handle self, nb::args ids, nb::handle log) {
                nb::list records;
                auto failed = tc::capture([&] {
                    for (nb::handle id : ids)
                        records.append(record(self.attr("download_id")(id, log)));
                    self.attr("helper").attr("set_data_source")(records);
                });
                offline_unless_other(failed);
            },
            nb::arg("self"), nb::arg("ids"), nb::kw_only(), nb::arg("log").none() = true,
            "下载想要使用的数据，会下载到data/input/id/下面，数据下载成功之后会更新项目json")
        .def(
            "download_from_json",
            [](nb::handle self, nb::handle log) {
                nb::list records;
                nb::object sources = self.attr("helper").attr("get_data_source")();
                auto failed = tc::capture([&] {
                    for (nb::handle entry : sources) {
                        self.attr("download_id")(tc::getitem(entry, "id"), log);
                        records.append(record(entry));
                    }
                    self.attr("helper").attr("set_data_source")(records);
                });
                offline_unless_other(failed);
            },
            nb::arg("self"), nb::arg("log").none() = true, "下载app.json文件中，所有data下的数据")
        .finish();
}
