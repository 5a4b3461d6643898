// Keeping secrets (access tokens, passwords, keys) out of error messages and out of the reprs
// that `help()`, pydoc and `repr(vars(module))` show.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

namespace tavro::common {

namespace nb = nanobind;

// `value` as a secret text: an instance of `tavro.secret`, the `str` subclass every module of the
// package shares (one type per interpreter), whose repr is '***'. Everything else is the text's
// own: `str()`, comparison and hashing, `+`, `%s`, `format` and f-strings (which give plain
// texts), `len`, `.encode()`, `isinstance(value, str)`. A copy is the value itself; a pickle
// holds the plain text. A value that is no text, or already a secret, comes back as it is.
nb::object secret(nb::handle value);

// `text` with every spelling of each non-empty secret (as written, percent-encoded with and
// without "/" kept, the "+" form, requests' requoting) replaced by "***".
nb::object redact(nb::handle text, const std::vector<nb::object> &secrets);

// Whether a secret shows in the message or arguments of `exc`, or of an exception it was raised
// from.
bool shows_secret(nb::handle exc, const std::vector<nb::object> &secrets);

// Raises an exception of the class of `exc` whose arguments are redacted (each becomes its
// redacted text, but for numbers and None that show no secret, so that OSError or
// UnicodeEncodeError can be made again), with no chained cause or context, so neither the
// original error nor a request or reply that holds the secret travels with it. A class that
// cannot be rebuilt from its arguments becomes requests.RequestException with the redacted
// message. Call it outside any `catch` block.
[[noreturn]] void raise_redacted(nb::handle exc, const std::vector<nb::object> &secrets);

}  // namespace tavro::common
