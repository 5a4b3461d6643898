// tavro.framework: the base class `Tavro` of a project's training and prediction classes.
//
// The platform's evaluation system looks up the project's classes by their base; the base
// itself carries no behaviour of its own.
#include <tavro/common/function.hpp>
#include <tavro/common/module.hpp>
#include <tavro/common/pyclass.hpp>

namespace nb = nanobind;
using tavro::common::PyClass;

namespace {

// `_signature_samples`: function objects of the forms no public function has, for the tests of
// what Python's tools read from them: a default given by its text, and two overloads.
nb::dict signature_samples(nb::module_ &m) {
    nb::object name = m.attr("__name__");
    nb::object scope = nb::module_::import_("types").attr("SimpleNamespace")();
    nb::object text_default = nb::cpp_function([](nb::handle folder) { return nb::borrow(folder); },
                                               nb::name("text_default"), nb::arg("folder").sig("os.curdir") = ".");
    nb::setattr(scope, "overloaded",
                nb::cpp_function([](int number) { return number; }, nb::scope(scope), nb::name("overloaded"),
                                 nb::arg("number")));
    nb::object overloaded = nb::cpp_function([](nb::str text) { return text; }, nb::scope(scope),
                                             nb::name("overloaded"), nb::arg("text"), "Gives the text back.");
    nb::dict samples;
    samples["text_default"] =
        tavro::common::make_function(text_default, name, "text_default", "text_default", false);
    samples["overloaded"] = tavro::common::make_function(overloaded, name, "overloaded", "overloaded", false);
    return samples;
}

}  // namespace

TAVRO_MODULE(framework, m) {
    m.doc() = "Base class of a project's training and prediction classes.";
    PyClass(m, "Tavro")
        .attr("__doc__", nb::str("Base class of a project's training and prediction classes."))
        .finish();
    m.attr("_signature_samples") = signature_samples(m);
}
