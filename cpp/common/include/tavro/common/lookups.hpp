// Name lookups of the package's requests, and where gevent patched the sockets.
//
// In a process whose sockets gevent patched (a training script loaded `tavro.core`), a request's
// name lookup goes to the resolver of the calling thread's hub: by default gevent's pool of
// threads (`gevent.resolver.thread`), which lets the thread's other greenlets go on while the
// lookup waits. Once the script is ending that pool may no longer be made or grow: Python 3.12
// and later start no thread once the interpreter begins to finalize, and on 3.9 to 3.11 the
// pool's module loads `concurrent.futures.thread`, which registers with threading's shutdown and
// fails once it has run. So every lookup made once the script is ending (from an `atexit`
// handler, or by a thread the script waits for as it ends, however long before its request
// began) is made on the calling thread, blocking it as an unpatched lookup does; lookups made
// while the script runs keep gevent's pool.
//
// Once the interpreter finalizes, gevent's hub serves no socket: a request made then (a `__del__`
// or weakref callback at the last collections) fails at once instead of hanging or failing deep
// inside gevent.
#pragma once

#include <nanobind/nanobind.h>

namespace tavro::common {

namespace nb = nanobind;

// Whether gevent patched the process's sockets (`gevent.monkey.is_module_patched("socket")`,
// asked only where `gevent.monkey` is loaded).
bool sockets_patched();

// Called before each request the package sends (or has the storage SDK send), in a process whose
// sockets gevent patched (elsewhere it does nothing):
//   - while the interpreter finalizes it raises RuntimeError, which names `atexit` as the place of
//     a script's last requests;
//   - once the script is ending (threading has shut down: `threading._SHUTTING_DOWN`, set before
//     the `atexit` handlers run) the calling thread's hub resolves names by blocking lookups
//     (`gevent.resolver.blocking`), unless its resolver is one already made that needs no thread
//     (ares, dnspython, one of the caller's);
//   - while the script runs, a hub that resolves on gevent's pool (made already, or configured and
//     not made yet) takes the package's resolver (`tavro.Resolver`), which sends each lookup to
//     that pool while the script runs and makes it on the calling thread once the script is
//     ending, so a lookup that comes after threading shut down needs no thread either.
void before_request();

}  // namespace tavro::common
