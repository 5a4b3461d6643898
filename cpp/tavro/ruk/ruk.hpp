// tavro.ruk: storage keys, uploads, registration and downloads (module.cpp and its neighbours);
// dataset split, folder helpers and packing (split.cpp and its neighbours).
//
// The functions reach one another, the modules they use and the storage keys through this
// module's globals, looked up at each use (`global`), so a caller or a test that replaces
// `tavro.ruk.<name>` is obeyed. Every function is bound with `m.def` in its define_* function;
// when the load has bound them all, module.cpp turns each into a plain builtin function of this
// module (its own docstring or none) and puts them in the order of the inventory below.
#pragma once

#include <nanobind/nanobind.h>
#include <tavro/common/reply.hpp>

#include <string>

namespace tavro::ruk {

namespace nb = nanobind;

inline constexpr const char *kModule = "tavro.ruk";

// The line printed when a JSON file that a function reads is not valid JSON.
inline constexpr const char *kJsonError = "json文件格式错误，请检查后再运行";

// `tavro.ruk.<name>`, looked up now.
nb::object global(const char *name);

// A setting of tavro.model.base (WEB_DOMAIN, RESULT_DOMAIN, VALIDATION_NAME_SALT), read now.
nb::object setting(const char *name);

// Whether a saved error is a JSON decoding error (`json.JSONDecodeError`). Call it after the
// handler, never inside a catch block.
bool is_json_error(const nb::python_error &e);

// `a == b` with Python's numeric equality (200 == 200.0 is true, "200" == 200 false), and
// `ret, resp = pair; resp.status_code` unpacked as strictly as Python does.
using tavro::common::equals;
using tavro::common::status_of;

// The name of a dataset's validation archive:
// genearteMD5(dataset_id + VALIDATION_NAME_SALT) + ".zip". A dataset id that is not a text
// raises the TypeError of the concatenation.
nb::object validation_name(nb::handle dataset_id);

// Binders, called by the load in this order after the storage keys are set.
void define_upload(nb::module_ &m);   // upload_model, upload_dataset, update_file
void define_register(nb::module_ &m); // upload_dataset_from_json, upload_project, save_train_result
void define_storage_io(nb::module_ &m);  // download, download_code, delete
// Binds the dataset split, the dataset folder and file helpers and the packing functions.
void define_split(nb::module_ &m);

}  // namespace tavro::ruk
