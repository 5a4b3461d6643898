/*
 * Publishes settings read from the environment as attributes of a Python module.
 */
#include <tavro/common/redact.hpp>
#include <tavro/common/settings.hpp>

#include <string>

namespace tavro::common {

void define_setting(nb::handle module, const char *name, const char *default_value, bool secret) {
    std::string variable = std::string("TAVRO_") + name;
    nb::object environ = nb::module_::import_("os").attr("environ");
    // A variable set to the empty text wins over the default.
    nb::object value = environ.attr("get")(variable.c_str(), default_value);
    nb::setattr(module, name, secret ? tavro::common::secret(value) : value);
}

}  // namespace tavro::common
