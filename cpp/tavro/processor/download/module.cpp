// tavro.processor.download: streamed HTTP downloads into the per-user download cache, the
// progress display, the archive unpackers and the MD5 helper that names cache folders.
#include <tavro/common/module.hpp>
#include "download.hpp"

#include <tavro/common/archive.hpp>
#include <tavro/common/md5.hpp>

namespace nb = nanobind;

// Fills the Python module in one pass when it is imported: first it binds the Python modules it
// works with as attributes, then it registers the functions and the ProgressBar class. The MD5
// helper and the unpackers are thin forwards to tavro::common, while the display and the fetchers
// are registered by their own define functions.
TAVRO_MODULE(download, m) {
    m.doc() = "Downloads into the per-user cache, progress display, archive unpacking and MD5 names.";

    // The modules this one works with, bound as module attributes.
    nb::object urllib_parse = nb::module_::import_("urllib.parse");
    const char *modules[] = {"sys", "bz2", "hashlib", "os", "re", "platform"};
    for (const char *name : modules)
        m.attr(name) = nb::module_::import_(name);
    // Importing a dotted name yields the submodule itself, so `parse` is urllib.parse, while
    // `urllib` below is the top-level package.
    m.attr("parse") = urllib_parse;
    m.attr("requests") = nb::module_::import_("requests");
    const char *more[] = {"shutil", "tarfile", "zipfile", "urllib"};
    for (const char *name : more)
        m.attr(name) = nb::module_::import_(name);

    tavro::download::define_progress_bar(m);
    m.def(
        "genearteMD5",
        [](nb::args args) {
            // nb::args takes any number of positionals, so the count is checked here, before
            // args[0] is read.
            if (args.size() != 1) {
                PyErr_Format(PyExc_TypeError, "genearteMD5() takes exactly one argument (%zd given)",
                             static_cast<Py_ssize_t>(args.size()));
                // Carries the error set just above; python_error needs one pending.
                throw nb::python_error();
            }
            return tavro::common::genearte_md5(args[0]);
        },
        nb::sig("def genearteMD5(str, /) -> str"),
        "Lower-case hexadecimal MD5 of the text's UTF-8 bytes.");
    tavro::download::define_fetchers(m);
    // none() lets None through the binding, so un_tar itself decides what to do with it.
    m.def(
        "un_tar", [](nb::handle file_name, nb::handle data_dir) { tavro::common::un_tar(file_name, data_dir); },
        nb::arg("file_name").none(), nb::arg("data_dir").none(),
        "Unpacks a tar archive (gzip, bzip2, xz or no compression) under `data_dir`.");
    m.def(
        "un_zip", [](nb::handle file_name, nb::handle data_dir) { tavro::common::un_zip(file_name, data_dir); },
        nb::arg("file_name").none(), nb::arg("data_dir").none(), "Unpacks a zip archive into `data_dir`.");
    m.def(
        "un_bz", [](nb::handle file_name, nb::handle data_dir) { tavro::common::un_bz(file_name, data_dir); },
        nb::arg("file_name").none(), nb::arg("data_dir").none(),
        "Decompresses a bzip2 file into `data_dir`, named by its base name up to the first '.'.");
    // With total 200 and current 50 this draws 100 / 200 * 50 = 25 stars, 75 blanks and 25%.
    tavro::download::define_progress(m);
}
