// tavro.utils.multi_helper: multipart upload of a local file into a UFile bucket, with resume.
//
// `MultipartUploadUFile` drives the `ufile` SDK's multipart uploader for the first attempt
// (initiate, parts in parallel, finish) and runs the resume itself: the SDK's own resume keeps
// an empty etag for the part that broke and sends again parts that were already stored, so its
// finish request names a broken part list. Here the resume keeps the etag of every confirmed
// part, uploads exactly the parts still missing, starting at the first of them, and finishes
// with the complete list, so the stored object is the whole file.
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

#include <string>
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
// Parts in flight at once during the first attempt.
constexpr int kPartsInFlight = 4;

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
    nb::object ret = tc::getitem(pair, nb::int_(0));
    nb::object resp = tc::getitem(pair, nb::int_(1));
    nb::object reply_cls = global("UploadReply");
    nb::object reply = reply_cls.attr("__new__")(reply_cls);
    for (const char *field : kReplyFields) {
        nb::object value = nb::getattr(resp, field, nb::none());
        if (PyUnicode_Check(value.ptr()))
            value = clean_text(value, secrets);
        nb::setattr(reply, field, value);
    }
    return nb::make_tuple(ret, reply);
}

bool ok(nb::handle resp) {
    return tc::truthy(nb::object(resp.attr("ok"))());
}

// RETRIES as a count of attempts: at least one.
long attempts() {
    long retries = nb::cast<long>(global("RETRIES"));
    return retries < 1 ? 1 : retries;
}

nb::object uploadfile(nb::handle self, nb::handle bucket, nb::handle key, nb::handle local_path) {
    std::vector<nb::object> secrets = secrets_of(self);
    return guarded(secrets, [&] {
        nb::setattr(self, kBucket, bucket);
        nb::setattr(self, kKey, key);
        nb::setattr(self, kFile, local_path);
        nb::object sdk = nb::getattr(self, kSdk);
        nb::object pair = sdk.attr("uploadfile")(bucket, key, local_path, nb::int_(kPartsInFlight),
                                                 nb::int_(attempts()), global("RETRY_INTERVAL"));
        return clean_pair(pair, secrets);
    });
}

// One part, tried up to RETRIES times; the SDK's (ret, resp) of the last attempt.
nb::object send_part(nb::handle url, nb::handle data, nb::handle header) {
    nb::object shardingupload = nb::object(global("httprequest").attr("_shardingupload"));
    long retries = attempts();
    nb::object pair;
    for (long attempt = 0; attempt < retries; ++attempt) {
        pair = shardingupload(url, data, nb::object(header.attr("copy")()));
        if (ok(tc::getitem(pair, nb::int_(1))))
            break;
        if (attempt + 1 < retries)
            nb::object(global("time").attr("sleep"))(global("RETRY_INTERVAL"));
    }
    return pair;
}

nb::object resumeuploadfile(nb::handle self) {
    std::vector<nb::object> secrets = secrets_of(self);
    nb::object bucket = nb::getattr(self, kBucket, nb::none());
    if (bucket.is_none())
        tc::raise(PyExc_RuntimeError, "resumeuploadfile() called before uploadfile(): nothing to resume");
    nb::object key = nb::getattr(self, kKey);
    nb::object local_path = nb::getattr(self, kFile);
    nb::object sdk = nb::getattr(self, kSdk);
    // The upload was never opened: nothing is stored yet, so it starts over.
    if (nb::object(sdk.attr("uploadid")).is_none())
        return uploadfile(self, bucket, key, local_path);

    return guarded(secrets, [&]() -> nb::object {
        nb::object util = global("util");
        nb::object config = global("config");
        nb::object upload_id = sdk.attr("uploadid");
        nb::object blocksize = sdk.attr("blocksize");
        long long block = nb::cast<long long>(blocksize);
        if (block <= 0)
            tc::raise(PyExc_ValueError, "the upload has no valid part size");
        long long size = nb::cast<long long>(nb::object(global("os").attr("path").attr("getsize"))(local_path));
        long long parts = (size + block - 1) / block;

        // The etag of every confirmed part; "" marks a part still to send.
        nb::list etags;
        nb::object known = sdk.attr("etaglist");
        long long have = static_cast<long long>(nb::len(known));
        for (long long i = 0; i < parts; ++i) {
            nb::object etag = i < have ? tc::getitem(known, nb::int_(i)) : nb::object(nb::str(""));
            etags.append(etag.is_none() ? nb::object(nb::str("")) : etag);
        }

        nb::dict header;
        header["User-Agent"] = nb::object(config.attr("get_default")("user_agent"));
        header["Content-Type"] = nb::object(util.attr("mimetype_from_file")(local_path));
        header["Authorization"] = nb::object(sdk.attr("authorization")("put", bucket, key, header));

        nb::object file = nb::module_::import_("builtins").attr("open")(local_path, "rb");
        nb::object failed;
        tc::closing(file, [&] {
            for (long long i = 0; i < parts; ++i) {
                if (tc::truthy(tc::getitem(etags, nb::int_(i))))
                    continue;
                file.attr("seek")(nb::int_(i * block));
                nb::object data = file.attr("read")(blocksize);
                nb::object url = util.attr("shardingupload_url")(bucket, key, upload_id, nb::int_(i));
                nb::object pair = send_part(url, data, header);
                nb::object resp = tc::getitem(pair, nb::int_(1));
                if (!ok(resp)) {
                    sdk.attr("pausepartnumber") = nb::int_(i);
                    failed = pair;
                    return;
                }
                nb::object etag = resp.attr("etag");
                etags[i] = etag.is_none() ? nb::object(nb::str("")) : etag;
            }
        });
        sdk.attr("etaglist") = etags;
        if (failed.is_valid())
            return clean_pair(failed, secrets);
        sdk.attr("pausepartnumber") = nb::int_(parts);
        return clean_pair(sdk.attr("finish_upload")(), secrets);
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
