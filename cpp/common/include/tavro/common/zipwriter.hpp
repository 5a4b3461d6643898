// Writing zip archives with stored (uncompressed) entries.
//
// Entries are copied straight from their files in large blocks, with the CRC-32 computed on the
// way and the interpreter's lock released while the bytes move; ZIP64 fields are used where a
// size, an offset or the entry count outgrows the classic ones. Each entry records its name (UTF-8,
// "/"-separated, flagged as UTF-8 when it is not ASCII), size, CRC-32, modification time (clamped
// to the range a zip time can show) and the file's mode bits, as Python's `zipfile` writes them,
// so any zip reader extracts them.
//
// Paths are anything `os.fspath` accepts. Failures raise the interpreter's OSError subclasses with
// the path as the filename.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace tavro::common {

namespace nb = nanobind;

// CRC-32 (the zip and zlib polynomial) of `size` bytes, continuing from `crc` (0 to start).
uint32_t crc32(uint32_t crc, const void *data, size_t size);

class ZipWriter {
public:
    // Creates the archive at `path`, or empties it when it exists.
    explicit ZipWriter(nb::handle path);
    // Closes the file without a central directory when `close` was never reached; callers
    // that want a readable archive after a failure call `close` themselves.
    ~ZipWriter();
    ZipWriter(const ZipWriter &) = delete;
    ZipWriter &operator=(const ZipWriter &) = delete;

    // Adds the regular file at `path` under the entry name `name`.
    void add_file(nb::handle path, const std::string &name);

    // Adds `size` bytes under `name`, with the given modification time and mode bits.
    void add_bytes(const std::string &name, const void *data, size_t size, std::time_t mtime,
                   unsigned mode = 0100644);

    // Whether `path` names the archive file itself (same device and inode).
    bool is_archive(nb::handle path) const;

    size_t entries() const { return entries_.size(); }

    // Writes the central directory and closes the file; later calls do nothing.
    void close();

private:
    struct Entry {
        std::string name;
        uint32_t crc = 0;
        uint64_t size = 0;
        uint64_t offset = 0;
        uint16_t time = 0;
        uint16_t date = 0;
        uint32_t mode = 0;
    };

    [[noreturn]] void fail_output(int err);
    void put(const void *data, size_t size);
    // Writes the local header of `e`; the CRC and sizes are patched once the data is written.
    void begin(Entry &e, std::time_t mtime, bool zip64, size_t &header_size);
    void finish(Entry &e, bool zip64, uint64_t written);

    nb::object path_;
    std::FILE *file_ = nullptr;
    uint64_t offset_ = 0;
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
    std::vector<Entry> entries_;
};

}  // namespace tavro::common
