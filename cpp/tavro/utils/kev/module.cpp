/*
 * Sets up the Python module `tavro.utils.kev` and defines the small helpers that its uploads,
 * downloads and submissions share. The init body first fills the module with imported Python
 * modules, the platform's routes and a few settings, then adds the free functions and finally the
 * `Train` class. Those attributes are shared state: the C++ code reads them back through `global`
 * when it runs, not when it loads. A platform request goes from a `Train` method to `post`, which
 * adds the module's `requests` and `DOMAIN` and hands the form to `common::do_post`.
 */
#include <tavro/common/module.hpp>
#include "kev.hpp"

#include <tavro/common/archive.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/storage.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace tavro::kev {

nb::object global(const char *name) { return common::lookup(module_name, name); }

nb::object post(nb::handle router, nb::handle post_data) {
    // Both are looked up for each request, so a `requests` or `DOMAIN` replaced on the module
    // takes effect with the next call.
    nb::object requests = global("requests");
    nb::object domain = global("DOMAIN");
    return common::do_post(requests, domain, router, post_data);
}

nb::object cat(std::initializer_list<nb::object> parts) {
    // Starting from a str makes every part a text operand: a number among the parts raises
    // TypeError instead of being added up.
    nb::object out = nb::str("");
    for (const nb::object &p : parts)
        out = common::add(out, p);
    return out;
}

}  // namespace tavro::kev

TAVRO_MODULE(kev, m) {
    namespace kev = tavro::kev;
    namespace common = tavro::common;
    m.doc() = "Code archives, the user's storage space and the submission of training runs.";

    // These names are more than a convenience for Python callers: `submit` fetches "re" and "time"
    // through `global`, so dropping one here breaks it at run time, not at build time.
    for (const char *name : {"bz2", "json", "logging", "os", "re", "tarfile", "time", "zipfile"})
        m.attr(name) = nb::module_::import_(name);
    m.attr("quote") = common::from_import("urllib.parse", "quote");
    m.attr("requests") = nb::module_::import_("requests");
    m.attr("MultipartUploadUFile") = common::from_import("tavro.utils.multi_helper", "MultipartUploadUFile");
    // `from ufile import config, filemanager`: both are submodules of the SDK package.
    m.attr("config") = nb::module_::import_("ufile.config");
    // `download` takes its `FileManager` from this attribute, and `fetch_keys` writes the download
    // suffix into `config`.
    m.attr("filemanager") = nb::module_::import_("ufile.filemanager");
    m.attr("login") = common::from_import("tavro.utils.wux", "login");
    m.attr("get_home_path") = common::from_import("tavro.utils.wux", "get_home_path");
    // The values are copied at import: a later change in `train_utils` does not reach this module,
    // while a change made on this module does.
    for (const char *name : {"DOMAIN", "USER_SPACE", "SAVE_RECORD", "SPACE_NAME", "SAVE_TRAIN"})
        m.attr(name) = common::from_import("tavro.utils.train_utils", name);

    // The storage SDK logs every request at info level; only its warnings are kept.
    nb::object logging = m.attr("logging");
    // `getLogger` returns one shared logger per name, so this level holds for the whole process,
    // not just for calls made from here.
    nb::object logger = logging.attr("getLogger")("UCLOUD");
    logger.attr("setLevel")(nb::object(logging.attr("WARN")));
    m.attr("logger") = logger;
    // The current folder is kept as a relative path, so a download lands in whatever folder the
    // process is in at that moment, even after a `chdir`.
    m.attr("DATA_PATH") = nb::object(nb::module_::import_("os").attr("curdir"));

    m.def(
        "do_post", [](nb::handle router, nb::handle post_data) { return kev::post(router, post_data); },
        "router"_a.none(), "post_data"_a.none(),
        "Posts the form `post_data` to DOMAIN + `router` and returns the decoded JSON reply.");
    m.def(
        "format_size", [](nb::handle bytes) { return common::format_size(bytes); }, "bytes"_a.none(),
        "Size text of a byte count: KB, MB or GB with two decimals at most, as in 1.5MB.");
    m.def(
        "un_tar", [](nb::handle file_name, nb::handle data_dir) { common::un_tar(file_name, data_dir); },
        "file_name"_a.none(), "data_dir"_a.none(),
        "Unpacks a tar archive (gzip, bzip2, xz or no compression) under `data_dir`.");
    m.def(
        "un_zip", [](nb::handle file_name, nb::handle data_dir) { common::un_zip(file_name, data_dir); },
        "file_name"_a.none(), "data_dir"_a.none(), "Unpacks a zip archive into `data_dir`.");
    m.def(
        "un_bz", [](nb::handle file_name, nb::handle data_dir) { common::un_bz(file_name, data_dir); },
        "file_name"_a.none(), "data_dir"_a.none(),
        "Decompresses a bzip2 file into `data_dir`, named by its base name up to the first '.'.");

    nb::list remove;
    for (const char *name : {"data", ".git", ".idea", ".svn", "__pycache__", ".DS_Store", "dataset.json",
                             "train.json", ".gitignore", "tavro.log", ".tavro", "venv/tavro.exe"})
        remove.append(nb::str(name));
    m.attr("remove") = remove;

    m.def(
        "compress_code", [](nb::handle dir, nb::handle zip_name) { kev::compress_code(dir, zip_name); },
        "dir"_a.none(), "zip_name"_a.none(),
        "Packs a file, or a folder without its data, environment, version-control and cache folders, "
        "into the stored zip archive `zip_name`.");

    kev::def_train(m);
}
