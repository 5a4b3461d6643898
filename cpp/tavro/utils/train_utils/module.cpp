// tavro.utils.train_utils: the platform base address as the login and training modules read it.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(train_utils, m) {
    m.doc() = "Platform base address used by login and training submission.";
    m.attr("DOMAIN") = nb::object(nb::module_::import_("tavro.model.base").attr("DOMAIN"));
}
