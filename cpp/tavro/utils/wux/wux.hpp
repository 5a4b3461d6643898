// tavro.utils.wux: login through the platform by a QR code scanned with WeChat, the login file
// in the per-user data folder, and the identity of the machine.
//
// The functions call one another, and the modules they use, through this module's globals,
// looked up at each use: a caller or a test that replaces `DOMAIN`, `GOOS`, `get_token`,
// `time.sleep` or `uuid.getnode` is obeyed.
//
// Every argument accepts None (`.none()`), as a Python function's would; an unnamed `nb::arg()`
// keeps an argument positional-only.
#pragma once

#include <nanobind/nanobind.h>
#include <tavro/common/pyutil.hpp>

namespace tavro::wux {

namespace nb = nanobind;

// `tavro.utils.wux.<name>`, looked up now.
nb::object global(const char *name);

// Python's `a + b`.
using tavro::common::add;

// The login file's path: join(get_home_path(), "." + genearteMD5(get_mac() + DOMAIN)).
nb::object login_file_path();

// Creates `path` when missing, with read and write access for its owner only, and takes
// every other access away from an existing file. The content is left as it is.
void make_private(nb::handle path);

// Percent-encodes a text's UTF-8 bytes, leaving only letters, digits and "-._~".
// Anything but a text raises TypeError, as concatenating it to a text would.
nb::str quote(nb::handle text);

// The status address of one login attempt, for the ticket of `data` and the MAC string of
// this moment.
nb::object status_url(nb::handle data);

// `reply["status"] == 1`, with Python's numeric equality.
bool confirmed(nb::handle reply);

void def_identity(nb::module_ &m);
void def_login_file(nb::module_ &m);
void def_flow(nb::module_ &m);
void def_window(nb::module_ &m);

}  // namespace tavro::wux
