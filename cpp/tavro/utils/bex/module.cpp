// tavro.utils.bex: `ProjectHelper`, which fetches the platform's project templates with the
// device token and writes a new project's dataset.json, app.json, main.py, prediction.py and
// evaluation script into the current folder.
//
// Loading sends no request and reads no file. Nothing here prints or catches: every error of the
// network, of JSON decoding, of a missing key or of a file reaches the caller (with the token
// taken out of request errors).
#include <tavro/common/module.hpp>
#include "bex.hpp"

#include <tavro/common/pyclass.hpp>
#include <tavro/common/pyutil.hpp>

using namespace tavro::common;

namespace bex {

nb::object own(const char *name) { return lookup(MODULE, name); }

nb::object here(nb::handle name) {
    nb::object os_path = own("os").attr("path");
    nb::object curdir = own("os").attr("curdir");
    return os_path.attr("join")(curdir, name);
}

void check_dataset_id(nb::handle id) {
    bool good = PyUnicode_Check(id.ptr());
    if (good) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(id.ptr());
        for (Py_ssize_t i = 0; i < n && good; ++i) {
            Py_UCS4 c = PyUnicode_READ_CHAR(id.ptr(), i);
            good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-';
        }
    }
    if (good)
        return;
    nb::object message =
        nb::str("dataset id must be a text made only of ASCII letters, digits, '_' and '-', "
                "got %.200r")
            .attr("__mod__")(nb::make_tuple(id));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

}  // namespace bex

TAVRO_MODULE(bex, m) {
    using namespace bex;
    using namespace nb::literals;
    m.doc() = "Project generator: templates from the platform, dataset.json and the project files.";
    m.attr("json") = nb::module_::import_("json");
    m.attr("os") = nb::module_::import_("os");
    m.attr("requests") = nb::module_::import_("requests");
    // The platform base address names the login file the token is read from; the template
    // address lies on the platform's web host.
    m.attr("DOMAIN") = from_import("tavro.model.base", "DOMAIN");
    m.attr("WEB_BARE_DOMAIN") = from_import("tavro.model.base", "WEB_BARE_DOMAIN");
    m.attr("get_token") = from_import("tavro.model.kev", "get_token");
    m.attr("JsonHelper") = from_import("tavro.utils.hud", "JsonHelper");

    PyClass(m, "ProjectHelper")
        .attr("__doc__", nb::str("A new project in the current folder, made from the platform's "
                                 "templates fetched when the helper is made."))
        .def("__init__", &init, nb::arg("self"))
        .def("get_json", &get_json, "self"_a, "url"_a.none())
        .def("generate_dataset", &generate_dataset, "self"_a, "data_id"_a.none(), "name"_a.none(),
             "description"_a.none(), "source"_a.none(), "public"_a.none(), "tags"_a.none())
        .def("generate_code", &generate_code, "self"_a, "algorithm"_a.none(),
             "framework"_a.none())
        .finish();
}
