"""Training submission: form post, size text, code archive, uploads, downloads and run submission.

The platform is FakeStorage on the fake HTTP server; the object store is either a scripted
uploader / file manager put on the module, or the fake UFile service reached by the real SDK.
"""

import bz2
import io
import json
import os
import pathlib
import re
import stat
import tarfile
import time as real_time
import types
import zipfile

import pytest

import tavro.utils.kev as kev
from tests.fakes.http import Reply
from tests.fakes.storage import SAVE_RECORD, SAVE_TRAIN, SPACE_NAME, STORE_INFO, USER_SPACE, FakeStorage
from tests.fakes.platform import zip_bytes
from tests.zip_times import CHANGES_2024, local_header_times, zip_time, zone  # noqa: F401 (a fixture)

NO_LOGIN = "请先在终端登陆"
UPLOAD_ERROR = "上传错误，请重新上传"
SUBMIT_OK = "代码提交成功，复制链接到浏览器，登录后即可查看实时训练日志。"
SUBMIT_FAILED = "代码提交失败，请检查网络后再试！"
LIMIT = 314572800


# Stand-ins put on the module ---------------------------------------------------------------

class Events(list):
    """One log shared by the stand-ins, so the order of their calls can be checked."""


def status_reply(status):
    return types.SimpleNamespace(status_code=status)


class Uploads:
    """A scripted MultipartUploadUFile: each call answers the next status, the last repeats."""

    def __init__(self, events, statuses):
        self.events = events
        self.statuses = list(statuses)
        self.built = []
        self.calls = []
        self.instances = []
        log = self

        class FakeUploader:
            def __init__(self, *args, **kwargs):
                log.built.append((args, kwargs))
                log.instances.append(self)
                log.events.append("uploader")

            def _answer(self, name, args):
                log.calls.append((name, args, self))
                log.events.append(name)
                status = log.statuses.pop(0) if len(log.statuses) > 1 else log.statuses[0]
                return ("ret", status_reply(status))

            def uploadfile(self, *args, **kwargs):
                assert not kwargs
                return self._answer("uploadfile", args)

            def resumeuploadfile(self, *args):
                return self._answer("resumeuploadfile", args)

        self.cls = FakeUploader

    def names(self):
        return [c[0] for c in self.calls]


class Files:
    """A scripted ufile.filemanager: download_file writes `content` and answers `status`."""

    def __init__(self, events, status=200, content=b"x"):
        self.events = events
        self.status = status
        self.content = content
        self.calls = []
        self.built = []
        log = self

        class FileManager:
            def __init__(self, *args):
                log.built.append(args)

            def download_file(self, bucket, key, path):
                log.calls.append((bucket, key, path))
                with open(path, "wb") as f:  # a failed transfer may leave a partial file
                    f.write(log.content if log.status == 200 else log.content[:1])
                return None, status_reply(log.status)

        self.module = types.SimpleNamespace(FileManager=FileManager)


class FakeTime:
    def __init__(self, events):
        self.events = events
        self.sleeps = []

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.events.append("sleep")

    def strftime(self, *args):
        return real_time.strftime(*args)

    def localtime(self, *args):
        return real_time.localtime(*args)


@pytest.fixture
def events():
    return Events()


@pytest.fixture
def storage(server, monkeypatch, events):
    fake = FakeStorage(server)
    monkeypatch.setattr(kev, "DOMAIN", server.url)
    logins = []
    monkeypatch.setattr(kev, "login", lambda: logins.append(1) or "logged-in-token")
    fake.logins = logins
    fake.suffixes = []

    def set_default(**kwargs):
        fake.suffixes.append(kwargs)
        events.append("set_default")

    monkeypatch.setattr(kev, "config", types.SimpleNamespace(set_default=set_default,
                                                             get_default={"open_ssl": False}.get))
    clock = FakeTime(events)
    monkeypatch.setattr(kev, "time", clock)
    fake.clock = clock
    return fake


def uploads(monkeypatch, events, statuses=(200,)):
    fake = Uploads(events, statuses)
    monkeypatch.setattr(kev, "MultipartUploadUFile", fake.cls)
    return fake


def files(monkeypatch, events, **kwargs):
    fake = Files(events, **kwargs)
    monkeypatch.setattr(kev, "filemanager", fake.module)
    return fake


def lines(capsys):
    return capsys.readouterr().out.splitlines()


def sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)
    return str(path)


# Module frame ------------------------------------------------------------------------------

def test_module_frame():
    import logging

    assert logging.getLogger("UCLOUD").level == logging.WARN
    assert kev.DATA_PATH == "."
    assert kev.remove == ["data", ".git", ".idea", ".svn", "__pycache__", ".DS_Store", "dataset.json",
                          "train.json", ".gitignore", "tavro.log", ".tavro", "venv/tavro.exe"]
    import tavro.utils.train_utils as tu
    for name in ("USER_SPACE", "SAVE_RECORD", "SPACE_NAME", "SAVE_TRAIN"):
        assert getattr(kev, name) == getattr(tu, name)


OVERWRITE_DOC = "overwrite:模型名称相同的时候再上传是否覆盖，True会覆盖，False系统会重新命名"


@pytest.mark.parametrize("method, doc_lines", [
    ("sava_train_model", ["上传在GPU线上训练过程中想要保留的模型到自己的存储空间中", "model_file:模型路径",
                          OVERWRITE_DOC, "下载直接使用文件名称下载即可"]),
    ("upload_data", ["上传GPU线上训练需要使用的数据、预训练模型、和自己在线训练好的模型到自己的存储空间中",
                     "dataset_file:数据集的路径", OVERWRITE_DOC, "下载直接使用文件名称下载即可",
                     "dir_name:文件夹名称，可以创建目录"]),
])
def test_method_docs_are_exact(method, doc_lines):
    expected = "\n" + "".join("        %s\n" % line for line in doc_lines) + "        "
    assert getattr(kev.Train, method).__doc__ == expected
    assert getattr(kev.Train(None), method).__doc__ == expected
    with pytest.raises(TypeError):
        getattr(kev.Train(None), method)()


# format_size -------------------------------------------------------------------------------

@pytest.mark.parametrize("value, text", [
    (0, "0.0KB"), (5, "0.0KB"), (6, "0.01KB"), (128, "0.12KB"), (640, "0.62KB"), (1023, "1.0KB"),
    (1024, "1.0KB"), (1536, "1.5KB"), (1024 * 1024 - 1, "1024.0KB"), (1048576, "1.0MB"),
    (1572864, "1.5MB"), (314572800, "300.0MB"), (1024 ** 3 - 1, "1024.0MB"), (1024 ** 3, "1.0GB"),
    (1024 ** 4, "1024.0GB"), (-2048, "-2.0KB"), (-1, "-0.0KB"), ("2048", "2.0KB"), (1.5, "0.0KB"),
])
def test_format_size(value, text):
    assert kev.format_size(value) == text


@pytest.mark.parametrize("value, error", [(None, TypeError), ("abc", ValueError)])
def test_format_size_refuses_what_is_no_number(value, error):
    with pytest.raises(error):
        kev.format_size(value)


# do_post -----------------------------------------------------------------------------------

def test_do_post_sends_the_form_in_order_without_none_fields(server, monkeypatch):
    monkeypatch.setattr(kev, "DOMAIN", server.url)
    server.route("POST", "/store_info", Reply.json({"code": 200, "data": "é"}))
    reply = kev.do_post("/store_info", {"token": "t k", "skip": None, "flag": False, "n": 7, "z": "ü"})
    assert reply == {"code": 200, "data": "é"}
    (request,) = server.requests("/store_info")
    assert request.body == b"token=t+k&flag=False&n=7&z=%C3%BC"
    assert request.headers["Content-Type"] == "application/x-www-form-urlencoded"
    assert request.query == {}


@pytest.mark.parametrize("reply, expected", [
    (Reply(body=b"{}", headers={"Content-Type": "application/json"}), {}),
    (Reply.json({"code": 500, "message": "bad"}, status=500), {"code": 500, "message": "bad"}),
    (Reply(body="[\"\xe9\"]".encode("latin-1"), headers={"Content-Type": "application/json; charset=latin-1"}),
     ["\xe9"]),
])
def test_do_post_returns_any_json_reply(server, monkeypatch, reply, expected):
    monkeypatch.setattr(kev, "DOMAIN", server.url)
    server.route("POST", "/x", reply)
    assert kev.do_post("/x", {}) == expected


def test_do_post_errors(server, monkeypatch):
    monkeypatch.setattr(kev, "DOMAIN", server.url)
    server.route("POST", "/html", Reply.text("<html></html>"))
    with pytest.raises(ValueError):
        kev.do_post("/html", {})
    with pytest.raises(TypeError):
        kev.do_post(1, {})
    server.route("POST", "/gone", Reply(drop=True))
    import requests
    with pytest.raises(requests.ConnectionError):
        kev.do_post("/gone", {})


# compress_code -----------------------------------------------------------------------------

PROJECT_FILES = ["main.py", "train.json", "Train.json", "dataset.json", ".DS_Store", "sub/data", "src/a.py",
                 "src/data.py", "src/train.json", "src/mydata/x.csv", "data/d.csv", ".git/config",
                 ".github/wf.yml", ".svn/entries", "venv/bin/python", "sub/__pycache__/m.pyc", "sub/ok.py"]
PROJECT_MEMBERS = {".svn/entries", "Train.json", "main.py", "src/a.py", "src/data.py", "sub/ok.py"}


@pytest.fixture
def proj(work):
    root = work / "proj"
    for name in PROJECT_FILES:
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("content of " + name)
    (root / "empty").mkdir()
    return root


def members(path):
    with zipfile.ZipFile(path) as z:
        return {i.filename: i for i in z.infolist()}, {n: z.read(n) for n in z.namelist()}


@pytest.mark.parametrize("spelling", ["proj", "proj/", "./proj", "ABS"])
def test_compress_code_member_rules(proj, work, spelling):
    target = str(proj) if spelling == "ABS" else spelling
    kev.compress_code(target, str(work / "out.zip"))
    infos, data = members(work / "out.zip")
    assert set(infos) == PROJECT_MEMBERS
    assert all(i.compress_type == zipfile.ZIP_STORED for i in infos.values())
    assert data["src/a.py"] == b"content of src/a.py"
    stamp = real_time.localtime(os.stat(proj / "main.py").st_mtime)[:6]
    assert infos["main.py"].date_time == stamp[:5] + (stamp[5] // 2 * 2,)


def test_compress_code_reads_remove_at_each_call(proj, work, monkeypatch):
    monkeypatch.setattr(kev, "remove", kev.remove + ["ok.py"])
    kev.compress_code("proj", "a.zip")
    assert set(members(work / "a.zip")[0]) == PROJECT_MEMBERS - {"sub/ok.py"}
    # Any container works, with Python's own membership test.
    monkeypatch.setattr(kev, "remove", ("main.py",))
    kev.compress_code("proj", "b.zip")
    assert "main.py" not in members(work / "b.zip")[0] and "train.json" in members(work / "b.zip")[0]
    monkeypatch.setattr(kev, "remove", "main.py and more")
    kev.compress_code("proj", "c.zip")
    assert "main.py" not in members(work / "c.zip")[0]


def test_compress_code_keeps_secrets_links_and_itself_out(proj, work, home, monkeypatch):
    (proj / "deep" / ".tavro").mkdir(parents=True)
    (proj / "deep" / ".tavro" / "login").write_text("secret")
    (proj / "deep" / "kept.py").write_text("k")
    # The data folder, linked into the project under another name.
    data_folder = work / "datafolder"
    data_folder.mkdir()
    (data_folder / "token").write_text("secret")
    monkeypatch.setattr(kev, "get_home_path", lambda: str(data_folder) + "/")
    (proj / "cfg").symlink_to(data_folder)  # a link to a folder is never followed
    # The same folder reached directly inside the tree: hard to tell apart without its identity.
    outside = work / "outside.txt"
    outside.write_text("secret")
    (proj / "leak.txt").symlink_to(outside)
    (proj / "alias.py").symlink_to(proj / "main.py")
    os.mkfifo(proj / "pipe")
    target = "proj/./sub/../code.zip"
    kev.compress_code("proj", target)
    infos, data = members(work / "proj" / "code.zip")
    assert set(infos) == PROJECT_MEMBERS | {"deep/kept.py", "alias.py"}
    assert data["alias.py"] == b"content of main.py"
    assert not any(b"secret" in v for v in data.values())


def test_compress_code_skips_the_data_folder_by_identity(work, monkeypatch):
    root = work / "code"
    (root / "store").mkdir(parents=True)
    (root / "store" / "token").write_text("secret")
    (root / "a.py").write_text("a")
    monkeypatch.setattr(kev, "get_home_path", lambda: str(work / "code" / "store") + "/")
    kev.compress_code(str(root), "out.zip")
    assert set(members(work / "out.zip")[0]) == {"a.py"}


@pytest.mark.parametrize("given, member", [("proj/src/a.py", "proj/src/a.py"), ("./proj//src/a.py", "proj/src/a.py"),
                                           ("ABS", None)])
def test_compress_code_single_file(proj, work, given, member):
    if given == "ABS":
        given = str(proj / "src" / "a.py")
        member = given.lstrip("/")
    kev.compress_code(given, "one.zip")
    infos, data = members(work / "one.zip")
    assert list(infos) == [member]
    assert data[member] == b"content of src/a.py"


def test_compress_code_missing_folder_and_replaced_archive(work):
    (work / "out.zip").write_bytes(b"old" * 100)
    kev.compress_code("nowhere", "out.zip")
    assert (work / "out.zip").stat().st_size == 22
    assert members(work / "out.zip")[0] == {}
    with pytest.raises(FileNotFoundError):
        kev.compress_code("nowhere", str(work / "no" / "out.zip"))


def test_compress_code_writes_over_a_longer_archive(work):
    for folder, name, body in [("big", "b.bin", os.urandom(5 << 20)), ("small", "s.py", b"s")]:
        (work / folder).mkdir()
        (work / folder / name).write_bytes(body)
    kev.compress_code("big", "out.zip")
    kev.compress_code("small", "out.zip")
    assert members(work / "out.zip")[1] == {"s.py": b"s"}
    # The archive named as the one file to pack is left out: never read while it is written.
    kev.compress_code("out.zip", "out.zip")
    assert members(work / "out.zip")[1] == {}


def test_compress_code_names_dates_and_many_members(work):
    root = work / "w"
    root.mkdir()
    (root / "名前.py").write_text("u")
    old = root / "old.py"
    old.write_text("o")
    os.utime(old, (0, 0))  # 1970
    future = root / "future.py"
    future.write_text("f")
    os.utime(future, (2 ** 32 + 10 ** 8, 2 ** 32 + 10 ** 8))  # beyond 2107
    kev.compress_code("w", "w.zip")
    infos, data = members(work / "w.zip")
    assert data["名前.py"] == b"u" and infos["名前.py"].flag_bits & 0x800
    assert infos["old.py"].date_time == (1980, 1, 1, 0, 0, 0)
    assert infos["future.py"].date_time == (2107, 12, 31, 23, 59, 58)


def test_compress_code_member_times_are_local_across_daylight_saving(work, zone):
    root = work / "t"
    (root / "later").mkdir(parents=True)
    # More small files than the writer lets wait for their times, on both sides of both changes.
    for i in range(600):
        path = root / ("f%03d.py" % i)
        path.write_bytes(b"x" * (i % 7))
        seconds = CHANGES_2024[i % 2] + (i // 2 - 150) * 37
        os.utime(path, (seconds, seconds))
    # Outgrows the buffer: the headers before it go out before their times are known.
    big = root / "later" / "big.bin"
    big.write_bytes(os.urandom(5 << 20))
    os.utime(big, (CHANGES_2024[1] - 1, CHANGES_2024[1] - 1))
    expected = {str(p.relative_to(root)): zip_time(p.stat().st_mtime) for p in root.rglob("*") if p.is_file()}
    assert len(set(expected.values())) > 500

    kev.compress_code("t", "t.zip")
    assert {name: i.date_time for name, i in members(work / "t.zip")[0].items()} == expected
    assert local_header_times(work / "t.zip") == expected
    kev.compress_code("t/later/big.bin", "one.zip")
    assert local_header_times(work / "one.zip") == {"t/later/big.bin": expected["later/big.bin"]}


def test_compress_code_zip64_member_count(work):
    root = work / "many"
    root.mkdir()
    count = 65536
    for i in range(count):
        (root / ("f%05d" % i)).touch()
    (root / "last").write_bytes(b"end")
    kev.compress_code("many", "many.zip")
    with zipfile.ZipFile(work / "many.zip") as z:
        assert len(z.infolist()) == count + 1
        assert z.read("last") == b"end"
        assert z.testzip() is None


def test_compress_code_unreadable_file_leaves_a_readable_archive(proj, work):
    if os.geteuid() == 0:
        pytest.skip("root reads every file")
    (proj / "sub" / "zz.py").write_text("x")
    os.chmod(proj / "sub" / "zz.py", 0)
    with pytest.raises(PermissionError):
        kev.compress_code("proj", "out.zip")
    with zipfile.ZipFile(work / "out.zip") as z:
        assert z.testzip() is None


# compress_code: what is no regular file ---------------------------------------------------
# (Only regular files, and links to regular files inside the code folder, become members; a link
# into a folder that is left out stays out with it; nothing else is even opened.)

@pytest.mark.parametrize("spelling", ["proj", "via_link/"])
def test_compress_code_packs_only_regular_files_and_inside_links(work, monkeypatch, spelling):
    import socket

    root = work / "proj"
    (root / "pkg" / ".tavro").mkdir(parents=True)
    (root / ".tavro").mkdir()
    (root / "store").mkdir()
    (work / "via_link").symlink_to("proj")
    (root / "main.py").write_text("main")
    (root / "pkg" / "mod.py").write_text("mod")
    (root / ".tavro" / ".login").write_text("secret login")
    (root / "pkg" / ".tavro" / "token").write_text("secret token")
    (root / "store" / "record").write_text("secret record")
    # The data folder, inside the code folder under another name.
    monkeypatch.setattr(kev, "get_home_path", lambda: str(root / "store") + "/")
    # Ordinary inside links, one through another: stored with their target's content.
    (root / "alias.py").symlink_to("pkg/mod.py")
    (root / "pkg" / "again.py").symlink_to(root / "alias.py")
    # Links into the folders left out, relative and absolute, from the top and from below.
    (root / "cfg").symlink_to(".tavro/.login")
    (root / "pkg" / "cfg").symlink_to(".tavro/token")
    (root / "abs_cfg").symlink_to(root / ".tavro" / ".login")
    (root / "record").symlink_to("store/record")
    # Links to what the archive leaves out by folder or by name: they bring in nothing either.
    (root / ".git").mkdir()
    (root / ".git" / "config").write_text("url = https://user:secret@git.example/x")
    (root / "venv" / "lib").mkdir(parents=True)
    (root / "venv" / "lib" / "site.py").write_text("site")
    (root / "train.json").write_text('{"token": "secret"}')
    (root / "git_cfg").symlink_to(".git/config")
    (root / "pkg" / "site.py").symlink_to(root / "venv" / "lib" / "site.py")
    (root / "settings.json").symlink_to("train.json")
    # No files: a socket a local service listens on, a FIFO, an editor's lock file (a link to
    # nothing), link loops, a link to the FIFO and, where it can be made, a device.
    service = socket.socket(socket.AF_UNIX)
    service.bind("proj/service.sock")  # (relative: socket paths are short)
    service.listen(1)
    os.mkfifo(root / "pipe")
    (root / ".#main.py").symlink_to("someone@host.4242:1700000000")
    (root / "loop_a").symlink_to("loop_b")
    (root / "loop_b").symlink_to("loop_a")
    (root / "itself").symlink_to("itself")
    (root / "to_pipe").symlink_to("pipe")
    try:
        os.mknod(root / "null", 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    except (PermissionError, OSError):
        pass  # no device without the right to make one
    try:
        kev.compress_code(spelling, "out.zip")
    finally:
        service.close()
    infos, data = members(work / "out.zip")
    assert data == {"main.py": b"main", "pkg/mod.py": b"mod", "alias.py": b"mod", "pkg/again.py": b"mod"}
    assert all(stat.S_ISREG(i.external_attr >> 16) for i in infos.values())


@pytest.mark.parametrize("kind, stored", [
    ("file", {"proj/a.py": b"a"}),
    # A link as the one path to pack is followed: the caller named it.
    ("link", {"proj/a.py": b"b"}),
    # A pipe put in the file's place between the check by path and the open, held open by a
    # writer that sends nothing: it must neither hang the call nor become a member; nor when it
    # is reached through a link.
    ("fifo", {}),
    ("fifo_link", {}),
    # A link round in a loop, and one to nothing, put in the file's place: no file to store.
    ("loop", {}),
    ("dangling", {}),
])
def test_compress_code_single_path_stores_only_a_regular_file(work, monkeypatch, kind, stored):
    import threading

    (work / "proj").mkdir()
    (work / "proj" / "b.py").write_text("b")
    path = work / "proj" / "a.py"
    writer = None
    if kind == "file":
        path.write_text("a")
    elif kind == "link":
        path.symlink_to("b.py")
    else:
        if kind in ("fifo", "fifo_link"):
            pipe = work / "proj" / ("pipe" if kind == "fifo_link" else "a.py")
            os.mkfifo(pipe)
            writer = os.open(pipe, os.O_RDWR)  # a writer, without waiting for a reader
        if kind != "fifo":
            path.symlink_to({"fifo_link": "pipe", "loop": "a.py", "dangling": "gone.py"}[kind])
        is_file = os.path.isfile
        monkeypatch.setattr(os.path, "isfile", lambda p: os.fspath(p) == "proj/a.py" or is_file(p))

    outcome = {}

    def pack():
        try:
            kev.compress_code("proj/a.py", "one.zip")
            outcome["returned"] = True
        except BaseException as error:
            outcome["error"] = error

    thread = threading.Thread(target=pack, daemon=True)
    thread.start()
    try:
        thread.join(timeout=30)
        in_time = not thread.is_alive()
    finally:
        if writer is not None:
            os.close(writer)  # a read left waiting on the pipe ends with it
        thread.join(timeout=30)
    assert in_time, "compress_code waited on the pipe"
    assert outcome == {"returned": True}
    assert members(work / "one.zip")[1] == stored


# compress_code: one path through its links ------------------------------------------------
# (One path is opened following its links, wherever they lead, and stored under the name passed
# with its target's bytes and time; what the folder walk leaves out by identity stays out: any
# file of the data folder at any depth, the legacy token file.)

@pytest.mark.parametrize("cwd, given, stored", [
    ("", "proj/run.py", True),              # run.py -> src/main.py
    ("", "proj/again.py", True),            # again.py -> WORK/proj/run.py, then on
    ("proj/src", "../run.py", True),
    ("", "proj/login", False),              # -> HOME/.tavro/login
    ("", "proj/deep.json", False),          # -> HOME/.tavro/deep/er/cfg.json
    ("", "proj/cfg/deep/er/cfg.json", False),   # cfg -> HOME/.tavro, a folder link on the way
    ("", "HOME/.tavro/deep/er/cfg.json", False),
    ("HOME/.tavro/deep", "er/cfg.json", False),  # the data folder is above the path given
    ("", "proj/token.txt", False),          # -> HOME/.tavro_tavro
])
def test_compress_code_one_path_through_links(work, home, monkeypatch, cwd, given, stored):
    src = work / "proj" / "src"
    src.mkdir(parents=True)
    main = src / "main.py"
    main.write_text("main")
    os.utime(main, (1000000000, 1000000000))  # 2001, unlike the links' own times
    data_folder = pathlib.Path(kev.get_home_path())
    assert data_folder == home / ".tavro"
    (data_folder / "deep" / "er").mkdir(parents=True)
    for secret in (data_folder / "login", data_folder / "deep" / "er" / "cfg.json", home / ".tavro_tavro"):
        secret.write_text("secret")
    proj = work / "proj"
    (proj / "run.py").symlink_to("src/main.py")
    (proj / "again.py").symlink_to(proj / "run.py")
    (proj / "login").symlink_to(data_folder / "login")
    (proj / "deep.json").symlink_to("../../home/.tavro/deep/er/cfg.json")
    (proj / "cfg").symlink_to(data_folder)
    (proj / "token.txt").symlink_to(home / ".tavro_tavro")
    monkeypatch.chdir(str(cwd).replace("HOME", str(home)) or work)
    given = given.replace("HOME", str(home))
    kev.compress_code(given, str(work / "one.zip"))
    infos, data = members(work / "one.zip")
    if not stored:
        assert data == {}
        return
    name = given.replace("../", "")
    assert data == {name: b"main"}
    stamp = real_time.localtime(1000000000)[:6]
    assert infos[name].date_time == stamp[:5] + (stamp[5] // 2 * 2,)


@pytest.mark.parametrize("cwd, given, member", [
    ("here", "../proj/main.py", "proj/main.py"),
    ("a/b", "x/../../../p/m.py", "p/m.py"),
])
def test_compress_code_one_path_member_never_climbs(work, monkeypatch, cwd, given, member):
    (work / cwd / "x").mkdir(parents=True)  # a folder the path may step into and out of
    target = pathlib.Path(os.path.normpath(work / cwd / given))
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text("code")
    monkeypatch.chdir(work / cwd)
    kev.compress_code(given, str(work / "one.zip"))
    out = work / "out"
    with zipfile.ZipFile(work / "one.zip") as z:
        assert z.namelist() == [member]
        # Where an unpacker that trusts the name would write it, and where zipfile does.
        assert os.path.normpath(out / member).startswith(str(out) + os.sep)
        z.extractall(out)
    assert [p.relative_to(out).as_posix() for p in out.rglob("*") if p.is_file()] == [member]
    assert (out / member).read_text() == "code"


# compress_code: the walk by descriptor -----------------------------------------------------
# (Every folder and file is opened one name at a time from the code folder's own descriptor, so
# a folder swapped for a link while the walk runs never leads out of it; links are followed name
# by name beneath it; the walk keeps its own stack and builds member names from the names it
# met, so neither depth nor path length limits it.)

def test_compress_code_member_order_is_the_top_down_walk(work):
    for rel in ["b.py", "z/1.py", "a.py", "z/y/2.py", "m/3.py", "z/0.py", "m/k/4.py", "c.py", "z/y/x/5.py"]:
        path = work / "tree" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(rel)
    kev.compress_code("tree", "out.zip")
    expected = [os.path.relpath(os.path.join(parent, name), "tree")
                for parent, _, files in os.walk("tree") for name in files]
    with zipfile.ZipFile("out.zip") as z:
        assert z.namelist() == expected


def test_compress_code_checksums_of_every_length(work):
    import zlib

    root = work / "sizes"
    root.mkdir()
    # Every length around the 16- and 64-byte blocks of the checksum, and around the writer's buffer.
    for size in list(range(200)) + [4095, 65537, (4 << 20) - 3, (4 << 20) + 5]:
        (root / ("f%08d" % size)).write_bytes(os.urandom(size))
    kev.compress_code("sizes", "out.zip")
    with zipfile.ZipFile("out.zip") as z:
        assert len(z.infolist()) == 204
        for info in z.infolist():
            assert info.CRC == zlib.crc32((root / info.filename).read_bytes()), info.filename
        assert z.testzip() is None


@pytest.mark.parametrize("target, content", [
    ("pkg/../main.py", b"main"),
    ("pkg_link/mod.py", b"mod"),      # through a link to a folder inside
    ("REAL/main.py", b"main"),        # the code folder's real path
    ("GIVEN/pkg/mod.py", b"mod"),     # the code folder as it was given, made absolute
    ("../proj/main.py", None),        # above the code folder, even to come back
    (".git/../main.py", None),        # through a folder left out
    ("pkg/.tavro/../mod.py", None),
    ("mydata_link/mod.py", None),     # a link standing for a folder the folder test leaves out
    ("pkg/train.json/..", None),      # through a name left out
    ("main.py/", None),               # a file where a folder should be
    ("pkg", None),                    # a folder
    ("/etc/hostname", None),
])
def test_compress_code_follows_links_name_by_name(work, target, content):
    root = work / "proj"
    (root / "pkg" / ".tavro").mkdir(parents=True)
    (root / ".git").mkdir()
    (root / "main.py").write_text("main")
    (root / "pkg" / "mod.py").write_text("mod")
    (root / "pkg_link").symlink_to("pkg")
    (root / "mydata_link").symlink_to("pkg")
    (work / "given").symlink_to("proj")
    target = target.replace("REAL", str(root.resolve())).replace("GIVEN", str(work / "given"))
    (root / "x.py").symlink_to(target)
    kev.compress_code("given", "out.zip")
    data = members(work / "out.zip")[1]
    assert set(data) - {"x.py"} == {"main.py", "pkg/mod.py"}
    assert data.get("x.py") == content


def test_compress_code_leaves_token_files_out_by_identity(work, home, monkeypatch):
    import tavro.model.kev as token_reader

    token = home / ".tavro_tavro"
    token.write_text("TOKEN-secret")
    (home / "main.py").write_text("main")
    os.link(token, home / "copy.txt")
    (home / "to_token.txt").symlink_to(".tavro_tavro")
    (home / "to_copy.txt").symlink_to("copy.txt")
    # train.json where the token readers look for it, even once `remove` no longer names it.
    (home / "train.json").write_text('{"token": "TOKEN-secret"}')
    monkeypatch.setattr(kev, "remove", [])
    monkeypatch.chdir(home)
    assert token_reader.get_token("http://127.0.0.1:9") == "TOKEN-secret"  # the very file

    kev.compress_code(str(home), str(work / "home.zip"))
    assert members(work / "home.zip")[1] == {"main.py": b"main"}
    # Wherever the code folder is; and as the single file to pack.
    (work / "proj").mkdir()
    os.link(token, work / "proj" / "tok.txt")
    (work / "proj" / "a.py").write_text("a")
    kev.compress_code(str(work / "proj"), str(work / "proj.zip"))
    assert members(work / "proj.zip")[1] == {"a.py": b"a"}
    kev.compress_code(str(home / "copy.txt"), str(work / "one.zip"))
    assert members(work / "one.zip")[1] == {}


@pytest.mark.parametrize("listed", [True, False])
def test_compress_code_leaves_login_files_out_by_identity(work, home, monkeypatch, listed):
    import tavro.utils.wux as wux

    wux.write_login({"token": "MACHINE-secret"})
    folder = wux.get_home_path()
    machine = os.path.join(folder, "." + wux.genearteMD5(wux.get_mac() + wux.DOMAIN))
    base = os.path.join(folder, "." + wux.genearteMD5(wux.DOMAIN))
    pathlib.Path(base).write_text('{"token": "BASE-secret"}')
    assert wux.get_token() == "MACHINE-secret"  # the very file
    proj = work / "proj"
    (proj / "pkg").mkdir(parents=True)
    (proj / "main.py").write_text("main")
    (proj / "pkg" / "mod.py").write_text("mod")
    os.link(machine, proj / "login.json")
    os.link(base, proj / "pkg" / "cfg.txt")
    (proj / "to_login.txt").symlink_to("login.json")
    links = ["proj/login.json", "proj/pkg/cfg.txt", "proj/to_login.txt"]
    if listed:
        # A login file that the token readers write for another address: found in the listing.
        other = os.path.join(folder, "." + wux.genearteMD5("http://other.example"))
        pathlib.Path(other).write_text('{"token": "OTHER-secret"}')
        os.link(other, proj / "other.txt")
        links.append("proj/other.txt")
    else:
        # The data folder is not where the archive looks: the login files are found by name.
        (work / "elsewhere").mkdir()
        monkeypatch.setattr(kev, "get_home_path", lambda: str(work / "elsewhere"))
    monkeypatch.chdir(work)

    kev.compress_code("proj", "proj.zip")
    assert members(work / "proj.zip")[1] == {"main.py": b"main", "pkg/mod.py": b"mod"}
    for one in links:
        kev.compress_code(one, "one.zip")
        assert members(work / "one.zip")[1] == {}, one
    kev.compress_code("proj/pkg/mod.py", "one.zip")
    assert members(work / "one.zip")[1] == {"proj/pkg/mod.py": b"mod"}


@pytest.mark.parametrize("case", ["named inside", "linked inside", "default list", "missing"])
def test_compress_code_leaves_the_cluster_list_out_by_identity(work, monkeypatch, case):
    import tavro.aisdk as aisdk
    import tavro.utils.wux as wux

    proj = work / "proj"
    (proj / "conf").mkdir(parents=True)
    (proj / "main.py").write_text("main")
    (proj / "conf" / "other.json").write_text("{}")
    inside = proj / "conf" / "clusters.json"
    if case == "default list":
        monkeypatch.delenv("TAVRO_CLUSTER_LIST", raising=False)
        # The data folder is not where the archive looks: the list is found by its own rule.
        (work / "elsewhere").mkdir()
        monkeypatch.setattr(kev, "get_home_path", lambda: str(work / "elsewhere"))
        listed = pathlib.Path(wux.get_home_path()) / "clusters.json"
    elif case == "linked inside":
        listed = work / "lists" / "clusters.json"
        listed.parent.mkdir()
        monkeypatch.setenv("TAVRO_CLUSTER_LIST", str(listed))
    else:
        listed = inside
        monkeypatch.setenv("TAVRO_CLUSTER_LIST", "proj/conf/clusters.json")
    clusters = aisdk.ClusterList()
    if case != "missing":
        clusters.add({"cluster_alias": "c", "pai_uri": "http://c", "password": "PAI-secret"}).save()
        assert listed.is_file() and os.path.samefile(clusters.path, listed)
        if listed != inside:
            os.link(listed, inside)
        (proj / "to_list.json").symlink_to("conf/clusters.json")

    kev.compress_code("proj", "proj.zip")
    assert members(work / "proj.zip")[1] == {"main.py": b"main", "conf/other.json": b"{}"}
    for one in ["proj/conf/clusters.json", "proj/to_list.json"]:
        kev.compress_code(one, "one.zip")
        assert members(work / "one.zip")[1] == {}, one
    kev.compress_code("proj/conf/other.json", "one.zip")
    assert members(work / "one.zip")[1] == {"proj/conf/other.json": b"{}"}


SWAPPER = r'''
import ctypes, errno, os, sys, time

stop = sys.argv[1]
pairs = [("sub", "to_outside"), ("keep", "to_tavro"), ("files/f.py", "to_secret")]
renameat2 = getattr(ctypes.CDLL(None, use_errno=True), "renameat2", None)

def exchange(a, b):
    global renameat2
    if renameat2 is not None:
        if renameat2(-100, a.encode(), -100, b.encode(), 2) == 0:  # RENAME_EXCHANGE
            return
        if ctypes.get_errno() not in (errno.ENOSYS, errno.EINVAL):
            raise OSError(ctypes.get_errno(), "renameat2", a)
        renameat2 = None
    os.rename(a, a + ".swap")
    os.rename(b, a)
    os.rename(a + ".swap", b)

print("ready", flush=True)
deadline = time.monotonic() + 120
swaps = 0
while not os.path.exists(stop) and time.monotonic() < deadline and swaps < 10 ** 7:
    for a, b in pairs:
        exchange(a, b)
        swaps += 1
print(swaps)
'''


def test_compress_code_swapped_folders_never_lead_out(work):
    import subprocess
    import sys

    root = work / "proj"
    outside = work / "outside"
    for folder in (outside, outside / "inner", root / "sub" / "inner", root / "keep", root / "files",
                   root / ".tavro" / "inner"):
        folder.mkdir(parents=True, exist_ok=True)
    for name in ("inner/a.py", "k.py", "secret.txt"):
        (outside / name).write_text("OUTSIDE " + name)
        (root / ".tavro" / name).write_text("OUTSIDE " + name)
    (root / "main.py").write_text("main")
    (root / "sub" / "inner" / "a.py").write_text("inside")
    (root / "keep" / "k.py").write_text("inside")
    (root / "files" / "f.py").write_text("inside")
    (root / "to_outside").symlink_to(outside)
    (root / "to_tavro").symlink_to(".tavro")
    (root / "to_secret").symlink_to(outside / "secret.txt")

    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(work / "stop")], cwd=str(root),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    packed, failed = 0, []
    try:
        assert swapper.stdout.readline() == "ready\n"
        for _ in range(400):
            try:
                kev.compress_code("proj", "out.zip")
            except OSError as error:
                failed.append(error)
                continue
            packed += 1
            data = members(work / "out.zip")[1]
            assert not [name for name, body in data.items() if b"OUTSIDE" in body]
    finally:
        (work / "stop").touch()
        try:
            out, err = swapper.communicate(timeout=60)
        finally:
            swapper.kill()
    assert swapper.returncode == 0, err
    assert int(out.split()[-1]) > 0 and packed > 0, (out, failed[:3])


def make_chain(top, names, leaf):
    """Makes the folders `names`, each inside the one before, under `top`, each holding the file
    `leaf` with its depth as content; by descriptor, as the path may pass what the system takes.
    Gives the deepest folder, open."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for depth, name in enumerate(names):
        os.mkdir(name, dir_fd=fd)
        sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = sub
        out = os.open(leaf, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(out, str(depth).encode())
        os.close(out)
    return fd


def remove_below(top):
    """Removes everything below the folder `top`, without recursion or long paths, and with a
    few descriptors (pytest's own clean-up recurses and would give up on a deep tree)."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    names = []
    while True:
        sub = None
        with os.scandir(fd) as entries:
            for entry in entries:
                if entry.is_dir(follow_symlinks=False):
                    sub = entry.name
                    break
                os.unlink(entry.name, dir_fd=fd)
        if sub is not None:
            below = os.open(sub, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            os.close(fd)
            fd = below
            names.append(sub)
            continue
        if not names:
            break
        parent = os.open("..", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = parent
        os.rmdir(names.pop(), dir_fd=fd)
    os.close(fd)


def test_compress_code_packs_a_tree_deeper_than_path_max(work):
    names = ["n%02d" % i + "x" * 197 for i in range(25)]
    (work / "code").mkdir()
    (work / "code" / "top.py").write_text("top")
    try:
        bottom = make_chain(str(work / "code"), names, "m.py")
        # A link at the bottom, followed back up by name.
        os.symlink("../" * len(names) + "top.py", "up.py", dir_fd=bottom)
        os.close(bottom)
        kev.compress_code("code", "deep.zip")
        with zipfile.ZipFile(work / "deep.zip") as z:
            expected = ["top.py"] + ["/".join(names[:d + 1]) + "/m.py" for d in range(len(names))]
            expected.insert(len(expected), "/".join(names) + "/up.py")
            assert sorted(z.namelist()) == sorted(expected)
            assert len(expected[-1]) > 4096
            assert z.read(expected[-2]) == b"24" and z.read(expected[-1]) == b"top"
    finally:
        remove_below(str(work / "code"))


DEEP = r'''
import json, os, resource, threading, zipfile
import tavro.utils.kev as kev

# The walk may hold one descriptor per level.
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
want = 65536 if hard == resource.RLIM_INFINITY else min(65536, hard)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
os.close(make_chain("code", ["d"] * 2040, "m.py"))
outcome = {}

def pack():
    try:
        kev.compress_code("code", "deep.zip")
        with zipfile.ZipFile("deep.zip") as z:
            outcome["names"] = z.namelist()
            outcome["last"] = z.read(outcome["names"][-1]).decode()
    except BaseException as error:
        outcome["error"] = repr(error)

threading.stack_size(512 * 1024)
thread = threading.Thread(target=pack)
thread.start()
thread.join()
print("@@" + json.dumps(outcome))
'''


def test_compress_code_in_a_thread_with_a_small_stack(work):
    import inspect
    import json
    import subprocess
    import sys

    (work / "code").mkdir()
    try:
        done = subprocess.run([sys.executable, "-c", inspect.getsource(make_chain) + DEEP], cwd=str(work),
                              capture_output=True, text=True, timeout=300)
    finally:
        remove_below(str(work / "code"))
    assert done.returncode == 0, done.stderr[-3000:]
    outcome = json.loads([line[2:] for line in done.stdout.splitlines() if line.startswith("@@")][-1])
    assert outcome.get("names") == ["d/" * (depth + 1) + "m.py" for depth in range(2040)], outcome.get("error")
    assert outcome["last"] == "2039"


# Train, storage keys, quota ----------------------------------------------------------------

def test_train_token(storage, server):
    assert kev.Train().token == "logged-in-token"
    assert kev.Train("").token == "logged-in-token"
    assert kev.Train(token="abc").token == "abc"
    assert kev.Train(None).token is None
    assert len(storage.logins) == 2
    assert server.log == []


def test_no_token_stops_every_storage_operation(storage, server, work, capsys):
    train = kev.Train(None)
    assert train.upload_data("a.csv", True) is None
    assert train.upload_code("a.zip", "t", "a.zip", True) is None
    assert train.download("part/m.zip") is None
    assert lines(capsys) == [NO_LOGIN] * 3
    assert server.log == []
    assert (work / "part").is_dir()


def test_storage_keys_go_to_the_uploader_and_the_sdk(storage, monkeypatch, events, work, capsys):
    storage.store_info(public_bucket="bk", public_key="PK", private_key="SK", downloadsuffix=".sfx", code=500)
    up = uploads(monkeypatch, events)
    (work / "m.zip").write_bytes(b"12345")
    kev.Train("tok").upload_data("m.zip", False)
    assert storage.forms(STORE_INFO) == [{"token": "tok"}]
    assert storage.suffixes == [{"downloadsuffix": ".sfx", "open_ssl": False}]
    assert up.built == [(("PK", "SK"), {})]
    assert up.calls[0][:2] == ("uploadfile", ("bk", "m.zip", "m.zip"))
    assert events.index("set_default") < events.index("uploader")
    out = capsys.readouterr().out
    assert "PK" not in out and "SK" not in out


@pytest.mark.parametrize("open_ssl", [True, False])
def test_storage_key_fetch_keeps_the_sdk_https_setting(storage, monkeypatch, events, work, open_ssl):
    # The real SDK settings: its set_default turns open_ssl off whenever a call leaves it out.
    import ufile.config as sdk

    for key in ("open_ssl", "download_suffix"):
        monkeypatch.setitem(sdk._config, key, sdk._config[key])
    real = sdk.set_default
    real(open_ssl=open_ssl)
    calls = []
    monkeypatch.setattr(sdk, "set_default", lambda **kwargs: calls.append(kwargs) or real(**kwargs))
    monkeypatch.setattr(kev, "config", sdk)
    storage.store_info(downloadsuffix=".sfx")
    up = uploads(monkeypatch, events)
    (work / "m.zip").write_bytes(b"12345")
    kev.Train("tok").upload_data("m.zip", True)
    assert calls == [{"downloadsuffix": ".sfx", "open_ssl": open_ssl}]
    assert sdk.get_default("open_ssl") is open_ssl
    assert sdk.get_default("download_suffix") == ".sfx"
    assert up.names() == ["uploadfile"]


def test_missing_storage_key_raises(storage, capsys):
    storage.store_info(reply={"code": 200, "data": {"public_bucket": "b", "public_key": "p"}})
    with pytest.raises(KeyError):
        kev.Train("tok").upload_code("a.zip", "t", "a.zip", True)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("data, line", [
    ({"limit_size": 1073741824, "remaining_size": 1048576}, "您的存储空间总大小为：1.0GB 已使用：1023.0MB 空闲: 1.0MB"),
    ({"limit_size": 10.5, "remaining_size": 3.2}, "您的存储空间总大小为：0.01KB 已使用：0.01KB 空闲: 0.0KB"),
])
def test_get_space(storage, capsys, data, line):
    storage.user_space({"code": 200, "data": data})
    kev.Train("tok").get_space()
    assert lines(capsys) == [line]
    assert storage.fields(USER_SPACE) == [[("token", "tok"), ("filename", "space"), ("overwrite", "False")]]


def test_get_space_refused_and_without_token(storage, capsys):
    storage.user_space({"code": "200", "message": "no space"})
    kev.Train(None).get_space()
    assert lines(capsys) == ["no space"]
    assert storage.forms(USER_SPACE) == [{"filename": "space", "overwrite": "False"}]


# upload_data -------------------------------------------------------------------------------

@pytest.mark.parametrize("dir_name, name", [
    ("", "m.zip"), ("/", "m.zip"), ("\\", "m.zip"), (".", "m.zip"), ("./", "m.zip"), (".\\", "m.zip"),
    ("a", "a/m.zip"), ("/a/", "a/m.zip"), ("//a//", "a/m.zip"), ("///a///", "a/m.zip"),
    ("\\a\\", "a/m.zip"), ("a\\b", "a/b/m.zip"), ("a\\\\b", "a//b/m.zip"), ("a///b", "a//b/m.zip"),
    ("//", "/m.zip"), ("///", "/m.zip"), (".a", ".a/m.zip"), ("a/..b", "a/..b/m.zip"),
])
def test_upload_data_object_names(storage, monkeypatch, events, work, dir_name, name):
    uploads(monkeypatch, events)
    (work / "m.zip").write_bytes(b"1")
    kev.Train("tok").upload_data(str(work / "m.zip"), True, dir_name)
    assert storage.fields(USER_SPACE) == [[("token", "tok"), ("filename", name), ("overwrite", "True")]]


def test_upload_data_resumes_then_records_and_hints(storage, monkeypatch, events, work, capsys):
    storage.user_space({"code": 200, "data": {"remaining_size": 10 ** 6, "file_name": "u1/models/m.zip"}})
    storage.save_record({"code": 200, "data": {"remaining_size": 1536}})
    up = uploads(monkeypatch, events, [-1, -1, -1, 200])
    path = work / "m.zip"
    path.write_bytes(b"x" * 1536)
    assert kev.Train("tok").sava_train_model(str(path), True, "models") is None
    assert up.names() == ["uploadfile"] + ["resumeuploadfile"] * 3
    assert len({id(c[2]) for c in up.calls}) == 1
    assert storage.clock.sleeps == [1, 1, 1]
    assert events[-7:] == ["uploadfile", "sleep", "resumeuploadfile", "sleep", "resumeuploadfile", "sleep",
                           "resumeuploadfile"]
    assert storage.fields(SAVE_RECORD) == [[("token", "tok"), ("filename", "u1/models/m.zip")]]
    assert lines(capsys) == [
        "文件上传中,请稍等.... %s 文件大小: 1.5KB" % path,
        "文件: %s 上传成功！ 您的存储空间空闲大小为: 1.5KB" % path,
        "本地调用:", "from tavro.ruk import download", 'download("models/m.zip")', "即可下载使用",
    ]


def test_upload_data_gives_up_after_ten_resumes(storage, monkeypatch, events, work, capsys):
    up = uploads(monkeypatch, events, [-1])
    (work / "m.zip").write_bytes(b"x")
    kev.Train("tok").upload_data("m.zip", True)
    assert up.names() == ["uploadfile"] + ["resumeuploadfile"] * 10
    assert storage.clock.sleeps == [1] * 10
    assert lines(capsys)[-1] == UPLOAD_ERROR
    assert storage.fields(SAVE_RECORD) == []


@pytest.mark.parametrize("statuses, stored", [([-1] * 10 + [200], True), ([-1, 500], False), ([403], False)])
def test_upload_data_last_resume_and_failures(storage, monkeypatch, events, work, capsys, statuses, stored):
    uploads(monkeypatch, events, statuses)
    (work / "m.zip").write_bytes(b"x")
    kev.Train("tok").upload_data("m.zip", True)
    assert len(storage.fields(SAVE_RECORD)) == (1 if stored else 0)
    assert (UPLOAD_ERROR in lines(capsys)) != stored


@pytest.mark.parametrize("extra, uploaded", [(0, True), (1, False)])
def test_upload_data_quota_boundary(storage, monkeypatch, events, work, capsys, extra, uploaded):
    free = 5 * 1024 ** 3
    storage.user_space({"code": 200, "data": {"remaining_size": free, "file_name": "big.bin"}})
    up = uploads(monkeypatch, events)
    path = sparse(work / "big.bin", free + extra)
    kev.Train("tok").upload_data(path, False)
    assert bool(up.calls) == uploaded
    if not uploaded:
        assert lines(capsys) == ["上传的文件大小: 5.0GB 您的存储空间空闲为: 5.0GB 无法上传文件！"]


def test_upload_data_refusals(storage, monkeypatch, events, work, capsys):
    up = uploads(monkeypatch, events)
    (work / "m.zip").write_bytes(b"x")
    storage.user_space({"code": 500, "message": "quota refused"})
    kev.Train("tok").upload_data("m.zip", True)
    assert lines(capsys) == ["quota refused"] and up.calls == []
    storage.user_space({"code": 200, "data": {"remaining_size": 10, "file_name": "plain"}})
    storage.save_record({"code": 500, "message": "record refused"})
    kev.Train("tok").upload_data("m.zip", True)
    assert lines(capsys)[-1] == "record refused"
    with pytest.raises(FileNotFoundError):
        kev.Train("tok").upload_data("missing.zip", True)


def test_upload_hint_of_a_key_without_folder(storage, monkeypatch, events, work, capsys):
    storage.user_space({"code": 200, "data": {"remaining_size": 10, "file_name": "plain"}})
    uploads(monkeypatch, events)
    (work / "m.zip").write_bytes(b"x")
    kev.Train("tok").upload_data("m.zip", True)
    assert 'download("")' in lines(capsys)


# upload_code -------------------------------------------------------------------------------

@pytest.mark.parametrize("size, result", [(LIMIT, 200), (LIMIT + 1, None)])
def test_upload_code_size_limit(storage, monkeypatch, events, work, capsys, size, result):
    up = uploads(monkeypatch, events)
    path = sparse(work / "c.zip", size)
    assert kev.Train("tok").upload_code(path, "run", "c.zip", True) == result
    out = lines(capsys)
    if result is None:
        assert out == ["上传文件大于300M，推荐使用upload_data()先上传数据集和预训练模型，提高执行效率。",
                       "数据和模型可以放到data文件夹中，上传时会忽略。"]
        assert up.calls == []
    else:
        assert out == ["data文件夹中的数据会忽略上传。", "代码提交中,请稍等.... "]
        assert storage.fields(SAVE_RECORD) == [[("token", "tok"), ("filename", "run/c.zip"), ("size", str(LIMIT))]]


@pytest.mark.parametrize("free, result", [(100, 200), (99, None)])
def test_upload_code_quota(storage, monkeypatch, events, work, capsys, free, result):
    storage.user_space({"code": 200, "data": {"remaining_size": free, "file_name": "k"}})
    uploads(monkeypatch, events)
    (work / "c.zip").write_bytes(b"x" * 100)
    assert kev.Train("tok").upload_code("c.zip", "run", "c.zip", True) == result
    if result is None:
        assert lines(capsys) == ["上传的代码大小: 0.1KB 您的存储空间空闲为: 0.1KB 无法上传代码！"]


@pytest.mark.parametrize("quota, record, statuses, result, last", [
    ({"code": 500, "message": "nope"}, None, [200], -1, "nope"),
    (None, {"code": 500, "message": "not recorded"}, [200], 200, "not recorded"),
    (None, None, [-1, -1, -1, 200], 200, "代码提交中,请稍等.... "),
    (None, None, [-1], -1, UPLOAD_ERROR),
])
def test_upload_code_outcomes(storage, monkeypatch, events, work, capsys, quota, record, statuses, result, last):
    if quota:
        storage.user_space(quota)
    if record:
        storage.save_record(record)
    uploads(monkeypatch, events, statuses)
    (work / "c.zip").write_bytes(b"x")
    assert kev.Train("tok").upload_code("c.zip", "a//b", "c/d.zip", False) == result
    assert lines(capsys)[-1] == last
    assert storage.forms(USER_SPACE)[0]["filename"] == "a//b/c/d.zip"


# download ----------------------------------------------------------------------------------

@pytest.mark.parametrize("name, local", [
    ("//data\\set//a.zip", "data/set/a.zip"), ("models\\best\\m.zip", "models/best/m.zip"),
    ("/a.zip", "a.zip"), ("a.zip/", "a.zip"), ("v1..2.tar.gz", "v1..2.tar.gz"),
])
def test_download_names(storage, monkeypatch, events, work, capsys, name, local):
    fm = files(monkeypatch, events, content=b"data")
    kev.Train("tok").download(name, False)
    assert fm.calls[0][:2] == ("bucket", "space/" + local)
    assert (work / local).read_bytes() == b"data"
    assert lines(capsys) == ["False", "文件下载中...", "文件已经下载到 ./%s 中" % local]
    assert fm.built == [("pub-key", "priv-key")]
    assert os.listdir(work / os.path.dirname(local)) == [os.path.basename(local)] or "/" in local


def test_downloaded_file_gets_the_mode_of_a_new_file(storage, monkeypatch, events, work):
    files(monkeypatch, events, content=b"data")
    old = os.umask(0o027)
    try:
        kev.Train("tok").download("m.bin", False)
    finally:
        os.umask(old)
    assert stat.S_IMODE((work / "m.bin").stat().st_mode) == 0o640


@pytest.mark.parametrize("name", ["../x.zip", "a\\..\\..\\x.zip", "models/..", "..", "a/../../b"])
def test_download_refuses_names_that_leave_the_folder(storage, server, monkeypatch, events, work, capsys, name):
    fm = files(monkeypatch, events)
    before = sorted(os.listdir(work.parent))
    with pytest.raises(ValueError):
        kev.Train("tok").download(name)
    assert capsys.readouterr().out == ""
    assert server.log == [] and fm.calls == []
    assert sorted(os.listdir(work.parent)) == before and os.listdir(work) == []


def test_download_refuses_an_absolute_name_after_cleanup(storage, server, monkeypatch, events):
    # Leading slashes are cut first, so only a drive name stays absolute here.
    files(monkeypatch, events)
    with pytest.raises(ValueError):
        kev.Train("tok").download("C:\\x.zip")
    assert server.log == []


def test_download_unpacks_and_then_finds_the_file_present(storage, monkeypatch, events, work, capsys):
    files(monkeypatch, events, content=zip_bytes({"inner/x.txt": "hello"}))
    train = kev.Train("tok")
    train.download("a.zip")
    assert (work / "inner" / "x.txt").read_text() == "hello"
    assert (work / "a.zip").exists()
    capsys.readouterr()
    (work / "inner" / "x.txt").unlink()
    train.download("a.zip")
    assert lines(capsys) == ["True", "./a.zip 文件已经存在，不会重复下载，删除该文件可重新下载"]
    assert (work / "inner" / "x.txt").read_text() == "hello"  # no path "./a": unpacked again
    assert len(storage.forms(SPACE_NAME)) == 1
    (work / "a").mkdir()
    (work / "inner" / "x.txt").unlink()
    train.download("a.zip")
    assert not (work / "inner" / "x.txt").exists()


def test_download_bz2_and_tar(storage, monkeypatch, events, work):
    import bz2
    fm = files(monkeypatch, events, content=bz2.compress(b"a,b\n"))
    kev.Train("tok").download("x.csv.bz2")
    assert (work / "x").read_bytes() == b"a,b\n"
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as t:
        info = tarfile.TarInfo("t/inner.txt")
        info.size = 2
        t.addfile(info, io.BytesIO(b"hi"))
    fm.content = buffer.getvalue()
    kev.Train("tok").download("dir/m.tar.gz")
    assert (work / "dir" / "t" / "inner.txt").read_bytes() == b"hi"


def test_download_refuses_archive_members_that_escape(storage, monkeypatch, events, work):
    files(monkeypatch, events, content=zip_bytes({"../../evil.txt": "x"}))
    try:
        kev.Train("tok").download("sub/a.zip")
    except Exception:
        pass
    assert not (work.parent / "evil.txt").exists() and not (work / "evil.txt").exists()


@pytest.mark.parametrize("status, line", [(404, "下载文件不存在，请确定文件名称是否正确"), (500, "下载错误，请重新下载"),
                                          (-1, "下载错误，请重新下载")])
def test_download_failure_leaves_no_file(storage, monkeypatch, events, work, capsys, status, line):
    files(monkeypatch, events, status=status, content=b"partial")
    kev.Train("tok").download("m/a.zip")
    assert lines(capsys)[-1] == line
    assert os.listdir(work / "m") == []


def test_download_space_name_refused(storage, monkeypatch, events, capsys):
    fm = files(monkeypatch, events)
    storage.space_name({"code": 500, "message": "no space name"})
    kev.Train("tok").download("a.zip")
    assert lines(capsys) == ["False", "文件下载中...", "no space name"]
    assert fm.calls == []


def test_download_of_the_empty_name_finds_the_current_folder(storage, monkeypatch, events, capsys):
    fm = files(monkeypatch, events)
    kev.Train("tok").download("/")
    assert lines(capsys) == ["True", "./ 文件已经存在，不会重复下载，删除该文件可重新下载"]
    assert fm.calls == [] and storage.forms(SPACE_NAME) == []
    # The file manager is made with the keys before the look at the local path, as for a fetch.
    assert fm.built == [("pub-key", "priv-key")]


# Object names the storage service cannot take ----------------------------------------------

def _make(path):
    with open(path, "wb") as f:
        f.write(b"x")
    return path


@pytest.mark.parametrize("call, char", [
    (lambda t: t.upload_data("a%b.zip", True), "%"),
    (lambda t: t.upload_data(os.path.join("in%dir", "m#1.zip"), True, "ok"), "#"),  # the base name counts
    (lambda t: t.upload_data("m.zip", True, "runs/a?b"), "?"),
    (lambda t: t.sava_train_model("m?.h5", False), "?"),
    (lambda t: t.sava_train_model("m.h5", False, "d%41"), "%"),
    (lambda t: t.upload_code("c.zip", "run#1", "c.zip", True), "#"),
    (lambda t: t.upload_code("c.zip", "run", "c%20.zip", True), "%"),
    (lambda t: t.download("models/a?.zip"), "?"),
    (lambda t: t.download("a#b.zip", False), "#"),
    (lambda t: t.submit("run", _make("pkg#1.zip")), "#"),  # the archive route's archive name
    (lambda t: t.upload_data(pathlib.Path("a%b.zip"), True), "%"),  # a path object stands for its text
    (lambda t: t.sava_train_model(pathlib.Path("in", "m#.h5"), False), "#"),
], ids=["file", "base-name", "dir", "model", "model-dir", "run", "archive", "download", "download-hash",
        "submit", "path", "path-base-name"])
def test_names_the_service_cannot_take_are_refused_before_any_request(storage, server, monkeypatch, events,
                                                                       work, capsys, call, char):
    up = uploads(monkeypatch, events)
    fm = files(monkeypatch, events)
    (work / "c.zip").write_bytes(b"x")
    before = sorted(os.listdir(work))
    with pytest.raises(ValueError) as raised:
        call(kev.Train("tok"))
    message = str(raised.value)
    assert "'%s'" % char in message
    assert all("'%s'" % other not in message for other in "%#?" if other != char)
    # Nothing was asked of the platform (not even the storage keys) or of the storage service.
    assert server.log == [] and storage.suffixes == []
    assert up.built == [] and fm.built == [] and events == []
    assert capsys.readouterr().out == ""
    assert sorted(set(os.listdir(work)) - {"pkg#1.zip"}) == before  # no folder made for a download


def test_the_name_check_comes_before_the_login_hint(storage, server, capsys):
    with pytest.raises(ValueError, match="'#'"):
        kev.Train(None).upload_data("a#b.zip", True)
    assert capsys.readouterr().out == "" and server.log == []


def test_blanks_plus_and_chinese_reach_the_storage_calls_unchanged(storage, monkeypatch, events, work):
    up = uploads(monkeypatch, events)
    fm = files(monkeypatch, events, content=b"d")
    (work / "数据 集+1.zip").write_bytes(b"x")
    train = kev.Train("tok")
    train.upload_data("数据 集+1.zip", True, "目录 a+b")
    assert storage.forms(USER_SPACE)[0]["filename"] == "目录 a+b/数据 集+1.zip"
    assert up.calls[0][1] == ("bucket", "目录 a+b/数据 集+1.zip", "数据 集+1.zip")
    assert train.upload_code("数据 集+1.zip", "运行_1", "代码 +.zip", False) == 200
    assert storage.forms(USER_SPACE)[1]["filename"] == "运行_1/代码 +.zip"
    assert up.calls[1][1] == ("bucket", "运行_1/代码 +.zip", "数据 集+1.zip")
    train.download("模型 a+b/m 1.zip", False)
    assert fm.calls[0][:2] == ("bucket", "space/模型 a+b/m 1.zip")
    assert (work / "模型 a+b" / "m 1.zip").read_bytes() == b"d"


# submit ------------------------------------------------------------------------------------

@pytest.fixture
def code(work):
    root = work / "code"
    root.mkdir()
    (root / "main.py").write_text("print(1)")
    (root / "data").mkdir()
    (root / "data" / "big.csv").write_text("x")
    return root


@pytest.mark.parametrize("name, accepted", [("my run", False), ("a-b", False), ("a.b", False),
                                            ("训练_1", True), ("", True)])
def test_submit_name_rule(storage, monkeypatch, events, code, capsys, name, accepted):
    up = uploads(monkeypatch, events)
    kev.Train("tok").submit(name, str(code))
    if accepted:
        assert storage.forms(SAVE_TRAIN)[0]["code"].startswith(name + "/code-")
    else:
        assert lines(capsys) == ["train_name不能含有特殊字符"]
        assert up.calls == [] and storage.server.log == []


def test_submit_folder_route(storage, monkeypatch, events, work, home, code, capsys):
    storage.save_train({"code": 200, "data": {"train_id": "T42"}})
    up = uploads(monkeypatch, events)
    data_folder = home / ".tavro"
    data_folder.mkdir()
    (data_folder / "code.zip").write_bytes(b"someone else's")
    seen = {}

    def upload(bucket, key, path):
        seen["path"] = path
        with zipfile.ZipFile(path) as z:
            seen["names"] = z.namelist()
        return ("ret", status_reply(200))

    monkeypatch.setattr(up.cls, "uploadfile", lambda self, *a: upload(*a))
    monkeypatch.chdir(code)
    kev.Train("tok").submit("run1")
    assert seen["names"] == ["main.py"]
    assert os.path.dirname(seen["path"]) == str(data_folder)
    assert sorted(os.listdir(data_folder)) == ["code.zip"]
    assert (data_folder / "code.zip").read_bytes() == b"someone else's"
    (form,) = storage.fields(SAVE_TRAIN)
    assert [k for k, _ in form] == ["token", "train_name", "code", "cmd", "docker_image"]
    fields = dict(form)
    assert fields["cmd"] == "python%20main.py" and fields["docker_image"] == ""
    assert fields["code"] == storage.forms(USER_SPACE)[0]["filename"]
    assert len(fields["code"]) == len("run1/code-2024-01-01-00-00-00.zip")
    assert lines(capsys) == ["data文件夹中的数据会忽略上传。", "代码提交中,请稍等.... ", SUBMIT_OK,
                             storage.url + "/training_result/T42"]


def test_submit_folder_route_failures_remove_the_archive(storage, monkeypatch, events, home, code, capsys):
    uploads(monkeypatch, events, [-1])
    kev.Train("tok").submit("run", str(code), "python a.py --x=1 é")
    assert lines(capsys)[-2:] == [UPLOAD_ERROR, SUBMIT_FAILED]
    assert os.listdir(home / ".tavro") == []
    assert storage.fields(SAVE_TRAIN) == []
    kev.Train(None).submit("run", str(code))
    assert lines(capsys) == [NO_LOGIN, SUBMIT_FAILED]
    assert os.listdir(home / ".tavro") == []
    storage.save_train({"code": 500})
    uploads(monkeypatch, events)
    kev.Train("tok").submit("run", str(code), "python a.py --x=1 é")
    assert lines(capsys)[-1] == SUBMIT_FAILED
    assert storage.forms(SAVE_TRAIN)[-1]["cmd"] == "python%20a.py%20--x%3D1%20%C3%A9"


def test_submit_reads_quote_from_the_module(storage, monkeypatch, events, code):
    uploads(monkeypatch, events)
    monkeypatch.setattr(kev, "quote", lambda text: "<%s>" % text)
    kev.Train("tok").submit("run", str(code), "go")
    assert storage.forms(SAVE_TRAIN)[0]["cmd"] == "<go>"


def test_submit_folder_route_removes_the_archive_on_errors(storage, monkeypatch, events, home, code):
    storage.user_space(Reply.text("<html>"))
    uploads(monkeypatch, events)
    with pytest.raises(ValueError):
        kev.Train("tok").submit("run", str(code))
    assert os.listdir(home / ".tavro") == []


def test_submit_archive_route(storage, monkeypatch, events, work, capsys):
    up = uploads(monkeypatch, events)
    (work / "pkg.zip").write_bytes(zip_bytes({"main.py": "x"}))
    kev.Train("tok").submit("run", "pkg.zip", docker_image="img:1")
    assert up.calls[0][1] == ("bucket", "run/pkg.zip", "pkg.zip")
    assert storage.forms(SAVE_TRAIN)[0]["docker_image"] == "img:1"
    assert lines(capsys)[-1] == storage.url + "/training_result/t1"
    assert (work / "pkg.zip").exists()
    uploads(monkeypatch, events, [500])
    kev.Train("tok").submit("run", "pkg.zip")
    assert lines(capsys)[-2:] == [UPLOAD_ERROR, SUBMIT_FAILED]


@pytest.mark.parametrize("make, route", [("PKG.ZIP", "refused"), ("code.zip/", "folder"), ("missing", "refused")])
def test_submit_route_choice(storage, monkeypatch, events, work, capsys, make, route):
    up = uploads(monkeypatch, events)
    if make.endswith("/"):
        (work / make).mkdir()
        (work / make / "a.py").write_text("a")
    elif make != "missing":
        (work / make).write_bytes(b"x")
    kev.Train("tok").submit("run", make.rstrip("/"))
    if route == "refused":
        assert lines(capsys) == ["目前支持上传文件夹或者zip格式的压缩包。"]
        assert up.calls == []
    else:
        assert up.calls and lines(capsys)[-2] == SUBMIT_OK


def test_private_upload_returns_the_failure_record(storage, monkeypatch, events, work):
    uploads(monkeypatch, events, [500])
    (work / "c.zip").write_bytes(b"x")
    assert kev.Train("tok")._Train__upload("c.zip", "t", "c.zip", "cmd", "") == {"code": 500}
    assert storage.forms(USER_SPACE)[0]["overwrite"] == "True"


def test_success_without_train_id_raises_after_the_success_line(storage, monkeypatch, events, work, capsys):
    storage.save_train({"code": 200, "data": {}})
    uploads(monkeypatch, events)
    (work / "pkg.zip").write_bytes(b"x")
    with pytest.raises(KeyError):
        kev.Train("tok").submit("run", "pkg.zip")
    assert lines(capsys)[-1] == SUBMIT_OK


# Through the real SDK and the fake UFile service -------------------------------------------

@pytest.fixture
def ufile(monkeypatch):
    from tests.fakes.ufile import FakeUFile
    import tavro.utils.multi_helper as mh

    fake = FakeUFile(keys={"pub-key": "priv-key"}, block_size=64)  # FakeStorage's storage keys
    fake.install(monkeypatch)
    monkeypatch.setattr(mh, "RETRY_INTERVAL", 0)
    yield fake
    fake.close()


def test_upload_and_download_end_to_end(server, ufile, monkeypatch, work, capsys):
    import tavro.utils.multi_helper as mh

    storage = FakeStorage(server)
    monkeypatch.setattr(kev, "DOMAIN", server.url)
    monkeypatch.setattr(kev, "time", FakeTime(Events()))
    storage.user_space({"code": 200, "data": {"remaining_size": 10 ** 6, "file_name": "u1/m.zip"}})
    content = os.urandom(64 * 5 + 3)
    (work / "m.zip").write_bytes(content)
    ufile.interrupt_part(2, times=mh.RETRIES)
    kev.Train("tok").upload_data("m.zip", True)
    assert ufile.object("bucket", "u1/m.zip") == content
    assert len(storage.forms(SAVE_RECORD)) == 1

    archive = zip_bytes({"w/weights.bin": b"\x00\x01"})
    ufile.put_object("bucket", "space/models/best.zip", archive)
    capsys.readouterr()
    kev.Train("tok").download("models/best.zip")
    assert (work / "models" / "best.zip").read_bytes() == archive
    assert (work / "models" / "w" / "weights.bin").read_bytes() == b"\x00\x01"
    kev.Train("tok").download("models/none.zip")
    assert lines(capsys)[-1] == "下载文件不存在，请确定文件名称是否正确"
    assert not (work / "models" / "none.zip").exists()
    assert sorted(os.listdir(work / "models")) == ["best.zip", "w"]
    # The service refused nothing but the missing object: every request was signed right.
    assert [(r.op, r.status) for r in ufile.refusals] == [("get", 404)]


def test_a_name_with_blanks_plus_and_chinese_goes_through_the_service(server, ufile, monkeypatch, work):
    import tavro.utils.multi_helper as mh

    storage = FakeStorage(server)
    monkeypatch.setattr(kev, "DOMAIN", server.url)
    monkeypatch.setattr(kev, "time", FakeTime(Events()))
    storage.user_space(lambda form: {"code": 200, "data": {"remaining_size": 10 ** 6,
                                                           "file_name": "space/" + form["filename"]}})
    content = os.urandom(64 * 3 + 1)
    (work / "数据 集+1.bin").write_bytes(content)
    ufile.interrupt_part(1, times=mh.RETRIES)
    kev.Train("tok").upload_data("数据 集+1.bin", True, "目录 a+b")
    assert ufile.objects == {("bucket", "space/目录 a+b/数据 集+1.bin"): content}
    os.remove("数据 集+1.bin")
    kev.Train("tok").download("目录 a+b/数据 集+1.bin")
    assert (work / "目录 a+b" / "数据 集+1.bin").read_bytes() == content
    assert ufile.refusals == []


# "." and ".." segments in object keys ------------------------------------------------------

DOT_SPELLINGS = ["..", "a/../b", "./x", "a/./b", "x/."]


def _segment(spelling):
    return ".." if ".." in spelling.split("/") else "."


# Every key part a caller gives, fed one bad spelling; the folder of upload_data is also read
# with "\\" as "/", as its clean-up reads it, and so is the name of a download.
DOT_KEY_PARTS = {
    "dir": lambda t, bad: t.upload_data("m.zip", True, bad),
    "dir-backslash": lambda t, bad: t.upload_data("m.zip", True, bad.replace("/", "\\")),
    "model-dir": lambda t, bad: t.sava_train_model("m.h5", False, bad),
    "run": lambda t, bad: t.upload_code("c.zip", bad, "c.zip", True),
    "archive": lambda t, bad: t.upload_code("c.zip", "run", bad, True),
    "download": lambda t, bad: t.download(bad, False),
    "download-backslash": lambda t, bad: t.download(bad.replace("/", "\\")),
    # A file's base name can only be one of the two.
    "file": lambda t, bad: t.upload_data("in/" + _segment(bad), True),
    "model": lambda t, bad: t.sava_train_model(os.path.join("in", _segment(bad)), False, "ok"),
}


@pytest.mark.parametrize("bad", DOT_SPELLINGS)
@pytest.mark.parametrize("part", list(DOT_KEY_PARTS))
def test_dot_segments_are_refused_in_every_key_part_before_any_request(storage, server, monkeypatch, events,
                                                                       work, capsys, part, bad):
    up = uploads(monkeypatch, events)
    fm = files(monkeypatch, events)
    (work / "c.zip").write_bytes(b"x")
    with pytest.raises(ValueError) as raised:
        DOT_KEY_PARTS[part](kev.Train("tok"), bad)
    assert "'%s'" % _segment(bad) in str(raised.value)
    assert server.log == [] and storage.suffixes == []
    assert up.built == [] and fm.built == [] and events == []
    assert capsys.readouterr().out == ""
    assert os.listdir(work) == ["c.zip"]  # no folder made for a download


# Downloads whose names take the file system's whole limit ----------------------------------

def test_the_temporary_file_name_does_not_grow_with_the_object_name(storage, monkeypatch, events, work, capsys):
    fm = files(monkeypatch, events, content=b"data")
    names = ["m.bin", "m" * 251 + ".bin", "sub/" + "模" * 84 + ".gz"]
    assert len(names[1].encode()) == len(names[2].encode()) - 4 == 255
    for name in names:
        kev.Train("tok").download(name, False)
        assert (work / name).read_bytes() == b"data"
    temporaries = [path for _, _, path in fm.calls]
    assert [os.path.dirname(t) for t in temporaries] == [".", ".", "./sub"]
    assert all(re.fullmatch(r"\.tavro-[0-9a-f]{16}\.part", os.path.basename(t)) for t in temporaries)
    assert sorted(os.listdir(work)) == sorted(names[:2] + ["sub"])
    assert os.listdir(work / "sub") == [names[2][4:]]


def test_a_bz2_download_of_255_bytes_unpacks_onto_itself(storage, monkeypatch, events, work):
    # A name without a dot unpacks onto the downloaded file: through a temporary beside it.
    name = "bz2" + "x" * 252
    files(monkeypatch, events, content=bz2.compress(b"unpacked"))
    kev.Train("tok").download(name)
    assert (work / name).read_bytes() == b"unpacked"
    assert os.listdir(work) == [name]
