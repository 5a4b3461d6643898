// Functions that look like Python functions to Python's tools.
//
// A nanobind function is a callable of its own type: `inspect.signature` cannot read it, and
// `help()` does not take it for a routine. Every function and method of the package is therefore
// handed to Python as a small function object of our own that
//   - forwards each call, arguments untouched, to the nanobind function (which parses them and
//     raises TypeError for a wrong call), through vectorcall;
//   - binds like a Python function when it stands in a class (`instance.method` is a bound method,
//     `Class.method` the function itself), so it also serves as `__init__` and other dunders;
//   - has `__name__`, `__qualname__`, `__module__`, `__doc__` (the docstring alone) and
//     `__signature__`: an `inspect.Signature` built, when first asked for, from the parameters the
//     nanobind function really accepts (names, kinds, default values as objects). A method whose
//     instance parameter is unnamed shows it as `self`. A default given by its text
//     (`nb::arg("x").sig("TEXT")`) shows as TEXT. A signature that cannot be made, and that of a
//     function with several overloads (there is no single one), is a ValueError, as
//     `inspect.signature` and pydoc expect.
// A function whose parameters are parsed by hand (`nb::args`, `nb::kwargs`) states its Python
// signature with `nb::sig("def name(...)")`; defaults written there are Python literals.
//
// All function objects of all modules have one type, `tavro.function`, whose attributes cannot
// be set: the first extension library that needs it registers its own in the interpreter, the
// others use that one (see function.cpp).
#pragma once

#include <nanobind/nanobind.h>

namespace tavro::common {

namespace nb = nanobind;

// The function object for the nanobind function `impl`. `qualname` is "name" for a module
// function and "Class.name" for a method (`method` true: its first parameter is the instance).
// `doc` replaces the nanobind function's own docstring when given (None: no docstring).
nb::object make_function(nb::handle impl, nb::handle module_name, const char *name, const char *qualname,
                         bool method, nb::handle doc = nb::handle());

// True for a nanobind function (not yet wrapped).
bool is_nanobind_function(nb::handle value);

// Replaces, in place, every nanobind function of `module`'s own among its attributes by its
// function object (attribute order kept).
void wrap_module_functions(nb::handle module);

}  // namespace tavro::common
