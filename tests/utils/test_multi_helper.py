"""Multipart upload with resume, against the fake UFile service through the real SDK."""

import json
import logging
import os
import subprocess
import sys
import threading
import time
import types
import weakref

import pytest
import requests
from ufile.baseufile import BaseUFile

import tavro.utils.multi_helper as mh
from tests.fakes.ufile import FakeUFile
from tests.test_interpreter_end import END_WITH

PUBLIC = "pub-KEY-4711"
PRIVATE = "priv+KEY/0815"
BLOCK = 64


@pytest.fixture
def ufile(monkeypatch):
    fake = FakeUFile(keys={PUBLIC: PRIVATE}, block_size=BLOCK)
    fake.install(monkeypatch)
    monkeypatch.setattr(mh, "RETRY_INTERVAL", 0)
    yield fake
    fake.close()
    # Whatever a case scripted, the uploader itself never sent a request the service refuses
    # (cases that provoke refusals on purpose check and clear them).
    assert fake.refusals == []


@pytest.fixture
def data(work):
    content = os.urandom(BLOCK * 9 + 17)  # ten parts, the last one short
    path = work / "model.zip"
    path.write_bytes(content)
    return str(path), content


def test_upload_stores_the_whole_file(ufile, data):
    path, content = data
    ret, resp = mh.MultipartUploadUFile(PUBLIC, PRIVATE).uploadfile("space", "models/m.zip", path)
    assert resp.status_code == 200
    assert ret["FileSize"] == len(content)
    assert ufile.object("space", "models/m.zip") == content
    assert sorted(ufile.parts_sent()) == list(range(10))


def threads_started_since(before):
    """Threads started since `before` was taken, other than the fake service's own (which serve
    a connection until the client has closed it)."""
    def serves_a_connection(t):
        target = getattr(t, "_target", None)  # the name shows it from Python 3.10 on
        return getattr(target, "__name__", "") == "process_request_thread" or "process_request_thread" in t.name

    return [t for t in threading.enumerate() if t not in before and not serves_a_connection(t)]


def on_greenlets(monkeypatch):
    """The uploader as it runs where gevent patched the sockets: its workers are greenlets of the
    caller's thread. (Here the sockets still block, so the greenlets take turns.)"""
    monkeypatch.setitem(sys.modules, "gevent.monkey",
                        types.SimpleNamespace(is_module_patched=lambda name: name == "socket"))


@pytest.fixture(params=["threads", "greenlets"])
def workers(request, monkeypatch):
    """The uploader's workers: threads of their own, or greenlets (`on_greenlets`)."""
    if request.param == "greenlets":
        on_greenlets(monkeypatch)
    return request.param


@pytest.mark.parametrize("broken", [0, 3, 9])
def test_resume_sends_only_missing_parts_and_completes_the_object(ufile, data, workers, broken):
    path, content = data
    ufile.interrupt_part(broken, times=mh.RETRIES)
    uploader = mh.MultipartUploadUFile(PUBLIC, PRIVATE)

    ret, resp = uploader.uploadfile("space", "m.zip", path)
    assert resp.status_code == -1
    assert ufile.object("space", "m.zip") is None
    upload_id = ufile.upload_ids[-1]
    confirmed = set(ufile.parts_stored(upload_id))
    assert broken not in confirmed
    sent_before = len(ufile.parts_sent())

    ret, resp = uploader.resumeuploadfile()
    assert resp.status_code == 200
    resent = ufile.parts_sent()[sent_before:]
    assert not confirmed & set(resent)
    assert resent[0] == broken
    assert sorted(resent) == sorted(set(range(10)) - confirmed)
    assert ufile.upload_ids == [upload_id]
    assert ufile.object("space", "m.zip") == content


def test_first_attempt_keeps_four_parts_in_flight_and_leaves_no_worker(ufile, data, workers):
    path, content = data
    ufile.delay("part", 0.05)
    before = threading.enumerate()
    assert mh.MultipartUploadUFile(PUBLIC, PRIVATE).uploadfile("space", "m.zip", path)[1].status_code == 200
    assert ufile.object("space", "m.zip") == content
    assert threads_started_since(before) == []
    # Blocking sockets let greenlets send one part at a time; patched ones keep four in flight
    # (checked in a patched child below).
    assert ufile.most_in_flight("part") == (4 if workers == "threads" else 1)


def test_a_failing_part_stops_the_workers_taking_more(ufile, data, monkeypatch, workers):
    path, _ = data
    monkeypatch.setattr(mh, "RETRIES", 1)
    # Part 1 is refused at once while the parts in flight beside it take their time.
    ufile.delay("part", 0.5)
    ufile.delay("part", 0, part=1)
    ufile.answer("part", 403, part=1)
    ret, resp = mh.MultipartUploadUFile(PUBLIC, PRIVATE).uploadfile("space", "m.zip", path)
    assert (ret, resp.status_code, resp.error) == (None, 403, "scripted failure")
    # Parts 0..3 went first; nothing started after the refusal, and nothing was finished.
    assert set(ufile.parts_sent()) <= {0, 1, 2, 3}
    assert [c.op for c in ufile.calls].count("finish") == 0


def test_an_error_in_a_worker_reaches_the_caller_after_every_worker_ended(ufile, data, monkeypatch):
    path, _ = data
    real = mh.util.shardingupload_url

    def url(bucket, key, upload_id, part):
        if part == 2:
            raise RuntimeError("no address for part 2")
        return real(bucket, key, upload_id, part)

    sdk_util = mh.util
    monkeypatch.setattr(mh, "util", types.SimpleNamespace(**{**vars(sdk_util), "shardingupload_url": url}))
    before = threading.enumerate()
    uploader = mh.MultipartUploadUFile(PUBLIC, PRIVATE)
    with pytest.raises(RuntimeError, match="no address for part 2"):
        uploader.uploadfile("space", "m.zip", path)
    assert threads_started_since(before) == []
    assert ufile.object("space", "m.zip") is None
    # What was confirmed stays for a resume.
    monkeypatch.setattr(mh, "util", sdk_util)
    assert uploader.resumeuploadfile()[1].status_code == 200
    assert ufile.upload_ids == ["upload-1"]


def test_resume_after_several_interruptions(ufile, data):
    path, content = data
    uploader = mh.MultipartUploadUFile(PUBLIC, PRIVATE)
    ufile.interrupt_part(2, times=mh.RETRIES)
    ufile.interrupt_part(5, times=2 * mh.RETRIES)
    statuses = [uploader.uploadfile("space", "m.zip", path)[1].status_code]
    while statuses[-1] == -1 and len(statuses) < 6:
        statuses.append(uploader.resumeuploadfile()[1].status_code)
    assert statuses[-1] == 200
    assert ufile.object("space", "m.zip") == content


def test_no_retries_still_makes_one_attempt_per_part(ufile, data, monkeypatch):
    monkeypatch.setattr(mh, "RETRIES", 0)
    path, content = data
    ufile.interrupt_part(2)
    uploader = mh.MultipartUploadUFile(PUBLIC, PRIVATE)
    # A zero count handed to the SDK's uploader would leave it waiting forever: run it aside.
    first = []
    worker = threading.Thread(target=lambda: first.append(uploader.uploadfile("space", "m.zip", path)),
                              daemon=True)
    worker.start()
    worker.join(30)
    assert first and first[0][1].status_code == -1
    assert ufile.parts_sent().count(2) == 1
    assert uploader.resumeuploadfile()[1].status_code == 200
    assert ufile.object("space", "m.zip") == content


def test_resume_after_a_broken_finish_only_finishes(ufile, data):
    path, content = data
    ufile.refuse("finish")
    uploader = mh.MultipartUploadUFile(PUBLIC, PRIVATE)
    assert uploader.uploadfile("space", "m.zip", path)[1].status_code == -1
    sent = len(ufile.parts_sent())
    assert uploader.resumeuploadfile()[1].status_code == 200
    assert len(ufile.parts_sent()) == sent
    assert ufile.object("space", "m.zip") == content


def test_resume_after_a_failed_initiate_starts_over(ufile, data):
    path, content = data
    ufile.refuse("initiate")
    uploader = mh.MultipartUploadUFile(PUBLIC, PRIVATE)
    assert uploader.uploadfile("space", "m.zip", path)[1].status_code == -1
    assert uploader.resumeuploadfile()[1].status_code == 200
    assert ufile.object("space", "m.zip") == content


@pytest.mark.parametrize("op, part", [("initiate", None), ("part", 4), ("finish", None)])
def test_refusals_report_the_service_status(ufile, data, op, part):
    path, _ = data
    ufile.fail(op, status=403, part=part, times=mh.RETRIES)
    ret, resp = mh.MultipartUploadUFile(PUBLIC, PRIVATE).uploadfile("space", "m.zip", path)
    assert ret is None
    assert resp.status_code == 403
    assert resp.error == "scripted failure"
    assert ufile.object("space", "m.zip") is None


def test_empty_file(ufile, work):
    path = work / "empty.txt"
    path.write_bytes(b"")
    ret, resp = mh.MultipartUploadUFile(PUBLIC, PRIVATE).uploadfile("space", "e.txt", str(path))
    assert resp.status_code == 200
    assert ufile.object("space", "e.txt") == b""


def test_keys_never_sent_logged_or_returned(ufile, data, caplog, capsys):
    path, _ = data
    caplog.set_level(logging.INFO, logger="UCLOUD")
    ufile.interrupt_part(1, times=mh.RETRIES)
    uploader = mh.MultipartUploadUFile(PUBLIC, PRIVATE)
    pairs = [uploader.uploadfile("space", "m.zip", path), uploader.resumeuploadfile()]
    assert pairs[-1][1].status_code == 200

    shown = " ".join(str(p) + repr(p) + str(p[1].__dict__) for p in pairs)
    shown += caplog.text + "".join(capsys.readouterr())
    for secret in (PUBLIC, PRIVATE, "priv%2BKEY", "UCloud pub"):
        assert secret not in shown
    # Requests carry only the public key; the private one never leaves the machine.
    for request in ufile.log:
        raw = request.target + repr(request.headers) + request.body.decode("latin-1")
        assert PRIVATE not in raw and "priv%2BKEY" not in raw


def test_the_sdks_logger_masks_the_credentials_it_logs(ufile, work, caplog):
    from ufile import filemanager

    caplog.set_level(logging.INFO, logger="UCLOUD")
    path = work / "a.txt"
    path.write_bytes(b"abc")
    # The SDK logs the headers of a plain upload, the signed Authorization among them.
    assert filemanager.FileManager(PUBLIC, PRIVATE).putfile("space", "a.txt", str(path))[1].status_code == 200
    assert "Authorization" in caplog.text and "UCloud ***" in caplog.text
    assert PUBLIC not in caplog.text and PRIVATE not in caplog.text


@pytest.mark.parametrize("breaks", ["part", "finish"])
def test_a_resume_that_breaks_again_reports_minus_one_and_the_next_one_completes(ufile, data, breaks):
    path, content = data
    one_upload = mh.MultipartUploadUFile(PUBLIC, PRIVATE)
    ufile.interrupt_part(3, times=mh.RETRIES)
    assert one_upload.uploadfile("space", "m.zip", path)[1].status_code == -1
    sent = len(ufile.parts_sent())
    if breaks == "part":
        ufile.interrupt_part(3, times=mh.RETRIES)  # broken through every retry of the resume
    else:
        ufile.refuse("finish")
    ret, resp = one_upload.resumeuploadfile()
    assert (ret, resp.status_code) == (None, -1)
    if breaks == "part":
        # The part was tried RETRIES times, then the resume gave up before any later part.
        assert ufile.parts_sent()[sent:] == [3] * mh.RETRIES
    assert ufile.object("space", "m.zip") is None

    assert one_upload.resumeuploadfile()[1].status_code == 200
    assert ufile.upload_ids == ["upload-1"]
    assert ufile.object("space", "m.zip") == content


def test_retry_waits_call_time_sleep_when_waiting(ufile, data, monkeypatch):
    path, content = data
    monkeypatch.setattr(mh, "RETRY_INTERVAL", 7)
    waits = []
    monkeypatch.setattr(time, "sleep", waits.append)  # the SDK's first attempt waits this way
    ufile.interrupt_part(2, times=mh.RETRIES)
    uploader = mh.MultipartUploadUFile(PUBLIC, PRIVATE)
    assert uploader.uploadfile("space", "m.zip", path)[1].status_code == -1
    assert waits == [7] * (mh.RETRIES - 1)

    # The resume reads the module's `time` at each wait.
    later = []
    monkeypatch.setattr(mh, "time", types.SimpleNamespace(sleep=later.append))
    ufile.interrupt_part(2, times=mh.RETRIES - 1)
    assert uploader.resumeuploadfile()[1].status_code == 200
    assert later == [7] * (mh.RETRIES - 1)
    assert waits == [7] * (mh.RETRIES - 1)
    assert ufile.object("space", "m.zip") == content


def test_every_part_carries_the_files_content_type(ufile, data):
    path, _ = data
    ufile.interrupt_part(4, times=mh.RETRIES)
    uploader = mh.MultipartUploadUFile(PUBLIC, PRIVATE)
    uploader.uploadfile("space", "m.zip", path)
    assert uploader.resumeuploadfile()[1].status_code == 200
    parts = [r for r in ufile.log if "partNumber=" in r.target]
    assert len(parts) >= 10
    assert {r.headers.get("Content-Type") for r in parts} == {"application/zip"}


def test_a_wrong_key_pair_is_refused_by_the_service(ufile, data):
    path, _ = data
    ret, resp = mh.MultipartUploadUFile(PUBLIC, "not-the-private-key").uploadfile("space", "m.zip", path)
    assert ret is None
    assert (resp.status_code, resp.error) == (403, "invalid signature")
    assert ufile.objects == {}
    assert [r.status for r in ufile.refusals] == [403]
    ufile.refusals.clear()


@pytest.mark.parametrize("key", ["a%41.zip", "a%2Fb.zip", "a#b.zip", "a?b.zip", "dir/x#1/m.zip"])
def test_keys_that_the_sdk_sends_unencoded_are_refused(ufile, data, key):
    path, _ = data
    ret, resp = mh.MultipartUploadUFile(PUBLIC, PRIVATE).uploadfile("space", key, path)
    assert resp.status_code in (400, 403)
    assert ufile.objects == {}
    assert ufile.refusals
    ufile.refusals.clear()


@pytest.mark.parametrize("key", ["数据 集+1.zip", "a b/c+d/模型.zip", "v1..2/m.zip"])
def test_blanks_plus_and_chinese_in_keys_are_stored_under_the_exact_key(ufile, data, key):
    path, content = data
    assert mh.MultipartUploadUFile(PUBLIC, PRIVATE).uploadfile("space", key, path)[1].status_code == 200
    assert ufile.objects == {("space", key): content}


# The fake itself: it must refuse what UFile refuses, or the cases above prove nothing. The
# requests are signed by the SDK's own signing code and sent as the SDK sends them.

BUCKET_URL = "http://space.cn-bj.ufileos.com/"


class Raw:
    """Multipart requests to the fake, signed as the SDK signs them unless told otherwise."""

    def __init__(self, ufile, key="raw.bin"):
        self.ufile, self.key = ufile, key
        self.upload_id = None

    def send(self, method, query="", body=b"", headers=None, sign_as=(PUBLIC, PRIVATE), signed_key=None,
             after_signing=None):
        headers = dict(headers or {})
        if sign_as:
            signer = BaseUFile(*sign_as)
            headers["Authorization"] = signer.authorization(method.lower(), "space",
                                                            self.key if signed_key is None else signed_key,
                                                            headers)
        headers.update(after_signing or {})
        return requests.request(method, BUCKET_URL + self.key + query, data=body, headers=headers,
                                proxies={"http": self.ufile.url}, timeout=30)

    def initiate(self):
        reply = self.send("POST", "?uploads", headers={"Content-Type": "text/plain", "Content-Length": "0"})
        assert reply.status_code == 200
        self.upload_id = reply.json()["UploadId"]
        assert reply.json()["BlkSize"] == BLOCK

    def part(self, number, data, content_type="application/octet-stream", **kw):
        headers = {"Content-Type": content_type} if content_type is not None else {}
        return self.send("PUT", "?uploadId=%s&partNumber=%s" % (self.upload_id, number), data,
                         headers=headers, **kw)

    def finish(self, body):
        return self.send("POST", "?uploadId=%s" % self.upload_id, body.encode(),
                         headers={"Content-Type": "text/plain"})


def refused(ufile, reply, status, message=None):
    assert reply.status_code == status
    assert reply.headers["Content-Type"] == "application/json"
    assert set(reply.json()) == {"RetCode", "ErrMsg"}
    if message is not None:
        assert reply.json()["ErrMsg"] == message
    assert [r.status for r in ufile.refusals] == [status]
    ufile.refusals.clear()


@pytest.mark.parametrize("case, status, message", [
    ("unsigned", 403, None),
    ("wrong private key", 403, "invalid signature"),
    ("unknown public key", 403, "invalid signature"),
    ("signed for another key", 403, "invalid signature"),
    ("content type changed after signing", 403, "invalid signature"),
    ("x-ucloud header added after signing", 403, "invalid signature"),
    ("no content type", 400, None),
    ("larger than the block", 400, None),
    ("negative part number", 400, None),
])
def test_fake_refuses_a_part_upload(ufile, case, status, message):
    raw = Raw(ufile)
    raw.initiate()
    data = b"x" * BLOCK
    kw = {
        "unsigned": dict(sign_as=None),
        "wrong private key": dict(sign_as=(PUBLIC, "other")),
        "unknown public key": dict(sign_as=("someone-else", PRIVATE)),
        "signed for another key": dict(signed_key="other.bin"),
        "content type changed after signing": dict(after_signing={"Content-Type": "text/plain"}),
        "x-ucloud header added after signing": dict(after_signing={"X-UCloud-Meta": "1"}),
        "no content type": dict(content_type=None),
    }.get(case, {})
    number = -1 if case == "negative part number" else 0
    if case == "larger than the block":
        data += b"x"
    refused(ufile, raw.part(number, data, **kw), status, message)
    # The same part, sent as the SDK sends it, is taken.
    assert raw.part(0, b"x" * BLOCK).status_code == 200
    assert ufile.parts_stored(raw.upload_id) == [0]


@pytest.mark.parametrize("case", ["etags out of order", "numbered from 1", "short part before the last",
                                  "a part left out", "other separator", "unknown etag"])
def test_fake_refuses_a_finish_that_breaks_the_rules(ufile, case):
    raw = Raw(ufile)
    raw.initiate()
    sizes = [BLOCK, BLOCK, 5]
    if case == "short part before the last":
        sizes = [BLOCK, 5, 5]
    first = 1 if case == "numbered from 1" else 0
    etags = [raw.part(first + i, os.urandom(n)).headers["ETag"] for i, n in enumerate(sizes)]
    body = {
        "etags out of order": ",".join([etags[1], etags[0], etags[2]]),
        "a part left out": ",".join(etags[:2]),
        "other separator": ";".join(etags),
        "unknown etag": ",".join(etags[:2] + ['"0000"']),
    }.get(case, ",".join(etags))
    refused(ufile, raw.finish(body), 400)
    assert ufile.objects == {}


def test_fake_takes_the_sdks_requests_and_closes_a_finished_upload(ufile):
    raw = Raw(ufile)
    raw.initiate()
    chunks = [os.urandom(BLOCK), os.urandom(BLOCK), os.urandom(3)]
    etags = [raw.part(i, chunk).headers["ETag"] for i, chunk in enumerate(chunks)]
    assert raw.finish(",".join(etags)).status_code == 200
    assert ufile.object("space", "raw.bin") == b"".join(chunks)
    refused(ufile, raw.part(0, chunks[0]), 404)
    refused(ufile, raw.finish(",".join(etags)), 404)


def test_fake_checks_signed_downloads_and_deletes(ufile, work):
    from ufile import filemanager

    ufile.put_object("space", "d/m.bin", b"data")
    target = str(work / "m.bin")
    _, resp = filemanager.FileManager(PUBLIC, "other").download_file("space", "d/m.bin", target)
    assert resp.status_code == 403
    _, resp = filemanager.FileManager(PUBLIC, PRIVATE).download_file("space", "d/m.bin", target)
    assert resp.status_code == 200 and open(target, "rb").read() == b"data"
    expired = filemanager.FileManager(PUBLIC, PRIVATE).private_download_url("space", "d/m.bin", expires=-10)
    assert requests.get(expired, proxies={"http": ufile.url}, timeout=30).status_code == 403
    assert filemanager.FileManager("someone-else", PRIVATE).deletefile("space", "d/m.bin")[1].status_code == 403
    assert [r.status for r in ufile.refusals] == [403, 403, 403]
    ufile.refusals.clear()
    assert filemanager.FileManager(PUBLIC, PRIVATE).deletefile("space", "d/m.bin")[1].status_code == 204
    assert ufile.objects == {}


def test_resume_before_upload_is_an_error():
    with pytest.raises(RuntimeError):
        mh.MultipartUploadUFile(PUBLIC, PRIVATE).resumeuploadfile()


def test_invalid_keys_rejected():
    with pytest.raises(ValueError):
        mh.MultipartUploadUFile("", PRIVATE)


def test_sdk_uploader_looked_up_at_each_construction(monkeypatch):
    made = []

    class Recorder:
        def __init__(self, public_key, private_key):
            made.append((public_key, private_key))

    monkeypatch.setattr(mh, "multipartuploadufile", types.SimpleNamespace(MultipartUploadUFile=Recorder))
    mh.MultipartUploadUFile("a", "b")
    assert made == [("a", "b")]


# From a training script ----------------------------------------------------------------------
#
# A training script loads tavro.core, which patches the process for gevent (threads and ssl left
# alone). The uploads must work there as anywhere else: each case runs in a child interpreter
# that loaded tavro.core in a project folder (uploading from its main greenlet, or from one of
# tavro.core's pool, where plug-in code runs), and in one that did not.

UPLOAD_CHILD = r"""
import json, sys, threading
if sys.argv[1] != "plain":
    import tavro.core
import tavro.utils.multi_helper as mh
monkey = sys.modules.get("gevent.monkey")
out = {"patched": bool(monkey and monkey.is_module_patched("socket"))}
mh.RETRY_INTERVAL = 0
before = threading.enumerate()


def uploads():
    out["whole"] = mh.MultipartUploadUFile(PUBLIC, PRIVATE).uploadfile("space", "whole.bin", "twelve.bin")[1].status_code
    mh.RETRIES = 1
    uploader = mh.MultipartUploadUFile(PUBLIC, PRIVATE)
    out["broken"] = uploader.uploadfile("space", "broken.bin", "twelve.bin")[1].status_code
    out["resumed"] = uploader.resumeuploadfile()[1].status_code


if sys.argv[1] == "pool":  # plug-in code runs on the pool of tavro.core
    tavro.core.pool.spawn(uploads).get()
else:
    uploads()
out["threads_left"] = [t.name for t in threading.enumerate() if t not in before]
print("@@" + json.dumps(out))
"""


def run_child(script, cwd, *args, env=None, timeout=60):
    child_env = dict(os.environ, PYTHONIOENCODING="utf-8", OPENBLAS_NUM_THREADS="1")
    child_env.update(env or {})
    code = "PUBLIC, PRIVATE = %r, %r\n" % (PUBLIC, PRIVATE) + script
    done = subprocess.run([sys.executable, "-c", code, *args], cwd=str(cwd), env=child_env,
                          capture_output=True, text=True, encoding="utf-8", timeout=timeout)
    assert done.returncode == 0, done.stderr
    assert "greenlet" not in done.stderr and "Traceback" not in done.stderr, done.stderr
    reports = [json.loads(line[2:]) for line in done.stdout.splitlines() if line.startswith("@@")]
    lines = [line for line in done.stdout.splitlines() if not line.startswith("@@")]
    return reports[-1] if reports else None, lines


@pytest.fixture
def project(work):
    from tests.core.test_core import write_project

    return write_project(work)


@pytest.mark.parametrize("loaded", ["core", "pool", "plain"])
def test_uploads_in_a_training_script_and_elsewhere(ufile, project, loaded):
    content = os.urandom(BLOCK * 11 + 5)  # twelve parts
    (project / "twelve.bin").write_bytes(content)
    ufile.delay("part", 0.05)
    ufile.fail("part", None, part=3, key="broken.bin")  # dropped once
    report, _ = run_child(UPLOAD_CHILD, project, loaded, env=ufile.proxy_env())
    assert report == {"patched": loaded != "plain", "whole": 200, "broken": -1, "resumed": 200,
                      "threads_left": []}
    assert ufile.object("space", "whole.bin") == content
    assert ufile.object("space", "broken.bin") == content
    assert ufile.parts_sent("broken.bin").count(3) == 2
    # Greenlets on patched sockets keep four parts in flight, as threads do.
    assert ufile.most_in_flight("part") == 4


STORAGE_CHILD = r"""
import tavro.core
import tavro.ruk as ruk
from tavro.utils.kev import Train
import tavro.utils.multi_helper as mh
mh.RETRY_INTERVAL = 0
ruk.upload_model("model.h5", True)
Train("tok").upload_data("data.zip", True, "sets")
"""


def test_storage_uploads_from_a_training_script(server, ufile, project, home):
    from tests.fakes.storage import SAVE_RECORD, FakeStorage

    storage = FakeStorage(server)  # storage keys pub-key / priv-key, bucket "bucket"
    storage.user_space(lambda form: {"code": 200, "data": {"remaining_size": 10 ** 6,
                                                           "file_name": "space/" + form["filename"]}})
    ufile.keys["pub-key"] = "priv-key"
    model, data = os.urandom(BLOCK * 5 + 1), os.urandom(BLOCK * 3)
    (project / "model.h5").write_bytes(model)
    (project / "data.zip").write_bytes(data)
    (home / ".tavro_tavro").write_text("tok")  # the login ruk's import finds
    ufile.interrupt_part(1)
    _, lines = run_child(STORAGE_CHILD, project,
                         env=dict(ufile.proxy_env(), TAVRO_DOMAIN=server.url, TAVRO_WEB_DOMAIN=server.url))
    assert ufile.object("bucket", "space/model.h5") == model
    assert ufile.object("bucket", "space/sets/data.zip") == data
    assert len(storage.forms(SAVE_RECORD)) == 2
    lines = lines[lines.index("('文件上传中,请稍等....', 'model.h5', '文件大小:', '0.31KB')"):]
    assert lines[1].startswith("('文件:', 'model.h5', '上传成功！'")
    assert lines[2] == '本地调用 download("model.h5") 即可下载'
    assert lines[3] == "文件上传中,请稍等.... data.zip 文件大小: 0.19KB"
    assert lines[4].startswith("文件: data.zip 上传成功！")
    assert lines[5:] == ["本地调用:", "from tavro.ruk import download", 'download("sets/data.zip")', "即可下载使用"]


# Answers the uploader must not take for more than they are -----------------------------------

from tests.fakes.http import Reply  # noqa: E402

HTML_AS_JSON = Reply(status=502, body=b"<html><body>502 Bad Gateway</body></html>",
                     headers={"Content-Type": "application/json"})


def finishes(ufile):
    return [r for r in ufile.log if r.method == "POST" and "uploadId=" in r.target]


def test_a_part_confirmed_without_an_etag_is_not_stored(ufile, data, workers):
    path, content = data
    ufile.fail("part", reply=Reply(200), part=2, times=mh.RETRIES)
    uploader = mh.MultipartUploadUFile(PUBLIC, PRIVATE)
    ret, resp = uploader.uploadfile("space", "m.zip", path)
    assert (ret, resp.status_code) == (None, -1)
    assert "ETag" in resp.error
    assert ufile.parts_sent().count(2) == mh.RETRIES
    assert finishes(ufile) == []
    assert uploader.resumeuploadfile()[1].status_code == 200
    assert ufile.object("space", "m.zip") == content
    assert all("" not in r.body.decode().split(",") for r in finishes(ufile))


@pytest.mark.parametrize("op, part, reply, status", [
    ("part", 2, HTML_AS_JSON, 502),
    ("initiate", None, HTML_AS_JSON, 502),
    ("finish", None, HTML_AS_JSON, 502),
    # A success whose body cannot be read: nothing is known of the upload, so it may be resumed.
    ("initiate", None, Reply(200, body=b"<html>ok</html>", headers={"Content-Type": "application/json"}), -1),
])
def test_a_reply_whose_body_cannot_be_read_is_its_status(ufile, data, op, part, reply, status):
    path, content = data
    ufile.fail(op, reply=reply, part=part, times=100)
    uploader = mh.MultipartUploadUFile(PUBLIC, PRIVATE)
    ret, resp = uploader.uploadfile("space", "m.zip", path)
    assert (ret, resp.status_code) == (None, status)
    assert str(reply.status) in resp.error and "could not be read" in resp.error
    if op == "part":
        assert ufile.parts_sent().count(2) == mh.RETRIES
        assert finishes(ufile) == []
    assert ufile.object("space", "m.zip") is None


@pytest.mark.parametrize("block", [2 ** 63 - 1, 2 ** 62, 2 ** 64])
def test_a_huge_part_size_still_sends_every_byte(data, monkeypatch, block):
    # This fake would store an empty object for a finish that names no part.
    fake = FakeUFile(keys={PUBLIC: PRIVATE}, block_size=block)
    fake.install(monkeypatch)
    try:
        path, content = data
        try:
            ret, resp = mh.MultipartUploadUFile(PUBLIC, PRIVATE).uploadfile("space", "m.zip", path)
        except Exception:
            assert fake.object("space", "m.zip") is None
        else:
            assert resp.status_code == 200
            assert fake.object("space", "m.zip") == content
    finally:
        fake.close()


@pytest.mark.parametrize("block", [0, -5, "x", None, 1.5])
def test_a_part_size_that_is_no_positive_int_is_refused_before_any_part(data, monkeypatch, block):
    fake = FakeUFile(keys={PUBLIC: PRIVATE}, block_size=block)
    fake.install(monkeypatch)
    try:
        path, _ = data
        with pytest.raises(ValueError, match="part size"):
            mh.MultipartUploadUFile(PUBLIC, PRIVATE).uploadfile("space", "m.zip", path)
        assert fake.parts_sent() == []
    finally:
        fake.close()


@pytest.mark.parametrize("name, value, error", [
    ("RETRIES", "3", TypeError),
    ("RETRIES", 3.0, TypeError),
    ("RETRIES", 2.5, TypeError),
    ("RETRIES", None, TypeError),
    ("RETRY_INTERVAL", "5", TypeError),
    ("RETRY_INTERVAL", None, TypeError),
    ("RETRY_INTERVAL", -1, ValueError),
    ("RETRY_INTERVAL", float("nan"), ValueError),
])
def test_retry_settings_are_checked_before_any_request(ufile, data, monkeypatch, name, value, error):
    path, _ = data
    monkeypatch.setattr(mh, name, value)
    uploader = mh.MultipartUploadUFile(PUBLIC, PRIVATE)
    with pytest.raises(error, match=name):
        uploader.uploadfile("space", "m.zip", path)
    assert ufile.log == []


@pytest.mark.parametrize("retries, interval", [(10 ** 30, 0), (True, 0.0), (2, 0.001)])
def test_retry_settings_of_any_int_and_real_are_taken(ufile, data, monkeypatch, retries, interval):
    path, content = data
    monkeypatch.setattr(mh, "RETRIES", retries)
    monkeypatch.setattr(mh, "RETRY_INTERVAL", interval)
    ufile.interrupt_part(3)
    ret, resp = mh.MultipartUploadUFile(PUBLIC, PRIVATE).uploadfile("space", "m.zip", path)
    assert resp.status_code == (-1 if retries is True else 200)


# Connections and the SDK's session ------------------------------------------------------------

def client_sockets_to(port):
    """The process's own sockets (open descriptors) connected to `port` on this machine."""
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    found = []
    for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
        with open(table) as rows:
            for row in rows.read().splitlines()[1:]:
                fields = row.split()
                if int(fields[2].rsplit(":", 1)[1], 16) == port and fields[9] in inodes:
                    found.append(row)
    return found


def test_every_connection_is_closed_when_the_call_returns(ufile, data, workers):
    path, content = data
    ufile.delay("part", 0.02)
    ufile.interrupt_part(1)  # that connection breaks; the part is tried again
    assert mh.MultipartUploadUFile(PUBLIC, PRIVATE).uploadfile("space", "m.zip", path)[1].status_code == 200
    assert client_sockets_to(ufile.port) == []
    assert ufile.object("space", "m.zip") == content


@pytest.fixture
def pools_made(monkeypatch):
    """Every connection pool made while the test runs (kept alive here, so that what the call left
    of them shows)."""
    import urllib3.connectionpool

    made = []
    plain_init = urllib3.connectionpool.HTTPConnectionPool.__init__

    def init(self, *args, **kwargs):
        plain_init(self, *args, **kwargs)
        made.append(self)

    monkeypatch.setattr(urllib3.connectionpool.HTTPConnectionPool, "__init__", init)
    return made


def left_for_later(pools):
    """The pools that are still open or that still have a finalizer to run when collected (or at
    the interpreter's end)."""
    def finalizers(pool):
        return [ref.__callback__ for ref in weakref.getweakrefs(pool)
                if isinstance(ref.__callback__, weakref.finalize) and ref.__callback__.alive]

    return [pool for pool in pools if pool.pool is not None or finalizers(pool)]


def part_2_raises(monkeypatch, error):
    real = mh.util.shardingupload_url

    def url(bucket, key, upload_id, part):
        if part == 2:
            raise error
        return real(bucket, key, upload_id, part)

    monkeypatch.setattr(mh, "util", types.SimpleNamespace(**{**vars(mh.util), "shardingupload_url": url}))


# How each call ends: stored after a broken connection, refused, or with an error in a worker.
ENDINGS = {
    "stored": lambda ufile, monkeypatch: ufile.interrupt_part(1),
    "refused": lambda ufile, monkeypatch: ufile.fail("part", status=500, part=1, times=mh.RETRIES),
    "broken off": lambda ufile, monkeypatch: ufile.interrupt_part(1, times=mh.RETRIES),
    "error in a worker": lambda ufile, monkeypatch: part_2_raises(monkeypatch, RuntimeError("part 2")),
}


@pytest.mark.parametrize("ending", sorted(ENDINGS))
def test_every_pool_is_closed_with_no_finalizer_left_when_the_call_ends(ufile, data, monkeypatch, workers,
                                                                       pools_made, ending):
    path, _ = data
    ufile.delay("part", 0.02)
    ENDINGS[ending](ufile, monkeypatch)
    uploader = mh.MultipartUploadUFile(PUBLIC, PRIVATE)
    try:
        status = uploader.uploadfile("space", "m.zip", path)[1].status_code
    except RuntimeError:
        status = "raised"
    assert status == {"stored": 200, "refused": 500, "broken off": -1, "error in a worker": "raised"}[ending]
    assert pools_made and left_for_later(pools_made) == []
    assert client_sockets_to(ufile.port) == []
    if ending == "broken off":  # also the resume's
        del pools_made[:]
        assert uploader.resumeuploadfile()[1].status_code == 200
        assert pools_made and left_for_later(pools_made) == []


def test_the_pools_of_a_proxy_manager_with_pool_classes_of_its_own_are_closed_too(ufile, data, monkeypatch,
                                                                                  pools_made):
    import requests.adapters
    import urllib3

    class OwnPool(urllib3.HTTPConnectionPool):  # as a SOCKS proxy's manager has
        pass

    plain = requests.adapters.HTTPAdapter.proxy_manager_for

    def proxy_manager_for(self, proxy, **kwargs):
        manager = plain(self, proxy, **kwargs)
        if not getattr(manager, "own_pools", False):
            manager.own_pools = True
            manager.pool_classes_by_scheme = {"http": OwnPool, "https": OwnPool}
        return manager

    monkeypatch.setattr(requests.adapters.HTTPAdapter, "proxy_manager_for", proxy_manager_for)
    path, content = data
    ufile.interrupt_part(1)
    assert mh.MultipartUploadUFile(PUBLIC, PRIVATE).uploadfile("space", "m.zip", path)[1].status_code == 200
    assert ufile.object("space", "m.zip") == content
    assert pools_made and all(isinstance(pool, OwnPool) for pool in pools_made)
    assert left_for_later(pools_made) == []


class Interrupt(BaseException):
    """An error that is no Exception, as a Ctrl-C, a kill or gevent's Timeout is."""


# An interrupt that comes while the call closes what it made reaches the caller: the call's own
# error goes first only when it is an interrupt too, and an ordinary one is the interrupt's context.
@pytest.mark.parametrize("call_ends, raised, context", [
    ("stored", KeyboardInterrupt, None),
    ("error in a worker", KeyboardInterrupt, RuntimeError),
    ("interrupt in a worker", Interrupt, None),
])
def test_an_interrupt_while_the_call_closes_reaches_the_caller(ufile, data, monkeypatch, workers, pools_made,
                                                               call_ends, raised, context):
    import urllib3.connectionpool

    path, content = data
    if call_ends == "error in a worker":
        part_2_raises(monkeypatch, RuntimeError("part 2"))
    elif call_ends == "interrupt in a worker":
        part_2_raises(monkeypatch, Interrupt())
    plain_close = urllib3.connectionpool.HTTPConnectionPool.close
    interrupted = []

    def close(self):
        plain_close(self)
        if not interrupted:
            interrupted.append(self)
            raise KeyboardInterrupt

    monkeypatch.setattr(urllib3.connectionpool.HTTPConnectionPool, "close", close)
    with pytest.raises(raised) as caught:
        mh.MultipartUploadUFile(PUBLIC, PRIVATE).uploadfile("space", "m.zip", path)
    assert interrupted
    assert type(caught.value.__context__) is (context or type(None))
    if call_ends == "stored":
        assert ufile.object("space", "m.zip") == content
    # The steps after the interrupted one went on.
    assert left_for_later(pools_made) == []
    assert client_sockets_to(ufile.port) == []


def test_the_sdks_session_settings_reach_every_request(ufile, data, monkeypatch):
    from ufile import httprequest

    path, content = data
    monkeypatch.setitem(httprequest.requests.headers, "X-Trace-Id", "trace-42")
    ufile.interrupt_part(2)
    uploader = mh.MultipartUploadUFile(PUBLIC, PRIVATE)
    assert uploader.uploadfile("space", "m.zip", path)[1].status_code == 200
    assert len(ufile.log) >= 12  # initiate, ten parts and a retry, finish
    assert {r.headers.get("X-Trace-Id") for r in ufile.log} == {"trace-42"}
    # The proxies of the shared session are taken as well: pointing them elsewhere moves the upload.
    other = FakeUFile(keys={PUBLIC: PRIVATE}, block_size=BLOCK)
    try:
        monkeypatch.setattr(httprequest.requests, "proxies", {"http": other.url})
        monkeypatch.setattr(httprequest.requests, "trust_env", False)
        assert uploader.uploadfile("space", "n.zip", path)[1].status_code == 200
        assert other.object("space", "n.zip") == content
        assert ufile.object("space", "n.zip") is None
    finally:
        other.close()


# Interrupts, and a script that ends beside an upload -----------------------------------------
#
# The interrupt reaches the child while its upload waits for a part: it must reach the caller at
# once, with no worker, thread or request of the call left.

INTERRUPTED_CHILD = r"""
import json, os, signal, sys, threading, time
case = sys.argv[1]
if case.startswith("patched"):
    import tavro.core
    import gevent
signal.signal(signal.SIGINT, signal.default_int_handler)
import weakref
import urllib3.connectionpool
import tavro.utils.multi_helper as mh
mh.RETRIES = 3
mh.RETRY_INTERVAL = float(sys.argv[2])
out = {}
pools, plain_init = [], urllib3.connectionpool.HTTPConnectionPool.__init__


def init(self, *args, **kwargs):
    plain_init(self, *args, **kwargs)
    pools.append(self)


def left_for_later(pool):  # open, or with a finalizer still to run
    return pool.pool is not None or any(
        isinstance(ref.__callback__, weakref.finalize) and ref.__callback__.alive
        for ref in weakref.getweakrefs(pool))


urllib3.connectionpool.HTTPConnectionPool.__init__ = init


def upload():
    mh.MultipartUploadUFile(PUBLIC, PRIVATE).uploadfile("space", "m.bin", "m.bin")




def live_greenlets():
    # (gevent's own resolver threads run greenlets of their hubs too: only spawned ones count.)
    import gc
    return {id(g) for g in gc.get_objects() if isinstance(g, gevent.Greenlet) and not g.dead}


before = live_greenlets() if case.startswith("patched") else set()
print("@@go", flush=True)
began = time.monotonic()
try:
    if case == "patched-timeout":
        with gevent.Timeout(0.5):
            upload()
    elif case == "patched-kill":
        runner = gevent.spawn(upload)
        gevent.sleep(0.5)
        runner.kill(block=True)
        out["killed"] = runner.dead and isinstance(runner.value, gevent.GreenletExit)
    elif case == "patched-in-a-worker":
        # The Ctrl-C lands in a worker's greenlet, as the reply of part 3 comes (part 1 is held).
        import requests
        plain_request = requests.Session.request

        def request(self, method, url, *args, **kwargs):
            reply = plain_request(self, method, url, *args, **kwargs)
            if "partNumber=3" in url:
                os.kill(os.getpid(), signal.SIGINT)
            return reply

        requests.Session.request = request
        upload()
    else:
        upload()
except BaseException as e:
    out["raised"] = type(e).__name__
out["seconds"] = time.monotonic() - began
out["pools"] = [len(pools), sum(map(left_for_later, pools))]
out["threads"] = [t.name for t in threading.enumerate()]
out["tasks"] = len(os.listdir("/proc/self/task")) if not case.startswith("patched") else None
if case.startswith("patched"):
    out["greenlets"] = len(live_greenlets() - before)
print("@@" + json.dumps(out), flush=True)
"""


def wait_until(condition, limit):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def stuck_on_part_1(ufile, script):
    parts = [(c.part, c.outcome) for c in ufile.calls if c.op == "part"]
    others = {part for part, outcome in parts if part != 1 and outcome == 200}
    if script == "held":
        return len(others) == 11 and ufile.held.acquire(blocking=False)
    return len(others) == 11 and (1, 500) in parts


@pytest.mark.alone  # "at once" is a time limit on the call's own work
@pytest.mark.parametrize("case, interval, script", [
    ("plain", 0, "held"),          # part 1 never answered
    ("plain", 30, "refused"),      # part 1 refused every time, 30 s between tries
    ("patched", 0, "held"),
    ("patched", 30, "refused"),
    ("patched-timeout", 0, "held"),
    ("patched-kill", 30, "refused"),
    ("patched-in-a-worker", 0, "held"),
])
def test_an_interrupted_upload_ends_every_worker_at_once(ufile, project, case, interval, script):
    (project / "m.bin").write_bytes(os.urandom(BLOCK * 12))
    ufile.delay("part", 0.05)
    if script == "held":
        ufile.hold("part", part=1)
    else:
        ufile.fail("part", status=500, part=1, times=100)
    env = dict(os.environ, PYTHONIOENCODING="utf-8", OPENBLAS_NUM_THREADS="1", **ufile.proxy_env())
    code = "PUBLIC, PRIVATE = %r, %r\n" % (PUBLIC, PRIVATE) + INTERRUPTED_CHILD
    child = subprocess.Popen([sys.executable, "-c", code, case, str(interval)], cwd=str(project), env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "@@go"
        began = time.monotonic()
        if case.startswith("plain") or case == "patched":
            # Interrupted once every other part is stored and part 1 is held or refused: the
            # call waits for part 1's answer or for its next try.
            assert wait_until(lambda: stuck_on_part_1(ufile, script), limit=60), ufile.calls
            sent = time.monotonic()
            child.send_signal(2)
        report = json.loads(child.stdout.readline()[2:])
        if case.startswith("plain") or case == "patched":
            assert time.monotonic() - sent < 2
            limit = sent - began + 2  # as the child measures it, from just before its "@@go"
        else:
            limit = 2.5  # the child interrupts itself, at most 0.5 s after the call began
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 0, err
    expected = {"plain": "KeyboardInterrupt", "patched": "KeyboardInterrupt", "patched-timeout": "Timeout",
                "patched-in-a-worker": "KeyboardInterrupt"}
    if case == "patched-kill":
        assert report.get("killed") is True
    else:
        assert report["raised"] == expected[case]
    assert report["seconds"] < limit
    made, left = report["pools"]
    assert made >= 1 and left == 0
    assert report["threads"] == ["MainThread"]
    if case == "plain":
        assert report["tasks"] == 1
    else:
        assert report["greenlets"] == 0
    # Nothing of the call reaches the service any more, also once the held request is let go.
    seen = len(ufile.log)
    ufile.release()
    time.sleep(0.5)
    assert len(ufile.log) == seen
    assert ufile.object("space", "m.bin") is None
    assert "Traceback" not in err


# A patched script (argv[1]: by tavro.core or by gevent's patch alone) whose `atexit` handler
# uploads m.bin while part 1 is held. A Ctrl-C comes in the caller (argv[2] "caller": sent once the
# first four parts are in flight) or in one of the workers' greenlets (argv[2] "worker": as the
# reply of part 3 comes, with other parts in flight). The handler catches it and says so on stderr; then
# the script ends, and nothing of the call may run any more: gevent's hub no longer serves then,
# and a pool of the call closed at that time fails ("greenlet is being finalized").
INTERRUPTED_AS_IT_ENDS = r"""
import atexit, os, signal, sys
if sys.argv[1] == "core":
    import tavro.core
else:
    import gevent.monkey
    gevent.monkey.patch_all(ssl=False, thread=False)
signal.signal(signal.SIGINT, signal.default_int_handler)
import requests
import tavro.utils.multi_helper as mh

plain_request = requests.Session.request


def request(self, method, url, *args, **kwargs):
    reply = plain_request(self, method, url, *args, **kwargs)
    if sys.argv[2] == "worker" and "partNumber=3" in url:
        os.kill(os.getpid(), signal.SIGINT)
    return reply


def upload():
    requests.Session.request = request
    print("@@go", flush=True)
    try:
        mh.MultipartUploadUFile(PUBLIC, PRIVATE).uploadfile("space", "m.bin", "m.bin")
    except KeyboardInterrupt:
        print("@@interrupted", file=sys.stderr, flush=True)


atexit.register(upload)
"""


@pytest.mark.parametrize("process, where", [("core", "worker"), ("gevent", "worker"), ("gevent", "caller")])
def test_an_upload_interrupted_as_the_script_ends_leaves_nothing_for_the_interpreters_end(ufile, project,
                                                                                          process, where):
    (project / "m.bin").write_bytes(os.urandom(BLOCK * 12))
    ufile.delay("part", 0.05)
    ufile.hold("part", part=1)
    env = dict(os.environ, PYTHONIOENCODING="utf-8", OPENBLAS_NUM_THREADS="1", **ufile.proxy_env())
    code = "PUBLIC, PRIVATE = %r, %r\n" % (PUBLIC, PRIVATE) + INTERRUPTED_AS_IT_ENDS
    child = subprocess.Popen([sys.executable, "-c", code, process, where], cwd=str(project), env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "@@go"
        if where == "caller":
            assert wait_until(lambda: sum("partNumber=" in r.target for r in ufile.log) >= 4, limit=60)
            child.send_signal(2)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 0, err
    # (gevent's hub reports a Ctrl-C that reaches it before it hands it to the caller.)
    assert "@@interrupted\n" in err, err
    assert err.split("@@interrupted\n", 1)[1] == ""
    if where == "worker":
        assert err == "@@interrupted\n"
        # Part 1 was in flight (held) when the reply of part 3 came.
        assert 3 in ufile.parts_sent() and 1 not in ufile.parts_sent()
        assert any("partNumber=1" in r.target for r in ufile.log)
    assert ufile.object("space", "m.bin") is None


# A script whose daemon thread uploads m.bin (argv[1]: the call) and that ends after 0.3 s with the
# status argv[2]; what comes before it sets the scene.
UPLOADING_DAEMON = r"""
import sys, threading, time
import tavro.utils.multi_helper as mh


def upload():
    if sys.argv[1] == "uploadfile":
        mh.MultipartUploadUFile(PUBLIC, PRIVATE).uploadfile("space", "m.bin", "m.bin")
    else:
        from tavro.utils.kev import Train
        Train("tok").sava_train_model("m.bin", True)


threading.Thread(target=upload, daemon=True).start()
time.sleep(0.3)
sys.exit(int(sys.argv[2]))
"""


def run_uploading_daemon(server, ufile, project, scene, call, status, parts):
    from tests.fakes.storage import FakeStorage

    FakeStorage(server)  # storage keys pub-key / priv-key
    ufile.keys["pub-key"] = "priv-key"
    (project / "m.bin").write_bytes(os.urandom(BLOCK * parts))
    env = dict(os.environ, PYTHONIOENCODING="utf-8", TAVRO_DOMAIN=server.url, TAVRO_WEB_DOMAIN=server.url,
               **ufile.proxy_env())
    code = "PUBLIC, PRIVATE = %r, %r\n" % (PUBLIC, PRIVATE) + scene + UPLOADING_DAEMON
    done = subprocess.run([sys.executable, "-c", code, call, str(status)], cwd=str(project), env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == status, done.stderr
    assert "FATAL" not in done.stderr and "Traceback" not in done.stderr, done.stderr


# How the parts are answered while the script ends: after 2 s (the call waits for its workers), or
# at once, one after another (requests are under way in every worker as the interpreter finalizes).
PACES = {"waiting": (9, 2), "sending": (3000, 0.005)}


@pytest.mark.parametrize("call", ["uploadfile", "sava_train_model"])
@pytest.mark.parametrize("status", [0, 3])
@pytest.mark.parametrize("pace", sorted(PACES))
def test_a_script_may_end_while_a_thread_uploads(server, ufile, project, home, call, status, pace):
    parts, seconds = PACES[pace]
    ufile.delay("part", seconds)
    for _ in range(3):
        run_uploading_daemon(server, ufile, project, "", call, status, parts)


# The daemon thread's call waits inside a collaborator when the script ends, until the interpreter
# is finalizing, while an object of the script, collected then, keeps the main thread busy a while
# longer. The thread is ended as it wakes: nothing of the call may run any more, not even the
# release of what its frames hold (here the call's session, whose release would run Python code on
# a thread that no longer has the interpreter).
ABANDONING_SCENE = r"""
import functools, gc, queue, time
import requests
import tavro.utils.multi_helper as mh


class Session(requests.Session):
    def __del__(self, open=open):
        open("released", "w").close()


class Util:
    def __getattr__(self, name):
        if name == "mimetype_from_file":  # a C callable that waits 0.6 s
            return functools.partial(queue.SimpleQueue().get, timeout=0.6)
        return getattr(SDK_UTIL, name)


class LastToGo:  # collected as the interpreter finalizes (and the collector is off until then)
    def __del__(self, sleep=time.sleep):
        sleep(1.2)


requests.Session = Session
SDK_UTIL, mh.util = mh.util, Util()
gc.disable()
last = LastToGo()
last.cycle = last
del last
"""


@pytest.mark.parametrize("call", ["uploadfile", "sava_train_model"])
@pytest.mark.parametrize("status", [0, 3])
def test_nothing_of_an_abandoned_call_runs_once_the_interpreter_finalizes(server, ufile, project, home, call,
                                                                          status):
    run_uploading_daemon(server, ufile, project, ABANDONING_SCENE, call, status, 9)
    assert [c.op for c in ufile.calls] == ["initiate"]  # the collaborator was reached
    assert not (project / "released").exists()


# `upload()` uploads m.bin (argv[1]: the call; "do_post": a platform post in its place).
UPLOAD = r"""
import tavro.utils.multi_helper as mh

mh.RETRY_INTERVAL = 0


def upload():
    if sys.argv[1] == "uploadfile":
        reply = mh.MultipartUploadUFile(PUBLIC, PRIVATE).uploadfile("space", "m.bin", "m.bin")[1]
        print("stored" if reply.status_code == 200 else reply, flush=True)
    elif sys.argv[1] == "sava_train_model":  # the storage-key fetch, the upload and the record
        from tavro.utils.kev import Train
        Train("tok").sava_train_model("m.bin", True)
    else:
        from tavro.utils.kev import do_post
        print(do_post("/store_info", {"token": "tok"})["data"]["public_bucket"], flush=True)
"""


# A script that uploads m.bin (argv[1]: the call; "do_post": a platform post in its place) as it
# ends with the status argv[2], at the moment argv[3] (`END_WITH`: from an `atexit` handler, where
# Python 3.12 and later start no thread, or while the interpreter finalizes), in a process that
# tavro.core patched, that gevent's patch alone patched (as tavro.core patches it) or that no one
# patched (argv[4]), after an upload made while the script ran or as the first use of the network
# (argv[5]).
UPLOADING_AS_IT_ENDS = END_WITH + r"""
if sys.argv[4] == "core":
    import tavro.core
elif sys.argv[4] == "gevent":
    import gevent.monkey
    gevent.monkey.patch_all(ssl=False, thread=False)
""" + UPLOAD + r"""

if sys.argv[5] == "used":
    mh.MultipartUploadUFile(PUBLIC, PRIVATE).uploadfile("space", "first.bin", "m.bin")
end_with(upload, sys.argv[3], int(sys.argv[2]))
"""


# (Once the interpreter finalizes, gevent's hub serves no socket any more: a training script's
# last uploads are made from `atexit`. There, no lookup may need a thread of gevent's resolver:
# the script may never have looked a name up before.)
@pytest.mark.parametrize("call", ["uploadfile", "sava_train_model", "do_post"])
@pytest.mark.parametrize("process, used, moment", [
    ("plain", "fresh", "collected"), ("plain", "fresh", "weakref"), ("plain", "fresh", "atexit"),
    ("core", "used", "atexit"), ("core", "fresh", "atexit"), ("gevent", "fresh", "atexit")])
def test_an_upload_made_as_the_script_ends_stores_the_object(server, ufile, project, home, call, moment, process,
                                                             used):
    ends_with_the_call_done(server, ufile, project, UPLOADING_AS_IT_ENDS, call, "3", moment, process, used)


def ends_with_the_call_done(server, ufile, project, script, call, *args):
    """Runs `script` (with `UPLOAD`'s `upload()`, argv[1]: the call, argv[2]: the status 3 that the
    script ends with) and checks that the call stored m.bin, or made its post, and that the script
    ended with its own status and a clean stderr."""
    from tests.fakes.storage import STORE_INFO, FakeStorage

    storage = FakeStorage(server)  # storage keys pub-key / priv-key
    ufile.keys["pub-key"] = "priv-key"
    content = os.urandom(BLOCK * 9 + 5)  # ten parts
    (project / "m.bin").write_bytes(content)
    ufile.delay("part", 0.01)
    env = dict(os.environ, PYTHONIOENCODING="utf-8", TAVRO_DOMAIN=server.url, TAVRO_WEB_DOMAIN=server.url,
               **ufile.proxy_env())
    code = "PUBLIC, PRIVATE = %r, %r\n" % (PUBLIC, PRIVATE) + script
    done = subprocess.run([sys.executable, "-c", code, call, *args], cwd=str(project), env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 3, done.stderr
    assert "Traceback" not in done.stderr and "Exception ignored" not in done.stderr, done.stderr
    if call == "do_post":
        assert done.stdout.splitlines() == ["bucket"]
        assert len(storage.forms(STORE_INFO)) == 1
        return
    assert [data for (_, key), data in ufile.objects.items() if key != "first.bin"] == [content], done.stdout
    assert sorted(ufile.parts_sent("m.bin")) == list(range(10))
    if call == "uploadfile":
        assert done.stdout.splitlines() == ["stored"]
    else:
        assert "m.bin 上传成功！" in done.stdout, done.stdout


# A patched script (argv[1]: by tavro.core or by gevent's patch alone) that posts to the platform
# while it runs and again from an `atexit` handler. Each name lookup takes 0.3 s and notes the
# thread it runs on, and whether a greenlet of the caller's thread, which counts meanwhile, went
# on during it (it cannot while the lookup blocks the caller's thread).
LOOKING_UP = r"""
import atexit, sys, threading
import _socket
if sys.argv[1] == "core":
    import tavro.core
else:
    import gevent.monkey
    gevent.monkey.patch_all(ssl=False, thread=False)
import gevent
from gevent.monkey import get_original
from tavro.utils.kev import do_post

main, sleep, plain_lookup = threading.get_ident(), get_original("time", "sleep"), _socket.getaddrinfo
looked_up, ticks = [], []


def lookup(*args, **kwargs):  # takes 0.3 s; notes whether the caller's other greenlets went on
    before = len(ticks)
    sleep(0.3)
    went_on = " went on" if len(ticks) > before else ""
    looked_up.append(("caller" if threading.get_ident() == main else "another thread") + went_on)
    return plain_lookup(*args, **kwargs)


def count():
    while True:
        gevent.sleep(0.01)
        ticks.append(1)


def post(moment):
    del looked_up[:]
    counting = gevent.spawn(count)
    bucket = do_post("/store_info", {"token": "tok"})["data"]["public_bucket"]
    counting.kill()
    resolver = type(gevent.get_hub().resolver)
    print(moment, bucket, resolver.__module__, looked_up, flush=True)


_socket.getaddrinfo = lookup
post("running")
atexit.register(post, "ending")
"""


# The lookups of the running script stay gevent's (its pool of threads, behind the package's
# resolver: the other greenlets go on meanwhile); those at its end block the calling thread, as an
# unpatched lookup does.
@pytest.mark.parametrize("process", ["core", "gevent"])
def test_lookups_are_cooperative_while_the_script_runs_and_need_no_thread_at_its_end(server, project, home,
                                                                                     process):
    from tests.fakes.storage import FakeStorage

    FakeStorage(server)
    env = dict(os.environ, PYTHONIOENCODING="utf-8", TAVRO_DOMAIN=server.url)
    done = subprocess.run([sys.executable, "-c", LOOKING_UP, process], cwd=str(project), env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert done.stdout.splitlines() == [
        "running bucket tavro ['another thread went on']",
        "ending bucket gevent.resolver.blocking ['caller']",
    ]


# A patched script (argv[3]: by tavro.core or by gevent's patch alone) whose last statement starts a
# thread that uploads m.bin (`UPLOAD`, argv[1]: the call) and that ends with the status argv[2] once
# the thread's first request is under way. The thread's requests wait until threading has shut
# down: their name lookups come after it, while the script waits for the thread, though the call
# began (and its request was checked) while the script ran.
THREAD_UPLOADING_AS_IT_ENDS = r"""
import sys, threading
if sys.argv[3] == "core":
    import tavro.core
else:
    import gevent.monkey
    gevent.monkey.patch_all(ssl=False, thread=False)
from gevent.monkey import get_original
import requests
""" + UPLOAD + r"""

sleep, plain_request = get_original("time", "sleep"), requests.Session.request
holding = threading.Event()


def held(self, *args, **kwargs):
    if threading.current_thread().name == "uploader":
        holding.set()
        while not threading._SHUTTING_DOWN:
            sleep(0.001)
    return plain_request(self, *args, **kwargs)


def looked_up_then_upload():
    if sys.argv[4] == "used":  # the thread's hub made gevent's pool while the script ran
        import socket
        socket.getaddrinfo("127.0.0.1", 80)
    upload()


requests.Session.request = held
threading.Thread(target=looked_up_then_upload, name="uploader").start()
holding.wait()
sys.exit(int(sys.argv[2]))
"""


@pytest.mark.parametrize("call", ["uploadfile", "sava_train_model", "do_post"])
@pytest.mark.parametrize("process", ["core", "gevent"])
@pytest.mark.parametrize("before", ["fresh", "used"])
def test_a_thread_whose_lookups_come_once_threading_has_shut_down_stores_the_object(server, ufile, project, home,
                                                                                  call, process, before):
    ends_with_the_call_done(server, ufile, project, THREAD_UPLOADING_AS_IT_ENDS, call, "3", process, before)


# Once the interpreter finalizes, gevent's hub serves no socket: a patched script's call made then
# (from a `__del__` or a weakref callback of the last collections) fails at once, before any
# request, with an error that names `atexit`, and the script ends with its own status.
@pytest.mark.parametrize("call", ["uploadfile", "sava_train_model", "do_post"])
@pytest.mark.parametrize("process", ["core", "gevent"])
@pytest.mark.parametrize("moment", ["collected", "weakref"])
def test_a_patched_scripts_request_while_the_interpreter_finalizes_fails_at_once(server, ufile, project, home, call,
                                                                                 process, moment):
    from tests.fakes.storage import FakeStorage

    storage = FakeStorage(server)
    (project / "m.bin").write_bytes(os.urandom(BLOCK * 9 + 5))
    env = dict(os.environ, PYTHONIOENCODING="utf-8", TAVRO_DOMAIN=server.url, TAVRO_WEB_DOMAIN=server.url,
               **ufile.proxy_env())
    code = "PUBLIC, PRIVATE = %r, %r\n" % (PUBLIC, PRIVATE) + UPLOADING_AS_IT_ENDS
    done = subprocess.run([sys.executable, "-c", code, call, "3", moment, process, "fresh"], cwd=str(project),
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 3, done.stderr
    assert done.stdout == ""
    assert "RuntimeError: a request cannot be sent while the interpreter finalizes" in done.stderr, done.stderr
    assert "make the script's last uploads and requests from an atexit handler" in done.stderr
    assert ufile.calls == [] and storage.paths() == []
