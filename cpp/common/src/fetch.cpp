#include <tavro/common/errors.hpp>
#include <tavro/common/fetch.hpp>
#include <tavro/common/fs.hpp>
#include <tavro/common/request.hpp>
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

    // A fresh file beside the target, so the final rename stays within one file system; its
    // name's length does not depend on the object's (fs.hpp), and it has the usual bits of a
    // new file, so the renamed download has the mode any other new file would get.
    FreshFile fresh = create_fresh_file(folder, ".part");
    nb::object tmp = fresh.path;
    os.attr("close")(fresh.fd);

    nb::object status;
    bool stored = false;
    auto error = capture([&] {
        nb::object pair = request([&] { return nb::object(manager.attr("download_file")(bucket, key, tmp)); });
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
