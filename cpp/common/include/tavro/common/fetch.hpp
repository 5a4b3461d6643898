// Fetching one stored object into a local file with a file manager the caller has built, so the
// caller decides when the storage client is made (before or after its other requests).
#pragma once

#include <nanobind/nanobind.h>

namespace tavro::common {

namespace nb = nanobind;

// `manager.download_file(bucket, key, tmp)`, where `tmp` is a new temporary file in the folder
// of `target` (which must exist). On status 200 the temporary file is renamed onto `target`; on
// any other status, or when the fetch raises, it is removed, so a failed transfer never leaves a
// file at `target` and never touches one already there. Returns `resp.status_code` of the
// returned pair (`ret`, `resp`); a result that is not a pair of two raises the interpreter's
// unpacking error.
nb::object fetch_with(nb::handle manager, nb::handle bucket, nb::handle key, nb::handle target);

}  // namespace tavro::common
