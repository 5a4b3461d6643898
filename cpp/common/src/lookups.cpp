#include <tavro/common/function.hpp>
#include <tavro/common/lookups.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/threads.hpp>

#include <string>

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

// Whether `resolver` is gevent's pool of threads (or a subclass of it). Its module is not loaded
// where no hub made one.
bool is_pooled(nb::handle resolver) {
    nb::object pooled = loaded("gevent.resolver.thread");
    return !pooled.is_none() && is_instance(resolver, nb::object(pooled.attr("Resolver")));
}

nb::object call(nb::handle callable, nb::handle args, nb::handle kwargs) {
    return checked(PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr()));
}

// ---- the resolver of a running script -------------------------------------------------------
//
// The resolver a hub takes at its thread's first request while the script runs, in place of
// gevent's pool of threads (or around the pool the hub made already). It decides at each lookup:
// while the script runs the lookup goes to the pool, as before; once the script is ending it is
// made on the calling thread. A thread's request may have begun while the script ran and look its
// name up only after threading shut down (the script ended while the thread connected): the pool
// could then no longer start a thread.

constexpr const char *kResolverKey = "tavro.lookups.Resolver";

// The pool resolver behind `self`, made as the hub would make it when first needed.
nb::object pooled_of(nb::handle self) {
    nb::object state = self.attr("__dict__");
    nb::object pooled = state.attr("get")("_pooled");
    if (pooled.is_none()) {
        nb::object pool_class = from_import("gevent.resolver.thread", "Resolver");
        pooled = pool_class(nb::arg("hub") = nb::object(self.attr("hub")));
        setitem(state, "_pooled", pooled);
    }
    return pooled;
}

nb::object resolve(nb::handle self, const char *method, nb::handle args, nb::handle kwargs) {
    if (!script_ending()) {
        nb::object result;
        auto error = capture([&] { result = call(nb::object(pooled_of(self).attr(method)), args, kwargs); });
        if (!error)
            return result;
        // The script began to end while the lookup waited for the pool, which could start no
        // thread any more: the lookup is made here instead.
        if (!(error->matches(PyExc_RuntimeError) && script_ending()))
            throw std::move(*error);
    }
    return call(nb::module_::import_("_socket").attr(method), args, kwargs);
}

nb::object resolver_class() {
    nb::object found = interpreter_shared(kResolverKey);
    if (found.is_valid())
        return found;
    nb::str module_name("tavro");
    nb::dict ns;
    ns["__module__"] = module_name;
    ns["__qualname__"] = "Resolver";
    ns["__doc__"] = nb::str(
        "Name lookups of a gevent hub: on gevent's pool of threads while the script runs, on the\n"
        "calling thread once the script is ending (threading has shut down).");
    auto method = [&](const char *name, nb::object impl) {
        std::string qualname = std::string("Resolver.") + name;
        ns[name] = make_function(impl, module_name, name, qualname.c_str(), true);
    };
    method("__init__", nb::cpp_function(
                           [](nb::handle self, nb::handle hub, nb::handle pooled) {
                               nb::setattr(self, "hub", hub);
                               nb::setattr(self, "_pooled", pooled);
                           },
                           nb::arg("self"), nb::arg("hub").none(), nb::arg("pooled").none() = nb::none(),
                           nb::name("__init__")));
    method("close", nb::cpp_function(
                        [](nb::handle self) {
                            nb::object pooled = self.attr("__dict__").attr("get")("_pooled");
                            if (!pooled.is_none())
                                pooled.attr("close")();
                        },
                        nb::arg("self"), nb::name("close")));
    for (const char *name : {"gethostbyname", "gethostbyname_ex", "getaddrinfo", "gethostbyaddr", "getnameinfo"}) {
        std::string sig = std::string("def ") + name + "(self, *args, **kwargs)";
        method(name, nb::cpp_function(
                         [name](nb::handle self, nb::args args, nb::kwargs kwargs) {
                             return resolve(self, name, args, kwargs);
                         },
                         nb::name(name), nb::sig(sig.c_str())));
    }
    nb::object builtins = nb::module_::import_("builtins");
    nb::object made = builtins.attr("type")("Resolver", nb::make_tuple(builtins.attr("object")), ns);
    return share_in_interpreter(kResolverKey, made);
}

}  // namespace

bool sockets_patched() {
    nb::object monkey = loaded("gevent.monkey");
    return !monkey.is_none() && truthy(monkey.attr("is_module_patched")("socket"));
}

void before_request() {
    if (!sockets_patched())
        return;
    if (finalizing())
        raise(PyExc_RuntimeError,
              "a request cannot be sent while the interpreter finalizes in a process whose sockets gevent "
              "patched (gevent serves no socket then): make the script's last uploads and requests from an "
              "atexit handler");
    nb::object hub = nb::module_::import_("gevent.hub").attr("get_hub")();
    // (The hub's `resolver` property would make the configured resolver, by default the pool.)
    nb::object resolver = nb::getattr(hub, "_resolver", nb::none());
    nb::object ours = resolver_class();
    if (script_ending()) {
        // A resolver made already that needs no thread (ares, dnspython, the caller's) is kept.
        if (!resolver.is_none() && !is_instance(resolver, ours) && !is_pooled(resolver))
            return;
        nb::object blocking = nb::module_::import_("gevent.resolver.blocking").attr("Resolver");
        nb::setattr(hub, "resolver", blocking(nb::arg("hub") = hub));
        return;
    }
    if (resolver.is_none()) {
        // (Reading the configured class imports it, as the hub's first lookup would.)
        nb::object configured = hub.attr("resolver_class");
        if (configured.is(from_import("gevent.resolver.thread", "Resolver")))
            nb::setattr(hub, "resolver", ours(hub));
    } else if (!is_instance(resolver, ours) && is_pooled(resolver)) {
        nb::setattr(hub, "resolver", ours(hub, resolver));
    }
}

}  // namespace tavro::common
