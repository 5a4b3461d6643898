// Name lookups of the package's requests, and where gevent patched the sockets.
//
// In a process whose sockets gevent patched (a training script loaded `tavro.core`), a request's
// name lookup goes to the resolver of the calling thread's hub: by default gevent's pool of
// threads (`gevent.resolver.thread`), which lets the thread's other greenlets go on while the
// lookup waits. Once the script is ending that pool may no longer be made or grow: Python 3.12
// and later start no thread once threading has shut down, and on 3.9 to 3.11 the pool's module
// loads `concurrent.futures.thread`, which registers with threading's shutdown and fails once it
// has run. So a request made then (from an `atexit` handler, or while the interpreter finalizes)
// looks its names up on the calling thread, blocking it as an unpatched lookup does; lookups made
// while the script runs keep the hub's resolver.
#pragma once

#include <nanobind/nanobind.h>

namespace tavro::common {

namespace nb = nanobind;

// Whether gevent patched the process's sockets (`gevent.monkey.is_module_patched("socket")`,
// asked only where `gevent.monkey` is loaded).
bool sockets_patched();

// Called before each request the package sends (or has the storage SDK send): once the script is
// ending (threading has shut down: `threading._SHUTTING_DOWN`, set before the `atexit` handlers
// run; or the interpreter finalizes), in a process whose sockets gevent patched, the calling
// thread's hub resolves names by blocking lookups (`gevent.resolver.blocking`), unless its
// resolver is one already made that needs no thread (ares, dnspython, one of the caller's). While
// the script runs it reads those two flags and changes nothing.
void before_request();

}  // namespace tavro::common
