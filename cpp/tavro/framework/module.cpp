// tavro.framework: the base class `Tavro` of a project's training and prediction classes.
//
// The platform's evaluation system looks up the project's classes by their base; the base
// itself carries no behaviour of its own.
#include <tavro/common/module.hpp>
#include <tavro/common/pyclass.hpp>

namespace nb = nanobind;
using tavro::common::PyClass;

TAVRO_MODULE(framework, m) {
    m.doc() = "Base class of a project's training and prediction classes.";
    PyClass(m, "Tavro")
        .attr("__doc__", nb::str("Base class of a project's training and prediction classes."))
        .finish();
}
