// tavro.source.csv_source: the module the generic source loads for the source type "csv".
//
// The generic source builds the module name "tavro.source.<type>_source" and the class name
// from the capitalised type; for "csv" these name the CSV source `C` of tavro.source.csv.
#include <tavro/common/module.hpp>
#include <nanobind/nanobind.h>

namespace nb = nanobind;

TAVRO_MODULE(csv_source, m) {
    m.doc() = "The CSV data source under the name the source type \"csv\" selects.";
    m.attr("Csv") = nb::object(nb::module_::import_("tavro.source.csv").attr("C"));
}
