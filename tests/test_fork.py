"""Forks while another thread is inside a package call.

Training scripts fork often (multiprocessing and data loaders use the fork start method on
Linux). CPython forks holding the interpreter lock, so a child inherits nothing held by work done
under it; work the package does without the lock must take no lock of the C library that a fork
leaves held (time conversion takes one), or the child's own call waits for ever.

Each case runs in a child interpreter: a thread makes the call over and over while the main
thread forks; every forked process makes the same call and must exit 0 within a time limit (a
hung one is killed and fails the case). The interpreter is kept to one processor, so that a fork
finds the calling thread wherever the scheduler took the processor from it, anywhere in the
call: on several processors that thread runs on through the fork and is found mostly outside
short sections.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from tests.core.test_core import write_project
from tests.fakes.ufile import FakeUFile
from tests.fakes.http import Reply

LIMIT = 30  # seconds for one forked process's call


def _sanitizer_runtime_loaded():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


# The sanitizer run preloads AddressSanitizer, whose allocator replaces the C library's and is not
# reset in a forked child (GCC 12's runtime): a child forked while another thread allocates waits
# for ever on the allocator's own lock, whatever the package does.
pytestmark = pytest.mark.skipif(_sanitizer_runtime_loaded(),
                                reason="AddressSanitizer's allocator is not fork-safe")

FORKER = r'''
import json, os, signal, sys, threading, time, traceback
FORKS, LIMIT = int(sys.argv[1]), float(sys.argv[2])
everywhere = os.sched_getaffinity(0)
os.sched_setaffinity(0, {min(everywhere)})


def forks(call):
    call("warm")  # lazy imports and first-use set-up happen before any fork
    stop = threading.Event()
    thread_calls, errors = [], []

    def loop():
        try:
            while not stop.is_set():
                call("thread")
                thread_calls.append(1)
        except BaseException:
            errors.append(traceback.format_exc())

    worker = threading.Thread(target=loop, daemon=True)
    worker.start()
    hung, failed = [], []
    for n in range(FORKS):
        time.sleep(0.001 * (n % 5))
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.sched_setaffinity(0, everywhere)
                call("child%d" % n)
                code = 0
            except BaseException:
                traceback.print_exc()
            finally:
                os._exit(code)
        deadline = time.monotonic() + LIMIT
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                if status:
                    failed.append(n)
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                hung.append(n)
                break
            time.sleep(0.002)
        if hung or failed:
            break
    stop.set()
    worker.join(LIMIT)
    print("@@" + json.dumps({"hung": hung, "failed": failed, "errors": errors,
                             "thread_calls": len(thread_calls), "forks": n + 1}))
'''


def run_forks(case, cwd, forks, env=None):
    """Runs FORKER with the case's `call` in a child interpreter; what it reported."""
    code = FORKER + textwrap.dedent(case) + "\nforks(call)\n"
    child_env = dict(os.environ, PYTHONIOENCODING="utf-8", OPENBLAS_NUM_THREADS="1")
    child_env.update(env or {})
    done = subprocess.run([sys.executable, "-c", code, str(forks), str(LIMIT)], cwd=str(cwd), env=child_env,
                          capture_output=True, text=True, encoding="utf-8", timeout=forks * LIMIT + 300)
    assert done.returncode == 0, done.stderr[-3000:]
    reports = [json.loads(line[2:]) for line in done.stdout.splitlines() if line.startswith("@@")]
    assert reports, done.stderr[-3000:]
    report = reports[-1]
    assert report["hung"] == [], "a forked process hung in its call"
    assert report["failed"] == [], done.stderr[-3000:]
    assert report["errors"] == []
    assert report["forks"] == forks and report["thread_calls"] > 0
    return report


ARCHIVE = """
import tavro.utils.kev as kev

def call(tag):
    kev.compress_code("tree", tag + ".zip")
"""


def test_fork_while_a_thread_packs_code(work):
    # Many empty files, so that converting their times is a large share of the walk; times past
    # the zone's last listed change, which the C library converts by the zone's rule each time.
    for i in range(2000):
        path = work / "tree" / ("p%02d" % (i // 50)) / ("f%03d.py" % i)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.touch()
        os.utime(path, (2_600_000_000, 2_600_000_000))
    run_forks(ARCHIVE, work, forks=60, env={"TZ": "Europe/Berlin"})


UPLOAD = """
import tavro.utils.multi_helper as mh
mh.RETRY_INTERVAL = 0

def call(tag):
    ret, resp = mh.MultipartUploadUFile(%r, %r).uploadfile("space", tag + ".bin", "part.bin")
    assert resp.status_code == 200, (ret, resp)
"""


def test_fork_while_a_thread_uploads(work):
    ufile = FakeUFile(keys={"pub": "priv"}, block_size=64)
    try:
        (work / "part.bin").write_bytes(os.urandom(64 * 9 + 5))
        run_forks(UPLOAD % ("pub", "priv"), work, forks=30, env=ufile.proxy_env())
        assert ufile.refusals == []
        assert ufile.object("space", "child29.bin") == (work / "part.bin").read_bytes()
    finally:
        ufile.close()


DOWNLOAD = """
import tavro.processor.download as dl

def call(tag):
    path = dl.check_download(%r + "/" + tag + ".csv", tag, cache=False)
    with open(path, "rb") as f:
        assert f.read() == %r
"""


def test_fork_while_a_thread_downloads(server, work):
    body = b"a,b\n" + b"1,2\n" * 5000
    forks = 30
    for tag in ["warm", "thread"] + ["child%d" % n for n in range(forks)]:
        server.route("GET", "/%s.csv" % tag, Reply(body=body))
    run_forks(DOWNLOAD % (server.url, body), work, forks=forks)
    assert server.hits("/child%d.csv" % (forks - 1)) == 1


BATCHES = """
import tavro.core as core
lib = core.Lib()

def call(tag):
    x, y = lib.next_train_batch()
    assert len(x) == len(y)
"""


def test_fork_while_a_thread_takes_batches(work):
    project = write_project(work)
    run_forks(BATCHES, project, forks=30)
