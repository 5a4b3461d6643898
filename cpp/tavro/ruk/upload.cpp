// Uploads into the user's storage bucket: a model (the platform checks the quota, chooses the
// object key and records the upload) and a dataset's archives (under "dataset/<id>/").
//
// Each upload gets its own multipart uploader and resumes an interrupted transfer a bounded
// number of times, one second apart (tavro::common::resumable_upload).
#include "ruk.hpp"

#include <tavro/common/pyutil.hpp>
#include <tavro/common/storage.hpp>

namespace tc = tavro::common;

namespace tavro::ruk {

namespace {

// The three upload functions check the names they are given first, then transfer one local file to
// a bucket key and take status 200 as the only success. Expected refusals, such as no login, too
// little space or a failed transfer, are printed and end the call with a plain return, so a Python
// caller can't tell them from success by the result. A model upload wraps the transfer in two
// platform requests, one that grants the key and one that records the object, while the dataset
// uploads build their key from the dataset id.
constexpr const char *kLoginHint = "请先在终端登陆";
constexpr const char *kWaiting = "文件上传中,请稍等....";
constexpr const char *kUploadError = "上传错误，请重新上传";

nb::object token() { return global("get_token")(global("DOMAIN")); }

nb::object size_text(nb::handle size) { return global("format_size")(size); }

nb::object new_uploader() {
    return global("MultipartUploadUFile")(global("public_key"), global("private_key"));
}

// The upload with its resumes; after each resume the pair it gave is shown as one group.
nb::object upload_showing_resumes(nb::handle uploader, nb::handle key, nb::handle path) {
    return tc::resumable_upload(uploader, global("public_bucket"), key, path, kModule,
                                [](nb::handle ret, nb::handle resp) { tc::print_group(ret, resp); });
}

// Each step depends on the one before: the login, the platform's grant, the space check, the
// transfer, then the record. The first refusal stops the rest.
void upload_model(nb::handle path, nb::handle overwrite) {
    tc::check_base_name_key(path);
    if (token().is_none()) {
        tc::print(kLoginHint);
        return;
    }
    nb::object os_path = global("os").attr("path");
    // Only the base name goes to the platform, so "models/a.zip" is announced as "a.zip".
    nb::object name = os_path.attr("basename")(path);
    nb::dict shown;
    shown["filename"] = name;
    shown["overwrite"] = overwrite;
    tc::print(shown);

    nb::dict form;
    form["token"] = token();
    form["filename"] = name;
    form["overwrite"] = overwrite;
    nb::object reply = global("do_post")("/get_user_space", form);
    // This is the code inside the decoded reply. The data part is read only after it proves to be
    // 200.
    if (!equals(tc::getitem(reply, "code"), 200)) {
        tc::print(tc::getitem(reply, "message"));
        return;
    }
    nb::object data = tc::getitem(reply, "data");
    nb::object size = os_path.attr("getsize")(path);
    nb::object remaining = tc::getitem(data, "remaining_size");
    // The comparison gives -1 when Python raises, so that case must be handled before the result
    // is used as a yes or no. Only a strictly larger file is refused: with 500 bytes left, 500
    // pass and 501 do not.
    int larger = PyObject_RichCompareBool(size.ptr(), remaining.ptr(), Py_GT);
    if (larger < 0)
        throw nb::python_error();
    if (larger) {
        tc::print_group("上传的文件大小:", size_text(size), "您的存储还剩:", size_text(remaining),
                        "无法上传文件！");
        return;
    }
    // The platform's key, not the local name, serves both the transfer and the record below, so
    // the two must stay the same value.
    nb::object key = tc::getitem(data, "file_name");
    nb::object uploader = new_uploader();
    tc::print_group(kWaiting, path, "文件大小:", size_text(size));
    nb::object status = tc::resumable_upload(uploader, global("public_bucket"), key, path, kModule);
    if (!equals(status, 200)) {
        tc::print(kUploadError);
        return;
    }

    // The record is sent only once the object is stored. If it is refused, the object is already
    // in the bucket, and only the platform's message is shown.
    nb::dict record_form;
    record_form["token"] = token();
    record_form["filename"] = key;
    nb::object record = global("do_post")("/user_save_record", record_form);
    if (!equals(tc::getitem(record, "code"), 200)) {
        tc::print(tc::getitem(record, "message"));
        return;
    }
    // Read from the second reply, since the figure checked earlier predates this upload.
    nb::object left = tc::getitem(tc::getitem(record, "data"), "remaining_size");
    tc::print_group("文件:", path, "上传成功！", "您的存储还剩:", size_text(left));
    // The name `download` finds the object under: the second part of its key.
    nb::object second = tc::getitem(key.attr("split")("/"), nb::int_(1));
    // For the key "7/a.zip" the split gives "7" and "a.zip", and the hint shows download("a.zip").
    nb::object hint = tc::add(nb::str("本地调用 download(\""), second);
    tc::print(tc::add(hint, nb::str("\") 即可下载")));
}

void upload_dataset(nb::handle path, nb::handle data_id) {
    tc::check_object_key(data_id);
    if (token().is_none()) {
        tc::print(kLoginHint);
        return;
    }
    // The test is case-sensitive, so a name ending in ".ZIP" is refused.
    if (!tc::truthy(path.attr("endswith")(".zip"))) {
        tc::print("必须上传zip格式的文件");
        return;
    }
    nb::object size = global("os").attr("path").attr("getsize")(path);
    // The local file name plays no part in the key: id "42" always gives "dataset/42/train.zip",
    // so each upload for one dataset targets the same object.
    nb::object stored_name = tc::add(data_id, nb::str("/train.zip"));
    nb::object key = tc::add(nb::str("dataset/"), stored_name);
    nb::object uploader = new_uploader();
    tc::print_group(path, "文件大小:", size_text(size));
    tc::print(kWaiting);
    nb::object status = upload_showing_resumes(uploader, key, path);
    if (equals(status, 200)) {
        tc::print_group("文件:", stored_name, "上传成功！", "文件大小:", size_text(size));
        tc::print("在app.json或者代码中加入数据集id即可访问");
    } else {
        tc::print(kUploadError);
    }
}

void update_file(nb::handle given, nb::handle data_id) {
    tc::check_object_key(data_id);
    tc::check_base_name_key(given);
    nb::object os_path = global("os").attr("path");
    nb::object path = nb::borrow(given);
    if (!tc::truthy(os_path.attr("exists")(path))) {
        // Dataset split leaves its archives in the folder's "output" subfolder.
        nb::object parts = os_path.attr("split")(path);
        // For example, "data/test.zip" is looked for again as "data/output/test.zip". From here on
        // the new path replaces the given one, in the messages too.
        path = os_path.attr("join")(tc::getitem(parts, nb::int_(0)), "output",
                                    tc::getitem(parts, nb::int_(1)));
        if (!tc::truthy(os_path.attr("exists")(path))) {
            tc::print_group(path, "不存在");
            return;
        }
    }
    nb::object size = os_path.attr("getsize")(path);
    // Taking the base name keeps "output" out of the key: with id "42" both locations give
    // "dataset/42/test.zip".
    nb::object key = tc::add(tc::add(tc::add(nb::str("dataset/"), data_id), nb::str("/")),
                             os_path.attr("basename")(path));
    nb::object uploader = new_uploader();
    tc::print_group(path, "文件大小:", size_text(size));
    tc::print(kWaiting);
    nb::object status = upload_showing_resumes(uploader, key, path);
    if (equals(status, 200))
        tc::print_group("文件:", path, "上传成功！", "文件大小:", size_text(size));
    else
        tc::print(kUploadError);
}

}  // namespace

void define_upload(nb::module_ &m) {
    // Marking the arguments with none() lets None reach the function body instead of being
    // rejected by nanobind's argument matching.
    m.def("upload_model", &upload_model, nb::arg("path").none(), nb::arg("overwrite").none());
    m.def("upload_dataset", &upload_dataset, nb::arg("path").none(), nb::arg("data_id").none());
    m.def("update_file", &update_file, nb::arg("path").none(), nb::arg("data_id").none());
}

}  // namespace tavro::ruk
