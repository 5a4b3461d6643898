// The QR-code login flow: code request, QR picture, display, status poll.
#include "wux.hpp"

#include <tavro/common/errors.hpp>
#include <tavro/common/pyutil.hpp>

#include <string>

namespace tavro::wux {

using namespace nb::literals;
using tavro::common::getitem;
using tavro::common::truthy;

// Works on the UTF-8 bytes, not on characters: ASCII letters, digits and "-._~" pass through, and
// each other byte becomes "%" and two hex digits. "a:é" is the bytes 61 3A C3 A9 and comes out as
// "a%3A%C3%A9".
nb::str quote(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str",
                     Py_TYPE(text.ptr())->tp_name);
        throw nb::python_error();
    }
    static const char hex[] = "0123456789ABCDEF";
    std::string raw = tavro::common::utf8(text), out;
    out.reserve(raw.size() * 3);
    // The bytes must be unsigned: as a negative signed char, 0xC3 would make the shift below index
    // before the start of `hex`.
    for (unsigned char c : raw) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return nb::str(out.c_str(), out.size());
}

// Both values are quoted, so an "&" or "#" inside one cannot end its parameter early.
nb::object status_url(nb::handle data) {
    nb::object url = add(global("DOMAIN"), nb::str("/get_status?&ticket="));
    url = add(url, quote(getitem(data, "ticket")));
    url = add(url, nb::str("&mac="));
    return add(url, quote(global("get_mac")()));
}

// Python equality decides, so 1, 1.0 and True confirm while the text "1" does not. A comparison
// that raises gives -1, which is passed on as the Python error.
bool confirmed(nb::handle reply) {
    int r = PyObject_RichCompareBool(getitem(reply, "status").ptr(), nb::int_(1).ptr(), Py_EQ);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

namespace {

nb::object qr_image_path() { return add(login_file_path(), nb::str(".png")); }

void draw(nb::handle text, nb::handle version) {
    tavro::common::print(global("qr_terminal_str")(text, version));
}

nb::object show_image() {
    nb::object image = global("Image").attr("open")(qr_image_path());
    image.attr("show")();
    return image;
}

// Writes the QR picture of `content` at `path`, a file that only its owner may read.
void write_qr_image(nb::handle content, nb::handle path) {
    nb::object os = global("os");
    // Must be asked before make_private, which creates the file and would make the answer always
    // true.
    bool existed = truthy(os.attr("path").attr("exists")(path));
    make_private(path);
    std::exception_ptr failed = tavro::common::capture_any([&] { global("make_qr_code")(content, path); });
    if (failed) {
        // Leave no empty picture behind where there was none.
        auto left = tavro::common::capture([&] {
            // Only a file created by this call and still empty is removed; an older file, or a
            // partly written picture, stays.
            if (!existed && nb::cast<long long>(os.attr("path").attr("getsize")(path)) == 0)
                os.attr("remove")(path);
        });
        (void)left;
        std::rethrow_exception(failed);
    }
    // The picture may have been written as a new file: tighten it again.
    os.attr("chmod")(path, nb::int_(0600));
}

// Returns a stored token at once; otherwise gets a code, shows its URL as a QR picture and polls
// until the scan is confirmed.
nb::object login() {
    nb::object get_token = global("get_token");
    nb::object stored = get_token();
    // A record without a token, or with an empty one, is no login.
    bool empty = PyUnicode_Check(stored.ptr()) && PyUnicode_GET_LENGTH(stored.ptr()) == 0;
    if (!stored.is_none() && !empty)
        return global("get_token")();

    // One reply serves the whole login: its "url" is drawn here and its "ticket" identifies the
    // login in each poll below.
    nb::object code = global("get_json")(add(global("DOMAIN"), nb::str("/get_wechatcode")));
    nb::object url = getitem(code, "url");
    write_qr_image(url, qr_image_path());

    nb::object sleep_half = nb::float_(0.5);
    if (tavro::common::contains(global("GOOS"), "Linux")) {
        // Called through the module attribute, so the default `version` of 1 registered in
        // def_flow applies.
        global("draw")(url);
        global("time").attr("sleep")(sleep_half);
        global("show_image")();
    } else {
        global("time").attr("sleep")(sleep_half);
        tavro::common::print(nb::str("您还没有登录，请扫码屏幕上弹出的二维码。"));
        global("show_image")();
    }

    // Ends only with a confirmed status or an exception; any other status waits a second and asks
    // again with the same ticket.
    for (;;) {
        nb::object reply = global("get_json")(status_url(code), false);
        if (confirmed(reply)) {
            // Stored before the greeting is built, so an error over "user_name" comes after the
            // login has been saved.
            global("write_login")(reply);
            nb::object greeting = add(nb::str("登录成功，尊敬的"), getitem(reply, "user_name"));
            tavro::common::print(add(greeting, nb::str(" 欢迎来到Tavro！")));
            return getitem(reply, "token");
        }
        global("time").attr("sleep")(nb::int_(1));
    }
}

}  // namespace

void def_flow(nb::module_ &m) {
    m.def("draw", &draw, nb::arg("str").none(), nb::arg("version").none() = 1,
          "Print the QR code of `str` as terminal text, made from QR version `version` up.");
    m.def("show_image", &show_image,
          "Open the login's QR picture and hand it to the system image viewer.");
    m.def("login", &login,
          "The token of the stored login; without one, log in by scanning a QR code and "
          "store the login.");
}

}  // namespace tavro::wux
