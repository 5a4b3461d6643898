#include <tavro/common/pyutil.hpp>
#include <tavro/common/request.hpp>

#include <cxxabi.h>

#include <vector>

namespace tavro::common {

namespace {

// Exceptions chained to one another are few; a hostile chain (a cycle, or thousands deep) is
// walked no further than this.
constexpr size_t kMostChained = 256;

// The exception and the traceback of the Python error that `error` holds (invalid handles for an
// error of C++). The error stays as it is: it may be raised again. (Before Python 3.12 an error
// fetched by nanobind 2 may keep its traceback apart from its exception, which may not even be
// made yet.)
void python_error_of(const std::exception_ptr &error, nb::object &value, nb::object &traceback) {
    try {
        std::rethrow_exception(error);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (nb::python_error &e) {
        value = nb::borrow(e.value());
        traceback = e.traceback();
    } catch (...) {
    }
}

void clear_frames(nb::handle traceback) {
    if (traceback.is_valid() && !traceback.is_none())
        nb::module_::import_("traceback").attr("clear_frames")(traceback);
}

}  // namespace

void let_go(nb::handle exception) {
    std::vector<nb::object> pending = {nb::borrow(exception)};
    std::vector<nb::object> seen;
    while (!pending.empty() && seen.size() < kMostChained) {
        nb::object current = std::move(pending.back());
        pending.pop_back();
        if (!current.is_valid() || !PyExceptionInstance_Check(current.ptr()))
            continue;
        bool again = false;
        for (const nb::object &done : seen)
            again = again || done.is(current);
        if (again)
            continue;
        seen.push_back(current);
        clear_frames(nb::steal(PyException_GetTraceback(current.ptr())));
        pending.push_back(nb::steal(PyException_GetCause(current.ptr())));
        pending.push_back(nb::steal(PyException_GetContext(current.ptr())));
    }
}

void let_go(const std::exception_ptr &error) {
    if (!error)
        return;
    nb::object value, traceback;
    python_error_of(error, value, traceback);
    clear_frames(traceback);
    if (value.is_valid())
        let_go(value);
}

void interrupted(std::optional<nb::python_error> &error, nb::python_error interrupt) {
    if (error && !error->matches(PyExc_Exception))
        return;  // the first interrupt wins
    if (error && !error->value().is(interrupt.value()))
        PyException_SetContext(interrupt.value().ptr(), error->value().inc_ref().ptr());
    error.reset();
    error.emplace(std::move(interrupt));
}

void raise_after_closing(std::exception_ptr failed, nb::python_error interrupt) {
    std::optional<nb::python_error> first;
    if (failed) {
        std::exception_ptr other = capture_any([&] {
            if (auto raised = capture([&] { std::rethrow_exception(failed); }))
                first.emplace(std::move(*raised));
        });
        (void)other;  // an error of C++: the interrupt goes first
    }
    interrupted(first, std::move(interrupt));
    throw std::move(*first);
}

}  // namespace tavro::common
