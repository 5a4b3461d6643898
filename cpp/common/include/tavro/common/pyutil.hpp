// Small helpers that keep Python's own behaviour in C++ code.
#pragma once

#include <nanobind/nanobind.h>

#include <tavro/common/errors.hpp>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tavro::common {

namespace nb = nanobind;

// `module.name`, looked up now (so a caller or test that replaced it is obeyed). The calling
// library's own module is read from its module object (module.hpp), any other module is imported
// by name.
nb::object lookup(const char *module, const char *name);

// `from module import name`: a module that cannot be imported raises its ImportError; a name
// the module lacks raises ImportError too, as the import statement does.
nb::object from_import(const char *module, const char *name);

// Python's `print(*values)`, through `builtins.print` and the current `sys.stdout`.
template <typename... Args>
void print(Args &&...values) {
    lookup("builtins", "print")(std::forward<Args>(values)...);
}

// `print((a, b, ...))`: several values shown as one parenthesised group, texts in quotes,
// as in ('文件大小:', '1.5MB').
template <typename... Args>
void print_group(Args &&...values) {
    lookup("builtins", "print")(nb::make_tuple(std::forward<Args>(values)...));
}

// Python truth value of `o`; errors propagate.
bool truthy(nb::handle o);

// `isinstance(value, cls)`; errors propagate.
bool is_instance(nb::handle value, nb::handle cls);

// `needle in container`, with Python's semantics (a substring test for texts).
bool contains(nb::handle container, nb::handle needle);
bool contains(nb::handle container, const char *key);

// `container[key]`, raising exactly what Python raises.
nb::object getitem(nb::handle container, nb::handle key);
nb::object getitem(nb::handle container, const char *key);

// `container[key] = value`.
void setitem(nb::handle container, nb::handle key, nb::handle value);
void setitem(nb::handle container, const char *key, nb::handle value);

// A UTF-8 std::string from a Python text (raises TypeError for anything else).
std::string utf8(nb::handle text);

// Objects that every extension library of the package shares in the running interpreter (each
// library links its own copy of these helpers, so a type made here would otherwise exist once per
// library). They are kept in the interpreter's own dictionary, which Python code cannot reach and
// which outlives any re-import of the package.
// The object registered under `key`, or an invalid handle when there is none yet.
nb::object interpreter_shared(const char *key);
// Registers `candidate` under `key` unless another library got there first; gives back the one
// registered.
nb::object share_in_interpreter(const char *key, nb::handle candidate);

// Raises the Python exception `exc_type(message)`.
[[noreturn]] void raise(PyObject *exc_type, const std::string &message);

// `a, b = value`: both items owned, taken by iteration as Python unpacks (exactly two items, with
// the interpreter's own TypeError or ValueError otherwise). Read the items from here, never from
// `value` again: code run later may empty or refill it.
std::pair<nb::object, nb::object> unpack_two(nb::handle value);

// `a + b`, with Python's semantics and errors.
nb::object add(nb::handle a, nb::handle b);

// A new reference from the C API, or the pending Python error raised.
nb::object checked(PyObject *result);

// Runs `f`, dropping any error it raises: for clean-up on the way out of a failure, where the
// first error is the one the caller must see. The error is dropped after its handler has ended
// (releasing it may run Python code).
template <typename F>
void quietly(F &&f) noexcept {
    std::exception_ptr dropped = capture_any(std::forward<F>(f));
    (void)dropped;
}

// Runs `body()` and then closes `file`, like a `with` block: when `body` raises, the file is
// closed quietly and the body's error reaches the caller.
template <typename F>
auto closing(nb::handle file, F &&body) -> decltype(body()) {
    using Result = decltype(body());
    if constexpr (std::is_void_v<Result>) {
        std::exception_ptr error = capture_any([&] { body(); });
        if (error) {
            quietly([&] { file.attr("close")(); });
            std::rethrow_exception(error);
        }
        file.attr("close")();
    } else {
        static_assert(!std::is_reference_v<Result>, "closing() gives back values, not references");
        std::optional<Result> result;
        std::exception_ptr error = capture_any([&] { result.emplace(body()); });
        if (error) {
            quietly([&] { file.attr("close")(); });
            std::rethrow_exception(error);
        }
        file.attr("close")();
        return std::move(*result);
    }
}

}  // namespace tavro::common
