/*
 * Makes dynamic Python calls from C++: a class imported by name, a method looked up by name, and
 * pandas' CSV reader with a second engine to fall back on.
 */
#include <tavro/common/errors.hpp>
#include <tavro/common/plugin.hpp>
#include <tavro/common/pyutil.hpp>

namespace tavro::common {

nb::object create_instance(nb::handle module_name, nb::handle class_name, nb::handle globals,
                           nb::args args, nb::kwargs kwargs) {
    nb::list fromlist;
    // A non-empty fromlist makes the import return the named module itself: for "a.b" it gives
    // a.b, where an empty list would give a.
    fromlist.append(class_name);
    nb::dict locals;
    PyObject *g = globals.is_valid() && !globals.is_none() ? globals.ptr() : nullptr;
    PyObject *mod = PyImport_ImportModuleLevelObject(module_name.ptr(), g, locals.ptr(),
                                                     fromlist.ptr(), 0);
    if (!mod)
        throw nb::python_error();
    nb::object module = nb::steal(mod);
    nb::object cls = nb::getattr(module, class_name);
    PyObject *r = PyObject_Call(cls.ptr(), args.ptr(), kwargs.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

nb::object get_method(nb::handle obj, nb::handle method_name, nb::args args) {
    nb::object method = nb::getattr(obj, method_name);
    PyObject *r = PyObject_Call(method.ptr(), args.ptr(), nullptr);
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

nb::object read_csv(nb::handle path) { return read_csv_with(lookup("pandas", "read_csv"), path); }

nb::object read_csv_with(nb::handle read, nb::handle path) {
    nb::object table;
    auto failed = capture([&] { table = read(path); });
    if (!failed)
        return table;
    // Only an OSError leads to the second read with the python engine; other errors go on
    // unchanged, and so does an error from that second read.
    if (!matches(*failed, PyExc_OSError))
        throw std::move(*failed);
    return read(path, nb::arg("engine") = "python");
}

}  // namespace tavro::common
