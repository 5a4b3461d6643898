import json
import os
import stat

import pytest
import requests

from tavro import aisdk
from tests.fakes.http import FakeServer, Reply
from tests.fakes.openpai import ACCEPTED, UNAUTHORIZED, FakeCluster, conflict


@pytest.fixture
def cluster():
    server = FakeServer()
    yield FakeCluster(server, users={"bob": "pai-pw", "a b/c": "pw2"})
    server.close()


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
    cluster.script_submits(ACCEPTED, conflict("Job x exists."))
    job = {"name": "x", "note": "训练"}
    assert client.rest_api_submit(job).json() == {"status": 202}
    assert client.rest_api_submit(job).json() == {"status": 409, "code": "ConflictJobError",
                                                  "message": "Job x exists."}
    assert cluster.submitted == [job, job]
    logins = cluster.server.requests("/api/v2/authn/basic/login")
    assert len(logins) == 1 and logins[0].json["username"] == "bob"
    submit = cluster.server.requests("/api/v2/jobs")[0]
    assert submit.headers["Authorization"] == "Bearer cluster-token-1"


def test_a_rejected_token_is_dropped_and_the_next_call_logs_in_again(cluster, tmp_path, monkeypatch):
    client = client_for(cluster, tmp_path, monkeypatch)
    client.rest_api_submit({"name": "x"})
    cluster.tokens.clear()                      # the cluster forgets every token
    assert client.rest_api_submit({"name": "x"}).json()["code"] == "UnauthorizedUserError"
    assert client.rest_api_submit({"name": "x"}).json() == {"status": 202}
    assert cluster.server.hits("/api/v2/authn/basic/login") == 2


def test_a_given_token_is_used_without_login(cluster, tmp_path, monkeypatch):
    cluster.tokens["fixed"] = "bob"
    client = client_for(cluster, tmp_path, monkeypatch, token="fixed", password=None)
    assert client.rest_api_submit({"name": "x"}).json() == {"status": 202}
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


@pytest.mark.parametrize("user, job, path", [
    ("bob", "t-1", "/api/v2/user/bob/jobs/t-1"),
    ("a b/c", "x?y#z", "/api/v2/user/a%20b%2Fc/jobs/x%3Fy%23z"),
])
def test_names_travel_as_one_path_segment(cluster, tmp_path, monkeypatch, user, job, path):
    client = client_for(cluster, tmp_path, monkeypatch, user=user)
    cluster.set_jobs(user, [{"name": job}])
    cluster.set_job(user, job, {"name": job, "jobStatus": {"state": "RUNNING"}})
    cluster.set_stop(user, job)
    assert client.rest_api_job_list() == [{"name": job}]
    assert client.rest_api_job_info(user=user, job_name=job)["name"] == job
    assert client.rest_api_execute_job(job_name=job) == {
        "message": "execute job %s successfully" % job}
    targets = [r.target for r in cluster.server.log if r.method != "POST"]
    assert targets == [path.rsplit("/", 1)[0], path, path + "/executionType"]
    assert cluster.stops == [(user, job, {"value": "STOP"})]


@pytest.mark.parametrize("job", [".", "..", ""])
def test_names_that_are_no_segment_are_refused(cluster, tmp_path, monkeypatch, job):
    client = client_for(cluster, tmp_path, monkeypatch)
    with pytest.raises((ValueError, TypeError)):
        client.rest_api_execute_job(job_name=job)
    assert cluster.server.log == []


def test_job_info_of_unknown_job_is_the_cluster_answer(cluster, tmp_path, monkeypatch):
    client = client_for(cluster, tmp_path, monkeypatch)
    cluster.set_job("bob", "gone", None)
    assert client.rest_api_job_info(user="bob", job_name="gone")["code"] == "NoJobError"


def test_job_list_refusal_raises_without_credentials(cluster, tmp_path, monkeypatch):
    client = client_for(cluster, tmp_path, monkeypatch)
    cluster.server.route("GET", "/api/v2/user/bob/jobs",
                         Reply.json({"code": "Forbidden", "message": "bob may not, pai-pw"},
                                    status=403))
    with pytest.raises(requests.HTTPError) as info:
        client.rest_api_job_list()
    text = str(info.value)
    assert "403" in text and "Forbidden" in text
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
