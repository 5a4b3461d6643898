// The template fetch made at construction, and the plain JSON GET.
#include "bex.hpp"

#include <tavro/common/errors.hpp>
#include <tavro/common/request.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/redact.hpp>

#include <string>
#include <vector>

using namespace tavro::common;
using namespace nb::literals;

namespace bex {

namespace {

// The template address for `token`: the web host, "/gen_project?token=" and the token
// percent-encoded whole (an ordinary token is unchanged; "&", "#" or "/" cannot change the
// request).
nb::object template_address(nb::handle token) {
    if (!PyUnicode_Check(token.ptr())) {
        std::string got = Py_TYPE(token.ptr())->tp_name;
        raise(PyExc_TypeError,
              "the login token must be a text, got " + got + " (log in first)");
    }
    // A token that UTF-8 cannot carry (a lone surrogate from an escaped login file) makes the
    // encoder's error, which holds the whole token: it is replaced by one that does not.
    nb::object quoted;
    auto error = capture([&] { quoted = lookup("urllib.parse", "quote")(token, "safe"_a = ""); });
    if (error) {
        if (matches(*error, PyExc_UnicodeEncodeError))
            raise(PyExc_ValueError, "the login token holds characters that cannot be sent");
        throw std::move(*error);
    }
    nb::object host = own("WEB_BARE_DOMAIN");
    return add(add(host, nb::str("/gen_project?token=")), quoted);
}

// GET `address`. A failure that carries the token (every request error names the address)
// is raised again with the token shown as "***" and without the original error attached.
nb::object fetch(nb::handle address, nb::handle token) {
    nb::object get = nb::getattr(own("requests"), "get");
    nb::object reply;
    auto error = capture([&] { reply = request([&] { return nb::object(get(address)); }); });
    if (error) {
        std::vector<nb::object> secrets = {nb::borrow(token)};
        if (nb::len(token) && matches(*error, PyExc_Exception) &&
            (matches(*error, lookup("requests", "RequestException")) ||
             shows_secret(error->value(), secrets)))
            raise_redacted(error->value(), secrets);
        throw std::move(*error);
    }
    return reply;
}

// The whole of a UTF-8 text file, decoded as JSON; the file is closed on every path.
nb::object read_json_file(nb::handle path) {
    nb::object file = lookup("builtins", "open")(path, "encoding"_a = "utf-8");
    nb::object text;
    auto error = capture([&] { text = file.attr("read")(); });
    if (error) {
        quietly([&] { file.attr("close")(); });
        throw std::move(*error);
    }
    file.attr("close")();
    return own("json").attr("loads")(text);
}

}  // namespace

void init(nb::handle self) {
    nb::object domain = own("DOMAIN");
    nb::object token = own("get_token")(domain);
    nb::object address = template_address(token);
    nb::object reply = fetch(address, token);
    nb::object templates = reply.attr("json")();

    nb::setattr(self, "main_data", getitem(templates, "main"));
    nb::setattr(self, "prediction_data", getitem(templates, "prediction"));
    // A dataset.json already in the folder is the project's record; the template's is only a
    // starting point for a folder that has none.
    nb::object path = here(nb::str("dataset.json"));
    nb::object dataset;
    nb::object exists = own("os").attr("path").attr("exists");
    if (truthy(exists(path)))
        dataset = read_json_file(path);
    else
        dataset = own("json").attr("loads")(getitem(templates, "dataset"));
    nb::setattr(self, "dataset", dataset);
    nb::setattr(self, "evaluate", getitem(templates, "evaluate"));
}

nb::object get_json(nb::handle, nb::handle url) {
    return request([&] { return nb::object(nb::getattr(own("requests"), "get")(url).attr("json")()); });
}

}  // namespace bex
