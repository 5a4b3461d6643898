#include <tavro/common/pyutil.hpp>
#include <tavro/common/reply.hpp>

#include <string>

namespace tavro::common {

ReplyPair unpack_pair(nb::handle pair) {
    nb::object items = checked(PySequence_Fast(pair.ptr(), "cannot unpack non-iterable object"));
    // No Python code runs from the size check to the last item taken.
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    if (n < 2)
        raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    if (n > 2)
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), 0)),
            nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), 1))};
}

nb::object status_of(nb::handle pair) {
    ReplyPair items = unpack_pair(pair);
    return nb::object(items.resp.attr("status_code"));
}

bool equals(nb::handle a, long value) {
    nb::object v = nb::int_(value);
    int r = PyObject_RichCompareBool(a.ptr(), v.ptr(), Py_EQ);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

}  // namespace tavro::common
