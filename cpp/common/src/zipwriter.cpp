#include <tavro/common/errors.hpp>
#include <tavro/common/zipwriter.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <share.h>
#else
#include <unistd.h>
#endif

namespace tavro::common {

namespace {

// Sizes and offsets above this go into ZIP64 fields (some readers take the classic fields as
// signed, so the limit is the same as Python's zipfile uses).
constexpr uint64_t kZip64Limit = (uint64_t(1) << 31) - 1;
constexpr size_t kZip64CountLimit = 0xFFFF;
constexpr size_t kBlock = size_t(1) << 20;

// Slicing-by-8 tables of the reflected polynomial 0xEDB88320.
struct CrcTables {
    uint32_t t[8][256];
    CrcTables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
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

void le16(std::string &out, uint16_t v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char(v >> 8));
}

void le32(std::string &out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(char((v >> (8 * i)) & 0xFF));
}

void le64(std::string &out, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(char((v >> (8 * i)) & 0xFF));
}

void put32_at(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

void put64_at(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

bool is_ascii(const std::string &s) {
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

// DOS date and time of `t` in local time, clamped to 1980-01-01 .. 2107-12-31.
void dos_time(std::time_t t, uint16_t &time, uint16_t &date) {
    std::tm tm{};
#ifdef _WIN32
    bool ok = localtime_s(&tm, &t) == 0;
#else
    bool ok = localtime_r(&t, &tm) != nullptr;
#endif
    int year = ok ? tm.tm_year + 1900 : 1980;
    if (!ok || year < 1980) {
        time = 0;
        date = (0 << 9) | (1 << 5) | 1;
        return;
    }
    if (year > 2107) {
        time = (23 << 11) | (59 << 5) | 29;
        date = uint16_t((127 << 9) | (12 << 5) | 31);
        return;
    }
    time = uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    date = uint16_t(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

[[noreturn]] void raise_errno(int err, nb::handle path) {
    errno = err ? err : EIO;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw nb::python_error();
}

int seek(std::FILE *f, uint64_t offset) {
#ifdef _WIN32
    return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET);
#else
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET);
#endif
}

// An input file opened for reading, closed on every way out.
struct Input {
    int fd = -1;
    ~Input() {
        if (fd >= 0) {
#ifdef _WIN32
            _close(fd);
#else
            ::close(fd);
#endif
        }
    }
};

#ifdef _WIN32
using Stat = struct _stat64;
#else
using Stat = struct stat;
#endif

}  // namespace

uint32_t crc32(uint32_t crc, const void *data, size_t size) {
    const auto &t = crc_tables().t;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    crc = ~crc;
    while (size >= 8) {
        uint32_t a = crc ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        crc = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^ t[3][p[4]] ^
              t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        size -= 8;
    }
    while (size--)
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return ~crc;
}

ZipWriter::ZipWriter(nb::handle path) {
    nb::object os = nb::module_::import_("os");
    path_ = os.attr("fspath")(path);
#ifdef _WIN32
    PyObject *decoded = nullptr;
    if (!PyUnicode_FSDecoder(path_.ptr(), &decoded))
        throw nb::python_error();
    nb::object text = nb::steal(decoded);
    wchar_t *wide = PyUnicode_AsWideCharString(text.ptr(), nullptr);
    if (!wide)
        throw nb::python_error();
    errno = 0;
    file_ = _wfsopen(wide, L"wb", _SH_DENYNO);
    int err = errno;
    PyMem_Free(wide);
    if (!file_)
        raise_errno(err, path_);
#else
    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(path_.ptr(), &encoded))
        throw nb::python_error();
    nb::object bytes = nb::steal(encoded);
    int fd;
    do {
        fd = ::open(PyBytes_AS_STRING(bytes.ptr()), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        raise_errno(errno, path_);
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
        int err = errno;
        ::close(fd);
        raise_errno(err, path_);
    }
#endif
    // The archive's identity, so that a walk over its own folder can leave it out.
    nb::object st = os.attr("stat")(path_);
    device_ = nb::cast<uint64_t>(nb::object(st.attr("st_dev")));
    inode_ = nb::cast<uint64_t>(nb::object(st.attr("st_ino")));
}

ZipWriter::~ZipWriter() {
    if (file_)
        std::fclose(file_);
}

void ZipWriter::fail_output(int err) { raise_errno(err, path_); }

void ZipWriter::put(const void *data, size_t size) {
    if (size && std::fwrite(data, 1, size, file_) != size)
        fail_output(errno);
    offset_ += size;
}

bool ZipWriter::is_archive(nb::handle path) const {
    nb::object st;
    auto error = capture([&] { st = nb::module_::import_("os").attr("stat")(path); });
    if (error)
        return false;
    return nb::cast<uint64_t>(nb::object(st.attr("st_dev"))) == device_ &&
           nb::cast<uint64_t>(nb::object(st.attr("st_ino"))) == inode_ && inode_ != 0;
}

void ZipWriter::begin(Entry &e, std::time_t mtime, bool zip64, size_t &header_size) {
    if (!file_)
        fail_output(EBADF);
    if (e.name.size() > 0xFFFF) {
        PyErr_SetString(PyExc_ValueError, "zip entry name too long");
        throw nb::python_error();
    }
    dos_time(mtime, e.time, e.date);
    e.offset = offset_;
    uint16_t flags = is_ascii(e.name) ? 0 : 0x800;
    std::string h;
    le32(h, 0x04034b50);
    le16(h, zip64 ? 45 : 20);
    le16(h, flags);
    le16(h, 0);  // stored
    le16(h, e.time);
    le16(h, e.date);
    le32(h, 0);  // CRC-32, patched
    le32(h, zip64 ? 0xFFFFFFFFu : 0);
    le32(h, zip64 ? 0xFFFFFFFFu : 0);
    le16(h, static_cast<uint16_t>(e.name.size()));
    le16(h, zip64 ? 20 : 0);
    h += e.name;
    if (zip64) {
        le16(h, 0x0001);
        le16(h, 16);
        le64(h, 0);
        le64(h, 0);
    }
    header_size = h.size();
    put(h.data(), h.size());
}

void ZipWriter::finish(Entry &e, bool zip64, uint64_t written) {
    e.size = written;
    if (!zip64 && written > kZip64Limit) {
        PyErr_Format(PyExc_ValueError, "file grew beyond the size announced for zip entry '%s'", e.name.c_str());
        throw nb::python_error();
    }
    // Patch the CRC and the sizes in the local header, then return to the end.
    unsigned char fields[12];
    put32_at(fields, e.crc);
    put32_at(fields + 4, zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(written));
    put32_at(fields + 8, zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(written));
    if (std::fflush(file_) != 0 || seek(file_, e.offset + 14) != 0 || std::fwrite(fields, 1, 12, file_) != 12)
        fail_output(errno);
    if (zip64) {
        unsigned char sizes[16];
        put64_at(sizes, written);
        put64_at(sizes + 8, written);
        if (seek(file_, e.offset + 30 + e.name.size() + 4) != 0 || std::fwrite(sizes, 1, 16, file_) != 16)
            fail_output(errno);
    }
    if (std::fflush(file_) != 0 || seek(file_, offset_) != 0)
        fail_output(errno);
    entries_.push_back(e);
}

void ZipWriter::add_bytes(const std::string &name, const void *data, size_t size, std::time_t mtime,
                          unsigned mode) {
    Entry e;
    e.name = name;
    e.mode = mode;
    bool zip64 = size > kZip64Limit;
    size_t header = 0;
    begin(e, mtime, zip64, header);
    e.crc = crc32(0, data, size);
    put(data, size);
    finish(e, zip64, size);
}

void ZipWriter::add_file(nb::handle path, const std::string &name) {
    nb::object fspath = nb::module_::import_("os").attr("fspath")(path);
    Input in;
    Stat st{};
#ifdef _WIN32
    PyObject *decoded = nullptr;
    if (!PyUnicode_FSDecoder(fspath.ptr(), &decoded))
        throw nb::python_error();
    nb::object text = nb::steal(decoded);
    wchar_t *wide = PyUnicode_AsWideCharString(text.ptr(), nullptr);
    if (!wide)
        throw nb::python_error();
    errno = 0;
    in.fd = _wopen(wide, _O_RDONLY | _O_BINARY);
    int err = errno;
    PyMem_Free(wide);
    if (in.fd < 0)
        raise_errno(err, fspath);
    if (_fstat64(in.fd, &st) != 0)
        raise_errno(errno, fspath);
#else
    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(fspath.ptr(), &encoded))
        throw nb::python_error();
    nb::object bytes = nb::steal(encoded);
    // Non-blocking, so that a FIFO in the way cannot hang the open; regular files ignore it.
    do {
        in.fd = ::open(PyBytes_AS_STRING(bytes.ptr()), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (in.fd < 0 && errno == EINTR);
    if (in.fd < 0)
        raise_errno(errno, fspath);
    if (::fstat(in.fd, &st) != 0)
        raise_errno(errno, fspath);
#endif
    if ((st.st_mode & S_IFMT) == S_IFDIR)
        raise_errno(EISDIR, fspath);
    if ((st.st_mode & S_IFMT) != S_IFREG) {
        PyErr_Format(PyExc_OSError, "not a regular file: %R", fspath.ptr());
        throw nb::python_error();
    }

    Entry e;
    e.name = name;
    e.mode = static_cast<uint32_t>(st.st_mode) & 0xFFFF;
    uint64_t announced = static_cast<uint64_t>(st.st_size);
    bool zip64 = announced + announced / 16 > kZip64Limit;
    size_t header = 0;
    begin(e, static_cast<std::time_t>(st.st_mtime), zip64, header);

    // Move the bytes without the interpreter's lock; errors are raised once it is back.
    uint64_t written = 0;
    uint32_t crc = 0;
    int read_error = 0, write_error = 0;
    {
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBlock]);
        nb::gil_scoped_release release;
        for (;;) {
#ifdef _WIN32
            int n = _read(in.fd, buffer.get(), static_cast<unsigned>(kBlock));
#else
            ssize_t n = ::read(in.fd, buffer.get(), kBlock);
#endif
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                read_error = errno ? errno : EIO;
                break;
            }
            if (n == 0)
                break;
            crc = crc32(crc, buffer.get(), static_cast<size_t>(n));
            if (std::fwrite(buffer.get(), 1, static_cast<size_t>(n), file_) != static_cast<size_t>(n)) {
                write_error = errno ? errno : EIO;
                break;
            }
            written += static_cast<uint64_t>(n);
        }
    }
    offset_ += written;
    if (read_error)
        raise_errno(read_error, fspath);
    if (write_error)
        fail_output(write_error);
    e.crc = crc;
    finish(e, zip64, written);
}

void ZipWriter::close() {
    if (!file_)
        return;
    uint64_t cd_start = offset_;
    for (const Entry &e : entries_) {
        bool big_size = e.size > kZip64Limit;
        bool big_offset = e.offset > kZip64Limit;
        std::string extra;
        if (big_size || big_offset) {
            std::string fields;
            if (big_size) {
                le64(fields, e.size);
                le64(fields, e.size);
            }
            if (big_offset)
                le64(fields, e.offset);
            le16(extra, 0x0001);
            le16(extra, static_cast<uint16_t>(fields.size()));
            extra += fields;
        }
        bool zip64 = !extra.empty();
        std::string h;
        le32(h, 0x02014b50);
        le16(h, uint16_t((3 << 8) | (zip64 ? 45 : 20)));
        le16(h, zip64 ? 45 : 20);
        le16(h, is_ascii(e.name) ? 0 : 0x800);
        le16(h, 0);
        le16(h, e.time);
        le16(h, e.date);
        le32(h, e.crc);
        le32(h, big_size ? 0xFFFFFFFFu : static_cast<uint32_t>(e.size));
        le32(h, big_size ? 0xFFFFFFFFu : static_cast<uint32_t>(e.size));
        le16(h, static_cast<uint16_t>(e.name.size()));
        le16(h, static_cast<uint16_t>(extra.size()));
        le16(h, 0);  // comment
        le16(h, 0);  // disk
        le16(h, 0);  // internal attributes
        le32(h, e.mode << 16);
        le32(h, big_offset ? 0xFFFFFFFFu : static_cast<uint32_t>(e.offset));
        h += e.name;
        h += extra;
        put(h.data(), h.size());
    }
    uint64_t cd_size = offset_ - cd_start;
    uint64_t count = entries_.size();
    std::string end;
    bool zip64 = count > kZip64CountLimit - 1 || cd_size > kZip64Limit || cd_start > kZip64Limit;
    if (zip64) {
        uint64_t record = offset_;
        le32(end, 0x06064b50);
        le64(end, 44);
        le16(end, (3 << 8) | 45);
        le16(end, 45);
        le32(end, 0);
        le32(end, 0);
        le64(end, count);
        le64(end, count);
        le64(end, cd_size);
        le64(end, cd_start);
        le32(end, 0x07064b50);
        le32(end, 0);
        le64(end, record);
        le32(end, 1);
    }
    le32(end, 0x06054b50);
    le16(end, 0);
    le16(end, 0);
    le16(end, zip64 ? 0xFFFF : static_cast<uint16_t>(count));
    le16(end, zip64 ? 0xFFFF : static_cast<uint16_t>(count));
    le32(end, zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(cd_size));
    le32(end, zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(cd_start));
    le16(end, 0);
    put(end.data(), end.size());
    std::FILE *f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0)
        fail_output(errno);
}

}  // namespace tavro::common
