#include <tavro/common/errors.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/redact.hpp>

#include <algorithm>

namespace tavro::common {

using namespace nb::literals;

namespace {

// Every spelling of `secret` that a URL or a message may carry, longest first.
std::vector<nb::object> spellings(nb::handle secret) {
    nb::object parse = nb::module_::import_("urllib.parse");
    std::vector<nb::object> forms = {nb::borrow(secret), parse.attr("quote")(secret, "safe"_a = ""),
                                     parse.attr("quote")(secret), parse.attr("quote_plus")(secret)};
    auto requoted = capture([&] {
        forms.push_back(nb::module_::import_("requests.utils").attr("requote_uri")(secret));
    });
    (void)requoted;
    return forms;
}

}  // namespace

nb::object redact(nb::handle text, const std::vector<nb::object> &secrets) {
    std::vector<nb::object> forms;
    for (const nb::object &secret : secrets) {
        if (!secret.is_valid() || secret.is_none() || !nb::len(nb::str(secret)))
            continue;
        for (nb::object &form : spellings(nb::str(secret)))
            forms.push_back(std::move(form));
    }
    std::sort(forms.begin(), forms.end(),
              [](const nb::object &a, const nb::object &b) { return nb::len(a) > nb::len(b); });
    nb::object out = nb::str(text);
    for (const nb::object &form : forms)
        if (nb::len(form))
            out = out.attr("replace")(form, "***");
    return out;
}

bool shows_secret(nb::handle exc, const std::vector<nb::object> &secrets) {
    nb::object current = nb::borrow(exc);
    for (int depth = 0; depth < 32 && current.is_valid() && !current.is_none(); ++depth) {
        nb::object text = nb::str(current);
        nb::object args = nb::repr(current.attr("args"));
        for (const nb::object &secret : secrets) {
            if (!secret.is_valid() || secret.is_none() || !nb::len(nb::str(secret)))
                continue;
            if (!redact(text, {secret}).equal(text) || !redact(args, {secret}).equal(args))
                return true;
        }
        nb::object cause = current.attr("__cause__");
        current = cause.is_none() ? nb::object(current.attr("__context__")) : cause;
    }
    return false;
}

void raise_redacted(nb::handle exc, const std::vector<nb::object> &secrets) {
    nb::object cls = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())));
    nb::list args;
    for (nb::handle a : exc.attr("args"))
        args.append(redact(nb::str(a), secrets));
    nb::object fresh;
    auto rebuilt = capture([&] { fresh = cls(*nb::tuple(args)); });
    if (rebuilt) {
        nb::object message = redact(nb::str(exc), secrets);
        fresh = nb::module_::import_("requests").attr("RequestException")(message);
        cls = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(fresh.ptr())));
    }
    nb::setattr(fresh, "__cause__", nb::none());
    nb::setattr(fresh, "__context__", nb::none());
    nb::setattr(fresh, "__suppress_context__", nb::bool_(true));
    PyErr_SetObject(cls.ptr(), fresh.ptr());
    throw nb::python_error();
}

}  // namespace tavro::common
