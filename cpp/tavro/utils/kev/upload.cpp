// Train.upload_data and Train.upload_code: room and object key from the platform, the bounded
// resumable upload, the record of the finished upload.
#include "kev.hpp"

#include <tavro/common/pyutil.hpp>
#include <tavro/common/storage.hpp>

namespace nb = nanobind;

namespace tavro::kev {

namespace {

// Python's `>`, so sizes beyond a C integer compare correctly. Values that cannot be ordered, such
// as an int and a str, raise TypeError here instead of counting as "not greater".
bool greater(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// One uploader for the whole transfer, built with the two keys by position.
nb::object upload_file(const StorageKeys &keys, nb::handle key, nb::handle local_path, nb::handle uploader) {
    return common::resumable_upload(uploader, keys.bucket, key, local_path, module_name);
}

// Compares with Python's `==`, so a value that is not a text normally just fails to match; an
// error raised by the comparison itself is passed on.
bool is_any_of(nb::handle value, std::initializer_list<const char *> texts) {
    for (const char *t : texts) {
        nb::object s = nb::str(t);
        int r = PyObject_RichCompareBool(value.ptr(), s.ptr(), Py_EQ);
        if (r < 0)
            throw nb::python_error();
        if (r)
            return true;
    }
    return false;
}

}  // namespace

// Returns None on each path, success included; the outcome is only printed. The order is fixed:
// keys, a request for room, the transfer, then the record, each step running only if the one
// before it succeeded.
nb::object upload_data(nb::handle self, nb::handle data_file, nb::handle overwrite, nb::handle dir_name) {
    // The object name is built from the file's base name and the folder: refused before anything
    // is sent when the storage service could not take it.
    // A folder of "." (or "./") names no folder; any other "." or ".." segment of the folder, with
    // "\\" read as "/" as the clean-up reads it, would make the address name another object.
    bool no_folder = is_any_of(dir_name, {"", "/", "\\", ".", "./", ".\\"});
    common::check_base_name_key(data_file);
    if (!no_folder)
        common::check_object_key(dir_name, true);
    StorageKeys keys;
    if (!fetch_keys(self, keys))
        return nb::none();
    nb::object os_path = common::lookup("os", "path");
    nb::object base = os_path.attr("basename")(data_file);
    // Only the base name of the local file is kept: "/tmp/a.zip" with the folder "sets/" is
    // announced as "sets/a.zip", and without a folder as "a.zip".
    nb::object name = no_folder ? base : cat({clean_remote_path(dir_name), text("/"), base});

    nb::object token = self.attr("token");
    nb::dict form;
    form["token"] = token;
    form["filename"] = name;
    form["overwrite"] = nb::borrow(overwrite);
    nb::object reply = post(global("USER_SPACE"), form);
    if (!equals(common::getitem(reply, "code"), 200)) {
        common::print(common::getitem(reply, "message"));
        return nb::none();
    }
    nb::object size = os_path.attr("getsize")(data_file);
    nb::object data = common::getitem(reply, "data");
    nb::object remaining = common::getitem(data, "remaining_size");
    // The test is strict, so a file exactly as large as the remaining space is still sent.
    if (greater(size, remaining)) {
        common::print(cat({text("上传的文件大小: "), common::format_size(size), text(" 您的存储空间空闲为: "),
                           common::format_size(remaining), text(" 无法上传文件！")}));
        return nb::none();
    }
    // The platform decides the final key, which may differ from the name asked for. The transfer
    // and the record both use this key, so that the record names the object that was stored.
    nb::object key = common::getitem(data, "file_name");
    // The uploader remembers the upload id and the confirmed parts, so a broken transfer can only
    // be continued on this same object.
    nb::object uploader = global("MultipartUploadUFile")(keys.public_key, keys.private_key);
    common::print(cat({text("文件上传中,请稍等.... "), nb::borrow(data_file), text(" 文件大小: "),
                       common::format_size(size)}));
    nb::object status = upload_file(keys, key, data_file, uploader);
    if (!equals(status, 200)) {
        common::print(text("上传错误，请重新上传"));
        return nb::none();
    }

    nb::dict record_form;
    record_form["token"] = token;
    record_form["filename"] = key;
    nb::object record = post(global("SAVE_RECORD"), record_form);
    // The object is already stored at this point; a refused record ends the call without the
    // success lines and leaves the object where it is.
    if (!equals(common::getitem(record, "code"), 200)) {
        common::print(common::getitem(record, "message"));
        return nb::none();
    }
    nb::object left = common::getitem(common::getitem(record, "data"), "remaining_size");
    common::print(cat({text("文件: "), nb::borrow(data_file), text(" 上传成功！"), text(" 您的存储空间空闲大小为: "),
                       common::format_size(left)}));
    // The name to download it by: the key without its first folder.
    nb::object pieces = key.attr("split")("/");
    // For the key "u1/sets/a.zip" the pieces are "u1", "sets" and "a.zip", and the printed name is
    // "sets/a.zip". `download` puts the first folder back from the platform's reply.
    nb::object rest = common::getitem(pieces, nb::slice(nb::int_(1), nb::none(), nb::none()));
    nb::object download_name = text("/").attr("join")(rest);
    common::print(text("本地调用:"));
    common::print(text("from tavro.ruk import download"));
    common::print(cat({text("download(\""), download_name, text("\")")}));
    common::print(text("即可下载使用"));
    return nb::none();
}

// Stores one code archive as `train_name`/`file_name` and tells its caller how it went: 200 when
// the object is stored, -1 when the platform or the transfer refused it, None when there is no
// token or the file is too large. `upload` goes on only with 200.
nb::object upload_code(nb::handle self, nb::handle code_path, nb::handle train_name, nb::handle file_name,
                       nb::handle overwrite) {
    // Both names go straight into the object key without `clean_remote_path`, so they are checked
    // as given, before any request is made.
    common::check_object_key(train_name);
    common::check_object_key(file_name);
    StorageKeys keys;
    if (!fetch_keys(self, keys))
        return nb::none();
    nb::object token = self.attr("token");
    nb::dict form;
    form["token"] = token;
    form["filename"] = cat({nb::borrow(train_name), text("/"), nb::borrow(file_name)});
    form["overwrite"] = nb::borrow(overwrite);
    nb::object reply = post(global("USER_SPACE"), form);
    if (!equals(common::getitem(reply, "code"), 200)) {
        common::print(common::getitem(reply, "message"));
        return nb::int_(-1);
    }
    nb::object size = common::lookup("os", "path").attr("getsize")(code_path);
    // 314572800 is 300 * 1024 * 1024, the 300M of the message below; a file of exactly that size
    // passes.
    nb::object limit = nb::int_(314572800);
    if (greater(size, limit)) {
        common::print(text("上传文件大于300M，推荐使用upload_data()先上传数据集和预训练模型，提高执行效率。"));
        common::print(text("数据和模型可以放到data文件夹中，上传时会忽略。"));
        return nb::none();
    }
    nb::object data = common::getitem(reply, "data");
    nb::object remaining = common::getitem(data, "remaining_size");
    // The fixed limit is tested first, so an archive above 300M gets the advice to use
    // `upload_data`, even when the storage space is short as well.
    if (greater(size, remaining)) {
        common::print(cat({text("上传的代码大小: "), common::format_size(size), text(" 您的存储空间空闲为: "),
                           common::format_size(remaining), text(" 无法上传代码！")}));
        return nb::none();
    }
    nb::object key = common::getitem(data, "file_name");
    nb::object uploader = global("MultipartUploadUFile")(keys.public_key, keys.private_key);
    common::print(text("data文件夹中的数据会忽略上传。"));
    common::print(text("代码提交中,请稍等.... "));
    nb::object status = upload_file(keys, key, code_path, uploader);
    if (!equals(status, 200)) {
        common::print(text("上传错误，请重新上传"));
        return nb::int_(-1);
    }
    nb::dict record_form;
    record_form["token"] = token;
    record_form["filename"] = key;
    // Unlike the record of `upload_data`, this one also reports the size, in bytes as `getsize`
    // measured it before the transfer.
    record_form["size"] = size;
    nb::object record = post(global("SAVE_RECORD"), record_form);
    // A refused record is printed but does not change the result: the archive is stored, so 200 is
    // returned and `upload` goes on to register the run.
    if (!equals(common::getitem(record, "code"), 200))
        common::print(common::getitem(record, "message"));
    return nb::int_(200);
}

}  // namespace tavro::kev
