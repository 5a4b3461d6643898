// Client of one cluster's REST job interface (OpenPAI v2). Submission and login are the same on
// every release:
//
//   submit       POST {pai_uri}/api/v2/jobs                     the job protocol as YAML text
//   login        POST {pai_uri}/api/v2/authn/basic/login        {username, password, expiration}
//
// The job routes changed in OpenPAI v1.1.0:
//
//                v1.1.0 on                                  v0.14.0 to v1.0.x
//   job list     GET {pai_uri}/api/v2/jobs?username={user}  GET {pai_uri}/api/v2/user/{user}/jobs
//   job status   GET .../api/v2/jobs/{user}~{job}           GET .../api/v2/user/{user}/jobs/{job}
//   stop         PUT .../api/v2/jobs/{user}~{job}/executionType
//                                                           PUT .../api/v2/user/{user}/jobs/{job}/executionType
//                with {"value": "STOP"}
//
// A client asks the newer route first. A cluster that lacks it answers 404 with the code
// "NoApiError"; the client then asks the older route, and keeps to the older routes for the rest
// of its life, so an older cluster sees one such miss per client. (404 "NoJobError" is an answer
// about the job, not about the route.) Both generations give `createdTime` in milliseconds since
// the epoch; the job list and the job status hand it on in whole seconds.
//
// User and job names travel as single percent-encoded path segments (and as the `username`
// query value). Requests carry a bearer token: the entry's `token`, or one obtained with the
// entry's `user` and `password` at the first request that needs it, kept until the cluster
// answers 401. A login the cluster refuses during a submission is that submission's answer;
// elsewhere it is raised. The entry's user name, password and tokens never appear in the errors
// raised or the refusals returned here.
#include "aisdk.hpp"

#include <tavro/common/errors.hpp>
#include <tavro/common/pyclass.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/redact.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace tavro::aisdk {

namespace tc = tavro::common;
using namespace nb::literals;

namespace {

// How long one request may wait for the cluster (connect, read), in seconds.
constexpr int kConnectTimeout = 10;
constexpr int kReadTimeout = 120;
// Lifetime asked for a login token, in seconds: a week, the longest the cluster grants
// (it takes 60 to 604800).
constexpr int kTokenLifetime = 7 * 24 * 3600;

nb::object private_attr(nb::handle self, const char *name) {
    return nb::getattr(self, tc::mangle("Client", name).c_str(), nb::none());
}

void set_private(nb::handle self, const char *name, nb::handle value) {
    nb::setattr(self, tc::mangle("Client", name).c_str(), value);
}

std::vector<nb::object> secrets_of(nb::handle self) {
    return {nb::getattr(self, "user", nb::none()), private_attr(self, "__password"),
            private_attr(self, "__token"), private_attr(self, "__session")};
}

nb::object quote(nb::handle name) {
    return tc::lookup("urllib.parse", "quote")(name, "safe"_a = "");
}

// A user or job name as one path segment: every byte outside the unreserved set is
// percent-encoded.
nb::object segment(nb::handle name, const char *what) {
    if (!PyUnicode_Check(name.ptr()) || !tc::truthy(name)) {
        std::string message = std::string(what) + " must be a non-empty text, not " +
                              tc::utf8(nb::repr(name));
        tc::raise(PyExc_TypeError, message);
    }
    // "." and ".." would be read as folder steps whatever their encoding.
    if (name.equal(nb::str(".")) || name.equal(nb::str(".."))) {
        std::string message = std::string(what) + " cannot be " + tc::utf8(nb::repr(name));
        tc::raise(PyExc_ValueError, message);
    }
    return quote(name);
}

nb::object user_segment(nb::handle self, nb::handle user) {
    nb::object name = user.is_none() ? nb::getattr(self, "user", nb::none()) : nb::borrow(user);
    if (name.is_none())
        tc::raise(PyExc_ValueError, "no user given and the cluster entry names none");
    return segment(name, "user");
}

bool is_request_error(const nb::python_error &e) {
    return tc::matches(e, nb::module_::import_("requests").attr("RequestException"));
}

// requests.request(method, url, **kw) through this module's `requests`; a failed request is
// raised again without the entry's secrets in it.
nb::object send(nb::handle self, const char *method, nb::handle url, nb::dict kw) {
    nb::object reply;
    auto error = tc::capture([&] {
        nb::object fn = global("requests").attr("request");
        reply = fn(method, url, "timeout"_a = nb::make_tuple(kConnectTimeout, kReadTimeout), **kw);
    });
    if (error) {
        std::vector<nb::object> secrets = secrets_of(self);
        if (is_request_error(*error) && tc::shows_secret(error->value(), secrets))
            tc::raise_redacted(error->value(), secrets);
        throw std::move(*error);
    }
    return reply;
}

// The decoded body of `reply`, or None when it is no JSON.
nb::object body_of(nb::handle reply) {
    nb::object body;
    auto error = tc::capture([&] { body = reply.attr("json")(); });
    if (error)
        return nb::none();
    return body;
}

int status_of(nb::handle reply) { return nb::cast<int>(nb::object(reply.attr("status_code"))); }

bool is_success(int status) { return status >= 200 && status < 300; }

bool is_object(nb::handle body) { return body.is_valid() && PyDict_Check(body.ptr()); }

// body.get(key) of a JSON object answer; None for any other answer.
nb::object field(nb::handle body, const char *key) {
    if (!is_object(body))
        return nb::none();
    return body.attr("get")(key);
}

// "401 UnauthorizedUserError: ..." from a refusal, without the entry's secrets.
nb::object refusal_text(nb::handle self, nb::handle reply, nb::handle body) {
    nb::object text = nb::str(nb::int_(status_of(reply)));
    if (is_object(body)) {
        for (const char *key : {"code", "message"}) {
            nb::object value = field(body, key);
            if (!value.is_none())
                text = tc::add(tc::add(text, nb::str(" ")), nb::str(value));
        }
    } else {
        nb::object reason = reply.attr("reason");
        if (!reason.is_none())
            text = tc::add(tc::add(text, nb::str(" ")), nb::str(reason));
    }
    return tc::redact(text, secrets_of(self));
}

// The text of a reply that carries no JSON object, stripped; a refusal without one is shown
// by its status and reason.
nb::object message_of(nb::handle self, nb::handle reply, nb::handle body) {
    nb::object text = nb::str(nb::object(reply.attr("text"))).attr("strip")();
    if (tc::truthy(text))
        return text;
    return refusal_text(self, reply, body);
}

[[noreturn]] void raise_http_error(nb::handle message) {
    nb::object cls = nb::module_::import_("requests").attr("HTTPError");
    nb::object error = cls(message);
    PyErr_SetObject(cls.ptr(), error.ptr());
    throw nb::python_error();
}

// Forgets a login token the cluster no longer takes, so that the next request logs in again.
void note_status(nb::handle self, nb::handle reply) {
    if (status_of(reply) == 401)
        set_private(self, "__session", nb::none());
}

// The outcome of finding the bearer token: the token (None when the entry gives no way to log
// in), or the cluster's refusal of the login.
struct Login {
    nb::object token = nb::none();
    nb::object refused;  // the login reply, when the cluster refused it
    nb::object body;     // its decoded body
};

Login authorize(nb::handle self) {
    Login login;
    nb::object token = private_attr(self, "__token");
    if (!token.is_none() && tc::truthy(token)) {
        login.token = token;
        return login;
    }
    token = private_attr(self, "__session");
    if (!token.is_none()) {
        login.token = token;
        return login;
    }
    nb::object user = nb::getattr(self, "user", nb::none());
    nb::object password = private_attr(self, "__password");
    if (user.is_none() || password.is_none())
        return login;
    // Only these three keys: the cluster refuses any other.
    nb::dict credentials;
    credentials["username"] = user;
    credentials["password"] = password;
    credentials["expiration"] = kTokenLifetime;
    nb::dict kw;
    kw["json"] = credentials;
    nb::object url = tc::add(nb::object(self.attr("pai_uri")), nb::str("/api/v2/authn/basic/login"));
    nb::object reply = send(self, "POST", url, kw);
    nb::object body = body_of(reply);
    if (!is_success(status_of(reply))) {
        login.refused = reply;
        login.body = body;
        return login;
    }
    token = field(body, "token");
    if (!PyUnicode_Check(token.ptr()))
        raise_http_error(tc::add(nb::str("the cluster's login answer holds no token: "),
                                 refusal_text(self, reply, body)));
    set_private(self, "__session", token);
    login.token = token;
    return login;
}

nb::object headers_for(const Login &login, const char *content_type) {
    nb::dict h;
    if (!login.token.is_none())
        h["Authorization"] = tc::add(nb::str("Bearer "), login.token);
    if (content_type)
        h["Content-Type"] = content_type;
    return h;
}

// The headers of a job request (the job list, status and stop): a refused login is raised.
nb::object headers(nb::handle self) {
    Login login = authorize(self);
    if (login.refused.is_valid())
        raise_http_error(tc::add(nb::str("the cluster refused the login: "),
                                 refusal_text(self, login.refused, login.body)));
    return headers_for(login, nullptr);
}

// ---- routes --------------------------------------------------------------------------------

// The same request on the newer and on the older route.
struct Route {
    nb::object modern, legacy;
};

nb::object path(nb::handle self, const char *tail) {
    return tc::add(nb::object(self.attr("pai_uri")), nb::str(tail));
}

Route jobs_route(nb::handle self, nb::handle user) {
    nb::object name = user_segment(self, user);
    nb::object modern = tc::add(path(self, "/api/v2/jobs?username="), name);
    nb::object legacy = tc::add(tc::add(path(self, "/api/v2/user/"), name), nb::str("/jobs"));
    return {modern, legacy};
}

Route job_route(nb::handle self, nb::handle user, nb::handle job_name) {
    nb::object user_name = user_segment(self, user);
    nb::object job = segment(job_name, "job_name");
    nb::object modern = tc::add(path(self, "/api/v2/jobs/"), user_name);
    modern = tc::add(tc::add(modern, nb::str("~")), job);
    nb::object legacy = tc::add(tc::add(path(self, "/api/v2/user/"), user_name), nb::str("/jobs/"));
    legacy = tc::add(legacy, job);
    return {modern, legacy};
}

Route with_tail(const Route &route, const char *tail) {
    return {tc::add(route.modern, nb::str(tail)), tc::add(route.legacy, nb::str(tail))};
}

struct Answer {
    nb::object reply, body;
};

Answer exchange(nb::handle self, const char *method, nb::handle url, nb::handle json) {
    nb::dict kw;
    kw["headers"] = headers(self);
    if (json.is_valid())
        kw["json"] = json;
    nb::object reply = send(self, method, url, kw);
    note_status(self, reply);
    return {reply, body_of(reply)};
}

// A cluster's answer that it has no such route (as against no such job).
bool lacks_route(const Answer &answer) {
    if (status_of(answer.reply) != 404)
        return false;
    nb::object code = field(answer.body, "code");
    return !code.is_none() && code.equal(nb::str("NoApiError"));
}

// `method` on the newer route, or on the older one once the cluster has shown it lacks the
// newer routes.
Answer job_request(nb::handle self, const char *method, const Route &route,
                   nb::handle json = nb::handle()) {
    if (!tc::truthy(private_attr(self, "__legacy"))) {
        Answer answer = exchange(self, method, route.modern, json);
        if (!lacks_route(answer))
            return answer;
        set_private(self, "__legacy", nb::bool_(true));
    }
    return exchange(self, method, route.legacy, json);
}

// A JSON object answer, refusals included (they carry `code` and `message`); anything else is
// an error.
nb::object object_answer(nb::handle self, const Answer &answer) {
    if (is_object(answer.body))
        return answer.body;
    if (!is_success(status_of(answer.reply)))
        raise_http_error(tc::add(nb::str("the cluster answered "),
                                 refusal_text(self, answer.reply, answer.body)));
    tc::raise(PyExc_ValueError, "the cluster's answer is not a JSON object");
}

// ---- createdTime ---------------------------------------------------------------------------

// Milliseconds since the epoch as whole seconds (ms // 1000, an int). None, and anything that
// is not a finite number, is handed on unchanged.
nb::object whole_seconds(nb::handle ms) {
    if (PyBool_Check(ms.ptr()))
        return nb::borrow(ms);
    if (PyFloat_Check(ms.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(ms.ptr())))
        return nb::borrow(ms);
    if (!PyLong_Check(ms.ptr()) && !PyFloat_Check(ms.ptr()))
        return nb::borrow(ms);
    nb::object thousand = nb::int_(1000);
    nb::object seconds = tc::checked(PyNumber_FloorDivide(ms.ptr(), thousand.ptr()));
    return tc::checked(PyNumber_Long(seconds.ptr()));
}

// The `createdTime` of one job record, in place. The record is held by the caller.
void to_seconds(nb::handle record) {
    if (!is_object(record))
        return;
    nb::object key = nb::str("createdTime");
    if (!tc::contains(record, key))
        return;
    nb::object ms = tc::getitem(record, key);
    nb::object seconds = whole_seconds(ms);
    if (!seconds.is(ms))
        tc::setitem(record, key, seconds);
}

// The job protocol as text: JSON, which YAML reads alike. Only a few characters that JSON
// leaves bare inside strings are read otherwise by YAML (line breaks: NEL, U+2028, U+2029) or
// refused by it (DEL, the C1 controls, lone surrogates, U+FEFF, U+FFFE, U+FFFF); they are
// written as \u escapes, which both read as the character itself.
bool yaml_escaped(Py_UCS4 c) {
    return (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
           (c >= 0xD800 && c <= 0xDFFF) || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF;
}

nb::object job_text(nb::handle job) {
    nb::object text = global("json").attr("dumps")(job, "ensure_ascii"_a = false);
    if (!PyUnicode_Check(text.ptr()))
        return text;
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text.ptr()) != 0)
        throw nb::python_error();
#endif
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    bool plain = true;
    for (Py_ssize_t i = 0; i < n && plain; ++i)
        plain = !yaml_escaped(PyUnicode_READ(kind, data, i));
    if (plain)
        return text;
    std::u32string out;
    out.reserve(static_cast<size_t>(n) + 16);
    static const char digits[] = "0123456789abcdef";
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!yaml_escaped(c)) {
            out.push_back(c);
            continue;
        }
        out += U"\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out.push_back(static_cast<char32_t>(digits[(c >> shift) & 0xF]));
    }
    return tc::checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                                 static_cast<Py_ssize_t>(out.size())));
}

// ---- the operations ------------------------------------------------------------------------

void init(nb::handle self, nb::handle cluster) {
    nb::object entry = tc::lookup("builtins", "dict")(cluster);
    nb::object uri = entry.attr("get")("pai_uri");
    if (!PyUnicode_Check(uri.ptr()) || !tc::truthy(uri))
        tc::raise(PyExc_ValueError, "a cluster needs a non-empty text pai_uri");
    nb::setattr(self, "cluster_alias", nb::object(entry.attr("get")("cluster_alias")));
    nb::setattr(self, "pai_uri", nb::object(uri.attr("rstrip")("/")));
    nb::setattr(self, "user", nb::object(entry.attr("get")("user")));
    set_private(self, "__password", nb::object(entry.attr("get")("password")));
    set_private(self, "__token", nb::object(entry.attr("get")("token")));
    set_private(self, "__session", nb::none());
    set_private(self, "__legacy", nb::bool_(false));
}

// A refused login as the submission's answer: its status, the cluster's code and its message,
// without the entry's secrets.
nb::object refused_login(nb::handle self, const Login &login) {
    int status = status_of(login.refused);
    std::vector<nb::object> secrets = {nb::getattr(self, "user", nb::none()),
                                       private_attr(self, "__password")};
    nb::dict answer;
    answer["status"] = status;
    nb::object code = field(login.body, "code");
    if (!code.is_none())
        answer["code"] = PyUnicode_Check(code.ptr()) ? tc::redact(code, secrets) : code;
    nb::object message = field(login.body, "message");
    if (message.is_none())
        message = message_of(self, login.refused, login.body);
    answer["message"] = tc::redact(message, secrets);
    return global("Reply")(status, answer);
}

nb::object submit(nb::handle self, nb::handle job) {
    // The job interface reads the job protocol as YAML, of which JSON is (nearly) a subset.
    nb::object data = job_text(job).attr("encode")("utf-8");
    Login login = authorize(self);
    if (login.refused.is_valid())
        return refused_login(self, login);
    nb::dict kw;
    kw["data"] = data;
    kw["headers"] = headers_for(login, "text/yaml");
    nb::object reply = send(self, "POST", path(self, "/api/v2/jobs"), kw);
    note_status(self, reply);

    int status = status_of(reply);
    nb::object body = body_of(reply);
    nb::dict answer;
    answer["status"] = status;
    if (is_object(body)) {
        // Python builds the copy: the body's keys may run code of their own (comparison,
        // hashing) that changes the body while it is read.
        nb::object rest = tc::lookup("builtins", "dict")(body);
        rest.attr("pop")("status", nb::none());
        answer.attr("update")(rest);
    } else if (!is_success(status)) {
        answer["message"] = message_of(self, reply, body);
    }
    return global("Reply")(status, answer);
}

nb::object job_list(nb::handle self, nb::handle user) {
    Answer answer = job_request(self, "GET", jobs_route(self, user));
    if (!is_success(status_of(answer.reply)))
        raise_http_error(tc::add(nb::str("the cluster refused the job list: "),
                                 refusal_text(self, answer.reply, answer.body)));
    if (!answer.body.is_valid() || !PyList_Check(answer.body.ptr()))
        tc::raise(PyExc_ValueError, "the cluster's job list is not a JSON list");
    // Each record is held by a tuple of our own while its time is converted, which may run
    // code of the record's keys.
    nb::object records = tc::checked(PySequence_Tuple(answer.body.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(records.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object record = nb::borrow(PyTuple_GET_ITEM(records.ptr(), i));
        to_seconds(record);
    }
    return tc::checked(PySequence_List(records.ptr()));
}

nb::object job_info(nb::handle self, nb::handle job_name, nb::handle user) {
    Answer answer = job_request(self, "GET", job_route(self, user, job_name));
    nb::object info = object_answer(self, answer);
    if (is_success(status_of(answer.reply))) {
        nb::object status = field(info, "jobStatus");
        to_seconds(status);
    }
    return info;
}

nb::object execute_job(nb::handle self, nb::handle job_name, nb::handle execute_type,
                       nb::handle user) {
    Route route = with_tail(job_route(self, user, job_name), "/executionType");
    nb::dict value;
    value["value"] = execute_type;
    return object_answer(self, job_request(self, "PUT", route, value));
}

}  // namespace

void def_client(nb::module_ &m) {
    // What rest_api_submit gives back: the HTTP status and the decoded answer, whose `status`
    // is the HTTP status (202 when the cluster took the job).
    tc::PyClass(m, "Reply")
        .def(
            "__init__",
            [](nb::handle self, nb::handle status_code, nb::handle answer) {
                nb::setattr(self, "status_code", status_code);
                nb::setattr(self, tc::mangle("Reply", "__answer").c_str(), answer);
            },
            nb::arg("self"), nb::arg("status_code").none(), nb::arg("answer").none())
        .def(
            "json",
            [](nb::handle self) {
                nb::object answer = self.attr(tc::mangle("Reply", "__answer").c_str());
                return tc::lookup("copy", "deepcopy")(answer);
            },
            nb::arg("self"), "The answer as a new mapping.")
        .finish();

    tc::PyClass(m, "Client")
        .def("__init__", &init, nb::arg("self"), nb::arg("cluster").none())
        .def("rest_api_submit", &submit, nb::arg("self"), nb::arg("job").none(),
             "Submits a job description; returns a Reply (a refused login included).")
        .def("rest_api_job_list", &job_list, nb::arg("self"), nb::arg("user").none() = nb::none(),
             "The jobs of `user` (default: the entry's user), as the cluster lists them, with "
             "`createdTime` in whole seconds.")
        .def("rest_api_job_info", &job_info, nb::arg("self"), nb::arg("job_name").none(),
             nb::arg("user").none() = nb::none(),
             "The status of one job (`jobStatus.createdTime` in whole seconds), or the cluster's "
             "error answer (`code`, `message`).")
        .def("rest_api_execute_job", &execute_job, nb::arg("self"), nb::arg("job_name").none(),
             nb::arg("execute_type").none() = "STOP", nb::arg("user").none() = nb::none(),
             "Stops a job (or applies another execution type); returns the cluster's answer.")
        .finish();
}

}  // namespace tavro::aisdk
