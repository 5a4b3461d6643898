// Addresses.
#pragma once

#include <nanobind/nanobind.h>

namespace tavro::common {

namespace nb = nanobind;

// (scheme, host, port) of an address as one URL parser reads it, the scheme and host in lower
// case and the port filled in from the scheme where none is written; None when the address names
// no host, is no text or cannot be parsed (a ValueError of the parser; other errors are raised).
// `client_parser` picks the HTTP client's parser (urllib3's), else the standard library's.
nb::object url_origin(nb::handle address, bool client_parser);

}  // namespace tavro::common
