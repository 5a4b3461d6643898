// tavro.ruk: packing of dataset part folders into zip archives of stored entries.
#include "split.hpp"

#include <tavro/common/errors.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/zipwriter.hpp>

#include <cerrno>
#include <string>
#include <vector>

namespace tavro::ruk {

using tavro::common::add;
using tavro::common::capture;
using tavro::common::getitem;
using tavro::common::print;
using tavro::common::truthy;
using tavro::common::utf8;

namespace {

bool is_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// A path as an entry name: "/" between parts, no empty or "." parts, each ".." taking away the
// part before it (and dropped where there is none), so the name never leaves the archive's root.
std::string entry_name(const std::string &path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && !is_separator(path[i]))
            continue;
        std::string part = path.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string name;
    for (const std::string &part : parts) {
        if (!name.empty())
            name += '/';
        name += part;
    }
    return name;
}

// `os.fspath(path)`, which must be a text.
nb::object text_path(nb::handle os, nb::handle path, const char *what) {
    nb::object p = os.attr("fspath")(path);
    if (!PyUnicode_Check(p.ptr())) {
        PyErr_Format(PyExc_TypeError, "compress_file: %s must be a text path, not %s", what,
                     Py_TYPE(p.ptr())->tp_name);
        throw nb::python_error();
    }
    return p;
}

// Writes the archive with `fill`, and closes it (central directory included) on every way out,
// so a failure part-way leaves a readable archive of the entries added before it.
template <typename F>
void write_archive(nb::handle zip_name, F &&fill) {
    tavro::common::ZipWriter zip(zip_name);
    auto error = capture([&] { fill(zip); });
    auto closing = capture([&] { zip.close(); });
    if (error)
        throw std::move(*error);
    if (closing)
        throw std::move(*closing);
}

}  // namespace

void compress_file(nb::handle dir, nb::handle file_name, nb::handle zip_name) {
    (void)file_name;  // entries are named relative to the packed folder itself
    nb::object os = global("os");
    nb::object os_path = os.attr("path");
    nb::object top = text_path(os, dir, "dir");

    if (truthy(os_path.attr("isfile")(top))) {
        // Opening the archive empties it: it must not be the file being packed.
        if (truthy(os_path.attr("exists")(zip_name)) && truthy(os_path.attr("samefile")(top, zip_name))) {
            PyErr_Format(PyExc_ValueError, "compress_file: the archive %R is the file being packed",
                         zip_name.ptr());
            throw nb::python_error();
        }
        nb::object bare = getitem(os_path.attr("splitdrive")(top), nb::int_(1));
        std::string name = entry_name(utf8(bare));
        write_archive(zip_name, [&](tavro::common::ZipWriter &zip) { zip.add_file(top, name); });
        return;
    }
    // A missing folder must not replace a good archive with an empty one.
    if (!truthy(os_path.attr("isdir")(top))) {
        bool exists = truthy(os_path.attr("lexists")(top));
        errno = exists ? ENOTDIR : ENOENT;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, top.ptr());
        throw nb::python_error();
    }

    nb::object join = os_path.attr("join");
    nb::object walk = os.attr("walk")(top);
    std::string root_text = utf8(top);
    write_archive(zip_name, [&](tavro::common::ZipWriter &zip) {
        // Top-down: a folder's own files, then each subfolder in full.
        for (nb::handle step : walk) {
            nb::object root = getitem(step, nb::int_(0));
            nb::object files = getitem(step, nb::int_(2));
            std::string here = utf8(root);
            std::string rel = entry_name(here.compare(0, root_text.size(), root_text) == 0
                                             ? here.substr(root_text.size())
                                             : here);
            for (nb::handle file : files) {
                // A file of the archive's own bare name, and the archive itself, stay out.
                int same = PyObject_RichCompareBool(file.ptr(), zip_name.ptr(), Py_EQ);
                if (same < 0)
                    throw nb::python_error();
                if (same)
                    continue;
                nb::object path = join(root, file);
                if (zip.is_archive(path))
                    continue;
                std::string name = utf8(file);
                zip.add_file(path, rel.empty() ? name : rel + "/" + name);
            }
        }
    });
}

void dataset_split_customize(nb::handle json_path, nb::handle is_train, nb::handle is_public,
                             nb::handle is_validation) {
    auto record = read_record(json_path);
    if (!record)
        return;
    nb::object data_path = getitem(*record, "data_path");
    if (truthy(is_train)) {
        print("compress train to zip");
        global("compress_file")(add(data_path, nb::str("train/")), "train", add(data_path, nb::str("train.zip")));
    }
    if (truthy(is_validation)) {
        print("compress validation to zip");
        nb::object archive = validation_name(getitem(*record, "dataset_id"));
        global("compress_file")(add(data_path, nb::str("validation/")), "validation", add(data_path, archive));
    }
    if (truthy(is_public)) {
        print("compress public_train to zip");
        global("compress_file")(add(data_path, nb::str("public/")), "public",
                                add(data_path, nb::str("train_public.zip")));
    }
}

void define_pack(nb::module_ &m) {
    m.def("compress_file", &compress_file, nb::arg("dir").none(), nb::arg("file_name").none(),
          nb::arg("zip_name").none());
    m.def("dataset_split_customize", &dataset_split_customize, nb::arg("json_path").none(),
          nb::arg("is_train").none(), nb::arg("is_public").none(), nb::arg("is_validation").none());
}

}  // namespace tavro::ruk
