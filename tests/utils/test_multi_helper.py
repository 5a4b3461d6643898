"""Multipart upload with resume, against the fake UFile service through the real SDK."""

import logging
import os
import threading
import types

import pytest

import tavro.utils.multi_helper as mh
from tests.fakes.ufile import FakeUFile

PUBLIC = "pub-KEY-4711"
PRIVATE = "priv+KEY/0815"
BLOCK = 64


@pytest.fixture
def ufile(monkeypatch):
    fake = FakeUFile(block_size=BLOCK)
    fake.install(monkeypatch)
    monkeypatch.setattr(mh, "RETRY_INTERVAL", 0)
    yield fake
    fake.close()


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


def one_part_at_a_time(monkeypatch):
    """The SDK's uploader sending one part at a time: the parts after a broken one never start."""
    import ufile.multipartuploadufile as sdk

    class OneAtATime(sdk.MultipartUploadUFile):
        def uploadfile(self, bucket, key, localfile, maxthread=4, *rest):
            return super().uploadfile(bucket, key, localfile, 1, *rest)

    monkeypatch.setattr(mh, "multipartuploadufile", types.SimpleNamespace(MultipartUploadUFile=OneAtATime))


@pytest.mark.parametrize("sequential", [True, False])
@pytest.mark.parametrize("broken", [0, 3, 9])
def test_resume_sends_only_missing_parts_and_completes_the_object(ufile, data, monkeypatch, sequential, broken):
    if sequential:
        one_part_at_a_time(monkeypatch)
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
    # The SDK logged its request headers, signature masked.
    assert "Authorization" in caplog.text and "UCloud ***" in caplog.text
    # Requests carry only the public key; the private one never leaves the machine.
    for request in ufile.log:
        raw = request.target + repr(request.headers) + request.body.decode("latin-1")
        assert PRIVATE not in raw and "priv%2BKEY" not in raw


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
