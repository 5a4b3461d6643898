// compress_code: the stored zip archive of a user's code folder.
//
// The walk runs in C++ without the interpreter lock (unless `remove` is something other than a
// plain list or tuple of texts, whose `in` must run under it), feeding each member to the shared
// stored-zip writer, which reads it straight into its output buffer.
#include "kev.hpp"

#include <tavro/common/errors.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/zipwriter.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace nb = nanobind;

namespace tavro::kev {

namespace {

using common::ZipFailure;
using common::ZipWriter;

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool set = false;
    bool is(const struct stat &st) const { return set && st.st_dev == dev && st.st_ino == ino; }
};

// The rules of one call, settled before the interpreter lock is let go.
struct Rules {
    std::string root;        // `dir` as given, file-system bytes
    size_t pre_len = 0;      // bytes of `root` cut from every path
    std::string real_root;   // the folder's real path, for links
    FileId data_folder;
    std::unordered_set<std::string> names;  // `remove`, when it is a list or tuple of texts
    nb::handle remove;                      // otherwise: Python's `in`, under the lock
    bool python_names = false;
};

const char *const folder_words[] = {"venv", "data", "__pycache__", ".idea", ".git"};

bool excluded_folder(const std::string &rel) {
    for (const char *w : folder_words)
        if (rel.find(w) != std::string::npos)
            return true;
    return false;
}

std::string join(const std::string &parent, const char *name) {
    if (parent.empty() || parent.back() == '/')
        return parent + name;
    return parent + "/" + name;
}

std::string strip_slashes(const std::string &s) {
    size_t a = s.find_first_not_of('/');
    if (a == std::string::npos)
        return std::string();
    size_t b = s.find_last_not_of('/');
    return s.substr(a, b - a + 1);
}

bool inside(const std::string &real, const std::string &root) {
    if (root == "/")
        return !real.empty() && real[0] == '/';
    return real == root || (real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
                            real[root.size()] == '/');
}

class Walker {
public:
    Walker(Rules &rules, ZipWriter &zip) : rules_(rules), zip_(zip) {}

    std::optional<ZipFailure> failure;
    std::optional<nb::python_error> python_failure;

    void walk(const std::string &folder) {
        if (failure || python_failure)
            return;
        DIR *d = ::opendir(folder.c_str());
        if (!d)
            return;  // a folder that cannot be listed is passed over
        struct stat dst {};
        if (::fstat(::dirfd(d), &dst) == 0 && rules_.data_folder.is(dst)) {
            ::closedir(d);
            return;
        }
        std::string rel = folder.substr(std::min(rules_.pre_len, folder.size()));
        bool keep_files = !excluded_folder(rel);
        std::vector<std::string> subfolders;
        std::vector<std::string> files;
        errno = 0;
        while (struct dirent *ent = ::readdir(d)) {
            const char *name = ent->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            bool is_dir = ent->d_type == DT_DIR;
            if (ent->d_type == DT_UNKNOWN || ent->d_type == DT_LNK) {
                struct stat st {};
                std::string path = join(folder, name);
                is_dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (is_dir)
                subfolders.emplace_back(name);
            else
                files.emplace_back(name);
        }
        ::closedir(d);

        if (keep_files)
            for (const std::string &file : files) {
                store(folder, file);
                if (failure || python_failure)
                    return;
            }
        for (const std::string &sub : subfolders) {
            if (sub == ".tavro")
                continue;  // the user's data folder, wherever it sits
            std::string path = join(folder, sub.c_str());
            struct stat lst {};
            if (::lstat(path.c_str(), &lst) != 0 || S_ISLNK(lst.st_mode))
                continue;  // links to folders are not followed
            if (excluded_folder(path.substr(std::min(rules_.pre_len, path.size()))))
                continue;  // nothing below it could pass the folder test
            walk(path);
            if (failure || python_failure)
                return;
        }
    }

private:
    bool excluded_name(const std::string &name) {
        if (!rules_.python_names)
            return rules_.names.count(name) != 0;
        bool hit = false;
        auto error = common::capture([&] {
            nb::object text = nb::steal(PyUnicode_DecodeFSDefaultAndSize(name.data(), Py_ssize_t(name.size())));
            if (!text.is_valid())
                throw nb::python_error();
            hit = common::contains(rules_.remove, text);
        });
        if (error)
            python_failure.emplace(std::move(*error));
        return hit;
    }

    // Whether the real path `real`, inside the code folder, lies in a folder the archive leaves
    // out: a ".tavro" folder at any depth below the code folder, the data folder (by identity),
    // or a folder the folder test leaves out (".git", "venv", ...).
    bool in_left_out_folder(const std::string &real) const {
        size_t at = rules_.real_root == "/" ? 0 : rules_.real_root.size();  // real[at] == '/'
        size_t last = real.rfind('/');
        if (last != std::string::npos && last > at && excluded_folder(real.substr(at, last - at)))
            return true;
        for (;;) {
            size_t next = real.find('/', at + 1);
            if (next == std::string::npos)
                return false;  // what is left is the file's own name
            if (real.compare(at + 1, next - at - 1, ".tavro") == 0)
                return true;
            struct stat st {};
            if (::stat(real.substr(0, next).c_str(), &st) == 0 && rules_.data_folder.is(st))
                return true;
            at = next;
        }
    }

    // Stores a regular file, or what a link leads to when that is a regular file inside the code
    // folder, outside the folders left out and not itself a name left out (under the link's own
    // name). Everything else
    // (sockets, FIFOs, devices, dangling links, link loops, links leading out) is passed over
    // without being opened. A file that goes away or cannot be read fails the call.
    void store(const std::string &folder, const std::string &name) {
        if (excluded_name(name) || python_failure)
            return;
        std::string path = join(folder, name.c_str());
        struct stat seen {};
        if (::lstat(path.c_str(), &seen) != 0) {
            failure = ZipFailure{errno, path, {}};
            return;
        }
        std::string source = path;  // what is opened: the file itself, or a link's real target
        if (S_ISLNK(seen.st_mode)) {
            char *real = ::realpath(path.c_str(), nullptr);
            if (!real)
                return;  // a dangling link or a link loop
            source = real;
            std::free(real);
            if (!inside(source, rules_.real_root) || in_left_out_folder(source))
                return;
            // Nor does a link bring in a file the archive leaves out by its name.
            if (excluded_name(source.substr(source.rfind('/') + 1)) || python_failure)
                return;
            if (::lstat(source.c_str(), &seen) != 0)
                return;  // gone since it was resolved
        }
        // Pipes, sockets and devices hold no code: opening a socket fails, reading a pipe could
        // block for ever.
        if (!S_ISREG(seen.st_mode) || zip_.is_archive(seen))
            return;
        // Not through a link: a link put in place of the file since it was looked at is not
        // followed, and a pipe put there does not block the open.
        int fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            if (errno != ELOOP)
                failure = ZipFailure{errno, path, {}};
            return;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            failure = ZipFailure{errno, path, {}};
            ::close(fd);
            return;
        }
        if (!S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
            ::close(fd);  // replaced since it was looked at
            return;
        }
        int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        std::string arcname = strip_slashes(path.substr(std::min(rules_.pre_len, path.size())));
        failure = zip_.add_open(fd, st, path, std::move(arcname));
        ::close(fd);
    }

    Rules &rules_;
    ZipWriter &zip_;
};

std::string fs_bytes(nb::handle os, nb::handle path) {
    nb::object b = os.attr("fsencode")(path);
    char *data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(b.ptr(), &data, &n) < 0)
        throw nb::python_error();
    std::string s(data, static_cast<size_t>(n));
    if (s.find('\0') != std::string::npos)
        common::raise(PyExc_ValueError, "embedded null byte");
    return s;
}

FileId data_folder_id(nb::handle os) {
    FileId id;
    nb::object home;
    auto error = common::capture([&] { home = global("get_home_path")(); });
    if (error || !home.is_valid())
        return id;  // no data folder to keep out
    std::string path;
    auto bad = common::capture([&] { path = fs_bytes(os, home); });
    if (bad)
        return id;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.set = true;
    }
    return id;
}

}  // namespace

void compress_code(nb::handle dir, nb::handle zip_name) {
    nb::object os = nb::module_::import_("os");
    nb::object os_path = os.attr("path");
    nb::object dir_path = os.attr("fspath")(dir);
    nb::object zip_path = os.attr("fspath")(zip_name);

    // A single file is stored under the path that was passed, cleaned up.
    bool single = common::truthy(os_path.attr("isfile")(dir_path));
    std::string single_name;
    std::string dir_bytes = fs_bytes(os, dir_path);
    if (single) {
        nb::object rest = common::getitem(os_path.attr("splitdrive")(dir_path), nb::int_(1));
        nb::object norm = os_path.attr("normpath")(rest);
        std::string name = fs_bytes(os, norm);
        size_t a = name.find_first_not_of('/');
        single_name = a == std::string::npos ? std::string() : name.substr(a);
    }

    Rules rules;
    nb::object remove;
    if (!single) {
        rules.root = dir_bytes;
        rules.pre_len = dir_bytes.size();
        if (char *real = ::realpath(dir_bytes.c_str(), nullptr)) {
            rules.real_root = real;
            std::free(real);
        }
        rules.data_folder = data_folder_id(os);
        remove = global("remove");
        bool plain = PyList_CheckExact(remove.ptr()) || PyTuple_CheckExact(remove.ptr());
        if (plain) {
            nb::object items = common::checked(PySequence_Tuple(remove.ptr()));
            for (nb::handle item : nb::borrow<nb::tuple>(items)) {
                if (!PyUnicode_CheckExact(item.ptr())) {
                    plain = false;
                    break;
                }
                rules.names.insert(fs_bytes(os, item));
            }
        }
        if (!plain) {
            rules.python_names = true;
            rules.remove = remove;
            rules.names.clear();
        }
    }

    ZipWriter zip(zip_path);

    std::optional<ZipFailure> failure;
    std::optional<nb::python_error> python_failure;
    if (single) {
        nb::gil_scoped_release unlocked;
        int src = ::open(dir_bytes.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (src < 0 || ::fstat(src, &st) != 0) {
            failure = ZipFailure{errno, dir_bytes, {}};
        } else {
            int flags = ::fcntl(src, F_GETFL);
            if (flags >= 0)
                ::fcntl(src, F_SETFL, flags & ~O_NONBLOCK);
            failure = zip.add_open(src, st, dir_bytes, single_name);
        }
        if (src >= 0)
            ::close(src);
    } else {
        Walker walker(rules, zip);
        if (rules.python_names) {
            walker.walk(rules.root);
        } else {
            nb::gil_scoped_release unlocked;
            walker.walk(rules.root);
        }
        failure = std::move(walker.failure);
        if (walker.python_failure)
            python_failure.emplace(std::move(*walker.python_failure));
    }

    // The archive is closed with the members written so far, whatever happened.
    std::optional<ZipFailure> closing;
    {
        nb::gil_scoped_release unlocked;
        closing = zip.finish();
    }
    if (python_failure)
        throw std::move(*python_failure);
    if (failure)
        common::raise_zip_failure(*failure);
    if (closing)
        common::raise_zip_failure(*closing);
}

}  // namespace tavro::kev
