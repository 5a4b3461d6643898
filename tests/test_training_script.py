"""Every network flow of the package from a training script.

A training script loads tavro.core first. The load patches the process for gevent (sockets,
time.sleep and the rest are cooperative; threads and ssl are left alone) and builds the default
data source from the app.yaml of the current folder. Everything the package does with I/O must
then work as it does in a plain process.

One child interpreter, started in a project folder whose app.yaml names the fake platform as its
server, loads tavro.core and then runs the flows of FLOWS one after the other, each in a folder
of its own, against the fakes of this process: once on the script's main greenlet, and once
more, in a second child, on a greenlet of tavro.core's pool (where plug-in code runs; its stack
is taken over by other greenlets while it waits). Each flow reports what it printed and what it
found; the test of a flow checks the outcome the plain-process tests of that module expect, that
nothing about greenlets reached stderr while it ran and that no thread it started is left.
(Uploads and the login window run in such a child in tests/utils/test_multi_helper.py and
tests/utils/test_wux.py.)
"""

import hashlib
import inspect
import io
import json
import os
import subprocess
import sys
import threading
import zipfile

import pytest

import tavro.model.base as base
from tests.core.test_core import APP_YAML, write_project
from tests.fakes.http import FakeServer, Reply
from tests.fakes.login import FakeLoginPlatform
from tests.fakes.openpai import FakeCluster, PaiPlatform
from tests.fakes.platform import FakePlatform, csv_text, zip_bytes
from tests.fakes.storage import SAVE_TRAIN, STORE_INFO, FakeStorage
from tests.fakes.ufile import FakeUFile

NODE = 0xA1B2C3D4E5F6        # the machine's node, fixed in the child (it names the login file)
LEGACY_TOKEN = "tok-legacy"  # the device token file the storage module and templates read
CONFIRMED = {"status": 1, "user_name": "演示用户", "token": "tok-scanned-42"}
SCAN_URL = "https://example.invalid/scan?id=7"
FAULT_LIMIT = 90    # seconds before the child dumps its stacks and ends
HARD_LIMIT = 120    # seconds before the child is killed

# One worker runs the module's tests: the child runs once per `script` parameter.
pytestmark = pytest.mark.xdist_group("training-script")

# The child: loads tavro.core (stdout of the load kept apart), then runs each flow in a folder of
# its own with its stdout captured, the threads it leaves counted and a marker on stderr before
# it, and writes one "@@" line of JSON per flow.
CHILD = r'''
import contextlib, faulthandler, io, json, os, sys, threading, traceback


def stuck():
    # The stack of every thread and of every greenlet that waits, then the end. (faulthandler's
    # dump, a little later, covers a thread that never lets go of the interpreter lock.)
    import gc, greenlet
    stacks = ["%s:\n%s" % (what, "".join(traceback.format_stack(frame))) for what, frame in
              [("thread %x" % ident, frame) for ident, frame in sys._current_frames().items()]
              + [(repr(g), g.gr_frame) for g in gc.get_objects()
                 if isinstance(g, greenlet.greenlet) and g.gr_frame is not None]]
    sys.stderr.write("stuck; the stacks:\n" + "\n".join(stacks))
    sys.stderr.flush()
    os._exit(3)


watchdog = threading.Timer(float(sys.argv[2]), stuck)
watchdog.daemon = True
watchdog.start()
faulthandler.dump_traceback_later(float(sys.argv[2]) + 5, exit=True)
with open(sys.argv[1], encoding="utf-8") as f:
    plan = json.load(f)
before = threading.enumerate()
loaded = io.StringIO()
with contextlib.redirect_stdout(loaded):
    import tavro.core as core
import gevent.monkey
import uuid
uuid.getnode = lambda: plan["settings"]["NODE"]
top = os.getcwd()


def emit(name, report):
    sys.stdout.write("@@" + json.dumps([name, report], default=repr) + "\n")
    sys.stdout.flush()


emit("load", {"patched": gevent.monkey.is_module_patched("socket"),
              "out": loaded.getvalue(),
              "threads": [t.name for t in threading.enumerate() if t not in before]})
for name, code in plan["flows"]:
    sys.stderr.write("@@flow %s\n" % name)
    sys.stderr.flush()
    os.mkdir(os.path.join(top, name))
    os.chdir(os.path.join(top, name))
    report = {}
    out = io.StringIO()
    threads = threading.enumerate()
    try:
        with contextlib.redirect_stdout(out):
            scope = dict(plan["settings"], core=core, report=report)
            compiled = compile(code, "<flow %s>" % name, "exec")
            if sys.argv[3] == "pool":
                core.pool.spawn(exec, compiled, scope).get()
            else:
                exec(compiled, scope)
    except BaseException:
        report["error"] = traceback.format_exc()
    report["out"] = out.getvalue()
    report["threads"] = [t.name for t in threading.enumerate() if t not in threads]
    os.chdir(top)
    emit(name, report)
watchdog.cancel()
faulthandler.cancel_dump_traceback_later()
sys.stderr.write("@@flow end\n")
emit("end", {"threads": [t.name for t in threading.enumerate() if t not in before]})
'''


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def lines(report):
    return report["out"].splitlines()


# The flows -----------------------------------------------------------------------------------
#
# Each flow: its name (also its folder in the project), the code the child runs (with the
# settings of Script.settings as globals, `report` for what it found and `core` the loaded
# module), and the check of its outcome in this process.

SOURCE = r'''
import os
os.chdir(os.pardir)   # the project folder, whose app.yaml a Lib reads
lib = core.Lib(batch=5)
report["lengths"] = [lib.get_train_length(), lib.get_validation_length()]
report["batch"] = lib.next_train_batch()[0].tolist()
'''


def check_source(script, report):
    # The default source was asked of the platform named in app.yaml while tavro.core loaded,
    # and its tables were fetched then (with their progress lines, there being no train.json).
    assert [form["id"] for form in script.platform.dataset_forms()] == ["d42"]
    assert "train.zip" in script.load["out"] and "val.zip" in script.load["out"]
    assert (script.project / "data" / "input" / "train.csv").exists()
    assert report["lengths"] == [30, 7]
    assert report["batch"] == [0, 1, 2, 3, 4]


DOWNLOAD = r'''
import os
import tavro.processor.download as dl
report["table"] = dl.check_download(URL + "/files/table.csv", "in", is_print=True)
target = os.path.join("data", "input", "7")
report["archive"] = dl.data_download(URL + "/datasets/7/train.zip?sig=abc", target)
'''


def check_download(script, report):
    from tests.processor.test_download import csv_body, reference_line

    folder = script.folder("download")
    assert report["table"] == os.path.join("in", "table.csv")
    assert (folder / "in" / "table.csv").read_bytes() == csv_body(2500)
    bar = "".join(reference_line(float(done), 2500) for done in (1024, 2048, 2500))
    assert report["out"] == "('table.csv', 'total size: ', 2, 'KB')\n" + bar
    target = folder / "data" / "input" / "7"
    assert report["archive"] == os.path.join("data", "input", "7")
    assert (target / "a.csv").read_bytes() == b"1\n"
    assert (target / ("." + md5("train.zip"))).read_text() == "success"
    cache = script.home / ".tavro" / "cache" / md5(script.url + "/datasets/7/train.zip")
    assert (cache / "train.zip").read_bytes() == script.download_archive
    assert script.server.hits("/files/table.csv") == script.server.hits("/datasets/7/train.zip") == 1


# Plug-in code runs on the greenlet pool of tavro.core: downloads from there wait side by side.
POOL = r'''
import tavro.processor.download as dl
names = ["part%d.bin" % i for i in range(4)]
report["paths"] = core.pool.map(lambda name: dl.check_download(URL + "/pool/" + name, "in"), names)
'''


def check_pool(script, report):
    folder = script.folder("pool")
    assert report["paths"] == [os.path.join("in", "part%d.bin" % i) for i in range(4)]
    for path, body in zip(report["paths"], script.pool_bodies):
        assert (folder / path).read_bytes() == body
    assert report["out"] == ""
    assert script.pool_overlap.most == 4


RILM = r'''
import json
from tavro.rilm import Helper
with open("app.json", "w", encoding="utf-8") as f:
    json.dump({"name": "demo", "data": {"source": []}}, f)
Helper().download_from_ids("x1", "x2")
'''


def check_rilm(script, report):
    from tests.test_rilm import summary

    folder = script.folder("rilm")
    for described in script.datasets:
        data = folder / "data" / "input" / described["id"]
        assert (data / "train.csv").read_text().startswith("a,b")
        assert summary(described["name"], os.path.join(".", "data", "input", described["id"]),
                       "%d%%" % described["public"], described["source"]) in report["out"]
        assert described["id"] + ".zip" in report["out"]  # the download's own progress
    app = json.loads((folder / "app.json").read_text(encoding="utf-8"))
    assert app["data"]["source"] == [{k: d[k] for k in ("id", "name", "source")} for d in script.datasets]


LOGIN = r'''
import time
from PIL import ImageShow
from tavro.utils import wux
shown = []
ImageShow.show = lambda image, title=None, **kw: shown.append(image.size) or True
wux.GOOS = "Linux"
started = time.monotonic()
report["token"] = wux.login()
report["seconds"] = time.monotonic() - started
report["shown"] = len(shown)
'''


def check_login(script, report):
    from tavro.utils import wux

    # Terminal text, the picture, one open reply (a pause of a second) then the confirmation:
    # the pauses are gevent's sleep here, and they still wait.
    assert report["token"] == CONFIRMED["token"]
    assert report["out"] == (wux.qr_terminal_str(SCAN_URL, 1) + "\n"
                             + "登录成功，尊敬的演示用户 欢迎来到Tavro！\n")
    assert report["shown"] == 1
    assert report["seconds"] >= 1.4
    assert script.login.code_requests() == 1 and len(script.login.status_targets()) == 2
    mac = "-".join(("%012x" % NODE)[i:i + 2] for i in range(0, 12, 2))
    stored = script.home / ".tavro" / ("." + md5(mac + script.url))
    assert stored.read_text() == json.dumps(CONFIRMED)


REMOTE = r'''
import tavro.utils.remote as remote
logins = []
remote.login = lambda: logins.append(1)
report["result"] = remote.get_remote_data(URL + "/files/model.zip", True)
report["logins"] = len(logins)
'''


def check_remote(script, report):
    # The login the login flow stored is the one sent; no new login is asked for.
    assert report["logins"] == 0
    assert report["result"] == os.path.join(".", "data", "input", "model")
    assert lines(report)[-1] == "Model download succeeded !"
    assert CONFIRMED["token"] not in report["out"]
    [get] = [r for r in script.server.requests("/files/model.zip") if r.method == "GET"]
    assert get.query["token"] == [CONFIRMED["token"]]
    assert (script.folder("remote") / "data" / "input" / "model" / "weights.txt").read_text() == "w1"


def generate_project(helper):
    helper.generate_dataset("ds-1", "名字", "D", "S", 10, ["t"])
    helper.generate_code("cnn", "keras")
    return {n: open(n, encoding="utf-8").read() for n in sorted(os.listdir("."))}


# The child writes the project the same way (the function's own text goes along).
BEX = "import os\n" + inspect.getsource(generate_project) + r'''
import tavro.utils.bex as bex
report["files"] = generate_project(bex.ProjectHelper())
'''


def check_bex(script, report):
    from tests.utils.test_bex import blank_helper

    # The templates came from the platform, with the device token; the project written from them
    # is the one this (plain) process writes from the same templates, in the test's own folder.
    assert [r.target for r in script.server.requests("/gen_project")] == [
        "/gen_project?token=" + LEGACY_TOKEN]
    reply = script.bex_templates
    here = generate_project(blank_helper(json.loads(reply["dataset"]), reply["main"],
                                         reply["prediction"], reply["evaluate"]))
    assert report["files"] == here
    assert sorted(here) == ["app.json", "dataset.json", "evaluate_ds-1.py", "main.py", "prediction.py"]
    assert here["main.py"] == 'ids = ["ds-1"]'


KEV = r'''
import os
from tavro.utils.kev import Train
train = Train("tok")
train.get_space()
train.download("models/best.zip")
os.makedirs(os.path.join("code", "data"))
with open(os.path.join("code", "main.py"), "w") as f:
    f.write("print(1)")
with open(os.path.join("code", "data", "big.csv"), "w") as f:
    f.write("x")
train.submit("run1", "code")
'''


def check_kev(script, report):
    from tests.utils.test_kev import SUBMIT_OK

    folder = script.folder("kev")
    assert (folder / "models" / "best.zip").read_bytes() == script.kev_archive
    assert (folder / "models" / "w" / "weights.bin").read_bytes() == b"\x00\x01"
    [form] = script.storage.forms(SAVE_TRAIN)
    assert form["token"] == "tok" and form["code"].startswith("run1/code-")
    code = script.ufile.object("bucket", form["code"])
    assert code is not None, "the code archive never reached the storage service"
    with zipfile.ZipFile(io.BytesIO(code)) as archive:
        assert archive.namelist() == ["main.py"]
    assert lines(report) == [
        "您的存储空间总大小为：1.0GB 已使用：1023.0MB 空闲: 1.0MB",
        "False", "文件下载中...", "文件已经下载到 ./models/best.zip 中",
        "data文件夹中的数据会忽略上传。", "代码提交中,请稍等.... ", SUBMIT_OK,
        script.url + "/training_result/t1"]


RUK = r'''
import csv, json, os
import tavro.ruk as ruk   # asks the platform for the storage keys
report["keys"] = [str(ruk.public_bucket), str(ruk.public_key)]
report["download"] = ruk.download("model.h5")
ruk.delete("space/model.h5")
os.mkdir("ds")
with open(os.path.join("ds", "a.csv"), "w", newline="") as f:
    csv.writer(f).writerows([["id", "label"]] + [[i, "L%d" % (i % 3)] for i in range(20)])
with open("dataset.json", "w", encoding="utf-8") as f:
    json.dump({"name": "数字", "dataset_id": "d1", "token": "old", "data_path": "ds/"}, f)
ruk.dataset_split("dataset.json", 0.1, seed=5)
ruk.upload_dataset_from_json("dataset.json")
'''


def check_ruk(script, report):
    folder = script.folder("ruk")
    assert script.storage.forms(STORE_INFO)[-1] == {"token": LEGACY_TOKEN}
    assert report["keys"] == ["bucket", "pub-key"]
    assert report["download"] == os.path.join(".", "data", "input", "model.h5")
    assert (folder / "data" / "input" / "model.h5").read_bytes() == script.model
    assert script.ufile.object("bucket", "space/model.h5") is None
    # The split wrote the three archives; registration posted the record and stored each.
    assert lines(report)[:11] == [
        "('文件下载成功', %r)" % report["download"], "('space/model.h5', '删除成功')",
        repr([os.path.join("ds", "a.csv")]), "split train dataset", "compress train to zip",
        "split validation dataset", "compress validation to zip", "validation name is " + md5("d1"),
        "split public dataset", "compress public_train to zip", "dataset.json修改成功"]
    [posted] = script.server.requests("/save_new_datasets")
    assert posted.json["dataset_id"] == "d1" and posted.json["token"] == LEGACY_TOKEN
    output = folder / "ds" / "output"
    archives = ["train.zip", "train_public.zip", md5("d1" + base.VALIDATION_NAME_SALT) + ".zip"]
    assert sorted(p.name for p in output.iterdir() if p.is_file()) == sorted(archives)
    stored = [line for line in lines(report) if "上传成功" in line]
    assert [line.split(", ")[1] for line in stored] == [repr("ds/output/" + name) for name in archives]
    for name in archives:
        assert script.ufile.object("bucket", "dataset/d1/" + name) == (output / name).read_bytes()


ROZ = r'''
import tavro.model.base as base
from tavro import roz
base.WEB_BARE_DOMAIN = PAI_PLATFORM


def no_login():
    raise AssertionError("no login expected")


roz.login = no_login
pai = roz.PAI("bob", "pw", token="tok", host=CLUSTER)
pai.train("d", "https://%s/u/p.git" % base.GIT_HOST)
pai.get_job_list()
pai.monitor_job()
pai.get_job_info("t-1")
pai.stop_train("abc")
pai.stop_user_train("t-1")
'''


def check_roz(script, report):
    from tests.test_roz import STOPPED_LINE, submitted_and_watched

    cluster, platform = script.cluster, script.pai
    waiting = cluster.jobs[("bob", "t-1")]["createdTime"] // 1000
    assert lines(report) == submitted_and_watched(platform, waiting) + [
        str({"status": 202, "message": "Execute job bob~abc successfully."}),
        STOPPED_LINE,
    ]
    assert len(cluster.submitted) == 1
    assert [cluster.jobs[("bob", name)]["state"] for name in ("abc", "t-1")] == ["STOPPED", "STOPPED"]
    assert platform.forms("/stop_json_train") == [[("train_id", "abc"), ("token", "tok")]]
    stored = json.loads((script.home / ".tavro" / "clusters.json").read_text())
    assert [entry["pai_uri"] for entry in stored] == [cluster.url]


FLOWS = [
    ("source", SOURCE, check_source),
    ("download", DOWNLOAD, check_download),
    ("pool", POOL, check_pool),
    ("rilm", RILM, check_rilm),
    ("login", LOGIN, check_login),
    ("remote", REMOTE, check_remote),   # uses the login the login flow stored
    ("bex", BEX, check_bex),
    ("kev", KEV, check_kev),
    ("ruk", RUK, check_ruk),
    ("roz", ROZ, check_roz),
]


# The fakes and the child ----------------------------------------------------------------------

class Overlap:
    """Replies held until `together` requests have waited at the same time (or `limit` seconds
    passed), counting the requests that wait at the same time."""

    def __init__(self, together, limit=10):
        self.together, self.limit = together, limit
        self.changed = threading.Condition()
        self.now = self.most = 0

    def reply(self, body):
        def serve(request):
            with self.changed:
                self.now += 1
                self.most = max(self.most, self.now)
                self.changed.notify_all()
                self.changed.wait_for(lambda: self.most >= self.together, timeout=self.limit)
                self.now -= 1
            return Reply(body=body)
        return serve


class Script:
    """The fakes of this process, scripted for every flow, and the child's outcome."""

    def __init__(self, root):
        self.root = root
        self.home = root / "home"
        self.home.mkdir()
        (self.home / ".tavro_tavro").write_text(LEGACY_TOKEN)
        self.server = FakeServer()
        self.ufile = FakeUFile(keys={"pub-key": "priv-key"}, block_size=64)
        self.pai = PaiPlatform(FakeServer())
        self.cluster = FakeCluster()
        self.url = self.server.url
        self.project = write_project(root / "project", app_yaml=APP_YAML + (
            "data:\n  id: d42\nservers:\n  - url: %s\n" % self.url))

        # The default source: a CSV source on two remote tables.
        self.platform = FakePlatform(self.server)
        def rows(numbers):
            return csv_text(["a", "label"], [[i, i % 3] for i in numbers])

        train = self.platform.archive("train.zip", zip_bytes({"train.csv": rows(range(30))}))
        val = self.platform.archive("val.zip", zip_bytes({"val.csv": rows(range(100, 107))}))
        self.platform.dataset({"yaml": {"type": "csv", "config": {"train_url": train, "test_url": val}}})

        # download
        from tests.processor.test_download import csv_body
        self.server.route("GET", "/files/table.csv", Reply(body=csv_body(2500)))
        self.download_archive = zip_bytes({"a.csv": b"1\n"})
        self.server.route("GET", "/datasets/7/train.zip", Reply(body=self.download_archive))

        # pool: four large files, answered once all four are asked for at the same time
        self.pool_overlap = Overlap(4)
        self.pool_bodies = [os.urandom(1 << 20) + bytes([i]) for i in range(4)]
        for i, body in enumerate(self.pool_bodies):
            self.server.route("GET", "/pool/part%d.bin" % i, self.pool_overlap.reply(body))

        # rilm
        from tests.test_rilm import dataset
        self.datasets = [dataset(self.platform, "x1", name="digits", public=10),
                         dataset(self.platform, "x2", name="猫", public=30)]

        # login, then remote
        self.login = FakeLoginPlatform(self.server, url=SCAN_URL)
        self.login.statuses([{"status": 0}, CONFIRMED])
        self.server.route("GET", "/files/model.zip", Reply(body=zip_bytes({"weights.txt": "w1"})))

        # bex
        from tests.utils.test_bex import model, templates
        self.bex_templates = templates(
            main="ids = [DATAID]", prediction="INPUT_DATA|INPUT_JSON|OUTPUT_DATA|OUTPUT_JSON",
            evaluate="score()",
            dataset=json.dumps({"model": model([("x", 1)], [("y", 2)]), "data_path": "d/"}))
        self.server.route("GET", "/gen_project", Reply.json(self.bex_templates))

        # kev and ruk: the platform's storage endpoints and the storage service
        self.storage = FakeStorage(self.server)
        self.storage.user_space(lambda form: {"code": 200, "data": {
            "file_name": form.get("filename", ""), "remaining_size": 1048576, "limit_size": 1073741824}})
        self.kev_archive = zip_bytes({"w/weights.bin": b"\x00\x01"})
        self.ufile.put_object("bucket", "space/models/best.zip", self.kev_archive)
        self.model = os.urandom(3000)
        self.ufile.put_object("bucket", "space/model.h5", self.model)
        self.server.route("POST", "/save_new_datasets", Reply.json({"code": 200}))

        # roz
        self.cluster.add_job("bob", "abc", state="RUNNING", created=1577836800999)
        self.pai.aisdk(self.cluster.entry())
        self.pai.template()
        self.pai.train_ids("t-1")
        self.pai.stop(200)

        self.settings = {"URL": self.url, "NODE": NODE, "CLUSTER": self.cluster.url,
                         "PAI_PLATFORM": self.pai.url}

    def folder(self, name):
        return self.project / name

    def run(self, where):
        plan = self.root / "plan.json"
        plan.write_text(json.dumps({"settings": self.settings,
                                    "flows": [[name, code] for name, code, _ in FLOWS]}))
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env.update(self.ufile.proxy_env(), HOME=str(self.home), NO_PROXY="127.0.0.1,localhost",
                   TZ="UTC", PYTHONIOENCODING="utf-8", OPENBLAS_NUM_THREADS="1",
                   TAVRO_DOMAIN=self.url, TAVRO_WEB_DOMAIN=self.url, TAVRO_WEB_BARE_DOMAIN=self.url)
        env.pop("HOMEPATH", None)
        command = [sys.executable, "-c", CHILD, str(plan), str(FAULT_LIMIT), where]
        try:
            done = subprocess.run(command, cwd=str(self.project), env=env, capture_output=True,
                                  text=True, encoding="utf-8", timeout=HARD_LIMIT)
            self.returncode, stdout, self.stderr = done.returncode, done.stdout, done.stderr
        except subprocess.TimeoutExpired as expired:  # what it wrote so far comes as bytes
            self.returncode = "killed after %d s" % HARD_LIMIT
            stdout, self.stderr = (data.decode("utf-8", "replace") if isinstance(data, bytes)
                                   else data or "" for data in (expired.stdout, expired.stderr))
        self.reports = dict(json.loads(line[2:]) for line in stdout.splitlines() if line.startswith("@@"))
        self.stray = [line for line in stdout.splitlines() if not line.startswith("@@")]
        self.load = self.reports.get("load", {})

    def stderr_of(self, name):
        """What the child wrote to stderr while the flow ran."""
        marker = "@@flow %s\n" % name
        if marker not in self.stderr:
            return None
        return self.stderr.split(marker, 1)[1].split("@@flow ", 1)[0]

    def close(self):
        for fake in (self.server, self.ufile, self.pai.server, self.cluster):
            fake.close()


@pytest.fixture(scope="module", params=["main", "pool"])
def script(tmp_path_factory, request):
    """The child's outcome, its flows run on the main greenlet or on one of the pool's."""
    made = Script(tmp_path_factory.mktemp("script"))
    try:
        made.run(request.param)
        yield made
    finally:
        made.close()


def test_the_script_loads_tavro_core_and_ends_cleanly(script):
    assert script.returncode == 0, script.stderr
    assert script.load["patched"], "the child's sockets were not patched by loading tavro.core"
    assert script.load["threads"] == []
    assert script.reports["end"]["threads"] == []
    assert script.stray == []  # everything printed went through the flows' sys.stdout
    assert script.ufile.refusals == []  # every request to the storage service signed as it checks
    assert "greenlet" not in script.stderr and "Traceback" not in script.stderr, script.stderr


@pytest.mark.parametrize("name, check", [(name, check) for name, _, check in FLOWS],
                         ids=[name for name, _, _ in FLOWS])
def test_flow(script, name, check):
    report = script.reports.get(name)
    assert report is not None, "the child never finished this flow (exit: %s):\n%s" % (
        script.returncode, script.stderr_of(name) or script.stderr)
    assert "error" not in report, report["error"] + "\n" + report["out"]
    stderr = script.stderr_of(name)
    assert "greenlet" not in stderr and "Traceback" not in stderr, stderr
    assert report["threads"] == []
    check(script, report)
