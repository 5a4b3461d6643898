// Plain Python classes whose methods are C++ functions.
//
// The classes of this package behave like classes written in Python: their base is `object`
// (or another such class), they keep their state in the instance `__dict__`, and private
// names are mangled the way Python mangles them. A class is made with `builtins.type`
// from a namespace of C++ functions, each wrapped in the package's function object
// (function.hpp), which binds to an instance as a Python function does: the instance comes
// first (`nb::handle self`), and `inspect.signature` reads the method's parameters.
//
// No per-call state lives outside the C stack: greenlets may suspend any of these calls
// and enter another one before the first returns.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <utility>

namespace tavro::common {

namespace nb = nanobind;

// "_Cls__name" for a private name "__name" of class "Cls", as Python mangles it.
std::string mangle(const char *cls, const char *name);

class PyClass {
public:
    // A class `name` of module `module`; `bases` is a tuple of classes (empty: `object`).
    PyClass(nb::handle module, const char *name, nb::tuple bases = nb::tuple());

    // An instance method. `f` takes the instance first (`nb::handle self`). When `extra`
    // names arguments with `nb::arg`, it must name `self` too.
    template <typename Func, typename... Extra>
    PyClass &def(const char *name, Func &&f, const Extra &...extra) {
        nb::object fn = nb::cpp_function(std::forward<Func>(f), nb::name(name), extra...);
        put_method(name, name, fn);
        return *this;
    }

    // A private method: `name` is given as written in the class ("__get_info") and stored
    // under its mangled name ("_ProgressBar__get_info").
    template <typename Func, typename... Extra>
    PyClass &def_private(const char *name, Func &&f, const Extra &...extra) {
        std::string mangled = mangle(name_.c_str(), name);
        nb::object fn = nb::cpp_function(std::forward<Func>(f), nb::name(mangled.c_str()), extra...);
        put_method(mangled.c_str(), name, fn);
        return *this;
    }

    // A static method (no instance argument).
    template <typename Func, typename... Extra>
    PyClass &def_static(const char *name, Func &&f, const Extra &...extra) {
        nb::object fn = nb::cpp_function(std::forward<Func>(f), nb::name(name), extra...);
        put_static(name, fn);
        return *this;
    }

    // A class attribute.
    PyClass &attr(const char *name, nb::handle value);

    // Creates the class, binds it as an attribute of the module and returns it.
    nb::object finish();

private:
    // Stores the method under `key` (the mangled name of a private one), named `name`.
    void put_method(const char *key, const char *name, nb::handle fn);
    void put_static(const char *name, nb::handle fn);

    nb::handle module_;
    std::string name_;
    nb::tuple bases_;
    nb::dict ns_;
};

}  // namespace tavro::common
