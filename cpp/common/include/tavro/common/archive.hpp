// Unpacking of tar, zip and bzip2 files into a folder, and a small binary file writer.
//
// The unpackers read the formats with the interpreter's own `tarfile`, `zipfile` and `bz2`
// readers and write the files themselves. Archives come from the network, so `un_tar` checks
// every member before anything of it is written: nothing may land outside the target folder,
// neither by its name nor through a link (links already written by the same archive count),
// device and FIFO members are refused, stored owners are never applied and the setuid,
// setgid and sticky bits of stored modes are cleared. A link that a later link (of the same
// archive or of the next one unpacked there) makes lead outside is removed when the call ends,
// which then raises, so no link out of the folder stays for a later unpack to write through.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdio>

namespace tavro::common {

namespace nb = nanobind;

// `un_tar(file_name, data_dir)`: every member of a tar archive (gzip, bzip2, xz or no
// compression) written under `data_dir`, created as members need it.
void un_tar(nb::handle file_name, nb::handle data_dir);

// `un_zip(file_name, data_dir)`: `data_dir` created when missing, then every member of the zip
// archive extracted into it in the order of its name list.
void un_zip(nb::handle file_name, nb::handle data_dir);

// `un_bz(file_name, data_dir)`: the bzip2-compressed `file_name` decompressed into `data_dir`
// under the part of its base name before the first ".". When that output path is the input
// file itself, the data goes to a temporary file beside it that then replaces it.
void un_bz(nb::handle file_name, nb::handle data_dir);

// A file opened for writing bytes (created, or emptied when it exists). Failures raise the
// OSError subclass that Python's `open` raises, with the path as its filename.
class BinaryWriter {
public:
    explicit BinaryWriter(nb::handle path);
    ~BinaryWriter();
    BinaryWriter(const BinaryWriter &) = delete;
    BinaryWriter &operator=(const BinaryWriter &) = delete;

    void write(const void *data, size_t size);
    // Flushes and closes; raises OSError when the data could not be written out.
    void close();

private:
    [[noreturn]] void fail(int err);
    nb::object path_;
    std::FILE *file_ = nullptr;
};

// Writes `data` (bytes-like) as the whole content of `path`.
void write_file(nb::handle path, const char *data, size_t size);

}  // namespace tavro::common
