// tavro.core: the dataset object `Lib` that a project's training and prediction scripts build.
//
// Loading the module patches the process for gevent (ssl and threads left alone), creates the
// module-wide pool of 128 greenlets on which the processor plug-in runs, and builds the one
// default data source shared by every `Lib` made without a source of its own.
#include <tavro/common/module.hpp>
#include "core.hpp"

#include <tavro/common/pyutil.hpp>

#include <string>

namespace tavro::core {

nb::object module() { return tavro::common::own_module(); }

nb::object global(const char *name) {
    nb::object m = module();
    PyObject *dict = PyModule_GetDict(m.ptr());  // borrowed from the module held here
    PyObject *v = PyDict_GetItemString(dict, name);
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(v);
}

nb::object get_attr(nb::handle obj, const char *name) {
    PyObject *r = PyObject_GetAttrString(obj.ptr(), name);
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

nb::object unpack(nb::handle value, size_t n) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object",
                         Py_TYPE(value.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    nb::object iter = nb::steal(it);
    nb::list items;
    for (size_t i = 0; i < n; ++i) {
        PyObject *item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred())
                throw nb::python_error();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, i);
            throw nb::python_error();
        }
        items.append(nb::steal(item));
    }
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
        throw nb::python_error();
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return nb::tuple(items);
}

BoundArgs bind_args(const char *fname, std::initializer_list<const char *> names, nb::handle args,
                    nb::handle kwargs, bool var_pos, bool var_kw) {
    BoundArgs out;
    size_t n_args = args.is_valid() && !args.is_none() ? (size_t) PyTuple_GET_SIZE(args.ptr()) : 0;
    nb::dict kw;
    if (kwargs.is_valid() && !kwargs.is_none())
    {
        PyObject *copy = PyDict_Copy(kwargs.ptr());
        if (!copy)
            throw nb::python_error();
        kw = nb::steal<nb::dict>(copy);
    }
    size_t n_names = names.size();
    if (n_args > n_names && !var_pos) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zu were given", fname,
                     n_names + 1, n_args + 1);
        throw nb::python_error();
    }
    size_t i = 0;
    std::vector<const char *> missing;
    for (const char *name : names) {
        PyObject *given = PyDict_GetItemString(kw.ptr(), name);  // borrowed
        if (i < n_args) {
            if (given) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, name);
                throw nb::python_error();
            }
            out.named.push_back(nb::borrow(PyTuple_GET_ITEM(args.ptr(), (Py_ssize_t) i)));
        } else if (given) {
            out.named.push_back(nb::borrow(given));
            PyDict_DelItemString(kw.ptr(), name);
        } else {
            missing.push_back(name);
            out.named.push_back(nb::none());
        }
        ++i;
    }
    if (!missing.empty()) {
        std::string list;
        for (size_t k = 0; k < missing.size(); ++k) {
            if (k)
                list += (k + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
            list += "'" + std::string(missing[k]) + "'";
        }
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", fname,
                     missing.size(), missing.size() > 1 ? "s" : "", list.c_str());
        throw nb::python_error();
    }
    if (!var_kw && PyDict_Size(kw.ptr()) > 0) {
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0;
        PyDict_Next(kw.ptr(), &pos, &key, &value);
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fname, key);
        throw nb::python_error();
    }
    if (n_args > n_names)
        out.rest = nb::steal<nb::tuple>(PyTuple_GetSlice(args.ptr(), (Py_ssize_t) n_names, (Py_ssize_t) n_args));
    out.kw = kw;
    return out;
}

}  // namespace tavro::core

namespace nb = nanobind;
namespace core = tavro::core;

TAVRO_MODULE(core, m) {
    m.doc() = "The dataset object Lib: steps, processed batches, evaluation and prediction data.";

    // Step 1: the libraries, bound under their own names.
    m.attr("random") = nb::module_::import_("random");
    nb::module_ gevent = nb::module_::import_("gevent");
    m.attr("gevent") = gevent;
    m.attr("numpy") = nb::module_::import_("numpy");
    m.attr("os") = nb::module_::import_("os");
    nb::module_ pandas = nb::module_::import_("pandas");
    m.attr("pandas") = pandas;
    m.attr("pool") = nb::module_::import_("gevent.pool");
    nb::module_ monkey = nb::module_::import_("gevent.monkey");
    m.attr("monkey") = monkey;

    // Step 2: the package's own modules.
    m.attr("Source") = nb::object(nb::module_::import_("tavro.source.pelk").attr("Source"));
    m.attr("Yaml") = nb::object(nb::module_::import_("tavro.utils.vosk").attr("Yaml"));
    m.attr("DataFrame") = nb::object(pandas.attr("DataFrame"));
    m.attr("ImageDataGenerator") =
        nb::object(nb::module_::import_("tavro.image").attr("ImageDataGenerator"));

    // Step 3: cooperative blocking calls for the whole process.
    monkey.attr("patch_all")(nb::arg("ssl") = false, nb::arg("thread") = false);

    // Step 4: the module-wide greenlet pool replaces the name of gevent's pool module.
    m.attr("pool") = m.attr("pool").attr("Pool")(128);

    // Step 5: the class, with the default source built while its constructor is defined.
    nb::object default_source = m.attr("Source")();
    tavro::common::PyClass cls(m, "Lib");
    cls.attr("__doc__", nb::str(
        "Dataset object of a training or prediction script.\n\n"
        "Lib(epochs=5, batch=32, val_batch=32, transformation=None, source=<default Source>,\n"
        "    processor_pka='processor', processor_class=None, config_path=None)\n\n"
        "Draws pages of rows from its data source, runs every row through the project's\n"
        "processor plug-in on the module's greenlet pool and stacks the results into arrays."));
    core::define_lib_methods(cls, default_source);
    core::define_augment_methods(cls);
    core::define_batch_methods(cls);
    core::define_row_methods(cls);
    nb::object lib = cls.finish();
    // The methods are written by concern in several files; list them in the class in the order
    // users read about them (a name set again on a class moves to the end of its namespace).
    for (const char *name : {"image_aug", "add_aug_data", "read", "get_step", "get_train_length",
                             "get_validation_length", "next_train_batch", "next_validation_batch",
                             "next_batch", "evaluate_source", "get_train_path", "get_val_path",
                             "evaluate_data", "evaluate_data_no_processor", "get_all_data",
                             "get_all_validation_data", "get_all_processor_data", "create_generator",
                             "processor_x", "processor_y", "predict_data", "to_categorys",
                             "create_instance", "get_method_dict", "get_method_list"}) {
        nb::object method = nb::steal(PyObject_GetItem(lib.attr("__dict__").ptr(), nb::str(name).ptr()));
        if (!method.is_valid())
            throw nb::python_error();
        nb::delattr(lib, name);
        nb::setattr(lib, name, method);
    }
    core::define_generator_class(m);
    // Last, so that a load failing before it leaves the row machinery of an earlier load alone.
    core::set_row_worker(nb::object(lib.attr("get_method_dict")));
}
