/*
 * Posts a request and parses its JSON reply, formats byte counts, checks object names, and drives
 * a storage SDK through Python objects the caller supplies. The checks return nothing and refuse a
 * name by raising ValueError, so they must run before it is used. The download and upload
 * functions here do not call them.
 */
#include <tavro/common/errors.hpp>
#include <tavro/common/fetch.hpp>
#include <tavro/common/request.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/reply.hpp>
#include <tavro/common/storage.hpp>

#include <cctype>
#include <string>

namespace tavro::common {

namespace {

// The charset parameter of a Content-Type value, or "utf-8".
std::string reply_charset(nb::handle headers) {
    nb::object value = headers.attr("get")("content-type");
    if (value.is_none())
        return "utf-8";
    std::string type = utf8(nb::str(value));
    size_t pos = 0;
    while ((pos = type.find(';', pos)) != std::string::npos) {
        ++pos;
        size_t start = type.find_first_not_of(" \t", pos);
        if (start == std::string::npos)
            break;
        // This `=` may belong to a later parameter: in `a; b; charset=x` the first name read is
        // `b; charset`, which does not match, and the next pass finds `charset`.
        size_t eq = type.find('=', start);
        if (eq == std::string::npos)
            continue;
        std::string name = type.substr(start, eq - start);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.pop_back();
        for (char &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name != "charset")
            continue;
        size_t end = type.find(';', eq + 1);
        std::string charset = type.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
        size_t a = charset.find_first_not_of(" \t\"'");
        size_t b = charset.find_last_not_of(" \t\"'");
        if (a == std::string::npos)
            break;
        return charset.substr(a, b - a + 1);
    }
    return "utf-8";
}

}  // namespace

nb::object do_post(nb::handle requests, nb::handle domain, nb::handle router, nb::handle post_data) {
    if (!PyUnicode_Check(router.ptr()))
        raise(PyExc_TypeError, "can only concatenate str (not \"" +
                                   std::string(Py_TYPE(router.ptr())->tp_name) + "\") to str");
    nb::object url = add(domain, router);
    nb::object content;
    nb::object headers;
    request([&] {
        nb::object reply = requests.attr("post")(url, nb::arg("data") = post_data);
        // The connection goes back whatever the body held.
        nb::object close = nb::getattr(reply, "close", nb::none());
        then_close(
            [&] {
                content = nb::object(reply.attr("content"));
                headers = nb::object(reply.attr("headers"));
            },
            [&] {
                if (!close.is_none())
                    close();
            });
    });
    // The body is decoded and parsed after `request` returns, so an unknown charset or malformed
    // JSON raises outside it.
    std::string charset = reply_charset(headers);
    nb::object text = content.attr("decode")(charset.c_str());
    return lookup("json", "loads")(text);
}

// The unit is chosen before rounding: 1536 gives `1.5KB` and 5242880 gives `5.0MB`, but 1048575 is
// 1023.999 KB and comes out as `1024.0KB`. GB is the largest unit, so bigger values just grow in
// it.
nb::object format_size(nb::handle bytes) {
    nb::object value = checked(PyNumber_Float(bytes.ptr()));
    double v = PyFloat_AsDouble(value.ptr()) / 1024.0;
    const char *unit = "KB";
    if (v >= 1024.0) {
        v /= 1024.0;
        unit = "MB";
        if (v >= 1024.0) {
            v /= 1024.0;
            unit = "GB";
        }
    }
    // Python's own rounding (correct from the exact binary value, ties to even) and float repr.
    nb::object rounded = lookup("builtins", "round")(nb::float_(v), 2);
    nb::object text = nb::repr(rounded);
    return add(text, nb::str(unit));
}

// Works on a copy with backslashes turned into slashes, so `a\..\b` is refused like `a/../b`; the
// error texts show the converted form.
void check_object_name(nb::handle name) {
    std::string text = utf8(name);
    for (char &c : text)
        if (c == '\\')
            c = '/';
    bool absolute = !text.empty() && text[0] == '/';
    if (text.size() >= 2 && text[1] == ':' &&
        ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')))
        absolute = true;
    if (absolute)
        raise(PyExc_ValueError, "file name must be relative: " + text);
    size_t start = 0;
    // `start` may equal the size, for an empty segment after a closing slash. Segments are
    // compared whole, so `a..b` passes.
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(start, end - start, "..") == 0)
            raise(PyExc_ValueError, "file name must not contain '..': " + text);
        start = end + 1;
    }
}

namespace {

// Looks on the type, where `os.fspath` looks, so an `__fspath__` set on an instance alone does not
// count.
bool path_like(nb::handle value) {
    return PyObject_HasAttrString(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())), "__fspath__") == 1;
}

}  // namespace

void check_object_key(nb::handle given, bool backslash_separates) {
    // A path object stands for its text.
    nb::object name = nb::borrow(given);
    if (!PyUnicode_Check(name.ptr()) && path_like(name))
        name = checked(PyOS_FSPath(name.ptr()));
    // A value that is neither text nor a path object, bytes among them, passes unchecked.
    if (!PyUnicode_Check(name.ptr()))
        return;
    // Searched in the text itself: a name that is not valid UTF-8 is the SDK's matter.
    Py_ssize_t length = PyUnicode_GetLength(name.ptr());
    Py_ssize_t first = -1;
    Py_UCS4 found = 0;
    // The earliest of the three characters is the one reported: `a?b#c` names `?` although `#` is
    // searched for first.
    for (Py_UCS4 c : {U'%', U'#', U'?'}) {
        Py_ssize_t at = PyUnicode_FindChar(name.ptr(), c, 0, length, 1);
        if (at == -2)
            throw nb::python_error();
        if (at >= 0 && (first < 0 || at < first)) {
            first = at;
            found = c;
        }
    }
    if (first >= 0) {
        PyErr_Format(PyExc_ValueError,
                     "object name must not contain '%c' (the storage service cannot take it): %R",
                     static_cast<int>(found), name.ptr());
        throw nb::python_error();
    }
    // Segments, read in the text: a segment is "." or ".." only as those exact characters.
    Py_ssize_t start = 0;
    // Runs one step past the last character so that the final segment is checked too. In `a/../b`
    // the slash at index 4 closes the segment begun at 2; its size is 2 and both characters are
    // dots, so it is refused.
    for (Py_ssize_t at = 0; at <= length; ++at) {
        bool end = at == length;
        if (!end) {
            Py_UCS4 c = PyUnicode_ReadChar(name.ptr(), at);
            end = c == U'/' || (backslash_separates && c == U'\\');
        }
        if (!end)
            continue;
        Py_ssize_t size = at - start;
        bool dots = (size == 1 || size == 2) && PyUnicode_ReadChar(name.ptr(), start) == U'.' &&
                    (size == 1 || PyUnicode_ReadChar(name.ptr(), start + 1) == U'.');
        if (dots) {
            PyErr_Format(PyExc_ValueError,
                         "object name must not have a '%s' path segment (the storage service would "
                         "read another object): %R",
                         size == 1 ? "." : "..", name.ptr());
            throw nb::python_error();
        }
        start = at + 1;
    }
}

// Checks only the last component, so `a?b/c.txt` passes, while a path ending in `/..` is refused.
void check_base_name_key(nb::handle path) {
    if (PyUnicode_Check(path.ptr()) || path_like(path))
        check_object_key(lookup("os.path", "basename")(path));
}

// `open_ssl` is read first and handed back, so the call that sets the suffix names the current
// value instead of leaving it to the SDK's default.
void set_download_suffix(nb::handle config, nb::handle suffix) {
    nb::object open_ssl = nb::object(config.attr("get_default"))("open_ssl");
    nb::object set_default = config.attr("set_default");
    set_default(nb::arg("downloadsuffix") = suffix, nb::arg("open_ssl") = open_ssl);
}

nb::object fetch_object(nb::handle filemanager, nb::handle public_key, nb::handle private_key,
                        nb::handle bucket, nb::handle key, nb::handle target) {
    nb::object manager = filemanager.attr("FileManager")(public_key, private_key);
    return fetch_with(manager, bucket, key, target);
}

// Status -1 leads to another try: after a second's sleep the upload is resumed, up to
// `max_resumes` times. The last status is returned, still -1 when the tries run out. `on_resume`
// sees the resumed replies, not the first one.
nb::object resumable_upload(nb::handle uploader, nb::handle bucket, nb::handle key,
                            nb::handle local_path, const char *time_owner,
                            const ResumeCallback &on_resume) {
    nb::object status = status_of(uploader.attr("uploadfile")(bucket, key, local_path));
    for (int resumes = 0; resumes < max_resumes && equals(status, -1); ++resumes) {
        nb::object time = lookup(time_owner, "time");
        time.attr("sleep")(1);
        // `ret, resp = pair` once, before anything else: reading `resp.status_code` runs Python
        // code that may change a list pair, so the callback gets the items unpacked here.
        ReplyPair next = unpack_pair(uploader.attr("resumeuploadfile")());
        // Read before the callback, so what it does to the reply cannot change whether the loop
        // goes on.
        nb::object next_status = next.resp.attr("status_code");
        if (on_resume)
            on_resume(next.ret, next.resp);
        status = next_status;
    }
    return status;
}

}  // namespace tavro::common
