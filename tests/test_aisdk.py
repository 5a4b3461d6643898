import json
import os
import stat
import subprocess
import sys
import time

import pytest
import requests

from tavro import aisdk
from tests.fakes.http import FakeServer, Reply
from tests.fakes.openpai import GENERATIONS, LEGACY, MODERN, FakeCluster, route, valid_job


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


@pytest.fixture(params=GENERATIONS)
def any_cluster(request, clusters):
    """A cluster of each route generation."""
    return clusters(generation=request.param)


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


def test_submit_logs_in_and_reports_the_cluster_answer(cluster, tmp_path, monkeypatch):
    client = client_for(cluster, tmp_path, monkeypatch)
    job = valid_job("x", extras={"note": "训练"}, defaults={"virtualCluster": "vc1"})
    first = client.rest_api_submit(job)
    assert (first.status_code, first.json()) == (202, {
        "status": 202, "message": "Update job x for user bob successfully."})
    assert client.rest_api_submit(job).json() == {"status": 409, "code": "ConflictJobError",
                                                  "message": "Job name x already exists."}
    assert cluster.submitted == [job, job]
    [login] = cluster.server.requests("/api/v2/authn/basic/login")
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


def test_a_rejected_token_is_dropped_and_the_next_call_logs_in_again(cluster, tmp_path, monkeypatch):
    client = client_for(cluster, tmp_path, monkeypatch)
    client.rest_api_submit(valid_job("a"))
    cluster.tokens.clear()                      # the cluster forgets every token
    assert client.rest_api_submit(valid_job("b")).json() == {
        "status": 401, "code": "UnauthorizedUserError", "message": "Your token is invalid."}
    assert client.rest_api_submit(valid_job("b")).json()["status"] == 202
    assert cluster.server.hits("/api/v2/authn/basic/login") == 2


def test_a_given_token_is_used_without_login(cluster, tmp_path, monkeypatch):
    cluster.tokens["fixed"] = "bob"
    client = client_for(cluster, tmp_path, monkeypatch, token="fixed", password=None)
    assert client.rest_api_submit(valid_job()).json()["status"] == 202
    assert client.rest_api_job_list()[0]["name"] == "t-1"
    assert cluster.server.hits("/api/v2/authn/basic/login") == 0


def test_a_refusal_without_json_keeps_its_text(tmp_path, monkeypatch):
    server = FakeServer()
    try:
        server.route("POST", "/api/v2/jobs", Reply.text("bad gateway", status=502))
        monkeypatch.setenv("TAVRO_CLUSTER_LIST", str(tmp_path / "c.json"))
        lst = aisdk.ClusterList().load()
        lst.add({"cluster_alias": "m", "pai_uri": server.url + "/", "token": "t"})
        answer = lst.get_client("m").rest_api_submit({}).json()
    finally:
        server.close()
    assert answer == {"status": 502, "message": "bad gateway"}


@pytest.mark.parametrize("change, problem", [
    (dict(name="t.1"), "name"),
    (dict(name="训练"), "name"),
    (dict(protocolVersion=1), "protocolVersion"),
    (dict(taskRoles={}), "taskRoles"),
    (dict(prerequisites=[]), "dockerImage"),
    ({"cpu": "4"}, "cpu"),
    ({"gpu": 1.5}, "gpu"),
    ({"memoryMB": "1024"}, "memoryMB"),
    ({"commands": "python main.py"}, "commands"),
    ({"instances": 0}, "instances"),
])
def test_jobs_the_cluster_refuses_come_back_with_its_message(cluster, tmp_path, monkeypatch,
                                                              change, problem):
    job = valid_job()
    role = job["taskRoles"]["taskrole"]
    for key, value in change.items():
        if key in role["resourcePerInstance"]:
            role["resourcePerInstance"][key] = value
        elif key in role:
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


@pytest.mark.parametrize("memory", [1024, 1024.0])
def test_whole_number_resources_are_accepted(cluster, tmp_path, monkeypatch, memory):
    # The server's schema check reads integers as JSON numbers: 1024.0 passes, 1024.5 does not.
    job = valid_job()
    job["taskRoles"]["taskrole"]["resourcePerInstance"]["memoryMB"] = memory
    reply = client_for(cluster, tmp_path, monkeypatch).rest_api_submit(job)
    assert reply.status_code == 202 and len(cluster.submitted) == 1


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
    # Each call asked for a token once; nothing but logins reached the cluster.
    assert [r.path for r in cluster.server.log] == ["/api/v2/authn/basic/login"] * 4


@pytest.mark.parametrize("generation", GENERATIONS)
@pytest.mark.parametrize("user, job", [("bob", "t-1"), ("a b/c", "x?y#z ~%2F")])
def test_names_travel_as_one_path_segment(clusters, tmp_path, monkeypatch, generation, user, job):
    cluster = clusters(generation=generation)
    cluster.add_job(user, job)
    client = client_for(cluster, tmp_path, monkeypatch, user=user)
    assert [r["name"] for r in client.rest_api_job_list()] == [job]
    assert client.rest_api_job_info(user=user, job_name=job)["name"] == job
    stopped = {MODERN: {"status": 202, "message": "Execute job %s~%s successfully." % (user, job)},
               LEGACY: {"message": "execute job %s successfully" % job}}
    assert client.rest_api_execute_job(job_name=job) == stopped[generation]
    assert cluster.stops == [(user, job, {"value": "STOP"})]
    wanted = [route(generation, kind, user, job) for kind in ("list", "job", "stop")]
    if generation == LEGACY:                    # the one look at the newer routes
        wanted.insert(0, route(MODERN, "list", user))
    assert [r.target for r in cluster.server.log if r.method != "POST"] == wanted


def test_an_older_cluster_costs_one_miss_per_client(clusters, tmp_path, monkeypatch):
    cluster = clusters(generation=LEGACY)
    cluster.add_job("bob", "t-1")
    first = client_for(cluster, tmp_path, monkeypatch)
    first.rest_api_job_info("gone")             # NoJobError on the older route
    first.rest_api_job_list()
    first.rest_api_execute_job("t-1")
    first.rest_api_job_info("t-1")
    assert (cluster.hits(MODERN), cluster.hits(LEGACY)) == (1, 4)
    second = aisdk.ClusterList().load().get_client("main")
    assert second.rest_api_job_info("t-1")["jobStatus"]["state"] == "STOPPED"
    assert (cluster.hits(MODERN), cluster.hits(LEGACY)) == (2, 5)


def test_an_unknown_job_is_an_answer_not_a_missing_route(cluster, tmp_path, monkeypatch):
    client = client_for(cluster, tmp_path, monkeypatch)
    assert client.rest_api_job_info(user="bob", job_name="gone") == {
        "code": "NoJobError", "message": "Job bob~gone is not found."}
    assert client.rest_api_execute_job("gone")["code"] == "NoJobError"
    assert client.rest_api_job_list() == []
    assert (cluster.hits(MODERN), cluster.hits(LEGACY)) == (3, 0)


def test_the_job_list_keeps_the_cluster_order(any_cluster, tmp_path, monkeypatch):
    for name in ("old", "mid", "new"):
        any_cluster.add_job("bob", name)
    any_cluster.add_job("carol", "other")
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


def test_a_path_prefix_of_the_address_is_kept(clusters, tmp_path, monkeypatch):
    cluster = clusters(prefix="/rest-server")
    cluster.add_job("bob", "t-1")
    client = client_for(cluster, tmp_path, monkeypatch, pai_uri=cluster.url + "/")
    client.rest_api_job_list()
    assert client.rest_api_submit(valid_job("t-2")).json()["status"] == 202
    assert [r.path for r in cluster.server.log] == [
        "/rest-server/api/v2/authn/basic/login", "/rest-server/api/v2/jobs",
        "/rest-server/api/v2/jobs"]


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


def test_unreachable_cluster_error_hides_user_and_password(tmp_path, monkeypatch):
    dead = FakeServer()
    url = dead.url
    dead.close()
    monkeypatch.setenv("TAVRO_CLUSTER_LIST", str(tmp_path / "c.json"))
    lst = aisdk.ClusterList().load()
    lst.add({"cluster_alias": "m", "pai_uri": url, "user": "carol-x", "token": "tok-123"})
    with pytest.raises(requests.ConnectionError) as info:
        lst.get_client("m").rest_api_job_list()
    assert "carol-x" not in str(info.value) and "***" in str(info.value)
    assert info.value.__cause__ is None and info.value.__suppress_context__


# The fake cluster refuses what OpenPAI's REST server refuses ------------------------------

def login(cluster, **body):
    return requests.post(cluster.url + "/api/v2/authn/basic/login", json=body, timeout=10)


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
    (dict(username="nobody", password="pai-pw"), 400, "NoUserError"),
    (dict(username="bob", password="wrong"), 400, "IncorrectPasswordError"),
])
def test_fake_login_rules(cluster, body, status, code):
    reply = login(cluster, **body)
    assert reply.status_code == status
    if code:
        assert reply.json()["code"] == code
    else:
        assert set(reply.json()) == {"user", "token", "admin"}


@pytest.mark.parametrize("generation", GENERATIONS)
def test_fake_routes_of_each_generation(clusters, generation):
    cluster = clusters(generation=generation)
    cluster.add_job("bob", "t-1")
    token = login(cluster, username="bob", password="pai-pw").json()["token"]
    bearer = {"Authorization": "Bearer " + token}
    other = LEGACY if generation == MODERN else MODERN
    for kind, method in (("list", "GET"), ("job", "GET"), ("stop", "PUT")):
        own = cluster.url + route(generation, kind, "bob", "t-1")
        foreign = cluster.url + route(other, kind, "bob", "t-1")
        assert requests.request(method, foreign, headers=bearer, json={"value": "STOP"},
                                timeout=10).json()["code"] == "NoApiError"
        for headers in ({}, {"Authorization": "Bearer forged"}):
            reply = requests.request(method, own, headers=headers, json={"value": "STOP"},
                                     timeout=10)
            assert (reply.status_code, reply.json()["code"]) == (401, "UnauthorizedUserError")
    stop = cluster.url + route(generation, "stop", "bob", "t-1")
    for body in ({"value": "PAUSE"}, {"value": "STOP", "force": True}, ["STOP"]):
        reply = requests.put(stop, headers=bearer, json=body, timeout=10)
        assert (reply.status_code, reply.json()["code"]) == (400, "InvalidParametersError")
    assert requests.get(cluster.url + "/api/v1/jobs", timeout=10).json()["code"] == "NoApiError"
    assert cluster.jobs[("bob", "t-1")]["state"] == "RUNNING"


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
