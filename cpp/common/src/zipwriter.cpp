#include <tavro/common/errors.hpp>
#include <tavro/common/fs.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/threads.hpp>
#include <tavro/common/zipwriter.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TAVRO_CRC_CLMUL 1
#include <immintrin.h>
#endif
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tavro::common {

namespace {

// Sizes and offsets above this go into ZIP64 fields (some readers take the classic fields as
// signed, so the limit is the one Python's zipfile uses).
constexpr uint64_t kZip64Limit = (uint64_t(1) << 31) - 1;
constexpr size_t kCountLimit = 0xFFFF;
constexpr size_t kBuffer = size_t(4) << 20;
// 1980-01-01, the first day a zip date can show: what a local header holds until its entry's
// time is converted.
constexpr uint16_t kFirstDate = (1 << 5) | 1;
// A lock-free caller hands the lock back for `stamp_times` once this many entries wait for their
// times, or once they fill half the buffer: their headers are then written with the buffer,
// not one at a time into the file.
constexpr size_t kUnstampedLimit = 256;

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

// Made when the library loads (with the interpreter lock held), never on first use: a guard of a
// first-use initialisation that a fork finds held would keep the child waiting.
const CrcTables kCrcTables;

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

void put16_at(unsigned char *p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>(v >> 8);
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

// DOS date and time of `t` in local time, clamped to 1980-01-01 00:00 .. 2107-12-31 23:59:58.
// The C library converts under a time-zone lock of its own, which a fork made while another
// thread holds it leaves held in the child for good: called with the interpreter lock held only
// (CPython forks holding it), as `time.localtime` converts for `zipfile`.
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
        date = (1 << 5) | 1;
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

// Raw file calls, the same on every host.
#ifdef _WIN32
long long read_some(int fd, void *buf, size_t n) { return _read(fd, buf, static_cast<unsigned>(std::min<size_t>(n, 1u << 30))); }
long long write_at(int fd, const void *buf, size_t n, uint64_t at) {
    if (_lseeki64(fd, static_cast<__int64>(at), SEEK_SET) < 0)
        return -1;
    return _write(fd, buf, static_cast<unsigned>(std::min<size_t>(n, 1u << 30)));
}
int truncate_to(int fd, uint64_t size) { return _chsize_s(fd, static_cast<__int64>(size)) == 0 ? 0 : -1; }
int close_fd(int fd) { return _close(fd); }
int stat_fd(int fd, FileStat &st) { return _fstat64(fd, &st); }
#else
long long read_some(int fd, void *buf, size_t n) { return ::read(fd, buf, n); }
long long write_at(int fd, const void *buf, size_t n, uint64_t at) {
    return ::pwrite(fd, buf, n, static_cast<off_t>(at));
}
int truncate_to(int fd, uint64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)); }
int close_fd(int fd) { return ::close(fd); }
int stat_fd(int fd, FileStat &st) { return ::fstat(fd, &st); }
#endif

// Writes all `n` bytes at `at`.
int write_all_at(int fd, const unsigned char *p, size_t n, uint64_t at) {
    while (n) {
        long long k = write_at(fd, p, n, at);
        if (k < 0) {
            if (errno == EINTR)
                continue;
            return errno ? errno : EIO;
        }
        if (k == 0)
            return EIO;
        p += k;
        n -= static_cast<size_t>(k);
        at += static_cast<uint64_t>(k);
    }
    return 0;
}

std::string fs_bytes(nb::handle path) {
    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded))
        throw nb::python_error();
    nb::object bytes = nb::steal(encoded);
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

[[noreturn]] void raise_errno(int err, nb::handle path) {
    errno = err ? err : EIO;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw nb::python_error();
}

// An input file, closed on every way out.
struct Input {
    int fd = -1;
    ~Input() {
        if (fd >= 0)
            close_fd(fd);
    }
};

}  // namespace

namespace {

uint32_t crc32_table(uint32_t crc, const unsigned char *p, size_t size) {
    const auto &t = kCrcTables.t;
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

#ifdef TAVRO_CRC_CLMUL
// Carry-less multiplication folding (four 128-bit lanes, then one, then a Barrett reduction) of
// the reflected polynomial; `size` is a multiple of 16 and at least 64. Takes and gives the CRC
// register without the final inversion.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_fold(uint32_t reg, const unsigned char *p, size_t size) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);

    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
    __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
    __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48));
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(reg)));
    p += 64;
    size -= 64;
    while (size >= 64) {
        __m128i x5 = _mm_clmulepi64_si128(x1, k1k2, 0x00);
        __m128i x6 = _mm_clmulepi64_si128(x2, k1k2, 0x00);
        __m128i x7 = _mm_clmulepi64_si128(x3, k1k2, 0x00);
        __m128i x8 = _mm_clmulepi64_si128(x4, k1k2, 0x00);
        x1 = _mm_clmulepi64_si128(x1, k1k2, 0x11);
        x2 = _mm_clmulepi64_si128(x2, k1k2, 0x11);
        x3 = _mm_clmulepi64_si128(x3, k1k2, 0x11);
        x4 = _mm_clmulepi64_si128(x4, k1k2, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)));
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)));
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)));
        p += 64;
        size -= 64;
    }
    // Four lanes into one.
    x1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x11), x2), _mm_clmulepi64_si128(x1, k3k4, 0x00));
    x1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x11), x3), _mm_clmulepi64_si128(x1, k3k4, 0x00));
    x1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x11), x4), _mm_clmulepi64_si128(x1, k3k4, 0x00));
    while (size >= 16) {
        __m128i x5 = _mm_clmulepi64_si128(x1, k3k4, 0x00);
        x1 = _mm_clmulepi64_si128(x1, k3k4, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p))), x5);
        p += 16;
        size -= 16;
    }
    // 128 bits to 64, then Barrett reduction to 32.
    __m128i x2r = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2r);
    x2r = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, low32);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k5, 0x00), x2r);
    x2r = _mm_and_si128(x1, low32);
    x2r = _mm_clmulepi64_si128(x2r, poly, 0x10);
    x2r = _mm_and_si128(x2r, low32);
    x2r = _mm_clmulepi64_si128(x2r, poly, 0x00);
    x1 = _mm_xor_si128(x1, x2r);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool cpu_has_clmul() {
    __builtin_cpu_init();  // may run before libgcc's own constructor
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

// Found when the library loads, like the tables above.
const bool kHasClmul = cpu_has_clmul();
#endif

}  // namespace

uint32_t crc32(uint32_t crc, const void *data, size_t size) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
#ifdef TAVRO_CRC_CLMUL
    if (size >= 64 && kHasClmul) {
        size_t bulk = size & ~size_t(15);
        crc = ~crc32_fold(~crc, p, bulk);
        p += bulk;
        size -= bulk;
    }
#endif
    return crc32_table(crc, p, size);
}

void raise_zip_failure(const ZipFailure &failure) {
    if (!failure.message.empty()) {
        nb::object cls = lookup("zipfile", "LargeZipFile");
        nb::object msg = nb::str(failure.message.c_str());
        PyErr_SetObject(cls.ptr(), msg.ptr());
        throw nb::python_error();
    }
    nb::object path = nb::steal(PyUnicode_DecodeFSDefaultAndSize(failure.path.data(),
                                                                  Py_ssize_t(failure.path.size())));
    if (!path.is_valid())
        PyErr_Clear();
    errno = failure.err ? failure.err : EIO;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.is_valid() ? path.ptr() : Py_None);
    throw nb::python_error();
}

ZipWriter::ZipWriter(nb::handle path) : buf_(new unsigned char[kBuffer]) {
    path_ = nb::module_::import_("os").attr("fspath")(path);
    path_bytes_ = fs_bytes(path_);
    // An archive already there is written over in place and cut at the new end when closed:
    // cheaper than discarding all its pages before the first byte is written.
    fd_ = open_path(path_, O_WRONLY | O_CREAT);
    if (fd_ < 0)
        raise_errno(errno, path_);
    // The archive's identity, so that a walk over its own folder can leave it out.
    FileStat st{};
    if (stat_fd(fd_, st) == 0) {
        device_ = static_cast<uint64_t>(st.st_dev);
        inode_ = static_cast<uint64_t>(st.st_ino);
    }
}

ZipWriter::~ZipWriter() {
    if (fd_ >= 0) {
        (void)flush();
        (void)truncate_to(fd_, flushed_);
        close_fd(fd_);
    }
}

std::optional<ZipFailure> ZipWriter::write(const void *data, size_t size) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    while (size) {
        if (used_ == kBuffer)
            if (auto f = flush())
                return f;
        size_t k = std::min(size, kBuffer - used_);
        std::memcpy(buf_.get() + used_, p, k);
        used_ += k;
        p += k;
        size -= k;
    }
    return std::nullopt;
}

std::optional<ZipFailure> ZipWriter::flush() {
    if (fd_ < 0)
        return ZipFailure{EBADF, path_bytes_, {}};
    if (auto f = write_times())
        return f;
    if (int err = write_all_at(fd_, buf_.get(), used_, flushed_))
        return ZipFailure{err, path_bytes_, {}};
    flushed_ += used_;
    used_ = 0;
    return std::nullopt;
}

std::optional<ZipFailure> ZipWriter::patch(uint64_t at, const unsigned char *data, size_t size) {
    if (at >= flushed_) {
        std::memcpy(buf_.get() + (at - flushed_), data, size);
        return std::nullopt;
    }
    // The header is (partly) in the file already.
    size_t in_file = static_cast<size_t>(std::min<uint64_t>(size, flushed_ - at));
    if (int err = write_all_at(fd_, data, in_file, at))
        return ZipFailure{err, path_bytes_, {}};
    if (in_file < size)
        std::memcpy(buf_.get(), data + in_file, size - in_file);
    return std::nullopt;
}

void ZipWriter::drop_from(uint64_t offset) {
    if (offset >= flushed_) {
        used_ = static_cast<size_t>(offset - flushed_);
    } else {
        used_ = 0;
        flushed_ = offset;
    }
}

std::optional<ZipFailure> ZipWriter::begin(Entry &e, std::time_t mtime, uint64_t announced) {
    if (fd_ < 0)
        return ZipFailure{EBADF, path_bytes_, {}};
    if (e.name.size() > 0xFFFF)
        return ZipFailure{ENAMETOOLONG, e.name, {}};
    e.utf8 = !is_ascii(e.name) && valid_utf8(e.name);
    e.offset = pos();
    e.mtime = mtime;  // converted by `stamp_times`, with the interpreter lock held
    // Room for ZIP64 sizes when the file may outgrow the classic fields while it is read.
    e.zip64_local = static_cast<double>(announced) * 1.05 > static_cast<double>(kZip64Limit);
    std::string h;
    le32(h, 0x04034b50);
    le16(h, e.zip64_local ? 45 : 20);
    le16(h, e.utf8 ? 0x800 : 0);
    le16(h, 0);  // stored
    le16(h, 0);  // time and date: filled in once converted (`write_times`)
    le16(h, kFirstDate);
    le32(h, 0);  // CRC-32 and sizes: filled in by `end`
    le32(h, 0);
    le32(h, 0);
    le16(h, static_cast<uint16_t>(e.name.size()));
    le16(h, e.zip64_local ? 20 : 0);
    h += e.name;
    if (e.zip64_local) {
        le16(h, 0x0001);
        le16(h, 16);
        le64(h, 0);
        le64(h, 0);
    }
    return write(h.data(), h.size());
}

std::optional<ZipFailure> ZipWriter::end(Entry &e, uint32_t crc, uint64_t size, const std::string &path) {
    if (!e.zip64_local && size > kZip64Limit) {
        drop_from(e.offset);
        return ZipFailure{0, path, "File size too large, try using force_zip64"};
    }
    e.crc = crc;
    e.size = size;
    unsigned char fields[12];
    put32_at(fields, crc);
    put32_at(fields + 4, e.zip64_local ? 0xFFFFFFFFu : static_cast<uint32_t>(size));
    put32_at(fields + 8, e.zip64_local ? 0xFFFFFFFFu : static_cast<uint32_t>(size));
    if (auto f = patch(e.offset + 14, fields, sizeof fields))
        return f;
    if (e.zip64_local) {
        unsigned char sizes[16];
        put64_at(sizes, size);
        put64_at(sizes + 8, size);
        if (auto f = patch(e.offset + 30 + e.name.size() + 4, sizes, sizeof sizes))
            return f;
    }
    entries_.push_back(std::move(e));
    return std::nullopt;
}

std::optional<ZipFailure> ZipWriter::add_open(int fd, const FileStat &st, const std::string &path,
                                              std::string name) {
    Entry e;
    e.name = std::move(name);
    e.mode = static_cast<uint32_t>(st.st_mode) & 0xFFFF;
    if (auto f = begin(e, static_cast<std::time_t>(st.st_mtime), static_cast<uint64_t>(st.st_size)))
        return f;
    uint32_t crc = 0;
    uint64_t size = 0;
    for (;;) {
        if (used_ == kBuffer)
            if (auto f = flush())
                return f;
        size_t want = kBuffer - used_;
        long long n = read_some(fd, buf_.get() + used_, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
#ifndef _WIN32
            // Opened without blocking (a FIFO put in a file's place must not hang the open): a
            // file system that honours that for regular files says so here, and such a file is
            // read blocking. Anything else (a pipe with nothing to read) would wait for ever with
            // nothing to interrupt it: a failure like any other.
            if (errno == EAGAIN && (st.st_mode & S_IFMT) == S_IFREG) {
                int flags = ::fcntl(fd, F_GETFL);
                if (flags >= 0 && (flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
                    continue;
                errno = EAGAIN;
            }
#endif
            ZipFailure f{errno ? errno : EIO, path, {}};
            drop_from(e.offset);
            return f;
        }
        if (n == 0)
            break;
        crc = crc32(crc, buf_.get() + used_, static_cast<size_t>(n));
        used_ += static_cast<size_t>(n);
        size += static_cast<uint64_t>(n);
        // A regular file read short at the size it had when it was opened is at its end: no
        // further read to learn so (a file system that reads short elsewhere is read on).
        if (static_cast<size_t>(n) < want && (st.st_mode & S_IFMT) == S_IFREG &&
            size == static_cast<uint64_t>(st.st_size))
            break;
    }
    return end(e, crc, size, path);
}

void ZipWriter::add_bytes(const std::string &name, const void *data, size_t size, std::time_t mtime,
                          unsigned mode) {
    Entry e;
    e.name = name;
    e.mode = mode;
    std::optional<ZipFailure> failure = begin(e, mtime, size);
    if (!failure)
        failure = write(data, size);
    if (!failure)
        failure = end(e, crc32(0, data, size), size, path_bytes_);
    if (!failure)
        stamp_times();
    if (failure)
        raise_zip_failure(*failure);
}

void ZipWriter::add_file(nb::handle path, const std::string &name) {
    nb::object fspath = nb::module_::import_("os").attr("fspath")(path);
    Input in;
    // Non-blocking, so that a FIFO in the way cannot hang the open; regular files ignore it.
#ifdef _WIN32
    in.fd = open_path(fspath, _O_RDONLY);
#else
    in.fd = open_path(fspath, O_RDONLY | O_NONBLOCK);
#endif
    if (in.fd < 0)
        raise_errno(errno, fspath);
    FileStat st{};
    if (stat_fd(in.fd, st) != 0)
        raise_errno(errno, fspath);
    if ((st.st_mode & S_IFMT) == S_IFDIR)
        raise_errno(EISDIR, fspath);
    if ((st.st_mode & S_IFMT) != S_IFREG) {
        PyErr_Format(PyExc_OSError, "not a regular file: %R", fspath.ptr());
        throw nb::python_error();
    }
    std::string source = fs_bytes(fspath);
    std::optional<ZipFailure> failure = unlocked([&] { return add_open(in.fd, st, source, name); });
    if (!failure)
        stamp_times();  // written with the buffer, or by `finish`
    if (failure)
        raise_zip_failure(*failure);
}

bool ZipWriter::is_archive(const FileStat &st) const {
    return inode_ != 0 && static_cast<uint64_t>(st.st_dev) == device_ && static_cast<uint64_t>(st.st_ino) == inode_;
}

bool ZipWriter::is_archive(nb::handle path) const {
    nb::object st;
    auto error = capture([&] { st = nb::module_::import_("os").attr("stat")(path); });
    if (error)
        return false;
    return inode_ != 0 && nb::cast<uint64_t>(nb::object(st.attr("st_dev"))) == device_ &&
           nb::cast<uint64_t>(nb::object(st.attr("st_ino"))) == inode_;
}

void ZipWriter::stamp_times() {
    std::time_t last = 0;
    uint16_t time = 0, date = kFirstDate;
    for (size_t i = stamped_; i < entries_.size(); ++i) {
        Entry &e = entries_[i];
        // Files written together often share their second: converted once.
        if (i == stamped_ || e.mtime != last) {
            dos_time(e.mtime, time, date);
            last = e.mtime;
        }
        e.time = time;
        e.date = date;
    }
    stamped_ = entries_.size();
}

bool ZipWriter::times_due() const {
    if (stamped_ == entries_.size())
        return false;
    return entries_.size() - stamped_ >= kUnstampedLimit || used_ >= kBuffer / 2;
}

std::optional<ZipFailure> ZipWriter::write_times() {
    // Patched in the buffer, or in the file where the buffer went out before the time was known.
    for (; written_ < stamped_; ++written_) {
        const Entry &e = entries_[written_];
        unsigned char fields[4];
        put16_at(fields, e.time);
        put16_at(fields + 2, e.date);
        if (auto f = patch(e.offset + 10, fields, sizeof fields))
            return f;
    }
    return std::nullopt;
}

std::optional<ZipFailure> ZipWriter::finish() {
    if (fd_ < 0)
        return std::nullopt;
    if (auto f = write_times())
        return f;
    uint64_t start = pos();
    for (const Entry &e : entries_) {
        bool big_size = e.size > kZip64Limit;
        bool big_offset = e.offset > kZip64Limit;
        std::string fields;
        if (big_size) {
            le64(fields, e.size);
            le64(fields, e.size);
        }
        if (big_offset)
            le64(fields, e.offset);
        uint16_t version = (e.zip64_local || !fields.empty()) ? 45 : 20;
        std::string h;
        le32(h, 0x02014b50);
        le16(h, uint16_t((3 << 8) | version));
        le16(h, version);
        le16(h, e.utf8 ? 0x800 : 0);
        le16(h, 0);  // stored
        le16(h, e.time);
        le16(h, e.date);
        le32(h, e.crc);
        le32(h, big_size ? 0xFFFFFFFFu : static_cast<uint32_t>(e.size));
        le32(h, big_size ? 0xFFFFFFFFu : static_cast<uint32_t>(e.size));
        le16(h, static_cast<uint16_t>(e.name.size()));
        le16(h, static_cast<uint16_t>(fields.empty() ? 0 : fields.size() + 4));
        le16(h, 0);  // comment
        le16(h, 0);  // disk
        le16(h, 0);  // internal attributes
        le32(h, e.mode << 16);
        le32(h, big_offset ? 0xFFFFFFFFu : static_cast<uint32_t>(e.offset));
        h += e.name;
        if (!fields.empty()) {
            le16(h, 0x0001);
            le16(h, static_cast<uint16_t>(fields.size()));
            h += fields;
        }
        if (auto f = write(h.data(), h.size()))
            return f;
    }
    uint64_t record = pos();
    uint64_t count = entries_.size(), size = record - start, offset = start;
    std::string tail;
    if (count >= kCountLimit || offset > kZip64Limit || size > kZip64Limit) {
        le32(tail, 0x06064b50);
        le64(tail, 44);
        le16(tail, 45);
        le16(tail, 45);
        le32(tail, 0);
        le32(tail, 0);
        le64(tail, count);
        le64(tail, count);
        le64(tail, size);
        le64(tail, offset);
        le32(tail, 0x07064b50);
        le32(tail, 0);
        le64(tail, record);
        le32(tail, 1);
        count = std::min<uint64_t>(count, 0xFFFF);
        size = std::min<uint64_t>(size, 0xFFFFFFFFu);
        offset = std::min<uint64_t>(offset, 0xFFFFFFFFu);
    }
    le32(tail, 0x06054b50);
    le16(tail, 0);
    le16(tail, 0);
    le16(tail, static_cast<uint16_t>(count));
    le16(tail, static_cast<uint16_t>(count));
    le32(tail, static_cast<uint32_t>(size));
    le32(tail, static_cast<uint32_t>(offset));
    le16(tail, 0);  // comment
    if (auto f = write(tail.data(), tail.size()))
        return f;
    if (auto f = flush())
        return f;
    // An entry dropped after part of it reached the file leaves bytes past the end.
    if (truncate_to(fd_, flushed_) != 0 && errno != EINVAL)
        return ZipFailure{errno, path_bytes_, {}};
    int fd = fd_;
    fd_ = -1;
    if (close_fd(fd) != 0)
        return ZipFailure{errno, path_bytes_, {}};
    return std::nullopt;
}

void ZipWriter::close() {
    stamp_times();
    std::optional<ZipFailure> failure = unlocked([&] { return finish(); });
    if (failure)
        raise_zip_failure(*failure);
}

}  // namespace tavro::common
