#include <tavro/common/lookups.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/threads.hpp>

namespace tavro::common {

namespace {

// The module `name` if it is loaded (no import is made), else None. While the interpreter
// finalizes `sys.modules` may be gone: nothing is loaded then.
nb::object loaded(const char *name) {
    nb::str key(name);
    PyObject *module = PyImport_GetModule(key.ptr());
    if (!module) {
        PyErr_Clear();
        return nb::none();
    }
    return nb::steal(module);
}

// Whether threading has shut down or the interpreter finalizes. (A process that sends requests
// has loaded threading: requests and urllib3 use it.)
bool script_ending() {
    if (finalizing())
        return true;
    nb::object threading = loaded("threading");
    return !threading.is_none() && truthy(nb::getattr(threading, "_SHUTTING_DOWN", nb::bool_(false)));
}

}  // namespace

bool sockets_patched() {
    nb::object monkey = loaded("gevent.monkey");
    return !monkey.is_none() && truthy(monkey.attr("is_module_patched")("socket"));
}

void before_request() {
    if (!script_ending() || !sockets_patched())
        return;
    nb::object hub = nb::module_::import_("gevent.hub").attr("get_hub")();
    // (The hub's `resolver` property would make the configured resolver, by default the pool.)
    nb::object resolver = nb::getattr(hub, "_resolver", nb::none());
    if (!resolver.is_none()) {
        nb::object pooled = loaded("gevent.resolver.thread");
        if (pooled.is_none())
            return;
        nb::object pool_class = pooled.attr("Resolver");
        int is_pooled = PyObject_IsInstance(resolver.ptr(), pool_class.ptr());
        if (is_pooled < 0)
            throw nb::python_error();
        if (!is_pooled)
            return;
    }
    nb::object blocking = nb::module_::import_("gevent.resolver.blocking").attr("Resolver");
    nb::setattr(hub, "resolver", blocking(nb::arg("hub") = hub));
}

}  // namespace tavro::common
