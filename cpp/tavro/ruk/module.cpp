// tavro.ruk: the storage and dataset module.
//
// Loading the module is its whole start-up: it binds the modules and names its functions use,
// turns the storage SDK's logging down to warnings, asks the platform for the user's storage
// keys (POST /store_info with the device token) and hands the download suffix of the same reply
// to the SDK. A load that fails leaves nothing behind, and the next import tries again; a reload
// of a loaded module sends no second request.
#include "ruk.hpp"

#include <tavro/common/archive.hpp>
#include <tavro/common/md5.hpp>
#include <tavro/common/plugin.hpp>
#include <tavro/common/pyutil.hpp>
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

// The module's functions, in the order users see them in the module, each with its signature
// (Python's "name(...)\n--\n\n" form, which gives `inspect.signature` and leaves it out of
// `__doc__`) and, for the four documented ones, its docstring; the others have `__doc__` None.
struct Function {
    const char *name;
    const char *doc;
};
constexpr Function kInventory[] = {
    {"do_post", "do_post(router, post_data)\n--\n\n"},
    {"format_size", "format_size(bytes, /)\n--\n\n"},
    {"upload_model",
     "upload_model(path, overwrite)\n--\n\n"
     "\n    上传线上训练过程中想要的模型到服务器\n    path:模型路径\n"
     "    overwrite:模型名称相同的时候再上传是否覆盖，True会覆盖，False系统会重新命名\n"
     "    下载需要使用文件名称下载\n    "},
    {"upload_dataset",
     "upload_dataset(path, data_id)\n--\n\n"
     "\n    上传数据集\n    path:指定数据集的路径，必须是zip结尾。\n"
     "    data_id:指定数据集id，修改数据id相同即可，会覆盖替换\n    "},
    {"upload_dataset_from_json",
     "upload_dataset_from_json(json_path, upload_train=True, upload_public=True, upload_validation=True)"
     "\n--\n\n"},
    {"dataset_split_customize", "dataset_split_customize(json_path, is_train, is_public, is_validation)\n--\n\n"},
    {"update_file", "update_file(path, data_id)\n--\n\n"},
    {"upload_project", "upload_project(project_json, /)\n--\n\n"},
    {"save_train_result", "save_train_result(org_name, interface_id, epoch, model_name, evaluate_data)\n--\n\n"},
    {"download", "download(filename, decompression=False)\n--\n\n" TAVRO_RUK_DOWNLOAD_DOC},
    {"download_code", "download_code(filename, decompression=False)\n--\n\n" TAVRO_RUK_DOWNLOAD_DOC},
    {"delete", "delete(filename, /)\n--\n\n"},
    {"read", "read(path, /)\n--\n\n"},
    {"genearteMD5", "genearteMD5(str, /)\n--\n\n"},
    {"dataset_split",
     "dataset_split(json_path, public_size, columns=None, helpers=None, to_dir='output/', "
     "validation_size=0.2, shuffle=True, seed=None)\n--\n\n"},
    {"del_file", "del_file(file, /)\n--\n\n"},
    {"make_dir", "make_dir(dir, /)\n--\n\n"},
    {"make_dir_ch", "make_dir_ch(dir, /)\n--\n\n"},
    {"helper_move", "helper_move(helpers, from_dir, to_dir)\n--\n\n"},
    {"dataset_move", "dataset_move(from_dir, df, columns, to_dir=None)\n--\n\n"},
    {"copy", "copy(source, target)\n--\n\n"},
    {"compress_file", "compress_file(dir, file_name, zip_name)\n--\n\n"},
    {"un_tar", "un_tar(file_name, data_dir)\n--\n\n"},
    {"un_zip", "un_zip(file_name, data_dir)\n--\n\n"},
    {"un_bz", "un_bz(file_name, data_dir)\n--\n\n"},
};
#undef TAVRO_RUK_DOWNLOAD_DOC
constexpr size_t kFunctions = sizeof(kInventory) / sizeof(kInventory[0]);

// Each module function is a builtin function of this module whose C entry forwards the call,
// arguments untouched, to the nanobind function that implements it (which parses them and
// raises TypeError for a wrong call). So `__doc__` is exactly the function's docstring (or
// None), `__module__` is "tavro.ruk" and `__self__` the module, as for any function of a C
// extension module.
using FastCall = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

PyObject *g_impls[kFunctions];
PyMethodDef g_defs[kFunctions];

template <size_t I>
PyObject *forward(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return PyObject_Vectorcall(g_impls[I], args, static_cast<size_t>(nargs), kwnames);
}

template <size_t... I>
constexpr std::array<FastCall, sizeof...(I)> forwarders(std::index_sequence<I...>) {
    return {&forward<I>...};
}

constexpr std::array<FastCall, kFunctions> kForwarders = forwarders(std::make_index_sequence<kFunctions>());

// Replaces every bound function by its plain form and moves those bound after the storage keys,
// in inventory order, behind the other globals.
void finish_functions(nb::module_ &m) {
    PyObject *dict = PyModule_GetDict(m.ptr());
    nb::str module_name(kModule);
    for (size_t i = 0; i < kFunctions; ++i) {
        const char *name = kInventory[i].name;
        PyObject *impl = PyDict_GetItemString(dict, name);
        if (!impl)
            continue;
        Py_INCREF(impl);
        Py_XSETREF(g_impls[i], impl);
        g_defs[i].ml_name = name;
        g_defs[i].ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(kForwarders[i]));
        g_defs[i].ml_flags = METH_FASTCALL | METH_KEYWORDS;
        g_defs[i].ml_doc = kInventory[i].doc;
        nb::object fn = tc::checked(PyCFunction_NewEx(&g_defs[i], m.ptr(), module_name.ptr()));
        // do_post was bound before the storage-key request and keeps its place there.
        bool keep_place = std::strcmp(name, "do_post") == 0;
        if ((!keep_place && PyDict_DelItemString(dict, name) < 0) ||
            PyDict_SetItemString(dict, name, fn.ptr()) < 0)
            throw nb::python_error();
    }
}

void define_basics(nb::module_ &m) {
    m.def(
        "format_size", [](nb::handle bytes) { return tc::format_size(bytes); }, nb::arg().none());
    m.def(
        "read",
        [](nb::handle path) {
            nb::object read_csv = global("pd").attr("read_csv");
            return tc::read_csv_with(read_csv, path);
        },
        nb::arg().none());
    m.def(
        "genearteMD5",
        [](nb::handle text) {
            if (!PyUnicode_Check(text.ptr()))
                tc::raise(PyExc_TypeError, std::string("genearteMD5() argument must be str, not ") +
                                               Py_TYPE(text.ptr())->tp_name);
            return tc::genearte_md5(text);
        },
        nb::arg().none());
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

void load(nb::module_ m) {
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
    nb::object info = tc::getitem(reply, "data");
    m.attr("info") = info;
    const char *keys[] = {"public_bucket", "public_key", "private_key"};
    for (const char *key : keys)
        m.attr(key) = tc::getitem(info, key);
    nb::object suffix = tc::getitem(info, "downloadsuffix");
    global("config").attr("set_default")(nb::arg("downloadsuffix") = suffix);

    // 10. The remaining functions.
    define_basics(m);
    define_upload(m);
    define_register(m);
    define_storage_io(m);
    define_split(m);
    finish_functions(m);
}

// The load's error reaches the importer as raised: nanobind wraps an error of the module body
// in an ImportError ("Encountered an error while initializing the extension.") raised from it,
// and this unwraps it again.
void unwrap_load_error() {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *exc = PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    if (exc && tb)
        PyException_SetTraceback(exc, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
#endif
    if (!exc)
        return;
    if (Py_TYPE(exc) == reinterpret_cast<PyTypeObject *>(PyExc_ImportError)) {
        PyObject *cause = PyException_GetCause(exc);
        PyObject *text = cause ? PyObject_Str(exc) : nullptr;
        const char *message = text ? PyUnicode_AsUTF8(text) : nullptr;
        bool wrapper = message && std::strcmp(message, "Encountered an error while initializing the extension.") == 0;
        PyErr_Clear();
        Py_XDECREF(text);
        if (wrapper) {
            Py_DECREF(exc);
            exc = cause;
        } else {
            Py_XDECREF(cause);
        }
    }
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyObject *exc_type = reinterpret_cast<PyObject *>(Py_TYPE(exc));
    Py_INCREF(exc_type);
    PyErr_Restore(exc_type, exc, PyException_GetTraceback(exc));
#endif
}

PyModuleDef g_def;
PyModuleDef_Slot g_slots[8];
int (*g_load_exec)(PyObject *) = nullptr;

int exec_ruk(PyObject *m) {
    // A reload finds the module loaded: the load does not run again and sends no request.
    PyObject *dict = PyModule_GetDict(m);
    if (dict && PyDict_GetItemString(dict, "do_post"))
        return 0;
    if (g_load_exec(m) == 0)
        return 0;
    unwrap_load_error();
    return -1;
}

}  // namespace
}  // namespace tavro::ruk

NB_MODULE(ruk_load, m) { tavro::ruk::load(m); }

// The module's entry point: the definition nanobind builds (multi-phase initialisation), with
// its execution step wrapped by exec_ruk.
extern "C" NB_EXPORT PyObject *PyInit_ruk(void) {
    using namespace tavro::ruk;
    PyObject *made = PyInit_ruk_load();
    if (!made || !PyObject_TypeCheck(made, &PyModuleDef_Type))
        return made;
    if (!g_load_exec) {
        auto *inner = reinterpret_cast<PyModuleDef *>(made);
        size_t n = 0;
        for (PyModuleDef_Slot *s = inner->m_slots; s && s->slot && n + 1 < std::size(g_slots); ++s, ++n) {
            g_slots[n] = *s;
            if (s->slot == Py_mod_exec) {
                g_load_exec = reinterpret_cast<int (*)(PyObject *)>(s->value);
                g_slots[n].value = reinterpret_cast<void *>(&exec_ruk);
            }
        }
        if (!g_load_exec)
            return made;
        g_slots[n] = PyModuleDef_Slot{0, nullptr};
        PyModuleDef_Base base = PyModuleDef_HEAD_INIT;
        g_def.m_base = base;
        g_def.m_name = "ruk";
        g_def.m_doc = "Storage keys, uploads, downloads, dataset registration, split and packing.";
        g_def.m_size = inner->m_size;
        g_def.m_methods = inner->m_methods;
        g_def.m_slots = g_slots;
        g_def.m_traverse = inner->m_traverse;
        g_def.m_clear = inner->m_clear;
        g_def.m_free = inner->m_free;
    }
    return PyModuleDef_Init(&g_def);
}
