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
        folder = nb::str(".");
    nb::object base = os_path.attr("basename")(path);

    nb::object made = lookup("tempfile", "mkstemp")(
        nb::arg("suffix") = ".part", nb::arg("prefix") = add(nb::str("."), add(base, nb::str("."))),
        nb::arg("dir") = folder);
    nb::object fd = getitem(made, nb::int_(0));
    nb::object tmp = getitem(made, nb::int_(1));
    os.attr("close")(fd);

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
