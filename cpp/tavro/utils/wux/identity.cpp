// The operating system, the per-user data folder and the MAC string.
#include "wux.hpp"

#include <tavro/common/pyutil.hpp>

#include <exception>
#include <string>

namespace tavro::wux {

using tavro::common::contains;
using tavro::common::getitem;
using tavro::common::truthy;

namespace {

// Whether a home path can be used unchanged: no blank, and nothing outside ASCII.
bool check_dir(nb::handle text) {
    if (contains(text, " "))
        return false;
    if (!PyUnicode_Check(text.ptr()))
        tavro::common::raise(PyExc_TypeError, "check_dir() expects a str");
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ_CHAR(text.ptr(), i) >= 128)
            return false;
    return true;
}

nb::object get_home_path() {
    nb::object join = global("join");
    nb::object environ = global("os").attr("environ");
    nb::object path;
    if (global("GOOS").equal(nb::str("Windows"))) {
        nb::object homepath = getitem(environ, "HOMEPATH");
        if (truthy(global("check_dir")(homepath)))
            path = join(homepath, ".tavro", "");
        else
            path = join("C://", ".tavro", "");
        if (!contains(path, "C:"))
            path = join("C://", path);
    } else {
        path = join(getitem(environ, "HOME"), ".tavro", "");
    }
    nb::object os = global("os");
    // The folder holds the login: only its owner may enter it. Something that exists at the
    // path already (a file, or a folder another process has just made) is left as it is; the
    // trailing separator makes a file look missing to `exists`.
    if (!truthy(os.attr("path").attr("exists")(path))) {
        try {
            os.attr("makedirs")(path, nb::int_(0700));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_FileExistsError))
                throw;
        }
    }
    return path;
}

nb::object get_mac() {
    try {
        nb::object node = global("uuid").attr("getnode")();
        // hex(node)[2:]
        PyObject *h = PyNumber_ToBase(node.ptr(), 16);
        if (!h)
            throw nb::python_error();
        std::string digits = tavro::common::utf8(nb::steal(h));
        digits = digits.size() >= 2 ? digits.substr(2) : std::string();
        std::string mac;
        for (size_t i = 0; i < digits.size(); i += 2) {
            if (i)
                mac += '-';
            mac += digits.substr(i, 2);
        }
        return nb::str(mac.c_str(), mac.size());
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
    } catch (std::exception &) {
    }
    return nb::str("unknown");
}

}  // namespace

void def_identity(nb::module_ &m) {
    m.def("check_dir", &check_dir, nb::arg().none(), nb::sig("def check_dir(str, /) -> bool"),
          "Whether a home path can be used as it is: no blank and no character outside ASCII.");
    m.def("get_home_path", &get_home_path,
          "The per-user data folder, ending with a path separator; created when missing.");
    m.def("get_mac", &get_mac, "The machine's node identifier as a MAC string, or 'unknown'.");
}

}  // namespace tavro::wux
