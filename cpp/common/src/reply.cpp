/*
 * Splits a Python pair into two items, reads status_code off the second, and compares Python
 * values with C++ integers.
 */
#include <tavro/common/pyutil.hpp>
#include <tavro/common/reply.hpp>

#include <string>

namespace tavro::common {

ReplyPair unpack_pair(nb::handle pair) {
    auto [ret, resp] = unpack_two(pair);
    return {ret, resp};
}

nb::object status_of(nb::handle pair) {
    ReplyPair items = unpack_pair(pair);
    return nb::object(items.resp.attr("status_code"));
}

bool equals(nb::handle a, long value) {
    nb::object v = nb::int_(value);
    int r = PyObject_RichCompareBool(a.ptr(), v.ptr(), Py_EQ);
    // Minus one means the comparison itself raised, so the pending Python error is rethrown.
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

}  // namespace tavro::common
