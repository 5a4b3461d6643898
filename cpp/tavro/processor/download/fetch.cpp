// The download cache and the three fetchers built on it: `check_download` (tables of the CSV
// source), `data_download` (datasets) and `download_model` (models, addresses that may carry
// the user's access token).
//
// A fetch asks the server for the file, reuses a cache file whose size matches the announced
// length, and otherwise streams the body into the cache in chunks of 1024 bytes, refreshing a
// `ProgressBar` once per chunk. The chunk loop stays in C++: the body goes straight to a C
// stream and the bar's line is built here.
#include "download.hpp"

#include <tavro/common/archive.hpp>
#include <tavro/common/errors.hpp>
#include <tavro/common/md5.hpp>
#include <tavro/common/request.hpp>
#include <tavro/common/module.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/redact.hpp>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

namespace tavro::download {

using namespace nb::literals;
using tavro::common::contains;
using tavro::common::getitem;
using tavro::common::truthy;

namespace {

nb::object ospath() { return nb::module_::import_("os").attr("path"); }
nb::object this_module() { return tavro::common::own_module(); }

using tavro::common::matches;

// `text[start:stop]`.
nb::object slice_of(nb::handle text, Py_ssize_t start, Py_ssize_t stop) {
    PyObject *r = PySequence_GetSlice(text.ptr(), start, stop);
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

bool ends_with(nb::handle text, const char *suffix) { return truthy(text.attr("endswith")(suffix)); }

// The name an archive test looks at: the text up to its query.
nb::object without_query(nb::handle name) { return getitem(name.attr("split")("?"), nb::int_(0)); }

// The home folder: HOMEPATH on Windows (with "C:" put in front unless it holds it already),
// HOME everywhere else.
nb::object home_folder() {
    nb::object system = nb::module_::import_("platform").attr("system")();
    nb::object environ = nb::module_::import_("os").attr("environ");
    if (system.equal(nb::str("Windows"))) {
        nb::object value = getitem(environ, "HOMEPATH");
        if (!nb::module_::import_("re").attr("search")("C:", value).is_none())
            return value;
        return nb::str("C:") + nb::str(value);
    }
    return getitem(environ, "HOME");
}

// The download cache folder of `key_text`, created with its parents when missing.
nb::object cache_folder(nb::handle key_text) {
    nb::object home = home_folder();
    nb::object folder = ospath().attr("join")(home, ".tavro", "cache", common::genearte_md5(key_text));
    if (!truthy(ospath().attr("exists")(folder)))
        nb::module_::import_("os").attr("makedirs")(folder);
    return folder;
}

// `data_dir` created with its parents when missing; gives `data_dir` joined with `name`.
nb::object prepare_target(nb::handle data_dir, nb::handle url) {
    nb::object p = ospath();
    if (!truthy(p.attr("exists")(data_dir)))
        nb::module_::import_("os").attr("makedirs")(data_dir);
    return p.attr("join")(data_dir, p.attr("basename")(url));
}

// Stored size: the cache file's size, or nothing when there is no cache file.
bool stored_size(nb::handle cache_file, nb::object &size) {
    nb::object p = ospath();
    if (!truthy(p.attr("isfile")(cache_file))) {
        size = nb::int_(0);
        return false;
    }
    size = p.attr("getsize")(cache_file);
    return true;
}

void close_reply(nb::handle reply) {
    if (!reply.is_valid() || reply.is_none())
        return;
    reply.attr("close")();
}

struct Fetch {
    nb::handle url;
    nb::handle cache_file;
    nb::handle title;  // name shown in the size line and given to the bar
    nb::handle cache;     // the caller's flags, taken by their truth value where they are used
    nb::handle is_print;
    bool dataset = false;  // size taken before the request; a failed request is not an error
};

enum class Outcome { reused, downloaded, request_failed };

constexpr Py_ssize_t kChunk = 1024;

// The body of a reply streamed into the cache file, with the size line and the bar.
void copy_body(const Fetch &f, nb::handle reply, nb::handle announced) {
    if (truthy(f.is_print)) {
        nb::object mib = nb::int_(1048576), kib = nb::int_(1024);
        nb::object print = nb::module_::import_("builtins").attr("print");
        if (announced < mib)
            print(nb::make_tuple(f.title, "total size: ", announced.floor_div(kib), "KB"));
        else
            print(nb::make_tuple(f.title, "total size: ", announced.floor_div(kib).floor_div(kib), "MB"));
    }
    nb::object bar = this_module().attr("ProgressBar")(
        f.title, "total"_a = announced, "unit"_a = "MB", "chunk_size"_a = 1048576,
        "run_status"_a = "downloading", "fin_status"_a = "Download completed");
    bool plain = is_plain_bar(bar);
    nb::object bar_refresh = plain ? nb::object() : bar.attr("refresh");

    common::BinaryWriter out(f.cache_file);
    // The body is read in blocks of 64 chunks and handled chunk by chunk (1024 bytes at most,
    // one write and one refresh each), which spares the client's generators 63 of 64 turns.
    nb::object chunks = reply.attr("iter_content")(kChunk * 64);
    nb::object it = nb::steal(PyObject_GetIter(chunks.ptr()));
    if (!it.is_valid())
        throw nb::python_error();
    for (;;) {
        PyObject *raw = PyIter_Next(it.ptr());
        if (!raw) {
            if (PyErr_Occurred())
                throw nb::python_error();
            break;
        }
        nb::object chunk = nb::steal(raw);
        char *data = nullptr;
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &n) < 0)
            throw nb::python_error();
        for (Py_ssize_t at = 0; at < n; at += kChunk) {
            Py_ssize_t size = std::min(kChunk, n - at);
            out.write(data + at, static_cast<size_t>(size));
            nb::object length = nb::steal(PyLong_FromSsize_t(size));
            if (plain)
                refresh(bar, length, nb::none(), f.is_print);
            else
                bar_refresh("count"_a = length, "is_print"_a = f.is_print);
        }
    }
    out.close();
}

Outcome streamed_fetch(const Fetch &f) {
    nb::object stored;
    bool have = false;
    if (f.dataset)
        have = stored_size(f.cache_file, stored);

    nb::object requests = nb::module_::import_("requests");
    nb::object reply;
    // Closing the reply may wait (and switch greenlets): it happens after the handler. An ordinary
    // error of it is dropped and the error saved there is the one raised; an interrupt met while
    // closing reaches the caller.
    auto refused = common::capture([&] {
        common::request([&] {
            reply = requests.attr("get")(f.url, "stream"_a = true);
            // An error page is never taken for the file.
            reply.attr("raise_for_status")();
        });
    });
    if (refused) {
        common::close_after(refused, [&] { close_reply(reply); });
        nb::object request_error = requests.attr("RequestException");
        if (f.dataset && (matches(*refused, request_error) || matches(*refused, PyExc_OSError)))
            return Outcome::request_failed;
        throw std::move(*refused);
    }

    bool reused = false;
    std::exception_ptr failed = common::capture_any([&] {
        nb::object announced = nb::steal(PyNumber_Long(getitem(reply.attr("headers"), "content-length").ptr()));
        if (!announced.is_valid())
            throw nb::python_error();
        if (!f.dataset)
            have = stored_size(f.cache_file, stored);
        // Only a cache file that exists can be reused.
        if (have && announced.equal(stored) && truthy(f.cache)) {
            reused = true;
            return;
        }
        copy_body(f, reply, announced);
    });
    // (A body cut off keeps the reply, and so its pool, in the frames of its error.)
    common::let_go(failed);
    std::optional<nb::python_error> interrupt;
    common::closing_step(interrupt, [&] { close_reply(reply); });
    if (interrupt)
        common::raise_after_closing(failed, std::move(*interrupt));
    if (failed)
        std::rethrow_exception(failed);
    return reused ? Outcome::reused : Outcome::downloaded;
}

void write_marker(nb::handle data_dir, nb::handle name) {
    nb::object marker = ospath().attr("join")(data_dir, nb::str(".") + common::genearte_md5(name));
    common::write_file(marker, "success", 7);
}

bool marker_exists(nb::handle data_dir, nb::handle name) {
    nb::object marker = ospath().attr("join")(data_dir, nb::str(".") + common::genearte_md5(name));
    return truthy(ospath().attr("exists")(marker));
}

// ---------------------------------------------------------------------------------------------
// Access tokens in model addresses

// The token that an address carries after "?token=" (empty when it carries none).
nb::object token_of(nb::handle url) {
    nb::object text = nb::str(url);
    Py_ssize_t at = nb::cast<Py_ssize_t>(text.attr("find")("?token"));
    if (at < 0)
        return nb::str("");
    nb::object rest = slice_of(text, at + 6, PY_SSIZE_T_MAX);
    if (truthy(rest.attr("startswith")("=")))
        rest = slice_of(rest, 1, PY_SSIZE_T_MAX);
    return rest;
}

// ---------------------------------------------------------------------------------------------
// The fetchers

nb::object check_download(nb::handle url, nb::handle data_dir, nb::handle cache, nb::handle is_print) {
    nb::object p = ospath();
    nb::object path = prepare_target(data_dir, url);
    nb::object base = p.attr("basename")(url);
    bool remote = contains(url, "http");
    nb::object name = without_query(base);
    bool zip = ends_with(name, ".zip");
    if (remote) {
        nb::object cache_file = p.attr("join")(cache_folder(url), base);
        streamed_fetch(Fetch{url, cache_file, base, cache, is_print});
        if (zip)
            common::un_zip(cache_file, data_dir);
        else
            // The table is read from the returned path: put what was fetched there.
            nb::module_::import_("shutil").attr("copyfile")(cache_file, path);
    }
    if (zip)
        return getitem(p.attr("splitext")(p.attr("join")(data_dir, name)), nb::int_(0)) + nb::str(".csv");
    if (remote)
        return path;
    return p.attr("join")(data_dir, url);
}

nb::object data_download(nb::handle url, nb::handle data_dir, nb::handle cache, nb::handle is_print) {
    nb::object p = ospath();
    nb::object path = prepare_target(data_dir, url);
    nb::object base = p.attr("basename")(url);
    bool remote = contains(url, "http");
    bool zip = ends_with(without_query(base), ".zip");
    if (remote) {
        nb::object parse = nb::module_::import_("urllib.parse");
        nb::object parts = parse.attr("urlparse")(url);
        nb::object url_path = parts.attr("path");
        nb::object file_name = p.attr("basename")(slice_of(url_path, 1, PY_SSIZE_T_MAX));
        // Addresses of one file that differ only in their query (signed links) share the cache;
        // files of the same name elsewhere do not.
        nb::object key = nb::str(nb::object(parts.attr("scheme"))) + nb::str("://") + nb::str(nb::object(parts.attr("netloc"))) +
                         nb::str(url_path);
        nb::object cache_file = p.attr("join")(cache_folder(key), file_name);
        Outcome outcome = streamed_fetch(Fetch{url, cache_file, file_name, cache, is_print, true});
        if (outcome == Outcome::request_failed)
            return path;
        if (zip && (outcome == Outcome::downloaded || !marker_exists(data_dir, file_name) || !truthy(cache))) {
            common::un_zip(cache_file, data_dir);
            write_marker(data_dir, file_name);
        }
    }
    if (zip)
        return nb::borrow(data_dir);
    if (remote)
        return path;
    return p.attr("join")(data_dir, url);
}

nb::object download_model(nb::handle url, nb::handle data_dir, nb::handle cache, nb::handle is_print,
                          nb::handle unzip) {
    nb::object p = ospath();
    nb::object path = prepare_target(data_dir, url);
    nb::object print = nb::module_::import_("builtins").attr("print");
    if (!contains(url, "http")) {
        print("");
        print("Model download succeeded !");
        return path;
    }

    nb::object token = token_of(url);
    bool has_token = contains(url, "?token");
    nb::object path_out;
    auto error = common::capture([&] {
        nb::object folder = cache_folder(url);
        // The local name never holds the token: with a token the name is the one before it,
        // without its query.
        nb::object base;
        nb::object quote = nb::module_::import_("urllib.parse").attr("quote");
        nb::object filename;
        if (has_token) {
            nb::object text = nb::str(url);
            Py_ssize_t at = nb::cast<Py_ssize_t>(text.attr("find")("?token"));
            base = p.attr("basename")(slice_of(text, 0, at));
            filename = getitem(quote(base).attr("split")("%3F"), nb::int_(0));
        } else {
            base = p.attr("basename")(url);
            filename = quote(base);
        }
        nb::object cache_file = p.attr("join")(folder, filename);
        Outcome outcome = streamed_fetch(Fetch{url, cache_file, filename, cache, is_print});

        nb::object name = without_query(base);
        enum { zip, tar, bz, copy } action = copy;
        if (ends_with(name, ".zip") && truthy(unzip))
            action = zip;
        else if (ends_with(name, ".tar.gz") && truthy(unzip))
            action = tar;
        else if (ends_with(name, ".bz2") && truthy(unzip))
            action = bz;
        if (outcome == Outcome::downloaded || !marker_exists(data_dir, filename)) {
            switch (action) {
            case zip: common::un_zip(cache_file, data_dir); break;
            case tar: common::un_tar(cache_file, data_dir); break;
            case bz: common::un_bz(cache_file, data_dir); break;
            case copy: nb::module_::import_("shutil").attr("copy")(cache_file, data_dir); break;
            }
            write_marker(data_dir, filename);
        }
        // The result names what is there: the folder after an unpack, the copy after a copy.
        path_out = action == copy ? p.attr("join")(data_dir, filename) : nb::borrow(data_dir);
    });
    if (error) {
        std::vector<nb::object> secrets = {token};
        if (nb::len(token) && matches(*error, PyExc_Exception) &&
            (matches(*error, nb::module_::import_("requests").attr("RequestException")) ||
             common::shows_secret(error->value(), secrets)))
            common::raise_redacted(error->value(), secrets);
        throw std::move(*error);
    }
    path = path_out;
    print("");
    print("Model download succeeded !");
    return path;
}

}  // namespace

void define_fetchers(nb::module_ &m) {
    m.def("download_model", &download_model, nb::arg("url").none(), nb::arg("data_dir").none(),
          nb::arg("cache").none() = true, nb::arg("is_print").none() = false, nb::arg("unzip").none() = true,
          "Fetches a model into the download cache, unpacks or copies it into `data_dir` once, "
          "and returns what it placed there.");
    m.def("check_download", &check_download, nb::arg("url").none(), nb::arg("data_dir").none(),
          nb::arg("cache").none() = true, nb::arg("is_print").none() = false,
          "Turns a table reference (remote address or local name) into the path of a local CSV file.");
    m.def("data_download", &data_download, nb::arg("url").none(), nb::arg("data_dir").none(),
          nb::arg("cache").none() = true, nb::arg("is_print").none() = false,
          "Fetches a dataset archive into the download cache, unpacks it into `data_dir` and returns "
          "the folder to read; a failed request gives the local path.");
}

}  // namespace tavro::download
