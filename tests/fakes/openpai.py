"""A fake OpenPAI cluster (its v2 job REST interface) and the platform's cluster endpoints,
on top of the fake HTTP server.

    cluster = FakeCluster(cluster_server, users={"bob": "pai-pw"})
    cluster.script_submits(UNAUTHORIZED, UNAUTHORIZED, ACCEPTED)   # replies in turn, last repeats
    cluster.set_jobs("bob", [{"name": "t1", "state": "RUNNING", "createdTime": 0}])
    cluster.set_job("bob", "t1", {"name": "t1", "jobStatus": {...}})   # None: NoJobError
    cluster.submitted          # job descriptions received, decoded
    cluster.stops              # (user, job, body) of every stop received

    platform = PaiPlatform(platform_server)
    platform.aisdk(cluster.entry())      # GET /get_aisdk
    platform.template()                  # GET /gen_project (TEMPLATE)
    platform.train_ids("t-1", "t-2")     # POST /create_train, in turn
    platform.earlier({"type": 1, ...})   # GET /get_url
    platform.stop(200)                   # POST /stop_json_train
"""

from __future__ import annotations

import copy
import json
import urllib.parse
from typing import Dict, List, Optional, Tuple

from tests.fakes.http import FakeServer, Reply, Request

# Scripted submission replies: (HTTP status, body).
ACCEPTED: Tuple[int, dict] = (202, {})
UNAUTHORIZED: Tuple[int, dict] = (401, {"code": "UnauthorizedUserError",
                                        "message": "Guest is not allowed to do this operation."})


def conflict(message: str = "Job name t-1 already exists.") -> Tuple[int, dict]:
    return (409, {"code": "ConflictJobError", "message": message})


def refused(status: int, message: str, code: Optional[str] = None) -> Tuple[int, dict]:
    body = {"message": message}
    if code is not None:
        body = {"code": code, "message": message}
    return (status, body)


def segment(name: str) -> str:
    return urllib.parse.quote(name, safe="")


class FakeCluster:
    def __init__(self, server: FakeServer, users: Optional[Dict[str, str]] = None) -> None:
        self.server = server
        self.users = dict(users if users is not None else {"bob": "pai-pw"})
        self.tokens: Dict[str, str] = {}  # issued token -> user
        self.submitted: List[dict] = []
        self.stops: List[Tuple[str, str, dict]] = []
        self._script: List[Tuple[int, dict]] = [ACCEPTED]
        self._turn = 0
        server.route("POST", "/api/v2/authn/basic/login", self._login)
        server.route("POST", "/api/v2/jobs", self._submit)

    @property
    def url(self) -> str:
        return self.server.url

    def entry(self, user: str = "bob", **extra) -> dict:
        """A cluster definition as the platform hands it out (before pai_uri and alias are set)."""
        entry = {"cluster_alias": "from-platform", "pai_uri": "http://unused.invalid",
                 "user": user, "password": self.users.get(user, "")}
        entry.update(extra)
        return entry

    # Scripts ---------------------------------------------------------------------------------
    def script_submits(self, *replies: Tuple[int, dict]) -> None:
        self._script = list(replies)
        self._turn = 0

    def refuse_user(self, times: int) -> None:
        """UnauthorizedUserError `times` times, then accepted."""
        self.script_submits(*([UNAUTHORIZED] * times + [ACCEPTED]))

    def set_jobs(self, user: str, jobs: list) -> None:
        path = "/api/v2/user/%s/jobs" % segment(user)
        self.server.route("GET", path, self._authorised(lambda r: Reply.json(jobs)))

    def set_job(self, user: str, name: str, record: Optional[dict]) -> None:
        path = "/api/v2/user/%s/jobs/%s" % (segment(user), segment(name))
        if record is None:
            reply = Reply.json({"code": "NoJobError", "message": "Job %s is not found." % name},
                               status=404)
        else:
            reply = Reply.json(record)
        self.server.route("GET", path, self._authorised(lambda r: reply))

    def set_stop(self, user: str, name: str, body: Optional[dict] = None, status: int = 202) -> None:
        path = "/api/v2/user/%s/jobs/%s/executionType" % (segment(user), segment(name))
        answer = body if body is not None else {"message": "execute job %s successfully" % name}

        def stop(request: Request) -> Reply:
            self.stops.append((user, name, request.json))
            return Reply.json(answer, status=status)

        self.server.route("PUT", path, self._authorised(stop))

    # Handlers --------------------------------------------------------------------------------
    def _user_of(self, request: Request) -> Optional[str]:
        auth = request.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return None
        return self.tokens.get(auth[len("Bearer "):])

    def _authorised(self, handler):
        def wrapped(request: Request) -> Reply:
            if self._user_of(request) is None:
                return Reply.json(UNAUTHORIZED[1], status=401)
            return handler(request)
        return wrapped

    def _login(self, request: Request) -> Reply:
        body = request.json
        user = body.get("username")
        if user not in self.users or self.users[user] != body.get("password"):
            return Reply.json({"code": "InvalidCredentialsError",
                               "message": "Invalid user name or password."}, status=401)
        token = "cluster-token-%d" % (len(self.tokens) + 1)
        self.tokens[token] = user
        return Reply.json({"user": user, "token": token, "admin": False})

    def _submit(self, request: Request) -> Reply:
        if self._user_of(request) is None:
            return Reply.json(UNAUTHORIZED[1], status=401)
        self.submitted.append(json.loads(request.body.decode("utf-8")))
        status, body = self._script[min(self._turn, len(self._script) - 1)]
        self._turn += 1
        if not body and status == 202:
            return Reply(status=202)
        return Reply.json(body, status=status)


# The platform's job template: every path the fill sets, each with an old value, and fields
# the fill leaves alone.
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
