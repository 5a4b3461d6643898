// tavro.source.base: the common base of the data sources and their local data folder.
//
// `DATA_PATH` is relative (./data/input), so it names the data folder under whatever folder is
// current when a source uses it.
#include <tavro/common/module.hpp>
#include <tavro/common/pyclass.hpp>

namespace nb = nanobind;
using tavro::common::PyClass;

TAVRO_MODULE(base, m) {
    m.doc() = "Base class of the data sources and the local data folder DATA_PATH.";
    nb::object join = nb::module_::import_("os").attr("path").attr("join");
    nb::object curdir = nb::module_::import_("os").attr("curdir");
    m.attr("DATA_PATH") = join(curdir, "data", "input");

    // The data sources never initialise Base; it only adds the two path queries the dataset
    // object asks its source for, answered by the source's own `get_t` and `get_v`.
    PyClass(m, "Base")
        .attr("__doc__", nb::str("Base class of the data sources."))
        .def("get_train_path",
             [](nb::handle self) { return self.attr("get_t")(); }, nb::arg("self"))
        .def("get_val_path",
             [](nb::handle self) { return self.attr("get_v")(); }, nb::arg("self"))
        .finish();
}
