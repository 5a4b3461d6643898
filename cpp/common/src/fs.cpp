#include <tavro/common/errors.hpp>
#include <tavro/common/fs.hpp>
#include <tavro/common/pyutil.hpp>

#include <cerrno>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tavro::common {

namespace {

// `text` in the type of `like` (bytes paths get bytes parts, as os.path requires).
nb::object same_kind(nb::handle os, nb::handle like, const char *text) {
    nb::object s = nb::str(text);
    if (PyBytes_Check(like.ptr()))
        return os.attr("fsencode")(s);
    return s;
}

}  // namespace

FreshFile create_fresh_file(nb::handle folder, const char *suffix, int extra_flags) {
    nb::object os = nb::module_::import_("os");
    nb::object os_path = os.attr("path");
    int flags = nb::cast<int>(os.attr("O_WRONLY")) | nb::cast<int>(os.attr("O_CREAT")) |
                nb::cast<int>(os.attr("O_EXCL")) | extra_flags;
    FreshFile made;
    for (int attempt = 0;; ++attempt) {
        nb::object token = os.attr("urandom")(8).attr("hex")();
        std::string name = ".tavro-" + utf8(token) + suffix;
        made.path = os_path.attr("join")(folder, same_kind(os, folder, name.c_str()));
        auto taken = capture([&] { made.fd = os.attr("open")(made.path, flags, 0666); });
        if (!taken)
            return made;
        if (attempt >= 100 || !matches(*taken, PyExc_FileExistsError))
            throw std::move(*taken);
    }
}

void replace_file(nb::handle path, const std::function<void(nb::handle file)> &fill,
                  const char *mode, nb::handle encoding) {
    nb::object os = nb::module_::import_("os");
    nb::object os_path = os.attr("path");

    nb::object target = os.attr("fspath")(path);
    // Writing through a link replaces the file it points to, not the link.
    if (truthy(os_path.attr("islink")(target)))
        target = os_path.attr("realpath")(target);
    nb::object folder = os_path.attr("dirname")(target);

    int binary = nb::hasattr(os, "O_BINARY") ? nb::cast<int>(os.attr("O_BINARY")) : 0;
    int write_only = nb::cast<int>(os.attr("O_WRONLY")) | binary;

    nb::object st;
    auto absent = capture([&] { st = os.attr("stat")(target); });
    if (absent && !matches(*absent, PyExc_FileNotFoundError))
        throw std::move(*absent);
    if (st.is_valid()) {
        if (!truthy(lookup("stat", "S_ISREG")(nb::object(st.attr("st_mode"))))) {
            // A device, a pipe or a folder: renaming over it would replace the node itself, so
            // it is written in place (a folder fails here with the usual IsADirectoryError).
            nb::object file = lookup("builtins", "open")(target, mode, nb::arg("encoding") = encoding);
            closing(file, [&] { fill(file); });
            return;
        }
        // A file that may not be written keeps failing as an in-place write would, rather
        // than being replaced behind its permissions.
        os.attr("close")(os.attr("open")(target, write_only));
    }

    FreshFile fresh = create_fresh_file(folder, ".tmp", binary);
    nb::object tmp = fresh.path, fd = fresh.fd;

    // The descriptor stays ours (closefd=False), so that it is closed exactly once whatever fails.
    nb::object file;
    bool fd_open = true;
    std::exception_ptr failed = capture_any([&] {
        // Keep the permission bits of the file being replaced (best effort, as a file system
        // may not support them); a new file keeps those that os.open gave it.
        quietly([&] {
            nb::object st = os.attr("stat")(target);
            nb::object bits = lookup("stat", "S_IMODE")(nb::object(st.attr("st_mode")));
            os.attr("chmod")(tmp, bits);
        });
        file = lookup("builtins", "open")(fd, mode, nb::arg("encoding") = encoding,
                                          nb::arg("closefd") = false);
        fill(file);
        file.attr("flush")();
        os.attr("fsync")(fd);
        file.attr("close")();
        fd_open = false;
        os.attr("close")(fd);
        os.attr("replace")(tmp, target);
    });
    if (failed) {
        if (file.is_valid())
            quietly([&] { file.attr("close")(); });
        if (fd_open)
            quietly([&] { os.attr("close")(fd); });
        quietly([&] { os.attr("unlink")(tmp); });
        std::rethrow_exception(failed);
    }
}

void replace_file_bytes(nb::handle path, nb::handle data) {
    replace_file(path, [&](nb::handle file) { file.attr("write")(data); }, "wb");
}

int open_path(nb::handle path, int flags) {
#ifdef _WIN32
    PyObject *decoded = nullptr;
    if (!PyUnicode_FSDecoder(path.ptr(), &decoded))
        throw nb::python_error();
    nb::object text = nb::steal(decoded);
    wchar_t *wide = PyUnicode_AsWideCharString(text.ptr(), nullptr);
    if (!wide)
        throw nb::python_error();
    errno = 0;
    int fd = _wopen(wide, flags | _O_BINARY | _O_NOINHERIT, 0666);
    int err = errno;
    PyMem_Free(wide);
    errno = err;
    return fd;
#else
    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded))
        throw nb::python_error();
    nb::object bytes = nb::steal(encoded);
    int fd;
    do {
        fd = ::open(PyBytes_AS_STRING(bytes.ptr()), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
#endif
}

}  // namespace tavro::common
