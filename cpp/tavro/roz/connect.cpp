// Construction of PAI: the user's cluster settings from the platform, the cluster registered
// under its alias in the stored cluster list, its REST client and the platform token.
#include "roz.hpp"

#include <tavro/common/request.hpp>
#include <tavro/common/pyutil.hpp>

namespace tavro::roz {

namespace tc = tavro::common;
using namespace nb::literals;

namespace {

// A name or password given as bytes travels as its bytes; errors are searched for its text.
nb::object secret_text(nb::handle value) {
    if (!PyBytes_Check(value.ptr()))
        return nb::borrow(value);
    PyObject *text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value.ptr()),
                                          PyBytes_GET_SIZE(value.ptr()), "replace");
    if (!text) {
        PyErr_Clear();
        return nb::borrow(value);
    }
    return nb::steal(text);
}

void init(nb::handle self, nb::handle user, nb::handle password, nb::handle token, nb::handle host,
          nb::handle cluster_alias) {
    nb::setattr(self, "user", user);
    nb::object entry_token = nb::none();  // the cluster entry's, once it is known (as it travels)
    auto error = tc::capture([&] {
        nb::object quote = global("quote");
        nb::object url = tc::add(web("/get_aisdk?user="), quote(user, "safe"_a = ""));
        url = tc::add(tc::add(url, nb::str("&password=")), quote(password, "safe"_a = ""));
        nb::object sdk = tc::request([&] { return nb::object(global("requests").attr("get")(url).attr("json")()); });
        nb::setattr(self, "sdk", sdk);

        nb::object cluster = global("json").attr("loads")(tc::getitem(sdk, "conf"));
        tc::setitem(cluster, "pai_uri", host);
        tc::setitem(cluster, "cluster_alias", cluster_alias);
        if (PyDict_Check(cluster.ptr())) {
            nb::object given = cluster.attr("get")("token");
            if (PyUnicode_Check(given.ptr()))
                entry_token = given.attr("strip")();
        }

        nb::object clusters = global("ClusterList")().attr("load")();
        clusters.attr("delete")(cluster_alias);
        clusters.attr("add")(cluster).attr("save")();
        nb::setattr(self, "client", nb::object(clusters.attr("get_client")(cluster_alias)));

        if (token.equal(nb::str("")))
            nb::setattr(self, "token", global("login")());
        else
            nb::setattr(self, "token", token);
    });
    if (error)
        raise_clean(std::move(*error), secret_text(user), secret_text(password), entry_token);
}

}  // namespace

void def_connection(tc::PyClass &cls, nb::handle pai_host) {
    cls.def("__init__", &init, nb::arg("self"), nb::arg("user").none(), nb::arg("password").none(),
            nb::arg("token").none() = "", nb::arg("host").none() = nb::borrow(pai_host),
            nb::arg("cluster_alias").none() = "tavro");
}

}  // namespace tavro::roz
