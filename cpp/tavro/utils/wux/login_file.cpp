// The login file, the token lookup and the module's GET request.
#include "wux.hpp"

#include <tavro/common/errors.hpp>
#include <tavro/common/request.hpp>
#include <tavro/common/pyutil.hpp>

#include <exception>
#include <optional>

namespace tavro::wux {

using namespace nb::literals;
using tavro::common::getitem;
using tavro::common::truthy;

nb::object login_file_path() {
    nb::object home = global("get_home_path")();
    nb::object name = add(nb::str("."), global("genearteMD5")(add(global("get_mac")(), global("DOMAIN"))));
    return global("join")(home, name);
}

namespace {

// os.open(path, flags, 0o600), then tightens an existing file to 0o600 as well.
nb::object open_private(nb::handle path, const char *extra_flag) {
    nb::object os = global("os");
    nb::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT");
    if (extra_flag)
        flags = flags | os.attr(extra_flag);
    nb::object fd = os.attr("open")(path, flags, nb::int_(0600));
    std::exception_ptr failed = tavro::common::capture_any([&] {
        if (nb::hasattr(os, "fchmod"))
            os.attr("fchmod")(fd, nb::int_(0600));
        else
            os.attr("chmod")(path, nb::int_(0600));
    });
    if (failed) {
        os.attr("close")(fd);
        std::rethrow_exception(failed);
    }
    return fd;
}

// The token of a JSON login record in the file at `path`.
nb::object token_in(nb::handle path) {
    nb::object file = tavro::common::lookup("builtins", "open")(path);
    nb::object text = tavro::common::closing(file, [&] { return file.attr("read")(); });
    return getitem(global("json").attr("loads")(text), "token");
}

nb::object lookup_token() {
    nb::object exists = global("os").attr("path").attr("exists");
    nb::object path = login_file_path();
    if (truthy(exists(path)))
        return token_in(path);
    nb::object base_path = global("join")(
        global("get_home_path")(), add(nb::str("."), global("genearteMD5")(global("DOMAIN"))));
    if (truthy(exists(base_path)))
        return token_in(base_path);
    nb::object script_dir = getitem(global("sys").attr("path"), nb::int_(0));
    return token_in(global("join")(script_dir, "train.json"));
}

nb::object get_token() {
    nb::object token;
    std::optional<nb::python_error> failed;
    bool read = false;
    try {
        token = lookup_token();
        read = true;
    } catch (nb::python_error &e) {
        failed.emplace(std::move(e));
    } catch (std::exception &) {
        // a record that cannot be read in C++ terms either: no login
    }
    if (read)
        return token;
    // Any failure to read a record is no login, but an exit (KeyboardInterrupt, SystemExit, a
    // killed greenlet) goes on.
    if (failed && !tavro::common::matches(*failed, PyExc_Exception))
        throw std::move(*failed);
    return nb::none();
}

void write_login(nb::handle data) {
    nb::object path = login_file_path();
    // Encoded first: a record the encoder rejects leaves the stored login as it was.
    nb::object text = global("json").attr("dumps")(data);
    nb::object os = global("os");
    nb::object fd = open_private(path, nullptr);
    nb::object file;
    std::exception_ptr failed = tavro::common::capture_any([&] {
        os.attr("ftruncate")(fd, 0);
        file = tavro::common::lookup("builtins", "open")(fd, "w");
    });
    if (failed) {
        os.attr("close")(fd);
        std::rethrow_exception(failed);
    }
    tavro::common::closing(file, [&] { file.attr("write")(text); });
}

nb::object get_json(nb::handle url, nb::handle is_log) {
    return tavro::common::request([&] {
        nb::object reply = global("requests").attr("get")(url);
        if (truthy(is_log))
            tavro::common::print_group(nb::str("server code "), reply, url);
        return nb::object(reply.attr("json")());
    });
}

}  // namespace

void make_private(nb::handle path) { global("os").attr("close")(open_private(path, nullptr)); }

void def_login_file(nb::module_ &m) {
    m.def("get_token", &get_token, "The stored token, or None when no login is stored.");
    m.def("get_json", &get_json, nb::arg("url").none(), nb::arg("is_log").none() = false,
          "GET `url` and return the decoded JSON body; with `is_log` print the outcome.");
    m.def("write_login", &write_login, nb::arg().none(), nb::sig("def write_login(data, /) -> None"),
          "Store a login record as the login file, readable by its owner only.");
}

}  // namespace tavro::wux
