// Train: the token, the storage-key fetch, the quota line and the submission of training runs.
#include "kev.hpp"

#include <tavro/common/errors.hpp>
#include <tavro/common/pyclass.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/storage.hpp>

#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace tavro::kev {

namespace {

nb::object token_of(nb::handle self) { return nb::object(self.attr("token")); }

// Stores the token that the other methods send. A token equal to `empty` is replaced by what
// `login` returns; None is not equal to it, so it is stored as it is and `fetch_keys` later
// answers it with the login hint.
void init(nb::handle self, nb::handle token) {
    nb::object value = nb::borrow(token);
    nb::object empty = text("");
    // This is Python's `==`, which may run the token's own comparison and fail; -1 then means that
    // a Python error is set and must be passed on.
    int same = PyObject_RichCompareBool(token.ptr(), empty.ptr(), Py_EQ);
    if (same < 0)
        throw nb::python_error();
    if (same)
        value = global("login")();
    nb::setattr(self, "token", value);
}

// Prints the quota line. It posts to the route that the uploads use to ask for room, with a fixed
// file name, because the sizes come back in that reply; no file is sent.
void get_space(nb::handle self) {
    nb::dict form;
    form["token"] = token_of(self);
    form["filename"] = text("space");
    form["overwrite"] = nb::bool_(false);
    nb::object reply = post(global("USER_SPACE"), form);
    if (!equals(common::getitem(reply, "code"), 200)) {
        common::print(common::getitem(reply, "message"));
        return;
    }
    nb::object data = common::getitem(reply, "data");
    nb::object limit = common::getitem(data, "limit_size");
    nb::object remaining = common::getitem(data, "remaining_size");
    // Going through Python's `int` lets the sizes arrive as numbers or as digit texts, with no
    // overflow for large ones. A limit of 1000 with 400 remaining gives 600 used.
    nb::object int_type = common::lookup("builtins", "int");
    nb::object used = common::checked(PyNumber_Subtract(int_type(limit).ptr(), int_type(remaining).ptr()));
    common::print(cat({text("您的存储空间总大小为："), common::format_size(limit), text(" 已使用："),
                       common::format_size(used), text(" 空闲: "), common::format_size(remaining)}));
}

nb::object sava_train_model(nb::handle self, nb::handle model_file, nb::handle overwrite, nb::handle dir_name) {
    // The method is looked up on the object, so a subclass that overrides `upload_data` is
    // respected. Its result is dropped, and a failure shows only in what it prints.
    nb::object upload = self.attr("upload_data");
    upload(model_file, overwrite, dir_name);
    return nb::none();
}

// Stores the code archive, then registers the training run. The result has a "code" on both paths,
// either the platform's reply or a local 500, so `report` can read it without knowing which step
// failed.
nb::object upload(nb::handle self, nb::handle code_path, nb::handle train_name, nb::handle code_name,
                  nb::handle cmd, nb::handle docker_image) {
    nb::object upload_code = self.attr("upload_code");
    // The last argument is `overwrite`. It has to be true because `form["code"]` below is rebuilt
    // from the two names: with false the platform may store the archive under a new name, and the
    // run would point to another one.
    nb::object result = upload_code(code_path, train_name, code_name, true);
    // `upload_code` gives 200 on success and -1 or None otherwise; the comparison treats both of
    // those as a failure.
    if (!equals(result, 200)) {
        nb::dict failed;
        failed["code"] = nb::int_(500);
        return failed;
    }
    nb::dict form;
    form["token"] = token_of(self);
    form["train_name"] = nb::borrow(train_name);
    form["code"] = cat({nb::borrow(train_name), text("/"), nb::borrow(code_name)});
    form["cmd"] = nb::borrow(cmd);
    form["docker_image"] = nb::borrow(docker_image);
    return post(global("SAVE_TRAIN"), form);
}

// Reads "data" only after a 200, which is why the local failure reply of `upload` needs no more
// than its "code". `failure_line` decides whether a failure is printed or passed over in silence.
void report(nb::handle result, bool failure_line) {
    if (equals(common::getitem(result, "code"), 200)) {
        common::print(text("代码提交成功，复制链接到浏览器，登录后即可查看实时训练日志。"));
        nb::object data = common::getitem(result, "data");
        nb::object train_id = common::getitem(data, "train_id");
        common::print(cat({global("DOMAIN"), text("/training_result/"), train_id}));
    } else if (failure_line) {
        common::print(text("代码提交失败，请检查网络后再试！"));
    }
}

// Checks its input, then sends either the given zip file or a temporary archive of the given
// folder. Refused input prints a line and returns before anything is uploaded.
void submit(nb::handle self, nb::handle train_name, nb::handle code_path, nb::handle cmd, nb::handle docker_image) {
    nb::object re = global("re");
    // `\W` matches any character that is not a letter, digit or underscore, so "run_1" passes and
    // "run-1" is refused. The name becomes the folder part of the object key and of
    // `form["code"]`.
    if (!re.attr("search")("\\W", train_name).is_none()) {
        common::print(text("train_name不能含有特殊字符"));
        return;
    }
    // The command travels percent-encoded: "python main.py" is sent as "python%20main.py".
    nb::object quoted = global("quote")(cmd);

    nb::object os = nb::module_::import_("os");
    nb::object os_path = os.attr("path");
    // `def_private` registers the method under Python's mangled private name, so it has to be
    // looked up by that same name.
    nb::object private_upload = self.attr(common::mangle("Train", "__upload").c_str());

    // Both tests must hold. A folder called "x.zip" is no file and is packed like other folders,
    // while a file called "x.ZIP" fails the case-sensitive suffix test and is refused below.
    bool archive = common::truthy(os_path.attr("isfile")(code_path)) &&
                   common::truthy(nb::borrow(code_path).attr("endswith")(".zip"));
    if (archive) {
        nb::object name = os_path.attr("basename")(code_path);
        nb::object result = private_upload(code_path, train_name, name, quoted, docker_image);
        report(result, true);
        return;
    }
    if (!common::truthy(os_path.attr("isdir")(code_path))) {
        common::print(text("目前支持上传文件夹或者zip格式的压缩包。"));
        return;
    }

    // A fresh archive of its own in the data folder, so that submissions never share one file;
    // it goes whatever happens.
    nb::object home = global("get_home_path")();
    // `mkstemp` creates the file and returns an open descriptor with the path. Only the path is
    // used from here on, so the descriptor is closed at once; otherwise each submission would leak
    // one.
    nb::object made = common::lookup("tempfile", "mkstemp")("suffix"_a = ".zip", "prefix"_a = "code-", "dir"_a = home);
    nb::object fd = common::getitem(made, nb::int_(0));
    nb::object archive_path = common::getitem(made, nb::int_(1));
    os.attr("close")(fd);

    nb::object result;
    // A Python error from packing or uploading is held in `error`, so that the removal below runs
    // first; it is raised again afterwards.
    auto error = common::capture([&] {
        compress_code(code_path, archive_path);
        nb::object time = global("time");
        nb::object stamp = time.attr("strftime")("%Y-%m-%d-%H-%M-%S", time.attr("localtime")());
        // The stored name comes from the local time, to the second, while the file on disk keeps
        // its random `mkstemp` name.
        nb::object name = cat({text("code-"), stamp, text(".zip")});
        result = private_upload(archive_path, train_name, name, quoted, docker_image);
    });
    common::quietly([&] {
        nb::object os2 = nb::module_::import_("os");
        // The existence test keeps an archive that is already gone from becoming an error of its
        // own.
        if (common::truthy(os2.attr("path").attr("lexists")(archive_path)))
            os2.attr("remove")(archive_path);
    });
    if (error)
        throw std::move(*error);
    report(result, true);
}

// Lays the lines out like an indented triple-quoted Python docstring: a line break first, eight
// spaces before each line, and eight more at the end where the closing quotes would stand.
std::string doc(std::initializer_list<const char *> lines) {
    std::string out = "\n";
    for (const char *line : lines)
        out += std::string("        ") + line + "\n";
    return out + "        ";
}

}  // namespace

// Brings a caller's path to the form used in object keys: forward slashes, none at either end. For
// example `\\a\b\` becomes `//a/b/`, then `/a/b/`, `/a/b` and finally `a/b`.
nb::object clean_remote_path(nb::handle value) {
    nb::object s = nb::borrow(value);
    s = s.attr("replace")("//", "/");
    s = s.attr("replace")("\\", "/");
    // Cuts a single character even when `piece` is two long. The "//" calls therefore leave one
    // slash behind, and the "/" calls after them remove it, so the order of the four calls
    // matters.
    auto drop = [&](const char *piece, bool end) {
        if (common::truthy(s.attr(end ? "endswith" : "startswith")(piece))) {
            nb::object cut = end ? nb::slice(nb::none(), nb::int_(-1), nb::none())
                                 : nb::slice(nb::int_(1), nb::none(), nb::none());
            s = common::getitem(s, cut);
        }
    };
    drop("//", true);
    drop("//", false);
    drop("/", true);
    drop("/", false);
    return s;
}

// Asks the platform anew on each call; no keys are stored on the Train. `keys` is filled only when
// true is returned, so callers must stop on false.
bool fetch_keys(nb::handle self, StorageKeys &keys) {
    nb::object token = token_of(self);
    if (token.is_none()) {
        common::print(nb::str("请先在终端登陆"));
        return false;
    }
    nb::dict form;
    form["token"] = token;
    nb::object reply = post(nb::str("/store_info"), form);
    nb::object data = common::getitem(reply, "data");
    keys.bucket = common::getitem(data, "public_bucket");
    keys.public_key = common::getitem(data, "public_key");
    keys.private_key = common::getitem(data, "private_key");
    nb::object suffix = common::getitem(data, "downloadsuffix");
    // The suffix goes into the SDK's `config` module, which the whole process shares, and it is
    // part of the host name in upload addresses. It must be set before the caller starts a
    // transfer.
    common::set_download_suffix(global("config"), suffix);
    return true;
}

void def_train(nb::module_ &m) {
    static const std::string model_doc =
        doc({"上传在GPU线上训练过程中想要保留的模型到自己的存储空间中", "model_file:模型路径",
             "overwrite:模型名称相同的时候再上传是否覆盖，True会覆盖，False系统会重新命名",
             "下载直接使用文件名称下载即可"});
    static const std::string data_doc =
        doc({"上传GPU线上训练需要使用的数据、预训练模型、和自己在线训练好的模型到自己的存储空间中",
             "dataset_file:数据集的路径",
             "overwrite:模型名称相同的时候再上传是否覆盖，True会覆盖，False系统会重新命名",
             "下载直接使用文件名称下载即可", "dir_name:文件夹名称，可以创建目录"});
    // This is the default `code_path` of `submit`: called without one, it packs the folder the
    // process is in.
    nb::object curdir = nb::module_::import_("os").attr("curdir");

    // The argument names and defaults here are the Python signature, so renaming one breaks
    // keyword callers. `download` unpacks unless told otherwise, and `overwrite` has no default
    // and must be chosen by the caller.
    common::PyClass(m, "Train")
        .def("__init__", &init, "self"_a.none(), "token"_a.none() = "")
        .def("sava_train_model", &sava_train_model, "self"_a.none(), "model_file"_a.none(), "overwrite"_a.none(),
             "dir_name"_a.none() = "")
        .def("upload_data", &upload_data, "self"_a.none(), "data_file"_a.none(), "overwrite"_a.none(),
             "dir_name"_a.none() = "")
        .def("upload_code", &upload_code, "self"_a.none(), "code_path"_a.none(), "train_name"_a.none(),
             "file_name"_a.none(), "overwrite"_a.none())
        .def("download", &download, "self"_a.none(), "filename"_a.none(), "decompression"_a.none() = true)
        .def("get_space", &get_space, "self"_a.none())
        .def_private("__upload", &upload, "self"_a.none(), "code_path"_a.none(), "train_name"_a.none(),
                     "code_name"_a.none(), "cmd"_a.none(), "docker_image"_a.none())
        .def("submit", &submit, "self"_a.none(), "train_name"_a.none(), "code_path"_a.none() = curdir,
             "cmd"_a.none() = "python main.py", "docker_image"_a.none() = "")
        .attr("__doc__", nb::str("Uploads into the user's storage space, downloads from it and submits "
                                 "training runs, with the user's token."))
        .finish();
    // Their docstrings exactly as written (nanobind trims a docstring's first line break).
    nb::object train = m.attr("Train");
    // This has to follow `finish()`, since the methods are fetched from the `Train` class found on
    // the module.
    nb::setattr(train.attr("sava_train_model"), "__doc__", nb::str(model_doc.c_str()));
    nb::setattr(train.attr("upload_data"), "__doc__", nb::str(data_doc.c_str()));
}

}  // namespace tavro::kev
