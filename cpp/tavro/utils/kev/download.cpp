// Train.download: one object of the storage space into the current folder, unpacked on request.
#include "kev.hpp"

#include <tavro/common/archive.hpp>
#include <tavro/common/fetch.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/storage.hpp>

namespace nb = nanobind;

namespace tavro::kev {

namespace {

// Unpacks by the kind the name shows: zip, then tar.gz, then bz2; other names stay as they are.
void unpack(nb::handle filename, nb::handle file_path, nb::handle file_dir) {
    // The test looks anywhere in the name and the first match wins, so "a.tar.bz2" reaches
    // `un_bz`: it holds "bz2" but neither "zip" nor "tar.gz".
    if (common::contains(filename, "zip"))
        common::un_zip(file_path, file_dir);
    else if (common::contains(filename, "tar.gz"))
        common::un_tar(file_path, file_dir);
    else if (common::contains(filename, "bz2"))
        common::un_bz(file_path, file_dir);
}

}  // namespace

// Nothing is returned: a missing token, a refused request or a failed transfer shows only as
// printed text.
void download(nb::handle self, nb::handle name, nb::handle decompression) {
    nb::object filename = clean_remote_path(name);
    // The name comes from the caller and becomes a local path: it must stay below the folder.
    common::check_object_name(filename);
    common::check_object_key(filename);

    nb::object os = nb::module_::import_("os");
    nb::object os_path = os.attr("path");
    nb::object file_path = os_path.attr("join")(global("DATA_PATH"), filename);
    // The folder is what precedes the last separator: "sets/a.zip" under "." gives "./sets/a.zip"
    // and the folder "./sets", which must exist before the transfer writes into it.
    nb::object file_dir = common::getitem(os_path.attr("split")(file_path), nb::int_(0));
    if (!common::truthy(os_path.attr("exists")(file_dir)))
        os.attr("makedirs")(file_dir);

    StorageKeys keys;
    // The keys come before the look at the local file, so a Train without a token stops here even
    // when the file is already present.
    if (!fetch_keys(self, keys))
        return;
    nb::object manager = global("filemanager").attr("FileManager")(keys.public_key, keys.private_key);

    nb::object present = os_path.attr("exists")(file_path);
    common::print(present);
    if (common::truthy(present)) {
        common::print(common::add(file_path, text(" 文件已经存在，不会重复下载，删除该文件可重新下载")));
        // The path without its last suffix stands for the unpacked result: for "./a.zip" an
        // existing "./a" means that nothing is unpacked again.
        nb::object stem = common::getitem(os_path.attr("splitext")(file_path), nb::int_(0));
        if (common::truthy(decompression) && !common::truthy(os_path.attr("exists")(stem)))
            unpack(filename, file_path, file_dir);
        return;
    }

    common::print(text("文件下载中..."));
    nb::dict form;
    form["token"] = nb::object(self.attr("token"));
    nb::object reply = post(global("SPACE_NAME"), form);
    if (!equals(common::getitem(reply, "code"), 200)) {
        common::print(common::getitem(reply, "message"));
        return;
    }
    // The reply's "data" is the leading folder of the object key: "u1" and "sets/a.zip" give
    // "u1/sets/a.zip". `upload_data` prints its download names without that folder.
    nb::object key = common::add(common::add(common::getitem(reply, "data"), text("/")), filename);
    nb::object status = common::fetch_with(manager, keys.bucket, key, file_path);
    if (equals(status, 200)) {
        common::print(common::add(common::add(text("文件已经下载到 "), file_path), text(" 中")));
        if (common::truthy(decompression))
            unpack(filename, file_path, file_dir);
    } else if (equals(status, 404)) {
        common::print(text("下载文件不存在，请确定文件名称是否正确"));
    } else {
        common::print(text("下载错误，请重新下载"));
    }
}

}  // namespace tavro::kev
