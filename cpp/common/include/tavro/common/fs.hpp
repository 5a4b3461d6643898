// Atomic replacement of a file.
//
// A file is rewritten by writing its new content to a temporary file in the same folder and
// renaming that over the target, so that a crash, a full disk or a failing writer never leaves
// a half-written target behind: readers see either the old content or the new one. The
// temporary file is removed on every failure; the error then reaches the caller and the target
// is left as it was.
//
// Paths are anything `os.fspath` accepts (str, bytes, os.PathLike). All file operations go
// through Python's `os` and `open`, so errors are the interpreter's own `OSError` family.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>

namespace tavro::common {

namespace nb = nanobind;

// Writes a new version of the file at `path`. `fill(file)` receives a Python file object made by
// `open(fd, mode, encoding=encoding)` on a fresh temporary file beside the target ("wb": bytes;
// "w": text with the platform's line breaks and, when `encoding` is None, its default
// encoding). When `fill` returns, the file is flushed, synced to disk, closed and renamed over
// `path`. An existing target keeps its permission bits; a new one gets the usual ones of a
// freshly created file. A symbolic link at `path` is followed: the file it points to is
// replaced, as an in-place write would do. An existing file that cannot be opened for writing
// raises the error of that opening and stays as it is; a target that is no regular file (a
// device, a pipe) is written in place, without a temporary file.
void replace_file(nb::handle path, const std::function<void(nb::handle file)> &fill,
                  const char *mode = "wb", nb::handle encoding = nb::none());

// `replace_file` with the bytes-like object `data` as the whole new content.
void replace_file_bytes(nb::handle path, nb::handle data);

// A new empty file in `folder` (an `os.fspath` result; bytes get a bytes name) named
// ".tavro-<16 hex digits>" + `suffix`: the name's length does not depend on the file it stands in
// for, so a target whose name takes the file system's whole limit still gets one. Opened with
// `os.open(path, O_WRONLY | O_CREAT | O_EXCL | extra_flags, 0o666)` (the usual bits of a new
// file: 0666 less the umask); a name already taken is drawn again. Returns the path and the
// open descriptor (an int object), which the caller closes.
struct FreshFile {
    nb::object path;
    nb::object fd;
};
FreshFile create_fresh_file(nb::handle folder, const char *suffix, int extra_flags = 0);

// Opens `path` (an `os.fspath` result: str or bytes) with the C library's `open` and `flags`
// (close-on-exec, binary on Windows, mode 0666 less the umask for a new file); -1 with errno set
// on failure. A path that cannot be converted raises the interpreter's error.
int open_path(nb::handle path, int flags);

}  // namespace tavro::common
