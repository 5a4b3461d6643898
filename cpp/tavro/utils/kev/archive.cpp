// compress_code: the stored zip archive of a user's code folder.
//
// The walk runs in C++ without the interpreter lock (unless `remove` is something other than a
// plain list or tuple of texts, whose `in` must run under it), feeding each member to the shared
// stored-zip writer, which reads it straight into its output buffer. It takes no lock of the C
// library that a fork would leave held: the members' local times are converted with the
// interpreter lock held, between stretches of the walk (zipwriter.hpp).
//
// Everything is reached by descriptor, one name at a time, from the code folder's own descriptor:
// a folder is opened relative to its parent's descriptor and never through a link, a file
// relative to its folder's, and a link's target is followed name by name beneath the code folder
// with the archive's rules applied to each name. A folder or file swapped for a link while the
// walk runs is therefore never followed out of the code folder nor into a folder left out. The
// walk keeps its own stack (one descriptor per level) in place of recursion, and builds member
// names from the names it met, so neither the depth of the tree nor the length of its paths is
// limited.
//
// One path given in place of a folder is opened following its links, as the caller named it: each
// link is read and its target taken from the link's own folder, so the folder that holds the file
// at the end is known by descriptor, and the file is left out when that folder or any above it
// is the user's data folder. Only a regular file is opened (without waiting), and stored under
// the path as it was given, cleaned up.
//
// Both ways, the files that hold a token or a login (the legacy token file, "train.json" where the
// token readers look, the files directly in the data folder, the cluster list wherever it lies)
// are left out by device and inode, so a hard link to one of them under another name is never
// stored.
#include "kev.hpp"

#include <tavro/common/errors.hpp>
#include <tavro/common/identity.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/threads.hpp>
#include <tavro/common/zipwriter.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    bool is(const struct stat &st) const { return st.st_dev == dev && st.st_ino == ino; }
    bool operator<(const FileId &o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// Whether `st` is one of `ids` (sorted).
bool one_of(const std::vector<FileId> &ids, const struct stat &st) {
    return std::binary_search(ids.begin(), ids.end(), FileId{st.st_dev, st.st_ino});
}

// The rules of one call, settled before the interpreter lock is let go.
struct Rules {
    std::string root;  // `dir` as given, file-system bytes (opened once; names failures)
    // The code folder's absolute spellings (its real path, and `dir` made absolute), as lists of
    // names: an absolute link target that starts with one of them leads into the code folder.
    std::vector<std::vector<std::string>> root_spellings;
    std::optional<FileId> data_folder;
    std::vector<FileId> token_files;  // files that hold a token or a login, sorted
    std::unordered_set<std::string> names;  // `remove`, when it is a list or tuple of texts
    nb::handle remove;                      // otherwise: Python's `in`, under the lock
    bool python_names = false;
};

const char *const folder_words[] = {"venv", "data", "__pycache__", ".idea", ".git"};

// The folder test, for one name of a folder path: no word holds a separator, so a path holds a
// word exactly when one of its names does.
bool has_folder_word(const std::string &name) {
    for (const char *w : folder_words)
        if (name.find(w) != std::string::npos)
            return true;
    return false;
}

bool dot_or_dotdot(const char *name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// The names of a path; "" and "." steps are dropped, ".." kept. A final separator keeps a "."
// at the end, so that what precedes it must be a folder.
std::vector<std::string> split_names(const std::string &path) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= path.size()) {
        size_t next = path.find('/', at);
        if (next == std::string::npos)
            next = path.size();
        std::string name = path.substr(at, next - at);
        if (!name.empty() && name != ".")
            out.push_back(std::move(name));
        at = next + 1;
    }
    if (!path.empty() && path.back() == '/')
        out.emplace_back(".");
    return out;
}

bool gone_or_refused(int err) {
    return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EACCES || err == EPERM ||
           err == ENAMETOOLONG || err == ENXIO;
}

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) {
            reset();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

enum class Kind { file, link };

class Walker {
public:
    Walker(Rules &rules, ZipWriter &zip) : rules_(rules), zip_(zip) {}

    std::optional<ZipFailure> failure;
    std::optional<nb::python_error> python_failure;

    // Walks on until the walk is over (true), or until the writer wants the times of the entries
    // added converted (`times_due`): then false, and the next call goes on from there.
    bool run() {
        if (!started_) {
            started_ = true;
            start();
        }
        struct stat st {};
        while (!levels_.empty() && !stopped()) {
            Level &top = levels_.back();
            if (top.next_file < top.files.size()) {
                if (zip_.times_due())
                    return false;
                const auto &[name, kind] = top.files[top.next_file++];
                store(top.fd.fd, name, kind);
                continue;
            }
            if (!top.files.empty())
                top.files = {};  // all stored: the names go before the sub-folders are walked
            if (top.next == top.subfolders.size()) {
                prefix_.resize(top.prefix_len);
                levels_.pop_back();
                continue;
            }
            std::string name = std::move(top.subfolders[top.next++]);
            if (name == ".tavro" || has_folder_word(name))
                continue;  // the user's data folder wherever it sits; nothing below could pass the folder test
            Fd sub(::openat(top.fd.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.fd < 0) {
                // A folder this user may not list is passed over; so is one that has become a
                // link (links to folders are not followed) or a file since it was listed.
                if (errno != EACCES && errno != EPERM && errno != ELOOP && errno != ENOTDIR)
                    fail(errno, path_of(name));
                continue;
            }
            if (::fstat(sub.fd, &st) != 0) {
                fail(errno, path_of(name));
                continue;
            }
            if (rules_.data_folder && rules_.data_folder->is(st))
                continue;
            size_t prefix_len = prefix_.size();
            prefix_ += name;
            prefix_ += '/';
            levels_.emplace_back(std::move(sub), prefix_len);
            list(levels_.back());
        }
        return true;
    }

private:
    struct Level {
        Level(Fd folder, size_t parent_prefix) : fd(std::move(folder)), prefix_len(parent_prefix) {}
        Fd fd;
        size_t prefix_len;  // length of the member-name prefix of the parent folder
        std::vector<std::pair<std::string, Kind>> files;  // stored first, in this order
        size_t next_file = 0;
        std::vector<std::string> subfolders;
        size_t next = 0;
    };

    // Opens the code folder and lists it.
    void start() {
        Fd root(::open(rules_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root.fd < 0) {
            // No folder there (or none this user may list): an archive without members.
            if (!gone_or_refused(errno))
                fail(errno, rules_.root);
            return;
        }
        struct stat st {};
        if (::fstat(root.fd, &st) != 0)
            return fail(errno, rules_.root);
        if (rules_.data_folder && rules_.data_folder->is(st))
            return;
        levels_.emplace_back(std::move(root), 0);
        list(levels_.back());
    }

    bool stopped() const { return failure || python_failure; }

    void fail(int err, std::string path) { failure = ZipFailure{err ? err : EIO, std::move(path), {}}; }

    // The path of `name` in the current folder, as the caller spelled the code folder; it only
    // names a failure (it may be longer than the system takes).
    std::string path_of(const std::string &name) const {
        std::string path = rules_.root;
        if (!path.empty() && path.back() != '/')
            path += '/';
        return path + prefix_ + name;
    }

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

    // Lists the folder of `level`: its files are kept to be stored next, its sub-folders for
    // later, each in the order the folder lists them. A listing that fails keeps nothing.
    void list(Level &level) {
        int listing = ::fcntl(level.fd.fd, F_DUPFD_CLOEXEC, 0);
        if (listing < 0)
            return fail(errno, path_of(""));
        DIR *d = ::fdopendir(listing);
        if (!d) {
            int err = errno;
            ::close(listing);
            return fail(err, path_of(""));
        }
        std::vector<std::pair<std::string, Kind>> files;
        for (;;) {
            errno = 0;
            struct dirent *ent = ::readdir(d);
            if (!ent) {
                if (errno) {
                    int err = errno;
                    ::closedir(d);
                    return fail(err, path_of(""));
                }
                break;
            }
            const char *name = ent->d_name;
            if (dot_or_dotdot(name))
                continue;
            unsigned char type = ent->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(level.fd.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    type = DT_REG;  // gone: opening it tells
                else
                    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
            }
            // Pipes, sockets and devices hold no code and are never opened: opening a socket
            // fails, reading a pipe could block for ever.
            if (type == DT_DIR)
                level.subfolders.emplace_back(name);
            else if (type == DT_REG)
                files.emplace_back(name, Kind::file);
            else if (type == DT_LNK)
                files.emplace_back(name, Kind::link);
        }
        ::closedir(d);
        level.files = std::move(files);
    }

    // Stores the file `name` of the current folder (open as `dir`): a regular file, or, for a
    // link, the regular file it leads to inside the code folder. A file that cannot be opened or
    // read fails the call.
    void store(int dir, const std::string &name, Kind kind) {
        if (excluded_name(name) || python_failure)
            return;
        Fd fd;
        struct stat st {};
        if (kind == Kind::file) {
            // Not through a link: a link put in the file's place is followed as a link below,
            // and a pipe put there does not block the open.
            fd.fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd.fd < 0 && errno != ELOOP)
                return fail(errno, path_of(name));
            if (fd.fd >= 0 && ::fstat(fd.fd, &st) != 0)
                return fail(errno, path_of(name));
        }
        if (fd.fd < 0) {
            fd = follow(name, st);
            if (fd.fd < 0)
                return;
        }
        if (!S_ISREG(st.st_mode) || zip_.is_archive(st) || one_of(rules_.token_files, st))
            return;
        failure = zip_.add_open(fd.fd, st, path_of(name), prefix_ + name);
    }

    // Follows the link `name` of the current folder beneath the code folder, one name at a time.
    // Each folder on the way must pass what the walk asks of a folder (no ".tavro", not the data
    // folder, no folder word) and no name on the way may be one the archive leaves out. Gives the
    // regular file it leads to, open, with its status in `st`; nothing for a link that leads
    // out of the code folder, into a folder left out, to no file, or round in a loop.
    Fd follow(const std::string &name, struct stat &st) {
        // The folders of the way so far: the walk's own levels (borrowed), then those opened here.
        struct Step {
            int fd;
            Fd own;
        };
        std::vector<Step> way;
        way.reserve(levels_.size() + 8);
        for (const Level &level : levels_)
            way.push_back(Step{level.fd.fd, Fd()});
        auto up_to = [&](size_t depth) {
            while (way.size() > depth)
                way.pop_back();
        };

        std::vector<std::string> todo;  // names still to take, the next one last
        int links = 0;
        // Takes the target of the link `link` in the folder `dir` into `todo`; false when there is
        // none to follow.
        auto take_target = [&](int dir, const std::string &link) {
            if (++links > 40)
                return false;  // a loop
            std::string target(4096, '\0');
            ssize_t n = ::readlinkat(dir, link.c_str(), &target[0], target.size());
            if (n < 0 || size_t(n) >= target.size())
                return false;
            target.resize(size_t(n));
            std::vector<std::string> names = split_names(target);
            if (!target.empty() && target[0] == '/') {
                size_t skip = 0;
                bool inside = false;
                for (const auto &spelling : rules_.root_spellings) {
                    if (spelling.size() <= names.size() && std::equal(spelling.begin(), spelling.end(), names.begin())) {
                        skip = spelling.size();
                        inside = true;
                        break;
                    }
                }
                if (!inside)
                    return false;  // outside the code folder
                names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(skip));
                up_to(1);
            }
            todo.insert(todo.end(), names.rbegin(), names.rend());
            return true;
        };

        if (!take_target(way.back().fd, name))
            return Fd();
        while (!todo.empty()) {
            std::string step = std::move(todo.back());
            todo.pop_back();
            if (step == ".")
                continue;
            if (step == "..") {
                if (way.size() == 1)
                    return Fd();  // above the code folder
                up_to(way.size() - 1);
                continue;
            }
            bool last = todo.empty();
            int dir = way.back().fd;
            if (excluded_name(step) || python_failure)
                return Fd();
            struct stat seen {};
            if (::fstatat(dir, step.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
                if (!gone_or_refused(errno))
                    fail(errno, path_of(name));
                return Fd();
            }
            if (S_ISLNK(seen.st_mode)) {
                // A link that stands for a folder of the way is held to the folder tests too.
                if (!last && (step == ".tavro" || has_folder_word(step)))
                    return Fd();
                if (!take_target(dir, step))
                    return Fd();
                continue;
            }
            if (S_ISDIR(seen.st_mode)) {
                if (step == ".tavro" || has_folder_word(step))
                    return Fd();
                Fd sub(::openat(dir, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (sub.fd < 0) {
                    if (!gone_or_refused(errno))
                        fail(errno, path_of(name));
                    return Fd();
                }
                if (::fstat(sub.fd, &seen) != 0) {
                    fail(errno, path_of(name));
                    return Fd();
                }
                if (rules_.data_folder && rules_.data_folder->is(seen))
                    return Fd();
                int fd = sub.fd;
                way.push_back(Step{fd, std::move(sub)});
                continue;
            }
            if (!S_ISREG(seen.st_mode) || !last)
                return Fd();  // no file, or a file where a folder should be
            Fd file(::openat(dir, step.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (file.fd < 0) {
                if (errno != ELOOP && errno != ENOENT)
                    fail(errno, path_of(name));
                return Fd();  // replaced by a link, or gone, since it was looked at
            }
            if (::fstat(file.fd, &st) != 0) {
                fail(errno, path_of(name));
                return Fd();
            }
            if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)
                return Fd();  // replaced since it was looked at
            return file;
        }
        return Fd();  // a folder
    }

    Rules &rules_;
    ZipWriter &zip_;
    bool started_ = false;
    std::vector<Level> levels_;
    std::string prefix_;  // member-name prefix of the current folder: "" or "a/b/"
};

// How a folder is held when it is only looked in or climbed out of: without asking to read it.
#if defined(O_PATH)
constexpr int folder_handle = O_PATH;
#elif defined(O_SEARCH)
constexpr int folder_handle = O_SEARCH;
#else
constexpr int folder_handle = O_RDONLY;
#endif

// Failures that mean there is no file to store: nothing there, a folder missing on the way, a
// loop of links, no device behind the name.
bool gone(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENXIO; }

// The file `path` leads to, links followed: each link is read and its target taken from the
// folder that holds the link, up to 40 links. Only a regular file is opened (without following
// a link or waiting, nor taking a terminal; a pipe or a device put in its place since it was
// looked at opens at once, and the caller checks `st` again), with its status in `st` and the
// folder holding it in `folder`. Nothing (-1) when there is no regular file at the end (see
// `gone`, a folder, a pipe, a socket, a device); any other failure sets `err`.
Fd open_following(std::string path, Fd &folder, struct stat &st, int &err) {
    int base = AT_FDCWD;  // where `path` starts, when it is relative
    Fd base_holder;
    int links = 0;
    auto stop = [&](int e) {
        if (!gone(e))
            err = e;
        return Fd();
    };
    while (links <= 40) {
        size_t cut = path.rfind('/');
        std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
        if (name.empty() || name == "." || name == "..")
            return Fd();  // a folder
        std::string head = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
        Fd dir(::openat(base, head.c_str(), folder_handle | O_DIRECTORY | O_CLOEXEC));
        if (dir.fd < 0)
            return stop(errno);
        struct stat seen {};
        if (::fstatat(dir.fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
            return stop(errno);
        if (S_ISLNK(seen.st_mode)) {
            ++links;
            std::string target(4096, '\0');
            ssize_t n = ::readlinkat(dir.fd, name.c_str(), &target[0], target.size());
            if (n < 0 && errno == EINVAL)
                continue;  // no longer a link: look again
            if (n < 0)
                return stop(errno);
            if (size_t(n) >= target.size())
                return stop(ENAMETOOLONG);
            target.resize(size_t(n));
            path = std::move(target);
            base_holder = std::move(dir);
            base = base_holder.fd;
            continue;
        }
        if (!S_ISREG(seen.st_mode))
            return Fd();  // never opened: opening a socket fails, a device may act on it
        Fd file(::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (file.fd < 0 && errno == ELOOP) {
            ++links;  // replaced by a link since it was looked at
            continue;
        }
        if (file.fd < 0)
            return stop(errno);
        if (::fstat(file.fd, &st) != 0)
            return stop(errno);
        folder = std::move(dir);
        return file;
    }
    return Fd();  // a loop
}

// Whether the folder open as `folder` is the folder `id` or lies inside it at any depth: the
// folders above it are reached by "..", one at a time, up to the root. A folder whose parent
// cannot be reached counts as inside: what is left out must never come in by a failure.
bool inside(int folder, const FileId &id) {
    struct stat st {};
    if (::fstat(folder, &st) != 0)
        return true;
    Fd up;
    int at = folder;
    while (!id.is(st)) {
        Fd parent(::openat(at, "..", folder_handle | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (parent.fd < 0 || ::fstat(parent.fd, &above) != 0)
            return true;
        if (above.st_dev == st.st_dev && above.st_ino == st.st_ino)
            return false;  // the root
        up = std::move(parent);
        at = up.fd;
        st = above;
    }
    return true;
}

// Stores the one file `path` leads to under `name`, unless it is the archive itself, a file the
// package reads a token from or a file of the data folder.
std::optional<ZipFailure> store_one(const Rules &rules, ZipWriter &zip, const std::string &path,
                                    const std::string &name) {
    Fd folder;
    struct stat st {};
    int err = 0;
    Fd src = open_following(path, folder, st, err);
    if (src.fd < 0)
        return err ? std::optional<ZipFailure>(ZipFailure{err, path, {}}) : std::nullopt;
    if (!S_ISREG(st.st_mode) || zip.is_archive(st))  // never read what is being written
        return std::nullopt;
    if (one_of(rules.token_files, st))
        return std::nullopt;
    if (rules.data_folder && inside(folder.fd, *rules.data_folder))
        return std::nullopt;
    return zip.add_open(src.fd, st, path, name);
}

// The member name of one path: its normal form without drive, leading separators or leading
// ".." steps (which an unpacker would take out of its folder; Python's zipfile drops them too).
std::string member_name(std::string name) {
    for (;;) {
        if (!name.empty() && name[0] == '/')
            name.erase(0, 1);
        else if (name.compare(0, 3, "../") == 0)
            name.erase(0, 3);
        else
            break;
    }
    return name == ".." ? std::string() : name;
}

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

// The identity of what `make_path()` names (links followed), if that can be found out: a path
// that cannot be made or looked at names nothing to leave out. Only an Exception counts as not
// found; anything else (KeyboardInterrupt) goes on. The path found is kept in `path`.
template <class F>
std::optional<FileId> identity_of(nb::handle os, F make_path, bool folder, std::string *path = nullptr) {
    std::string bytes;
    auto error = common::capture([&] { bytes = fs_bytes(os, make_path()); });
    if (error) {
        if (!common::matches(*error, PyExc_Exception))
            throw std::move(*error);
        return std::nullopt;
    }
    struct stat st {};
    if (::stat(bytes.c_str(), &st) != 0 || S_ISDIR(st.st_mode) != folder)
        return std::nullopt;
    if (path)
        *path = std::move(bytes);
    return FileId{st.st_dev, st.st_ino};
}

// Adds the regular files directly in the data folder at `path` (the login files, whatever
// address or machine they were written for, and whatever else the package keeps there), if it
// is still the folder `id`: a hard link to one of them elsewhere is the same file.
void add_data_folder_files(const std::string &path, const FileId &id, std::vector<FileId> &out) {
    Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (folder.fd < 0 || ::fstat(folder.fd, &st) != 0 || !id.is(st))
        return;
    DIR *d = ::fdopendir(folder.fd);
    if (!d)
        return;
    folder.fd = -1;  // the listing owns it now
    while (struct dirent *ent = ::readdir(d)) {
        if (dot_or_dotdot(ent->d_name) || ent->d_type == DT_DIR || ent->d_type == DT_LNK)
            continue;
        if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            out.push_back(FileId{st.st_dev, st.st_ino});
    }
    ::closedir(d);
}

}  // namespace

void compress_code(nb::handle dir, nb::handle zip_name) {
    nb::object os = nb::module_::import_("os");
    nb::object os_path = os.attr("path");
    nb::object dir_path = os.attr("fspath")(dir);
    nb::object zip_path = os.attr("fspath")(zip_name);

    // A single file (links followed) is stored under the path that was passed, cleaned up.
    bool single = common::truthy(os_path.attr("isfile")(dir_path));
    std::string single_name;
    std::string dir_bytes = fs_bytes(os, dir_path);
    if (single) {
        nb::object rest = common::getitem(os_path.attr("splitdrive")(dir_path), nb::int_(1));
        nb::object norm = os_path.attr("normpath")(rest);
        single_name = member_name(fs_bytes(os, norm));
    }

    // The files the package reads a token from: the legacy token file, "train.json" where the
    // token readers look for it, and the login files, which live in the data folder (left out
    // whole) but may be linked into the code folder under another name; and the cluster list.
    Rules rules;
    nb::object join = os_path.attr("join");
    if (auto id = identity_of(os, [&] {
            return common::legacy_token_file(os, join, nb::module_::import_("platform"));
        }, false))
        rules.token_files.push_back(*id);
    if (auto id = identity_of(os, [&] { return join(".", "train.json"); }, false))
        rules.token_files.push_back(*id);
    if (auto id = identity_of(os, [&] {
            nb::object path = nb::module_::import_("sys").attr("path");
            nb::object first = common::getitem(path, nb::int_(0));
            return join(first, "train.json");
        }, false))
        rules.token_files.push_back(*id);

    std::string data_folder_path;
    rules.data_folder = identity_of(os, [&] { return global("get_home_path")(); }, true, &data_folder_path);
    // The login files by the names the login module gives them (this machine's, the base
    // address's), also when the data folder cannot be listed.
    auto login_file = [&](bool with_machine) {
        return [&, with_machine] {
            nb::object wux = nb::module_::import_("tavro.utils.wux");
            nb::object text = nb::object(wux.attr("DOMAIN"));
            if (with_machine)
                text = common::add(nb::object(wux.attr("get_mac")()), text);
            nb::object digest = nb::object(wux.attr("genearteMD5"))(text);
            return join(nb::object(wux.attr("get_home_path")()), common::add(nb::str("."), digest));
        };
    };
    for (bool with_machine : {true, false})
        if (auto id = identity_of(os, login_file(with_machine), false))
            rules.token_files.push_back(*id);
    // The cluster list (cluster passwords and tokens), wherever TAVRO_CLUSTER_LIST puts it.
    if (auto id = identity_of(os, [&] { return common::cluster_list_path(os); }, false))
        rules.token_files.push_back(*id);
    if (rules.data_folder)
        common::unlocked([&] { add_data_folder_files(data_folder_path, *rules.data_folder, rules.token_files); });
    std::sort(rules.token_files.begin(), rules.token_files.end());

    nb::object remove;
    if (!single) {
        rules.root = dir_bytes;
        auto add_spelling = [&](const std::string &path) {
            std::vector<std::string> names = split_names(path);
            if (!names.empty() && names.back() == ".")
                names.pop_back();  // "/" itself
            if (rules.root_spellings.empty() || names != rules.root_spellings[0])
                rules.root_spellings.push_back(std::move(names));
        };
        if (char *real = ::realpath(dir_bytes.c_str(), nullptr)) {
            add_spelling(real);
            std::free(real);
        }
        add_spelling(fs_bytes(os, os_path.attr("abspath")(dir_path)));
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
        // What was checked by path may have been swapped since: only a regular file is opened,
        // and without waiting (a pipe put in its place opens at once), as in the folder walk.
        failure = common::unlocked([&] { return store_one(rules, zip, dir_bytes, single_name); });
    } else {
        // The times of the members are converted with the lock held, between stretches of the
        // walk (zipwriter.hpp).
        Walker walker(rules, zip);
        while (!(rules.python_names ? walker.run() : common::unlocked([&] { return walker.run(); })))
            zip.stamp_times();
        failure = std::move(walker.failure);
        if (walker.python_failure)
            python_failure.emplace(std::move(*walker.python_failure));
    }

    // The archive is closed with the members written so far, whatever happened; their times are
    // converted first, with the interpreter lock held (zipwriter.hpp).
    zip.stamp_times();
    std::optional<ZipFailure> closing = common::unlocked([&] { return zip.finish(); });
    if (python_failure)
        throw std::move(*python_failure);
    if (failure)
        common::raise_zip_failure(*failure);
    if (closing)
        common::raise_zip_failure(*closing);
}

}  // namespace tavro::kev
