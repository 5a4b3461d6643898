// The operating system, the per-user data folder and the MAC string.
#include "wux.hpp"

#include <tavro/common/errors.hpp>
#include <tavro/common/identity.hpp>
#include <tavro/common/pyutil.hpp>

namespace tavro::wux {

using tavro::common::contains;
using tavro::common::getitem;
using tavro::common::truthy;

namespace {

nb::object get_home_path() {
    nb::object join = global("join");
    nb::object environ = global("os").attr("environ");
    nb::object path;
    if (global("GOOS").equal(nb::str("Windows"))) {
        nb::object homepath = getitem(environ, "HOMEPATH");
        if (truthy(global("check_dir")(homepath)))
            path = join(homepath, ".tavro", "");
        else
            path = join("C://", ".tavro", "");
        if (!contains(path, "C:"))
            path = join("C://", path);
    } else {
        path = join(getitem(environ, "HOME"), ".tavro", "");
    }
    nb::object os = global("os");
    // The folder holds the login: only its owner may enter it. Something that exists at the
    // path already (a file, or a folder another process has just made) is left as it is; the
    // trailing separator makes a file look missing to `exists`.
    if (!truthy(os.attr("path").attr("exists")(path))) {
        auto error = tavro::common::capture([&] { os.attr("makedirs")(path, nb::int_(0700)); });
        if (error && !tavro::common::matches(*error, PyExc_FileExistsError))
            throw std::move(*error);
    }
    return path;
}

nb::object get_mac() { return tavro::common::mac_string(global("uuid")); }

}  // namespace

void def_identity(nb::module_ &m) {
    m.def(
        "check_dir", [](nb::handle text) { return tavro::common::check_dir(text); }, nb::arg().none(),
        nb::sig("def check_dir(str, /) -> bool"),
        "Whether a home path can be used as it is: no blank and no character outside ASCII.");
    m.def("get_home_path", &get_home_path,
          "The per-user data folder, ending with a path separator; created when missing.");
    m.def("get_mac", &get_mac, "The machine's node identifier as a MAC string, or 'unknown'.");
}

}  // namespace tavro::wux
