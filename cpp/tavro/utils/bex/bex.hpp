// tavro.utils.bex: `ProjectHelper`, which starts a new project in the current folder from the
// platform's project templates.
#pragma once

#include <nanobind/nanobind.h>

namespace bex {

namespace nb = nanobind;

// The module's own name: the names it imported (get_token, JsonHelper, requests, json, os,
// DOMAIN, WEB_BARE_DOMAIN) are read from it at each use, so that a caller who replaced them is obeyed.
inline constexpr const char *MODULE = "tavro.utils.bex";

// `module.name` of this module, looked up now.
nb::object own(const char *name);

// `os.path.join(os.curdir, name)`: a file of the current folder, as it is at the call.
nb::object here(nb::handle name);

// Refuses (ValueError) a dataset id that is not a text made only of ASCII letters, digits, "_"
// and "-" (the empty text passes: it makes "evaluate_.py" and an empty id in the code). The id goes into generated Python source and into a file name, where a quote, a
// separator or ".." would change the code or the place.
void check_dataset_id(nb::handle id);

// Templates (templates.cpp).
void init(nb::handle self);
nb::object get_json(nb::handle self, nb::handle url);

// The project files (files.cpp).
void generate_dataset(nb::handle self, nb::handle data_id, nb::handle name, nb::handle description,
                      nb::handle source, nb::handle public_share, nb::handle tags);
void generate_code(nb::handle self, nb::handle algorithm, nb::handle framework);

}  // namespace bex
