// The machine's identity and the token files of a logged-in user: what the login module and the
// token readers (tavro.model.kev, tavro.utils.remote) share; and where the cluster list lies
// (the cluster kit, and the code archive, which leaves it out).
#pragma once

#include <nanobind/nanobind.h>

namespace tavro::common {

namespace nb = nanobind;

// Whether a home path can be used as it is: False when it holds a blank, else True exactly when
// every character is ASCII. A value that is not a text raises TypeError.
bool check_dir(nb::handle text);

// The MAC string: `uuid_module.getnode()` in lower-case hexadecimal without leading zeros, cut
// into pairs from the left and joined with "-"; "unknown" when that fails with an Exception.
nb::object mac_string(nb::handle uuid_module);

// The data folder of the token readers, ending with a path separator and created when missing.
// `module` names the reader, whose attributes `platform`, `os`, `join` and `__check_dir` are
// used at each call. Windows (`platform.system() == "Windows"`): "C://.tavro\" when HOMEPATH
// fails `__check_dir`, else HOMEPATH (with "C:" put in front unless it holds "C:") joined with
// ".tavro" and ""; elsewhere HOME joined with ".tavro" and "". A missing variable raises KeyError.
nb::object token_home_path(const char *module);

// The legacy token file, the first place tavro.model.kev reads a token from: on Windows
// (`platform.system() == "Windows"`) "C:" + HOMEPATH (nothing put in front when it holds "C:")
// joined with ".tavro_tavro", elsewhere HOME joined with it. `os`, `join` and `platform` are the
// caller's own, so a module that looks them up at each call passes what it found. A missing
// variable raises KeyError.
nb::object legacy_token_file(nb::handle os, nb::handle join, nb::handle platform);

// The path of the cluster list, which may hold cluster passwords and tokens: the value of
// TAVRO_CLUSTER_LIST in `os.environ` when it is set and not empty, else "clusters.json" joined to
// the login module's data folder (`tavro.utils.wux.get_home_path()`, created when missing). `os`
// is the caller's own.
nb::object cluster_list_path(nb::handle os);

// `module.os.path.exists(path)`: anything at that path, a folder included.
bool path_exists(const char *module, nb::handle path);

// A login file's path: `module.join(folder, "." + module.__genearteMD5(text))`.
nb::object login_file(const char *module, nb::handle folder, nb::handle text);

// `open(path).read()`: the whole file as text, in the preferred encoding, line ends as "\n".
nb::object read_text(nb::handle path);

// `json.loads(read_text(path))["token"]`, with the `json` attribute of module `module`.
nb::object read_token_file(const char *module, nb::handle path);

// Binds one of the token readers' private helpers on `m`, the module named `module`:
// "__genearteMD5", "__check_dir", "__get_home_path" or "__get_mac" (the last reads the module's
// own `uuid` at each call). Each reader binds them in its own order.
void def_private_helper(nb::module_ &m, const char *module, const char *name);

}  // namespace tavro::common
