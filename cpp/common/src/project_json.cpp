#include <tavro/common/fs.hpp>
#include <tavro/common/project_json.hpp>
#include <tavro/common/pyutil.hpp>

namespace tavro::common {

using namespace nb::literals;

nb::object project_json_bytes(nb::handle value) {
    nb::object text = lookup("json", "dumps")(value, "ensure_ascii"_a = false, "indent"_a = 2,
                                              "separators"_a = nb::make_tuple(", ", ":"));
    // The encoder breaks lines with "\n" only; line feeds inside texts are escaped, so every
    // "\n" left is a line break of the layout.
    text = text.attr("replace")("\n", lookup("os", "linesep"));
    return text.attr("encode")("utf-8");
}

void write_project_json(nb::handle path, nb::handle value) {
    nb::object data = project_json_bytes(value);
    replace_file_bytes(path, data);
}

}  // namespace tavro::common
