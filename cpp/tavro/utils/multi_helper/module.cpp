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
// more (those in flight finish). When the call returns, every worker has ended.
//
// Each call has a connection pool of its own (a `requests.Session`): the parts reuse its
// connections, no socket of one thread's hub is handed to another, and nothing stays open
// between calls.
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
#include <tavro/common/pyclass.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/redact.hpp>
#include <tavro/common/reply.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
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

// RETRIES as a count of attempts: at least one.
long attempts() {
    long retries = nb::cast<long>(global("RETRIES"));
    return retries < 1 ? 1 : retries;
}

// ---- requests --------------------------------------------------------------------------------

// What the requests of one call share: its connections and the uploader that signs them.
struct Connection {
    nb::object session;  // requests.Session of this call
    nb::object sdk;      // the SDK's uploader, for its signatures
    nb::object bucket, key;
    nb::object timeout;  // the SDK's connection_timeout

    Connection(nb::handle self, nb::handle bucket_, nb::handle key_)
        : session(nb::module_::import_("requests").attr("Session")()),
          sdk(nb::getattr(self, kSdk)),
          bucket(nb::borrow(bucket_)),
          key(nb::borrow(key_)),
          timeout(global("config").attr("get_default")("connection_timeout")) {}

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
            response = session.attr("request")(method, url, "headers"_a = header, "data"_a = data,
                                               "params"_a = params, "timeout"_a = timeout);
        });
        nb::object httprequest = global("httprequest");
        if (error) {
            if (!tc::matches(*error, nb::module_::import_("requests").attr("RequestException")))
                throw std::move(*error);
            nb::object info = httprequest.attr("ResponseInfo")(nb::none(), error->value());
            return nb::make_tuple(nb::none(), info);
        }
        // The SDK's own shaping of an answer: the decoded JSON body of a success.
        return nb::getattr(httprequest, "__return_wraper")(response);
    }

    void close() { tc::quietly([&] { session.attr("close")(); }); }
};

// ---- parts ------------------------------------------------------------------------------------

// The parts of one attempt and what became of them. The workers share it; they read and change
// it only between Python calls, with the interpreter lock held, so no two change it at once.
// Everything a worker reads lives on the heap: the caller may itself be a greenlet, whose stack
// the workers' own frames take over while it waits, so nothing on its stack may be reached.
struct Parts {
    std::shared_ptr<Connection> connection;
    nb::object header;     // every part's headers
    nb::object upload_id;
    int fd = -1;           // the local file
    long long block = 0;
    long long size = 0;
    long tries = 1;
    std::vector<long long> todo;  // part numbers, in the order they are taken
    size_t next = 0;
    std::vector<nb::object> etags;  // "" until the part is confirmed
    bool stop = false;
    long long failed = -1;  // the lowest part that failed for good
    nb::object failed_pair;
    std::exception_ptr error;  // the first error raised in a worker
};

// Part `i` of the file, read without the interpreter lock.
nb::object read_part(const Parts &p, long long i) {
    long long offset = i * p.block;
    long long want = std::max(0LL, std::min(p.block, p.size - offset));
    PyObject *raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(want));
    nb::object bytes = tc::checked(raw);
    char *buffer = PyBytes_AS_STRING(raw);
    long long got = 0;
    int failure = 0;
    {
        nb::gil_scoped_release unlocked;
        while (got < want) {
            ssize_t n = ::pread(p.fd, buffer + got, static_cast<size_t>(want - got), offset + got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                failure = errno;
                break;
            }
            if (n == 0)
                break;  // the file got shorter since its size was read
            got += n;
        }
    }
    if (failure) {
        errno = failure;
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
    if (got < want)
        return tc::checked(PyBytes_FromStringAndSize(buffer, static_cast<Py_ssize_t>(got)));
    return bytes;
}

// Part `i`, tried up to `tries` times; the SDK's (ret, resp) of the last attempt.
nb::object send_part(Parts &p, long long i) {
    nb::object data = read_part(p, i);
    nb::object url = global("util").attr("shardingupload_url")(p.connection->bucket, p.connection->key,
                                                               p.upload_id, nb::int_(i));
    nb::object pair;
    for (long attempt = 0; attempt < p.tries; ++attempt) {
        nb::object header = p.header.attr("copy")();
        pair = p.connection->send("PUT", url, header, data, nb::none());
        if (ok(tc::unpack_pair(pair).resp))
            break;
        if (attempt + 1 < p.tries)
            nb::object(global("time").attr("sleep"))(global("RETRY_INTERVAL"));
    }
    return pair;
}

// One worker: takes the next part until none is left or a part has failed for good.
void work(Parts &p) {
    while (!p.stop && p.next < p.todo.size()) {
        long long i = p.todo[p.next++];
        std::exception_ptr error = tc::capture_any([&] {
            nb::object pair = send_part(p, i);
            tc::ReplyPair items = tc::unpack_pair(pair);
            if (ok(items.resp)) {
                nb::object etag = items.resp.attr("etag");
                p.etags[static_cast<size_t>(i)] = etag.is_none() ? nb::object(nb::str("")) : etag;
                return;
            }
            p.stop = true;
            if (p.failed < 0 || i < p.failed) {
                p.failed = i;
                p.failed_pair = pair;
            }
        });
        if (error) {
            p.stop = true;
            if (!p.error)
                p.error = error;
            return;
        }
    }
}

// Whether the process's sockets are gevent's: then waiting happens on the caller's hub.
bool cooperative() {
    nb::object modules = nb::module_::import_("sys").attr("modules");
    nb::object monkey = modules.attr("get")("gevent.monkey");
    if (monkey.is_none())
        return false;
    return tc::truthy(monkey.attr("is_module_patched")("socket"));
}

// Runs `workers` workers over the parts and waits for all of them. An error of the wait itself
// (an interrupt, a greenlet kill) stops the workers from taking more parts, waits for them to
// end, and is raised.
void run_workers(const std::shared_ptr<Parts> &parts, size_t workers) {
    workers = std::min(workers, parts->todo.size());
    if (workers <= 1) {
        work(*parts);
        return;
    }
    nb::object worker = nb::cpp_function([parts] { work(*parts); }, nb::name("_send_parts"));
    nb::list started;
    std::exception_ptr failed;
    if (cooperative()) {
        nb::object gevent = nb::module_::import_("gevent");
        failed = tc::capture_any([&] {
            for (size_t n = 0; n < workers; ++n)
                started.append(gevent.attr("spawn")(worker));
            gevent.attr("joinall")(started);
        });
        if (failed) {
            parts->stop = true;
            tc::quietly([&] { gevent.attr("killall")(started, "block"_a = true); });
        }
    } else {
        nb::object threading = nb::module_::import_("threading");
        failed = tc::capture_any([&] {
            for (size_t n = 0; n < workers; ++n) {
                nb::object thread = threading.attr("Thread")("target"_a = worker,
                                                             "name"_a = "tavro-upload-part");
                thread.attr("daemon") = true;
                thread.attr("start")();
                started.append(thread);
            }
        });
        if (failed)
            parts->stop = true;
        // An interrupted wait waits again: the call returns only once every worker has ended.
        for (nb::handle thread : started) {
            for (;;) {
                std::exception_ptr waited = tc::capture_any([&] { thread.attr("join")(); });
                if (!waited)
                    break;
                parts->stop = true;
                if (!failed)
                    failed = waited;
                if (!tc::truthy(nb::object(thread.attr("is_alive")())))
                    break;
            }
        }
    }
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
    parts->block = nb::cast<long long>(state(self, kBlock));
    parts->fd = nb::cast<int>(file.attr("fileno")());
    parts->tries = attempts();
    struct stat st {};
    if (::fstat(parts->fd, &st) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
    parts->size = static_cast<long long>(st.st_size);
    long long count = (parts->size + parts->block - 1) / parts->block;

    // The etag of every part confirmed so far; "" marks a part still to send.
    nb::object known = state(self, kEtags);
    if (!known.is_none())
        for (nb::handle etag : known)
            parts->etags.push_back(etag.is_none() ? nb::object(nb::str("")) : nb::borrow(etag));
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

    nb::object body = nb::str(",").attr("join")(confirmed);
    nb::object length = nb::str(nb::int_(nb::len(body)));
    nb::object header = connection->header("post", nb::str("text/plain"), length);
    nb::dict params;
    params["uploadId"] = parts->upload_id;
    nb::object url = global("util").attr("finishsharding_url")(connection->bucket, connection->key);
    return connection->send("POST", url, header, body, params);
}

// Runs `body(connection, file)` with the local file open and a connection pool of its own (on the
// heap, as the workers reach it); both are closed when it returns. A file that cannot be opened fails before anything is sent.
template <typename F>
nb::object with_upload(nb::handle self, nb::handle local_path, F &&body) {
    nb::object file = nb::module_::import_("builtins").attr("open")(local_path, "rb");
    return tc::closing(file, [&] {
        auto connection = std::make_shared<Connection>(self, state(self, kBucket), state(self, kKey));
        nb::object result;
        std::exception_ptr failed = tc::capture_any([&] { result = body(connection, file); });
        connection->close();
        if (failed)
            std::rethrow_exception(failed);
        return result;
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
            if (!PyLong_Check(block.ptr()) || nb::cast<long long>(block) <= 0)
                tc::raise(PyExc_ValueError, "the upload has no valid part size");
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
                nb::object status = nb::getattr(self, "status_code", nb::none());
                for (int good : {200, 204, 206})
                    if (status.equal(nb::int_(good)))
                        return true;
                return false;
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
            scrub_record(record);
            return true;
        },
        nb::arg("record"), nb::name("_mask_credentials")));
}
