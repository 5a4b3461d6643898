// Construction of `Lib`, its plug-in loading and its pass-throughs to the data source.
#include "core.hpp"

#include <tavro/common/errors.hpp>
#include <tavro/common/plugin.hpp>
#include <tavro/common/pyutil.hpp>

namespace tavro::core {

namespace {

using common::truthy;

// Compares by Python's rules, so numpy numbers and floats work too, while a value without an
// order, such as None, raises TypeError.
bool greater(nb::handle a, long b) {
    nb::object bound = nb::int_(b);
    PyObject *r = PyObject_RichCompare(a.ptr(), bound.ptr(), Py_GT);
    if (!r)
        throw nb::python_error();
    return truthy(nb::steal(r));
}

// "projects/demo" -> "projects.demo" with the system's own separator.
nb::object dotted(nb::handle config_path) {
    nb::object sep = get_attr(global("os"), "sep");
    return call_method(config_path, "replace", sep, ".");
}

using common::add;

// Stores the source and sizes, computes the step count, reads the configuration and then loads the
// plug-ins. The configuration must come before the processor, whose class name may be taken from
// it.
void init(nb::handle self, nb::handle epochs, nb::handle batch, nb::handle val_batch,
          nb::handle transformation, nb::handle source, nb::handle processor_pka,
          nb::handle processor_class, nb::handle config_path) {
    nb::setattr(self, "_Lib__db", source);
    nb::object e = nb::borrow(epochs);
    // The capped epoch count is used for the steps only and is not stored.
    if (greater(e, 100))
        e = nb::int_(100);
    nb::object b = nb::borrow(batch);
    // The capped size is stored and also divides the training length, so steps and drawn pages
    // agree: a request for 1000 counts and draws with 512. The validation size is stored as given.
    if (greater(b, 512))
        b = nb::int_(512);
    nb::setattr(self, "_Lib__BATCH", b);
    nb::setattr(self, "_Lib__VAL_BATCH", val_batch);

    // Steps: round(length / batch) * epochs, and never 0 per epoch while there are rows.
    nb::object length = call_method(source, "get_train_length");
    PyObject *q = PyNumber_TrueDivide(length.ptr(), b.ptr());
    if (!q)
        throw nb::python_error();
    // Python's `round` takes halves to the even number: 80 rows in batches of 32 give 2.5, hence 2
    // steps per epoch and 10 for 5 epochs.
    nb::object per_epoch = common::lookup("builtins", "round")(nb::steal(q));
    // 10 rows in batches of 32 round to 0 and are raised to 1; with no rows the count stays 0.
    if (greater(length, 0) && !greater(per_epoch, 0))
        per_epoch = nb::int_(1);
    PyObject *steps = PyNumber_Multiply(per_epoch.ptr(), e.ptr());
    if (!steps)
        throw nb::python_error();
    nb::setattr(self, "_Lib__STEP", nb::steal(steps));

    nb::object yaml;
    if (config_path.is_none()) {
        yaml = global("Yaml")();
    } else {
        // With a project directory the configuration is its `app.yaml`; without one, `Yaml` is
        // built with its own default.
        nb::object join = get_attr(get_attr(global("os"), "path"), "join");
        yaml = global("Yaml")(nb::arg("path") = join(config_path, "app.yaml"));
    }
    nb::object model = call_method(yaml, "processor");
    nb::setattr(self, "_Lib__model", model);
    // `next_batch` reads this flag once a transformation is present, and sets it after the first
    // full call.
    nb::setattr(self, "test_trans", nb::bool_(false));

    // The configuration's `processor` entry is read only when no class name was passed.
    nb::object class_name = processor_class.is_none() ? common::getitem(model, "processor")
                                                       : nb::borrow(processor_class);
    nb::object module_name = nb::borrow(processor_pka);
    // For example, "projects/demo" with "processor" becomes "projects.demo.processor".
    if (!config_path.is_none())
        module_name = add(add(dotted(config_path), nb::str(".")), processor_pka);
    // Loaded through the instance, so an overriding `create_instance` takes effect. A failure here
    // ends the construction, unlike one of the transformation plug-in below.
    nb::setattr(self, "processor", call_method(self, "create_instance", module_name, class_name));

    // A transformation passed in is used as it is, and the project's own plug-in is not loaded.
    if (!transformation.is_none()) {
        nb::setattr(self, "transformation", transformation);
        return;
    }
    // A project without a usable Transformation plug-in simply has none.
    nb::object plugin = nb::none();
    auto failed = common::capture([&] {
        nb::object name = config_path.is_none() ? nb::object(nb::str("transformation"))
                                                : add(dotted(config_path), nb::str(".transformation"));
        plugin = call_method(self, "create_instance", name, "Transformation");
    });
    if (failed) {
        // Only ordinary exceptions count as a missing plug-in; KeyboardInterrupt and SystemExit do
        // not derive from Exception and are passed on.
        if (!common::matches(*failed, PyExc_Exception))
            throw std::move(*failed);
        plugin = nb::none();
    }
    nb::setattr(self, "transformation", plugin);
}

}  // namespace

// The default source is bound as a default argument, so it applies only when `source` is left out;
// an explicit None reaches the constructor as None.
void define_lib_methods(common::PyClass &cls, nb::handle default_source) {
    cls.def("__init__", &init, nb::arg("self"), nb::arg("epochs").none() = 5, nb::arg("batch").none() = 32,
            nb::arg("val_batch").none() = 32, nb::arg("transformation").none() = nb::none(),
            nb::arg("source").none() = nb::borrow(default_source), nb::arg("processor_pka").none() = "processor",
            nb::arg("processor_class").none() = nb::none(), nb::arg("config_path").none() = nb::none());

    cls.def("read", [](nb::handle, nb::handle path) { return common::read_csv(path); },
            nb::arg("self"), nb::arg("path").none());

    // The step count is fixed at construction, whereas the length and path methods below ask the
    // source at each call.
    cls.def("get_step", [](nb::handle self) { return get_attr(self, "_Lib__STEP"); }, nb::arg("self"));
    cls.def("get_train_length",
            [](nb::handle self) { return call_method(get_attr(self, "_Lib__db"), "get_train_length"); }, nb::arg("self"));
    cls.def("get_validation_length", [](nb::handle self) {
        return call_method(get_attr(self, "_Lib__db"), "get_validation_length");
    }, nb::arg("self"));
    cls.def("get_train_path",
            [](nb::handle self) { return call_method(get_attr(self, "_Lib__db"), "get_train_path"); }, nb::arg("self"));
    cls.def("get_val_path",
            [](nb::handle self) { return call_method(get_attr(self, "_Lib__db"), "get_val_path"); }, nb::arg("self"));

    cls.def("create_instance", [](nb::handle, nb::args args, nb::kwargs kwargs) {
        // Arguments after the first two, positional or keyword, are collected and handed on to the
        // plug-in loader.
        BoundArgs a = bind_args("create_instance", {"module_name", "class_name"}, args, kwargs, true, true);
        nb::object own = module();  // holds the globals while the plug-in loads
        nb::handle globals = PyModule_GetDict(own.ptr());
        return common::create_instance(a.named[0], a.named[1], globals, nb::borrow<nb::args>(a.rest),
                                       nb::borrow<nb::kwargs>(a.kw));
    }, nb::sig("def create_instance(self, module_name, class_name, *args, **kwargs)"));
    cls.def("get_method_list", [](nb::handle, nb::args args, nb::kwargs kwargs) {
        // Surplus positional arguments are passed on, but an unknown keyword raises TypeError.
        BoundArgs a = bind_args("get_method_list", {"clz", "method_name"}, args, kwargs, true, false);
        return common::get_method(a.named[0], a.named[1], nb::borrow<nb::args>(a.rest));
    }, nb::sig("def get_method_list(self, clz, method_name, *args)"));
}

}  // namespace tavro::core
