// Keeping secrets (access tokens, passwords) out of error messages.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

namespace tavro::common {

namespace nb = nanobind;

// `text` with every spelling of each non-empty secret (as written, percent-encoded with and
// without "/" kept, the "+" form, requests' requoting) replaced by "***".
nb::object redact(nb::handle text, const std::vector<nb::object> &secrets);

// Whether a secret shows in the message or arguments of `exc`, or of an exception it was raised
// from.
bool shows_secret(nb::handle exc, const std::vector<nb::object> &secrets);

// Raises an exception of the class of `exc` whose arguments are redacted, with no chained
// cause or context, so neither the original error nor a request or reply that holds the secret
// travels with it. A class that cannot be rebuilt from its arguments becomes
// requests.RequestException with the redacted message. Call it outside any `catch` block.
[[noreturn]] void raise_redacted(nb::handle exc, const std::vector<nb::object> &secrets);

}  // namespace tavro::common
