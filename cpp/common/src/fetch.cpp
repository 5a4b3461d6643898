#include <tavro/common/errors.hpp>
#include <tavro/common/fetch.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/reply.hpp>

namespace tavro::common {

nb::object fetch_with(nb::handle manager, nb::handle bucket, nb::handle key, nb::handle target) {
    nb::object os = nb::module_::import_("os");
    nb::object os_path = os.attr("path");
    nb::object path = os.attr("fspath")(target);
    nb::object folder = os_path.attr("dirname")(path);
    if (!truthy(folder))
        folder = PyBytes_Check(path.ptr()) ? nb::object(nb::bytes(".")) : nb::object(nb::str("."));

    // A fresh name beside the target (so the final rename stays within one file system),
    // ".tavro-<16 hex digits>.part": its length does not depend on the object's name, so an
    // object whose name takes the file system's whole limit still downloads. Created with the
    // usual bits of a new file (0666 less the umask), so the renamed download has the mode any
    // other new file would get.
    int flags = nb::cast<int>(os.attr("O_WRONLY")) | nb::cast<int>(os.attr("O_CREAT")) |
                nb::cast<int>(os.attr("O_EXCL"));
    nb::object tmp;
    for (int attempt = 0;; ++attempt) {
        nb::object name = add(add(nb::str(".tavro-"), nb::object(os.attr("urandom")(8).attr("hex")())),
                              nb::str(".part"));
        if (PyBytes_Check(folder.ptr()))
            name = os.attr("fsencode")(name);
        tmp = os_path.attr("join")(folder, name);
        nb::object fd;
        auto taken = capture([&] { fd = os.attr("open")(tmp, flags, 0666); });
        if (!taken) {
            os.attr("close")(fd);
            break;
        }
        if (attempt >= 100 || !matches(*taken, PyExc_FileExistsError))
            throw std::move(*taken);
    }

    nb::object status;
    bool stored = false;
    auto error = capture([&] {
        nb::object pair = manager.attr("download_file")(bucket, key, tmp);
        status = status_of(pair);
        if (equals(status, 200)) {
            os.attr("replace")(tmp, path);
            stored = true;
        }
    });
    if (!stored)
        quietly([&] {
            if (truthy(os_path.attr("lexists")(tmp)))
                os.attr("remove")(tmp);
        });
    if (error)
        throw std::move(*error);
    return status;
}

}  // namespace tavro::common
