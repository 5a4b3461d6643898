// tavro.ruk: the storage and dataset module.
//
// Loading the module is its whole start-up: it binds the modules and names its functions use,
// turns the storage SDK's logging down to warnings, asks the platform for the user's storage
// keys (POST /store_info with the device token) and hands the download suffix of the same reply
// to the SDK, its `open_ssl` setting left as the user made it. A load that fails leaves nothing
// behind, and the next import tries again; a reload of a loaded module sends no second request.
#include "ruk.hpp"

#include <tavro/common/archive.hpp>
#include <tavro/common/function.hpp>
#include <tavro/common/md5.hpp>
#include <tavro/common/module.hpp>
#include <tavro/common/plugin.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/redact.hpp>
#include <tavro/common/storage.hpp>

#include <array>
#include <cstring>
#include <string>
#include <utility>

namespace tc = tavro::common;

namespace tavro::ruk {

nb::object global(const char *name) { return tc::lookup(kModule, name); }

nb::object setting(const char *name) { return tc::lookup("tavro.model.base", name); }

bool is_json_error(const nb::python_error &e) {
    nb::object json = nb::module_::import_("json");
    nb::object decode_error = json.attr("JSONDecodeError");
    return e.matches(decode_error);
}

nb::object validation_name(nb::handle dataset_id) {
    nb::object salted = tc::add(dataset_id, setting("VALIDATION_NAME_SALT"));
    return tc::add(global("genearteMD5")(salted), nb::str(".zip"));
}

namespace {

#define TAVRO_RUK_DOWNLOAD_DOC "\n    下载上传的数据\n    :param filename:\n    :return:\n    "

// The module's functions, in the order users see them in the module, with the docstrings of
// the documented ones (the others have `__doc__` None).
struct Function {
    const char *name;
    const char *doc;
};
constexpr Function kInventory[] = {
    {"do_post", nullptr},
    {"format_size", nullptr},
    {"upload_model",
     "\n    上传线上训练过程中想要的模型到服务器\n    path:模型路径\n"
     "    overwrite:模型名称相同的时候再上传是否覆盖，True会覆盖，False系统会重新命名\n"
     "    下载需要使用文件名称下载\n    "},
    {"upload_dataset",
     "\n    上传数据集\n    path:指定数据集的路径，必须是zip结尾。\n"
     "    data_id:指定数据集id，修改数据id相同即可，会覆盖替换\n    "},
    {"upload_dataset_from_json", nullptr},
    {"dataset_split_customize", nullptr},
    {"update_file", nullptr},
    {"upload_project", nullptr},
    {"save_train_result", nullptr},
    {"download", TAVRO_RUK_DOWNLOAD_DOC},
    {"download_code", TAVRO_RUK_DOWNLOAD_DOC},
    {"delete", nullptr},
    {"read", nullptr},
    {"genearteMD5", nullptr},
    {"dataset_split", nullptr},
    {"del_file", nullptr},
    {"make_dir", nullptr},
    {"make_dir_ch", nullptr},
    {"helper_move", nullptr},
    {"dataset_move", nullptr},
    {"copy", nullptr},
    {"compress_file", nullptr},
    {"un_tar", nullptr},
    {"un_zip", nullptr},
    {"un_bz", nullptr},
};
#undef TAVRO_RUK_DOWNLOAD_DOC

// Gives every function its documented form and moves those bound after the storage keys, in
// inventory order, behind the other globals.
void finish_functions(nb::module_ &m) {
    nb::object module_name = nb::str(kModule);
    for (const Function &entry : kInventory) {
        const char *name = entry.name;
        if (!nb::hasattr(m, name))
            continue;
        nb::object impl = m.attr(name);
        nb::object doc = entry.doc ? nb::object(nb::str(entry.doc)) : nb::none();
        nb::object fn = tc::make_function(impl, module_name, name, name, false, doc);
        // do_post was bound before the storage-key request and keeps its place there.
        if (std::strcmp(name, "do_post") != 0)
            nb::delattr(m, name);
        nb::setattr(m, name, fn);
    }
}

void define_basics(nb::module_ &m) {
    m.def(
        "format_size", [](nb::handle bytes) { return tc::format_size(bytes); }, nb::arg().none(),
        nb::sig("def format_size(bytes, /)"));
    m.def(
        "read",
        [](nb::handle path) {
            nb::object read_csv = global("pd").attr("read_csv");
            return tc::read_csv_with(read_csv, path);
        },
        nb::arg().none(), nb::sig("def read(path, /)"));
    m.def(
        "genearteMD5",
        [](nb::handle text) {
            if (!PyUnicode_Check(text.ptr()))
                tc::raise(PyExc_TypeError, std::string("genearteMD5() argument must be str, not ") +
                                               Py_TYPE(text.ptr())->tp_name);
            return tc::genearte_md5(text);
        },
        nb::arg().none(), nb::sig("def genearteMD5(str, /)"));
    m.def(
        "un_tar", [](nb::handle file_name, nb::handle data_dir) { tc::un_tar(file_name, data_dir); },
        nb::arg("file_name").none(), nb::arg("data_dir").none());
    m.def(
        "un_zip", [](nb::handle file_name, nb::handle data_dir) { tc::un_zip(file_name, data_dir); },
        nb::arg("file_name").none(), nb::arg("data_dir").none());
    m.def(
        "un_bz", [](nb::handle file_name, nb::handle data_dir) { tc::un_bz(file_name, data_dir); },
        nb::arg("file_name").none(), nb::arg("data_dir").none());
}

// The reply's `data` with every credential in it (a text under a name that holds "key",
// "token", "secret" or "password") as a secret text, so neither `info` nor the keys taken from
// it show in a repr or in help(). Anything but a mapping (null, a list) stays as it came, for
// the key lookups to refuse.
nb::object with_hidden_keys(nb::object data) {
    if (!PyDict_Check(data.ptr()))
        return data;
    nb::object copy = tc::checked(PyDict_Copy(data.ptr()));
    nb::object names = tc::checked(PyDict_Keys(copy.ptr()));
    for (nb::handle name : names) {
        if (!PyUnicode_Check(name.ptr()))
            continue;
        nb::object lower = nb::str(name).attr("lower")();
        bool credential = false;
        for (const char *word : {"key", "token", "secret", "password"})
            credential = credential || tc::contains(lower, word);
        if (!credential)
            continue;
        PyObject *found = PyDict_GetItemWithError(copy.ptr(), name.ptr());
        if (!found) {
            if (PyErr_Occurred())
                throw nb::python_error();
            continue;
        }
        nb::object value = nb::borrow(found);
        if (PyDict_SetItem(copy.ptr(), name.ptr(), tc::secret(value).ptr()) != 0)
            throw nb::python_error();
    }
    return copy;
}

void load(nb::module_ m) {
    // A reload finds the module loaded: the load does not run again and sends no request.
    if (nb::hasattr(m, "do_post"))
        return;
    m.doc() = "Storage keys, uploads, downloads, dataset registration, split and packing.";

    // 1. The modules and names the functions use.
    const char *stdlib[] = {"bz2", "glob", "hashlib", "json", "logging",
                            "os",  "shutil", "sys",   "tarfile", "zipfile"};
    for (const char *name : stdlib)
        m.attr(name) = nb::module_::import_(name);
    m.attr("pd") = nb::module_::import_("pandas");
    m.attr("requests") = nb::module_::import_("requests");
    m.attr("get_token") = tc::from_import("tavro.model.kev", "get_token");
    m.attr("train_test_split") = tc::from_import("sklearn.model_selection", "train_test_split");
    nb::module_::import_("ufile.config");
    nb::module_::import_("ufile.filemanager");
    m.attr("config") = tc::from_import("ufile", "config");
    m.attr("filemanager") = tc::from_import("ufile", "filemanager");
    m.attr("DOMAIN") = tc::from_import("tavro.model.base", "DOMAIN");
    m.attr("MultipartUploadUFile") =
        tc::from_import("tavro.utils.multi_helper", "MultipartUploadUFile");
    // The pause between upload resumes is `time.sleep` of this module.
    m.attr("time") = nb::module_::import_("time");

    // 2. The storage SDK keeps its debug and info records to itself.
    nb::object logging = m.attr("logging");
    nb::object logger = logging.attr("getLogger")("UCLOUD");
    m.attr("logger") = logger;
    logger.attr("setLevel")(nb::object(logging.attr("WARN")));

    // 3, 4. Local paths, resolved against the current folder whenever they are used.
    nb::object os = m.attr("os");
    m.attr("DATA_PATH") =
        os.attr("path").attr("join")(nb::object(os.attr("curdir")), "data", "input");
    m.attr("CSV_PATH") = nb::str(".tavro_all.csv");

    // 5. The platform's form post, which the storage-key request goes through.
    m.def(
        "do_post",
        [](nb::handle router, nb::handle post_data) {
            return tc::do_post(global("requests"), global("DOMAIN"), router, post_data);
        },
        nb::arg("router").none(), nb::arg("post_data").none());

    // 6-9. The storage keys and the download suffix.
    nb::dict form;
    form["token"] = global("get_token")(global("DOMAIN"));
    nb::object reply = global("do_post")("/store_info", form);
    nb::object info = with_hidden_keys(tc::getitem(reply, "data"));
    m.attr("info") = info;
    const char *keys[] = {"public_bucket", "public_key", "private_key"};
    for (const char *key : keys)
        m.attr(key) = tc::getitem(info, key);
    nb::object suffix = tc::getitem(info, "downloadsuffix");
    tc::set_download_suffix(global("config"), suffix);

    // 10. The remaining functions.
    define_basics(m);
    define_upload(m);
    define_register(m);
    define_storage_io(m);
    define_split(m);
    finish_functions(m);
}

}  // namespace
}  // namespace tavro::ruk

TAVRO_MODULE(ruk, m) { tavro::ruk::load(m); }
