// tavro.model.base: the platform's addresses. Each is a setting with an environment override
// TAVRO_<NAME>, read once at import.
#include <tavro/common/settings.hpp>

namespace nb = nanobind;
using tavro::common::define_setting;

NB_MODULE(base, m) {
    m.doc() = "Platform addresses (settings; override with TAVRO_<NAME> before import).";
    // Base address of the platform's HTTPS service, without a trailing slash.
    define_setting(m, "DOMAIN", "https://api.tavro.example");
    // The platform's web address, in the form used for dataset descriptions and publication.
    define_setting(m, "WEB_DOMAIN", "https://www.tavro.example");
}
