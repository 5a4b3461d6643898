#include <tavro/common/pyutil.hpp>
#include <tavro/common/threads.hpp>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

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

// glibc ends a thread (`pthread_exit`) by a forced unwind whose stop function, before each frame
// is unwound, runs the thread's cleanup handlers of the kind `_pthread_cleanup_push` registers
// that the frame lies past, judged by the address of the handler's record. A record outside the
// thread's stack lies past every frame, so its handler runs before the first frame is unwound:
// there a thread that the finalizing interpreter ends is held, its frames intact.
//
// One record per thread for all the package's libraries, on the heap, registered while the
// thread is inside the package (calls nest, and greenlets interleave theirs): glibc keeps these
// records as a chain in which each one names the one before it, so two libraries with records of
// their own could take each other's out of order. The first library to load shares its `enter`
// and `leave` (below), and every library's ExitHold goes through them.
constexpr const char *kExitHoldKey = "tavro.exit_hold";
// Set once a library has added the translator (one list of translators for the process).
constexpr const char *kTranslatorKey = "tavro.exit_translator";

struct ExitHooks {
    void (*enter)() noexcept;
    void (*leave)() noexcept;
};

#if defined(__GLIBC__)
using CleanupPush = void (*)(_pthread_cleanup_buffer *, void (*)(void *), void *);
using CleanupPop = void (*)(_pthread_cleanup_buffer *, int);

struct Cleanup {
    CleanupPush push = reinterpret_cast<CleanupPush>(::dlsym(RTLD_DEFAULT, "_pthread_cleanup_push"));
    CleanupPop pop = reinterpret_cast<CleanupPop>(::dlsym(RTLD_DEFAULT, "_pthread_cleanup_pop"));
};

const Cleanup &cleanup() {
    static const Cleanup found;
    return found;
}

// Runs as `pthread_exit` ends the thread. CPython ends every thread but the finalizing one that
// wants the interpreter back once finalization has begun; so when the interpreter is finalizing,
// this is one of them (never the finalizing thread, which is not ended), and it is held.
void hold_if_finalizing(void *) {
    if (finalizing())
        hold_thread();
}

struct ThreadRecord {
    long depth = 0;
    _pthread_cleanup_buffer *record = nullptr;
    bool registered = false;
    ~ThreadRecord() { std::free(record); }
};

thread_local ThreadRecord t_record;

void enter() noexcept {
    if (t_record.depth++ > 0)
        return;
    const Cleanup &c = cleanup();
    if (!c.push || !c.pop)
        return;
    if (!t_record.record)
        t_record.record = static_cast<_pthread_cleanup_buffer *>(std::calloc(1, sizeof(_pthread_cleanup_buffer)));
    if (t_record.record) {
        c.push(t_record.record, &hold_if_finalizing, nullptr);
        t_record.registered = true;
    }
}

void leave() noexcept {
    if (--t_record.depth > 0 || !t_record.registered)
        return;
    cleanup().pop(t_record.record, 0);
    t_record.registered = false;
}
#else
void enter() noexcept {}
void leave() noexcept {}
#endif

const ExitHooks kOwnHooks{&enter, &leave};
const ExitHooks *g_hooks = &kOwnHooks;  // the process's, once this library has loaded

}  // namespace

// (The hooks an ExitHold entered by are the ones it leaves by, even where the library took the
// shared hooks in between: its own load begins with its own.)
ExitHold::ExitHold() noexcept : hooks_(g_hooks) { g_hooks->enter(); }

ExitHold::~ExitHold() { static_cast<const ExitHooks *>(hooks_)->leave(); }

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
    // No check of finalization before: the finalizing thread itself may have given the lock up
    // (a `__del__` at the last collection making a call), and must get it back. CPython decides
    // which thread it ends, and one it ends is held by this hold's handler before it unwinds.
    ExitHold hold;
    PyEval_RestoreThread(state);
}

void share_exit_hooks() {
#if defined(__GLIBC__)
    // (dlsym takes the loader's lock, which a fork may leave held: the functions are found here,
    // with the interpreter lock held, never by a thread working without it.)
    (void)cleanup();
#endif
    if (g_hooks != &kOwnHooks)
        return;
    // The first library to load shares its hooks, and the others take them.
    nb::object own = nb::steal(PyCapsule_New(const_cast<ExitHooks *>(&kOwnHooks), kExitHoldKey, nullptr));
    if (!own.is_valid())
        throw nb::python_error();
    nb::object hooks = share_in_interpreter(kExitHoldKey, own);
    void *shared = PyCapsule_GetPointer(hooks.ptr(), kExitHoldKey);
    if (!shared)
        throw nb::python_error();
    g_hooks = static_cast<const ExitHooks *>(shared);
}

void hold_exiting_threads() {
    // nanobind's translators are one list per process for every library built against the same
    // nanobind: the first library whose load gets this far adds it.
    nb::object added = nb::steal(PyCapsule_New(const_cast<ExitHooks *>(&kOwnHooks), kTranslatorKey, nullptr));
    if (!added.is_valid())
        throw nb::python_error();
    if (share_in_interpreter(kTranslatorKey, added).is(added))
        nb::register_exception_translator(&hold_forced_unwind);
}

}  // namespace tavro::common
