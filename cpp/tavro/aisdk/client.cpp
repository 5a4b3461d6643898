// Client of one cluster's REST job interface (OpenPAI v2):
//
//   submit       POST {pai_uri}/api/v2/jobs                                      job protocol
//   job list     GET  {pai_uri}/api/v2/user/{user}/jobs
//   job status   GET  {pai_uri}/api/v2/user/{user}/jobs/{job}
//   stop         PUT  {pai_uri}/api/v2/user/{user}/jobs/{job}/executionType      {"value": "STOP"}
//
// User and job names travel as single percent-encoded path segments. Requests carry a bearer
// token: the entry's `token`, or one obtained with the entry's `user` and `password` from
// POST {pai_uri}/api/v2/authn/basic/login and kept until the cluster answers 401. The entry's
// user name, password and tokens never appear in the errors raised here.
#include "aisdk.hpp"

#include <tavro/common/errors.hpp>
#include <tavro/common/pyclass.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/redact.hpp>

#include <string>
#include <vector>

namespace tavro::aisdk {

namespace tc = tavro::common;
using namespace nb::literals;

namespace {

// How long one request may wait for the cluster (connect, read), in seconds.
constexpr int kConnectTimeout = 10;
constexpr int kReadTimeout = 120;
// Lifetime asked for a login token, in seconds.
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
    return tc::lookup("urllib.parse", "quote")(name, "safe"_a = "");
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

// Keyword arguments of a request.
nb::dict options(const char *key, nb::handle value, const char *key2 = nullptr,
             nb::handle value2 = nb::handle()) {
    nb::dict kw;
    kw[key] = value;
    if (key2)
        kw[key2] = value2;
    return kw;
}

// requests.<method>(url, ...) through this module's `requests`; a failed request is raised
// again without the entry's secrets in it.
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

// "401 UnauthorizedUserError: ..." from a refusal, without the entry's secrets.
nb::object refusal_text(nb::handle self, nb::handle reply, nb::handle body) {
    nb::object text = nb::str(nb::int_(status_of(reply)));
    if (!body.is_none() && PyDict_Check(body.ptr())) {
        for (const char *key : {"code", "message"}) {
            nb::object value = body.attr("get")(key);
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

nb::object authorization(nb::handle self) {
    nb::object token = private_attr(self, "__token");
    if (!token.is_none() && tc::truthy(token))
        return token;
    token = private_attr(self, "__session");
    if (!token.is_none())
        return token;
    nb::object user = nb::getattr(self, "user", nb::none());
    nb::object password = private_attr(self, "__password");
    if (user.is_none() || password.is_none())
        return nb::none();
    nb::dict credentials;
    credentials["username"] = user;
    credentials["password"] = password;
    credentials["expiration"] = kTokenLifetime;
    nb::object url = tc::add(nb::object(self.attr("pai_uri")), nb::str("/api/v2/authn/basic/login"));
    nb::object reply = send(self, "POST", url, options("json", credentials));
    nb::object body = body_of(reply);
    if (!is_success(status_of(reply)) || body.is_none() || !PyDict_Check(body.ptr()) ||
        !PyUnicode_Check(nb::object(body.attr("get")("token")).ptr())) {
        nb::object text = tc::add(nb::str("the cluster refused the login: "),
                                  refusal_text(self, reply, body));
        raise_http_error(text);
    }
    token = tc::getitem(body, "token");
    set_private(self, "__session", token);
    return token;
}

nb::object headers(nb::handle self, const char *content_type = nullptr) {
    nb::dict h;
    nb::object token = authorization(self);
    if (!token.is_none())
        h["Authorization"] = tc::add(nb::str("Bearer "), token);
    if (content_type)
        h["Content-Type"] = content_type;
    return h;
}

nb::object jobs_url(nb::handle self, nb::handle user) {
    nb::object base = tc::add(nb::object(self.attr("pai_uri")), nb::str("/api/v2/user/"));
    return tc::add(tc::add(base, user_segment(self, user)), nb::str("/jobs"));
}

nb::object job_url(nb::handle self, nb::handle user, nb::handle job_name) {
    nb::object base = tc::add(jobs_url(self, user), nb::str("/"));
    return tc::add(base, segment(job_name, "job_name"));
}

// A JSON object answer, refusals included (they carry `code` and `message`); anything else is
// an error.
nb::object object_answer(nb::handle self, nb::handle reply) {
    nb::object body = body_of(reply);
    if (!body.is_none() && PyDict_Check(body.ptr()))
        return body;
    if (!is_success(status_of(reply)))
        raise_http_error(tc::add(nb::str("the cluster answered "), refusal_text(self, reply, body)));
    tc::raise(PyExc_ValueError, "the cluster's answer is not a JSON object");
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
}

nb::object submit(nb::handle self, nb::handle job) {
    // The job interface reads the job protocol as YAML, of which JSON is a subset.
    nb::object text = global("json").attr("dumps")(job, "ensure_ascii"_a = false);
    nb::object data = text.attr("encode")("utf-8");
    nb::object url = tc::add(nb::object(self.attr("pai_uri")), nb::str("/api/v2/jobs"));
    nb::object h = headers(self, "text/yaml");
    nb::object reply = send(self, "POST", url, options("data", data, "headers", h));
    note_status(self, reply);

    int status = status_of(reply);
    nb::object body = body_of(reply);
    nb::dict answer;
    answer["status"] = status;
    if (!body.is_none() && PyDict_Check(body.ptr())) {
        for (auto [key, value] : nb::borrow<nb::dict>(body))
            if (!key.equal(nb::str("status")))
                answer[key] = value;
    } else if (!is_success(status)) {
        nb::object text_body = nb::str(nb::object(reply.attr("text"))).attr("strip")();
        answer["message"] = tc::truthy(text_body) ? text_body : refusal_text(self, reply, body);
    }
    return global("Reply")(status, answer);
}

nb::object job_list(nb::handle self, nb::handle user) {
    nb::object reply = send(self, "GET", jobs_url(self, user),
                            options("headers", headers(self)));
    note_status(self, reply);
    nb::object body = body_of(reply);
    if (!is_success(status_of(reply)))
        raise_http_error(tc::add(nb::str("the cluster refused the job list: "),
                                 refusal_text(self, reply, body)));
    if (body.is_none() || !PyList_Check(body.ptr()))
        tc::raise(PyExc_ValueError, "the cluster's job list is not a JSON list");
    return body;
}

nb::object job_info(nb::handle self, nb::handle job_name, nb::handle user) {
    nb::object reply = send(self, "GET", job_url(self, user, job_name),
                            options("headers", headers(self)));
    note_status(self, reply);
    return object_answer(self, reply);
}

nb::object execute_job(nb::handle self, nb::handle job_name, nb::handle execute_type,
                       nb::handle user) {
    nb::object url = tc::add(job_url(self, user, job_name), nb::str("/executionType"));
    nb::dict value;
    value["value"] = execute_type;
    nb::object reply = send(self, "PUT", url,
                            options("json", value, "headers", headers(self)));
    note_status(self, reply);
    return object_answer(self, reply);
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
             "Submits a job description; returns a Reply.")
        .def("rest_api_job_list", &job_list, nb::arg("self"), nb::arg("user").none() = nb::none(),
             "The jobs of `user` (default: the entry's user), as the cluster lists them.")
        .def("rest_api_job_info", &job_info, nb::arg("self"), nb::arg("job_name").none(),
             nb::arg("user").none() = nb::none(),
             "The status of one job, or the cluster's error answer (`code`, `message`).")
        .def("rest_api_execute_job", &execute_job, nb::arg("self"), nb::arg("job_name").none(),
             nb::arg("execute_type").none() = "STOP", nb::arg("user").none() = nb::none(),
             "Stops a job (or applies another execution type); returns the cluster's answer.")
        .finish();
}

}  // namespace tavro::aisdk
