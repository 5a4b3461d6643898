"""A fake OpenPAI cluster of a chosen release (the REST server's job interface, answering as
that release does, failures included) and the platform's cluster endpoints, on top of the fake
HTTP server.

    cluster = FakeCluster(users={"bob": "pai-pw"})       # the current line (v1.8)
    cluster = FakeCluster(release="v0.17-yarn")          # any of RELEASES
    cluster = FakeCluster(oidc=True)                     # sign-in elsewhere: no password login
    cluster = FakeCluster(limits=True)                   # the rate limits of v1.0.0 on
    cluster = FakeCluster(prefix="/rest-server")         # served under a path prefix
    cluster.add_job("bob", "t1", state="RUNNING", created=1577836800123)   # already on it (ms)
    cluster.issue("bob")        # a token of bob (a week's life), as a user pastes it
    cluster.pass_time(8 * 24 * 3600)   # the cluster's clock moves on: login tokens expire
    cluster.revoke(token)       # a logout elsewhere
    cluster.hang_logins = True  # logins are read but never answered (until close)
    cluster.script_submits(UNAUTHORIZED, conflict())     # the next submissions refused so, in
                                                         # turn; then the cluster decides again
    cluster.submitted      # every job received, as the server read it (None: unreadable)
    cluster.jobs           # {(user, name): job}, the jobs the cluster holds
    cluster.stops          # (user, job, body) of every stop request received
    cluster.served         # (request, status, code) of every request, in order
    cluster.server.route("PUT", path, Reply.json(...))   # a scripted reply beats the cluster
    cluster.server.route("PUT", path, echo_page(404))    # a proxy's page showing the request
    cluster.server.route("POST", path, echo_page(400, "go"))   # ... as a Go server writes it
                                                               # (any of ECHO_FORMS)
    cluster.close()

What each release serves (`modern` = /api/v2/jobs, `v1-jobs` = the same under /api/v1/jobs,
`legacy` = /api/v2/user/<user>/jobs):

    release      launcher  /api/v2/info  password login    job routes that work
    v0.14        yarn      404 NoApiError  v1              v1-jobs, legacy (modern: 404 NoApiError)
    v0.17-yarn   yarn      404 NoApiError  v1              v1-jobs, legacy; modern fails: the list
                                                           500, the status the launcher's raw
                                                           record, the stop 500
    v0.17-k8s    k8s       404 NoApiError  v1              modern, v1-jobs (the list ignores its
                                                           `username` filter); legacy 500
    v1.0-yarn    yarn      200             v1, v2          as v0.17-yarn
    v1.0-k8s     k8s       200             v1, v2          modern, v1-jobs; legacy 500
    v1.8         k8s       200             v1, v2          modern only (others 404 NoApiError);
                                                           a waiting job has `createdTime` null

Everywhere: submission POST /api/v2/jobs (YAML text) with its protocol checks (a name of at most
255 characters from v1.0.0), a bearer token on submissions and stops, and from v1.0.0 on the job
GETs (list and status) of the k8s handlers and of /api/v2/jobs whatever the launcher; no GET
checks a token before v1.0.0 (v0.17's k8s handlers no more than its yarn ones), nor do yarn's
own GETs - 401 UnauthorizedUserError for a missing, expired or revoked token; 413 for a body
over 102,400 bytes; a login body of `username` (^[\\w.-]+$), `password` (6 characters or more)
and an integer `expiration` of 60 to 604800 only (400 InvalidParametersError; unknown user 400
NoUserError, wrong password 400 IncorrectPasswordError); one job per name and user (409
ConflictJobError); times in milliseconds since the epoch. A 500 body holds only `message`.

    platform = PaiPlatform(platform_server)
    platform.aisdk(cluster.entry())      # GET /get_aisdk
    platform.template()                  # GET /gen_project (TEMPLATE)
    platform.train_ids("t-1", "t-2")     # POST /create_train, in turn
    platform.earlier({"type": 1, ...})   # GET /get_url
    platform.stop(200)                   # POST /stop_json_train
"""

from __future__ import annotations

import collections
import copy
import html
import http.client
import itertools
import json
import re
import threading
import time
import unicodedata
import urllib.parse
from dataclasses import dataclass
from typing import Deque, Dict, List, Optional, Tuple

import yaml

from tests.fakes.http import FakeServer, Reply, Request

# Refusals the cluster gives, as (HTTP status, body), for scripted submissions.
UNAUTHORIZED: Tuple[int, dict] = (401, {"code": "UnauthorizedUserError",
                                        "message": "Guest is not allowed to do this operation."})


@dataclass(frozen=True)
class Release:
    name: str
    version: Tuple[int, int]
    launcher: str           # "yarn" or "k8s"

    @property
    def kit_routes(self) -> str:
        """The job routes a client takes on this release: the newer ones where the release
        says it has a k8s launcher, else /api/v1/jobs (which every release before v1.1.0
        serves)."""
        return MODERN if self.launcher == "k8s" and self.version >= (1, 0) else V1_JOBS


RELEASES = {r.name: r for r in (
    Release("v0.14", (0, 14), "yarn"),
    Release("v0.17-yarn", (0, 17), "yarn"),
    Release("v0.17-k8s", (0, 17), "k8s"),
    Release("v1.0-yarn", (1, 0), "yarn"),
    Release("v1.0-k8s", (1, 0), "k8s"),
    Release("v1.8", (1, 8), "k8s"),
)}
CURRENT = "v1.8"

MODERN, V1_JOBS, LEGACY = "modern", "v1-jobs", "legacy"

# The job routes of each family (the path below the server's prefix).
ROUTES = {
    MODERN: {"list": "/api/v2/jobs?username={user}",
             "job": "/api/v2/jobs/{user}~{job}",
             "stop": "/api/v2/jobs/{user}~{job}/executionType"},
    V1_JOBS: {"list": "/api/v1/jobs?username={user}",
              "job": "/api/v1/jobs/{user}~{job}",
              "stop": "/api/v1/jobs/{user}~{job}/executionType"},
    LEGACY: {"list": "/api/v2/user/{user}/jobs",
             "job": "/api/v2/user/{user}/jobs/{job}",
             "stop": "/api/v2/user/{user}/jobs/{job}/executionType"},
}
BASES = {MODERN: "/api/v2/jobs", V1_JOBS: "/api/v1/jobs", LEGACY: "/api/v2/user/"}

LIST_LIMIT = 5000
BODY_LIMIT = 100 * 1024
TOKEN_LIFE = 7 * 24 * 60 * 60
HANG_LIMIT = 5.0    # seconds a hung login holds its connection at most
NOW = object()      # add_job: created at the time of the call
MIN_EXPIRATION, MAX_EXPIRATION = 60, 7 * 24 * 60 * 60
# The server's patterns are JavaScript's: "$" ends the text (no final line break), "\w" is ASCII.
NAME = re.compile(r"[a-zA-Z0-9_-]+")
USER_NAME = re.compile(r"[\w.-]+", re.ASCII)
ROLE_NAME = re.compile(r"[a-zA-Z_][a-zA-Z0-9_]*")
MAX_NAME = 255

TOP_KEYS = {"protocolVersion", "name", "type", "version", "contributor", "description",
            "prerequisites", "parameters", "secrets", "jobRetryCount", "taskRoles",
            "deployments", "defaults", "extras"}
ROLE_KEYS = {"instances", "completion", "taskRetryCount", "dockerImage", "data", "output",
             "script", "extraContainerOptions", "resourcePerInstance", "commands"}
RESOURCE_KEYS = {"cpu", "gpu", "memoryMB", "ports"}


def conflict(message: str = "Job name t-1 already exists.") -> Tuple[int, dict]:
    return (409, {"code": "ConflictJobError", "message": message})


def segment(name: str) -> str:
    return urllib.parse.quote(name, safe="")


def route(family: str, kind: str, user: str, job: str = "") -> str:
    """The request target of a job route, names encoded as the client sends them."""
    return ROUTES[family][kind].format(user=segment(user), job=segment(job))


def valid_job(name: str = "t-1", **fields) -> dict:
    """A small job protocol the cluster takes."""
    job = {
        "protocolVersion": 2,
        "name": name,
        "type": "job",
        "prerequisites": [{"type": "dockerimage", "name": "image", "uri": "reg/img:1"}],
        "taskRoles": {"taskrole": {"instances": 1, "dockerImage": "image", "commands": ["true"],
                                   "resourcePerInstance": {"cpu": 1, "gpu": 0, "memoryMB": 1024}}},
    }
    job.update(fields)
    return job


def _json_text(value, escape) -> str:
    """`value` (decoded JSON) as compact JSON text whose strings are written by `escape`, one
    character at a time: a server's own JSON encoder."""
    if isinstance(value, str):
        return '"' + "".join(escape(c) for c in value) + '"'
    if isinstance(value, dict):
        return "{%s}" % ",".join("%s:%s" % (_json_text(str(k), escape), _json_text(v, escape))
                                 for k, v in value.items())
    if isinstance(value, (list, tuple)):
        return "[%s]" % ",".join(_json_text(v, escape) for v in value)
    return json.dumps(value)


def _json_escape(c: str) -> Optional[str]:
    """What every JSON encoder escapes: quote, backslash and C0 controls."""
    if c in '"\\':
        return "\\" + c
    if c < " ":
        return {"\n": "\\n", "\r": "\\r", "\t": "\\t"}.get(c, "\\u%04x" % ord(c))
    return None


def _go_escape(c: str) -> str:
    r"""Go's encoding/json: text beyond ASCII as it is; "<", ">", "&" (and "'", as Go's
    template escaper writes it), U+2028 and U+2029 as \u escapes."""
    if c in "<>&'\u2028\u2029":
        return "\\u%04x" % ord(c)
    return _json_escape(c) or c


def _ascii_upper_escape(c: str) -> str:
    r"""An encoder that writes ASCII only, "/" as "\/" and its \u escapes in upper case."""
    if c == "/":
        return "\\/"
    if ord(c) < 0x80:
        return _json_escape(c) or c
    units = c.encode("utf-16-be")
    return "".join("\\u%02X%02X" % (units[i], units[i + 1]) for i in range(0, len(units), 2))


def _node_json(value) -> str:
    """JSON.stringify: text beyond ASCII as it is."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def _uri_component(text: str, lower: bool = False) -> str:
    """Node's encodeURIComponent (letters, digits and -_.!~*'() as they are), its hex digits in
    lower case if asked."""
    encoded = urllib.parse.quote(text, safe="-_.!~*'()")
    return re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower(), encoded) if lower else encoded


def _references(text: str, numbers: Dict[str, str], beyond: str) -> str:
    """`text` HTML-escaped with character references: `numbers` for the special characters,
    `beyond` (a format) for those beyond ASCII."""
    return "".join(numbers.get(c) or (beyond % ord(c) if ord(c) > 0x7F else c) for c in text)


HEX_REFERENCES = {'"': "&#x22;", "'": "&#X27;", "&": "&#x26;", "<": "&#x3C;", ">": "&#x3e;"}
DECIMAL_REFERENCES = {'"': "&#034;", "'": "&apos;", "&": "&#38;", "<": "&lt;", ">": "&gt;"}

# The forms of echo_page beyond json, text and html, each as a server of its kind writes the
# request it refuses (the body's fields as the server read them included):
#   express     Express's default error page (escape-html, line breaks as <br>, two spaces as
#               " &nbsp;") around the request, its fields written by JSON.stringify
#   go          a JSON answer written by Go's encoder, its message the request, Go's JSON again
#   json-upper  the same from an encoder that writes ASCII only, "\/" and "\u00E4"
#   uri         a JSON answer whose message holds the fields as a query string written with
#               Node's encodeURIComponent; uri-lower with lower-case percent-escapes
#   html-hex    an HTML page of the JSON form's message escaped with hex references
#               (&#x22; &#X27; &#x26; &#x3C; &#xe4;); html-dec with decimal and named ones
#               (&#034; &apos; &#38; &lt; &#228;)
#   nfd         a JSON answer whose message holds the request in decomposed form (NFD)
#   json-uri    a JSON answer whose message holds the request as JSON, percent-encoded
#   latin1      a text page of the request as JSON (UTF-8) sent without a charset, so the
#               client reads it as Latin-1
ECHO_FORMS = ("express", "go", "json-upper", "uri", "uri-lower", "html-hex", "html-dec", "nfd",
              "json-uri", "latin1")


def _page(status: int, body: str, ctype: str = "text/html; charset=utf-8") -> Reply:
    return Reply(status=status, body=body.encode("utf-8"), headers={"Content-Type": ctype})


def _styled(form: str, status: int, code: str, seen: dict) -> Reply:
    fields = seen["fields"]
    if form == "express":
        message = "BadRequestError: request refused\n    at %s\n    headers %s\n    fields %s" % (
            seen["target"], _node_json(seen["headers"]), _node_json(fields))
        shown = html.escape(message).replace("\n", "<br>").replace("  ", " &nbsp;")
        return _page(status, '<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
                             "<title>Error</title>\n</head>\n<body>\n<pre>%s</pre>\n</body>\n"
                             "</html>\n" % shown.replace("&#x27;", "&#39;"))
    if form in ("go", "json-upper"):
        escape = _go_escape if form == "go" else _ascii_upper_escape
        answer = {"code": code, "message": "proxy error: " + _json_text(seen, escape)}
        return Reply(status=status, body=_json_text(answer, escape).encode("utf-8"),
                     headers={"Content-Type": "application/json; charset=utf-8"})
    if form in ("uri", "uri-lower"):
        query = "&".join("%s=%s" % (k, _uri_component(str(v), form == "uri-lower"))
                         for k, v in fields.items())
        return Reply.json({"code": code, "message": "proxy error: %s?%s" % (seen["target"], query)},
                          status=status)
    if form in ("html-hex", "html-dec"):
        message = "proxy error: %r" % (seen,)
        shown = (_references(message, HEX_REFERENCES, "&#x%x;") if form == "html-hex"
                 else _references(message, DECIMAL_REFERENCES, "&#%d;"))
        return _page(status, "<html><body><h1>%d</h1><pre>%s</pre></body></html>" % (status, shown))
    if form == "nfd":
        message = "proxy error: " + json.dumps(seen, ensure_ascii=False)
        return Reply.json({"code": code, "message": unicodedata.normalize("NFD", message)},
                          status=status)
    if form == "json-uri":
        message = "proxy error: " + urllib.parse.quote(json.dumps(seen), safe="")
        return Reply.json({"code": code, "message": message}, status=status)
    if form == "latin1":
        return _page(status, "proxy error\n" + json.dumps(seen, ensure_ascii=False), "text/html")
    raise ValueError("no echo form %r" % form)


def _fields(request: Request) -> dict:
    """The fields of a JSON object body, as the server read them (none of any other body)."""
    try:
        body = json.loads(request.body.decode("utf-8"))
    except ValueError:
        return {}
    return body if isinstance(body, dict) else {}


def echo_page(status: int, form: str = "json", code: str = "ProxyError"):
    """A reply (for FakeServer.route) that shows the request it answers, headers and body, as
    a debugging proxy's error page does: a JSON object with `code`, a `message` holding the
    whole request and the request again in a nested `request` list (form "json"), a text
    page holding the request as JSON text (form "text"), or an HTML page whose `<pre>` holds
    the JSON form's message, HTML-escaped (form "html"); or one of ECHO_FORMS, which show the
    body's fields too, as the server read them."""
    def reply(request: Request) -> Reply:
        seen = {"target": "%s %s" % (request.method, request.target),
                "headers": dict(request.headers),
                "body": request.body.decode("utf-8", "replace")}
        if form in ECHO_FORMS:
            return _styled(form, status, code, dict(seen, fields=_fields(request)))
        message = "proxy error: %r" % (seen,)
        if form == "text":
            return Reply.text("proxy error\n%s" % json.dumps(seen, ensure_ascii=False),
                              status=status)
        if form == "html":
            title = "%d %s" % (status, http.client.responses.get(status, ""))
            page = ("<html><head><title>%s</title></head><body><h1>%s</h1><pre>%s</pre>"
                    "</body></html>" % (title, title, html.escape(message)))
            return Reply(status=status, body=page.encode("utf-8"),
                         headers={"Content-Type": "text/html; charset=utf-8"})
        return Reply.json({"code": code, "message": message, "request": [seen]}, status=status)
    return reply


# A password that JSON, a repr and HTML all escape: an echo of a login shows it only escaped.
ODD_PASSWORD = 'p\xe4"\\<&\'-secret9'
# One that every form of echo_page writes otherwise: beyond ASCII, quotes, a backslash, HTML's
# specials, "/" and "+", two spaces, parentheses.
MIXED_PASSWORD = 'p\xe4"\\<&\'/+!  (x)-secret9'


def spellings(secret: str) -> set:
    """The spellings in which an echo of a request may show `secret`: as given,
    percent-encoded, JSON-escaped (ASCII-only or not, once or twice), inside a repr, and
    HTML-escaped (any of these, quotes as named or numbered entities)."""
    forms = {secret}
    for _ in range(2):
        forms |= {json.dumps(f, ensure_ascii=a)[1:-1] for f in forms for a in (True, False)}
    forms |= {repr(f)[1:-1] for f in forms} | {repr(f + "\"'")[1:-4] for f in forms}
    forms |= {urllib.parse.quote(secret, safe=""), urllib.parse.quote(secret),
              urllib.parse.quote_plus(secret)}
    forms |= {html.escape(f, quote=q) for f in forms for q in (True, False)}
    return forms | {f.replace("&#x27;", "&#39;") for f in forms}


def spelled(texts, secret: str) -> List[str]:
    """The spellings of `secret` that stand in any of `texts`."""
    return sorted({f for f in spellings(secret) for text in texts if f in text})


def login_answer(token: str, user: str = "bob", admin: bool = False) -> Reply:
    """The cluster's answer to a login of `user`, holding `token` (for a scripted login: a
    token as a proxy may have changed it)."""
    return Reply.json({"user": user, "token": token, "admin": admin, "hasGitHubPAT": False})


def _error(status: int, code: str, message: str) -> Reply:
    return Reply.json({"code": code, "message": message}, status=status)


def _failure(message: str) -> Reply:
    # The server's answer to an error of its own: no code.
    return Reply.json({"message": message}, status=500)


def _is_int(value) -> bool:
    # The server's schema check takes a whole-number float (1024.0) for an integer.
    if isinstance(value, float):
        return value.is_integer()
    return isinstance(value, int) and not isinstance(value, bool)


def _unknown(value: dict, allowed: set) -> List[str]:
    return sorted(str(k) for k in value if k not in allowed)


def protocol_problem(job, release: str = CURRENT) -> Optional[str]:
    """What the protocol check of `release` finds wrong with `job`, or None."""
    if not isinstance(job, dict):
        return "The job protocol must be an object."
    extra = _unknown(job, TOP_KEYS)
    if extra:
        return "should NOT have additional properties: %s." % ", ".join(extra)
    if isinstance(job.get("protocolVersion"), bool) or job.get("protocolVersion") not in (2, "2"):
        return "protocolVersion should be equal to one of the allowed values: 2."
    name = job.get("name")
    if not isinstance(name, str) or not NAME.fullmatch(name):
        return "name should match pattern \"^[a-zA-Z0-9_-]+$\"."
    if RELEASES[release].version >= (1, 0) and len(name) > MAX_NAME:
        return "name should NOT be longer than %d characters." % MAX_NAME
    if job.get("type") != "job":
        return "type should be equal to one of the allowed values: job."
    retries = job.get("jobRetryCount", 0)
    if not _is_int(retries) or retries < 0:
        return "jobRetryCount should be integer >= 0."
    images = set()
    for item in job.get("prerequisites") or []:
        if isinstance(item, dict) and item.get("type") == "dockerimage":
            if not isinstance(item.get("uri"), str):
                return "prerequisites: a dockerimage should have required property 'uri'."
            images.add(item.get("name"))
    roles = job.get("taskRoles")
    if not isinstance(roles, dict) or not roles:
        return "taskRoles should be a non-empty object."
    for role_name, role in roles.items():
        where = "taskRoles.%s" % role_name
        if not isinstance(role_name, str) or not ROLE_NAME.fullmatch(role_name):
            return "taskRoles should match pattern \"^[a-zA-Z_][a-zA-Z0-9_]*$\": %s." % role_name
        if not isinstance(role, dict):
            return "%s should be object." % where
        extra = _unknown(role, ROLE_KEYS)
        if extra:
            return "%s should NOT have additional properties: %s." % (where, ", ".join(extra))
        instances = role.get("instances", 1)
        if not _is_int(instances) or instances < 1:
            return "%s.instances should be integer >= 1." % where
        commands = role.get("commands")
        if not isinstance(commands, list) or not commands or \
                not all(isinstance(c, str) for c in commands):
            return "%s.commands should be a non-empty array of string." % where
        resources = role.get("resourcePerInstance")
        if not isinstance(resources, dict):
            return "%s.resourcePerInstance should be object." % where
        extra = _unknown(resources, RESOURCE_KEYS)
        if extra:
            return "%s.resourcePerInstance should NOT have additional properties: %s." % (
                where, ", ".join(extra))
        for key in ("cpu", "gpu", "memoryMB"):
            if not _is_int(resources.get(key)):
                return "%s.resourcePerInstance.%s should be integer." % (where, key)
        if role.get("dockerImage") not in images:
            return "%s.dockerImage %r is not a dockerimage prerequisite." % (
                where, role.get("dockerImage"))
    return None


def _code_of(reply: Reply) -> Optional[str]:
    try:
        body = json.loads(reply.body.decode("utf-8"))
    except ValueError:
        return None
    return body.get("code") if isinstance(body, dict) else None


class _ClusterServer(FakeServer):
    """The fake HTTP server, answering every request its scripted routes leave to `handler`,
    and noting what it served."""

    def __init__(self, handler) -> None:
        self._handler = handler
        self.served: List[Tuple[Request, int, Optional[str]]] = []
        super().__init__()

    def _reply_for(self, request: Request) -> Reply:
        with self._lock:
            scripted = (request.method, request.path) in self._routes
            if not scripted:
                self.log.append(request)
        reply = super()._reply_for(request) if scripted else self._handler(request)
        with self._lock:
            self.served.append((request, reply.status, _code_of(reply)))
        return reply


class FakeCluster:
    def __init__(self, users: Optional[Dict[str, str]] = None, release: str = CURRENT,
                 prefix: str = "", admins: Tuple[str, ...] = (), oidc: bool = False,
                 limits: bool = False) -> None:
        self.release = RELEASES[release]
        self.prefix = prefix
        self.oidc = oidc
        self.limits = limits
        self.users = dict(users if users is not None else {"bob": "pai-pw"})
        self.admins = set(admins)
        self.tokens: Dict[str, str] = {}  # token -> user: issued by the login route or pre-issued
        self._expiry: Dict[str, float] = {}
        self._clock = 0.0                 # seconds the cluster's clock runs ahead
        self.hang_logins = False
        self._closing = threading.Event()
        self._calls: Dict[Tuple[str, str], Deque[float]] = collections.defaultdict(
            collections.deque)
        self.jobs: Dict[Tuple[str, str], dict] = {}
        self.submitted: list = []
        self.stops: List[Tuple[str, str, object]] = []
        self._script: List[Tuple[int, dict]] = []
        self._order = itertools.count()
        self._issued = itertools.count(1)
        self._lock = threading.Lock()
        self.server = _ClusterServer(self._handle)

    @property
    def url(self) -> str:
        """The cluster's REST address (pai_uri)."""
        return self.server.url + self.prefix

    @property
    def served(self) -> List[Tuple[Request, int, Optional[str]]]:
        return self.server.served

    def close(self) -> None:
        self._closing.set()
        self.server.close()

    def entry(self, user: str = "bob", **extra) -> dict:
        """A cluster definition as the platform hands it out (before pai_uri and alias are set)."""
        entry = {"cluster_alias": "from-platform", "pai_uri": "http://unused.invalid",
                 "user": user, "password": self.users.get(user, "")}
        entry.update(extra)
        return entry

    def path(self, kind: str, user: str, job: str = "", family: Optional[str] = None) -> str:
        """The target of a job route (default: the family that works on this release)."""
        return self.prefix + route(family or self.release.kit_routes, kind, user, job)

    def hits(self, family: str) -> int:
        """Requests that went to the job routes of `family` (submissions not counted)."""
        base = self.prefix + BASES[family]
        submit = self.prefix + "/api/v2/jobs"
        return sum(1 for r in self.server.log
                   if r.path.startswith(base) and not (r.method == "POST" and r.path == submit))

    def no_api(self) -> List[str]:
        """The paths of every request answered 404 NoApiError."""
        return [r.path for r, status, code in self.served
                if status == 404 and code == "NoApiError"]

    # Tokens ----------------------------------------------------------------------------------
    def _now(self) -> float:
        return time.time() + self._clock

    def issue(self, user: str) -> str:
        """A new token of `user` with a login token's life."""
        with self._lock:
            return self._issue(user)

    def _issue(self, user: str) -> str:
        token = "cluster-token-%d" % next(self._issued)
        self.tokens[token] = user
        self._expiry[token] = self._now() + TOKEN_LIFE
        return token

    def pass_time(self, seconds: float) -> None:
        """Moves the cluster's clock on (tokens expire, rate-limit windows pass)."""
        with self._lock:
            self._clock += seconds

    def revoke(self, token: str) -> None:
        with self._lock:
            self.tokens.pop(token, None)

    def _caller(self, request: Request) -> Optional[str]:
        auth = request.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        with self._lock:
            user = self.tokens.get(token) if token else None
            if user is not None and self._expiry.get(token, float("inf")) < self._now():
                return None
        return user

    # Scripts ---------------------------------------------------------------------------------
    def script_submits(self, *refusals: Tuple[int, dict]) -> None:
        """The next submissions (after the token check) are refused with these, in turn."""
        self._script = list(refusals)

    def refuse_user(self, times: int) -> None:
        """UnauthorizedUserError for the next `times` submissions."""
        self.script_submits(*([UNAUTHORIZED] * times))

    def add_job(self, user: str, name: str, state: str = "RUNNING", created=NOW,
                **fields) -> dict:
        """A job already on the cluster; `created` in milliseconds since the epoch (default:
        now); any other value is reported as it is."""
        with self._lock:
            return self._store(user, name, state, created, fields)

    def _store(self, user, name, state, created, fields) -> dict:
        if created is NOW:
            created = int(time.time() * 1000)
        job = {"name": name, "username": user, "state": state, "subState": state,
               "executionType": "START", "retries": 0, "createdTime": created,
               "completedTime": None, "appExitCode": None, "virtualCluster": "default",
               "totalGpuNumber": 0, "totalTaskNumber": 1, "totalTaskRoleNumber": 1}
        job.update(fields)
        job["_order"] = next(self._order)
        self.jobs[(user, name)] = job
        return job

    # Routing ---------------------------------------------------------------------------------
    def _handle(self, request: Request) -> Reply:
        if len(request.body) > BODY_LIMIT:
            return Reply.json({"message": "request entity too large"}, status=413)
        path = request.path
        if self.prefix and not path.startswith(self.prefix + "/"):
            return self._no_api(request)
        parts = path[len(self.prefix):].split("/")[1:]
        names = [urllib.parse.unquote(p) for p in parts]
        method = request.method
        version, launcher = self.release.version, self.release.launcher
        if parts[:1] != ["api"] or parts[1:2] not in (["v1"], ["v2"]):
            return self._no_api(request)
        api, rest, names = parts[1], parts[2:], names[2:]
        if method == "GET" and api == "v2" and rest == ["info"] and version >= (1, 0):
            return Reply.json({"name": "PAI RESTful API", "version": "v%d.%d.0" % version,
                               "launcherType": launcher,
                               "authnMethod": "OIDC" if self.oidc else "basic"})
        if method == "POST" and rest == ["authn", "basic", "login"] and not self.oidc and \
                (api == "v1" or version >= (1, 0)):
            return self._login(request)
        if method == "POST" and api == "v2" and rest == ["jobs"]:
            return self._checked(request, self._submit, limit=("submit", 60, 3600))
        if rest[:1] == ["jobs"]:
            family = MODERN if api == "v2" else V1_JOBS
            return self._jobs(request, family, rest, names)
        if api == "v2" and rest[:1] == ["user"] and len(rest) >= 3 and rest[2] == "jobs":
            return self._legacy(request, rest, names)
        return self._no_api(request)

    def _jobs(self, request: Request, family: str, rest: List[str], names: List[str]) -> Reply:
        version, launcher = self.release.version, self.release.launcher
        method = request.method
        kind = None
        if method == "GET" and len(rest) == 1:
            kind = "list"
        elif method == "GET" and len(rest) == 2:
            kind = "job"
        elif method == "PUT" and len(rest) == 3 and rest[2] == "executionType":
            kind = "stop"
        if kind is None or version >= (1, 1) and family == V1_JOBS or \
                version < (0, 15) and family == MODERN:
            return self._no_api(request)
        user, tilde, job = names[1].partition("~") if len(rest) >= 2 else ("", "", "")
        key = (user, job) if tilde else None
        shown = names[1] if len(rest) >= 2 else ""
        if launcher == "yarn" and family == MODERN:
            # The newer handlers on a yarn launcher: they fail.
            checks = kind == "stop" or version >= (1, 0)
            handler = {
                "list": lambda r, caller: _failure("job.list is not a function"),
                "job": lambda r, caller: self._raw_record(key, shown),
                "stop": lambda r, caller: _failure("Cannot read property 'executionType' of "
                                                   "undefined"),
            }[kind]
            return self._checked(request, handler) if checks else self._locked(request, handler)
        # k8s (either family), or yarn's own /api/v1/jobs.
        k8s = launcher == "k8s"
        checks = kind == "stop" or (k8s and version >= (1, 0))
        if kind == "list":
            asked = request.query.get("username", [None])[0]
            user = None if k8s and version < (1, 0) else asked
            handler = lambda r, caller: self._list(user)
            limit = ("list", 60, 60)
        elif kind == "job":
            handler = lambda r, caller: self._status(key, shown, prefixed=not k8s)
            limit = None
        else:
            handler = lambda r, caller: self._execute(r, caller, key, shown, yarn=not k8s)
            limit = None
        if checks:
            return self._checked(request, handler, limit=limit)
        return self._locked(request, handler, limit=limit)

    def _legacy(self, request: Request, rest: List[str], names: List[str]) -> Reply:
        version, launcher = self.release.version, self.release.launcher
        method = request.method
        if version >= (1, 1):
            return self._no_api(request)
        user = names[1]
        if method == "GET" and len(rest) == 3:
            handler, checks = (lambda r, caller: self._list(user)), False
        elif method == "GET" and len(rest) == 4:
            handler, checks = (lambda r, caller: self._status((user, names[3]), names[3])), False
        elif method == "PUT" and len(rest) == 5 and rest[4] == "executionType":
            handler, checks = (lambda r, caller: self._execute(
                r, caller, (user, names[3]), names[3], yarn=True)), True
        else:
            return self._no_api(request)
        if launcher == "k8s":
            return _failure("Cannot read property 'getJobList' of undefined")
        return self._checked(request, handler) if checks else self._locked(request, handler)

    def _no_api(self, request: Request) -> Reply:
        return _error(404, "NoApiError", "The API %s could not be found." % request.path)

    def _limited(self, caller: Optional[str], limit) -> bool:
        if not self.limits or limit is None or self.release.version < (1, 0):
            return False
        kind, count, window = limit
        calls = self._calls[(kind, caller or "")]
        now = self._now()
        while calls and calls[0] <= now - window:
            calls.popleft()
        if len(calls) >= count:
            return True
        calls.append(now)
        return False

    def _checked(self, request: Request, handler, limit=None) -> Reply:
        """`handler` for a request that carries a token the cluster takes."""
        caller = self._caller(request)
        if caller is None:
            if not request.headers.get("Authorization"):
                return Reply.json(UNAUTHORIZED[1], status=401)
            return _error(401, "UnauthorizedUserError", "Your token is invalid.")
        return self._locked(request, handler, caller, limit)

    def _locked(self, request: Request, handler, caller: Optional[str] = None,
                limit=None) -> Reply:
        with self._lock:
            if self._limited(caller, limit):
                return Reply.text("Too many requests, please try again later.", status=429)
            return handler(request, caller)

    # Handlers --------------------------------------------------------------------------------
    def _login(self, request: Request) -> Reply:
        if self.hang_logins:
            # The server's user lookup failed and no answer ever comes.
            self._closing.wait(HANG_LIMIT)
            return Reply(drop=True)
        ctype = request.headers.get("Content-Type", "")
        try:
            if ctype.startswith("application/x-www-form-urlencoded"):
                body = {k: v[-1] for k, v in request.form.items()}
                if isinstance(body.get("expiration"), str) and body["expiration"].isdigit():
                    body["expiration"] = int(body["expiration"])
            else:
                body = request.json
        except ValueError:
            body = {}
        if not isinstance(body, dict):
            body = {}
        for key in body:
            if key not in ("username", "password", "expiration"):
                return _error(400, "InvalidParametersError", '"%s" is not allowed' % key)
        for key in ("username", "password"):
            if not isinstance(body.get(key), str):
                return _error(400, "InvalidParametersError", '"%s" is required' % key)
        if not USER_NAME.fullmatch(body["username"]):
            return _error(400, "InvalidParametersError",
                          '"username" with value "%s" fails to match the required pattern'
                          % body["username"])
        if len(body["password"]) < 6:
            return _error(400, "InvalidParametersError",
                          '"password" length must be at least 6 characters long')
        expiration = body.get("expiration", 3600)
        if not _is_int(expiration) or not MIN_EXPIRATION <= expiration <= MAX_EXPIRATION:
            return _error(400, "InvalidParametersError",
                          '"expiration" must be an integer from %d to %d'
                          % (MIN_EXPIRATION, MAX_EXPIRATION))
        user = body["username"]
        if user not in self.users:
            return _error(400, "NoUserError", "User %s is not found." % user)
        if self.users[user] != body["password"]:
            return _error(400, "IncorrectPasswordError", "Password is incorrect.")
        with self._lock:
            token = self._issue(user)
        return login_answer(token, user, user in self.admins)

    def _submit(self, request: Request, caller: str) -> Reply:
        ctype = request.headers.get("Content-Type", "").split(";")[0].strip().lower()
        try:
            text = request.body.decode("utf-8")
            if ctype.startswith("text/"):
                job = yaml.safe_load(text)
            elif ctype == "application/json":
                job = json.loads(text)
            else:
                job = None
        except (UnicodeDecodeError, ValueError, yaml.YAMLError) as error:
            self.submitted.append(None)
            return _error(400, "InvalidProtocolError", "The job protocol cannot be read: %s"
                          % str(error).splitlines()[0])
        self.submitted.append(job)
        if self._script:
            status, body = self._script.pop(0)
            return Reply.json(body, status=status)
        problem = protocol_problem(job, self.release.name)
        if problem:
            return _error(400, "InvalidProtocolError", problem)
        name = job["name"]
        if (caller, name) in self.jobs:
            return _error(409, "ConflictJobError", "Job name %s already exists." % name)
        vc = (job.get("defaults") or {}).get("virtualCluster", "default")
        self._store(caller, name, "WAITING", NOW, {"virtualCluster": vc})
        return Reply.json({"status": 202, "message": "Update job %s for user %s successfully."
                           % (name, caller)}, status=202)

    def _record(self, job: dict) -> dict:
        record = {k: v for k, v in job.items() if not k.startswith("_")}
        if self.release.version >= (1, 2):
            record["submissionTime"] = job["createdTime"]
            if job["state"] == "WAITING":
                record["createdTime"] = None
        return record

    def _list(self, user: Optional[str]) -> Reply:
        jobs = [j for (u, _), j in self.jobs.items() if user is None or u == user]
        jobs.sort(key=lambda j: j["_order"], reverse=True)   # newest submission first
        return Reply.json([self._record(j) for j in jobs[:LIST_LIMIT]])

    def _status(self, key, shown: str, prefixed: bool = False) -> Reply:
        job = self.jobs.get(tuple(key)) if key else None
        if job is None:
            return _error(404, "NoJobError", "Job %s is not found." % shown)
        status = {k: v for k, v in self._record(job).items() if k != "name"}
        name = "%s~%s" % key if prefixed else job["name"]
        return Reply.json({"name": name, "jobStatus": status, "taskRoles": {}})

    def _raw_record(self, key, shown: str) -> Reply:
        job = self.jobs.get(tuple(key)) if key else None
        if job is None:
            return _failure("Framework %s does not exist." % shown)
        return Reply.json({"frameworkName": shown, "frameworkVersion": 10,
                           "frameworkState": "APPLICATION_RUNNING"
                           if job["state"] == "RUNNING" else "FRAMEWORK_WAITING",
                           "summarizedFrameworkInfo": {"frameworkName": shown}})

    def _execute(self, request: Request, caller: str, key, shown: str, yarn: bool) -> Reply:
        try:
            body = request.json
        except ValueError:
            body = None
        user, name = key if key else (None, shown)
        self.stops.append((user, name, body))
        if not isinstance(body, dict) or set(body) != {"value"} or \
                body["value"] not in ("START", "STOP"):
            return _error(400, "InvalidParametersError",
                          '"value" must be one of [START, STOP] and the only key')
        job = self.jobs.get(tuple(key)) if key else None
        if job is None:
            if yarn:
                return _error(404, "UnknownError", "Job %s does not exist." % shown)
            return _error(404, "NoJobError", "Job %s is not found." % shown)
        if caller != user and caller not in self.admins:
            return _error(403, "ForbiddenUserError",
                          "User %s is not allowed to do this operation." % caller)
        job["executionType"] = body["value"]
        if body["value"] == "STOP":
            job["state"] = job["subState"] = "STOPPED"
        if yarn:
            return Reply.json({"message": "execute job %s~%s successfully" % (user, name)},
                              status=202)
        return Reply.json({"status": 202, "message": "Execute job %s~%s successfully."
                           % (user, name)}, status=202)


# The platform's job template: every path the fill sets, each with an old value, and fields
# the fill leaves alone. Filled with proper values it is a job the cluster takes.
TEMPLATE = {
    "protocolVersion": 2,
    "name": "old-name",
    "type": "job",
    "prerequisites": [{"type": "dockerimage", "name": "image", "uri": "old/image",
                       "auth": {"username": "old"}}],
    "taskRoles": {"taskrole": {"instances": 1, "dockerImage": "image", "commands": ["old"],
                               "resourcePerInstance": {"cpu": 1, "gpu": 0, "memoryMB": 1}}},
    "defaults": {"virtualCluster": "old-vc"},
    "extras": {"kept": ["as", "sent"]},
}

DOCKER_AUTH = {"username": "registry-user", "password": "registry-pw",
               "registryuri": "registry.tavro.example"}


class PaiPlatform:
    def __init__(self, server: FakeServer) -> None:
        self.server = server

    @property
    def url(self) -> str:
        return self.server.url

    def aisdk(self, conf: dict, omit: Tuple[str, ...] = (), **keys) -> dict:
        reply = {"conf": json.dumps(conf), "git_test": "run-test", "git": "run-user",
                 "service": "serve", "docker": json.dumps(DOCKER_AUTH)}
        reply.update(keys)
        for key in omit:
            reply.pop(key, None)
        self.server.route("GET", "/get_aisdk", Reply.json(reply))
        return reply

    def template(self, job: Optional[dict] = None) -> None:
        job = copy.deepcopy(TEMPLATE if job is None else job)
        self.server.route("GET", "/gen_project", Reply.json({"code": 200, "job": json.dumps(job)}))

    def train_ids(self, *ids: str) -> None:
        replies = [Reply.json({"code": 200, "message": "", "data": {"train_id": i}}) for i in ids]
        self.server.route("POST", "/create_train", replies)

    def earlier(self, data: dict) -> dict:
        reply = {"code": 200, "data": data}
        self.server.route("GET", "/get_url", Reply.json(reply))
        return reply

    def stop(self, code=200) -> dict:
        reply = {"code": code, "message": "ok" if code == 200 else "refused"}
        self.server.route("POST", "/stop_json_train", Reply.json(reply))
        return reply

    def forms(self, path: str) -> List[List[Tuple[str, str]]]:
        """The form fields of every request to `path`, in the order they were sent."""
        return [urllib.parse.parse_qsl(r.body.decode("utf-8"), keep_blank_values=True)
                for r in self.server.requests(path)]
