// Threads, the interpreter lock and the end of the process.
//
// CPython 3.9 to 3.13 end a daemon thread that wants the interpreter lock back after
// finalization began by `pthread_exit`: a forced unwind (`abi::__forced_unwind`) would run
// through the thread's C++ frames without the lock, and their destructors would drop Python
// references while the main thread tears the interpreter down. A thread inside a call of the
// package is therefore held where it stands instead, with nothing of its frames undone, until
// the process ends, as newer Pythons hold such threads themselves:
//   - `ExitHold`, on every entry from Python into the package (each function and method, each
//     thread or callback it starts), keeps the thread before the unwind takes its first step;
//   - `unlocked` takes the lock back under an `ExitHold` of its own, so a thread that gave the
//     lock up and is ended on taking it back is held the same way.
// Only threads that CPython ends are held. The thread that finalizes the interpreter is never
// ended, so it is never held: a call it makes while the interpreter finalizes (a `__del__` or a
// weakref callback at the last collections, an `atexit` handler) runs to its end. The loads of
// the package's modules are entries too (module.hpp).
// Where a forced unwind still runs (another C library, or an interpreter that is not
// finalizing), every `catch (...)` of the package lets it pass (errors.hpp), and bound functions
// hand it on as `hold_exiting_threads` below says.
//
// Work done without the interpreter lock takes no lock of the C library that a fork leaves held
// in the child (time conversion, user lookups, locale set-up, `dlopen`/`dlsym`): CPython forks
// with the interpreter lock held, so such work is done before the lock is given up, or once per
// process.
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

// While one lives on a thread (they nest), a forced unwind that ends the thread during the
// interpreter's finalization holds the thread before any frame is unwound. Touches no Python.
class ExitHold {
public:
    ExitHold() noexcept;
    ~ExitHold();
    ExitHold(const ExitHold &) = delete;
    ExitHold &operator=(const ExitHold &) = delete;

private:
    const void *hooks_;  // the hooks it entered by, which it leaves by
};

// Whether the interpreter is being finalized (readable without the interpreter lock). A thread
// that runs Python code while this holds is the thread that finalizes it.
bool finalizing();

// Takes the interpreter lock back for `state`. A thread that CPython ends there (another thread
// finalizes the interpreter) is held, before anything is unwound; the finalizing thread itself
// takes the lock back as usual.
void relock(PyThreadState *state);

// Takes this library's part in the hold of exiting threads: every library's `ExitHold` goes
// through the hooks of the first library to load (one record per thread), looked up in the
// interpreter's dictionary, and the C library's cleanup functions are found once, with the
// interpreter lock held. Called with the lock held at the start of each load, before its
// `ExitHold`.
void share_exit_hooks();

// Makes sure, once per process, that a forced unwind reaching nanobind's own catch-all (the
// outermost C++ frame of every bound function, which cannot rethrow it) does not abort the
// process: the thread is held there until the process ends. Every other exception goes on to
// nanobind's translators as before. Called once nanobind has set itself up (after
// `share_exit_hooks`).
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
