/*
 * Fills the module's namespace at import, so that C++ code can later fetch these Python modules
 * and values by name through `global`. The functions are registered after them, and an import that
 * raises here makes loading the whole module fail.
 */
#include <tavro/common/module.hpp>
#include "wux.hpp"

#include <tavro/common/md5.hpp>
#include <tavro/common/pyutil.hpp>

namespace nb = nanobind;

namespace tavro::wux {

nb::object global(const char *name) { return tavro::common::lookup("tavro.utils.wux", name); }

}  // namespace tavro::wux

TAVRO_MODULE(wux, m) {
    namespace wux = tavro::wux;
    m.doc() = "Login by QR code, the login file and the machine's identity.";

    // Window code relies on `threading` and `time` being bound here under their own names.
    for (const char *name : {"hashlib", "json", "os", "platform", "sys", "threading", "time", "uuid"})
        m.attr(name) = nb::module_::import_(name);
    m.attr("join") = nb::object(nb::module_::import_("os.path").attr("join"));
    m.attr("requests") = nb::module_::import_("requests");
    m.attr("Image") = nb::module_::import_("PIL.Image");
    m.attr("make_qr_code") = tavro::common::from_import("tavro.utils.dapo", "make_qr_code");
    m.attr("qr_terminal_str") = tavro::common::from_import("tavro.utils.dapo", "qr_terminal_str");
    m.attr("DOMAIN") = tavro::common::from_import("tavro.utils.train_utils", "DOMAIN");
    // Needs `platform` from the loop above. Called once per load; a result of "Windows" makes
    // `show_code` place its window at +150+60 instead of +250+60.
    m.attr("GOOS") = m.attr("platform").attr("system")();

    wux::def_identity(m);
    m.def(
        "genearteMD5", [](nb::handle text) { return tavro::common::genearte_md5(text); },
        nb::arg().none(), nb::sig("def genearteMD5(str, /) -> str"),
        "Lower-case hexadecimal MD5 of a text's UTF-8 bytes.");
    wux::def_login_file(m);
    wux::def_flow(m);
    wux::def_window(m);
}
