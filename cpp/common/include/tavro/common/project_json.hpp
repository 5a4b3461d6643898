// The layout in which the package writes a project's JSON files (app.json, dataset.json).
//
// UTF-8 text; non-ASCII characters as they are; every member and list element on a line of its
// own, indented two blanks per level; ", " after every member or element that has a successor;
// ":" without blanks between key and value; an empty list or object as "[]" or "{}"; members in
// the mapping's order; no line break after the last closing bracket; line breaks as the
// platform's text files have them.
#pragma once

#include <nanobind/nanobind.h>

namespace tavro::common {

namespace nb = nanobind;

// `value` encoded in the layout, as bytes. A value with no JSON form raises the encoder's
// TypeError (or ValueError), a text that UTF-8 cannot carry raises UnicodeEncodeError.
nb::object project_json_bytes(nb::handle value);

// Writes `value` in the layout to the file at `path`. The whole content is made before the file
// is touched, and then replaces the file at once (fs.hpp): a value that cannot be encoded, or a
// write that fails, leaves the former file as it was.
void write_project_json(nb::handle path, nb::handle value);

}  // namespace tavro::common
