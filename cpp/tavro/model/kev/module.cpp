// tavro.model.kev: the token of a user who has logged in on this machine, found in local files.
//
// `get_token(DOMAIN)` looks, in this order, at the legacy token file ".tavro_tavro" in the home
// folder (its whole text is the token), the login file of the base address and the login file
// of this machine in the data folder, and "train.json" in the current folder (key "token" of a
// JSON object). The first file that exists decides; nothing is caught.
//
// The helpers are module attributes looked up at each call (`__get_home_path`, `__genearteMD5`,
// `__get_mac`, `__check_dir`, `platform`, `os`, `json`, `join`, `uuid`), so a caller or a test
// that replaces one is obeyed.
#include <tavro/common/module.hpp>
#include <tavro/common/identity.hpp>
#include <tavro/common/md5.hpp>
#include <tavro/common/pyutil.hpp>

namespace nb = nanobind;
namespace tc = tavro::common;

namespace {

constexpr const char *kModule = "tavro.model.kev";

nb::object global(const char *name) { return tc::lookup(kModule, name); }

bool exists(nb::handle path) { return tc::path_exists(kModule, path); }

nb::object get_token(nb::handle domain) {
    nb::object legacy = tc::legacy_token_file(global("os"), global("join"), global("platform"));
    if (exists(legacy))
        return tc::read_text(legacy);

    nb::object by_domain = tc::login_file(kModule, global("__get_home_path")(), domain);
    if (exists(by_domain))
        return tc::read_token_file(kModule, by_domain);

    nb::object folder = global("__get_home_path")();
    nb::object mac = global("__get_mac")();
    nb::object by_machine = tc::login_file(kModule, folder, tc::add(mac, domain));
    if (exists(by_machine))
        return tc::read_token_file(kModule, by_machine);

    nb::object train = global("join")(".", "train.json");
    if (exists(train))
        return tc::read_token_file(kModule, train);
    return nb::none();
}

}  // namespace

TAVRO_MODULE(kev, m) {
    m.doc() = "The token of a user logged in on this machine, found in local files.";

    for (const char *name : {"hashlib", "json", "os", "platform", "uuid"})
        m.attr(name) = nb::module_::import_(name);
    m.attr("join") = nb::object(nb::module_::import_("os.path").attr("join"));

    m.def("get_token", &get_token, nb::arg().none(), nb::sig("def get_token(DOMAIN, /)"),
          "The token stored on this machine for the platform base address DOMAIN, or None.");
    for (const char *name : {"__get_home_path", "__genearteMD5", "__check_dir", "__get_mac"})
        tc::def_private_helper(m, kModule, name);
}
