/*
 * Sets up the `aisdk` Python module: the Python modules it relies on become its attributes, then
 * the client and cluster list are registered. `global` finds such attributes by name.
 */
#include <tavro/common/module.hpp>
#include "aisdk.hpp"

#include <tavro/common/pyutil.hpp>

namespace tavro::aisdk {

nb::object global(const char *name) { return tavro::common::lookup("tavro.aisdk", name); }

}  // namespace tavro::aisdk

namespace nb = nanobind;

TAVRO_MODULE(aisdk, m) {
    m.doc() = "Client of an OpenPAI cluster's REST job interface, and the stored cluster list.";
    m.attr("json") = nb::module_::import_("json");
    m.attr("os") = nb::module_::import_("os");
    m.attr("requests") = nb::module_::import_("requests");
    tavro::aisdk::def_client(m);
    tavro::aisdk::def_cluster_list(m);
}
