"""tavro.ruk: storage keys at load, uploads, registration, posts, downloads and deletes.

Importing the module asks the platform for the storage keys, so every case runs in a child
interpreter whose settings and HOME point at the fake platform. The uploader and the file
manager are replaced on the module by scripted stand-ins (`Uploader`, `FM` below) unless a case
drives the real ones against the fake UFile service.
"""

import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile
import textwrap
from pathlib import PosixPath

import pytest

from tests.fakes.http import Reply
from tests.fakes.platform import zip_bytes
from tests.fakes.storage import FakeStorage

TOKEN = "tok-secret-7f3a"
PRIVATE = "priv-secret-91c2"
SALT = "tavrox7K2m9Qp4Lw8Zr3Norvat"

# Scripted stand-ins for the uploader and the storage SDK's file manager. Each status list is
# served in turn (the last repeats): the first for uploadfile, then one per resume.
PRELUDE = r'''
import json, os, sys, types
class Resp:
    def __init__(self, status):
        self.status_code = status
    def __repr__(self):
        return "Resp(%r)" % (self.status_code,)
class Uploader:
    statuses = [200]
    made = []
    def __init__(self, public_key, private_key):
        self.keys = [public_key, private_key]
        self.calls = []
        Uploader.made.append(self)
    def _next(self):
        n = len(self.calls) - 1
        return ("ret%d" % n, Resp(Uploader.statuses[min(n, len(Uploader.statuses) - 1)]))
    def uploadfile(self, bucket, key, path):
        self.calls.append(["upload", bucket, key, path])
        return self._next()
    def resumeuploadfile(self):
        self.calls.append(["resume"])
        return self._next()
class FM:
    status = 200
    body = b"payload"
    calls = []
    def __init__(self, public_key, private_key):
        FM.calls.append(["new", public_key, private_key])
    def download_file(self, bucket, key, path):
        FM.calls.append(["download", bucket, key])
        with open(path, "wb") as f:   # a failed transfer may leave part of the object
            f.write(FM.body if FM.status == 200 else b"partial")
        return ("ret", Resp(FM.status))
    def deletefile(self, bucket, key):
        FM.calls.append(["delete", bucket, key])
        return ("ret", Resp(FM.status))
class Clock:
    sleeps = []
    @staticmethod
    def sleep(seconds):
        Clock.sleeps.append(seconds)
def report(**values):
    sys.stdout.flush()
    print("@@" + json.dumps(values))
def use_stand_ins(ruk):
    ruk.MultipartUploadUFile = Uploader
    ruk.filemanager = types.SimpleNamespace(FileManager=FM)
    ruk.time = Clock
def uploads():
    return [u.calls for u in Uploader.made]
'''


class Run:
    def __init__(self, completed):
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.returncode = completed.returncode
        self.lines = []
        self.report = None
        for line in completed.stdout.splitlines():
            if line.startswith("@@"):
                self.report = json.loads(line[2:])
            else:
                self.lines.append(line)


@pytest.fixture
def storage(server):
    s = FakeStorage(server)
    s.store_info(private_key=PRIVATE)
    return s


@pytest.fixture
def run(server, home, work):
    """Runs `body` in a child interpreter after PRELUDE (and, unless `load=False`, after
    `import tavro.ruk as ruk` with the stand-ins in place)."""

    def go(body, *, token=TOKEN, load=True, env=None, expect_ok=True):
        legacy = home / ".tavro_tavro"
        if token is not None:
            legacy.write_text(token)
        elif legacy.exists():
            legacy.unlink()
        head = PRELUDE + ("import tavro.ruk as ruk\nuse_stand_ins(ruk)\n" if load else "")
        child_env = dict(os.environ, TAVRO_DOMAIN=server.url, TAVRO_WEB_DOMAIN=server.url,
                         TAVRO_RESULT_DOMAIN=server.url, PYTHONIOENCODING="utf-8")
        child_env.update(env or {})
        done = subprocess.run([sys.executable, "-c", head + textwrap.dedent(body)], cwd=str(work),
                              env=child_env, capture_output=True, text=True, encoding="utf-8",
                              timeout=120)
        result = Run(done)
        if expect_ok:
            assert done.returncode == 0, done.stderr
        # Neither the token nor the secret key ever shows (the test's own report aside).
        shown = "\n".join(result.lines) + done.stderr
        for secret in (TOKEN, PRIVATE):
            assert secret not in shown
        return result

    return go


# Load ------------------------------------------------------------------------------------------

def test_load_binds_keys_and_functions_once(storage, server, run):
    storage.store_info(private_key=PRIVATE, reply={
        "code": 500, "message": "whatever",
        "data": {"public_bucket": "bkt", "public_key": "pk", "private_key": PRIVATE,
                 "downloadsuffix": ".dl.example", "extra": 1}})
    r = run("""
        import importlib, inspect, logging
        importlib.reload(ruk)
        import tavro.ruk
        documented = {n: getattr(ruk, n).__doc__ for n in
                      ("upload_model", "upload_dataset", "download", "download_code")}
        undocumented = [n for n in ("do_post", "format_size", "update_file", "delete", "un_zip")
                        if getattr(ruk, n).__doc__ is not None]
        refused = []
        for call in (lambda: ruk.format_size(bytes=1), lambda: ruk.delete(filename="x"),
                     lambda: ruk.upload_project(project_json="x"), lambda: ruk.read(path="x")):
            try:
                call()
            except TypeError:
                refused.append(True)
        report(bucket=ruk.public_bucket, key=ruk.public_key, same=ruk.private_key == %r,
               info_extra=ruk.info["extra"], suffix=ruk.config.get_default("download_suffix"),
               level=logging.getLogger("UCLOUD").level, data_path=ruk.DATA_PATH,
               csv=ruk.CSV_PATH, documented=documented, undocumented=undocumented,
               refused=refused, module=ruk.upload_model.__module__,
               sizes=[ruk.format_size(n) for n in (0, 1048575, 1572864)],
               md5=ruk.genearteMD5("abc"), names=list(vars(ruk)),
               signatures={n: str(inspect.signature(getattr(ruk, n))) for n in
                           ("format_size", "upload_model", "download", "delete", "dataset_split")})
    """ % PRIVATE)
    rep = r.report
    assert server.hits("/store_info") == 1
    assert storage.fields("/store_info") == [[("token", TOKEN)]]
    assert (rep["bucket"], rep["key"], rep["same"], rep["info_extra"]) == ("bkt", "pk", True, 1)
    assert rep["suffix"] == ".dl.example"
    assert rep["level"] == 30
    assert (rep["data_path"], rep["csv"]) == (os.path.join(".", "data", "input"), ".tavro_all.csv")
    assert rep["documented"]["download"] == "\n    下载上传的数据\n    :param filename:\n    :return:\n    "
    assert rep["documented"]["download_code"] == rep["documented"]["download"]
    assert rep["documented"]["upload_dataset"] == (
        "\n    上传数据集\n    path:指定数据集的路径，必须是zip结尾。\n"
        "    data_id:指定数据集id，修改数据id相同即可，会覆盖替换\n    ")
    assert rep["documented"]["upload_model"].startswith("\n    上传线上训练过程中想要的模型到服务器\n")
    assert rep["undocumented"] == []
    assert rep["refused"] == [True] * 4
    assert rep["module"] == "tavro.ruk"
    assert rep["sizes"] == ["0.0KB", "1024.0KB", "1.5MB"]
    assert rep["md5"] == hashlib.md5(b"abc").hexdigest()
    assert rep["signatures"] == {
        "format_size": "(bytes, /)", "upload_model": "(path, overwrite)",
        "download": "(filename, decompression=False)", "delete": "(filename, /)",
        "dataset_split": "(json_path, public_size, columns=None, helpers=None, to_dir='output/', "
                         "validation_size=0.2, shuffle=True, seed=None)"}
    # do_post is bound before the storage-key request, the other functions after the keys.
    names = rep["names"]
    assert names[names.index("CSV_PATH"):names.index("format_size") + 1] == [
        "CSV_PATH", "do_post", "info", "public_bucket", "public_key", "private_key", "format_size"]
    assert r.lines == []


def _data(**drop):
    data = {"public_bucket": "b", "public_key": "pk", "private_key": PRIVATE, "downloadsuffix": ".s"}
    for k in drop:
        data.pop(k)
    return data


@pytest.mark.parametrize("bad, error", [
    (Reply.json({"code": 200, "data": None}), "TypeError"),
    (Reply.json({"code": 200, "data": _data(downloadsuffix=1)}), "KeyError"),
    (Reply.json({"code": 200, "data": _data(private_key=1)}), "KeyError"),
    (Reply.json({"code": 200, "message": "no"}), "KeyError"),
    (Reply.text("<html>busy</html>", status=502), "JSONDecodeError"),
])
def test_failed_load_registers_nothing_and_next_import_retries(storage, server, run, bad, error):
    storage.store_info(reply=[bad, {"code": 200, "data": _data()}])
    r = run("""
        import sys, tavro
        try:
            import tavro.ruk
        except Exception as e:
            first = type(e).__name__
        left = "tavro.ruk" in sys.modules or hasattr(tavro, "ruk")
        import tavro.ruk as ruk
        report(first=first, left=left, bucket=ruk.public_bucket)
    """, load=False)
    assert r.report == {"first": error, "left": False, "bucket": "b"}
    assert server.hits("/store_info") == 2
    assert r.lines == []


def test_load_without_token_posts_an_empty_form(storage, run):
    run("report(bucket=ruk.public_bucket)", token=None)
    assert storage.fields("/store_info") == [[]]


@pytest.mark.parametrize("open_ssl", [True, False])
def test_load_keeps_the_sdk_https_setting(storage, run, open_ssl):
    # The SDK's set_default turns open_ssl off whenever a call leaves it out.
    r = run("""
        import ufile.config as sdk
        sdk.set_default(open_ssl=%r)
        calls, real = [], sdk.set_default
        sdk.set_default = lambda **kwargs: calls.append(kwargs) or real(**kwargs)
        import tavro.ruk
        report(open_ssl=sdk.get_default("open_ssl"), suffix=sdk.get_default("download_suffix"),
               calls=calls)
    """ % open_ssl, load=False)
    assert r.report == {"open_ssl": open_ssl, "suffix": ".ufile.example.invalid",
                        "calls": [{"downloadsuffix": ".ufile.example.invalid", "open_ssl": open_ssl}]}


# Model upload ----------------------------------------------------------------------------------

@pytest.mark.parametrize("statuses, resumes, stored", [
    ([200], 0, True),
    ([-1, -1, -1, 200], 3, True),
    ([-1] * 12, 10, False),      # the resume bound: ten resumes, then the failure line
    ([-1, 500], 1, False),
    ([403], 0, False),
])
def test_upload_model_resumes_then_records(storage, run, work, statuses, resumes, stored):
    (work / "model.h5").write_bytes(b"x" * 1536)
    storage.save_record({"code": 200, "data": {"remaining_size": 1048576}})
    storage.user_space({"code": 200, "data": {"remaining_size": 1536, "file_name": "space/model.h5"}})
    r = run("""
        Uploader.statuses = %r
        ruk.upload_model("model.h5", True)
        report(uploads=uploads(), keys=Uploader.made[0].keys, sleeps=Clock.sleeps)
    """ % statuses)
    calls = r.report["uploads"][0]
    assert calls[0] == ["upload", "bucket", "space/model.h5", "model.h5"]
    assert calls[1:] == [["resume"]] * resumes
    assert r.report["sleeps"] == [1] * resumes
    assert r.report["keys"] == ["pub-key", PRIVATE]
    head = ["{'filename': 'model.h5', 'overwrite': True}", "('文件上传中,请稍等....', 'model.h5', '文件大小:', '1.5KB')"]
    if stored:
        assert r.lines == head + ["('文件:', 'model.h5', '上传成功！', '您的存储还剩:', '1.0MB')",
                                  '本地调用 download("model.h5") 即可下载']
        assert storage.fields("/user_save_record") == [[("token", TOKEN), ("filename", "space/model.h5")]]
    else:
        assert r.lines == head + ["上传错误，请重新上传"]
        assert storage.fields("/user_save_record") == []
    assert storage.fields("/get_user_space") == [[("token", TOKEN), ("filename", "model.h5"),
                                                  ("overwrite", "True")]]


@pytest.mark.parametrize("size, uploaded", [(1000, True), (1001, False)])
def test_upload_model_quota_boundary(storage, run, work, size, uploaded):
    (work / "m.bin").write_bytes(b"x" * size)
    storage.user_space({"code": 200, "data": {"remaining_size": 1000, "file_name": "sp/m.bin"}})
    r = run("""
        ruk.upload_model("m.bin", False)
        report(made=len(Uploader.made))
    """)
    assert r.report["made"] == (1 if uploaded else 0)
    if not uploaded:
        assert r.lines[-1] == "('上传的文件大小:', '0.98KB', '您的存储还剩:', '0.98KB', '无法上传文件！')"
        assert storage.fields("/user_save_record") == []


def test_upload_model_uses_the_platform_key_and_reports_refusals(storage, run, work):
    (work / "model.h5").write_bytes(b"m")
    storage.user_space([{"code": 500, "message": "空间不足"},
                        {"code": 200, "data": {"remaining_size": 10, "file_name": "space/models/model(1).h5"}}])
    storage.save_record([{"code": 200, "data": {"remaining_size": 9}}, {"code": 401, "message": "未记录"}])
    r = run("""
        ruk.upload_model("model.h5", True)
        ruk.upload_model("model.h5", False)
        ruk.upload_model("model.h5", False)
        report(uploads=uploads())
    """)
    assert r.lines[1] == "空间不足"
    assert [c[0][2] for c in r.report["uploads"]] == ["space/models/model(1).h5"] * 2
    assert r.lines[5] == '本地调用 download("models") 即可下载'
    assert r.lines[-1] == "未记录"
    assert [f[1] for f in storage.fields("/user_save_record")] == [("filename", "space/models/model(1).h5")] * 2


def test_upload_model_without_login_sends_nothing(storage, server, run):
    r = run('ruk.upload_model("missing.h5", True)', token=None)
    assert r.lines == ["请先在终端登陆"]
    assert server.hits("/get_user_space") == 0


# Dataset archives ------------------------------------------------------------------------------

@pytest.mark.parametrize("call, token, lines", [
    ('ruk.upload_dataset("nothing.txt", "d1")', None, ["请先在终端登陆"]),
    ('ruk.upload_dataset("a.ZIP", "d1")', TOKEN, ["必须上传zip格式的文件"]),
    ('ruk.upload_dataset("a.zip.bak", "d1")', TOKEN, ["必须上传zip格式的文件"]),
    ('ruk.update_file("data/d1/train_public.zip", "d1")', TOKEN,
     ["('data/d1/output/train_public.zip', '不存在')"]),
    ('ruk.update_file("train.zip", "d1")', TOKEN, ["('output/train.zip', '不存在')"]),
])
def test_dataset_upload_refusals(storage, run, call, token, lines):
    r = run(call + "\nreport(made=len(Uploader.made))", token=token)
    assert r.lines == lines
    assert r.report["made"] == 0


@pytest.mark.parametrize("statuses, tail", [
    ([200], ["('文件:', 'd1/train.zip', '上传成功！', '文件大小:', '0.01KB')",
             "在app.json或者代码中加入数据集id即可访问"]),
    # Every resume shows its pair; the last status decides the closing line.
    ([-1, 200], ["('ret1', Resp(200))",
                 "('文件:', 'd1/train.zip', '上传成功！', '文件大小:', '0.01KB')",
                 "在app.json或者代码中加入数据集id即可访问"]),
    ([-1] * 12, ["('ret%d', Resp(-1))" % n for n in range(1, 11)] + ["上传错误，请重新上传"]),
    ([500], ["上传错误，请重新上传"]),
])
def test_upload_dataset_stores_under_the_dataset_key(storage, run, work, statuses, tail):
    (work / "x").mkdir()
    (work / "x" / "any_name.zip").write_bytes(b"z" * 10)
    r = run("""
        Uploader.statuses = %r
        ruk.upload_dataset("x/any_name.zip", "d1")
        report(uploads=uploads(), sleeps=len(Clock.sleeps))
    """ % statuses)
    assert r.report["uploads"][0][0] == ["upload", "bucket", "dataset/d1/train.zip", "x/any_name.zip"]
    assert r.lines == ["('x/any_name.zip', '文件大小:', '0.01KB')", "文件上传中,请稍等...."] + tail
    assert r.report["sleeps"] == len(r.report["uploads"][0]) - 1


def test_update_file_finds_the_archive_in_output(storage, run, work):
    (work / "data" / "d1" / "output").mkdir(parents=True)
    (work / "data" / "d1" / "output" / "train_public.zip").write_bytes(b"p")
    r = run("""
        Uploader.statuses = [-1, -1]
        ruk.update_file("data/d1/train_public.zip", "")
        report(uploads=uploads())
    """)
    shown = "data/d1/output/train_public.zip"
    assert r.report["uploads"][0][0] == ["upload", "bucket", "dataset//train_public.zip", shown]
    assert r.lines[0] == "('%s', '文件大小:', '0.0KB')" % shown
    assert r.lines[-1] == "上传错误，请重新上传"


# Dataset registration --------------------------------------------------------------------------

def _record(work, **extra):
    record = {"name": "手写数字😀", "dataset_id": "d1", "token": "old", "data_path": "data/d1/"}
    record.update(extra)
    (work / "dataset.json").write_text(json.dumps(record, ensure_ascii=False), encoding="utf-8")
    return record


def test_registration_posts_the_record_then_uploads_the_archives(storage, server, run, work):
    _record(work)
    (work / "data" / "d1" / "output").mkdir(parents=True)
    validation = hashlib.md5(("d1" + SALT).encode()).hexdigest() + ".zip"
    for name in ("train.zip", "train_public.zip", validation):
        (work / "data" / "d1" / "output" / name).write_bytes(b"a")
    server.route("POST", "/save_new_datasets", [Reply.json({"code": 500, "message": "已存在"}),
                                                Reply.json({"code": 200})])
    r = run("""
        ruk.upload_dataset_from_json("dataset.json")
        ruk.upload_dataset_from_json("dataset.json", 0, 1, "False")
        report(keys=[u[0][2] for u in uploads()])
    """)
    sent = server.requests("/save_new_datasets")
    expected = ('{"name": "\\u624b\\u5199\\u6570\\u5b57\\ud83d\\ude00", "dataset_id": "d1", '
                '"token": "%s", "data_path": "data/d1/"}' % TOKEN).encode()
    assert [s.body for s in sent] == [expected, expected]
    assert [s.headers["Content-Type"] for s in sent] == ["application/json"] * 2
    assert r.lines[0] == "已存在"
    assert "dataset.json修改成功" in r.lines
    assert r.report["keys"] == ["dataset/d1/train.zip", "dataset/d1/train_public.zip",
                                "dataset/d1/" + validation, "dataset/d1/train_public.zip",
                                "dataset/d1/" + validation]
    assert json.loads((work / "dataset.json").read_text(encoding="utf-8"))["token"] == "old"


@pytest.mark.parametrize("setup, token, lines, posted", [
    ("bad_json", TOKEN, ["json文件格式错误，请检查后再运行"], 0),
    ("html_reply", TOKEN, ["json文件格式错误，请检查后再运行"], 1),
    ("latin1_page", TOKEN, ["json文件格式错误，请检查后再运行"], 1),
    ("no_login", None, ["dataset.json修改成功", "请先在终端登陆"], 1),
    ("no_folder", TOKEN, ["dataset.json修改成功", "上传路径不正确，将不会上传数据，会更新json信息。"], 1),
])
def test_registration_outcomes_without_uploads(storage, server, run, work, setup, token, lines, posted):
    if setup == "bad_json":
        (work / "dataset.json").write_text('{"dataset_id": ', encoding="utf-8")
    else:
        _record(work, data_path="nowhere/")
    if setup != "no_folder":
        (work / "nowhere").mkdir()
    replies = {"html_reply": Reply.text("<html>oops</html>", status=500),
               "latin1_page": Reply(status=502, body="<html>été</html>".encode("latin-1"),
                                    headers={"Content-Type": "text/html; charset=iso-8859-1"})}
    server.route("POST", "/save_new_datasets", replies.get(setup, Reply.json({"code": 200})))
    r = run('ruk.upload_dataset_from_json("dataset.json")\nreport(made=len(Uploader.made))', token=token)
    assert r.lines == lines
    assert r.report["made"] == 0
    assert server.hits("/save_new_datasets") == posted
    if setup == "no_login":
        assert server.requests("/save_new_datasets")[0].json["token"] is None


# Project and training-result posts -------------------------------------------------------------

def test_upload_project_posts_the_file_text(server, storage, run, work):
    (work / "proj.json").write_bytes(b'{"a":  "\\u4e2d",\r\n "b": [1]}\r\n')
    (work / "bad.json").write_text("{nope", encoding="utf-8")
    server.route("POST", "/create_dataset", Reply.text("created 项目", status=500))
    r = run("""
        ruk.upload_project("proj.json")
        ruk.upload_project("missing.json")
        ruk.upload_project("bad.json")
    """)
    sent = server.requests("/create_dataset")
    assert [s.body for s in sent] == [b'{"a":  "\\u4e2d",\n "b": [1]}\n']
    assert sent[0].headers["Content-Type"] == "application/json"
    assert r.lines == ["created 项目", "json文件不存在", "json文件格式错误，请检查后再运行"]


def test_save_train_result_sends_form_fields(server, storage, run):
    server.route("POST", "/save_train_result", Reply.text("<html>err</html>", status=500))
    r = run("""
        ruk.save_train_result("org", "if1", 3, "m", "0.91")
        ruk.save_train_result(org_name="o g", interface_id="i", epoch=1, model_name=None,
                              evaluate_data=0.5)
    """)
    sent = server.requests("/save_train_result")
    assert [s.body for s in sent] == [
        b"org_name=org&interface_id=if1&train_epoch=3&model_name=m&evaluate_data=0.91",
        b"org_name=o+g&interface_id=i&train_epoch=1&evaluate_data=0.5"]
    assert {s.headers["Content-Type"] for s in sent} == {"application/json"}
    assert r.lines == ["<html>err</html>"] * 2


# Downloads and deletes -------------------------------------------------------------------------

def _tar_gz(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def _files(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


# (Named: the archives' bytes hold the time they were made, and every worker collects the tests.)
@pytest.mark.parametrize("name, body, decompress, files", [
    ("model.h5", b"m", False, ["model.h5"]),
    ("a/b.zip", zip_bytes({"in.txt": "1"}), False, ["a/b.zip"]),
    ("a/b.zip", zip_bytes({"in.txt": "1"}), True, ["a/in.txt"]),
    ("x.tar.gz", _tar_gz({"t.txt": b"2"}), True, ["t.txt"]),
    ("data.tar.bz2", __import__("bz2").compress(b"raw"), True, ["data"]),
    ("notes.txt", b"n", True, ["notes.txt"]),
], ids=["model.h5", "zip-kept", "zip-unpacked", "x.tar.gz", "data.tar.bz2", "notes.txt"])
def test_download_fetches_and_unpacks(storage, run, work, name, body, decompress, files):
    r = run("""
        FM.body = %r
        path = ruk.download(%r, decompression=%r)
        report(path=path, calls=FM.calls)
    """ % (body, name, decompress))
    path = os.path.join(".", "data", "input", name)
    assert r.report["path"] == path
    assert ["download", "bucket", "space/" + name] in r.report["calls"]
    assert r.lines == ["('文件下载成功', %r)" % path]
    assert _files(work / "data" / "input") == files
    assert storage.fields("/get_space_name") == [[("token", TOKEN)]]


def test_failed_download_keeps_the_old_file_and_unpacks_nothing(storage, run, work):
    old = zip_bytes({"old.txt": "old"})
    (work / "data" / "input").mkdir(parents=True)
    (work / "data" / "input" / "d.zip").write_bytes(old)
    r = run("""
        FM.status = 404
        a = ruk.download("d.zip", True)
        b = ruk.download_code("d.zip")
        c = ruk.download("fresh.zip", True)
        report(paths=[a, b, c])
    """)
    assert r.lines == ["下载错误，请重新下载"] * 3
    assert r.report["paths"][0] == os.path.join(".", "data", "input", "d.zip")
    assert _files(work / "data") == ["input/d.zip"]
    assert (work / "data" / "input" / "d.zip").read_bytes() == old


def test_download_uses_the_module_unpackers_and_builds_the_client_first(storage, server, run, work):
    r = run("""
        FM.body = %r
        seen = []
        ruk.un_zip = lambda f, d: seen.append(["un_zip", f, d])
        ruk.un_tar = lambda f, d: seen.append(["un_tar", f, d])
        ruk.download("a/b.zip", True)
        ruk.download_code("c.zip")
        ruk.download("x.tar.gz", True)
        class Refused:
            def __init__(self, *keys):
                raise RuntimeError("bad keys")
        ruk.filemanager = types.SimpleNamespace(FileManager=Refused)
        try:
            ruk.download("m.h5")
        except RuntimeError as e:
            seen.append(str(e))
        report(seen=seen)
    """ % zip_bytes({"in.txt": "1"}))
    a = os.path.join(".", "data", "input", "a")
    top = os.path.join(".", "data", "input")
    assert r.report["seen"] == [["un_zip", os.path.join(a, "b.zip"), a],
                                ["un_zip", os.path.join(top, "c.zip"), top],
                                ["un_tar", os.path.join(top, "x.tar.gz"), top],
                                "bad keys"]
    # The unpackers took the archives' place, so the removal still happened.
    assert _files(work / "data" / "input") == []
    # A storage client that cannot be made ends the call before the space-name request.
    assert server.hits("/get_space_name") == 3


def test_download_code_unpacks_only_zip_names(storage, run, work):
    r = run("""
        FM.body = %r
        ruk.download_code("code.zip")
        FM.body = %r
        ruk.download_code("x.tar.gz", True)
    """ % (zip_bytes({"main.py": "print(1)"}), _tar_gz({"t": b"1"})))
    assert r.lines == []
    assert _files(work / "data" / "input") == ["main.py", "x.tar.gz"]


@pytest.mark.parametrize("name", ["../x.zip", "a/../../x", "/tmp/x.zip", "..\\x"])
def test_download_refuses_names_leaving_the_data_folder(storage, server, run, name):
    r = run("""
        errors = []
        for f in (ruk.download, ruk.download_code):
            try:
                f(%r, True)
            except ValueError:
                errors.append(f.__name__)
        report(errors=errors, calls=FM.calls)
    """ % name)
    assert r.report == {"errors": ["download", "download_code"], "calls": []}
    assert server.hits("/get_space_name") == 0


# Object names the storage service cannot take ---------------------------------------------------

REFUSED_KEYS = [
    ("upload_model", ("a%b.h5", True), "%"),
    ("upload_model", ("in#dir/m?.h5", True), "?"),   # the base name is what goes into the key
    ("upload_dataset", ("x.zip", "d#1"), "#"),
    ("update_file", ("x.zip", "d?1"), "?"),
    ("update_file", ("a%1.zip", "d1"), "%"),
    ("download", ("a#b.zip",), "#"),
    ("download", ("sub/a?.zip", True), "?"),
    ("download_code", ("c%41.zip",), "%"),
    ("delete", ("space/a#b.h5",), "#"),
    # A path object stands for its text.
    ("upload_model", (PosixPath("a%1.h5"), True), "%"),
    ("update_file", (PosixPath("b#1.zip"), "d1"), "#"),
    ("delete", (PosixPath("space/a?b.h5"),), "?"),
]

# "." and ".." segments, which the HTTP client drops from the address: every key part a caller
# gives, in each spelling; a file's base name can only be one of the two.
DOT_SPELLINGS = ["..", "a/../b", "./x", "a/./b", "x/."]
DOT_KEY_PARTS = [
    ("upload_dataset", lambda bad: ("x.zip", bad)),
    ("update_file", lambda bad: ("x.zip", bad)),
    ("download", lambda bad: (bad,)),
    ("download_code", lambda bad: (bad,)),
    ("delete", lambda bad: (bad,)),
]


def _segment(spelling):
    return ".." if ".." in spelling.split("/") else "."


REFUSED_KEYS += [(name, args(bad), _segment(bad)) for name, args in DOT_KEY_PARTS for bad in DOT_SPELLINGS]
REFUSED_KEYS += [
    ("upload_model", ("x/..", True), ".."),
    ("upload_model", ("x/.", True), "."),
    ("update_file", ("x/.", "d1"), "."),
    ("update_file", (PosixPath("x/.."), "d1"), ".."),
    ("delete", (PosixPath("a/b/.."),), ".."),
]


def test_names_the_service_cannot_take_are_refused_before_any_request(storage, server, run, work):
    (work / "x.zip").write_bytes(b"x")
    (work / "a%1.zip").write_bytes(b"x")
    r = run("""
        from pathlib import PosixPath
        refused = []
        for name, args in %r:
            try:
                getattr(ruk, name)(*args)
                refused.append(None)
            except ValueError as e:
                refused.append(str(e))
        report(refused=refused, made=len(Uploader.made), fm=FM.calls)
    """ % [(name, args) for name, args, _ in REFUSED_KEYS])
    for (name, args, char), message in zip(REFUSED_KEYS, r.report["refused"]):
        assert message is not None, name
        assert "'%s'" % char in message
        assert all("'%s'" % other not in message for other in "%#?" if other != char)
    assert r.lines == []
    assert (r.report["made"], r.report["fm"]) == (0, [])
    assert [req.path for req in server.log] == ["/store_info"]  # the load's, nothing after it
    assert not (work / "data").exists()


def test_blanks_plus_and_chinese_reach_the_storage_calls_unchanged(storage, run, work):
    storage.user_space(lambda form: {"code": 200, "data": {"remaining_size": 10 ** 6,
                                                           "file_name": "space/" + form["filename"]}})
    (work / "数据 集+1.h5").write_bytes(b"m")
    (work / "x.zip").write_bytes(b"z")
    r = run("""
        FM.body = b"d"
        ruk.upload_model("数据 集+1.h5", True)
        ruk.upload_dataset("x.zip", "数据 集+1")
        ruk.update_file("x.zip", "d 1+")
        ruk.download("模型 a+b.bin")
        ruk.download_code("代码 +.bin")
        ruk.delete("space/数据 a+b.h5")
        report(keys=[u[0][2] for u in uploads()], fm=[c[2] for c in FM.calls if c[0] != "new"])
    """)
    assert storage.forms("/get_user_space")[0]["filename"] == "数据 集+1.h5"
    assert r.report["keys"] == ["space/数据 集+1.h5", "dataset/数据 集+1/train.zip", "dataset/d 1+/x.zip"]
    assert r.report["fm"] == ["space/模型 a+b.bin", "space/代码 +.bin", "space/数据 a+b.h5"]
    assert (work / "data" / "input" / "模型 a+b.bin").read_bytes() == b"d"


@pytest.mark.parametrize("status, line", [
    (204, "('abc/model.h5', '删除成功')"),
    (404, "('abc/model.h5', '文件不存在')"),
    (200, "('abc/model.h5', '文件删除失败')"),
    (500, "('abc/model.h5', '文件删除失败')"),
])
def test_delete_reports_by_status(storage, server, run, status, line):
    r = run("""
        FM.status = %d
        ruk.delete("abc/model.h5")
        report(calls=FM.calls)
    """ % status)
    assert r.lines == [line]
    assert r.report["calls"] == [["new", "pub-key", PRIVATE], ["delete", "bucket", "abc/model.h5"]]
    assert server.hits("/get_space_name") == 0


# Against the fake UFile service, with the real uploader and file manager -----------------------

def test_model_round_trip_through_the_storage_service(storage, run, work):
    from tests.fakes.ufile import FakeUFile

    ufile = FakeUFile(keys={"pub-key": PRIVATE}, block_size=1024)
    try:
        storage.user_space(lambda form: {"code": 200, "data": {"remaining_size": 10 ** 6,
                                                               "file_name": "space/" + form["filename"]}})
        data = os.urandom(3000)
        (work / "model.h5").write_bytes(data)
        ufile.interrupt_part(1)
        r = run("""
            import importlib
            mh = importlib.import_module("tavro.utils.multi_helper")
            mh.RETRY_INTERVAL = 0
            ruk.MultipartUploadUFile = mh.MultipartUploadUFile
            ruk.filemanager = importlib.import_module("ufile.filemanager")
            ruk.time = importlib.import_module("time")
            ruk.upload_model("model.h5", True)
            ruk.download("model.h5")
            ruk.delete("space/model.h5")
        """, env=ufile.proxy_env())
        assert r.lines[-3] == '本地调用 download("model.h5") 即可下载'
        assert r.lines[-2] == "('文件下载成功', %r)" % os.path.join(".", "data", "input", "model.h5")
        assert r.lines[-1] == "('space/model.h5', '删除成功')"
        assert (work / "data" / "input" / "model.h5").read_bytes() == data
        assert ufile.object("bucket", "space/model.h5") is None
        assert ufile.refusals == []  # every request signed as the service checks it
    finally:
        ufile.close()


def test_registration_refuses_a_bad_dataset_id_before_posting_anything(storage, server, run, work):
    (work / "data" / "d1").mkdir(parents=True)
    for name in ("train.zip", "train_public.zip"):
        (work / "data" / "d1" / name).write_bytes(b"a")
    server.route("POST", "/save_new_datasets", Reply.json({"code": 200}))
    refused = []
    for bad in DOT_SPELLINGS + ["d#1"]:
        _record(work, dataset_id=bad, data_path="data/d1/")
        r = run("""
            try:
                ruk.upload_dataset_from_json("dataset.json")
                report(error=None, made=len(Uploader.made))
            except ValueError as e:
                report(error=str(e), made=len(Uploader.made))
        """)
        assert r.lines == [] and r.report["made"] == 0
        refused.append(r.report["error"])
    assert all(error is not None for error in refused)
    assert ["'%s'" % _segment(bad) in error for bad, error in zip(DOT_SPELLINGS, refused)] == [True] * 5
    assert server.hits("/save_new_datasets") == 0
    assert [req.path for req in server.log] == ["/store_info"] * len(refused)  # the loads' own


# Secrets stay out of reprs -----------------------------------------------------------------------

PUBLIC = "Pk8dW3nR6tZ1"
HIDDEN = "Vb2xM7qL4sJ9hT"
SESSION = "Ef5gY1cN8kD3"


def _runs(secret, n):
    return {secret[i:i + n] for i in range(len(secret) - n + 1)}


def test_storage_keys_and_their_reply_never_show(storage, run):
    data = {"public_bucket": "bucket-visible", "public_key": PUBLIC, "private_key": HIDDEN,
            "downloadsuffix": ".dl.example", "session_token": SESSION, "size": 7}
    storage.store_info(reply={"code": 200, "data": data})
    r = run("""
        import contextlib, io, pydoc
        import tavro.model.base as base
        shown = io.StringIO()
        with contextlib.redirect_stdout(shown):
            help(ruk)
        texts = {"help": shown.getvalue(), "text": pydoc.render_doc(ruk, renderer=pydoc.plaintext),
                 "html": pydoc.render_doc(ruk, renderer=pydoc.html), "vars": repr(vars(ruk)),
                 "info": repr(ruk.info)}
        report(texts=texts, info=ruk.info, keys=[ruk.public_key, ruk.private_key],
               reprs=[repr(v) for v in (ruk.public_key, ruk.private_key, ruk.info["session_token"])],
               shared=type(ruk.private_key) is type(base.GIT_PASSWORD),
               same=ruk.info["private_key"] is ruk.private_key and ruk.info["public_key"] is ruk.public_key)
    """)
    rep = r.report
    for where, text in rep["texts"].items():
        for secret in (PUBLIC, HIDDEN, SESSION):
            assert not [run_ for run_ in _runs(secret, 6) if run_ in text], where
        assert "bucket-visible" in text and ".dl.example" in text, where
    assert rep["reprs"] == ["'***'"] * 3
    assert rep["info"] == data and rep["keys"] == [PUBLIC, HIDDEN]
    assert rep["shared"] and rep["same"]


# Object names at the file system's limit -----------------------------------------------------------

def test_a_name_of_255_bytes_downloads_through_the_storage_service(storage, run, work):
    from tests.fakes.ufile import FakeUFile

    ufile = FakeUFile(keys={"pub-key": PRIVATE})
    try:
        names = ["m" * 251 + ".bin", "模" * 84 + ".gz"]  # 255 bytes each
        assert [len(n.encode()) for n in names] == [255, 255]
        for i, name in enumerate(names):
            ufile.put_object("bucket", "space/" + name, b"body%d" % i)
        r = run("""
            import importlib
            ruk.filemanager = importlib.import_module("ufile.filemanager")
            for name in %r:
                ruk.download(name)
        """ % names, env=ufile.proxy_env())
        assert len(r.lines) == 2 and "下载错误" not in "".join(r.lines)
        folder = work / "data" / "input"
        assert sorted(os.listdir(folder)) == sorted(names)
        assert [(folder / n).read_bytes() for n in names] == [b"body0", b"body1"]
        assert ufile.refusals == []
    finally:
        ufile.close()


# Module state ----------------------------------------------------------------------------------

def test_a_failed_re_import_leaves_the_first_module_working(storage, server, run):
    # The platform refuses the second import's storage keys: that import fails and leaves
    # nothing behind, while the first module keeps its own keys and functions.
    storage.store_info(reply=[{"code": 200, "data": _data()}, {"code": 500, "data": None}])
    r = run("""
        import sys, tavro
        first = ruk
        del sys.modules["tavro.ruk"]
        try:
            import tavro.ruk
            outcome = "loaded"
        except TypeError:
            outcome = "TypeError"
        FM.status = 204
        first.delete("abc/model.h5")
        report(outcome=outcome, left="tavro.ruk" in sys.modules, same=tavro.ruk is first,
               names=[first.__name__, first.__spec__.name],
               keys=[first.public_bucket, first.public_key, first.private_key == %r],
               calls=FM.calls, size=first.format_size(1572864))
    """ % PRIVATE)
    assert server.hits("/store_info") == 2
    assert r.report["outcome"] == "TypeError" and not r.report["left"] and r.report["same"]
    assert r.report["names"] == ["tavro.ruk", "tavro.ruk"]
    assert r.report["keys"] == ["b", "pk", True]
    assert r.report["calls"] == [["new", "pk", PRIVATE], ["delete", "b", "abc/model.h5"]]
    assert r.report["size"] == "1.5MB"
    assert r.lines == ["('abc/model.h5', '删除成功')"]
