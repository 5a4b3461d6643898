#include <tavro/common/settings.hpp>

#include <string>

namespace tavro::common {

void define_setting(nb::handle module, const char *name, const char *default_value) {
    std::string variable = std::string("TAVRO_") + name;
    nb::object environ = nb::module_::import_("os").attr("environ");
    nb::object value = environ.attr("get")(variable.c_str(), default_value);
    nb::setattr(module, name, value);
}

}  // namespace tavro::common
