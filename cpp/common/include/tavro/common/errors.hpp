// Error handling that stays sound under greenlets.
//
// C++ keeps the exception being handled per thread, not per greenlet. Python code run inside a
// `catch` block (closing a reply, printing, `str()` of the error, dropping a reference whose
// `__del__` runs) may switch to another greenlet that enters a handler of its own; a later
// `throw;` would then rethrow the other greenlet's exception, and leaving the handler could
// free an exception object still in use. So a handler only moves the Python error out; clean-up
// and every Python call happen after the handler, and then the saved error is raised.
//
//     auto error = capture([&] { ... });
//     if (error) { clean_up(); throw std::move(*error); }
//
// Where clean-up must run whatever failed (C++ exceptions included), `capture_any` keeps the
// exception itself:
//
//     std::exception_ptr error = capture_any([&] { ... });
//     if (error) { clean_up(); std::rethrow_exception(error); }
//
// The forced unwind that ends a thread (`abi::__forced_unwind`: CPython 3.9 to 3.13 end a
// daemon thread that wants the interpreter back after finalization began with `pthread_exit`)
// is never kept: it goes on through every handler, as it must (a handler that ends without
// rethrowing it aborts the process). Every `catch (...)` of the package rethrows it first
// (threads.hpp tells how it ends).
#pragma once

#include <nanobind/nanobind.h>

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <utility>

namespace tavro::common {

namespace nb = nanobind;

// Runs `body`; the Python error it raises, if any, is moved out of the handler and returned.
// Other C++ exceptions pass through untouched. The error's `value()` is the exception object
// itself with every nanobind (2.x keeps it as fetched before Python 3.12, possibly not yet an
// exception object), so it can be matched, shown and redacted.
template <typename F>
std::optional<nb::python_error> capture(F &&body) {
    std::optional<nb::python_error> error;
    try {
        body();
    } catch (nb::python_error &e) {
        error.emplace(std::move(e));
    }
#if NB_VERSION_MAJOR < 3 && PY_VERSION_HEX < 0x030C0000
    if (error) {
        error->restore();
        error.reset();
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (traceback && value)
            PyException_SetTraceback(value, traceback);
        PyErr_Restore(type, value, traceback);
        error.emplace();
    }
#endif
    return error;
}

// Runs `body`; whatever it throws is kept and returned (null when it returned normally). The
// handler only takes a reference to the exception in flight, so no Python code runs in it.
template <typename F>
std::exception_ptr capture_any(F &&body) {
    try {
        body();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Whether the saved error is an instance of `type` (an exception class or a tuple of them).
inline bool matches(const nb::python_error &e, nb::handle type) { return e.matches(type); }

}  // namespace tavro::common
