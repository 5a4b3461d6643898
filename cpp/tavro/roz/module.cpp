/*
 * Sets up the Python module and the helpers its methods share. Loading binds the libraries and
 * names that `global` later looks up, then passes one class builder through four groups of
 * definitions. When a method body fails, `guarded` gathers the user's name and the entry's token
 * and hands them to `raise_clean`, which raises a masked error or lets the first one go on.
 */
#include <tavro/common/module.hpp>
#include "roz.hpp"

#include <tavro/common/pyutil.hpp>
#include <tavro/common/redact.hpp>

namespace tavro::roz {

namespace tc = tavro::common;

nb::object global(const char *name) { return tc::lookup("tavro.roz", name); }

nb::object setting(const char *name) { return tc::lookup("tavro.model.base", name); }

// Nothing is put between the two texts, so `path` has to bring its own leading slash.
nb::object web(const char *path) { return tc::add(setting("WEB_BARE_DOMAIN"), nb::str(path)); }

void print_json(nb::handle value) { tc::print(nb::object(global("json").attr("dumps")(value))); }

nb::object entry_token(nb::handle client) {
    nb::object token;
    // Whatever a replaced client holds: a failure to read it only means there is nothing to hide.
    auto error = tc::capture([&] { token = nb::getattr(client, "_Client__token", nb::none()); });
    // `error` has to be tested first: after a failed read `token` is still empty, and
    // PyUnicode_Check must not get a null pointer.
    if (error || !PyUnicode_Check(token.ptr()))
        return nb::none();
    return token;
}

void raise_clean(nb::python_error error, nb::handle user, nb::handle password, nb::handle token) {
    nb::handle exc = error.value();
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they skip the masking and
    // go on as they are.
    if (tc::matches(error, PyExc_Exception)) {
        std::vector<nb::object> secrets = {nb::borrow(password), nb::borrow(token)};
        // The user's name only where it stands whole, as the cluster kit masks it.
        std::vector<nb::object> names;
        // The name is masked for request errors alone; in other errors only the password and token
        // count as secrets.
        if (tc::matches(error, nb::module_::import_("requests").attr("RequestException")))
            names = {nb::borrow(user)};
        if (tc::shows_secret(exc, secrets, names))
            tc::raise_redacted(exc, secrets, names);
    }
    throw std::move(error);
}

}  // namespace tavro::roz

namespace nb = nanobind;

TAVRO_MODULE(roz, m) {
    namespace tc = tavro::common;
    m.doc() = "Cluster jobs: training runs, notebook and model services on the OpenPAI cluster.";
    m.attr("json") = nb::module_::import_("json");
    m.attr("time") = nb::module_::import_("time");
    m.attr("quote") = tc::from_import("urllib.parse", "quote");
    m.attr("requests") = nb::module_::import_("requests");
    m.attr("login") = tc::from_import("tavro.utils.wux", "login");
    m.attr("ClusterList") = tc::from_import("tavro.aisdk", "ClusterList");

    // Defaults are fixed when the module is loaded, as the settings are.
    nb::object pai_host = tc::from_import("tavro.model.base", "PAI_HOST");
    nb::object registry = tc::from_import("tavro.model.base", "REGISTRY_HOST");
    nb::object default_image = tc::add(registry, nb::str("/tavro/tavro-gpu:openpai-v2.4"));

    tc::PyClass cls(m, "PAI");
    tavro::roz::def_connection(cls, pai_host);
    tavro::roz::def_jobs(cls, default_image);
    tavro::roz::def_queries(cls);
    tavro::roz::def_stop(cls);
    cls.finish();
}
