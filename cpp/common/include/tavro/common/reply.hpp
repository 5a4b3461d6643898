// Reading the answers of the platform and of the object-storage client: the status of a
// (`ret`, `resp`) pair, and numeric comparison of a reply's code or status with a number.
#pragma once

#include <nanobind/nanobind.h>

namespace tavro::common {

namespace nb = nanobind;

// `ret, resp = pair` (`unpack_two`): both items owned, unpacked once and as strictly as Python
// does (anything that is not an iterable of exactly two items raises the interpreter's TypeError
// or ValueError).
// Callers read the items from here, never from the pair again: reading `resp.status_code` runs
// Python code, which may empty or refill a list pair.
struct ReplyPair {
    nb::object ret, resp;
};
ReplyPair unpack_pair(nb::handle pair);

// `ret, resp = pair; resp.status_code`, unpacked by `unpack_pair`.
nb::object status_of(nb::handle pair);

// `a == value` with Python's equality (200 == 200.0 is true, "200" == 200 false); an error of
// the comparison raises.
bool equals(nb::handle a, long value);

}  // namespace tavro::common
