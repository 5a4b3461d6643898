// compress_code: the stored zip archive of a user's code folder.
//
// The walk and the writer run in C++ without the interpreter lock: each member is read straight
// into the output buffer behind its local header, its CRC-32 taken on the way, and the header
// filled in afterwards (in the buffer, or in the file when the data outgrew the buffer). Member
// names, dates and the ZIP64 records follow the interpreter's zipfile writer, so archives read
// the same with any zip reader.
#include "kev.hpp"

#include <tavro/common/errors.hpp>
#include <tavro/common/pyutil.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace nb = nanobind;

namespace tavro::kev {

namespace {

// CRC-32 (the zip polynomial), eight bytes a step.
struct CrcTables {
    uint32_t t[8][256];
    CrcTables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s)
                t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};

const CrcTables &crc_tables() {
    static const CrcTables tables;
    return tables;
}

uint32_t crc32_update(uint32_t crc, const unsigned char *p, size_t n) {
    const auto &t = crc_tables().t;
    crc = ~crc;
    while (n >= 8) {
        uint32_t a = crc ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        crc = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^ t[3][p[4]] ^
              t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n--)
        crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

constexpr uint64_t zip64_limit = (uint64_t(1) << 31) - 1;
constexpr size_t buffer_size = size_t(4) << 20;

void put16(std::string &out, uint16_t v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char(v >> 8));
}
void put32(std::string &out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(char((v >> (8 * i)) & 0xFF));
}
void put64(std::string &out, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(char((v >> (8 * i)) & 0xFF));
}
void set32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}
void set64(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

bool valid_utf8(const std::string &s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (!len || i + len > n)
            return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2)
                return false;
        i += len;
    }
    return true;
}

bool ascii(const std::string &s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// DOS date and time of a modification time, in local time; outside 1980..2107 the nearest end.
void dos_stamp(time_t mtime, uint16_t &date, uint16_t &time_) {
    struct tm tm {};
    int year = 0, mon = 1, day = 1, hour = 0, min = 0, sec = 0;
    if (localtime_r(&mtime, &tm)) {
        year = tm.tm_year + 1900;
        mon = tm.tm_mon + 1;
        day = tm.tm_mday;
        hour = tm.tm_hour;
        min = tm.tm_min;
        sec = tm.tm_sec;
    }
    if (year < 1980) {
        year = 1980, mon = 1, day = 1, hour = 0, min = 0, sec = 0;
    } else if (year > 2107) {
        year = 2107, mon = 12, day = 31, hour = 23, min = 59, sec = 59;
    }
    date = static_cast<uint16_t>(day + (mon << 5) + ((year - 1980) << 9));
    time_ = static_cast<uint16_t>(sec / 2 + (min << 5) + (hour << 11));
}

// What went wrong, raised once the interpreter is back.
struct Failure {
    int err = 0;
    std::string path;  // file-system bytes
    std::string message;  // set for errors that are not an errno
};

struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    uint16_t date = 0, time = 0;
    uint32_t mode = 0;
    bool utf8 = false;
    bool zip64_local = false;
};

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool set = false;
    bool is(const struct stat &st) const { return set && st.st_dev == dev && st.st_ino == ino; }
};

class ZipWriter {
public:
    ZipWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)), buf_(new unsigned char[buffer_size]) {}
    ~ZipWriter() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Adds the open regular file `src` as member `name`; `src` is closed by the caller.
    std::optional<Failure> add(int src, const struct stat &st, const std::string &src_path, std::string name) {
        Entry e;
        e.name = std::move(name);
        e.utf8 = !ascii(e.name) && valid_utf8(e.name);
        e.offset = pos();
        e.mode = static_cast<uint32_t>(st.st_mode) & 0xFFFF;
        dos_stamp(st.st_mtime, e.date, e.time);
        uint64_t expected = static_cast<uint64_t>(st.st_size);
        e.zip64_local = static_cast<double>(expected) * 1.05 > static_cast<double>(zip64_limit);

        std::string header;
        put32(header, 0x04034b50);
        put16(header, e.zip64_local ? 45 : 20);
        put16(header, e.utf8 ? 0x800 : 0);
        put16(header, 0);  // stored
        put16(header, e.time);
        put16(header, e.date);
        put32(header, 0);  // CRC, sizes: filled in below
        put32(header, 0);
        put32(header, 0);
        put16(header, static_cast<uint16_t>(e.name.size()));
        put16(header, e.zip64_local ? 20 : 0);
        header += e.name;
        if (e.zip64_local) {
            put16(header, 1);
            put16(header, 16);
            put64(header, 0);
            put64(header, 0);
        }
        if (auto f = write(header.data(), header.size()))
            return f;

        uint32_t crc = 0;
        uint64_t size = 0;
        for (;;) {
            if (used_ == buffer_size)
                if (auto f = flush())
                    return f;
            ssize_t n = ::read(src, buf_.get() + used_, buffer_size - used_);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                Failure f{errno, src_path, {}};
                drop_member(e.offset);
                return f;
            }
            if (n == 0)
                break;
            crc = crc32_update(crc, buf_.get() + used_, static_cast<size_t>(n));
            used_ += static_cast<size_t>(n);
            size += static_cast<uint64_t>(n);
        }
        if (!e.zip64_local && size > zip64_limit) {
            drop_member(e.offset);
            return Failure{0, src_path, "File size too large, try using force_zip64"};
        }
        e.crc = crc;
        e.size = size;

        // CRC and sizes of the local header.
        unsigned char fields[12];
        set32(fields, crc);
        set32(fields + 4, e.zip64_local ? 0xFFFFFFFFu : static_cast<uint32_t>(size));
        set32(fields + 8, e.zip64_local ? 0xFFFFFFFFu : static_cast<uint32_t>(size));
        if (auto f = patch(e.offset + 14, fields, sizeof fields))
            return f;
        if (e.zip64_local) {
            unsigned char sizes[16];
            set64(sizes, size);
            set64(sizes + 8, size);
            if (auto f = patch(e.offset + 30 + e.name.size() + 4, sizes, sizeof sizes))
                return f;
        }
        entries_.push_back(std::move(e));
        return std::nullopt;
    }

    // Central directory and end records, then the file is closed.
    std::optional<Failure> finish() {
        uint64_t start = pos();
        for (const Entry &e : entries_) {
            std::string extra;
            bool big_size = e.size > zip64_limit;
            bool big_offset = e.offset > zip64_limit;
            if (big_size) {
                put64(extra, e.size);
                put64(extra, e.size);
            }
            if (big_offset)
                put64(extra, e.offset);
            std::string rec;
            uint16_t version = (e.zip64_local || !extra.empty()) ? 45 : 20;
            put32(rec, 0x02014b50);
            put16(rec, static_cast<uint16_t>((3 << 8) | version));
            put16(rec, version);
            put16(rec, e.utf8 ? 0x800 : 0);
            put16(rec, 0);
            put16(rec, e.time);
            put16(rec, e.date);
            put32(rec, e.crc);
            put32(rec, big_size ? 0xFFFFFFFFu : static_cast<uint32_t>(e.size));
            put32(rec, big_size ? 0xFFFFFFFFu : static_cast<uint32_t>(e.size));
            put16(rec, static_cast<uint16_t>(e.name.size()));
            put16(rec, static_cast<uint16_t>(extra.empty() ? 0 : extra.size() + 4));
            put16(rec, 0);  // comment
            put16(rec, 0);  // disk
            put16(rec, 0);  // internal attributes
            put32(rec, e.mode << 16);
            put32(rec, big_offset ? 0xFFFFFFFFu : static_cast<uint32_t>(e.offset));
            rec += e.name;
            if (!extra.empty()) {
                put16(rec, 1);
                put16(rec, static_cast<uint16_t>(extra.size()));
                rec += extra;
            }
            if (auto f = write(rec.data(), rec.size()))
                return f;
        }
        uint64_t end = pos();
        uint64_t count = entries_.size(), size = end - start, offset = start;
        std::string tail;
        if (count >= 0xFFFF || offset > zip64_limit || size > zip64_limit) {
            put32(tail, 0x06064b50);
            put64(tail, 44);
            put16(tail, 45);
            put16(tail, 45);
            put32(tail, 0);
            put32(tail, 0);
            put64(tail, count);
            put64(tail, count);
            put64(tail, size);
            put64(tail, offset);
            put32(tail, 0x07064b50);
            put32(tail, 0);
            put64(tail, end);
            put32(tail, 1);
            count = count < 0xFFFF ? count : 0xFFFF;
            size = size < 0xFFFFFFFFu ? size : 0xFFFFFFFFu;
            offset = offset < 0xFFFFFFFFu ? offset : 0xFFFFFFFFu;
        }
        put32(tail, 0x06054b50);
        put16(tail, 0);
        put16(tail, 0);
        put16(tail, static_cast<uint16_t>(count));
        put16(tail, static_cast<uint16_t>(count));
        put32(tail, static_cast<uint32_t>(size));
        put32(tail, static_cast<uint32_t>(offset));
        put16(tail, 0);
        if (auto f = write(tail.data(), tail.size()))
            return f;
        if (auto f = flush())
            return f;
        // A file replaced by a shorter archive loses its old tail.
        if (::ftruncate(fd_, static_cast<off_t>(end + tail.size())) != 0 && errno != EINVAL)
            return Failure{errno, path_, {}};
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0)
            return Failure{errno, path_, {}};
        return std::nullopt;
    }

    int fd() const { return fd_; }

private:
    uint64_t pos() const { return flushed_ + used_; }

    std::optional<Failure> write(const void *data, size_t n) {
        const unsigned char *p = static_cast<const unsigned char *>(data);
        while (n) {
            if (used_ == buffer_size)
                if (auto f = flush())
                    return f;
            size_t k = std::min(n, buffer_size - used_);
            std::memcpy(buf_.get() + used_, p, k);
            used_ += k;
            p += k;
            n -= k;
        }
        return std::nullopt;
    }

    std::optional<Failure> flush() {
        size_t done = 0;
        while (done < used_) {
            ssize_t n = ::pwrite(fd_, buf_.get() + done, used_ - done, static_cast<off_t>(flushed_ + done));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return Failure{errno, path_, {}};
            }
            done += static_cast<size_t>(n);
        }
        flushed_ += used_;
        used_ = 0;
        return std::nullopt;
    }

    std::optional<Failure> patch(uint64_t at, const unsigned char *data, size_t n) {
        if (at >= flushed_) {
            std::memcpy(buf_.get() + (at - flushed_), data, n);
            return std::nullopt;
        }
        // The header was written out already (possibly only part of it still in the buffer).
        size_t in_file = static_cast<size_t>(std::min<uint64_t>(n, flushed_ - at));
        if (::pwrite(fd_, data, in_file, static_cast<off_t>(at)) != static_cast<ssize_t>(in_file))
            return Failure{errno, path_, {}};
        if (in_file < n)
            std::memcpy(buf_.get(), data + in_file, n - in_file);
        return std::nullopt;
    }

    // Forgets a member that could not be read to its end: the archive ends before it.
    void drop_member(uint64_t offset) {
        if (offset >= flushed_) {
            used_ = static_cast<size_t>(offset - flushed_);
        } else {
            used_ = 0;
            flushed_ = offset;
        }
    }

    int fd_;
    std::string path_;
    std::unique_ptr<unsigned char[]> buf_;
    size_t used_ = 0;
    uint64_t flushed_ = 0;
    std::vector<Entry> entries_;
};

// The rules of one call, settled before the interpreter lock is let go.
struct Rules {
    std::string root;        // `dir` as given, file-system bytes
    size_t pre_len = 0;      // bytes of `root` cut from every path
    std::string real_root;   // the folder's real path, for links
    FileId data_folder;
    FileId archive;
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

    std::optional<Failure> failure;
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
        std::vector<std::pair<std::string, unsigned char>> files;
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
                files.emplace_back(name, ent->d_type);
        }
        ::closedir(d);

        if (keep_files)
            for (auto &file : files) {
                store(folder, file.first, file.second);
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

    void store(const std::string &folder, const std::string &name, unsigned char type) {
        if (excluded_name(name) || python_failure)
            return;
        std::string path = join(folder, name.c_str());
        if (type == DT_LNK || type == DT_UNKNOWN) {
            struct stat lst {};
            if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
                char *real = ::realpath(path.c_str(), nullptr);
                if (real) {
                    bool ok = inside(real, rules_.real_root);
                    std::free(real);
                    if (!ok)
                        return;  // a link to a file outside the code folder
                }
            }
        }
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            failure = Failure{errno, path, {}};
            return;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            failure = Failure{errno, path, {}};
            ::close(fd);
            return;
        }
        // Pipes, sockets and devices hold no code; reading one could block for ever.
        if (!S_ISREG(st.st_mode) || rules_.archive.is(st)) {
            ::close(fd);
            return;
        }
        int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        std::string arcname = strip_slashes(path.substr(std::min(rules_.pre_len, path.size())));
        failure = zip_.add(fd, st, path, std::move(arcname));
        ::close(fd);
    }

    Rules &rules_;
    ZipWriter &zip_;
};

nb::object fs_text(const std::string &bytes) {
    return nb::steal(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), Py_ssize_t(bytes.size())));
}

[[noreturn]] void raise_failure(const Failure &f) {
    if (!f.message.empty()) {
        nb::object msg = nb::str(f.message.c_str());
        nb::object cls = common::lookup("zipfile", "LargeZipFile");
        PyErr_SetObject(cls.ptr(), msg.ptr());
        throw nb::python_error();
    }
    nb::object path = fs_text(f.path);
    errno = f.err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.is_valid() ? path.ptr() : Py_None);
    throw nb::python_error();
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
    std::string zip_bytes = fs_bytes(os, zip_path);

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

    int fd = ::open(zip_bytes.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, zip_path.ptr());
        throw nb::python_error();
    }
    ZipWriter zip(fd, zip_bytes);
    struct stat zst {};
    if (::fstat(fd, &zst) == 0) {
        rules.archive.dev = zst.st_dev;
        rules.archive.ino = zst.st_ino;
        rules.archive.set = true;
    }

    std::optional<Failure> failure;
    std::optional<nb::python_error> python_failure;
    if (single) {
        nb::gil_scoped_release unlocked;
        int src = ::open(dir_bytes.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (src < 0 || ::fstat(src, &st) != 0) {
            failure = Failure{errno, dir_bytes, {}};
        } else {
            int flags = ::fcntl(src, F_GETFL);
            if (flags >= 0)
                ::fcntl(src, F_SETFL, flags & ~O_NONBLOCK);
            failure = zip.add(src, st, dir_bytes, single_name);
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
    std::optional<Failure> closing;
    {
        nb::gil_scoped_release unlocked;
        closing = zip.finish();
    }
    if (python_failure)
        throw std::move(*python_failure);
    if (failure)
        raise_failure(*failure);
    if (closing)
        raise_failure(*closing);
}

}  // namespace tavro::kev
