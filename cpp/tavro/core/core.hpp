// tavro.core: the dataset object `Lib`. Shared declarations of the module's source files.
//
// Every method receives its instance as `self` and keeps its state in the instance `__dict__`.
// Per-call state lives on the C stack or in heap objects owned by the call: greenlets may
// suspend any of these calls and enter another one before the first returns.
#pragma once

#include <nanobind/nanobind.h>
#include <tavro/common/pyclass.hpp>

#include <cstddef>

namespace tavro::core {

namespace nb = nanobind;

// The module object of tavro.core (common::own_module) and its globals, looked up at each use.
nb::object module();
nb::object global(const char *name);

// `self.__dict__`-style attribute access with Python's errors.
nb::object get_attr(nb::handle obj, const char *name);

// Takes `value` apart into exactly `n` values, as Python's unpacking does (same errors).
nb::object unpack(nb::handle value, size_t n);  // a tuple of n values

// `obj.name(*args)`, a Python call of a method.
template <typename... Args>
nb::object call_method(nb::handle obj, const char *name, Args &&...args) {
    return get_attr(obj, name)(std::forward<Args>(args)...);
}

// Sets `Lib.<method>` for each concern.
void define_lib_methods(common::PyClass &cls, nb::handle default_source);  // lib.cpp
void define_row_methods(common::PyClass &cls);                            // rows.cpp
void define_batch_methods(common::PyClass &cls);                          // batches.cpp
void define_augment_methods(common::PyClass &cls);                        // augment.cpp
void define_generator_class(nb::handle module);                           // batches.cpp

// Processed set of a page of rows (`processor_x` / `processor_y`): `key` is "input_x" or
// "input_y".
nb::object process_rows(nb::handle self, nb::handle rows, const char *key);

// Stacks converted values along a new leading axis, as numpy.concatenate([values], axis=0)
// of the values each converted by numpy.array.
nb::object stack_values(nb::handle values);

}  // namespace tavro::core

#include <initializer_list>
#include <vector>

namespace tavro::core {

// Binds `args`/`kwargs` to the required parameters `names` of the Python-level method `fname`
// (self not counted), raising the interpreter's TypeErrors. With `var_pos` the surplus
// positional arguments go to `rest`, with `var_kw` the other keywords to `kw`.
struct BoundArgs {
    std::vector<nb::object> named;
    nb::tuple rest;
    nb::dict kw;
};
BoundArgs bind_args(const char *fname, std::initializer_list<const char *> names, nb::handle args,
                    nb::handle kwargs, bool var_pos, bool var_kw);

}  // namespace tavro::core

namespace tavro::core {
// Keeps Lib's own get_method_dict (rows.cpp), which row processing calls straight through.
void set_row_worker(nb::handle get_method_dict);
}  // namespace tavro::core
