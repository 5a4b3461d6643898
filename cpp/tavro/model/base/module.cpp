// tavro.model.base: the platform's addresses, hosts and credentials. Each is a setting with an
// environment override TAVRO_<NAME>, read once at import.
#include <tavro/common/module.hpp>
#include <tavro/common/settings.hpp>

namespace nb = nanobind;
using tavro::common::define_setting;

TAVRO_MODULE(base, m) {
    m.doc() = "Platform settings (override with TAVRO_<NAME> before import).";
    // Base address of the platform's HTTPS service, without a trailing slash.
    define_setting(m, "DOMAIN", "https://api.tavro.example");
    // The platform's web address, www form: dataset descriptions and dataset publication.
    define_setting(m, "WEB_DOMAIN", "https://www.tavro.example");
    // The same web address, bare form: cluster settings, templates and training records.
    define_setting(m, "WEB_BARE_DOMAIN", "https://tavro.example");
    // The result-storage host (training results).
    define_setting(m, "RESULT_DOMAIN", "https://result.tavro.example");
    // The training cluster's REST address.
    define_setting(m, "PAI_HOST", "http://pai.tavro.example");
    // The container registry and the git host.
    define_setting(m, "REGISTRY_HOST", "registry.tavro.example");
    define_setting(m, "GIT_HOST", "git.tavro.example");
    // Credentials of the notebook service's source fetch; empty: the clone address has no user.
    // The password is a secret text: its repr (and so help() of this module) never shows it.
    define_setting(m, "GIT_USER", "");
    define_setting(m, "GIT_PASSWORD", "", true);
    // Salt of the validation archive's name (the platform derives the same name); never printed,
    // a secret text like the password.
    define_setting(m, "VALIDATION_NAME_SALT", "tavrox7K2m9Qp4Lw8Zr3Norvat", true);
}
