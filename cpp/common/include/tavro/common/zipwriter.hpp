// Writing zip archives with stored (uncompressed) entries.
//
// Entries are read straight into a large output buffer behind their local headers, the CRC-32
// taken on the way, and each header filled in once its data is through (in the buffer, or in the
// file when the data outgrew the buffer). ZIP64 fields are used where a size, an offset or the
// entry count outgrows the classic ones. Each entry records its name ("/"-separated, flagged as
// UTF-8 when it is valid non-ASCII UTF-8), size, CRC-32, modification time (local time, clamped to
// 1980-01-01 .. 2107-12-31, the range a zip time can show) and the file's mode bits, as Python's
// `zipfile` writes them, so any zip reader extracts them.
//
// Two levels:
// - `add_file`, `add_bytes` and `close` take and raise Python errors; `add_file` moves the bytes
//   with the interpreter's lock released.
// - `add_open`, `finish` and `is_archive(const FileStat &)` never touch the interpreter, so a
//   caller may run a whole walk with the lock released; they return a `ZipFailure` in place of
//   raising, which `raise_zip_failure` turns into the Python error once the lock is back.
//
// Fork safety: nothing here that runs without the interpreter lock takes a lock of the C library
// that a fork leaves held in the child (CPython forks holding the interpreter lock, so work done
// while it is held is safe). Local time is such a thing: the C library converts under a time-zone
// lock. So an entry's local header is begun with the first zip date, and its time is converted
// by `stamp_times` with the interpreter lock held, as `time.localtime` converts it for `zipfile`,
// TZ and daylight saving as the process has them; the converted times go into the local headers
// while these are still in the buffer (written with it), or into the file where the buffer went
// out first. A caller of the lock-free level takes the lock back for `stamp_times` whenever
// `times_due` says so (once per half buffer or a few hundred entries) and before `finish`.
#pragma once

#include <nanobind/nanobind.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro::common {

namespace nb = nanobind;

// CRC-32 (the zip and zlib polynomial) of `size` bytes, continuing from `crc` (0 to start);
// carry-less multiplication where the processor has it.
uint32_t crc32(uint32_t crc, const void *data, size_t size);

#ifdef _WIN32
using FileStat = struct _stat64;
#else
using FileStat = struct stat;
#endif

// A failure met without the interpreter's lock.
struct ZipFailure {
    int err = 0;          // errno value (raised as OSError with `path` as the file name)
    std::string path;     // the file concerned, file-system bytes
    std::string message;  // set in place of `err` for an entry that outgrew its classic header
                          // (raised as zipfile.LargeZipFile)
};

// Raises `failure` as the interpreter's error.
[[noreturn]] void raise_zip_failure(const ZipFailure &failure);

class ZipWriter {
public:
    // Creates the archive at `path` (anything `os.fspath` accepts), or writes over the file there
    // (cut at the archive's end when it is closed, or dropped). Failing to open raises OSError
    // with the path as the file name.
    explicit ZipWriter(nb::handle path);
    // Closes the file without a central directory when `close`/`finish` was never reached (cut
    // after what was written).
    ~ZipWriter();
    ZipWriter(const ZipWriter &) = delete;
    ZipWriter &operator=(const ZipWriter &) = delete;

    // Adds the regular file at `path` under the entry name `name`. A file that cannot be read to
    // its end leaves no entry behind and raises.
    void add_file(nb::handle path, const std::string &name);

    // Adds `size` bytes under `name`, with the given modification time and mode bits.
    void add_bytes(const std::string &name, const void *data, size_t size, std::time_t mtime,
                   unsigned mode = 0100644);

    // Whether `path` names the archive file itself (same device and inode).
    bool is_archive(nb::handle path) const;

    // Writes the central directory and closes the file; later calls do nothing.
    void close();

    // Converts the modification times of the entries added since the last call into zip times
    // (local time). With the interpreter lock held: never from the lock-free level.
    void stamp_times();

    // Lock-free level. Adds the regular file open as `fd` (read from its current position to the
    // end; the caller closes it) with the status `st`, under `name`; `path` only names it in a
    // failure. A regular file opened with O_NONBLOCK is read blocking where its file system
    // refuses to read it otherwise; anything else (`st` not S_IFREG) is never switched to
    // blocking reads, so a read that would wait (EAGAIN) is a failure. Its time waits for
    // `stamp_times`.
    std::optional<ZipFailure> add_open(int fd, const FileStat &st, const std::string &path, std::string name);
    // Whether entries wait for `stamp_times` and their headers would soon leave the buffer: the
    // lock-free caller then takes the lock back for it before it adds more.
    bool times_due() const;
    // Writes the central directory and closes the file (every time converted: `stamp_times`);
    // later calls do nothing.
    std::optional<ZipFailure> finish();
    // Whether `st` is the status of the archive file itself.
    bool is_archive(const FileStat &st) const;

    size_t entries() const { return entries_.size(); }

private:
    struct Entry {
        std::string name;
        uint32_t crc = 0;
        uint64_t size = 0;
        uint64_t offset = 0;
        std::time_t mtime = 0;      // the file's modification time
        uint16_t date = 0, time = 0;  // converted by `stamp_times`
        uint32_t mode = 0;
        bool utf8 = false;
        bool zip64_local = false;
    };

    uint64_t pos() const { return flushed_ + used_; }
    std::optional<ZipFailure> write(const void *data, size_t size);
    std::optional<ZipFailure> flush();
    std::optional<ZipFailure> patch(uint64_t at, const unsigned char *data, size_t size);
    // Writes the times `stamp_times` converted into their local headers (before the buffer goes
    // out, and at the end).
    std::optional<ZipFailure> write_times();
    // Starts entry `e` (local header); `announced` is the size expected.
    std::optional<ZipFailure> begin(Entry &e, std::time_t mtime, uint64_t announced);
    // Fills in the CRC and sizes of `e` once `size` bytes of data followed its header.
    std::optional<ZipFailure> end(Entry &e, uint32_t crc, uint64_t size, const std::string &path);
    // Forgets the entry begun at `offset`: the archive ends before it.
    void drop_from(uint64_t offset);

    int fd_ = -1;
    nb::object path_;          // as given to `os.fspath`, for errors raised here
    std::string path_bytes_;   // file-system bytes, for failures
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
    std::unique_ptr<unsigned char[]> buf_;
    size_t used_ = 0;
    uint64_t flushed_ = 0;
    std::vector<Entry> entries_;
    size_t stamped_ = 0;  // entries whose time is converted
    size_t written_ = 0;  // entries whose local header holds it
};

}  // namespace tavro::common
