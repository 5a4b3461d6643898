#include <tavro/common/pyutil.hpp>
#include <tavro/common/threads.hpp>

#include <unistd.h>

namespace tavro::common {

namespace {

// Handed every C++ exception that reaches the catch-all of a bound function, before nanobind's
// own translators. A C++ exception goes on to them. A forced unwind cannot be given a pointer
// (it is no C++ exception: `p` is null), cannot be stopped and must not be swallowed; it is
// the one still being handled, so rethrowing it here lands in the handler below, which keeps
// the thread there. The thread holds no interpreter lock (it was being ended for trying to take
// it back) and is gone when the process exits.
void hold_forced_unwind(const std::exception_ptr &p, void *) {
    if (p)
        std::rethrow_exception(p);
    try {
        throw;
    } catch (abi::__forced_unwind &) {
        hold_thread();
    } catch (...) {
        // Another runtime's exception (not C++'s): reported, as nanobind would report it.
    }
    PyErr_SetString(PyExc_SystemError, "a foreign exception reached a tavro function");
}

constexpr const char *kHoldKey = "tavro.hold_forced_unwind";

}  // namespace

void hold_thread() {
    for (;;)
        ::pause();
}

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

void relock(PyThreadState *state) {
    if (finalizing())
        hold_thread();
    PyEval_RestoreThread(state);
}

void hold_exiting_threads() {
    // nanobind's translators are one list per process for every library built against the same
    // nanobind; the first library to load adds the handler, the others find it registered.
    if (interpreter_shared(kHoldKey).is_valid())
        return;
    nb::register_exception_translator(&hold_forced_unwind);
    share_in_interpreter(kHoldKey, Py_True);
}

}  // namespace tavro::common
