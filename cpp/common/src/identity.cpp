/*
 * Derives the machine's MAC string, the data folder and the paths of login, token and cluster
 * files, and reads a token back from its file. Most helpers take a Python module's name and look
 * up os, join or a sibling helper there at each call, so they use what that module holds at that
 * moment. def_private_helper binds the Python-visible helpers; token_home_path and login_file then
 * reach two of them again by their Python names.
 */
#include <tavro/common/errors.hpp>
#include <tavro/common/identity.hpp>
#include <tavro/common/md5.hpp>
#include <tavro/common/pyutil.hpp>

#include <string>

namespace tavro::common {

using namespace nb::literals;

bool check_dir(nb::handle text) {
    // The blank test runs before the type test, so a list holding " " gives false instead of
    // TypeError. An empty str passes every test and gives true.
    if (contains(text, " "))
        return false;
    if (!PyUnicode_Check(text.ptr()))
        raise(PyExc_TypeError, "check_dir() expects a str");
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ_CHAR(text.ptr(), i) >= 128)
            return false;
    return true;
}

// Writes the node number in hex and cuts it into pairs from the left: 0x1a2b3c4d5e6f becomes
// "1a-2b-3c-4d-5e-6f".
nb::object mac_string(nb::handle uuid_module) {
    std::string mac;
    auto error = capture([&] {
        nb::object node = nb::object(uuid_module.attr("getnode"))();
        // hex(node)[2:]
        std::string digits = utf8(checked(PyNumber_ToBase(node.ptr(), 16)));
        digits = digits.size() >= 2 ? digits.substr(2) : std::string();
        for (size_t i = 0; i < digits.size(); i += 2) {
            if (i)
                mac += '-';
            mac += digits.substr(i, 2);
        }
    });
    // Only subclasses of Exception turn into "unknown"; KeyboardInterrupt and SystemExit still
    // reach the caller.
    if (error) {
        if (!matches(*error, PyExc_Exception))
            throw std::move(*error);
        return nb::str("unknown");
    }
    return nb::str(mac.c_str(), mac.size());
}

nb::object token_home_path(const char *module) {
    nb::object os = lookup(module, "os");
    nb::object join = lookup(module, "join");
    nb::object environ = os.attr("environ");
    nb::object system = nb::object(lookup(module, "platform").attr("system"))();
    nb::object path;
    if (system.equal(nb::str("Windows"))) {
        nb::object homepath = getitem(environ, "HOMEPATH");
        // A HOMEPATH that fails the check is dropped for the drive root. One that passes gets "C:"
        // in front unless it holds it already: \Users\me becomes C:\Users\me. The empty last part
        // of each join yields the final separator.
        if (!truthy(lookup(module, "__check_dir")(homepath)))
            path = join("C://", ".tavro", "");
        else if (contains(homepath, "C:"))
            path = join(homepath, ".tavro", "");
        else
            path = join(add(nb::str("C:"), homepath), ".tavro", "");
    } else {
        path = join(getitem(environ, "HOME"), ".tavro", "");
    }
    // The folder holds login files: only its owner may enter it. A folder that another process
    // creates at the same moment is fine.
    nb::object os_path = os.attr("path");
    // The mode applies only to a folder made here; an existing one keeps its permissions.
    if (!truthy(nb::object(os_path.attr("exists"))(path)))
        nb::object(os.attr("makedirs"))(path, nb::int_(0700), "exist_ok"_a = true);
    return path;
}

// Unlike token_home_path, this names a single file directly in the home folder, skips the check
// for blanks and non-ASCII characters, and creates nothing.
nb::object legacy_token_file(nb::handle os, nb::handle join, nb::handle platform) {
    nb::object environ = os.attr("environ");
    nb::object system = nb::object(platform.attr("system"))();
    if (system.equal(nb::str("Windows"))) {
        nb::object homepath = getitem(environ, "HOMEPATH");
        if (!contains(homepath, "C:"))
            homepath = add(nb::str("C:"), homepath);
        return join(homepath, ".tavro_tavro");
    }
    return join(getitem(environ, "HOME"), ".tavro_tavro");
}

nb::object cluster_list_path(nb::handle os) {
    nb::object chosen = nb::object(os.attr("environ")).attr("get")("TAVRO_CLUSTER_LIST");
    // A variable set to an empty string counts as unset.
    if (!chosen.is_none() && truthy(chosen))
        return chosen;
    nb::object folder = lookup("tavro.utils.wux", "get_home_path")();
    return nb::object(os.attr("path")).attr("join")(folder, "clusters.json");
}

bool path_exists(const char *module, nb::handle path) {
    return truthy(nb::object(lookup(module, "os").attr("path").attr("exists"))(path));
}

// The same text always maps to the same hidden file: "abc" gives
// ".900150983cd24fb0d6963f7d28e17f72".
nb::object login_file(const char *module, nb::handle folder, nb::handle text) {
    nb::object digest = lookup(module, "__genearteMD5")(text);
    return lookup(module, "join")(folder, add(nb::str("."), digest));
}

// No encoding is passed to open, so Python's default text encoding applies.
nb::object read_text(nb::handle path) {
    nb::object file = nb::module_::import_("builtins").attr("open")(path);
    return closing(file, [&] { return nb::object(file.attr("read")()); });
}

// A missing file, malformed JSON or an absent "token" key surfaces as a Python exception, not as
// None.
nb::object read_token_file(const char *module, nb::handle path) {
    nb::object text = read_text(path);
    nb::object data = nb::object(lookup(module, "json").attr("loads"))(text);
    return getitem(data, "token");
}

// The bound lambdas keep the module pointer, not a copy of its text, so it must outlive the
// functions, as a string literal does.
void def_private_helper(nb::module_ &m, const char *module, const char *name) {
    std::string which = name;
    if (which == "__genearteMD5")
        m.def(
            name, [](nb::handle text) { return genearte_md5(text); }, nb::arg().none(),
            nb::sig("def __genearteMD5(str, /) -> str"), "Lower-case hexadecimal MD5 of a text's UTF-8 bytes.");
    else if (which == "__check_dir")
        m.def(
            name, [](nb::handle text) { return check_dir(text); }, nb::arg().none(),
            nb::sig("def __check_dir(str, /) -> bool"),
            "Whether a home path can be used as it is: no blank and no character outside ASCII.");
    else if (which == "__get_home_path")
        m.def(
            name, [module] { return token_home_path(module); },
            "The data folder '.tavro' with a final separator; created when missing.");
    else if (which == "__get_mac")
        m.def(
            name, [module] { return mac_string(lookup(module, "uuid")); },
            "The machine's node identifier as a MAC string, or 'unknown'.");
    else
        raise(PyExc_ValueError, "no private helper named " + which);
}

}  // namespace tavro::common
