// Downloads from the user's storage space into ./data/input, with optional unpacking, and
// deletion of single objects of the bucket.
//
// A download lands in a temporary file that replaces the target only when the storage service
// reports the whole object (tavro::common::fetch_with), so a failed transfer never leaves a
// partial or stale file looking fresh, and only a fresh file is ever unpacked or removed.
#include "ruk.hpp"

#include <tavro/common/fetch.hpp>
#include <tavro/common/request.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/storage.hpp>

namespace tc = tavro::common;

namespace tavro::ruk {

namespace {

constexpr const char *kDownloadError = "下载错误，请重新下载";

struct Fetched {
    nb::object file_path;
    nb::object file_dir;
    bool stored;
};

// Fetches the object "<space name>/<filename>" into DATA_PATH/<filename>.
Fetched fetch(nb::handle filename) {
    // The name becomes a path under the data folder: it must stay inside it.
    tc::check_object_name(filename);
    tc::check_object_key(filename);
    nb::object os = global("os");
    nb::object os_path = os.attr("path");
    nb::object file_path = os_path.attr("join")(global("DATA_PATH"), filename);
    nb::object file_dir = tc::getitem(os_path.attr("split")(file_path), nb::int_(0));
    if (!tc::truthy(os_path.attr("exists")(file_dir)))
        os.attr("makedirs")(file_dir);
    nb::object manager = global("filemanager").attr("FileManager")(global("public_key"), global("private_key"));

    nb::dict form;
    form["token"] = global("get_token")(global("DOMAIN"));
    nb::object reply = global("do_post")("/get_space_name", form);
    nb::object key = tc::add(tc::add(tc::getitem(reply, "data"), nb::str("/")), filename);
    nb::object status = tc::fetch_with(manager, global("public_bucket"), key, file_path);
    return {file_path, file_dir, equals(status, 200)};
}

// The module's own unpacker `name` on the fetched file, then the archive removed.
void unpack(const char *name, const Fetched &got) {
    global(name)(got.file_path, got.file_dir);
    global("os").attr("remove")(got.file_path);
}

nb::object download(nb::handle filename, nb::handle decompression) {
    Fetched got = fetch(filename);
    if (!got.stored) {
        tc::print(kDownloadError);
        return got.file_path;
    }
    tc::print_group("文件下载成功", got.file_path);
    if (!tc::truthy(decompression))
        return got.file_path;
    // The name decides the kind, first match wins.
    if (tc::contains(filename, "zip"))
        unpack("un_zip", got);
    else if (tc::contains(filename, "tar.gz"))
        unpack("un_tar", got);
    else if (tc::contains(filename, "bz2"))
        unpack("un_bz", got);
    return got.file_path;
}

nb::object download_code(nb::handle filename, nb::handle) {
    Fetched got = fetch(filename);
    if (!got.stored) {
        tc::print(kDownloadError);
        return got.file_path;
    }
    if (tc::contains(filename, "zip"))
        unpack("un_zip", got);
    return got.file_path;
}

void delete_object(nb::handle filename) {
    tc::check_object_key(filename);
    nb::object manager = global("filemanager").attr("FileManager")(global("public_key"), global("private_key"));
    nb::object status =
        status_of(tc::request([&] { return nb::object(manager.attr("deletefile")(global("public_bucket"), filename)); }));
    if (equals(status, 204))
        tc::print_group(filename, "删除成功");
    else if (equals(status, 404))
        tc::print_group(filename, "文件不存在");
    else
        tc::print_group(filename, "文件删除失败");
}

}  // namespace

void define_storage_io(nb::module_ &m) {
    m.def("download", &download, nb::arg("filename").none(), nb::arg("decompression").none() = false);
    m.def("download_code", &download_code, nb::arg("filename").none(),
          nb::arg("decompression").none() = false);
    m.def("delete", &delete_object, nb::arg().none(), nb::sig("def delete(filename, /)"));
}

}  // namespace tavro::ruk
