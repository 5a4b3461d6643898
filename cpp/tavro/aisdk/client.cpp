// Client of one cluster's REST job interface (OpenPAI v2 job protocol), for every OpenPAI release
// from v0.14.0 on.
//
//   probe        GET  {pai_uri}/api/v2/info                     no token; v1.0.0 on
//   login        POST {pai_uri}/api/v2/authn/basic/login        {username, password, expiration}
//                     (v1.0.0 on; /api/v1/authn/basic/login on every release)
//   submit       POST {pai_uri}/api/v2/jobs                     the job protocol as YAML text
//   job list     GET  {jobs}?username={user}
//   job status   GET  {jobs}/{user}~{job}
//   stop         PUT  {jobs}/{user}~{job}/executionType         {"value": "STOP"}
//
// Which job routes ({jobs}) a cluster serves depends on its release and launcher: /api/v2/jobs
// works on a k8s launcher (v0.15.0 on) and is the only one from v1.1.0, while a yarn launcher
// (up to v1.0.x) answers there with failures of its own and serves the same routes under
// /api/v1/jobs. So a client asks the cluster first, once, at its first call that needs a route:
//
//   200 with launcherType      login at the v2 route; /api/v2/jobs on "k8s", else /api/v1/jobs;
//                              authnMethod "OIDC": no password login at all
//   404 NoApiError             (before v1.0.0) login at the v1 route; /api/v1/jobs
//   anything else              nothing is kept and the next call asks again; this call logs in
//                              at the v1 route and uses /api/v2/jobs
//
// A submission with the entry's own token needs no route and asks nothing.
//
// Replies: the job list holds only the user's records (older servers ignore the filter), the
// status names the job without its "<user>~", and `createdTime` comes in whole seconds (a job
// that was just submitted has none on v1.2.0 on; its `submissionTime` stands in).
//
// User and job names travel as single percent-encoded path segments (and as the `username`
// query value). Requests carry a bearer token: the entry's `token`, or one obtained with the
// entry's `user` and `password` at the client's first call. A login token expires (a week) or
// is revoked: a request whose own-login token the cluster no longer takes (401
// UnauthorizedUserError) logs in once more and is sent once more; the entry's own token is
// never renewed. A login follows no redirect (its body holds the password): a 3xx answer is a
// refused login, named by its status and the host of its Location. A login the cluster
// refuses (or a cluster without password login, which the client remembers) is a
// submission's answer; elsewhere it is raised. So is any refusal of a query or a stop: the
// status and the stop return the job, or the cluster's word that it has no such job (404),
// and raise requests.HTTPError for every other answer. The entry's token travels without
// surrounding whitespace; one that a header cannot carry (a control character, any of
// Unicode's category Cc, C1 included, or one beyond Latin-1) is refused (ValueError), and one
// that is no text (TypeError), before any request carries it. A login answer's token travels
// without surrounding whitespace too; one that a header cannot carry is a refused login,
// never sent nor shown. A submission follows a redirect only within the origin (scheme, host
// and port) of the cluster's address, since the job carries secrets of its own: a redirect
// elsewhere is its answer, named by its status and the other host, and nothing goes there.
// Every request has a time limit.
//
// The entry's password and tokens (its own and a login's) never appear in the errors raised
// or in any text of the refusals returned here (which tavro.roz prints; a 2xx answer is the
// cluster's data as sent), wherever they stand and in any spelling that decodes to them:
// every stretch of text that decodes, through HTML references, JSON, JavaScript and Python
// string escapes and percent-escapes mixed and nested, to a secret in either Unicode normal
// form or to its UTF-8 read as Latin-1, is replaced by "***" with every escape of the page's
// own reading that it overlaps (redact.hpp); nor does its user name where it stands whole in
// that reading (not inside a longer run of letters, digits, "_", "-" or ".", judged by what
// the escapes beside it decode to). A text whose escapes would cost the search more memory or
// time than its size allows is withheld whole ("[a cluster message of N bytes was withheld:
// ...]"). A refusal's text is masked as the cluster sent it and stripped afterwards, so a
// secret with white space at its edge is found whole. An error of any class from a request that
// carried one of them is raised again without the HTTP client's frames, whose locals hold the
// request.
#include "aisdk.hpp"

#include <tavro/common/errors.hpp>
#include <tavro/common/request.hpp>
#include <tavro/common/pyclass.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/url.hpp>
#include <tavro/common/redact.hpp>

#include <cmath>
#include <optional>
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

// What the client keeps out of its errors and refusals: the entry's password and tokens,
// masked wherever they stand, and its user name, masked where it stands whole.
struct Hidden {
    std::vector<nb::object> secrets, names;
};

Hidden hidden_of(nb::handle self) {
    return {{private_attr(self, "__password"), private_attr(self, "__token"),
             private_attr(self, "__session")},
            {nb::getattr(self, "user", nb::none())}};
}

// What a text too costly to search for the secrets is withheld as (redact.hpp).
constexpr const char *kWithheld = "a cluster message";

// `text` without the client's secrets.
nb::object clean(nb::handle self, nb::handle text) {
    Hidden hidden = hidden_of(self);
    return tc::redact(text, hidden.secrets, hidden.names, kWithheld);
}

// A decoded answer the client returns, without its secrets in any text of it.
nb::object clean_all(nb::handle self, nb::handle answer) {
    Hidden hidden = hidden_of(self);
    return tc::redact_all(answer, hidden.secrets, hidden.names, kWithheld);
}

nb::object quote(nb::handle name) {
    return tc::lookup("urllib.parse", "quote")(name, "safe"_a = "");
}

// Refuses a user or job name that cannot be one path segment.
void check_segment(nb::handle name, const char *what) {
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
}

// A user or job name as one path segment: every byte outside the unreserved set is
// percent-encoded.
nb::object segment(nb::handle name, const char *what) {
    check_segment(name, what);
    return quote(name);
}

// requests.request(method, url, **kw) through this module's `requests`. When the request held
// a secret (`secret`: a login body, a bearer token, a user name in the path), whatever it
// raises, of any class, is raised again cut from the HTTP client's frames, whose locals hold
// the request (`raise_detached`: an Exception rebuilt of its class without the request it
// carries, its text redacted); any other error is, when it shows a secret.
nb::object send(nb::handle self, const char *method, nb::handle url, nb::dict kw,
                bool secret = true) {
    nb::object reply;
    auto error = tc::capture([&] {
        nb::object fn = global("requests").attr("request");
        reply = tc::request([&] {
            return nb::object(fn(method, url, "timeout"_a = nb::make_tuple(kConnectTimeout, kReadTimeout), **kw));
        });
    });
    if (error) {
        Hidden hidden = hidden_of(self);
        if (secret || tc::shows_secret(error->value(), hidden.secrets, hidden.names))
            tc::raise_detached(error->value(), hidden.secrets, hidden.names);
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
    return clean(self, text);
}

// The text of a reply as the cluster wrote it, and whether it holds more than white space.
// It is shown without the white space around it, stripped only once masked (`shown_text`): a
// secret that begins or ends with white space stands whole only in the text as sent.
nb::object answer_text(nb::handle reply) { return nb::str(nb::object(reply.attr("text"))); }

bool has_text(nb::handle text) {
    return tc::truthy(text) && !tc::truthy(text.attr("isspace")());
}

// A masked text without the white space around it.
nb::object shown_text(nb::handle masked) { return masked.attr("strip")(); }

// The text of a reply that carries no JSON object, without the client's secrets and then
// stripped; a refusal without one is shown by its status and reason.
nb::object message_of(nb::handle self, nb::handle reply, nb::handle body) {
    nb::object text = answer_text(reply);
    if (has_text(text))
        return shown_text(clean(self, text));
    return refusal_text(self, reply, body);
}

[[noreturn]] void raise_http_error(nb::handle message) {
    nb::object cls = nb::module_::import_("requests").attr("HTTPError");
    nb::object error = cls(message);
    PyErr_SetObject(cls.ptr(), error.ptr());
    throw nb::python_error();
}

// Whether a character of the text `text` meets `test` (the text is made ready to read first).
template <typename Test>
bool any_char(nb::handle text, Test test) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text.ptr()) != 0)
        throw nb::python_error();
#endif
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (test(PyUnicode_READ(kind, data, i)))
            return true;
    return false;
}

bool is_text(nb::handle value, const char *text) {
    return PyUnicode_Check(value.ptr()) && value.equal(nb::str(text));
}

nb::object path(nb::handle self, const char *tail) {
    return tc::add(nb::object(self.attr("pai_uri")), nb::str(tail));
}

// ---- what the cluster serves ---------------------------------------------------------------

constexpr const char *kModernJobs = "/api/v2/jobs";
constexpr const char *kV1Jobs = "/api/v1/jobs";
constexpr const char *kV2Login = "/api/v2/authn/basic/login";
constexpr const char *kV1Login = "/api/v1/authn/basic/login";

// Why a cluster that has no password login (it signs users in elsewhere) refuses one.
constexpr const char *kNoPasswordLogin =
    "the cluster takes no password login: its token belongs in the cluster entry "
    "(\"token\") in place of the password";

// Why a login whose answer holds a token that no header can carry went no further.
constexpr const char *kUnsendableLoginToken =
    "the cluster's login answer holds a token that a request header cannot carry (a line "
    "break or another control character inside it): it was not sent";
constexpr const char *kWideLoginToken =
    "the cluster's login answer holds a token that a request header cannot carry (a character "
    "beyond Latin-1 inside it): it was not sent";

// Where this client's requests go: the base of the job routes, the login route, and whether
// the cluster takes a password login at all.
struct Plan {
    nb::object jobs, login;
    bool password = true;
};

// The plan of a call whose probe told nothing: the newer job routes and the login route that
// every release has.
Plan unknown_plan() { return {nb::str(kModernJobs), nb::str(kV1Login), true}; }

// The plan kept from an earlier probe, if any.
std::optional<Plan> kept_plan(nb::handle self) {
    nb::object kept = private_attr(self, "__routes");
    if (!PyTuple_Check(kept.ptr()) || PyTuple_GET_SIZE(kept.ptr()) != 3)
        return std::nullopt;
    return Plan{nb::borrow(PyTuple_GET_ITEM(kept.ptr(), 0)),
                nb::borrow(PyTuple_GET_ITEM(kept.ptr(), 1)),
                tc::truthy(PyTuple_GET_ITEM(kept.ptr(), 2))};
}

// Asks the cluster what it serves (GET /api/v2/info, without a token), once per client: a
// release that answers, or one that lacks the route (v0.14.0 to v0.17.x), is known for the
// client's life. Any other answer, or a failed connection, leaves the question open for the
// next call; a time-out reaches the caller.
Plan probe(nb::handle self) {
    if (std::optional<Plan> kept = kept_plan(self))
        return *kept;
    nb::object reply;
    auto error = tc::capture(
        [&] { reply = send(self, "GET", path(self, "/api/v2/info"), nb::dict(), false); });
    if (error) {
        nb::object requests = nb::module_::import_("requests");
        nb::object request_error = requests.attr("RequestException");
        nb::object timeout = requests.attr("Timeout");
        if (!tc::matches(*error, request_error) || tc::matches(*error, timeout))
            throw std::move(*error);
        return unknown_plan();
    }
    int status = status_of(reply);
    nb::object body = body_of(reply);
    Plan plan;
    if (status == 200 && is_object(body) && tc::contains(body, "launcherType")) {
        plan.jobs = nb::str(is_text(field(body, "launcherType"), "k8s") ? kModernJobs : kV1Jobs);
        plan.login = nb::str(kV2Login);
        plan.password = !is_text(field(body, "authnMethod"), "OIDC");
    } else if (status == 404 && is_text(field(body, "code"), "NoApiError")) {
        plan.jobs = nb::str(kV1Jobs);
        plan.login = nb::str(kV1Login);
    } else {
        return unknown_plan();
    }
    set_private(self, "__routes", nb::make_tuple(plan.jobs, plan.login, nb::bool_(plan.password)));
    return plan;
}

// ---- login ---------------------------------------------------------------------------------

// The outcome of finding the bearer token.
struct Login {
    nb::object token = nb::none();    // None when the entry gives no way to log in
    bool own = false;                 // the token came from this client's own login
    bool refused = false;             // the cluster took no login; the fields below say how
    int status = 0;
    nb::object code = nb::none();     // the cluster's code, if it gave one
    nb::object message = nb::none();  // its message, or the text of its answer
    bool bare = false;                // the message is the answer's text: stripped once masked
    nb::object text = nb::none();     // all of it, for an error, without the entry's secrets;
                                      // None: made from the refused answer when raised
    nb::object reply = nb::none(), body = nb::none();  // the refused answer
};

// The text of the error a refused login raises.
nb::object refused_text(nb::handle self, const Login &login) {
    if (!login.text.is_none())
        return login.text;
    return tc::add(nb::str("the cluster refused the login: "),
                   refusal_text(self, login.reply, login.body));
}

Login no_password_login() {
    Login login;
    login.refused = true;
    login.status = 404;
    login.code = nb::str("NoApiError");
    login.message = nb::str(kNoPasswordLogin);
    login.text = login.message;
    return login;
}

// The address a redirect's `Location` names, read as requests reads it (a header arrives as
// Latin-1 and requests reads the address in it as UTF-8), relative to the address of the
// request; None when it cannot be read.
nb::object redirect_target(nb::handle reply, nb::handle location) {
    nb::object target = nb::borrow(location);
    auto latin1 = tc::capture(
        [&] { target = location.attr("encode")("latin-1").attr("decode")("utf-8"); });
    (void)latin1;
    nb::object joined;
    auto error = tc::capture([&] {
        joined = tc::lookup("urllib.parse", "urljoin")(nb::object(reply.attr("url")), target);
    });
    if (error || !PyUnicode_Check(joined.ptr()))
        return nb::none();
    return joined;
}

// Whether a redirect to `target` (an address, or None) leaves the origin of the cluster's
// address `cluster`. Both the standard parser and the HTTP client's must read the cluster's
// origin in it, so an address the two read differently never passes for the cluster's.
bool leaves_origin(nb::handle target, nb::handle cluster) {
    if (target.is_none())
        return true;
    for (bool client_parser : {false, true}) {
        nb::object origin = tc::url_origin(target, client_parser);
        if (origin.is_none() || !origin.equal(tc::url_origin(cluster, client_parser)))
            return true;
    }
    return false;
}

// Where a redirect goes, for a message: its host, with the port when the host is the
// cluster's own (so that the text shows what differs); None when it cannot be read.
nb::object redirect_where(nb::handle target, nb::handle cluster) {
    nb::object origin = target.is_none() ? nb::none() : tc::url_origin(target, false);
    if (origin.is_none())
        return nb::none();
    nb::object host = tc::getitem(origin, nb::int_(1));
    nb::object port = tc::getitem(origin, nb::int_(2));
    if (cluster.is_none() || port.is_none() || !host.equal(tc::getitem(cluster, nb::int_(1))))
        return host;
    if (tc::contains(host, ":"))
        host = tc::add(tc::add(nb::str("["), host), nb::str("]"));
    return tc::add(tc::add(host, nb::str(":")), nb::str(port));
}

// "307 redirect to other.example: <rule>": why an answer that redirected went no further.
// The Location is the one taken out of the answer (the last of `taken`), else the answer's own.
nb::object redirect_text(nb::handle self, nb::handle reply, int status, nb::handle taken,
                         const char *rule) {
    Py_ssize_t n = nb::len(taken);
    nb::object location = n ? tc::getitem(taken, nb::int_(n - 1))
                            : nb::object(nb::object(reply.attr("headers")).attr("get")("Location"));
    nb::object where = nb::str(" without a Location");
    if (PyUnicode_Check(location.ptr()) && tc::truthy(location)) {
        nb::object host = redirect_where(redirect_target(reply, location),
                                         tc::url_origin(nb::object(self.attr("pai_uri")), false));
        where = host.is_none() ? nb::str(" to an address that cannot be read")
                               : tc::add(nb::str(" to "), host);
    }
    nb::object text = tc::add(nb::str((std::to_string(status) + " redirect").c_str()), where);
    return tc::add(tc::add(text, nb::str(": ")), nb::str(rule));
}

// Statuses on which requests follows a Location.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A response hook that takes the `Location` out of an answer `leaves` asks it to, noting it
// in `taken`, before requests reads it to prepare the next request (which then never is).
template <typename Leaves>
nb::dict location_hooks(nb::list taken, Leaves leaves) {
    nb::dict hooks;
    hooks["response"] = nb::cpp_function([taken, leaves](nb::handle answer, nb::kwargs) {
        int status = status_of(answer);
        if (status >= 300 && status < 400 && leaves(answer, status)) {
            nb::object headers = answer.attr("headers");
            nb::object location = headers.attr("pop")("Location", nb::none());
            if (PyList_Append(taken.ptr(), location.ptr()) != 0)
                throw nb::python_error();
        }
        return nb::borrow(answer);
    });
    return hooks;
}

// A control character (Unicode's category Cc: C0, DEL and C1, such as NEL): none may stand in
// a header (line breaks least of all), though the HTTP client sends a C1 one as it is.
bool is_control(Py_UCS4 c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Whether a header can carry `token` as it is: no control character, nothing beyond Latin-1
// (the encoding of a header, which the HTTP client fails on). Only a text is looked at (the
// entry's token is one by then).
bool header_safe(nb::handle token) {
    if (!PyUnicode_Check(token.ptr()))
        return true;
    return !any_char(token, [](Py_UCS4 c) { return is_control(c) || c > 0xFF; });
}

// The token of the next request. A login takes the plan of this call, probing first when the
// call has none yet.
Login authorize(nb::handle self, std::optional<Plan> &plan) {
    Login login;
    nb::object token = private_attr(self, "__token");
    if (!token.is_none() && !PyUnicode_Check(token.ptr())) {
        // Named by its type only: the value may be the token all the same.
        std::string message = std::string("the cluster entry's \"token\" must be a text (the "
                                          "token as the cluster issued it), not ") +
                              Py_TYPE(token.ptr())->tp_name;
        tc::raise(PyExc_TypeError, message);
    }
    if (!token.is_none() && tc::truthy(token)) {
        // The value is never shown: it would travel in the error, its traceback and any log.
        if (!header_safe(token))
            tc::raise(PyExc_ValueError,
                      "the cluster entry's \"token\" holds a character that a request header "
                      "cannot carry (a line break or another control character, or one beyond "
                      "Latin-1): paste the token again");
        login.token = token;
        return login;
    }
    token = private_attr(self, "__session");
    if (!token.is_none()) {
        login.token = token;
        login.own = true;
        return login;
    }
    nb::object user = nb::getattr(self, "user", nb::none());
    nb::object password = private_attr(self, "__password");
    if (user.is_none() || password.is_none())
        return login;
    // A cluster whose login route is missing keeps it missing for the client's life.
    if (tc::truthy(private_attr(self, "__no_login")))
        return no_password_login();
    if (!plan)
        plan = probe(self);
    if (!plan->password)
        return no_password_login();
    // Only these three keys: the cluster refuses any other.
    nb::dict credentials;
    credentials["username"] = user;
    credentials["password"] = password;
    credentials["expiration"] = kTokenLifetime;
    nb::dict kw;
    kw["json"] = credentials;
    // The login body holds the password: it goes to the cluster's own address or nowhere. A
    // redirect is not followed, and its Location is taken out of the answer as it arrives,
    // before requests reads it to prepare the next request (which fails for an address it
    // cannot read, a redirect not followed included).
    kw["allow_redirects"] = false;
    nb::list locations;
    kw["hooks"] = location_hooks(locations, [](nb::handle, int) { return true; });
    nb::object url = tc::add(nb::object(self.attr("pai_uri")), plan->login);
    nb::object reply = send(self, "POST", url, kw);
    int status = status_of(reply);
    nb::object body = body_of(reply);
    if (status == 404 && is_text(field(body, "code"), "NoApiError")) {
        set_private(self, "__no_login", nb::bool_(true));
        return no_password_login();
    }
    if (status >= 300 && status < 400) {
        login.refused = true;
        login.status = status;
        login.message =
            clean(self, redirect_text(self, reply, status, locations,
                                      "a login goes to the cluster's own address only"));
        login.text = tc::add(nb::str("the cluster refused the login: "), login.message);
        return login;
    }
    if (!is_success(status)) {
        login.refused = true;
        login.status = status;
        // As the cluster wrote them: the answer and the error made of them mask the secrets
        // (each text is read once, for the one that is made).
        login.code = field(body, "code");
        login.message = field(body, "message");
        if (login.message.is_none()) {
            nb::object text = answer_text(reply);
            login.bare = has_text(text);
            login.message = login.bare ? text : refusal_text(self, reply, body);
        }
        login.reply = reply;
        login.body = body;
        return login;
    }
    token = field(body, "token");
    if (!PyUnicode_Check(token.ptr()))
        raise_http_error(tc::add(nb::str("the cluster's login answer holds no token: "),
                                 refusal_text(self, reply, body)));
    // As the entry's token: surrounding white space is no part of it, and one that a header
    // cannot carry (a control character inside, C1 included, or one beyond Latin-1) is never
    // sent, nor shown: the message names the fault alone.
    token = token.attr("strip")();
    if (!header_safe(token)) {
        login.refused = true;
        login.status = status;
        login.message = nb::str(any_char(token, is_control) ? kUnsendableLoginToken : kWideLoginToken);
        login.text = login.message;
        return login;
    }
    set_private(self, "__session", token);
    login.token = token;
    login.own = true;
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

// ---- requests with a token -----------------------------------------------------------------

struct Answer {
    nb::object reply, body;
};

// What goes with a request besides its token: a JSON body or raw data and their type, and
// for a request that follows redirects only within the cluster's origin, the list that notes
// the Locations of the others (which are then not followed).
struct Payload {
    nb::handle json, data;
    const char *content_type = nullptr;
    nb::handle elsewhere;
};

Answer attempt(nb::handle self, const char *method, nb::handle url, const Payload &payload,
               const Login &login) {
    nb::dict kw;
    kw["headers"] = headers_for(login, payload.content_type);
    if (payload.json.is_valid())
        kw["json"] = payload.json;
    if (payload.data.is_valid())
        kw["data"] = payload.data;
    if (payload.elsewhere.is_valid()) {
        nb::object cluster = self.attr("pai_uri");
        kw["hooks"] = location_hooks(
            nb::borrow<nb::list>(payload.elsewhere), [cluster](nb::handle answer, int status) {
                if (!is_redirect(status))
                    return false;
                nb::object location =
                    nb::object(answer.attr("headers")).attr("get")("Location");
                if (!PyUnicode_Check(location.ptr()))
                    return false;
                return leaves_origin(redirect_target(answer, location), cluster);
            });
    }
    nb::object reply = send(self, method, url, kw);
    return {reply, body_of(reply)};
}

// The cluster's word that the token is missing, expired or revoked.
bool token_refused(const Answer &answer) {
    return status_of(answer.reply) == 401 &&
           is_text(field(answer.body, "code"), "UnauthorizedUserError");
}

// `method` on `url` with the client's token. When the cluster no longer takes a token of this
// client's own login, the client logs in once more and sends the request once more; what then
// comes is the answer. `login` tells the token used, or the refused login (then nothing was
// sent and the answer is empty).
Answer with_token(nb::handle self, const char *method, nb::handle url, const Payload &payload,
                  std::optional<Plan> &plan, Login &login) {
    login = authorize(self, plan);
    if (login.refused)
        return {};
    Answer answer = attempt(self, method, url, payload, login);
    if (login.own && token_refused(answer)) {
        set_private(self, "__session", nb::none());
        login = authorize(self, plan);
        if (login.refused)
            return {};
        answer = attempt(self, method, url, payload, login);
    }
    // A login token the cluster turned away is not offered again.
    if (login.own && status_of(answer.reply) == 401)
        set_private(self, "__session", nb::none());
    return answer;
}

// ---- job routes ----------------------------------------------------------------------------

// The user of a job request (`user`, or the entry's) as given, checked as a path segment.
nb::object job_user(nb::handle self, nb::handle user) {
    nb::object name = user.is_none() ? nb::getattr(self, "user", nb::none()) : nb::borrow(user);
    if (name.is_none())
        tc::raise(PyExc_ValueError, "no user given and the cluster entry names none");
    check_segment(name, "user");
    return name;
}

// "/{user}~{job}", each a single segment.
nb::object job_tail(nb::handle user, nb::handle job_name) {
    nb::object job = segment(job_name, "job_name");
    nb::object tail = tc::add(nb::str("/"), segment(user, "user"));
    return tc::add(tc::add(tail, nb::str("~")), job);
}

// `method` on the job routes the cluster serves, `tail` below their base; a refused login is
// raised.
Answer job_request(nb::handle self, const char *method, nb::handle tail,
                   nb::handle json = nb::handle()) {
    std::optional<Plan> plan = probe(self);
    nb::object url = tc::add(tc::add(nb::object(self.attr("pai_uri")), plan->jobs), tail);
    Login login;
    Payload payload;
    payload.json = json;
    Answer answer = with_token(self, method, url, payload, plan, login);
    if (login.refused)
        raise_http_error(refused_text(self, login));
    return answer;
}

// "the cluster refused <what>: 401 UnauthorizedUserError ..." as requests.HTTPError.
[[noreturn]] void raise_refusal(nb::handle self, const char *what, const Answer &answer) {
    nb::object text = tc::add(nb::str("the cluster refused "), nb::str(what));
    text = tc::add(text, nb::str(": "));
    raise_http_error(tc::add(text, refusal_text(self, answer.reply, answer.body)));
}

// The JSON object of an answer the cluster gave with success.
nb::object object_answer(const Answer &answer) {
    if (is_object(answer.body))
        return answer.body;
    tc::raise(PyExc_ValueError, "the cluster's answer is not a JSON object");
}

// ---- createdTime ---------------------------------------------------------------------------

// A finite int or float (not a bool).
bool is_number(nb::handle value) {
    if (PyBool_Check(value.ptr()))
        return false;
    if (PyLong_Check(value.ptr()))
        return true;
    return PyFloat_Check(value.ptr()) && std::isfinite(PyFloat_AS_DOUBLE(value.ptr()));
}

// Milliseconds since the epoch as whole seconds (ms // 1000, an int). None, and anything that
// is not a finite number, is handed on unchanged.
nb::object whole_seconds(nb::handle ms) {
    if (!is_number(ms))
        return nb::borrow(ms);
    nb::object thousand = nb::int_(1000);
    nb::object seconds = tc::checked(PyNumber_FloorDivide(ms.ptr(), thousand.ptr()));
    return tc::checked(PyNumber_Long(seconds.ptr()));
}

// The `createdTime` of one job record, in place; a job without one (just submitted) takes its
// `submissionTime`. The record is held by the caller.
void to_seconds(nb::handle record) {
    if (!is_object(record))
        return;
    nb::object key = nb::str("createdTime");
    nb::object ms = field(record, "createdTime");
    if (ms.is_none()) {
        nb::object submitted = field(record, "submissionTime");
        if (is_number(submitted))
            tc::setitem(record, key, whole_seconds(submitted));
        return;
    }
    nb::object seconds = whole_seconds(ms);
    if (!seconds.is(ms))
        tc::setitem(record, key, seconds);
}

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
    if (!any_char(text, yaml_escaped))
        return text;
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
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
    // A pasted token often brings a line break or blanks along: they are no part of it.
    nb::object token = entry.attr("get")("token");
    if (PyUnicode_Check(token.ptr()))
        token = token.attr("strip")();
    set_private(self, "__token", token);
    set_private(self, "__session", nb::none());
    set_private(self, "__routes", nb::none());
    set_private(self, "__no_login", nb::bool_(false));
}

// A refused login as the submission's answer: its status, the cluster's code and its message,
// without the entry's secrets.
nb::object refused_login(nb::handle self, const Login &login) {
    nb::dict answer;
    answer["status"] = login.status;
    if (!login.code.is_none())
        answer["code"] = clean_all(self, login.code);
    nb::object message = clean_all(self, login.message);
    answer["message"] = login.bare ? shown_text(message) : message;
    return global("Reply")(login.status, answer);
}

nb::object submit(nb::handle self, nb::handle job) {
    // The job interface reads the job protocol as YAML, of which JSON is (nearly) a subset.
    nb::object data = job_text(job).attr("encode")("utf-8");
    std::optional<Plan> plan;  // only a login asks the cluster what it serves
    Login login;
    Payload payload;
    payload.data = data;
    payload.content_type = "text/yaml";
    // The job carries secrets of its own (the platform token in its command, a clone address
    // with its password, the job's secrets): a redirect is followed only within the cluster's
    // origin. One elsewhere is the answer, and nothing goes there.
    nb::list elsewhere;
    payload.elsewhere = elsewhere;
    Answer sent = with_token(self, "POST", path(self, "/api/v2/jobs"), payload, plan, login);
    if (login.refused)
        return refused_login(self, login);

    int status = status_of(sent.reply);
    nb::dict answer;
    answer["status"] = status;
    if (is_redirect(status) && nb::len(elsewhere)) {
        answer["message"] = clean(
            self, redirect_text(self, sent.reply, status, elsewhere,
                                "a job goes to the cluster's own address only"));
        return global("Reply")(status, answer);
    }
    if (is_object(sent.body)) {
        // Python builds the copy: the body's keys may run code of their own (comparison,
        // hashing) that changes the body while it is read.
        nb::object rest = tc::lookup("builtins", "dict")(sent.body);
        rest.attr("pop")("status", nb::none());
        // A refusal may echo the request (a proxy's error page does): it comes back without
        // the client's secrets, in any of its texts.
        if (!is_success(status))
            rest = clean_all(self, rest);
        answer.attr("update")(rest);
    } else if (!is_success(status)) {
        answer["message"] = message_of(self, sent.reply, sent.body);
    }
    return global("Reply")(status, answer);
}

nb::object job_list(nb::handle self, nb::handle user) {
    nb::object name = job_user(self, user);
    nb::object tail = tc::add(nb::str("?username="), segment(name, "user"));
    Answer answer = job_request(self, "GET", tail);
    if (!is_success(status_of(answer.reply)))
        raise_refusal(self, "the job list", answer);
    if (!answer.body.is_valid() || !PyList_Check(answer.body.ptr()))
        tc::raise(PyExc_ValueError, "the cluster's job list is not a JSON list");
    // Each record is held by a tuple of our own while it is read, which may run code of the
    // record's keys. Older servers list every user's jobs: only the user's are kept.
    nb::object records = tc::checked(PySequence_Tuple(answer.body.ptr()));
    nb::list jobs;
    Py_ssize_t n = PyTuple_GET_SIZE(records.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object record = nb::borrow(PyTuple_GET_ITEM(records.ptr(), i));
        nb::object owner = field(record, "username");
        if (owner.is_none() || !owner.equal(name))
            continue;
        to_seconds(record);
        jobs.append(record);
    }
    return std::move(jobs);
}

nb::object job_info(nb::handle self, nb::handle job_name, nb::handle user) {
    nb::object name = job_user(self, user);
    Answer answer = job_request(self, "GET", job_tail(name, job_name));
    int status = status_of(answer.reply);
    // The cluster's word that it has no such job is an answer; every other refusal (a token it
    // no longer takes, above all) is an error, not a job.
    if (status == 404 && is_text(field(answer.body, "code"), "NoJobError"))
        return clean_all(self, answer.body);
    if (!is_success(status))
        raise_refusal(self, "the job status", answer);
    nb::object info = object_answer(answer);
    to_seconds(field(info, "jobStatus"));
    // A yarn server names the job "<user>~<job>".
    nb::object shown = field(info, "name");
    nb::object prefix = tc::add(name, nb::str("~"));
    if (PyUnicode_Check(shown.ptr()) && tc::truthy(shown.attr("startswith")(prefix)))
        tc::setitem(info, "name", tc::checked(PyUnicode_Substring(
                                      shown.ptr(), PyUnicode_GetLength(prefix.ptr()),
                                      PyUnicode_GetLength(shown.ptr()))));
    return info;
}

nb::object execute_job(nb::handle self, nb::handle job_name, nb::handle execute_type,
                       nb::handle user) {
    nb::object name = job_user(self, user);
    nb::object tail = tc::add(job_tail(name, job_name), nb::str("/executionType"));
    nb::dict value;
    value["value"] = execute_type;
    Answer answer = job_request(self, "PUT", tail, value);
    int status = status_of(answer.reply);
    // Whatever a 404 says (no such job, in the words of either launcher), it is the answer.
    if (status == 404) {
        if (is_object(answer.body))
            return clean_all(self, answer.body);
        nb::dict missing;
        missing["status"] = 404;
        missing["message"] = message_of(self, answer.reply, answer.body);
        return std::move(missing);
    }
    if (!is_success(status))
        raise_refusal(self, "the stop", answer);
    return object_answer(answer);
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
             "The jobs of `user` (default: the entry's user) in the cluster's order, with "
             "`createdTime` in whole seconds.")
        .def("rest_api_job_info", &job_info, nb::arg("self"), nb::arg("job_name").none(),
             nb::arg("user").none() = nb::none(),
             "The status of one job (`jobStatus.createdTime` in whole seconds), or the cluster's "
             "answer that it has no such job (`code` \"NoJobError\"); any other refusal raises "
             "requests.HTTPError.")
        .def("rest_api_execute_job", &execute_job, nb::arg("self"), nb::arg("job_name").none(),
             nb::arg("execute_type").none() = "STOP", nb::arg("user").none() = nb::none(),
             "Stops a job (or applies another execution type); returns the cluster's answer, "
             "a 404 (no such job) included; any other refusal raises requests.HTTPError.")
        .finish();
}

}  // namespace tavro::aisdk
