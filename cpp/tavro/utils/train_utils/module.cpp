// tavro.utils.train_utils: the platform base address and the endpoint paths of the login and
// training-submission modules.
#include <tavro/common/module.hpp>
#include <nanobind/nanobind.h>

namespace nb = nanobind;

TAVRO_MODULE(train_utils, m) {
    m.doc() = "Platform base address and endpoint paths used by login and training submission.";
    m.attr("DOMAIN") = nb::object(nb::module_::import_("tavro.model.base").attr("DOMAIN"));
    m.attr("USER_SPACE") = "/get_user_space";
    m.attr("SAVE_RECORD") = "/user_save_record";
    m.attr("SPACE_NAME") = "/get_space_name";
    m.attr("SAVE_TRAIN") = "/save_train";
}
