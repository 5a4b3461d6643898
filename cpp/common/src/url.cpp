/*
 * Reduces an address to its origin, a tuple of lower-case scheme, lower-case host and port, using
 * either urllib3's parser or the standard one; an address with no usable origin gives None.
 */
#include <tavro/common/errors.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/url.hpp>

namespace tavro::common {

nb::object url_origin(nb::handle address, bool client_parser) {
    nb::object result = nb::none();
    if (!PyUnicode_Check(address.ptr()))
        return result;
    auto error = capture([&] {
        nb::object parts = client_parser ? lookup("urllib3.util", "parse_url")(address)
                                         : lookup("urllib.parse", "urlsplit")(address);
        nb::object scheme = parts.attr("scheme");
        nb::object host = parts.attr(client_parser ? "host" : "hostname");
        if (!PyUnicode_Check(scheme.ptr()) || !PyUnicode_Check(host.ptr()) || !truthy(host))
            return;
        scheme = nb::object(scheme.attr("lower"))();
        host = nb::object(host.attr("lower"))();
        nb::object port = parts.attr("port");
        if (port.is_none()) {
            if (scheme.equal(nb::str("https")))
                port = nb::int_(443);
            else if (scheme.equal(nb::str("http")))
                port = nb::int_(80);
        }
        result = nb::make_tuple(scheme, host, port);
    });
    // Only ValueError, as for a bad port, means no origin; other errors go on to the caller.
    if (error) {
        if (!matches(*error, PyExc_ValueError))
            throw std::move(*error);
        return nb::none();
    }
    return result;
}

}  // namespace tavro::common
