// Threads, the interpreter lock and the end of the process.
//
// CPython 3.9 to 3.12 end a daemon thread that wants the interpreter lock back after
// finalization began by `pthread_exit`: a forced unwind (`abi::__forced_unwind`) runs through
// the thread's C++ frames, without the lock, and must reach the thread's start. Every
// `catch (...)` of the package lets it pass (errors.hpp), and bound functions hand it on as
// `hold_exiting_threads` below says. Python 3.13 holds such a thread instead; the package
// does the same wherever it gives the lock up itself (`unlocked`): a thread that would be
// ended on taking it back is held, with nothing of its frames undone, until the process ends.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <tavro/common/errors.hpp>

namespace tavro::common {

namespace nb = nanobind;

// Keeps the calling thread waiting until the process ends. Called without the interpreter lock.
[[noreturn]] void hold_thread();

// Whether the interpreter is being finalized (readable without the interpreter lock).
bool finalizing();

// Takes the interpreter lock back for `state`, or holds the thread when taking it would end the
// thread (the interpreter is finalizing).
void relock(PyThreadState *state);

// Makes sure, once per process, that a forced unwind reaching nanobind's own catch-all (the
// outermost C++ frame of every bound function, which cannot rethrow it) does not abort the
// process: the thread is held there until the process ends. Every other exception goes on to
// nanobind's translators as before.
void hold_exiting_threads();

// Runs `body`, which must not touch Python, with the interpreter lock given up; takes the lock
// back (see `relock`) and gives back what `body` returned or raises what it threw.
template <typename F>
auto unlocked(F &&body) -> decltype(body()) {
    using Result = decltype(body());
    PyThreadState *state = PyEval_SaveThread();
    std::exception_ptr failed;
    if constexpr (std::is_void_v<Result>) {
        failed = capture_any([&] { body(); });
        relock(state);
        if (failed)
            std::rethrow_exception(failed);
    } else {
        std::optional<Result> result;
        failed = capture_any([&] { result.emplace(body()); });
        relock(state);
        if (failed)
            std::rethrow_exception(failed);
        return std::move(*result);
    }
}

}  // namespace tavro::common
