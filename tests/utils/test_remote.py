"""Remote data fetch, run in child interpreters whose platform settings point at the fake server."""

import hashlib
import json
import os
import subprocess
import sys
import urllib.parse

import pytest

from tests.fakes.http import Reply
from tests.fakes.platform import zip_bytes

TOKEN = "tok en+/&?=é"
SPELLINGS = [TOKEN, urllib.parse.quote(TOKEN, safe=""), urllib.parse.quote(TOKEN),
             urllib.parse.quote_plus(TOKEN)]

# Runs get_remote_data with `login` replaced; prints one JSON line with what happened.
CHILD = r'''
import json, os, sys, traceback
import tavro.utils.remote as remote

spec = json.loads(os.environ["REMOTE_CASE"])
logins = []

def login():
    logins.append(1)
    if spec.get("login_writes"):
        home = getattr(remote, "__get_home_path")()
        name = "." + remote.__dict__["__genearteMD5"](remote.__dict__["__get_mac"]() + remote.__dict__["__DOMAIN"])
        with open(os.path.join(home, name), "w") as f:
            json.dump({"token": spec["login_writes"]}, f)
    return "ignored"

remote.login = login
out = {"logins": 0}
try:
    out["result"] = remote.get_remote_data(spec["url"], spec["unzip"])
except BaseException as e:
    out["error"] = type(e).__module__ + "." + type(e).__name__
    out["cause"] = repr(e.__cause__) + repr(e.__context__)
    out["text"] = "".join(traceback.format_exception(type(e), e, e.__traceback__))
out["logins"] = len(logins)
print("RESULT " + json.dumps(out))
'''


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


@pytest.fixture
def child(server, home, work, tmp_path):
    """run(url, unzip, files={...}, login_writes=None): the child's outcome and its output."""
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    (scripts / "run.py").write_text(CHILD)
    domain = server.url
    data = home / ".tavro"
    mac_of_child = subprocess.run(
        [sys.executable, "-c", "import tavro.utils.remote as r; print(r.__dict__['__get_mac']())"],
        capture_output=True, text=True, timeout=60, check=True).stdout.strip()
    places = {
        "domain": data / ("." + md5(domain)),
        "machine": data / ("." + md5(mac_of_child + domain)),
        "script": scripts / "train.json",
        "cwd": work / "train.json",
    }

    def run(url, unzip=False, files=None, login_writes=None, web=None):
        for which, token in (files or {}).items():
            places[which].parent.mkdir(exist_ok=True)
            if isinstance(token, bytes):  # raw content
                places[which].write_bytes(token)
            else:
                places[which].write_text(json.dumps({"token": token}))
        env = dict(os.environ)
        env.update(TAVRO_DOMAIN=domain, TAVRO_WEB_DOMAIN=web or "https://www.tavro.example",
                   TAVRO_WEB_BARE_DOMAIN="https://tavro.example",
                   REMOTE_CASE=json.dumps({"url": url, "unzip": unzip, "login_writes": login_writes}))
        proc = subprocess.run([sys.executable, str(scripts / "run.py")], cwd=str(work), env=env,
                              capture_output=True, text=True, timeout=60)
        lines = [l for l in proc.stdout.splitlines() if l.startswith("RESULT ")]
        assert lines, proc.stderr
        return json.loads(lines[-1][len("RESULT "):]), proc.stdout + proc.stderr

    return run


@pytest.fixture
def archive(server):
    server.route("GET", "/files/model.zip", Reply(body=zip_bytes({"weights.txt": "w1"})))
    return server.url + "/files/model.zip"


def token_queries(server):
    return [r.query.get("token") for r in server.requests("/files/model.zip") if r.method == "GET"]


@pytest.mark.parametrize("files, login_writes, token, logins", [
    ({"domain": "from-domain", "machine": "from-machine", "script": "s"}, None, "from-domain", 0),
    ({"machine": "from-machine", "script": "s"}, None, "from-machine", 0),
    ({"script": "from-script", "cwd": "from-cwd"}, None, "from-script", 0),
    ({"cwd": "from-cwd"}, "from-login", "from-login", 1),
    ({}, TOKEN, TOKEN, 1),
])
def test_token_source_and_login(child, server, archive, work, files, login_writes, token, logins):
    out, _ = child(archive, unzip=True, files=files, login_writes=login_writes)
    assert out["logins"] == logins
    assert "error" not in out, out.get("text")
    assert token_queries(server) == [[token]]
    get = [r for r in server.requests("/files/model.zip") if r.method == "GET"][0]
    assert get.target.endswith("?token=" + urllib.parse.quote(token, safe=""))
    assert (work / "data" / "input" / "model" / "weights.txt").read_text() == "w1"


def test_copy_without_unzip_keeps_the_name_without_token(child, server, archive, work, home):
    out, printed = child(archive, unzip=False, files={"domain": TOKEN})
    assert out["result"] == os.path.join(".", "data", "input", "model", "model.zip")
    assert (work / "data" / "input" / "model" / "model.zip").read_bytes()[:2] == b"PK"
    assert "Model download succeeded !" in printed
    for spelling in SPELLINGS:
        assert spelling not in printed
    names = [p.name for p in work.rglob("*")] + [p.name for p in home.rglob("*")]
    assert not any("tok" in name for name in names)


def test_existing_query_gets_a_second_question_mark(child, server, archive):
    child(archive + "?v=2", files={"domain": "t1"})
    assert server.requests("/files/model.zip")[0].target == "/files/model.zip?v=2?token=t1"


@pytest.mark.parametrize("make_url", [
    lambda s: "http://localhost:%d/files/model.zip" % s.port,          # another host
    lambda s: "http://127.0.0.1:%d@localhost:%d/files/model.zip" % (s.port, s.port),  # platform as user info
])
def test_other_hosts_get_no_token_and_no_login(child, server, archive, make_url):
    out, _ = child(make_url(server), files={"domain": "secret"})
    assert "error" not in out, out.get("text")
    assert out["logins"] == 0
    assert token_queries(server) == [None]


@pytest.mark.parametrize("make_url", [
    # URL parsers disagree on these: one reads the platform as the host, the HTTP client
    # connects to "localhost".
    lambda s: "http://localhost:%d\\@127.0.0.1:%d/files/model.zip" % (s.port, s.port),
    lambda s: "http://localhost:%d\\\\@127.0.0.1:%d/files/model.zip" % (s.port, s.port),
])
def test_address_read_two_ways_gets_no_token(child, server, make_url):
    out, printed = child(make_url(server), files={"domain": "secret-tok"})
    assert out["logins"] == 0
    assert server.log, out
    for request in server.log:
        assert "secret-tok" not in request.target
    assert "secret-tok" not in printed + out.get("text", "")


def test_web_domain_counts_as_platform(child, server, archive):
    # The platform's web address on this port; DOMAIN elsewhere: still the platform.
    web = server.url
    out, _ = child(archive.replace("127.0.0.1", "localhost"), files={}, login_writes="x",
                   web=web.replace("127.0.0.1", "localhost"))
    assert out["logins"] == 1
    assert "error" not in out, out.get("text")


@pytest.mark.parametrize("url", ["data/model.zip", "HTTPS://x.example/model.zip", ""])
def test_names_without_http_do_nothing(child, server, url, work):
    out, _ = child(url, login_writes="x")
    assert out == {"logins": 0, "result": None}
    assert not (work / "data").exists() and server.log == []


def test_download_error_hides_the_token(child, server):
    server.route("GET", "/files/gone.zip", Reply(drop=True))
    out, printed = child(server.url + "/files/gone.zip", files={"domain": TOKEN})
    assert out["error"].startswith("requests.")
    assert out["cause"] == "NoneNone"
    for spelling in SPELLINGS:
        assert spelling not in out["text"] and spelling not in printed


@pytest.mark.parametrize("content, error", [(b"{broken", "json.decoder.JSONDecodeError"),
                                            (b'{"user": 1}', "builtins.KeyError")])
def test_bad_token_file_raises_without_login(child, server, archive, content, error):
    out, _ = child(archive, files={"domain": content, "machine": "later"}, login_writes="x")
    assert out["error"] == error and out["logins"] == 0
    assert server.requests("/files/model.zip") == []


def test_login_that_stores_nothing_fails_before_download(child, server, archive):
    out, _ = child(archive, login_writes=None)
    assert out["error"] == "builtins.TypeError" and out["logins"] == 1
    assert server.requests("/files/model.zip") == []


def test_domain_constant_follows_the_setting(server):
    env = dict(os.environ, TAVRO_DOMAIN="https://other.tavro.example")
    code = "import tavro.utils.remote as r; print(r.__dict__['__DOMAIN'])"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "https://other.tavro.example"
