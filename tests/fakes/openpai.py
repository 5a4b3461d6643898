"""A fake OpenPAI cluster (the REST server's job interface, answering as the real one does) and
the platform's cluster endpoints, on top of the fake HTTP server.

    cluster = FakeCluster(users={"bob": "pai-pw"})       # a cluster of OpenPAI v1.1.0 or later
    cluster = FakeCluster(generation="legacy")           # one of v0.14.0 to v1.0.x
    cluster = FakeCluster(prefix="/rest-server")         # served under a path prefix
    cluster.add_job("bob", "t1", state="RUNNING", created=1577836800123)   # already on it (ms)
    cluster.script_submits(UNAUTHORIZED, conflict())     # the next submissions refused so, in
                                                         # turn; then the cluster decides again
    cluster.submitted      # every job received, as the server read it (None: unreadable)
    cluster.jobs           # {(user, name): job}, the jobs the cluster holds
    cluster.stops          # (user, job, body) of every stop request received
    cluster.server.route("PUT", path, Reply.json(...))   # a scripted reply beats the cluster
    cluster.close()

The server keeps to OpenPAI's own rules: the routes of its generation and nothing else (404
NoApiError), a bearer token on every job route (401 UnauthorizedUserError), a login body of
`username`, `password` and an integer `expiration` of 60 to 604800 only (400
InvalidParametersError; unknown user 400 NoUserError, wrong password 400
IncorrectPasswordError), a job protocol checked before it is taken (400 InvalidProtocolError), one
job per name and user (409 ConflictJobError), `createdTime` in milliseconds since the epoch.

    platform = PaiPlatform(platform_server)
    platform.aisdk(cluster.entry())      # GET /get_aisdk
    platform.template()                  # GET /gen_project (TEMPLATE)
    platform.train_ids("t-1", "t-2")     # POST /create_train, in turn
    platform.earlier({"type": 1, ...})   # GET /get_url
    platform.stop(200)                   # POST /stop_json_train
"""

from __future__ import annotations

import copy
import itertools
import json
import re
import threading
import time
import urllib.parse
from typing import Dict, List, Optional, Tuple

import yaml

from tests.fakes.http import FakeServer, Reply, Request

# Refusals the cluster gives, as (HTTP status, body), for scripted submissions.
UNAUTHORIZED: Tuple[int, dict] = (401, {"code": "UnauthorizedUserError",
                                        "message": "Guest is not allowed to do this operation."})

MODERN = "modern"   # OpenPAI v1.1.0 and later
LEGACY = "legacy"   # OpenPAI v0.14.0 to v1.0.x
GENERATIONS = (MODERN, LEGACY)

# The job routes each generation has (the path below the server's prefix).
ROUTES = {
    MODERN: {"list": "/api/v2/jobs?username={user}",
             "job": "/api/v2/jobs/{user}~{job}",
             "stop": "/api/v2/jobs/{user}~{job}/executionType"},
    LEGACY: {"list": "/api/v2/user/{user}/jobs",
             "job": "/api/v2/user/{user}/jobs/{job}",
             "stop": "/api/v2/user/{user}/jobs/{job}/executionType"},
}

LIST_LIMIT = 5000
NOW = object()      # add_job: created at the time of the call
MIN_EXPIRATION, MAX_EXPIRATION = 60, 7 * 24 * 60 * 60
NAME = re.compile(r"^[a-zA-Z0-9_-]+$")


def conflict(message: str = "Job name t-1 already exists.") -> Tuple[int, dict]:
    return (409, {"code": "ConflictJobError", "message": message})


def segment(name: str) -> str:
    return urllib.parse.quote(name, safe="")


def route(generation: str, kind: str, user: str, job: str = "") -> str:
    """The request target of a job route, names encoded as the client sends them."""
    return ROUTES[generation][kind].format(user=segment(user), job=segment(job))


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


def _error(status: int, code: str, message: str) -> Reply:
    return Reply.json({"code": code, "message": message}, status=status)


def _is_int(value) -> bool:
    # The server's schema check takes a whole-number float (1024.0) for an integer.
    if isinstance(value, float):
        return value.is_integer()
    return isinstance(value, int) and not isinstance(value, bool)


def protocol_problem(job) -> Optional[str]:
    """What the server's protocol check finds wrong with `job`, or None."""
    if not isinstance(job, dict):
        return "The job protocol must be an object."
    if isinstance(job.get("protocolVersion"), bool) or job.get("protocolVersion") not in (2, "2"):
        return "protocolVersion should be equal to one of the allowed values: 2."
    name = job.get("name")
    if not isinstance(name, str) or not NAME.match(name):
        return "name should match pattern \"^[a-zA-Z0-9_-]+$\"."
    images = {p.get("name") for p in job.get("prerequisites") or []
              if isinstance(p, dict) and p.get("type") == "dockerimage"}
    roles = job.get("taskRoles")
    if not isinstance(roles, dict) or not roles:
        return "taskRoles should be a non-empty object."
    for role_name, role in roles.items():
        where = "taskRoles.%s" % role_name
        if not isinstance(role, dict):
            return "%s should be object." % where
        if not _is_int(role.get("instances")) or role["instances"] < 1:
            return "%s.instances should be integer >= 1." % where
        commands = role.get("commands")
        if not isinstance(commands, list) or not commands or \
                not all(isinstance(c, str) for c in commands):
            return "%s.commands should be a non-empty array of string." % where
        resources = role.get("resourcePerInstance")
        if not isinstance(resources, dict):
            return "%s.resourcePerInstance should be object." % where
        for key in ("cpu", "gpu", "memoryMB"):
            if not _is_int(resources.get(key)):
                return "%s.resourcePerInstance.%s should be integer." % (where, key)
        if role.get("dockerImage") not in images:
            return "%s.dockerImage %r is not a dockerimage prerequisite." % (
                where, role.get("dockerImage"))
    return None


class _ClusterServer(FakeServer):
    """The fake HTTP server, answering every request its scripted routes leave to `handler`."""

    def __init__(self, handler) -> None:
        self._handler = handler
        super().__init__()

    def _reply_for(self, request: Request) -> Reply:
        with self._lock:
            scripted = (request.method, request.path) in self._routes
            if not scripted:
                self.log.append(request)
        if scripted:
            return super()._reply_for(request)
        return self._handler(request)


class FakeCluster:
    def __init__(self, users: Optional[Dict[str, str]] = None, generation: str = MODERN,
                 prefix: str = "", admins: Tuple[str, ...] = ()) -> None:
        assert generation in GENERATIONS
        self.generation = generation
        self.prefix = prefix
        self.users = dict(users if users is not None else {"bob": "pai-pw"})
        self.admins = set(admins)
        self.tokens: Dict[str, str] = {}  # token -> user: issued by the login route or pre-issued
        self.jobs: Dict[Tuple[str, str], dict] = {}
        self.submitted: list = []
        self.stops: List[Tuple[str, str, object]] = []
        self._script: List[Tuple[int, dict]] = []
        self._order = itertools.count()
        self._lock = threading.Lock()
        self.server = _ClusterServer(self._handle)

    @property
    def url(self) -> str:
        """The cluster's REST address (pai_uri)."""
        return self.server.url + self.prefix

    def close(self) -> None:
        self.server.close()

    def entry(self, user: str = "bob", **extra) -> dict:
        """A cluster definition as the platform hands it out (before pai_uri and alias are set)."""
        entry = {"cluster_alias": "from-platform", "pai_uri": "http://unused.invalid",
                 "user": user, "password": self.users.get(user, "")}
        entry.update(extra)
        return entry

    def path(self, kind: str, user: str, job: str = "") -> str:
        """The target of a job route of this cluster's generation."""
        return self.prefix + route(self.generation, kind, user, job)

    def hits(self, generation: str) -> int:
        """Requests that went to the job routes of `generation`."""
        base = self.prefix + ("/api/v2/jobs" if generation == MODERN else "/api/v2/user/")
        return sum(1 for r in self.server.log
                   if r.path.startswith(base) and not (r.method == "POST" and r.path == base))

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
        path = request.path
        if self.prefix and not path.startswith(self.prefix + "/"):
            return self._no_api(request)
        parts = path[len(self.prefix):].split("/")[1:]
        names = [urllib.parse.unquote(p) for p in parts]
        method = request.method
        if parts[:2] != ["api", "v2"]:
            return self._no_api(request)
        rest, names = parts[2:], names[2:]
        if method == "POST" and rest == ["authn", "basic", "login"]:
            return self._login(request)
        if method == "POST" and rest == ["jobs"]:
            return self._authorised(request, self._submit)
        if self.generation == MODERN and rest[:1] == ["jobs"]:
            if method == "GET" and len(rest) == 1:
                user = request.query.get("username", [None])[0]
                return self._authorised(request, lambda r, caller: self._list(user))
            # "<user>~<job>", each decoded
            user, tilde, job = names[1].partition("~") if len(rest) >= 2 else ("", "", "")
            found = (user, job) if tilde else None
            if method == "GET" and len(rest) == 2:
                return self._authorised(request, lambda r, caller: self._status(found, names[1]))
            if method == "PUT" and len(rest) == 3 and rest[2] == "executionType":
                return self._authorised(
                    request, lambda r, caller: self._execute(r, caller, found, names[1]))
        if self.generation == LEGACY and rest[:1] == ["user"] and len(rest) >= 3 \
                and rest[2] == "jobs":
            user = names[1]
            if method == "GET" and len(rest) == 3:
                return self._authorised(request, lambda r, caller: self._list(user))
            if method == "GET" and len(rest) == 4:
                return self._authorised(
                    request, lambda r, caller: self._status((user, names[3]), names[3]))
            if method == "PUT" and len(rest) == 5 and rest[4] == "executionType":
                return self._authorised(
                    request, lambda r, caller: self._execute(r, caller, (user, names[3]), names[3]))
        return self._no_api(request)

    def _no_api(self, request: Request) -> Reply:
        return _error(404, "NoApiError", "The API %s could not be found." % request.path)

    def _authorised(self, request: Request, handler) -> Reply:
        auth = request.headers.get("Authorization", "")
        if not auth:
            return Reply.json(UNAUTHORIZED[1], status=401)
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        caller = self.tokens.get(token) if token else None
        if caller is None:
            return _error(401, "UnauthorizedUserError", "Your token is invalid.")
        with self._lock:
            return handler(request, caller)

    # Handlers --------------------------------------------------------------------------------
    def _login(self, request: Request) -> Reply:
        try:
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
            token = "cluster-token-%d" % (len(self.tokens) + 1)
            self.tokens[token] = user
        return Reply.json({"user": user, "token": token, "admin": user in self.admins})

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
        problem = protocol_problem(job)
        if problem:
            return _error(400, "InvalidProtocolError", problem)
        name = job["name"]
        if (caller, name) in self.jobs:
            return _error(409, "ConflictJobError", "Job name %s already exists." % name)
        vc = (job.get("defaults") or {}).get("virtualCluster", "default")
        self._store(caller, name, "WAITING", NOW, {"virtualCluster": vc})
        if self.generation == MODERN:
            return Reply.json({"status": 202, "message": "Update job %s for user %s successfully."
                               % (name, caller)}, status=202)
        return Reply.json({"message": "update job %s successfully" % name}, status=202)

    @staticmethod
    def _record(job: dict) -> dict:
        return {k: v for k, v in job.items() if not k.startswith("_")}

    def _list(self, user: Optional[str]) -> Reply:
        jobs = [j for (u, _), j in self.jobs.items() if user is None or u == user]
        jobs.sort(key=lambda j: j["_order"], reverse=True)   # newest submission first
        return Reply.json([self._record(j) for j in jobs[:LIST_LIMIT]])

    def _missing(self, key, shown: str) -> Reply:
        name = "%s~%s" % key if key and self.generation == MODERN else shown
        return _error(404, "NoJobError", "Job %s is not found." % name)

    def _status(self, key, shown: str) -> Reply:
        job = self.jobs.get(tuple(key)) if key else None
        if job is None:
            return self._missing(key, shown)
        status = {k: v for k, v in self._record(job).items() if k != "name"}
        return Reply.json({"name": job["name"], "jobStatus": status, "taskRoles": {}})

    def _execute(self, request: Request, caller: str, key, shown: str) -> Reply:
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
            return self._missing(key, shown)
        if caller != user and caller not in self.admins:
            return _error(403, "ForbiddenUserError",
                          "User %s is not allowed to do this operation." % caller)
        job["executionType"] = body["value"]
        if body["value"] == "STOP":
            job["state"] = job["subState"] = "STOPPED"
        if self.generation == MODERN:
            return Reply.json({"status": 202, "message": "Execute job %s~%s successfully."
                               % (user, name)}, status=202)
        return Reply.json({"message": "execute job %s successfully" % name}, status=202)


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
