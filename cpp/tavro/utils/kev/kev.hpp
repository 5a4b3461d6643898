// tavro.utils.kev: code archives, uploads into the user's storage space, downloads from it and
// the submission of training runs.
#pragma once

#include <tavro/common/reply.hpp>
#include <tavro/common/storage.hpp>

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace tavro::kev {

namespace nb = nanobind;

inline constexpr const char *module_name = "tavro.utils.kev";

// The module attribute `name`, read now (callers and tests may replace it).
nb::object global(const char *name);

// `do_post(router, post_data)` on this module's `requests` and `DOMAIN`.
nb::object post(nb::handle router, nb::handle post_data);

// `compress_code(dir, zip_name)`.
void compress_code(nb::handle dir, nb::handle zip_name);

// Defines `Train` on the module.
void def_train(nb::module_ &m);

// Pieces of `Train` kept in their own files.
nb::object upload_data(nb::handle self, nb::handle data_file, nb::handle overwrite, nb::handle dir_name);
nb::object upload_code(nb::handle self, nb::handle code_path, nb::handle train_name, nb::handle file_name,
                       nb::handle overwrite);
void download(nb::handle self, nb::handle filename, nb::handle decompression);

// The storage keys of one operation, fetched from the platform.
struct StorageKeys {
    nb::object bucket, public_key, private_key;
};

// The opening of every storage operation: false (after printing the login hint) when the Train
// holds no token; otherwise the keys of "/store_info" with the SDK's download suffix set (its
// `open_ssl` setting kept).
bool fetch_keys(nb::handle self, StorageKeys &keys);

// The remote-path cleanup of folder and object names.
nb::object clean_remote_path(nb::handle text);

// Reply codes and statuses are compared as Python compares them.
using common::equals;

// A text, as a Python str.
inline nb::object text(const char *s) { return nb::str(s); }

// The texts `parts` joined with Python's `+`.
nb::object cat(std::initializer_list<nb::object> parts);

}  // namespace tavro::kev
