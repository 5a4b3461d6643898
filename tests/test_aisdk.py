import html
import html.entities
import http.client
import json
import os
import random
import re
import stat
import subprocess
import sys
import threading
import time
import traceback
import unicodedata
import urllib.parse

import pytest
import requests
import urllib3

from tavro import aisdk
from tests.fakes.http import FakeServer, Reply
from tests.fakes.openpai import (BODY_LIMIT, ECHO_FORMS, LEGACY, MIXED_PASSWORD, MODERN,
                                 ODD_PASSWORD, RELEASES, TOKEN_LIFE, UNAUTHORIZED, V1_JOBS,
                                 FakeCluster, echo_page, login_answer, route, spelled, valid_job)


@pytest.fixture
def clusters():
    """Makes fake clusters (FakeCluster's arguments), closed after the test."""
    made = []

    def make(**kw):
        kw.setdefault("users", {"bob": "pai-pw", "a b/c": "pw2"})
        made.append(FakeCluster(**kw))
        return made[-1]

    yield make
    for cluster in made:
        cluster.close()


@pytest.fixture
def cluster(clusters):
    return clusters()


@pytest.fixture(params=list(RELEASES))
def any_cluster(request, clusters):
    """A cluster of each release."""
    return clusters(release=request.param)


def entry(cluster, alias="main", **extra):
    e = cluster.entry(**extra)
    e.update(pai_uri=cluster.url, cluster_alias=alias)
    return e


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


# Store -------------------------------------------------------------------------------------

def test_default_store_is_owner_only_in_the_data_folder(home):
    aisdk.ClusterList().load().add({"cluster_alias": "a", "pai_uri": "http://x",
                                    "password": "secret"}).save()
    path = home / ".tavro" / "clusters.json"
    assert json.loads(path.read_text()) == [{"cluster_alias": "a", "pai_uri": "http://x",
                                             "password": "secret"}]
    assert mode_of(path) == 0o600
    assert sorted(os.listdir(path.parent)) == ["clusters.json"]


def test_override_path_keeps_the_data_folder_untouched(home, tmp_path, monkeypatch):
    target = tmp_path / "elsewhere.json"
    target.write_text("[]")
    os.chmod(target, 0o644)
    monkeypatch.setenv("TAVRO_CLUSTER_LIST", str(target))
    aisdk.ClusterList().load().add({"cluster_alias": "a", "pai_uri": "http://x"}).save()
    assert mode_of(target) == 0o600
    assert json.loads(target.read_text())[0]["cluster_alias"] == "a"
    assert not (home / ".tavro").exists()


def test_delete_add_and_reload_keep_other_aliases(tmp_path, monkeypatch):
    monkeypatch.setenv("TAVRO_CLUSTER_LIST", str(tmp_path / "c.json"))
    lst = aisdk.ClusterList().load()
    assert lst.clusters == []
    assert lst.delete("nothing") is None          # no entry: no failure
    lst.add({"cluster_alias": "a", "pai_uri": "http://a1"})
    lst.add({"cluster_alias": "b", "pai_uri": "http://b"}).save()
    again = aisdk.ClusterList().load()
    again.delete("a")
    again.add({"cluster_alias": "a", "pai_uri": "http://a2"})
    again.add({"cluster_alias": "b", "pai_uri": "http://b2"}).save()   # same alias replaces
    stored = aisdk.ClusterList().load().clusters
    assert stored == [{"cluster_alias": "b", "pai_uri": "http://b2"},
                      {"cluster_alias": "a", "pai_uri": "http://a2"}]


@pytest.mark.parametrize("content, fragment", [
    ("{not json", "not valid JSON"),
    ('{"a": 1}', "list of clusters"),
    ('[{"pai_uri": "http://x"}]', "cluster_alias"),
    (b'[{"cluster_alias": "\xff"}]', "UTF-8"),
])
def test_broken_store_is_reported_and_left_alone(tmp_path, monkeypatch, content, fragment):
    path = tmp_path / "c.json"
    content = content if isinstance(content, bytes) else content.encode("utf-8")
    path.write_bytes(content)
    monkeypatch.setenv("TAVRO_CLUSTER_LIST", str(path))
    with pytest.raises(ValueError, match=fragment) as info:
        aisdk.ClusterList().load()
    assert str(path) in str(info.value)
    assert path.read_bytes() == content


@pytest.mark.parametrize("cluster, error", [
    (["not", "a mapping"], TypeError),
    ({"pai_uri": "http://x"}, ValueError),
    ({"cluster_alias": "a"}, ValueError),
    ({"cluster_alias": "", "pai_uri": "http://x"}, ValueError),
])
def test_add_refuses_entries_without_alias_or_address(tmp_path, monkeypatch, cluster, error):
    monkeypatch.setenv("TAVRO_CLUSTER_LIST", str(tmp_path / "c.json"))
    with pytest.raises(error):
        aisdk.ClusterList().load().add(cluster)


def test_get_client_of_unknown_alias(tmp_path, monkeypatch):
    monkeypatch.setenv("TAVRO_CLUSTER_LIST", str(tmp_path / "c.json"))
    with pytest.raises(KeyError, match="nope"):
        aisdk.ClusterList().load().get_client("nope")


# Client ------------------------------------------------------------------------------------

def client_for(cluster, tmp_path, monkeypatch, **extra):
    monkeypatch.setenv("TAVRO_CLUSTER_LIST", str(tmp_path / "c.json"))
    lst = aisdk.ClusterList().load()
    lst.add(entry(cluster, **extra)).save()
    return lst.get_client("main")


def paths(cluster):
    return [r.path for r in cluster.server.log]


def test_submit_logs_in_and_reports_the_cluster_answer(cluster, tmp_path, monkeypatch):
    client = client_for(cluster, tmp_path, monkeypatch)
    job = valid_job("x", extras={"note": "训练"}, defaults={"virtualCluster": "vc1"})
    first = client.rest_api_submit(job)
    assert (first.status_code, first.json()) == (202, {
        "status": 202, "message": "Update job x for user bob successfully."})
    assert client.rest_api_submit(job).json() == {"status": 409, "code": "ConflictJobError",
                                                  "message": "Job name x already exists."}
    assert cluster.submitted == [job, job]
    # The cluster is asked what it serves, without a token, before the one login.
    assert paths(cluster) == ["/api/v2/info", "/api/v2/authn/basic/login", "/api/v2/jobs",
                              "/api/v2/jobs"]
    probe, login = cluster.server.log[:2]
    assert "Authorization" not in probe.headers
    assert set(login.json) == {"username", "password", "expiration"}
    assert (login.json["username"], login.json["password"]) == ("bob", "pai-pw")
    assert type(login.json["expiration"]) is int and 60 <= login.json["expiration"] <= 604800
    submit = cluster.server.requests("/api/v2/jobs")[0]
    assert submit.headers["Authorization"] == "Bearer cluster-token-1"
    assert submit.headers["Content-Type"] == "text/yaml"


def test_the_job_reaches_the_cluster_unchanged(cluster, tmp_path, monkeypatch):
    # Texts that JSON leaves bare but YAML reads as line breaks or refuses outright.
    odd = "a\x7fb\x85c\x9fd\u2028e\u2029f\ufeffg\ufffeh\uffff i\ud800j 训练 😀 \"q\" \\ 'x'"
    job = valid_job("odd", extras={"text": odd, "numbers": [0, -1, 2.5, 10 ** 20, None, True]})
    job["taskRoles"]["taskrole"]["commands"] = ["echo " + odd]
    client = client_for(cluster, tmp_path, monkeypatch)
    assert client.rest_api_submit(job).json()["status"] == 202
    assert cluster.submitted == [job]


def test_a_job_over_the_body_limit_gets_the_cluster_refusal(cluster, tmp_path, monkeypatch):
    client = client_for(cluster, tmp_path, monkeypatch)
    reply = client.rest_api_submit(valid_job(extras={"blob": "x" * BODY_LIMIT}))
    assert (reply.status_code, reply.json()) == (413, {"status": 413,
                                                       "message": "request entity too large"})
    assert cluster.jobs == {}


def expire(cluster, client):
    cluster.pass_time(TOKEN_LIFE + 1)


def revoke(cluster, client):
    cluster.revoke("cluster-token-1")


OPERATIONS = {
    "submit": lambda c: c.rest_api_submit(valid_job("t-2")).json()["status"],
    "list": lambda c: [r["name"] for r in c.rest_api_job_list()],
    "status": lambda c: c.rest_api_job_info("t-1")["jobStatus"]["state"],
    "stop": lambda c: c.rest_api_execute_job("t-1")["message"],
}
RENEWED = {"submit": 202, "list": ["t-1"], "status": "RUNNING",
           "stop": "Execute job bob~t-1 successfully."}


@pytest.mark.parametrize("lapse", [expire, revoke])
@pytest.mark.parametrize("operation", list(OPERATIONS))
def test_a_lapsed_login_token_is_renewed_once(cluster, tmp_path, monkeypatch, lapse, operation):
    cluster.add_job("bob", "t-1")
    client = client_for(cluster, tmp_path, monkeypatch)
    client.rest_api_job_list()                  # logs in
    lapse(cluster, client)
    assert OPERATIONS[operation](client) == RENEWED[operation]
    client.rest_api_job_list()                  # the renewed token is kept
    login = "/api/v2/authn/basic/login"
    assert paths(cluster).count(login) == 2 and paths(cluster).count("/api/v2/info") == 1
    tokens = [r.headers.get("Authorization") for r in cluster.server.log if r.path != login][1:]
    assert tokens == ["Bearer cluster-token-1"] * 2 + ["Bearer cluster-token-2"] * 2


def test_a_token_refused_again_is_the_answer(cluster, tmp_path, monkeypatch):
    client = client_for(cluster, tmp_path, monkeypatch)
    cluster.script_submits(UNAUTHORIZED, UNAUTHORIZED, UNAUTHORIZED)
    assert client.rest_api_submit(valid_job()).json() == dict(UNAUTHORIZED[1], status=401)
    assert len(cluster.submitted) == 2          # sent, logged in again, sent once more
    # The refused token was dropped: the next call logs in, and renews once more.
    assert client.rest_api_submit(valid_job()).json()["status"] == 202
    assert paths(cluster).count("/api/v2/authn/basic/login") == 4
    assert len(cluster.submitted) == 4


@pytest.mark.parametrize("given, refusal", [
    ("token", UNAUTHORIZED),                    # the entry's own token is never renewed
    (None, (429, {"code": "TooManyRequestsError", "message": "slow down"})),
    (None, (401, {"code": "InvalidTokenError", "message": "other"})),
])
def test_no_renewal_for_other_refusals(cluster, tmp_path, monkeypatch, given, refusal):
    extra = {"token": cluster.issue("bob"), "password": None} if given else {}
    client = client_for(cluster, tmp_path, monkeypatch, **extra)
    cluster.script_submits(refusal)
    assert client.rest_api_submit(valid_job()).json() == dict(refusal[1], status=refusal[0])
    assert len(cluster.submitted) == 1
    assert paths(cluster).count("/api/v2/authn/basic/login") == (0 if given else 1)


def test_a_given_token_is_used_without_login(cluster, tmp_path, monkeypatch):
    cluster.tokens["fixed"] = "bob"
    client = client_for(cluster, tmp_path, monkeypatch, token="fixed", password=None)
    assert client.rest_api_submit(valid_job()).json()["status"] == 202
    assert client.rest_api_job_list()[0]["name"] == "t-1"
    # A submission needs no route: the cluster is asked only for the list.
    assert paths(cluster) == ["/api/v2/jobs", "/api/v2/info", "/api/v2/jobs"]


def test_a_refusal_without_json_keeps_its_text(tmp_path, monkeypatch):
    server = FakeServer()
    try:
        server.route("POST", "/api/v2/jobs", Reply.text("bad gateway", status=502))
        monkeypatch.setenv("TAVRO_CLUSTER_LIST", str(tmp_path / "c.json"))
        lst = aisdk.ClusterList().load()
        lst.add({"cluster_alias": "m", "pai_uri": server.url + "/", "token": "entry-token"})
        answer = lst.get_client("m").rest_api_submit({}).json()
    finally:
        server.close()
    assert answer == {"status": 502, "message": "bad gateway"}


# (password, the page, what the kit shows): a refusal that is no JSON is masked as the cluster
# sent it, then stripped, so a password with white space at an edge is found whole at the very
# start or end of the page.
EDGED = [
    (" hunter2-Pw", "{} was refused", "*** was refused"),
    ("hunter2-Pw\xa0", "refused: {}", "refused: ***"),
    ("\thunter2-Pw", "{}\n", "***"),
    ("hunter2-Pw\u2028", " \n refused {}", "refused ***"),
    ("\x1chunter2-Pw", "{} refused", "*** refused"),
    ("\u3000hunter2-Pw ", "{}", "***"),
]


@pytest.mark.parametrize("password, page, shown", EDGED)
def test_a_refusal_without_json_is_masked_before_it_is_stripped(clusters, tmp_path, monkeypatch,
                                                                password, page, shown):
    cluster = clusters(users={"bob": password})
    text = page.format(password)
    cluster.server.route("POST", "/api/v2/jobs", Reply.text(text, status=400))
    cluster.server.route("PUT", cluster.path("stop", "bob", "t-1"), Reply.text(text, status=404))
    client = client_for(cluster, tmp_path, monkeypatch)
    assert client.rest_api_submit(valid_job()).json() == {"status": 400, "message": shown}
    assert client.rest_api_execute_job("t-1") == {"status": 404, "message": shown}
    cluster.server.route("POST", LOGIN, Reply.text(text, status=400))
    refused = aisdk.Client(entry(cluster)).rest_api_submit(valid_job())
    assert refused.json() == {"status": 400, "message": shown}


@pytest.mark.parametrize("change, problem", [
    (dict(name="t.1"), "name"),
    (dict(name="训练"), "name"),
    (dict(name="t-1\n"), "name"),
    (dict(name="t" * 256), "255"),
    (dict(protocolVersion=1), "protocolVersion"),
    (dict(type="service"), "type"),
    (dict(taskRoles={}), "taskRoles"),
    (dict(prerequisites=[]), "dockerImage"),
    (dict(prerequisites=[{"type": "dockerimage", "name": "image"}]), "uri"),
    (dict(jobRetryCount=-1), "jobRetryCount"),
    (dict(owner="bob"), "owner"),
    ({"cpu": "4"}, "cpu"),
    ({"gpu": 1.5}, "gpu"),
    ({"memoryMB": "1024"}, "memoryMB"),
    ({"shm": 64}, "shm"),
    ({"commands": "python main.py"}, "commands"),
    ({"instances": 0}, "instances"),
    ({"env": {}}, "env"),
    ({"role": "2nd"}, "2nd"),
])
def test_jobs_the_cluster_refuses_come_back_with_its_message(cluster, tmp_path, monkeypatch,
                                                              change, problem):
    job = valid_job()
    role = job["taskRoles"]["taskrole"]
    for key, value in change.items():
        if key in ("cpu", "gpu", "memoryMB", "shm"):
            role["resourcePerInstance"][key] = value
        elif key == "role":
            job["taskRoles"] = {value: job["taskRoles"]["taskrole"]}
        elif key in ("instances", "commands", "env"):
            role[key] = value
        else:
            job[key] = value
    client = client_for(cluster, tmp_path, monkeypatch)
    reply = client.rest_api_submit(job)
    answer = reply.json()
    assert (reply.status_code, answer["status"], answer["code"]) == (400, 400,
                                                                     "InvalidProtocolError")
    assert problem in answer["message"]
    assert cluster.jobs == {}


@pytest.mark.parametrize("release, change", [
    ("v1.8", {"memoryMB": 1024}),
    ("v1.8", {"memoryMB": 1024.0}),             # a whole-number float is an integer there
    ("v1.8", {"instances": None}),              # no instances: one
    ("v1.8", {"jobRetryCount": 0}),
    ("v0.17-yarn", {"name": "t" * 256}),        # long names only from v1.0.0
])
def test_jobs_the_cluster_takes(clusters, tmp_path, monkeypatch, release, change):
    cluster = clusters(release=release)
    job = valid_job(change.get("name", "t-1"))
    role = job["taskRoles"]["taskrole"]
    if "memoryMB" in change:
        role["resourcePerInstance"]["memoryMB"] = change["memoryMB"]
    if "instances" in change:
        del role["instances"]
    if "jobRetryCount" in change:
        job["jobRetryCount"] = change["jobRetryCount"]
    reply = client_for(cluster, tmp_path, monkeypatch).rest_api_submit(job)
    assert reply.status_code == 202 and len(cluster.jobs) == 1


REFUSED_LOGINS = [
    # (user, password, login reply scripted or None, status, code, message)
    ("carol-rare", "s3cret-pw", None, 400, "NoUserError", "User *** is not found."),
    ("bob", "s3cret-pw", None, 400, "IncorrectPasswordError", "Password is incorrect."),
    ("bob", "s3cret-pw", Reply.json({"code": "UnauthorizedUserError",
                                     "message": "bob may not log in with s3cret-pw"}, status=401),
     401, "UnauthorizedUserError", "*** may not log in with ***"),
    # Whatever field of the refusal carries them, the name and password do not come back.
    ("bob", "s3cret-pw", Reply.json({"code": "bob:s3cret-pw", "message": "no"}, status=400),
     400, "***:***", "no"),
]


@pytest.mark.parametrize("user, password, scripted, status, code, message", REFUSED_LOGINS)
def test_a_refused_login_is_the_submission_answer_and_an_error_elsewhere(
        cluster, tmp_path, monkeypatch, user, password, scripted, status, code, message):
    if scripted is not None:
        cluster.server.route("POST", "/api/v2/authn/basic/login", scripted)
    client = client_for(cluster, tmp_path, monkeypatch, user=user, password=password)
    reply = client.rest_api_submit(valid_job())
    assert reply.status_code == status
    assert reply.json() == {"status": status, "code": code, "message": message}
    assert cluster.submitted == []
    for call in (lambda: client.rest_api_job_list(),
                 lambda: client.rest_api_job_info("t-1"),
                 lambda: client.rest_api_execute_job("t-1")):
        with pytest.raises(requests.HTTPError) as info:
            call()
        text = str(info.value)
        assert code in text and "s3cret" not in text and user not in text.replace("***", "")
    # One probe; each call asked for a token once; nothing else reached the cluster.
    assert paths(cluster) == ["/api/v2/info"] + ["/api/v2/authn/basic/login"] * 4


@pytest.mark.parametrize("release", ["v1.8", "v1.0-yarn", "v0.17-k8s", "v0.14"])
def test_a_cluster_without_password_login_wants_a_token(clusters, tmp_path, monkeypatch,
                                                        release):
    cluster = clusters(release=release, oidc=True)
    cluster.add_job("bob", "t-1")
    client = client_for(cluster, tmp_path, monkeypatch)
    reply = client.rest_api_submit(valid_job())
    answer = reply.json()
    assert (reply.status_code, answer["status"], answer["code"]) == (404, 404, "NoApiError")
    text = answer["message"]
    assert "password" in text and "token" in text and "pai-pw" not in text
    for call in (client.rest_api_job_list, lambda: client.rest_api_job_info("t-1"),
                 lambda: client.rest_api_execute_job("t-1")):
        with pytest.raises(requests.HTTPError, match=re.escape(text)):
            call()
    # A release that says so is never sent the password; an older one is asked once: its
    # missing login route is remembered for the client's life.
    logins = [r for r in cluster.server.log if "/login" in r.path]
    assert len(logins) == (0 if cluster.release.version >= (1, 0) else 1)
    assert all(r.path == "/api/v1/authn/basic/login" for r in logins)
    assert cluster.submitted == [] and cluster.stops == []
    # Its token is all the client needs there.
    token = client_for(cluster, tmp_path, monkeypatch, token=cluster.issue("bob"))
    assert [r["name"] for r in token.rest_api_job_list()] == ["t-1"]


@pytest.mark.parametrize("release", list(RELEASES))
@pytest.mark.parametrize("user, job", [("bob", "t-1"), ("a b/c", "x?y#z ~%2F")])
def test_names_travel_as_one_path_segment(clusters, tmp_path, monkeypatch, release, user, job):
    cluster = clusters(release=release)
    cluster.add_job(user, job)
    client = client_for(cluster, tmp_path, monkeypatch, user=user, token=cluster.issue(user))
    assert [r["name"] for r in client.rest_api_job_list()] == [job]
    assert client.rest_api_job_info(user=user, job_name=job)["name"] == job
    if cluster.release.launcher == "k8s":
        stopped = {"status": 202, "message": "Execute job %s~%s successfully." % (user, job)}
    else:
        stopped = {"message": "execute job %s~%s successfully" % (user, job)}
    assert client.rest_api_execute_job(job_name=job) == stopped
    assert cluster.stops == [(user, job, {"value": "STOP"})]
    family = cluster.release.kit_routes
    assert [r.target for r in cluster.server.log] == ["/api/v2/info"] + [
        route(family, kind, user, job) for kind in ("list", "job", "stop")]


@pytest.mark.parametrize("release", list(RELEASES))
def test_one_probe_per_client_and_only_routes_the_release_has(clusters, tmp_path, monkeypatch,
                                                              release):
    cluster = clusters(release=release)
    cluster.add_job("bob", "t-1")
    first = client_for(cluster, tmp_path, monkeypatch)
    assert first.rest_api_job_info("gone")["code"] == "NoJobError"
    assert [r["name"] for r in first.rest_api_job_list()] == ["t-1"]
    assert "successfully" in first.rest_api_execute_job("t-1")["message"]
    assert first.rest_api_submit(valid_job("t-2")).status_code == 202
    second = aisdk.ClusterList().load().get_client("main")
    assert second.rest_api_job_info("t-1")["jobStatus"]["state"] == "STOPPED"
    assert cluster.server.hits("/api/v2/info") == 2
    login = "/api/v2" if cluster.release.version >= (1, 0) else "/api/v1"
    assert cluster.server.hits(login + "/authn/basic/login") == 2
    families = {MODERN: 0, V1_JOBS: 0, LEGACY: 0}
    families[cluster.release.kit_routes] = 4
    assert {f: cluster.hits(f) for f in families} == families
    # The only "no such route" is an older release's answer to the probe.
    assert cluster.no_api() == (["/api/v2/info"] * 2 if cluster.release.version < (1, 0) else [])


def test_a_probe_answer_that_tells_nothing_is_asked_again(cluster, tmp_path, monkeypatch):
    cluster.add_job("bob", "t-1")
    info = requests.get(cluster.url + "/api/v2/info", timeout=10).json()
    cluster.server.log.clear()
    cluster.server.route("GET", "/api/v2/info", [
        Reply.text("busy", status=503), Reply(drop=True), Reply.json({"name": "no launcher"}),
        Reply.json(info)])
    client = client_for(cluster, tmp_path, monkeypatch)
    for _ in range(5):
        assert [r["name"] for r in client.rest_api_job_list()] == ["t-1"]
    # Until an answer is kept: every call asks, logs in at the route every release has
    # (once: the token is kept) and takes the newer job routes.
    assert paths(cluster) == [
        "/api/v2/info", "/api/v1/authn/basic/login", "/api/v2/jobs",
        "/api/v2/info", "/api/v2/jobs",
        "/api/v2/info", "/api/v2/jobs",
        "/api/v2/info", "/api/v2/jobs",
        "/api/v2/jobs"]


@pytest.mark.parametrize("release", list(RELEASES))
def test_an_unknown_job_is_an_answer(clusters, tmp_path, monkeypatch, release):
    cluster = clusters(release=release)
    client = client_for(cluster, tmp_path, monkeypatch)
    assert client.rest_api_job_info(user="bob", job_name="gone")["code"] == "NoJobError"
    stop = client.rest_api_execute_job("gone")
    assert stop["code"] == ("NoJobError" if cluster.release.launcher == "k8s" else "UnknownError")
    assert client.rest_api_job_list() == []


def test_a_stop_answered_404_without_json_is_the_answer(cluster, tmp_path, monkeypatch):
    cluster.server.route("PUT", cluster.path("stop", "bob", "t-1"), Reply.text("gone", status=404))
    client = client_for(cluster, tmp_path, monkeypatch)
    assert client.rest_api_execute_job("t-1") == {"status": 404, "message": "gone"}


FORBIDDEN = {"code": "ForbiddenUserError", "message": "User bob may not, pai-pw"}
GONE = {"code": "NoJobError", "message": "Job t-1 is not found."}


@pytest.mark.parametrize("kind, reply, refusal", [
    # The status: the job, or the cluster's word that it has none; every other answer raises.
    ("job", Reply.json(GONE, status=404), None),
    ("job", Reply.json(UNAUTHORIZED[1], status=401), "401 UnauthorizedUserError Guest is not"),
    ("job", Reply.json(FORBIDDEN, status=403), "403 ForbiddenUserError User *** may not, ***"),
    ("job", Reply.json({"code": "NoApiError", "message": "x"}, status=404), "404 NoApiError x"),
    ("job", Reply.json({"message": "boom"}, status=500), "500 boom"),
    ("job", Reply.text("", status=502), "502 Bad Gateway"),
    # The stop: any 404 is its answer; every other refusal raises.
    ("stop", Reply.json({"code": "UnknownError", "message": "no"}, status=404), None),
    ("stop", Reply.json(UNAUTHORIZED[1], status=401), "401 UnauthorizedUserError Guest is not"),
    ("stop", Reply.json(FORBIDDEN, status=403), "403 ForbiddenUserError User *** may not, ***"),
    ("stop", Reply.json({"message": "boom"}, status=500), "500 boom"),
])
def test_refusals_of_a_status_or_a_stop_are_errors(cluster, tmp_path, monkeypatch, kind, reply,
                                                   refusal):
    method = "GET" if kind == "job" else "PUT"
    cluster.server.route(method, cluster.path(kind, "bob", "t-1"), reply)
    client = client_for(cluster, tmp_path, monkeypatch)
    call = client.rest_api_job_info if kind == "job" else client.rest_api_execute_job
    if refusal is None:
        assert call("t-1") == json.loads(reply.body)
        return
    with pytest.raises(requests.HTTPError) as info:
        call("t-1")
    what = "the job status" if kind == "job" else "the stop"
    assert str(info.value).startswith("the cluster refused %s: %s" % (what, refusal))
    assert "pai-pw" not in str(info.value)


def test_the_job_list_keeps_the_cluster_order(any_cluster, tmp_path, monkeypatch):
    for name in ("old", "mid", "new"):
        any_cluster.add_job("bob", name)
    any_cluster.add_job("carol", "other")       # listed too where the server ignores the filter
    client = client_for(any_cluster, tmp_path, monkeypatch)
    assert [r["name"] for r in client.rest_api_job_list()] == ["new", "mid", "old"]


@pytest.mark.parametrize("created, seconds", [
    (1577836800123, 1577836800),
    (1577836800999, 1577836800),
    (1577836800999.75, 1577836800),
    (999, 0),
    (-1, -1),
    (None, None),
    ("1577836800123", "1577836800123"),
    (True, True),
])
def test_created_time_comes_in_whole_seconds(any_cluster, tmp_path, monkeypatch, created,
                                             seconds):
    any_cluster.add_job("bob", "t-1", created=created)
    client = client_for(any_cluster, tmp_path, monkeypatch)
    [record] = client.rest_api_job_list()
    status = client.rest_api_job_info("t-1")["jobStatus"]
    for value in (record["createdTime"], status["createdTime"]):
        assert value == seconds and type(value) is type(seconds)
    assert status["state"] == "RUNNING" and status["username"] == "bob"


MISSING = object()


@pytest.mark.parametrize("created, submitted, seconds", [
    (None, 1577836800123, 1577836800),          # just submitted (v1.2.0 on)
    (MISSING, 1577836800123.5, 1577836800),
    (5000, 1577836800123, 5),                   # a start time wins
    (None, None, None),
    (None, "1577836800123", None),
    (None, True, None),
    (None, float("nan"), None),
    (MISSING, MISSING, MISSING),
])
def test_a_job_without_created_time_takes_its_submission_time(cluster, tmp_path, monkeypatch,
                                                              created, submitted, seconds):
    record = {"name": "t-1", "username": "bob", "state": "WAITING"}
    for key, value in (("createdTime", created), ("submissionTime", submitted)):
        if value is not MISSING:
            record[key] = value
    status = {k: v for k, v in record.items() if k != "name"}
    cluster.server.route("GET", "/api/v2/jobs", Reply.json([record]))
    cluster.server.route("GET", "/api/v2/jobs/bob~t-1",
                         Reply.json({"name": "t-1", "jobStatus": status}))
    client = client_for(cluster, tmp_path, monkeypatch)
    [listed] = client.rest_api_job_list()
    shown = client.rest_api_job_info("t-1")["jobStatus"]
    for value in (listed.get("createdTime", MISSING), shown.get("createdTime", MISSING)):
        assert value is seconds if seconds in (None, MISSING) else (
            value == seconds and type(value) is int)


def test_a_waiting_job_on_the_current_line(cluster, tmp_path, monkeypatch):
    client = client_for(cluster, tmp_path, monkeypatch)
    client.rest_api_submit(valid_job())
    held = cluster.jobs[("bob", "t-1")]["createdTime"]
    raw = requests.get(cluster.url + "/api/v2/jobs?username=bob", timeout=10,
                       headers={"Authorization": "Bearer cluster-token-1"}).json()
    assert (raw[0]["createdTime"], raw[0]["submissionTime"]) == (None, held)
    assert client.rest_api_job_list()[0]["createdTime"] == held // 1000
    assert client.rest_api_job_info("t-1")["jobStatus"]["createdTime"] == held // 1000


def test_a_path_prefix_of_the_address_is_kept(clusters, tmp_path, monkeypatch):
    cluster = clusters(prefix="/rest-server")
    cluster.add_job("bob", "t-1")
    client = client_for(cluster, tmp_path, monkeypatch, pai_uri=cluster.url + "/")
    client.rest_api_job_list()
    assert client.rest_api_submit(valid_job("t-2")).json()["status"] == 202
    assert paths(cluster) == [
        "/rest-server/api/v2/info", "/rest-server/api/v2/authn/basic/login",
        "/rest-server/api/v2/jobs", "/rest-server/api/v2/jobs"]


@pytest.mark.parametrize("job", [".", "..", ""])
def test_names_that_are_no_segment_are_refused(cluster, tmp_path, monkeypatch, job):
    client = client_for(cluster, tmp_path, monkeypatch)
    with pytest.raises((ValueError, TypeError)):
        client.rest_api_execute_job(job_name=job)
    assert cluster.server.log == []


def test_job_list_refusal_raises_without_credentials(cluster, tmp_path, monkeypatch):
    client = client_for(cluster, tmp_path, monkeypatch)
    cluster.server.route("GET", "/api/v2/jobs",
                         Reply.json({"code": "ForbiddenUserError", "message": "bob may not, pai-pw"},
                                    status=403))
    with pytest.raises(requests.HTTPError) as info:
        client.rest_api_job_list()
    text = str(info.value)
    assert "403" in text and "ForbiddenUserError" in text
    assert "bob" not in text and "pai-pw" not in text


def carried(error):
    """What a request error holds: its text and the request it carries."""
    request = getattr(error, "request", None)
    held = [str(error), repr(error.args)]
    if request is not None:
        held += [str(request.url), repr(request.body), repr(dict(request.headers))]
    return " ".join(held)


@pytest.mark.parametrize("secret", [{"token": "tok-123"}, {"password": "pw-123456"}])
def test_unreachable_cluster_error_hides_user_and_password(tmp_path, monkeypatch, secret):
    dead = FakeServer()
    url = dead.url
    dead.close()
    monkeypatch.setenv("TAVRO_CLUSTER_LIST", str(tmp_path / "c.json"))
    lst = aisdk.ClusterList().load()
    lst.add(dict({"cluster_alias": "m", "pai_uri": url, "user": "carol-x"}, **secret))
    client = lst.get_client("m")
    for call in (client.rest_api_job_list, lambda: client.rest_api_submit(valid_job())):
        with pytest.raises(requests.ConnectionError) as info:
            call()
        held = carried(info.value)
        assert "carol-x" not in held and "tok-123" not in held and "pw-123456" not in held
        assert info.value.__cause__ is None and info.value.__suppress_context__


# Secrets in what the cluster answers and in what the HTTP client raises ---------------------

HTTP_CLIENT = (os.path.dirname(requests.__file__) + os.sep, os.path.dirname(urllib3.__file__) +
               os.sep, http.client.__file__)


def chain(error):
    """`error` and the errors shown with it: its cause, or its context unless suppressed."""
    shown = []
    while error is not None and all(error is not e for e in shown):
        shown.append(error)
        cause = error.__cause__
        error = cause if cause is not None else (
            None if error.__suppress_context__ else error.__context__)
    return shown


def client_frames(error):
    """The files of the HTTP client's frames in the tracebacks of `error` and of the errors
    shown with it."""
    files = []
    for e in chain(error):
        tb = e.__traceback__
        while tb is not None:
            name = tb.tb_frame.f_code.co_filename
            if name.startswith(HTTP_CLIENT[:2]) or name == HTTP_CLIENT[2]:
                files.append(name)
            tb = tb.tb_next
    return files


def shown_by(error):
    """Every text an error shows: its message, the repr and own text of its arguments and
    attributes, for it and for the errors shown with it."""
    texts = []
    for e in chain(error):
        values = list(e.args) + list(vars(e).values()) + [
            getattr(e, name, None) for name in ("object", "reason", "filename", "strerror")]
        texts += [str(e), repr(e.args), repr(vars(e))]
        for value in values:
            texts += [str(value), repr(value)]
            if isinstance(value, bytes):
                texts += [value.decode("latin-1"), value.decode("utf-8", "replace")]
    return "\n".join(texts)


ENTRY_TOKEN, PASSWORD = "entry-tok-rare", "pai-pw-rare"


@pytest.fixture(params=["token", "password"])
def given(request, clusters, tmp_path, monkeypatch):
    """bob's job t-1 on a cluster, and a client of bob's entry: his own token, or his password
    (then the kit logs in); gives the cluster, the client and the token the requests carry."""
    cluster = clusters(users={"bob": PASSWORD})
    cluster.add_job("bob", "t-1")
    if request.param == "token":
        cluster.tokens[ENTRY_TOKEN] = "bob"
        client = client_for(cluster, tmp_path, monkeypatch, token=ENTRY_TOKEN, password=None)
        return cluster, client, ENTRY_TOKEN
    return cluster, client_for(cluster, tmp_path, monkeypatch), "cluster-token-1"


def assert_hidden(text, token):
    assert token not in text and PASSWORD not in text and "cluster-token" not in text
    assert re.search(r"(?<![\w.-])bob(?![\w.-])", text) is None


@pytest.mark.parametrize("form", ["json", "text"])
def test_refusals_that_echo_the_request_come_back_without_secrets(given, form):
    cluster, client, token = given
    cluster.server.route("POST", "/api/v2/jobs", echo_page(502, form))
    cluster.server.route("PUT", cluster.path("stop", "bob", "t-1"), echo_page(404, form))
    submitted = client.rest_api_submit(valid_job()).json()
    stopped = client.rest_api_execute_job("t-1")
    cluster.server.route("GET", cluster.path("job", "bob", "t-1"), echo_page(404, code="NoJobError"))
    status = client.rest_api_job_info("t-1")
    assert (submitted["status"], status["code"]) == (502, "NoJobError")
    if form == "text":
        assert stopped["status"] == 404
    else:
        assert submitted["code"] == stopped["code"] == "ProxyError"
    for answer in (submitted, stopped, status):
        text = json.dumps(answer, ensure_ascii=False)
        assert_hidden(text, token)
        # The rest of the page stays as it came: the request it shows, the token masked.
        assert "proxy error" in text and "Bearer ***" in text and "python-requests" in text
    assert "***~t-1/executionType" in json.dumps(stopped)
    if form == "json":
        # Nested texts too: the request shown again in a list.
        assert stopped["request"][0]["headers"]["Authorization"] == "Bearer ***"


def test_a_refused_login_that_echoes_the_request_comes_back_without_secrets(clusters, tmp_path,
                                                                          monkeypatch):
    cluster = clusters(users={"bob": PASSWORD})
    cluster.server.route("POST", "/api/v2/authn/basic/login", echo_page(400))
    client = client_for(cluster, tmp_path, monkeypatch)
    answer = client.rest_api_submit(valid_job()).json()
    assert (answer["status"], answer["code"]) == (400, "ProxyError")
    assert_hidden(answer["message"], ENTRY_TOKEN)
    assert '"password": "***"' in answer["message"] and "***" in answer["message"]
    with pytest.raises(requests.HTTPError) as info:
        client.rest_api_job_list()
    assert str(info.value).startswith("the cluster refused the login: 400 ProxyError proxy error")
    assert_hidden(shown_by(info.value), ENTRY_TOKEN)


@pytest.mark.parametrize("status", [302, 307, 308])
@pytest.mark.parametrize("location, where", [
    ("http://localhost:{port}/api/v2/authn/basic/login", "to localhost"),
    ("http://[::1/x", "to an address that cannot be read"),
    ("http://elsewhere\xff.invalid/x", "to elsewhere\xff.invalid"),     # no UTF-8
    (None, "without a Location"),
])
def test_a_login_answered_with_a_redirect_is_refused_and_sent_nowhere(
        clusters, server, tmp_path, monkeypatch, status, location, where):
    cluster = clusters()
    headers = {} if location is None else {"Location": location.format(port=server.port)}
    cluster.server.route("POST", "/api/v2/authn/basic/login", Reply(status=status, headers=headers))
    server.route("POST", "/api/v2/authn/basic/login", Reply.json({"token": "elsewhere"}))
    client = client_for(cluster, tmp_path, monkeypatch)
    message = "%d redirect %s: a login goes to the cluster's own address only" % (status, where)
    reply = client.rest_api_submit(valid_job())
    assert (reply.status_code, reply.json()) == (status, {"status": status, "message": message})
    with pytest.raises(requests.HTTPError) as info:
        client.rest_api_job_list()
    assert str(info.value) == "the cluster refused the login: " + message
    assert server.log == []
    assert paths(cluster) == ["/api/v2/info"] + ["/api/v2/authn/basic/login"] * 2
    assert cluster.submitted == []


# Every spelling of a secret, a login token no header can carry, redirects of a submission ---

@pytest.mark.parametrize("form", ["json", "text", "html"])
def test_an_echoed_password_is_masked_in_every_spelling(clusters, tmp_path, monkeypatch, form):
    # requests writes the login body as ASCII-only JSON: the page shows the password escaped
    # (inside a repr, as JSON text again, HTML-escaped), never as it was given.
    cluster = clusters(users={"bob": ODD_PASSWORD})
    cluster.server.route("POST", "/api/v2/authn/basic/login", echo_page(400, form))
    client = client_for(cluster, tmp_path, monkeypatch)
    answer = client.rest_api_submit(valid_job()).json()
    with pytest.raises(requests.HTTPError) as info:
        client.rest_api_job_list()
    shown = [str(value) for value in answer.values()] + [repr(answer), shown_by(info.value)]
    assert spelled(shown, ODD_PASSWORD) == []
    assert answer["status"] == 400 and "proxy error" in answer["message"]
    assert "***" in answer["message"] and "/api/v2/authn/basic/login" in answer["message"]
    assert str(info.value).startswith("the cluster refused the login: 400")
    assert cluster.submitted == []


# Control characters (C0, DEL, C1) and characters beyond Latin-1, whose repr escapes all but
# the first.
LOGIN = "/api/v2/authn/basic/login"


def in_place(masked, secret_tail, name):
    """A pattern of the text `masked` was made of: `masked` with each "***" standing for a
    stretch that ends with the secret's last characters (every spelling here writes them as
    they are), or for the user name."""
    pieces = [re.escape(piece) for piece in masked.split("***")]
    stretch = "(?:.*?%s|%s)" % (re.escape(secret_tail), re.escape(name))
    return stretch.join(pieces)


@pytest.mark.parametrize("form", ECHO_FORMS)
def test_an_echoed_password_is_masked_in_any_server_style(clusters, tmp_path, monkeypatch, form):
    # Each server writes the login it refuses in its own way (see ECHO_FORMS): what the kit
    # returns and raises is the page as it came, each spelling of the password masked.
    cluster = clusters(users={"bob": MIXED_PASSWORD})
    cluster.server.route("POST", LOGIN, echo_page(400, form))
    sent = {"username": "bob", "password": MIXED_PASSWORD, "expiration": 7 * 24 * 3600}
    raw = requests.post(cluster.url + LOGIN, json=sent, timeout=10)
    page = raw.json()["message"] if "json" in raw.headers["Content-Type"] else raw.text.strip()
    assert "secret9" in page
    client = client_for(cluster, tmp_path, monkeypatch)
    answer = client.rest_api_submit(valid_job()).json()
    with pytest.raises(requests.HTTPError) as info:
        client.rest_api_job_list()
    assert "secret9" not in repr(answer) + shown_by(info.value) + traceback_text(info.value)
    assert "***" in answer["message"]
    assert re.fullmatch(in_place(answer["message"], "secret9", "bob"), page, re.S)
    assert str(info.value).startswith("the cluster refused the login: 400 ")
    assert cluster.submitted == []


def json_text(text, ascii=True):
    return json.dumps(text, ensure_ascii=ascii)[1:-1]


def quoted(text):
    return urllib.parse.quote(text, safe="")


PW = MIXED_PASSWORD
SPELLINGS = {
    "json, json, percent": quoted(json_text(json_text(PW))),
    "json, json, repr, html": html.escape(repr(json_text(json_text(PW)))[1:-1]),
    "json, percent, html": quoted(json_text(PW)).replace("%", "&#37;"),
    "mixed": "p%C3%A4&quot;\\u005c&lt;%26&#39;\\/+!+&nbsp;(x)-secret9",
    "any case": "p%c3%A4&#X22;\\U0000005C&LT;&AMP;&#x27;%2f%2B!%20%20(x)-secret9",
    "named, other case": "p\xe4&Quot;\\&lt;&amp;&Apos;/+!  (x)-secret9",
    "without ;": "p&auml&quot\\&lt&amp&#39/+!  (x)-secret9",
    "numbered": "p&#228;&#034;\\&#60;&#x26;&#0039;&#x2F;+!  (x)-secret9",
    "go": "p\xe4\\\"\\\\\\u003c\\u0026\\u0027/+!  (x)-secret9",
    "javascript": "p\\u{e4}\\x22\\\\<&\\'\\/+!  (x)-secret9",
    "node uri": "p%C3%A4%22%5C%3C%26'%2F%2B!%20%20(x)-secret9",
    "lower-case percent": "p%c3%a4%22%5c%3c%26'%2f%2b!%20%20(x)-secret9",
    "json, percent": quoted(json_text(PW)),
    "nbsp for a space": "p\xe4\"\\<&'/+! &nbsp;(x)-secret9",
    "nfd": unicodedata.normalize("NFD", PW),
    "nfd, json": json_text(unicodedata.normalize("NFD", PW)),
    "utf-8 read as latin-1": PW.encode("utf-8").decode("latin-1"),
    "latin-1 reading, json": json_text(PW.encode("utf-8").decode("latin-1")),
    # A numeric reference of any length, with or without the ";".
    "33 digits and more": "p&#" + "0" * 30 + "228;&#x" + "0" * 34 + "22;\\<&'/+!  (x)-secret9",
    "many digits without ;": "p&#" + "0" * 40 + "228&#X" + "0" * 40 + "22\\<&'/+!  (x)-secret9",
    "braces, many digits": "p\\u{00000000e4}\\u{" + "0" * 40 + "22}\\\\<&\\'\\/+!  (x)-secret9",
    # A reference html.unescape reads as nothing between two characters.
    "dropped references": "p&#1;\xe4&#x7F;\"\\<&'/+!&#xFDD0;  (x)-secret9",
}
ASTRAL = "pw-\U0001f600-secret9"
ASTRAL_SPELLINGS = {
    "surrogate pair, upper case": "pw-\\uD83D\\uDE00-secret9",
    "surrogate pair, mixed case": "pw-\\ud83d\\uDE00-secret9",
    "surrogate pair, html": "pw-&#92;ud83d&bsol;ude00-secret9",
    "code point in braces": "pw-\\u{1F600}-secret9",
    "astral, lower-case percent": "pw-%f0%9f%98%80-secret9",
}
# HTML5 reads 0x80-0x9F through Windows-1252; 0, surrogates and numbers beyond U+10FFFF as
# U+FFFD.
HTML5 = "pw\u20ac\u2013\ufffd-secret9"
HTML5_SPELLINGS = {
    "windows-1252": "pw&#128;&#x96;&#0;-secret9",
    "windows-1252, many digits": "pw&#" + "0" * 40 + "128&#x" + "0" * 40 + "96;&#xD800;-secret9",
    "beyond unicode": "pw&#8364;&#8211;&#x110000;-secret9",
    "far beyond unicode": "pw\u20ac\u2013&#" + "9" * 60 + ";-secret9",
}
CASES = ([(PW, s) for s in SPELLINGS.values()] + [(ASTRAL, s) for s in ASTRAL_SPELLINGS.values()]
         + [(HTML5, s) for s in HTML5_SPELLINGS.values()])


@pytest.mark.parametrize("password, spelling", CASES,
                         ids=list(SPELLINGS) + list(ASTRAL_SPELLINGS) + list(HTML5_SPELLINGS))
def test_a_secret_is_masked_in_any_spelling_that_decodes_to_it(clusters, tmp_path, monkeypatch,
                                                               password, spelling):
    # The stretch that decodes to the password gives way to "***"; the rest of the message,
    # escapes included, stays as the cluster wrote it, and so does a stretch that decodes to
    # another text.
    other = spelling.replace("secret9", "secret8")
    message = "a &amp; b %41 \\u0041 [" + spelling + "] [" + other + "] &lt;end&gt;"
    cluster = clusters(users={"bob": password})
    cluster.server.route("POST", LOGIN, Reply.json({"code": "ProxyError", "message": message},
                                                   status=400))
    client = client_for(cluster, tmp_path, monkeypatch)
    shown = "a &amp; b %41 \\u0041 [***] [" + other + "] &lt;end&gt;"
    assert client.rest_api_submit(valid_job()).json() == {
        "status": 400, "code": "ProxyError", "message": shown}
    with pytest.raises(requests.HTTPError) as info:
        client.rest_api_job_list()
    assert str(info.value) == "the cluster refused the login: 400 ProxyError " + shown


def test_a_user_name_beside_an_escape_is_judged_by_what_the_escape_decodes_to(cluster):
    cluster.add_job("bob", "t-1")
    client = aisdk.Client(entry(cluster, token=cluster.issue("bob")))
    table = [
        ("username%3Dbob&x", "username%3D***&x"),          # "="
        ("%2522bob%2522", "%2522***%2522"),                 # '"', percent-encoded twice
        ("\\u0022bob\\u0022", "\\u0022***\\u0022"),         # '"', JSON
        ("&quot;bob&#34;", "&quot;***&#34;"),
        ("line\\nbob", "line\\n***"),                      # a line break
        ("b%6Fb", "***"),                                   # the name itself encoded
        ("bob%2D1", "bob%2D1"),                             # "bob-1"
        ("x&#45;bob", "x&#45;bob"),                         # "x-bob"
        ("bob\\u002e2", "bob\\u002e2"),                     # "bob.2"
        ("%62ob%41", "%62ob%41"),                           # "bobA"
    ]
    message = " ".join(text for text, _ in table)
    cluster.server.route("PUT", cluster.path("stop", "bob", "t-1"), Reply.json(
        {"code": "NoJobError", "message": message}, status=404))
    assert client.rest_api_execute_job("t-1") == {
        "code": "NoJobError", "message": " ".join(shown for _, shown in table)}


def masked(cluster, user, password, messages):
    """What the kit returns of `messages` in a 404 stop answer, for an entry of `user` with
    `password` (and a token of its own)."""
    cluster.add_job(user, "t-1")
    client = aisdk.Client(entry(cluster, user=user, password=password,
                                token=cluster.issue(user)))
    cluster.server.route("PUT", cluster.path("stop", user, "t-1"), Reply.json(
        {"code": "NoJobError", "message": list(messages)}, status=404))
    return client.rest_api_execute_job("t-1")["message"]


# (user name, the page's message, what the kit shows): a user name counts only where the
# page's own reading of the escapes around it leaves it whole.
NAMES_IN_THE_PAGE = [
    ("bob", "no quota for bo&#98;by-7", "no quota for bo&#98;by-7"),              # "bobby-7"
    ("jos\xe9", "no folder /home/jos&eacute;_data/run", "no folder /home/jos&eacute;_data/run"),
    ("e", "version 1&#x2e;0 required", "version 1&#x2e;0 required"),            # inside "&#x2e;"
    ("c", "bad &#x3c;b&#x3e; tag", "bad &#x3c;b&#x3e; tag"),
    ("\xe9mile", json.dumps(json.dumps("user_\xe9mile")), json.dumps(json.dumps("user_\xe9mile"))),
    ("lt", "a &lt; b, not lt", "a &lt; b, not ***"),                             # "<"
    ("bob", "bo&#98 by", "*** by"),                                              # "bob" whole
    ("bob", "for bo&#98;, bo&#x62;-1, bob&#46;x", "for ***, bo&#x62;-1, bob&#46;x"),
    ("bob", "x&#1;bob and y &#1;bob", "x&#1;bob and y &#1;***"),                 # "xbob", " bob"
    ("bob", "C:\\\\Users\\\\bob", "C:\\\\Users\\\\bob"),      # read twice: "\\b", a backspace
    ("bob", "C:\\\\Users\\\\bob\\\\x", "C:\\\\Users\\\\bob\\\\x"),
    ("bob", "C:\\Users\\x-bob\\y", "C:\\Users\\x-bob\\y"),
    ("bob", "C:\\Users\\bob", "C:\\Users\\bob"),            # "\\b" is a backspace
    ("bob", "C:\\Users\\ bob", "C:\\Users\\ ***"),
    ("bob", "/home/bob/x", "/home/***/x"),
    ("\xe9mile", json.dumps(json.dumps("to \xe9mile.")), json.dumps(json.dumps("to \xe9mile."))),
    ("\xe9mile", json.dumps(json.dumps("to \xe9mile!")), '"\\"to ***!\\""'),
]


@pytest.mark.parametrize("user, message, shown", NAMES_IN_THE_PAGE)
def test_a_user_name_counts_where_the_page_s_own_reading_leaves_it_whole(cluster, user, message,
                                                                         shown):
    assert masked(cluster, user, "pw-rare-1", [message]) == [shown]


# (password, the page's message, what the kit shows): a mask takes whole every escape it
# overlaps, the rest of the page as the cluster wrote it.
CUT_ESCAPES = [
    ("amp", "a &amp; b", "a *** b"),
    ("97;b", "x &#97;b y", "x *** y"),
    ("41x", "x %41x y", "x *** y"),
    ("n-pass9", "line\\n-pass9 end", "line*** end"),
    ("x22pw9", "q \\\\\\x22pw9 r", "q *** r"),    # "\\" and "\x22", then '\"' read of them
    ("pw-9", "a &#x70;w-9 b", "a *** b"),
    ("e0pw", "a \\u00e0pw b", "a *** b"),
]


@pytest.mark.parametrize("password, message, shown", CUT_ESCAPES)
def test_a_mask_never_cuts_an_escape(cluster, password, message, shown):
    assert masked(cluster, "nobody-here", password, [message]) == [shown]


@pytest.mark.parametrize("number", [0, 1, 9, 11, 13, 31, 127] + list(range(0x80, 0xA0)) + [
    0xD800, 0xDFFF, 0xFDD0, 0xFFFE, 0x1FFFF, 0x10FFFF, 0x110000, 10 ** 40])
def test_a_numeric_reference_is_read_as_html_unescape_reads_it(cluster, number):
    # Every numeric reference html.unescape reads, also the ones it drops, in every form.
    read = html.unescape("&#%d;" % number)
    password = "pw-" + read + "-secret9"
    forms = ["pw-&#%d;-secret9" % number, "pw-&#x%X-secret9" % number,
             "pw-&#%s%d;-secret9" % ("0" * 40, number)]
    assert masked(cluster, "nobody-here", password, forms) == ["***"] * 3


# Pages whose escapes would cost the search more than their size allows ------------------------

def withheld(page):
    return ("[a cluster message of %d bytes was withheld: too costly to search for secrets]"
            % len(page.encode("utf-8")))


# (what goes before, what is repeated): pages whose search would keep readings across the whole
# page, or read all of it again at each escape.
HOSTILE = [
    ("&#", "&#48;"),       # the digits of one reference, each a reference of its own
    ("&#", "%30"),         # ... each a percent-escape
    ("&#x", "&#x30;"),
    ("&#", "\\u0030"),     # ... each a string escape
    ("&#", "%2530"),       # ... each a percent-escape of a percent-escape
    ("\\u{", "&#48;"),     # the digits of "\u{...}", each a reference
    ("&#", "&#48"),        # references without ";": each one's digits run to the end
]
# Long runs of one escape that are searched at their size's cost and masked as usual.
RUNS = [
    ("", "\\u0026"),       # every "&" escaped, as some JSON writers do
    ("", "&#"),
    ("", "%"),
    ("", "&amp;"),
]


@pytest.mark.parametrize("head, unit", HOSTILE[:2] + HOSTILE[-1:])
@pytest.mark.parametrize("form", ["json", "text", "login"])
def test_a_page_too_costly_to_search_is_withheld_whole(clusters, tmp_path, monkeypatch, form,
                                                        head, unit):
    page = "refus\xe9: pai-pw-rare for bob " + head + unit * (300_000 // len(unit))
    cluster = clusters(users={"bob": "pai-pw-rare"})
    reply = Reply.json({"code": "ProxyError", "message": page}, status=502)
    if form == "text":
        reply = Reply.text(page, status=502)
    cluster.server.route("POST", LOGIN if form == "login" else "/api/v2/jobs", reply)
    cluster.server.route("GET", "/api/v2/jobs", reply)
    client = client_for(cluster, tmp_path, monkeypatch)
    answer = client.rest_api_submit(valid_job()).json()
    assert answer["message"] == withheld(page)
    with pytest.raises(requests.HTTPError) as info:
        client.rest_api_job_list()
    # The error's text (the status, the code and the message: a text page is named by its
    # status and reason) shows nothing of the page either.
    shown = str(info.value)
    assert shown.startswith("the cluster refused ")
    assert "pai-pw" not in shown and head not in shown
    if form != "text":
        assert "ProxyError" not in shown and "bytes was withheld" in shown


# A child that masks pages through the kit (a stand-in `requests` answers a stop with a 404 whose
# message is the page, built before the measure) and reports for each the peak memory of the
# masking itself and what came back.
MEMORY = r"""
import json, re, sys
import tavro.aisdk as aisdk

class Reply:
    status_code, reason = 404, "Not Found"
    def __init__(self, body):
        self.body = body
    def json(self):
        return self.body

class Requests:
    RequestException = Exception
    body = None
    def request(self, method, url, **kw):
        return Reply(self.body)

def status(key):
    with open("/proc/self/status") as f:
        return int(re.search(key + r":\s+(\d+) kB", f.read()).group(1)) * 1024

aisdk.requests = Requests()
client = aisdk.Client({"pai_uri": "http://cluster.invalid", "token": "t0ken-rare",
                       "user": "bob", "password": "pai-pw-rare"})
for head, unit, size in json.loads(sys.argv[1]):
    page = head + unit * ((size - len(head)) // len(unit))
    aisdk.requests.body = {"code": "NoJobError", "message": page}
    before = status("VmRSS")
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from here
    except OSError:
        before = status("VmHWM")
    shown = client.rest_api_execute_job("t-1")["message"]
    peak = status("VmHWM") - before
    print("@@" + json.dumps([len(page), peak, shown[:300], shown.count("***")]), flush=True)
    del page, shown
"""

SIZE = 2_000_000
# What the masking of a text may hold at once: 20 times the text's size, beyond a small constant.
SMALL = 12 << 20


def sanitizer_loaded():
    # AddressSanitizer keeps freed memory in quarantine and shadows the rest: under the
    # sanitizer run, the outcome is checked, not the memory.
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def test_masking_keeps_its_memory_within_twenty_times_the_text(work):
    pages = HOSTILE + RUNS + [("refused: ", "pai-pw-rare x ")]
    done = subprocess.run([sys.executable, "-c", MEMORY, json.dumps([p + (SIZE,) for p in pages])],
                          cwd=str(work), capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    reports = [json.loads(line[2:]) for line in done.stdout.splitlines() if line.startswith("@@")]
    assert len(reports) == len(pages)
    measured = not sanitizer_loaded()
    for (head, unit), (size, peak, shown, masks) in zip(pages, reports):
        assert peak <= 20 * size + SMALL or not measured, (head, unit, peak / size)
        if (head, unit) in HOSTILE:
            assert shown == withheld(head + unit * ((SIZE - len(head)) // len(unit)))
        elif unit.startswith("pai-pw"):
            assert shown.startswith("refused: *** x *** x") and masks == size // len(unit)
        else:
            assert shown == (head + unit * 300)[:300]


# Generated cases: user names and passwords in messages that a stack of encoders spelled, each
# character at random (named, decimal or hex references of any length, percent-escapes, JSON,
# JavaScript and Python string escapes, or as it is). Each encoder's output is checked with the
# real decoders, and the generator knows the stretch of the page each character of the message
# came from.

def unescape_string(text):
    """The string escapes of JSON, JavaScript and Python in `text` decoded."""
    def one(match):
        body = match.group(1)
        if body[0] in "uUx":
            return chr(int(body.strip("uUx{}"), 16))
        return {"b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v"}.get(body, body)
    out = re.sub(r'\\(u\{[0-9a-fA-F]+\}|u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|x[0-9a-fA-F]{2}|'
                 r'["\\/\'bfnrtv])', one, text)
    return out.encode("utf-16", "surrogatepass").decode("utf-16", "replace")


DECODERS = {"html": html.unescape, "percent": urllib.parse.unquote,
            "json": lambda t: json.loads('"%s"' % t), "js": unescape_string,
            "py": unescape_string}
HTML_NAMES = {}
for _name, _value in sorted(html.entities.html5.items()):
    HTML_NAMES.setdefault(_value, []).append(_name)


def spell(kind, ch, rng):
    """One spelling of `ch` for an encoder of `kind` (a text that decodes to it)."""
    n = ord(ch)
    zeros = "0" * rng.choice([0, 0, 1, 3, 33, 40])
    semi = rng.choice([";", ";", ""])
    if kind == "html":
        if ch != "&" and rng.random() < 0.4:
            return ch
        forms = ["&#%s%d%s" % (zeros, n, semi), "&#%s%s%s%s" % (
            rng.choice("xX"), zeros, rng.choice(["%x", "%X"]) % n, semi)]
        forms += ["&" + name for name in HTML_NAMES.get(ch, []) if name.endswith(";")]
        return rng.choice(forms)
    if kind == "percent":
        if ch != "%" and rng.random() < 0.4:
            return ch
        return "".join(rng.choice(["%%%02X", "%%%02x"]) % b for b in ch.encode("utf-8"))
    must = ch in '"\\' or n < 0x20
    if not must and rng.random() < 0.4:
        return ch
    units = ch.encode("utf-16-be")
    pair = "".join(rng.choice(["\\u%04x", "\\u%04X"]) % int.from_bytes(units[i:i + 2], "big")
                   for i in range(0, len(units), 2))
    forms = [pair]
    short = {'"': '\\"', "\\": "\\\\", "/": "\\/", "\n": "\\n", "\t": "\\t"}
    if ch in short:
        forms.append(short[ch])
    if kind == "js":
        forms.append("\\u{%s%x}" % (zeros, n))
    if kind in ("js", "py") and n < 0x100:
        forms.append("\\x%02x" % n)
    if kind == "py":
        forms.append("\\U%08x" % n)
    return rng.choice(forms)


def encode(kind, text, rng):
    """`text` spelled by an encoder of `kind`, and the stretch of it each character came from."""
    for _ in range(50):
        pieces = []
        for k, ch in enumerate(text):
            piece = spell(kind, ch, rng)
            while k and DECODERS[kind](pieces[-1] + piece) != text[k - 1] + ch:
                piece = spell(kind, ch, rng)  # a reference without ";" would take it in
            pieces.append(piece)
        written = "".join(pieces)
        if DECODERS[kind](written) == text:
            spans, at = [], 0
            for piece in pieces:
                spans.append((at, at + len(piece)))
                at += len(piece)
            return written, spans
    raise AssertionError("no spelling of %r decodes back" % text)


STACKS = [(), ("html",), ("percent",), ("json",), ("js",), ("py",), ("json", "html"),
          ("json", "percent"), ("percent", "html"), ("json", "json"), ("py", "json"),
          ("json", "json", "html"), ("js", "json"), ("json", "py", "json")]
WORD = "abcdefghxyz0123456789_-."
APART = " ():=,!?~@/'\"<>#;\n"


def page_of(message, stack, rng):
    """`message` spelled by the encoders of `stack` (innermost first), and the stretch of the
    page each character of the message came from."""
    page, spans = message, [(k, k + 1) for k in range(len(message))]
    for kind in stack:
        page, outer = encode(kind, page, rng)
        spans = [(outer[a][0], outer[b - 1][1]) for a, b in spans]
    return page, spans


def plain(text):
    """Whether no decoder reads anything in `text` but the text itself."""
    return all(decode(text) == text for decode in (html.unescape, urllib.parse.unquote,
                                                   urllib.parse.unquote_plus, unescape_string))


def occurrences(message, word):
    at, found = message.find(word), []
    while at >= 0:
        found.append((at, at + len(word)))
        at = message.find(word, at + 1)
    return found


def is_word(ch):
    return ch.isalnum() or ch in "_-."


def generated_case(rng):
    names = ["bob", "e", "c", "lt", "\xe9mile", "jos\xe9", "a.b", "x_1", "amp", "u0041"]
    user = rng.choice(names + ["".join(rng.choice("abcdefgh\xe9\xfc") for _ in range(
        rng.randint(1, 5)))])
    while True:
        password = "".join(rng.choice("abcxyz0189\xe4\u20ac\U0001f600\"'<>&%\\/ ()!-")
                           for _ in range(rng.randint(3, 9))) + "9q"
        if plain(password) and "*" not in password:
            break
    messages = []
    for _ in range(6):
        while True:
            parts = []
            for k in range(rng.randint(1, 4)):
                # "[k]" (no secret holds "[") tells the masks apart in what the kit shows.
                parts.append("[%d]" % k)
                parts.append("".join(rng.choice(WORD + APART) for _ in range(rng.randint(0, 6))))
                what = rng.random()
                if what < 0.3:
                    parts.append(password)
                elif what < 0.8:
                    parts.append(rng.choice(APART + WORD) + user + rng.choice(APART + WORD))
            message = "".join(parts)
            if plain(message) and "*" not in message:
                break
        page, spans = page_of(message, rng.choice(STACKS), rng)
        messages.append((message, page, spans))
    return user, password, messages


def mask_stretches(page, shown):
    """The stretches of `page` that gave way to "***" in `shown` (masks side by side as one)."""
    pieces = re.split(r"(?:\*\*\*)+", shown)
    match = re.fullmatch("(.+?)".join(re.escape(p) for p in pieces), page, re.S)
    assert match is not None, (page, shown)
    return [match.span(k + 1) for k in range(len(pieces) - 1)]


def decodings(text, depth=3):
    """`text` as every chain of up to `depth` decoders reads it."""
    found, layer = {text}, {text}
    for _ in range(depth):
        layer = {decode(t) for t in layer for decode in (
            html.unescape, urllib.parse.unquote, urllib.parse.unquote_plus, unescape_string)}
        found |= layer
    return found


def test_generated_names_and_passwords_in_generated_spellings(cluster):
    rng = random.Random(4040)
    checked = 0
    for _ in range(40):
        user, password, messages = generated_case(rng)
        shown = masked(cluster, user, password, [page for _, page, _ in messages])
        for (message, page, spans), out in zip(messages, shown):
            starts = {a for a, _ in spans} | {len(page)}
            ends = {b for _, b in spans}
            hidden = set()  # the message's characters that a mask took
            for a, b in mask_stretches(page, out):
                # A mask begins and ends on the boundaries of the escapes it overlaps.
                assert a in starts and b in ends, (user, password, page, out)
                hidden |= {k for k, (x, y) in enumerate(spans) if a <= x and y <= b}
            # The password is masked wherever it stands, and no decoding shows it.
            must = set()
            for a, b in occurrences(message, password):
                must |= set(range(a, b))
            assert all(password not in text for text in decodings(out)), (password, page, out)
            # The user name is masked where it stands whole in the message, and only there.
            whole = set()
            for a, b in occurrences(message, user):
                if (a == 0 or not is_word(message[a - 1])) and (
                        b == len(message) or not is_word(message[b])):
                    whole |= set(range(a, b))
            assert must | whole <= hidden, (user, password, page, out)
            # Beside the password a mask may take a character more (a reference's ";"
            # spelled as a reference of its own); elsewhere it takes whole names only.
            near = {k + d for k in must for d in (-1, 1)}
            assert hidden <= must | whole | near, (user, password, page, out)
            checked += 1
    assert checked == 240


UNSENDABLE_LOGIN = ["sec-ret-A\r\nsec-ret-B", "sec-ret-A\nsec-ret-B", " sec-ret-A\x00sec-ret-B\n",
                    "sec-ret-A\x7fsec-ret-B", "sec-ret-A\tsec-ret-B", "sec-ret-A\x85sec-ret-B",
                    "sec-ret-A\x9fsec-ret-B", "sec-ret-A\u20acsec-ret-B", "sec-ret-A\u2028sec-ret-B",
                    "sec-ret-A\u200bsec-ret-B", "sec-ret-A\ufeffsec-ret-B"]
UNSENDABLE_LOGIN_MESSAGE = (
    "the cluster's login answer holds a token that a request header cannot carry (a line "
    "break or another control character inside it): it was not sent")
WIDE_LOGIN_MESSAGE = (
    "the cluster's login answer holds a token that a request header cannot carry (a character "
    "beyond Latin-1 inside it): it was not sent")


def traceback_text(error):
    return "".join(traceback.format_exception(type(error), error, error.__traceback__))


@pytest.mark.parametrize("token", UNSENDABLE_LOGIN, ids=["crlf", "lf", "nul", "del", "tab", "nel",
                                                      "apc", "euro", "u2028", "u200b", "ufeff"])
def test_a_login_token_no_header_can_carry_is_a_refused_login(cluster, tmp_path, monkeypatch,
                                                               token):
    cluster.add_job("bob", "t-1")
    cluster.server.route("POST", "/api/v2/authn/basic/login", login_answer(token))
    client = client_for(cluster, tmp_path, monkeypatch)
    reply = client.rest_api_submit(valid_job())
    message = UNSENDABLE_LOGIN_MESSAGE
    if not any(unicodedata.category(c) == "Cc" for c in token.strip()):
        message = WIDE_LOGIN_MESSAGE
    assert reply.json() == {"status": 200, "message": message}
    for call in (client.rest_api_job_list, lambda: client.rest_api_job_info("t-1"),
                 lambda: client.rest_api_execute_job("t-1")):
        with pytest.raises(requests.HTTPError) as info:
            call()
        assert str(info.value) == message
        assert "sec-ret" not in shown_by(info.value) + traceback_text(info.value)
    # Each call logged in again (the token is not kept) and sent nothing with it.
    assert paths(cluster) == ["/api/v2/info"] + ["/api/v2/authn/basic/login"] * 4
    assert not any("Authorization" in r.headers for r in cluster.server.log)
    assert cluster.submitted == [] and cluster.stops == []


@pytest.mark.parametrize("token", ["sec-ret-A\x85sec-ret-B", "sec-ret-A\x80sec-ret-B",
                                   "sec-ret-A\x9fsec-ret-B"], ids=["nel", "pad", "apc"])
def test_an_entry_token_with_a_c1_control_is_refused_before_it_travels(cluster, token):
    # The HTTP client would send a C1 control in the header as it is.
    cluster.add_job("bob", "t-1")
    client = aisdk.Client(entry(cluster, token=token))
    for call in (lambda: client.rest_api_submit(valid_job()), client.rest_api_job_list,
                 lambda: client.rest_api_job_info("t-1"),
                 lambda: client.rest_api_execute_job("t-1")):
        with pytest.raises(ValueError) as info:
            call()
        assert '"token"' in str(info.value)
        assert "sec-ret" not in shown_by(info.value) + traceback_text(info.value)
    # Only the probe, which carries no token, reached the cluster.
    assert set(paths(cluster)) == {"/api/v2/info"}
    assert not any("Authorization" in r.headers for r in cluster.server.log)
    assert cluster.submitted == [] and cluster.stops == []


@pytest.mark.parametrize("wrap", ["%s\n", " %s\r\n", "\t%s"])
def test_a_login_token_with_surrounding_white_space_travels_bare(cluster, tmp_path, monkeypatch,
                                                                  wrap):
    # A proxy that adds a line break to the login answer's token.
    cluster.add_job("bob", "t-1")
    token = cluster.issue("bob")
    cluster.server.route("POST", "/api/v2/authn/basic/login", login_answer(wrap % token))
    client = client_for(cluster, tmp_path, monkeypatch)
    assert [job["name"] for job in client.rest_api_job_list()] == ["t-1"]
    assert client.rest_api_submit(valid_job("t-2")).json()["status"] == 202
    assert {r.headers.get("Authorization") for r in cluster.server.log
            if "/jobs" in r.path} == {"Bearer " + token}


REDIRECT_STATUSES = [301, 302, 303, 307, 308]


@pytest.mark.parametrize("status", REDIRECT_STATUSES)
@pytest.mark.parametrize("location, where", [
    ("{other}/api/v2/jobs", "127.0.0.1:{other_port}"),
    ("//127.0.0.1:{other_port}/api/v2/jobs", "127.0.0.1:{other_port}"),
    ("http://localhost:{port}/api/v2/jobs", "localhost"),
    ("https://127.0.0.1:{port}/api/v2/jobs", "127.0.0.1:{port}"),
    ("http://[::1/x", "an address that cannot be read"),
])
def test_a_submission_redirected_elsewhere_is_refused_and_sent_nowhere(
        cluster, server, status, location, where):
    # The job carries the platform token in its command and its secrets: it goes to the
    # cluster's own origin (scheme, host and port) or nowhere.
    fill = dict(other=server.url, other_port=server.port, port=cluster.server.port)
    cluster.server.route("POST", "/api/v2/jobs",
                         Reply(status=status, headers={"Location": location.format(**fill)}))
    server.route("POST", "/api/v2/jobs", Reply.json({"status": 202}, status=202))
    client = aisdk.Client(entry(cluster, token=cluster.issue("bob"), password=None))
    reply = client.rest_api_submit(valid_job())
    message = "%d redirect to %s: a job goes to the cluster's own address only" % (
        status, where.format(**fill))
    assert (reply.status_code, reply.json()) == (status, {"status": status, "message": message})
    assert server.log == [] and paths(cluster) == ["/api/v2/jobs"]
    assert cluster.jobs == {}


@pytest.mark.parametrize("status", [307, 308])
@pytest.mark.parametrize("locations", [
    ["{cluster}/pai/api/v2/jobs"],                     # absolute
    ["/pai/api/v2/jobs"],                              # relative
    ["/older/api/v2/jobs", "/pai/api/v2/jobs"],        # twice within the cluster
])
def test_a_submission_redirected_within_the_cluster_is_followed(clusters, status, locations):
    # The REST server moved under /pai; its old address sends clients on.
    cluster = clusters(prefix="/pai")
    hops = ["/old/api/v2/jobs", "/older/api/v2/jobs"]
    for hop, location in zip(hops, locations):
        cluster.server.route("POST", hop, Reply(status=status, headers={
            "Location": location.format(cluster=cluster.server.url)}))
    token = cluster.issue("bob")
    client = aisdk.Client(dict(entry(cluster, token=token, password=None),
                               pai_uri=cluster.server.url + "/old"))
    reply = client.rest_api_submit(valid_job())
    assert (reply.status_code, reply.json()["status"]) == (202, 202)
    assert paths(cluster) == hops[:len(locations)] + ["/pai/api/v2/jobs"]
    assert cluster.jobs[("bob", "t-1")]["state"] == "WAITING"
    assert {r.headers["Authorization"] for r in cluster.server.log} == {"Bearer " + token}


def test_a_submission_redirected_within_the_cluster_then_elsewhere_is_refused(clusters, server):
    cluster = clusters(prefix="/pai")
    cluster.server.route("POST", "/old/api/v2/jobs",
                         Reply(status=307, headers={"Location": "/pai/api/v2/jobs"}))
    cluster.server.route("POST", "/pai/api/v2/jobs",
                         Reply(status=308, headers={"Location": server.url + "/api/v2/jobs"}))
    client = aisdk.Client(dict(entry(cluster, token=cluster.issue("bob"), password=None),
                               pai_uri=cluster.server.url + "/old"))
    reply = client.rest_api_submit(valid_job())
    assert reply.status_code == 308
    assert reply.json()["message"].startswith("308 redirect to 127.0.0.1:%d: " % server.port)
    assert server.log == [] and cluster.jobs == {}


@pytest.mark.parametrize("location, error", [
    ("http://[::1/x", ValueError),
    ("http://127.0.0.1:99999/", ValueError),
    ("http://elsewhere\xff.invalid/", UnicodeDecodeError),
])
def test_an_error_inside_the_http_client_leaves_without_its_frames(given, location, error):
    # requests fails on the redirect's address, in frames whose locals hold the request.
    cluster, client, token = given
    cluster.server.route("GET", cluster.path("job", "bob", "t-1"),
                         Reply(status=302, headers={"Location": location}))
    with pytest.raises(error) as info:
        client.rest_api_job_info("t-1")
    assert client_frames(info.value) == []
    assert_hidden(shown_by(info.value), token)


def test_a_login_body_the_client_cannot_encode_leaves_without_its_frames(cluster):
    # A user name given as bytes: the JSON encoder fails inside requests, whose frames hold
    # the login body with the password.
    client = aisdk.Client(entry(cluster, user=b"bob-rare", password=PASSWORD))
    with pytest.raises(TypeError) as info:
        client.rest_api_submit(valid_job())
    assert client_frames(info.value) == []
    shown = shown_by(info.value)
    assert PASSWORD not in shown and "bob-rare" not in shown
    assert "bytes" in str(info.value) and paths(cluster) == ["/api/v2/info"]


# Characters beyond Latin-1; the repr of a text escapes all but the first.
@pytest.mark.parametrize("odd", ["\u20ac", "\u2028", "\u200b", "\ufeff"])
def test_an_error_of_any_class_that_shows_a_password_is_redacted(cluster, monkeypatch, odd):
    # The HTTP client fails to encode a header that holds the password (a basic login): the
    # UnicodeEncodeError leaves without it, found by its own text where the repr of the error's
    # arguments would escape it.
    password = "pai-pw%srare" % odd

    class Unencodable:
        @staticmethod
        def request(method, url, **kw):
            header = "Basic bob:" + password
            raise UnicodeEncodeError("latin-1", header, header.index(odd), header.index(odd) + 1,
                                     "ordinal not in range(256)")

    client = aisdk.Client(entry(cluster, password=password))
    monkeypatch.setattr(aisdk, "requests", Unencodable())
    with pytest.raises(UnicodeEncodeError) as info:
        client.rest_api_job_list()
    error = info.value
    shown = str(error) + repr(error.args) + repr(error.object) + error.object
    assert "rare" not in shown and "pai-pw" not in shown and "***" in error.object
    assert (error.encoding, error.__cause__, error.__suppress_context__) == ("latin-1", None, True)


def test_an_interrupt_inside_the_http_client_leaves_as_itself_without_its_frames(
        cluster, tmp_path, monkeypatch):
    # KeyboardInterrupt, SystemExit, a greenlet's exit or gevent's Timeout are matched by who
    # they are: the same object comes out, cut from the frames below the kit.
    interrupt = KeyboardInterrupt()

    class Interrupted:
        @staticmethod
        def request(method, url, **kw):
            raise interrupt

    client = client_for(cluster, tmp_path, monkeypatch, token=ENTRY_TOKEN)
    monkeypatch.setattr(aisdk, "requests", Interrupted())
    with pytest.raises(KeyboardInterrupt) as info:
        client.rest_api_submit(valid_job())
    assert info.value is interrupt
    names = []
    tb = info.value.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert "request" not in names and info.value.__context__ is None


@pytest.mark.parametrize("token", [12345, ["t"], b"tok-rare"])
def test_an_entry_token_that_is_no_text_is_a_type_error(cluster, token):
    cluster.add_job("bob", "t-1")
    client = aisdk.Client(entry(cluster, token=token))   # built all the same
    for call in (lambda: client.rest_api_submit(valid_job()), client.rest_api_job_list,
                 lambda: client.rest_api_job_info("t-1"),
                 lambda: client.rest_api_execute_job("t-1")):
        with pytest.raises(TypeError) as info:
            call()
        text = str(info.value)
        assert '"token"' in text and "text" in text and repr(token) not in text
        assert "rare" not in text and "12345" not in text
    # Neither the token nor the password went anywhere: only the probe reached the cluster.
    assert set(paths(cluster)) == {"/api/v2/info"}
    assert cluster.submitted == [] and cluster.stops == []


def test_a_short_user_name_is_masked_only_where_it_stands_whole(clusters, tmp_path, monkeypatch):
    cluster = clusters(users={"a": "pw-of-a-rare"})
    cluster.add_job("a", "t-1")
    token = cluster.issue("a")
    client = client_for(cluster, tmp_path, monkeypatch, user="a", password=None, token=token)
    cluster.pass_time(TOKEN_LIFE + 1)
    assert client.rest_api_submit(valid_job()).json() == {
        "status": 401, "code": "UnauthorizedUserError", "message": "Your token is invalid."}
    for call, what in ((client.rest_api_job_list, "the job list"),
                       (lambda: client.rest_api_job_info("t-1"), "the job status"),
                       (lambda: client.rest_api_execute_job("t-1"), "the stop")):
        with pytest.raises(requests.HTTPError) as info:
            call()
        assert str(info.value) == (
            "the cluster refused %s: 401 UnauthorizedUserError Your token is invalid." % what)
    # Where the name stands whole it is masked; inside a longer name or word it is not.
    cluster.server.route("PUT", cluster.path("stop", "a", "t-1"), Reply.json(
        {"code": "NoJobError", "message": "Job a~t-1 of a (not a.b, a-1, x_a, ab) is gone."},
        status=404))
    assert client.rest_api_execute_job("t-1") == {
        "code": "NoJobError", "message": "Job ***~t-1 of *** (not a.b, a-1, x_a, ab) is gone."}


@pytest.mark.parametrize("lapse", [expire, revoke])
def test_a_lapsed_entry_token_on_each_release(any_cluster, tmp_path, monkeypatch, lapse):
    # The entry's own token is never renewed. Whether the list and the status still go through
    # is the release's answer: only the job GETs of v1.0.0 on (k8s, or /api/v2/jobs) check a
    # token, so on v0.17 they go through on either launcher. Stops and submissions check it
    # everywhere.
    cluster = any_cluster
    cluster.add_job("bob", "t-1")
    client = client_for(cluster, tmp_path, monkeypatch, token=cluster.issue("bob"), password=None)
    lapse(cluster, client)
    refused = "401 UnauthorizedUserError"
    if cluster.release.name in ("v1.0-k8s", "v1.8"):
        for call in (client.rest_api_job_list, lambda: client.rest_api_job_info("t-1")):
            with pytest.raises(requests.HTTPError, match=refused):
                call()
    else:
        assert [r["name"] for r in client.rest_api_job_list()] == ["t-1"]
        assert client.rest_api_job_info("t-1")["jobStatus"]["state"] == "RUNNING"
    with pytest.raises(requests.HTTPError, match=refused):
        client.rest_api_execute_job("t-1")
    assert client.rest_api_submit(valid_job("t-2")).json()["status"] == 401
    assert cluster.jobs[("bob", "t-1")]["state"] == "RUNNING" and ("bob", "t-2") not in cluster.jobs
    assert not any("/login" in p for p in paths(cluster))


# Time limits ---------------------------------------------------------------------------------

class ShortWait:
    """The module's `requests`, noting the time limit of every request and waiting only a
    moment for an answer on the routes in `hung`."""

    def __init__(self):
        self.limits = []
        self.hung = set()

    def request(self, method, url, timeout=None, **kw):
        path = urllib.parse.urlsplit(url).path
        self.limits.append((method, path, timeout))
        return requests.request(method, url, timeout=(2, 0.3 if path in self.hung else 10), **kw)

    def __getattr__(self, name):
        raise AssertionError("the kit sends requests through request(): %s" % name)


@pytest.fixture
def short_wait(monkeypatch):
    wait = ShortWait()
    monkeypatch.setattr(aisdk, "requests", wait)
    return wait


def test_every_request_has_a_time_limit(cluster, tmp_path, monkeypatch, short_wait):
    cluster.add_job("bob", "t-1")
    client = client_for(cluster, tmp_path, monkeypatch)
    client.rest_api_job_list()
    cluster.pass_time(TOKEN_LIFE + 1)
    client.rest_api_job_info("t-1")
    client.rest_api_execute_job("t-1")
    client.rest_api_submit(valid_job("t-2"))
    assert [(m, p) for m, p, _ in short_wait.limits] == [
        ("GET", "/api/v2/info"), ("POST", "/api/v2/authn/basic/login"), ("GET", "/api/v2/jobs"),
        ("GET", "/api/v2/jobs/bob~t-1"), ("POST", "/api/v2/authn/basic/login"),
        ("GET", "/api/v2/jobs/bob~t-1"), ("PUT", "/api/v2/jobs/bob~t-1/executionType"),
        ("POST", "/api/v2/jobs")]
    assert {limit for _, _, limit in short_wait.limits} == {(10, 120)}


@pytest.mark.parametrize("hang", ["login", "probe"])
@pytest.mark.parametrize("call", [
    lambda c: c.rest_api_submit(valid_job()),
    lambda c: c.rest_api_job_list(),
    lambda c: c.rest_api_execute_job("t-1"),
])
def test_a_cluster_that_never_answers_ends_by_the_time_limit(cluster, tmp_path, monkeypatch,
                                                             short_wait, hang, call):
    released = threading.Event()
    if hang == "login":
        cluster.hang_logins = True
        short_wait.hung.add("/api/v2/authn/basic/login")
    else:
        short_wait.hung.add("/api/v2/info")
        cluster.server.route("GET", "/api/v2/info",
                             lambda r: released.wait(5) and Reply(drop=True))
    client = client_for(cluster, tmp_path, monkeypatch)
    try:
        with pytest.raises(requests.Timeout) as info:
            call(client)
    finally:
        released.set()
    # A hung login's error does not carry the login body along.
    held = carried(info.value)
    assert "pai-pw" not in held and "bob" not in held
    assert short_wait.limits[-1][2] == (10, 120)
    assert cluster.jobs == {} and cluster.submitted == []


# The fake cluster refuses what OpenPAI's REST server refuses ------------------------------

def login(cluster, route="/api/v2/authn/basic/login", **body):
    return requests.post(cluster.url + route, json=body, timeout=10)


@pytest.mark.parametrize("body, status, code", [
    (dict(username="bob", password="pai-pw", expiration=60), 200, None),
    (dict(username="bob", password="pai-pw", expiration=604800), 200, None),
    (dict(username="bob", password="pai-pw"), 200, None),
    (dict(username="bob", password="pai-pw", expiration=59), 400, "InvalidParametersError"),
    (dict(username="bob", password="pai-pw", expiration=604801), 400, "InvalidParametersError"),
    (dict(username="bob", password="pai-pw", expiration="3600"), 400, "InvalidParametersError"),
    (dict(username="bob", password="pai-pw", expiration=3600.5), 400, "InvalidParametersError"),
    (dict(username="bob", password="pai-pw", admin=True), 400, "InvalidParametersError"),
    (dict(username="bob"), 400, "InvalidParametersError"),
    (dict(username="bob\n", password="pai-pw"), 400, "InvalidParametersError"),
    (dict(username="a b", password="pai-pw"), 400, "InvalidParametersError"),
    (dict(username="bob", password="pai-p"), 400, "InvalidParametersError"),
    (dict(username="nobody", password="pai-pw"), 400, "NoUserError"),
    (dict(username="bob", password="wrong-pw"), 400, "IncorrectPasswordError"),
])
def test_fake_login_rules(cluster, body, status, code):
    reply = login(cluster, **body)
    assert reply.status_code == status
    if code:
        assert reply.json()["code"] == code
    else:
        assert reply.json()["user"] == "bob" and reply.json()["token"].startswith("cluster-")


@pytest.mark.parametrize("release", list(RELEASES))
@pytest.mark.parametrize("oidc", [False, True])
def test_fake_login_routes_and_info_of_each_release(clusters, release, oidc):
    cluster = clusters(release=release, oidc=oidc)
    newer = cluster.release.version >= (1, 0)
    body = dict(username="bob", password="pai-pw")
    v1 = login(cluster, "/api/v1/authn/basic/login", **body)
    v2 = login(cluster, **body)
    assert (v1.status_code, v2.status_code) == (404 if oidc else 200,
                                                200 if newer and not oidc else 404)
    info = requests.get(cluster.url + "/api/v2/info", timeout=10)
    if newer:
        assert info.status_code == 200
        assert {k: info.json()[k] for k in ("launcherType", "authnMethod")} == {
            "launcherType": cluster.release.launcher, "authnMethod": "OIDC" if oidc else "basic"}
    else:
        assert (info.status_code, info.json()["code"]) == (404, "NoApiError")


# What a request with a valid token gets on each job route, per release: "ok", "noapi" (404
# NoApiError), "fail" (500, a message only) or "raw" (200 without jobStatus).
WORKING = {MODERN: "ok", V1_JOBS: "ok", LEGACY: "ok"}
FAILING_MODERN = {"list": "fail", "job": "raw", "stop": "fail"}
ROUTE_TABLE = {
    "v0.14": {MODERN: "noapi", V1_JOBS: "ok", LEGACY: "ok"},
    "v0.17-yarn": {MODERN: FAILING_MODERN, V1_JOBS: "ok", LEGACY: "ok"},
    "v0.17-k8s": {MODERN: "ok", V1_JOBS: "ok", LEGACY: "fail"},
    "v1.0-yarn": {MODERN: FAILING_MODERN, V1_JOBS: "ok", LEGACY: "ok"},
    "v1.0-k8s": {MODERN: "ok", V1_JOBS: "ok", LEGACY: "fail"},
    "v1.8": {MODERN: "ok", V1_JOBS: "noapi", LEGACY: "noapi"},
}
# The job-route GETs that check the token (stops always do).
CHECKED_GETS = {"v1.0-yarn": {MODERN}, "v1.0-k8s": {MODERN, V1_JOBS}, "v1.8": {MODERN}}


@pytest.mark.parametrize("release", list(RELEASES))
def test_fake_job_routes_of_each_release(clusters, release):
    cluster = clusters(release=release)
    bearer = {"Authorization": "Bearer " + cluster.issue("bob")}
    for family, outcomes in ROUTE_TABLE[release].items():
        for kind, method in (("list", "GET"), ("job", "GET"), ("stop", "PUT")):
            cluster.add_job("bob", "t-1")
            cluster.add_job("carol", "t-2")
            target = cluster.url + route(family, kind, "bob", "t-1")
            want = outcomes if isinstance(outcomes, str) else outcomes[kind]
            reply = requests.request(method, target, headers=bearer, json={"value": "STOP"},
                                     timeout=10)
            body = reply.json()
            if want == "noapi":
                assert (reply.status_code, body["code"]) == (404, "NoApiError")
                continue
            if want == "fail":
                assert reply.status_code == 500 and list(body) == ["message"]
            elif want == "raw":
                assert reply.status_code == 200 and "jobStatus" not in body
            elif kind == "list":
                names = {r["name"] for r in body}
                assert names == ({"t-1", "t-2"} if release == "v0.17-k8s" and family != LEGACY
                                 else {"t-1"})
            elif kind == "job":
                prefixed = cluster.release.launcher == "yarn" and family == V1_JOBS
                assert body["name"] == ("bob~t-1" if prefixed else "t-1")
                assert body["jobStatus"]["state"] == "RUNNING"
            else:
                assert reply.status_code == 202 and "successfully" in body["message"]
            # The older routes of a k8s server fail before any check.
            checked = (method == "PUT" or family in CHECKED_GETS.get(release, set())) and not (
                family == LEGACY and want == "fail")
            for headers in ({}, {"Authorization": "Bearer forged"}):
                reply = requests.request(method, target, headers=headers,
                                         json={"value": "STOP"}, timeout=10)
                if checked:
                    assert (reply.status_code, reply.json()["code"]) == (
                        401, "UnauthorizedUserError")
                else:
                    assert reply.status_code == (500 if want == "fail" else 200)


@pytest.mark.parametrize("release", ["v1.8", "v0.17-yarn"])
def test_fake_stops_take_only_start_or_stop(clusters, release):
    cluster = clusters(release=release)
    cluster.add_job("bob", "t-1")
    stop = cluster.url + cluster.path("stop", "bob", "t-1")[len(cluster.prefix):]
    bearer = {"Authorization": "Bearer " + cluster.issue("bob")}
    for body in ({"value": "PAUSE"}, {"value": "STOP", "force": True}, ["STOP"]):
        reply = requests.put(stop, headers=bearer, json=body, timeout=10)
        assert (reply.status_code, reply.json()["code"]) == (400, "InvalidParametersError")
    assert cluster.jobs[("bob", "t-1")]["state"] == "RUNNING"
    other = requests.put(stop.replace("bob", "carol"), headers=bearer, json={"value": "STOP"},
                         timeout=10)
    assert other.status_code == 404
    cluster.add_job("carol", "t-1")
    other = requests.put(stop.replace("bob", "carol"), headers=bearer, json={"value": "STOP"},
                         timeout=10)
    assert (other.status_code, other.json()["code"]) == (403, "ForbiddenUserError")


def test_fake_tokens_lapse(cluster):
    token = login(cluster, username="bob", password="pai-pw").json()["token"]
    given = cluster.issue("bob")
    stop = cluster.url + cluster.path("stop", "bob", "gone")

    def status(t):
        return requests.put(stop, headers={"Authorization": "Bearer " + t},
                            json={"value": "STOP"}, timeout=10).status_code

    assert (status(token), status(given)) == (404, 404)
    cluster.pass_time(TOKEN_LIFE - 60)
    assert status(token) == 404
    cluster.revoke(given)
    assert status(given) == 401
    cluster.pass_time(120)
    assert status(token) == 401


def test_fake_rate_limits_from_v1_0(clusters):
    limited, older = clusters(limits=True), clusters(limits=True, release="v0.17-k8s")
    for cluster in (limited, older):
        bearer = {"Authorization": "Bearer " + cluster.issue("bob")}
        target = cluster.url + route(MODERN, "list", "bob")
        codes = [requests.get(target, headers=bearer, timeout=10).status_code for _ in range(61)]
        cluster.pass_time(61)
        codes.append(requests.get(target, headers=bearer, timeout=10).status_code)
        assert codes == [200] * 60 + ([429, 200] if cluster is limited else [200, 200])


def test_fake_takes_a_job_once_and_reports_times_in_milliseconds(cluster, tmp_path, monkeypatch):
    client = client_for(cluster, tmp_path, monkeypatch)
    before = int(time.time() * 1000)
    assert client.rest_api_submit(valid_job()).status_code == 202
    assert client.rest_api_submit(valid_job()).status_code == 409
    held = cluster.jobs[("bob", "t-1")]
    assert held["state"] == "WAITING" and before <= held["createdTime"] <= time.time() * 1000
    assert client.rest_api_job_list()[0]["createdTime"] == held["createdTime"] // 1000


# Collaborators that change their own answer --------------------------------------------------

# A `requests` whose replies decode to containers that change while the client reads them: a
# key whose comparison or hashing empties or grows the dict (or list) it came in.
CHANGING = r'''
import json
import tavro.aisdk as aisdk

class Key:
    """Hashes like the text `like`; its hashing or comparison changes `owner`."""
    armed = False
    def __init__(self, owner, how, like):
        self.owner, self.how, self.like = owner, how, like
    def __hash__(self):
        if self.armed and self.how == "hash":
            self.owner.clear()
        return hash(self.like)
    def __eq__(self, other):
        if not self.armed:
            return False
        if self.how == "eq":
            self.owner.clear()
        elif self.how == "grow":
            for i in range(64):
                if isinstance(self.owner, dict):
                    self.owner["k%d" % i] = ["grown %d" % i]
                else:
                    self.owner.append({"k%d" % i: ["grown %d" % i]})
        return False

def changing(how, outer=None):
    """A decoded answer whose keys, once it is built, change it (or `outer`)."""
    body = {"message": "m", "createdTime": 1577836800123}
    owner = body if outer is None else outer
    keys = [Key(owner, how, like) for like in ("status", "createdTime", "jobStatus", "message")]
    for key in keys:
        body[key] = ["value of %s" % key.like] * 4
    for key in keys:
        key.armed = True
    return body

class Reply:
    reason, text = "Accepted", ""
    def __init__(self, status, body):
        self.status_code, self.body = status, body
    def json(self):
        return self.body

class Requests:
    RequestException = Exception
    def __init__(self, how):
        self.how = how
    def request(self, method, url, **kw):
        if "/executionType" in url or "~" in url:
            body = changing(self.how)
            body["jobStatus"] = changing(self.how, outer=body)
            return Reply(202, body)
        if "?username=" in url:
            records = []
            records.extend([changing(self.how, outer=records), changing(self.how)])
            return Reply(200, records)
        return Reply(202, changing(self.how))

outcomes = set()
client = aisdk.Client({"pai_uri": "http://cluster.invalid", "token": "t", "user": "bob"})
for how in ("eq", "hash", "grow"):
    aisdk.requests = Requests(how)
    for n in range(RUNS):
        for call in (lambda: client.rest_api_submit({"name": "x"}).json(),
                     lambda: client.rest_api_job_list(),
                     lambda: client.rest_api_job_info("x"),
                     lambda: client.rest_api_execute_job("x")):
            try:
                repr(call())
                outcomes.add("returned")
            except Exception as e:
                outcomes.add(type(e).__name__)

# The stored list, walked while an alias's comparison empties it.
class Alias:
    __hash__ = None
    def __init__(self, owner):
        self.owner = owner
    def __eq__(self, other):
        self.owner.clear()
        return False

stored = aisdk.ClusterList()
for n in range(RUNS):
    for call in (lambda: stored.delete(Alias(stored.clusters)),
                 lambda: stored.get_client(Alias(stored.clusters))):
        stored.clusters = [{"cluster_alias": "a%d" % i, "pai_uri": "http://x"} for i in range(8)]
        try:
            repr(call())
            outcomes.add("returned")
        except Exception as e:
            outcomes.add(type(e).__name__)
print("@@" + json.dumps(sorted(outcomes)))
'''


def test_answers_that_change_while_read_never_crash(work):
    done = subprocess.run([sys.executable, "-c", "RUNS = 300\n" + CHANGING], cwd=str(work),
                          capture_output=True, text=True, timeout=300)
    # A negative code is the signal that ended the child (SIGSEGV, SIGABRT, ...).
    assert done.returncode >= 0, "child ended by signal %d\n%s" % (-done.returncode,
                                                                   done.stderr[-3000:])
    assert done.returncode == 0, done.stderr[-3000:]
    reports = [line[2:] for line in done.stdout.splitlines() if line.startswith("@@")]
    assert reports and "returned" in json.loads(reports[-1])
