// tavro.utils.remote: fetches a remote model or data archive for the logged-in user into
// data/input/model under the current folder.
//
// The user's token goes only to the platform's own addresses: an address whose scheme, host and
// port are those of DOMAIN, WEB_DOMAIN or WEB_BARE_DOMAIN (settings of tavro.model.base) gets
// "?token=" and the percent-encoded token appended; any other address is fetched as given, with
// no token looked up and no login started. The token never shows in an error that leaves here.
//
// `download_model`, `login`, `__DOMAIN` and the private helpers are module attributes looked up
// at each call, so a caller or a test that replaces one is obeyed.
#include <tavro/common/module.hpp>
#include <tavro/common/errors.hpp>
#include <tavro/common/identity.hpp>
#include <tavro/common/md5.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/url.hpp>
#include <tavro/common/redact.hpp>

#include <vector>

namespace nb = nanobind;
namespace tc = tavro::common;
using namespace nb::literals;

namespace {

constexpr const char *kModule = "tavro.utils.remote";

nb::object global(const char *name) { return tc::lookup(kModule, name); }

bool exists(nb::handle path) { return tc::path_exists(kModule, path); }

nb::object get_token() {
    nb::object domain = global("__DOMAIN");
    nb::object folder = global("__get_home_path")();
    nb::object by_domain = tc::login_file(kModule, folder, domain);
    if (exists(by_domain))
        return tc::read_token_file(kModule, by_domain);
    nb::object by_machine = tc::login_file(kModule, folder, tc::add(global("__get_mac")(), domain));
    if (exists(by_machine))
        return tc::read_token_file(kModule, by_machine);
    // train.json beside the entry script: the first entry of the module search path.
    nb::object search_path = global("sys").attr("path");
    nb::object script_dir = tc::getitem(search_path, nb::int_(0));
    nb::object train = global("join")(script_dir, "train.json");
    if (exists(train))
        return tc::read_token_file(kModule, train);
    return nb::none();
}

// Whether `address` is one of the platform's own: same scheme, host and port as a platform
// address setting. Both the standard parser and the HTTP client's must agree, so an address
// that the two read differently (a backslash before "@", say) is never taken for the platform
// while the request goes elsewhere.
bool platform_address(nb::handle address) {
    for (bool requests_parser : {false, true}) {
        nb::object target = tc::url_origin(address, requests_parser);
        if (target.is_none())
            return false;
        bool own_host = false;
        for (const char *setting : {"DOMAIN", "WEB_DOMAIN", "WEB_BARE_DOMAIN"}) {
            nb::object own = tc::url_origin(tc::lookup("tavro.model.base", setting), requests_parser);
            if (!own.is_none() && own.equal(target))
                own_host = true;
        }
        if (!own_host)
            return false;
    }
    return true;
}

nb::object target_folder() {
    nb::object curdir = global("os").attr("curdir");
    return global("join")(curdir, "data", "input", "model");
}

nb::object fetch(nb::handle url, nb::handle unzip) {
    return global("download_model")(url, target_folder(), "is_print"_a = true, "unzip"_a = unzip);
}

nb::object get_remote_data(nb::handle remote_name, nb::handle unzip) {
    if (!tc::contains(remote_name, "http"))
        return nb::none();
    if (!platform_address(remote_name))
        return fetch(remote_name, unzip);

    nb::object token = global("__get_token")();
    if (token.is_none())
        global("login")();
    token = global("__get_token")();
    nb::object with_query = tc::add(remote_name, nb::str("?token="));
    if (token.is_none())
        tc::add(with_query, token);  // the interpreter's own error for text + None

    std::vector<nb::object> secrets = {token};
    nb::object result;
    auto error = tc::capture([&] {
        nb::object quoted = nb::module_::import_("urllib.parse").attr("quote")(token, "safe"_a = "");
        result = fetch(tc::add(with_query, quoted), unzip);
    });
    if (error) {
        bool secret = PyUnicode_Check(token.ptr()) && nb::len(token);
        if (secret && tc::matches(*error, PyExc_Exception) &&
            (tc::matches(*error, nb::module_::import_("requests").attr("RequestException")) ||
             tc::shows_secret(error->value(), secrets)))
            tc::raise_redacted(error->value(), secrets);
        throw std::move(*error);
    }
    return result;
}

}  // namespace

TAVRO_MODULE(remote, m) {
    m.doc() = "Fetches remote models and data for the logged-in user into data/input/model.";

    for (const char *name : {"sys", "hashlib", "json", "os", "platform", "uuid", "re"})
        m.attr(name) = nb::module_::import_(name);
    m.attr("join") = nb::object(nb::module_::import_("os.path").attr("join"));
    m.attr("download_model") = tc::from_import("tavro.processor.download", "download_model");
    m.attr("login") = tc::from_import("tavro.utils.wux", "login");
    // The base address under which the login module names the login file it writes.
    m.attr("__DOMAIN") = tc::from_import("tavro.model.base", "DOMAIN");

    for (const char *name : {"__genearteMD5", "__check_dir", "__get_home_path", "__get_mac"})
        tc::def_private_helper(m, kModule, name);
    m.def("__get_token", &get_token, "The token stored on this machine, or None.");
    m.def("get_remote_data", &get_remote_data, nb::arg("remote_name").none(), nb::arg("unzip").none(),
          "Fetches a remote archive into data/input/model, with the user's token when the address is "
          "the platform's; returns the local path, or None when the name holds no 'http'.");
}
