// The package's requests, and what a call leaves behind of them.
//
// A request of the `requests` package that fails keeps its frames alive with its error: their
// locals hold the session, its pools, the connection and the reply, and with the error they form
// a reference cycle that only a later collection frees. urllib3 (2.x) gives every pool a
// finalizer; in a process whose sockets gevent patched, the one that the interpreter's last
// collection runs fails there ("Exception ignored ... RuntimeError: greenlet is being finalized"),
// and a Ctrl-C that comes while a collection runs it is lost. So a call lets go of what its
// requests made before it returns or raises: `request()` sends one request (after
// `before_request`, lookups.hpp) and, when it fails, clears the frames of its error (`let_go`),
// which keeps the error, its message and the lines of its traceback, but none of those frames'
// locals; the pools it made are then freed, and their finalizers run, within the call.
//
// Closing what a call made (a reply, a session, a pool) never swallows an interrupt: an ordinary
// error of a close is dropped (the call's own outcome is what the caller must see), while an
// interrupt (an error that is no `Exception`: KeyboardInterrupt, SystemExit, a killed greenlet,
// gevent's Timeout) met there reaches the caller, as Python's `finally` would raise it.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <tavro/common/errors.hpp>
#include <tavro/common/lookups.hpp>

namespace tavro::common {

namespace nb = nanobind;

// Clears the frames of the traceback of `exception` and of every exception chained to it (its
// cause and context): their locals go, the lines stay. A frame still running is left as it is.
void let_go(nb::handle exception);

// The same for the Python error in `error`, if it holds one.
void let_go(const std::exception_ptr &error);

// Sends one request of the package: `before_request()`, then `send()`, whose result it gives
// back. What `send()` raises is raised after its frames let go of what they held.
template <typename F>
auto request(F &&send) -> decltype(send()) {
    before_request();
    using Result = decltype(send());
    if constexpr (std::is_void_v<Result>) {
        auto error = capture([&] { send(); });
        if (error) {
            let_go(error->value());
            throw std::move(*error);
        }
    } else {
        std::optional<Result> result;
        auto error = capture([&] { result.emplace(send()); });
        if (error) {
            let_go(error->value());
            throw std::move(*error);
        }
        return std::move(*result);
    }
}

// One step of closing what a call made. An ordinary error of it (an Exception, or an error of
// C++) leaves that step undone and is dropped; the first interrupt met is kept in `interrupt`,
// later ones are dropped.
template <typename F>
void closing_step(std::optional<nb::python_error> &interrupt, F &&step) {
    std::optional<nb::python_error> error;
    std::exception_ptr other = capture_any([&] {
        if (auto raised = capture(step))
            error.emplace(std::move(*raised));
    });
    (void)other;
    if (error && !interrupt && !error->matches(PyExc_Exception))
        interrupt.emplace(std::move(*error));
}

// Makes `error` (the call's own, if any) what the call raises after an interrupt met while it
// closed what it made: the call's own error when that was an interrupt too (the first one wins),
// otherwise the interrupt, with the call's error as its context (as Python raises an error of a
// `finally` block).
void interrupted(std::optional<nb::python_error> &error, nb::python_error interrupt);

// Runs `close()` on the way out of a call whose error, if any, is `error`: an ordinary error of
// `close()` is dropped; an interrupt raised in it is handled by `interrupted`.
template <typename F>
void close_after(std::optional<nb::python_error> &error, F &&close) {
    std::optional<nb::python_error> interrupt;
    closing_step(interrupt, close);
    if (interrupt)
        interrupted(error, std::move(*interrupt));
}

// Raises what a call whose error, if any, is `failed` raises after an interrupt met while it
// closed what it made (see `interrupted`; an error of C++ gives way to the interrupt).
[[noreturn]] void raise_after_closing(std::exception_ptr failed, nb::python_error interrupt);

// Runs `body()`, then `close()` whatever happened, like a `finally` block that closes: an
// ordinary error of `close()` is dropped, an interrupt raised in it reaches the caller (see
// `raise_after_closing`); otherwise the body's result or error is the call's.
template <typename Body, typename Close>
auto then_close(Body &&body, Close &&close) -> decltype(body()) {
    using Result = decltype(body());
    std::optional<nb::python_error> interrupt;
    if constexpr (std::is_void_v<Result>) {
        std::exception_ptr failed = capture_any([&] { body(); });
        closing_step(interrupt, close);
        if (interrupt)
            raise_after_closing(failed, std::move(*interrupt));
        if (failed)
            std::rethrow_exception(failed);
    } else {
        static_assert(!std::is_reference_v<Result>, "then_close() gives back values, not references");
        std::optional<Result> result;
        std::exception_ptr failed = capture_any([&] { result.emplace(body()); });
        closing_step(interrupt, close);
        if (interrupt)
            raise_after_closing(failed, std::move(*interrupt));
        if (failed)
            std::rethrow_exception(failed);
        return std::move(*result);
    }
}

}  // namespace tavro::common
