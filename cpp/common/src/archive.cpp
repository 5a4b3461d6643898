#include <tavro/common/archive.hpp>
#include <tavro/common/errors.hpp>
#include <tavro/common/fs.hpp>
#include <tavro/common/pyutil.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tavro::common {

using namespace nb::literals;

namespace {

nb::object osmod() { return nb::module_::import_("os"); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// BinaryWriter

BinaryWriter::BinaryWriter(nb::handle path) {
    path_ = nb::borrow(path);
#ifdef _WIN32
    int fd = open_path(path, _O_WRONLY | _O_CREAT | _O_TRUNC);
    if (fd < 0)
        fail(errno ? errno : EINVAL);
    file_ = ::_fdopen(fd, "wb");
    if (!file_) {
        int err = errno;
        ::_close(fd);
        fail(err);
    }
#else
    int fd = open_path(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0)
        fail(errno);
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
        int err = errno;
        ::close(fd);
        fail(err);
    }
#endif
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 18);
}

BinaryWriter::~BinaryWriter() {
    if (file_)
        std::fclose(file_);
}

void BinaryWriter::fail(int err) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_.ptr());
    throw nb::python_error();
}

void BinaryWriter::write(const void *data, size_t size) {
    if (!size)
        return;
    if (std::fwrite(data, 1, size, file_) != size) {
        int err = errno ? errno : EIO;
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
}

void BinaryWriter::close() {
    if (!file_)
        return;
    std::FILE *f = file_;
    file_ = nullptr;
    errno = 0;
    if (std::fclose(f) != 0) {
        int err = errno ? errno : EIO;
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
}

void write_file(nb::handle path, const char *data, size_t size) {
    BinaryWriter out(path);
    out.write(data, size);
    out.close();
}

// ---------------------------------------------------------------------------------------------
// un_tar

namespace {

struct TarContext {
    nb::object tarfile, os, path;
    nb::object dest;       // data_dir as given
    nb::object dest_real;  // its real path, links resolved

    // True when the real path `real` is `dest_real` or lies below it.
    bool inside(nb::handle real) const {
        nb::object common;
        auto apart = capture([&] { common = path.attr("commonpath")(nb::make_tuple(dest_real, real)); });
        if (apart) {
            // Paths on different drives, or one absolute and one relative.
            if (matches(*apart, PyExc_ValueError))
                return false;
            throw std::move(*apart);
        }
        return common.equal(dest_real);
    }

    [[noreturn]] void refuse(const char *error, nb::handle member, nb::handle where,
                             const char *message) const {
        nb::object cls = nb::getattr(tarfile, error, nb::none());
        if (!cls.is_none()) {
            nb::object exc = where.is_valid() ? cls(member, where) : cls(member);
            PyErr_SetObject(cls.ptr(), exc.ptr());
            throw nb::python_error();
        }
        std::string text = std::string(message) + ": " + utf8(nb::str(nb::object(member.attr("name"))));
        raise(tarfile.attr("ExtractError").ptr(), text);
    }
};

// Stored permission bits without setuid, setgid and sticky; failures to apply them are ignored,
// as for the times.
void apply_attrs(const TarContext &c, nb::handle target, nb::handle mode, nb::handle mtime) {
    if (!mode.is_none()) {
        quietly([&] {
            nb::object bits = nb::steal(PyNumber_And(mode.ptr(), nb::int_(0777).ptr()));
            if (!bits.is_valid())
                throw nb::python_error();
            c.os.attr("chmod")(target, bits);
        });
    }
    if (!mtime.is_none())
        quietly([&] { c.os.attr("utime")(target, nb::make_tuple(mtime, mtime)); });
}

// Copies what `src.read(piece)` gives, until it gives nothing, into `out`.
void copy_stream(nb::handle src, BinaryWriter &out, Py_ssize_t piece) {
    nb::object read = src.attr("read");
    nb::int_ size(piece);
    for (;;) {
        nb::object data = read(size);
        char *buf = nullptr;
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(data.ptr(), &buf, &n) < 0)
            throw nb::python_error();
        if (n == 0)
            break;
        out.write(buf, static_cast<size_t>(n));
    }
}

void copy_member_data(nb::handle tf, nb::handle member, nb::handle target) {
    nb::object src = tf.attr("extractfile")(member);
    BinaryWriter out(target);
    std::exception_ptr failed = capture_any([&] { copy_stream(src, out, 1 << 20); });
    if (failed) {
        quietly([&] { src.attr("close")(); });
        std::rethrow_exception(failed);
    }
    src.attr("close")();
    out.close();
}

struct PendingDir {
    std::string name;
    nb::object member, target, mode, mtime;
};

// The symbolic links under the target folder whose real path lies outside it. The walk does
// not follow links, so it stays inside the folder.
nb::object links_outside(const TarContext &c) {
    nb::object found = nb::module_::import_("builtins").attr("set")();
    if (!truthy(c.path.attr("isdir")(c.dest)))
        return found;
    nb::object add = found.attr("add");
    nb::object entries = c.os.attr("walk")(c.dest);
    for (nb::handle entry : entries) {
        nb::object root = getitem(entry, nb::int_(0));
        for (int k = 1; k <= 2; ++k) {
            nb::object names = getitem(entry, nb::int_(k));
            for (nb::handle name : names) {
                nb::object full = c.path.attr("join")(root, name);
                if (truthy(c.path.attr("islink")(full)) && !c.inside(c.path.attr("realpath")(full)))
                    add(full);
            }
        }
    }
    return found;
}

// A link checked when it was made can lead elsewhere once a link it passes through is made
// or replaced later (by this archive or the next one unpacked here). Removes every link that
// leads outside the target folder now and did not before the call; raises at the first one.
void sweep_links(const TarContext &c, nb::handle outside_before, nb::handle made) {
    nb::object now = nb::module_::import_("builtins").attr("sorted")(links_outside(c));
    nb::object first, first_real;
    for (nb::handle link : now) {
        if (contains(outside_before, link))
            continue;
        nb::object real = c.path.attr("realpath")(link);
        c.os.attr("unlink")(link);
        if (!first.is_valid()) {
            first = nb::borrow(link);
            first_real = real;
        }
    }
    if (!first.is_valid())
        return;
    nb::object member = made.attr("get")(c.path.attr("normpath")(first));
    if (!member.is_none())
        c.refuse("LinkOutsideDestinationError", member, first_real, "link outside the target folder");
    raise(c.tarfile.attr("ExtractError").ptr(),
          "link outside the target folder: " + utf8(nb::str(first)));
}

void extract_member(const TarContext &c, nb::handle tf, nb::handle member,
                    std::vector<PendingDir> &dirs, nb::handle made) {
    const nb::object &p = c.path;
    nb::object name = member.attr("name");

    // Where the member goes: never above the target folder, by its name or through links
    // written before it (the real path resolves them).
    if (truthy(p.attr("isabs")(name)) || truthy(getitem(p.attr("splitdrive")(name), nb::int_(0))))
        c.refuse("AbsolutePathError", member, nb::handle(), "member with an absolute name");
    nb::object target = p.attr("join")(c.dest, name);
    target = target.attr("rstrip")("/").attr("replace")("/", nb::object(c.os.attr("sep")));
    if (!truthy(target))
        target = c.dest;
    nb::object real = p.attr("realpath")(target);
    if (!c.inside(real))
        c.refuse("OutsideDestinationError", member, real, "member outside the target folder");

    bool is_sym = truthy(member.attr("issym")());
    bool is_lnk = truthy(member.attr("islnk")());
    if (truthy(member.attr("ischr")()) || truthy(member.attr("isblk")()) ||
        truthy(member.attr("isfifo")()))
        c.refuse("SpecialFileError", member, nb::handle(), "device or FIFO member");

    nb::object link_target;
    if (is_sym || is_lnk) {
        nb::object linkname = member.attr("linkname");
        if (is_sym)
            link_target = p.attr("join")(p.attr("dirname")(target), linkname);
        else
            link_target = p.attr("join")(c.dest, linkname);
        nb::object link_real = p.attr("realpath")(link_target);
        if (!c.inside(link_real))
            c.refuse("LinkOutsideDestinationError", member, link_real, "link outside the target folder");
    }

    nb::object upper = p.attr("dirname")(target);
    if (truthy(upper) && !truthy(p.attr("exists")(upper)))
        c.os.attr("makedirs")(upper);

    if (truthy(member.attr("isdir")())) {
        if (!truthy(p.attr("isdir")(target)))
            c.os.attr("mkdir")(target, nb::int_(0700));
        dirs.push_back({utf8(nb::str(name)), nb::borrow(member), target, member.attr("mode"), member.attr("mtime")});
        return;
    }
    if (is_sym) {
        if (truthy(p.attr("lexists")(target)))
            c.os.attr("unlink")(target);
        auto refused = capture([&] {
            c.os.attr("symlink")(nb::object(member.attr("linkname")), target);
            setitem(made, p.attr("normpath")(target), member);
        });
        if (refused) {
            // Where links cannot be made (rights on Windows, some file systems), a link to a
            // file already written becomes a copy of it.
            if (!matches(*refused, PyExc_OSError) || !truthy(p.attr("isfile")(link_target)))
                throw std::move(*refused);
            nb::module_::import_("shutil").attr("copyfile")(link_target, target);
        }
        return;
    }
    if (is_lnk) {
        if (!truthy(p.attr("isfile")(link_target)))
            raise(c.tarfile.attr("ExtractError").ptr(), "unable to resolve link inside archive");
        if (truthy(p.attr("lexists")(target)))
            c.os.attr("unlink")(target);
        auto refused = capture([&] { c.os.attr("link")(link_target, target); });
        if (refused) {
            if (!matches(*refused, PyExc_OSError))
                throw std::move(*refused);
            nb::module_::import_("shutil").attr("copyfile")(link_target, target);
        }
    } else {
        // Regular files, and members of types the reader does not know, which it reads as files.
        copy_member_data(tf, member, target);
    }
    apply_attrs(c, target, member.attr("mode"), member.attr("mtime"));
}

}  // namespace

void un_tar(nb::handle file_name, nb::handle data_dir) {
    TarContext c;
    c.tarfile = nb::module_::import_("tarfile");
    c.os = osmod();
    c.path = c.os.attr("path");
    nb::object tf = c.tarfile.attr("open")(file_name);
    nb::object outside_before;
    nb::dict made;  // normalised path of each link made -> its member
    std::exception_ptr failed = capture_any([&] {
        c.dest = nb::borrow(data_dir);
        c.dest_real = c.path.attr("realpath")(data_dir);
        outside_before = links_outside(c);
        std::vector<PendingDir> dirs;
        nb::object it = nb::steal(PyObject_GetIter(tf.ptr()));
        if (!it.is_valid())
            throw nb::python_error();
        for (;;) {
            nb::object member = nb::steal(PyIter_Next(it.ptr()));
            if (!member.is_valid()) {
                if (PyErr_Occurred())
                    throw nb::python_error();
                break;
            }
            extract_member(c, tf, member, dirs, made);
        }
        // Folders get their times and modes once everything inside them is written, deepest
        // first.
        std::stable_sort(dirs.begin(), dirs.end(),
                         [](const PendingDir &a, const PendingDir &b) { return a.name > b.name; });
        // A link replaced by a later member may have moved where a folder's path leads, so each
        // path is checked again before its mode and times are applied.
        for (const PendingDir &d : dirs) {
            nb::object real = c.path.attr("realpath")(d.target);
            if (!c.inside(real))
                c.refuse("OutsideDestinationError", d.member, real, "member outside the target folder");
            apply_attrs(c, d.target, d.mode, d.mtime);
        }
        sweep_links(c, outside_before, made);
    });
    if (failed) {
        if (outside_before.is_valid())
            quietly([&] { sweep_links(c, outside_before, made); });
        quietly([&] { tf.attr("close")(); });
        std::rethrow_exception(failed);
    }
    tf.attr("close")();
}

// ---------------------------------------------------------------------------------------------
// un_zip

void un_zip(nb::handle file_name, nb::handle data_dir) {
    nb::object zipfile = nb::module_::import_("zipfile");
    nb::object zf = zipfile.attr("ZipFile")(file_name);
    std::exception_ptr failed = capture_any([&] {
        nb::object os = osmod();
        if (!truthy(os.attr("path").attr("exists")(data_dir)))
            os.attr("makedirs")(data_dir);
        nb::object names = zf.attr("namelist")();
        nb::object extract = zf.attr("extract");
        for (nb::handle name : names)
            extract(name, data_dir);
    });
    if (failed) {
        quietly([&] { zf.attr("close")(); });
        std::rethrow_exception(failed);
    }
    zf.attr("close")();
}

// ---------------------------------------------------------------------------------------------
// un_bz

void un_bz(nb::handle file_name, nb::handle data_dir) {
    nb::object os = osmod();
    nb::object p = os.attr("path");
    nb::object base = p.attr("basename")(file_name);
    nb::object stem = getitem(base.attr("split")("."), nb::int_(0));
    nb::object out_path = p.attr("join")(data_dir, stem);

    // Decompressing onto the input itself would empty it before it is read: write beside it
    // and put the result in its place at the end. The temporary name's length does not depend
    // on the file's, so a name at the file system's limit still works.
    nb::object tmp_path;
    if (truthy(p.attr("isfile")(out_path)) && truthy(p.attr("exists")(file_name)) &&
        truthy(p.attr("samefile")(out_path, file_name))) {
        FreshFile fresh = create_fresh_file(p.attr("dirname")(p.attr("abspath")(out_path)), ".part");
        os.attr("close")(fresh.fd);
        tmp_path = fresh.path;
        quietly([&] { nb::module_::import_("shutil").attr("copymode")(file_name, tmp_path); });
    }

    nb::handle target = tmp_path.is_valid() ? nb::handle(tmp_path) : nb::handle(out_path);
    std::exception_ptr failed = capture_any([&] {
        BinaryWriter out(target);
        nb::object src;
        std::exception_ptr unread = capture_any([&] {
            src = nb::module_::import_("bz2").attr("BZ2File")(file_name, "rb");
            copy_stream(src, out, 102400);
        });
        if (unread) {
            if (src.is_valid())
                quietly([&] { src.attr("close")(); });
            quietly([&] { out.close(); });
            std::rethrow_exception(unread);
        }
        src.attr("close")();
        out.close();
        if (tmp_path.is_valid())
            os.attr("replace")(tmp_path, out_path);
    });
    if (failed) {
        if (tmp_path.is_valid())
            quietly([&] { os.attr("unlink")(tmp_path); });
        std::rethrow_exception(failed);
    }
}

}  // namespace tavro::common
