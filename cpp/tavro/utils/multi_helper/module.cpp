// tavro.utils.multi_helper: multipart upload of a local file into a UFile bucket, with resume.
//
// `MultipartUploadUFile` sends the service's multipart requests itself, signed by the `ufile`
// SDK's uploader as the SDK signs them and shaped into the SDK's (ret, ResponseInfo) answers:
//
//   initiate   POST {bucket}{suffix}/{key}?uploads                  -> UploadId, BlkSize
//   part       PUT  {bucket}{suffix}/{key}?uploadId=U&partNumber=N  -> ETag
//   finish     POST {bucket}{suffix}/{key}?uploadId=U, body "etag0,etag1,..."
//
// The first attempt keeps up to four parts in flight. Where the process's sockets are gevent's
// (a training script loaded tavro.core, which patches the process but leaves threads alone),
// the parts go on greenlets of the caller's thread: the SDK's own uploader sends them on threads
// of its own, which then wait on sockets of the caller's hub and fail or hang. Elsewhere they go
// on threads. Both ways send the same requests: the workers take the parts in order, each part
// is tried up to RETRIES times, and a part that fails for good stops the workers from taking
// more (those in flight finish). When the call returns, every worker has ended. While the
// interpreter finalizes (a call from a `__del__` or a weakref callback at its last collections),
// or where Python starts no thread any more (an `atexit` handler from 3.12 on), the calling
// thread sends the parts itself, one after another: a worker started then could never run.
//
// Each call has a connection pool of its own (a `requests.Session`): the parts reuse its
// connections, no socket of one thread's hub is handed to another, and nothing stays open
// between calls. Before the call returns or raises, on every path, it closes the session and
// every pool and connection it made; the pools' finalizers are detached as they are made, so
// nothing of them runs later (at the interpreter's end, gevent's hub no longer serves them).
//
// The resume keeps the etag of every confirmed part, uploads exactly the parts still missing,
// one at a time from the first of them, and finishes with the complete list, so the stored
// object is the whole file.
//
// Both methods return (ret, resp): `ret` is the service's decoded reply (or None), `resp` an
// `UploadReply` with `status_code` 200 when the object is stored, -1 when the transfer broke off
// and `resumeuploadfile()` may continue it, another status when the service refused it. The
// reply holds no request, no header and no key: callers print it. The SDK's logger "UCLOUD" gets
// a filter that masks request signatures, which the SDK logs with its request headers.
//
// The SDK modules, `time`, RETRIES (attempts per part) and RETRY_INTERVAL (seconds between them)
// are module attributes looked up at each call.
#include <tavro/common/module.hpp>
#include <tavro/common/errors.hpp>
#include <tavro/common/lookups.hpp>
#include <tavro/common/pyclass.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/redact.hpp>
#include <tavro/common/request.hpp>
#include <tavro/common/reply.hpp>
#include <tavro/common/threads.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace nb = nanobind;
namespace tc = tavro::common;
using namespace nb::literals;

namespace {

constexpr const char *kModule = "tavro.utils.multi_helper";
constexpr const char *kSdk = "_MultipartUploadUFile__sdk";
constexpr const char *kSecrets = "_MultipartUploadUFile__secrets";
constexpr const char *kBucket = "_MultipartUploadUFile__bucket";
constexpr const char *kKey = "_MultipartUploadUFile__key";
constexpr const char *kFile = "_MultipartUploadUFile__file";
constexpr const char *kUploadId = "_MultipartUploadUFile__upload_id";
constexpr const char *kBlock = "_MultipartUploadUFile__block";
constexpr const char *kEtags = "_MultipartUploadUFile__etags";
// Parts in flight at once during the first attempt.
constexpr size_t kPartsInFlight = 4;

// The reply attributes copied from the SDK's response, in the order they are shown.
const char *const kReplyFields[] = {"status_code", "error",  "ret_code",      "x_session_id",
                                    "etag",        "md5",    "content_type",  "content_length",
                                    "content_range"};

nb::object global(const char *name) { return tc::lookup(kModule, name); }

// Masks what identifies the account in a text: "UCloud <public key>:<signature>" credentials
// and the key and signature of signed download addresses.
nb::object scrub(nb::handle text) {
    nb::object re = nb::module_::import_("re");
    nb::object out = re.attr("sub")(R"((UCloud\s+)[^\s:"',]+:[A-Za-z0-9+/=_-]+)", R"(\1***)", text);
    return re.attr("sub")(R"((UCloudPublicKey|Signature)=[^&\s'"]*)", R"(\1=***)", out);
}

std::vector<nb::object> secrets_of(nb::handle self) {
    std::vector<nb::object> secrets;
    nb::object held = nb::getattr(self, kSecrets, nb::none());
    if (!held.is_none())
        for (nb::handle s : held)
            if (PyUnicode_Check(s.ptr()))
                secrets.push_back(nb::borrow(s));
    return secrets;
}

// A text shown to the caller: keys and signatures masked.
nb::object clean_text(nb::handle text, const std::vector<nb::object> &secrets) {
    return tc::redact(scrub(nb::str(text)), secrets);
}

// Runs `body`; an error that shows a key is raised again with the keys masked.
template <typename F>
nb::object guarded(const std::vector<nb::object> &secrets, F &&body) {
    nb::object result;
    auto error = tc::capture([&] { result = body(); });
    if (error) {
        if (tc::matches(*error, PyExc_Exception) && tc::shows_secret(error->value(), secrets))
            tc::raise_redacted(error->value(), secrets);
        throw std::move(*error);
    }
    return result;
}

// (ret, UploadReply) from the SDK's (ret, ResponseInfo).
nb::object clean_pair(nb::handle pair, const std::vector<nb::object> &secrets) {
    tc::ReplyPair items = tc::unpack_pair(pair);
    nb::object reply_cls = global("UploadReply");
    nb::object reply = reply_cls.attr("__new__")(reply_cls);
    for (const char *field : kReplyFields) {
        nb::object value = nb::getattr(items.resp, field, nb::none());
        if (PyUnicode_Check(value.ptr()))
            value = clean_text(value, secrets);
        nb::setattr(reply, field, value);
    }
    return nb::make_tuple(items.ret, reply);
}

bool ok(nb::handle resp) { return tc::truthy(nb::object(resp.attr("ok"))()); }

// Whether `status` is one the service accepts a request with.
bool accepted(nb::handle status) {
    for (int good : {200, 204, 206})
        if (status.equal(nb::int_(good)))
            return true;
    return false;
}

// ---- what each call reads ------------------------------------------------------------------

// An int as a long long, one beyond its range taken as the nearest end of it.
long long saturated(nb::handle value) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (overflow != 0)
        return overflow > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
    return n;
}

std::string kind_of(nb::handle value) { return tc::utf8(nb::str(nb::object(nb::type_name(value.type())))); }

// RETRIES: attempts per part, an int (at least one attempt is made).
long long attempts() {
    nb::object retries = global("RETRIES");
    if (!PyLong_Check(retries.ptr()))
        tc::raise(PyExc_TypeError, "RETRIES must be an int (attempts per part), not " + kind_of(retries));
    return std::max(1LL, saturated(retries));
}

// RETRY_INTERVAL: seconds between attempts, a real number (the value itself is what a replaced
// `time.sleep` is handed).
double retry_interval(nb::object &value) {
    value = global("RETRY_INTERVAL");
    nb::object real = nb::module_::import_("numbers").attr("Real");
    if (!tc::is_instance(value, real))
        tc::raise(PyExc_TypeError, "RETRY_INTERVAL must be a real number of seconds, not " + kind_of(value));
    double seconds = PyFloat_AsDouble(value.ptr());
    if (seconds == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    if (!(seconds >= 0))
        tc::raise(PyExc_ValueError, "RETRY_INTERVAL must not be negative");
    return seconds;
}

// The part size the service announced: a positive int (one larger than any file: LLONG_MAX).
long long part_size(nb::handle block) {
    long long n = PyLong_Check(block.ptr()) ? saturated(block) : 0;
    if (n <= 0)
        tc::raise(PyExc_ValueError, "the upload has no valid part size");
    return n;
}

// ---- connections ----------------------------------------------------------------------------

// The connections and pools one call made. The call's connection classes record each
// connection as it connects, its pool classes each pool as it is made; the call cuts the
// connections when it is interrupted and closes all of them when it ends. Once the call is
// stopped (interrupted, or closing), a new connection is cut and a new pool closed at once.
struct Opened {
    nb::list connections;
    nb::list pools;
    std::atomic<bool> stopped{false};
};

// Cuts a connection another thread may be waiting on: its socket is shut down (not closed, so
// the descriptor stays the waiting thread's), which ends the wait at once.
void cut(nb::handle connection) {
    tc::quietly([&] {
        nb::object sock = nb::getattr(connection, "sock", nb::none());
        if (!sock.is_none())
            sock.attr("shutdown")(nb::module_::import_("socket").attr("SHUT_RDWR"));
    });
}

// `connect` of the call's connection classes: the base class's, then the connection is
// recorded; one made after the call was stopped is cut at once.
void connect_recorded(nb::handle self, nb::handle base, const std::weak_ptr<Opened> &weak) {
    nb::object(base.attr("connect"))(self);
    std::shared_ptr<Opened> opened = weak.lock();
    if (!opened)
        return;
    opened->connections.append(self);
    if (opened->stopped) {
        cut(self);
        tc::raise(PyExc_ConnectionAbortedError, "the upload was stopped");
    }
}

nb::object subclass(const char *name, nb::handle base, nb::dict ns) {
    ns["__module__"] = kModule;
    return nb::module_::import_("builtins").attr("type")(name, nb::make_tuple(base), ns);
}

nb::object connection_class(const char *name, nb::handle base, const std::shared_ptr<Opened> &opened) {
    std::weak_ptr<Opened> weak = opened;
    nb::object base_class = nb::borrow(base);
    nb::object connect = nb::cpp_function(
        [base_class, weak](nb::handle self) { connect_recorded(self, base_class, weak); }, nb::arg("self"),
        nb::name("connect"));
    nb::dict ns;
    ns["connect"] = tc::checked(PyInstanceMethod_New(connect.ptr()));
    return subclass(name, base, ns);
}

// urllib3 (2.x) gives each pool a `weakref.finalize` that closes its idle connections when the
// pool is collected, or at the interpreter's end for a pool still alive then. A pool of an
// interrupted or failed request is often kept by a reference cycle (the frames of the error's
// traceback hold it) until a later collection, and in a patched process the one at the
// interpreter's end comes when gevent's hub no longer serves: the finalizer fails there
// ("greenlet is being finalized"), and a Ctrl-C that comes while a collection runs it is lost.
// The call closes its pools itself, so the finalizer is detached as the pool is made: nothing of
// the pool is left for a later collection or for the interpreter's end.
void detach_finalizer(nb::handle pool) {
    nb::object closes_queue =
        nb::getattr(nb::module_::import_("urllib3.connectionpool"), "_close_pool_connections", nb::none());
    if (closes_queue.is_none())
        return;  // (urllib3 1.x: no finalizer)
    nb::object weakref = nb::module_::import_("weakref");
    nb::object finalize = weakref.attr("finalize");
    nb::object refs = weakref.attr("getweakrefs")(pool);
    for (nb::handle ref : refs) {
        nb::object callback = nb::getattr(ref, "__callback__", nb::none());
        if (!tc::is_instance(callback, finalize))
            continue;
        nb::object info = callback.attr("peek")();  // (pool, func, args, kwargs), None once dead
        if (!info.is_none() && tc::getitem(info, nb::int_(1)).is(closes_queue))
            callback.attr("detach")();
    }
}

// `__init__` of the call's pool classes: the base class's, then the pool is recorded and its
// finalizer detached; one made after the call was stopped (or once it ended) is closed at once,
// so a request on it fails (ClosedPoolError) before it connects.
void init_recorded(nb::handle self, nb::handle base, const std::weak_ptr<Opened> &weak, nb::args args,
                   nb::kwargs kwargs) {
    nb::object(base.attr("__init__"))(self, *args, **kwargs);
    detach_finalizer(self);
    std::shared_ptr<Opened> opened = weak.lock();
    if (opened && !opened->stopped) {
        opened->pools.append(self);
        return;
    }
    self.attr("close")();
}

nb::object pool_class(const char *name, nb::handle base, nb::dict ns, const std::weak_ptr<Opened> &weak) {
    nb::object base_class = nb::borrow(base);
    nb::object init = nb::cpp_function(
        [base_class, weak](nb::handle self, nb::args args, nb::kwargs kwargs) {
            init_recorded(self, base_class, weak, args, kwargs);
        },
        nb::arg("self"), nb::arg("args"), nb::arg("kwargs"), nb::name("__init__"));
    ns["__init__"] = tc::checked(PyInstanceMethod_New(init.ptr()));
    return subclass(name, base, ns);
}

// A pool manager (or a proxy manager) of the session takes the call's pool classes. One that
// has pools of its own kind (a SOCKS proxy's) keeps them, as subclasses that record each pool
// (their connections are not recorded: the pool's close closes them).
void use_pools(nb::handle manager, nb::handle pools, nb::handle plain_pool, const std::weak_ptr<Opened> &weak) {
    nb::object current = manager.attr("pool_classes_by_scheme");
    nb::object http = current.attr("get")("http");
    if (http.is(plain_pool)) {
        nb::setattr(manager, "pool_classes_by_scheme", nb::object(pools.attr("copy")()));
        return;
    }
    nb::object module = nb::getattr(http, "__module__", nb::none());
    if (PyUnicode_Check(module.ptr()) && module.equal(nb::str(kModule)))
        return;  // already the call's (a proxy manager is handed out again for each request)
    nb::dict own;
    nb::object items = nb::module_::import_("builtins").attr("list")(nb::object(current.attr("items")()));
    for (nb::handle item : items) {
        nb::object scheme = tc::getitem(item, nb::int_(0));
        nb::object cls = tc::getitem(item, nb::int_(1));
        own[scheme] = pool_class("_UploadOtherPool", cls, nb::dict(), weak);
    }
    nb::setattr(manager, "pool_classes_by_scheme", own);
}

// What the requests of one call share: its connections and the uploader that signs them.
struct Connection {
    std::shared_ptr<Opened> opened = std::make_shared<Opened>();
    nb::object session;  // requests.Session of this call
    nb::object sdk;      // the SDK's uploader, for its signatures
    nb::object bucket, key;
    nb::object timeout;  // the SDK's connection_timeout
    // RETRIES and RETRY_INTERVAL as this call read them (checked before any request).
    long long tries = 1;
    nb::object interval;
    double seconds = 0;

    Connection(nb::handle self, nb::handle bucket_, nb::handle key_)
        : sdk(nb::getattr(self, kSdk)),
          bucket(nb::borrow(bucket_)),
          key(nb::borrow(key_)),
          timeout(global("config").attr("get_default")("connection_timeout")) {
        session = nb::module_::import_("requests").attr("Session")();
        configure();
    }

    // The SDK's shared session is what its downloads and deletes go through: the settings a
    // user gave it apply to the uploads as well. Every connection is made by the call's own
    // classes, which record it.
    void configure() {
        nb::object shared = global("httprequest").attr("requests");
        nb::object headers = nb::module_::import_("requests.structures").attr("CaseInsensitiveDict")(
            nb::object(shared.attr("headers")));
        nb::setattr(session, "headers", headers);
        nb::setattr(session, "proxies", nb::module_::import_("builtins").attr("dict")(nb::object(shared.attr("proxies"))));
        for (const char *name : {"verify", "cert", "trust_env"})
            nb::setattr(session, name, nb::object(shared.attr(name)));

        nb::object urllib3 = nb::module_::import_("urllib3");
        nb::object connection = nb::module_::import_("urllib3.connection");
        nb::object plain_pool = urllib3.attr("HTTPConnectionPool");
        nb::dict http_ns, https_ns;
        http_ns["ConnectionCls"] = connection_class("_UploadConnection", nb::object(connection.attr("HTTPConnection")), opened);
        https_ns["ConnectionCls"] =
            connection_class("_UploadHTTPSConnection", nb::object(connection.attr("HTTPSConnection")), opened);
        std::weak_ptr<Opened> weak = opened;
        nb::dict pools;
        pools["http"] = pool_class("_UploadConnectionPool", plain_pool, http_ns, weak);
        pools["https"] =
            pool_class("_UploadHTTPSConnectionPool", nb::object(urllib3.attr("HTTPSConnectionPool")), https_ns, weak);

        nb::object adapters = nb::object(session.attr("adapters")).attr("values")();
        for (nb::handle adapter : adapters) {
            use_pools(nb::object(adapter.attr("poolmanager")), pools, plain_pool, weak);
            // Proxy managers are made as proxies are first used: each takes the pools too.
            nb::object adapter_class = nb::borrow(adapter.type());
            nb::object method = nb::cpp_function(
                [adapter_class, pools, plain_pool, weak](nb::handle adapter_, nb::handle proxy, nb::kwargs kw) {
                    nb::object manager = adapter_class.attr("proxy_manager_for")(adapter_, proxy, **kw);
                    use_pools(manager, pools, plain_pool, weak);
                    return manager;
                },
                nb::arg("self"), nb::arg("proxy"), nb::arg("kwargs"), nb::name("proxy_manager_for"));
            nb::setattr(adapter, "proxy_manager_for",
                        nb::module_::import_("types").attr("MethodType")(method, adapter));
        }
    }

    // The SDK's headers of a request, signed for `method` with the given Content-Type (and
    // Content-Length, where the SDK sends one).
    nb::dict header(const char *method, nb::handle content_type, nb::handle length = nb::handle()) {
        nb::dict h;
        h["User-Agent"] = nb::object(global("config").attr("get_default")("user_agent"));
        if (length.is_valid())
            h["Content-Length"] = length;
        h["Content-Type"] = content_type;
        h["Authorization"] = nb::object(sdk.attr("authorization")(method, bucket, key, h));
        return h;
    }

    // One request, answered as the SDK answers: (ret, ResponseInfo); a request that failed on
    // the way (no connection, a dropped reply) is status -1.
    nb::object send(const char *method, nb::handle url, nb::handle header, nb::handle data,
                    nb::handle params) {
        nb::object response;
        auto error = tc::capture([&] {
            response = tc::request([&] {
                return nb::object(session.attr("request")(method, url, "headers"_a = header, "data"_a = data,
                                                          "params"_a = params, "timeout"_a = timeout));
            });
        });
        if (error) {
            if (!tc::matches(*error, nb::module_::import_("requests").attr("RequestException")))
                throw std::move(*error);
            return failure(error->value());
        }
        return shaped(response);
    }

    // The requests in flight are cut and no new connection is made.
    void stop() {
        opened->stopped = true;
        nb::object connections = opened->connections.attr("copy")();
        for (nb::handle connection : connections)
            cut(connection);
    }

    // Every connection the call opened is closed (broken ones' pool mates included), then the
    // session and every pool it made, and the call lets go of them: their finalizers were
    // detached as they were made, so nothing of them is left to run later. An ordinary error
    // of a step leaves that step undone and the others go on. The first interrupt met on the way
    // (an error that is no Exception: KeyboardInterrupt, SystemExit, a kill, gevent's Timeout)
    // is raised once every step ran.
    void close() {
        std::optional<nb::python_error> interrupt;
        opened->stopped = true;  // from now on a new connection is cut and a new pool closed
        nb::object connections = opened->connections;
        opened->connections = nb::list();
        tc::closing_step(interrupt, [&] {
            for (nb::handle connection : connections)
                tc::closing_step(interrupt, [&] { connection.attr("close")(); });
        });
        tc::closing_step(interrupt, [&] { session.attr("close")(); });
        tc::closing_step(interrupt, [&] {
            nb::object adapters = nb::object(session.attr("adapters")).attr("values")();
            for (nb::handle adapter : adapters)
                tc::closing_step(interrupt, [&] { nb::delattr(adapter, "proxy_manager_for"); });
        });
        // (The session's close has closed the pools its managers still held; one a manager
        // let go of earlier was closed then. Closing again does nothing.)
        nb::object pools = opened->pools;
        opened->pools = nb::list();
        tc::closing_step(interrupt, [&] {
            for (nb::handle pool : pools)
                tc::closing_step(interrupt, [&] { pool.attr("close")(); });
        });
        if (interrupt)
            throw std::move(*interrupt);
    }

    // (None, ResponseInfo) of a request that got no usable answer: status -1.
    static nb::object failure(nb::handle reason) {
        nb::object info = global("httprequest").attr("ResponseInfo")(nb::none(), reason);
        return nb::make_tuple(nb::none(), info);
    }

    // The SDK's own shaping of an answer (the decoded JSON body of a success). An answer it cannot
    // read (a body that is not the JSON its Content-Type names, say a proxy's error page) is the
    // service's status for a refusal and -1 for a success, with the status and the reason.
    static nb::object shaped(nb::handle response) {
        nb::object pair;
        auto error = tc::capture([&] { pair = nb::getattr(global("httprequest"), "__return_wraper")(response); });
        if (!error)
            return pair;
        if (!tc::matches(*error, PyExc_Exception))
            throw std::move(*error);
        nb::object status = response.attr("status_code");
        nb::object problem = nb::str(error->value());
        nb::object reason = nb::str("the reply ({}) could not be read: {}").attr("format")(status, problem);
        nb::object value_error = nb::borrow(PyExc_ValueError);
        nb::object out = failure(value_error(reason));
        if (!accepted(status))
            nb::setattr(nb::object(tc::getitem(out, nb::int_(1))), "status_code", status);
        return out;
    }
};

// ---- parts ------------------------------------------------------------------------------------

// The parts of one attempt and what became of them. The workers share it; they read and change
// the Python parts only with the interpreter lock held (or on the one thread of the greenlets),
// so no two change them at once. Everything a worker reads lives on the heap: the caller may
// itself be a greenlet, whose stack the workers' own frames take over while it waits, so nothing
// on its stack may be reached.
struct Parts {
    std::shared_ptr<Connection> connection;
    nb::object header;     // every part's headers
    nb::object upload_id;
    int fd = -1;           // the local file
    long long block = 0;
    long long size = 0;
    bool greenlets = false;
    nb::object woken;      // greenlets: a gevent Event set when the workers stop
    std::vector<long long> todo;  // part numbers, in the order they are taken
    size_t next = 0;
    std::vector<nb::object> etags;  // "" until the part is confirmed
    long long failed = -1;  // the lowest part that failed for good
    nb::object failed_pair;
    std::exception_ptr error;  // the first error raised in a worker

    // Threads: the workers still running and their thread ids; `stopped` is set under the lock.
    std::mutex lock;
    std::condition_variable changed;
    size_t running = 0;
    std::vector<long> threads;
    bool stopped = false;

    bool stopping() {
        std::lock_guard<std::mutex> held(lock);
        return stopped;
    }
};

// No worker takes another part, starts another try or waits between tries; waits in progress
// end. With `cut`, the requests in flight are cut too.
void stop_workers(Parts &p, bool cut_requests) {
    {
        std::lock_guard<std::mutex> held(p.lock);
        p.stopped = true;
    }
    p.changed.notify_all();
    if (p.woken.is_valid())
        tc::quietly([&] { p.woken.attr("set")(); });
    if (cut_requests)
        p.connection->stop();
}

// Waits, without the interpreter lock, until `done` holds (read under the lock) or `seconds`
// have passed; true when `done` holds. On the main thread, signal handlers run every 50 ms,
// and the error one raises is raised here.
template <typename Done>
bool wait_for(Parts &p, double seconds, Done &&done) {
    using clock = std::chrono::steady_clock;
    const auto slice = std::chrono::milliseconds(50);
    const bool forever = !(seconds < 1e9);
    const auto deadline = forever ? clock::time_point::max()
                                  : clock::now() + std::chrono::duration_cast<clock::duration>(
                                                       std::chrono::duration<double>(seconds));
    for (;;) {
        bool reached = tc::unlocked([&] {
            std::unique_lock<std::mutex> held(p.lock);
            auto until = std::min(deadline, clock::now() + slice);
            return p.changed.wait_until(held, until, done);
        });
        if (reached)
            return true;
        if (!forever && clock::now() >= deadline)
            return false;
        if (PyErr_CheckSignals() != 0)
            throw nb::python_error();
    }
}

// The interpreter's own sleep (the standard one, or gevent's where it patched `time`): the
// wait between tries then ends as soon as the workers stop. A sleep put in its place (a test's)
// is called as it is.
bool real_sleep(nb::handle sleep) {
    if (PyCFunction_Check(sleep.ptr())) {
        nb::object self = nb::getattr(sleep, "__self__", nb::none());
        if (PyModule_Check(self.ptr()) && nb::str(nb::object(nb::getattr(self, "__name__", nb::str("")))).equal(nb::str("time")))
            return true;
    }
    nb::object gevent = nb::module_::import_("sys").attr("modules").attr("get")("gevent");
    return !gevent.is_none() && sleep.is(nb::object(nb::getattr(gevent, "sleep", nb::none())));
}

void pause_between_tries(Parts &p) {
    if (p.stopping())
        return;
    nb::object sleep = global("time").attr("sleep");
    if (!real_sleep(sleep)) {
        sleep(p.connection->interval);
        return;
    }
    if (p.greenlets) {
        p.woken.attr("wait")(p.connection->seconds);
        return;
    }
    wait_for(p, p.connection->seconds, [&] { return p.stopped; });
}

// Part `i` of the file, read without the interpreter lock.
nb::object read_part(const Parts &p, long long i) {
    long long offset = i * p.block;  // i < count, so at most the file's size
    long long want = std::max(0LL, std::min(p.block, p.size - offset));
    PyObject *raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(want));
    nb::object bytes = tc::checked(raw);
    char *buffer = PyBytes_AS_STRING(raw);
    int fd = p.fd;
    auto [got, failure] = tc::unlocked([&] {
        long long done = 0;
        int err = 0;
        while (done < want) {
            ssize_t n = ::pread(fd, buffer + done, static_cast<size_t>(want - done), offset + done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                err = errno;
                break;
            }
            if (n == 0)
                break;  // the file got shorter since its size was read
            done += n;
        }
        return std::make_pair(done, err);
    });
    if (failure) {
        errno = failure;
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
    if (got < want)
        return tc::checked(PyBytes_FromStringAndSize(buffer, static_cast<Py_ssize_t>(got)));
    return bytes;
}

// Part `i`, tried up to `tries` times until the service confirms it with an ETag. The
// (ret, resp) of the last attempt (status -1 when a 2xx answer carried no ETag), and whether
// every try was made (false when the workers were stopped first).
std::pair<nb::object, bool> send_part(Parts &p, long long i) {
    nb::object data = read_part(p, i);
    nb::object url = global("util").attr("shardingupload_url")(p.connection->bucket, p.connection->key,
                                                               p.upload_id, nb::int_(i));
    nb::object pair;
    for (long long attempt = 0; attempt < p.connection->tries; ++attempt) {
        if (attempt > 0)
            pause_between_tries(p);
        if (p.stopping())
            return {pair, false};
        nb::object header = p.header.attr("copy")();
        pair = p.connection->send("PUT", url, header, data, nb::none());
        tc::ReplyPair items = tc::unpack_pair(pair);
        if (!ok(items.resp))
            continue;
        nb::object etag = nb::getattr(items.resp, "etag", nb::none());
        if (PyUnicode_Check(etag.ptr()) && tc::truthy(etag))
            return {pair, true};
        // Not stored: a finish could not name it.
        nb::object text = nb::str("the service confirmed part {} without an ETag").attr("format")(nb::int_(i));
        pair = Connection::failure(nb::borrow(PyExc_ValueError)(text));
    }
    return {pair, true};
}

// One worker: takes the next part until none is left or the workers are stopped. A part that
// fails for good stops the others; its reply is kept, the lowest part's when several fail. An
// error raised in a worker stops the others too; one that is no `Exception` (on greenlets a
// signal handler runs in whichever greenlet runs then, so a Ctrl-C may land in a worker) also
// cuts their requests in flight, as an interrupt of the caller's wait does.
void work(Parts &p) {
    while (!p.stopping() && p.next < p.todo.size()) {
        long long i = p.todo[p.next++];
        bool interrupt = false;
        std::exception_ptr error = tc::capture_any([&] {
            auto raised = tc::capture([&] {
                auto [pair, tried] = send_part(p, i);
                if (!tried)
                    return;
                tc::ReplyPair items = tc::unpack_pair(pair);
                if (ok(items.resp)) {
                    p.etags[static_cast<size_t>(i)] = nb::object(items.resp.attr("etag"));
                    return;
                }
                if (p.failed < 0 || i < p.failed) {
                    p.failed = i;
                    p.failed_pair = pair;
                }
                stop_workers(p, false);
            });
            if (raised) {
                interrupt = !tc::matches(*raised, PyExc_Exception);
                throw std::move(*raised);
            }
        });
        if (error) {
            if (!p.error)
                p.error = error;
            stop_workers(p, interrupt);
            return;
        }
    }
}

long thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

// Waits, without the interpreter lock, until the thread `tid` of this process is gone (its
// entry leaves /proc/self/task once the thread has exited); at most a few seconds.
void wait_gone(long tid) {
    std::string entry = "/proc/self/task/" + std::to_string(tid);
    tc::unlocked([&] {
        struct stat st {};
        for (int n = 0; n < 5000 && ::stat(entry.c_str(), &st) == 0; ++n)
            ::usleep(1000);
    });
}

// Workers on threads of their own. The caller waits on the workers' own record of having
// ended (never on a thread's state after an interrupted join); an interrupt of the wait stops
// the workers and cuts their requests, and the wait goes on until every worker has ended and
// its thread is gone. False, with nothing started, when Python refuses to start a thread at
// all (at its shutdown: `atexit` handlers from 3.12 on): the caller sends the parts itself.
// A worker that cannot be started after the first leaves the parts to those that run.
bool run_threads(const std::shared_ptr<Parts> &parts, size_t workers, std::exception_ptr &failed) {
    nb::object worker = nb::cpp_function(
        [parts] {
            tc::ExitHold inside;
            parts->threads.push_back(thread_id());
            work(*parts);
            {
                std::lock_guard<std::mutex> held(parts->lock);
                --parts->running;
            }
            parts->changed.notify_all();
        },
        nb::name("_send_parts"));
    nb::object start = nb::module_::import_("_thread").attr("start_new_thread");
    size_t started = 0;
    failed = tc::capture_any([&] {
        for (; started < workers; ++started) {
            {
                std::lock_guard<std::mutex> held(parts->lock);
                ++parts->running;
            }
            // (A C call: no signal handler runs between the count and the start.)
            auto refused = tc::capture([&] { start(worker, nb::tuple()); });
            if (refused) {
                {
                    std::lock_guard<std::mutex> held(parts->lock);
                    --parts->running;
                }
                if (tc::matches(*refused, PyExc_RuntimeError))
                    return;  // no thread can be started now
                throw std::move(*refused);
            }
        }
    });
    if (!failed && started == 0)
        return false;
    if (failed)
        stop_workers(*parts, false);
    for (;;) {
        std::exception_ptr interrupted =
            tc::capture_any([&] { wait_for(*parts, 1e18, [&] { return parts->running == 0; }); });
        if (!interrupted)
            break;
        stop_workers(*parts, true);
        if (!failed)
            failed = interrupted;
    }
    for (long tid : parts->threads)
        wait_gone(tid);
    return true;
}

// Workers on greenlets of the caller's thread. An error of the wait (an interrupt, a kill, a
// Timeout) stops the workers and kills them, waiting for them to end.
std::exception_ptr run_greenlets(const std::shared_ptr<Parts> &parts, size_t workers) {
    nb::object worker = nb::cpp_function(
        [parts] {
            tc::ExitHold inside;
            work(*parts);
        },
        nb::name("_send_parts"));
    nb::object gevent = nb::module_::import_("gevent");
    nb::list started;
    std::exception_ptr failed = tc::capture_any([&] {
        for (size_t n = 0; n < workers; ++n)
            started.append(gevent.attr("spawn")(worker));
        gevent.attr("joinall")(started);
    });
    if (failed) {
        stop_workers(*parts, false);
        tc::quietly([&] { gevent.attr("killall")(started, "block"_a = true); });
    }
    return failed;
}

// Runs `workers` workers over the parts and waits for all of them; an error of the wait itself
// is raised once every worker has ended. While the interpreter finalizes, the thread that runs
// this is the finalizing one: no other thread and no hub of greenlets can run any more, so it
// sends the parts itself, one after another, as it does where no thread can be started.
void run_workers(const std::shared_ptr<Parts> &parts, size_t workers) {
    workers = std::min(workers, parts->todo.size());
    if (workers <= 1 || tc::finalizing()) {
        work(*parts);
        return;
    }
    std::exception_ptr failed;
    if (parts->greenlets)
        failed = run_greenlets(parts, workers);
    else if (!run_threads(parts, workers, failed))
        work(*parts);
    if (failed)
        std::rethrow_exception(failed);
}

// ---- the upload -------------------------------------------------------------------------------

nb::object state(nb::handle self, const char *name) { return nb::getattr(self, name, nb::none()); }

// Sends the parts still missing (`workers` at a time), then, when all are confirmed, the finish;
// the etags confirmed stay on the uploader for a resume. The (ret, resp) of the failed part or of
// the finish.
nb::object send_parts(nb::handle self, const std::shared_ptr<Connection> &connection, nb::handle file,
                      nb::handle local_path, size_t workers) {
    auto parts = std::make_shared<Parts>();
    parts->connection = connection;
    parts->upload_id = state(self, kUploadId);
    parts->block = part_size(state(self, kBlock));
    parts->fd = nb::cast<int>(file.attr("fileno")());
    parts->greenlets = tc::sockets_patched();  // then waiting happens on the caller's hub
    if (parts->greenlets)
        parts->woken = nb::module_::import_("gevent.event").attr("Event")();
    struct stat st {};
    if (::fstat(parts->fd, &st) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
    parts->size = static_cast<long long>(st.st_size);
    // Every byte is in some part: parts 0 .. count-1 of `block` bytes, the last one shorter.
    long long count = parts->size == 0 ? 0 : (parts->size - 1) / parts->block + 1;

    // The etag of every part confirmed so far; "" marks a part still to send.
    nb::object known = state(self, kEtags);
    if (!known.is_none())
        for (nb::handle etag : known) {
            if (parts->etags.size() >= static_cast<size_t>(count))
                break;
            parts->etags.push_back(PyUnicode_Check(etag.ptr()) ? nb::borrow(etag) : nb::object(nb::str("")));
        }
    parts->etags.resize(static_cast<size_t>(count), nb::str(""));
    for (long long i = 0; i < count; ++i)
        if (!tc::truthy(parts->etags[static_cast<size_t>(i)]))
            parts->todo.push_back(i);

    nb::object mime = global("util").attr("mimetype_from_file")(local_path);
    parts->header = connection->header("put", mime);

    std::exception_ptr failed = tc::capture_any([&] { run_workers(parts, workers); });
    nb::list confirmed;
    for (const nb::object &etag : parts->etags)
        confirmed.append(etag);
    nb::setattr(self, kEtags, confirmed);
    if (failed)
        std::rethrow_exception(failed);
    if (parts->error)
        std::rethrow_exception(parts->error);
    if (parts->failed >= 0)
        return parts->failed_pair;
    for (const nb::object &etag : parts->etags)
        if (!tc::truthy(etag))  // (not reached: every part was confirmed or one failed)
            return Connection::failure(nb::str("a part was not confirmed"));

    nb::object body = nb::str(",").attr("join")(confirmed);
    nb::object length = nb::str(nb::int_(nb::len(body)));
    nb::object header = connection->header("post", nb::str("text/plain"), length);
    nb::dict params;
    params["uploadId"] = parts->upload_id;
    nb::object url = global("util").attr("finishsharding_url")(connection->bucket, connection->key);
    return connection->send("POST", url, header, body, params);
}

// Runs `body(connection, file)` with the local file open and a connection pool of its own (on the
// heap, as the workers reach it); both are closed when it returns. What the call reads of the
// module (RETRIES, RETRY_INTERVAL) is checked, and a file that cannot be opened fails, before
// anything is sent.
template <typename F>
nb::object with_upload(nb::handle self, nb::handle local_path, F &&body) {
    long long tries = attempts();
    nb::object interval;
    double seconds = retry_interval(interval);
    nb::object file = nb::module_::import_("builtins").attr("open")(local_path, "rb");
    return tc::closing(file, [&] {
        auto connection = std::make_shared<Connection>(self, state(self, kBucket), state(self, kKey));
        connection->tries = tries;
        connection->interval = interval;
        connection->seconds = seconds;
        return tc::then_close([&] { return nb::object(body(connection, file)); }, [&] { connection->close(); });
    });
}

nb::object uploadfile(nb::handle self, nb::handle bucket, nb::handle key, nb::handle local_path) {
    std::vector<nb::object> secrets = secrets_of(self);
    return guarded(secrets, [&] {
        nb::setattr(self, kBucket, bucket);
        nb::setattr(self, kKey, key);
        nb::setattr(self, kFile, local_path);
        nb::setattr(self, kUploadId, nb::none());
        nb::setattr(self, kBlock, nb::none());
        nb::setattr(self, kEtags, nb::list());
        return with_upload(self, local_path, [&](const std::shared_ptr<Connection> &connection,
                                                 nb::handle file) {
            nb::object url = global("util").attr("initialsharding_url")(bucket, key);
            nb::object header = connection->header("post", nb::str("text/plain"), nb::str("0"));
            nb::object pair = connection->send("POST", url, header, nb::none(), nb::none());
            tc::ReplyPair started = tc::unpack_pair(pair);
            if (!ok(started.resp))
                return clean_pair(pair, secrets);
            nb::object upload_id = started.ret.attr("get")("UploadId");
            nb::object block = started.ret.attr("get")("BlkSize");
            part_size(block);
            nb::setattr(self, kUploadId, upload_id);
            nb::setattr(self, kBlock, block);
            return clean_pair(send_parts(self, connection, file, local_path, kPartsInFlight), secrets);
        });
    });
}

nb::object resumeuploadfile(nb::handle self) {
    std::vector<nb::object> secrets = secrets_of(self);
    nb::object bucket = state(self, kBucket);
    if (bucket.is_none())
        tc::raise(PyExc_RuntimeError, "resumeuploadfile() called before uploadfile(): nothing to resume");
    nb::object key = nb::getattr(self, kKey);
    nb::object local_path = nb::getattr(self, kFile);
    // The upload was never opened: nothing is stored yet, so it starts over.
    if (state(self, kUploadId).is_none())
        return uploadfile(self, bucket, key, local_path);
    return guarded(secrets, [&] {
        return with_upload(self, local_path, [&](const std::shared_ptr<Connection> &connection,
                                                 nb::handle file) {
            return clean_pair(send_parts(self, connection, file, local_path, 1), secrets);
        });
    });
}

void mask_record(nb::handle record) {
    nb::object message = nb::str(nb::object(record.attr("getMessage")()));
    nb::object masked = scrub(message);
    if (!masked.equal(message)) {
        nb::setattr(record, "msg", masked);
        nb::setattr(record, "args", nb::tuple());
    }
}

void scrub_record(nb::handle record) {
    // A record that cannot be read is left for logging to report.
    auto error = tc::capture([&] { mask_record(record); });
    (void)error;
}

nb::object reply_text(nb::handle self) {
    nb::list items;
    for (const char *field : kReplyFields) {
        nb::object value = nb::getattr(self, field, nb::none());
        items.append(tc::add(nb::str(field), tc::add(nb::str(": "), nb::str(value))));
    }
    return nb::str(", ").attr("join")(items);
}

}  // namespace

TAVRO_MODULE(multi_helper, m) {
    m.doc() = "Multipart upload of a local file into a UFile bucket, with a resume that completes it.";

    m.attr("multipartuploadufile") = nb::module_::import_("ufile.multipartuploadufile");
    m.attr("httprequest") = nb::module_::import_("ufile.httprequest");
    m.attr("util") = nb::module_::import_("ufile.util");
    m.attr("config") = nb::module_::import_("ufile.config");
    m.attr("os") = nb::module_::import_("os");
    m.attr("time") = nb::module_::import_("time");
    // Attempts per part and seconds between them.
    m.attr("RETRIES") = 3;
    m.attr("RETRY_INTERVAL") = 5;

    tc::PyClass(m, "UploadReply")
        .def(
            "ok",
            [](nb::handle self) {
                return accepted(nb::getattr(self, "status_code", nb::none()));
            },
            "Whether the service accepted the request.", nb::arg("self"))
        .def("__str__", &reply_text)
        .def("__repr__", &reply_text)
        .finish();

    tc::PyClass(m, "MultipartUploadUFile")
        .def(
            "__init__",
            [](nb::handle self, nb::handle public_key, nb::handle private_key) {
                std::vector<nb::object> secrets = {nb::borrow(public_key), nb::borrow(private_key)};
                guarded(secrets, [&] {
                    nb::object cls = nb::object(global("multipartuploadufile").attr("MultipartUploadUFile"));
                    nb::setattr(self, kSdk, cls(public_key, private_key));
                    nb::setattr(self, kSecrets, nb::make_tuple(public_key, private_key));
                    return nb::none();
                });
            },
            nb::arg("self"), nb::arg("public_key").none(), nb::arg("private_key").none())
        .def("uploadfile", &uploadfile, nb::arg("self"), nb::arg("bucket").none(), nb::arg("key").none(),
             nb::arg("local_path").none(),
             "Uploads a local file to bucket/key in parts; returns (ret, resp).")
        .def("resumeuploadfile", &resumeuploadfile, nb::arg("self"),
             "Continues an interrupted upload with the parts still missing; returns (ret, resp).")
        .finish();

    nb::object logger = nb::module_::import_("logging").attr("getLogger")("UCLOUD");
    logger.attr("addFilter")(nb::cpp_function(
        [](nb::handle record) {
            tc::ExitHold inside;  // (logging calls it on any thread)
            scrub_record(record);
            return true;
        },
        nb::arg("record"), nb::name("_mask_credentials")));
}
