"""Scripts that end while the package works: calls made by the thread that finalizes the
interpreter run to their end, and a daemon thread that CPython ends while it loads a module of
the package is held, never unwound."""
import os
import subprocess
import sys
import zipfile

import pytest

from tests.test_package import COMPILED


def run_script(code, cwd, *args, env=None, timeout=60):
    child_env = dict(os.environ, PYTHONIOENCODING="utf-8", OPENBLAS_NUM_THREADS="1", **(env or {}))
    return subprocess.run([sys.executable, "-c", code, *args], cwd=str(cwd), env=child_env, capture_output=True,
                          text=True, timeout=timeout)


# What a script that works as it ends runs: `end_with(act, moment, status)` ends the script with
# `status`, and `act()` runs as it ends: from an `atexit` handler ("atexit"), or from the `__del__`
# of an object in a reference cycle ("collected") or a weakref callback ("weakref"), both run by
# the collection the interpreter makes once it finalizes.
END_WITH = r"""
import atexit, gc, sys, weakref


def end_with(act, moment, status):
    if moment == "atexit":
        atexit.register(act)
    else:
        class Cycle:
            def __del__(self):
                act()

        gc.collect()  # nothing else is collected before the end
        last = Cycle() if moment == "collected" else type("Target", (), {})()
        last.cycle = last
        if moment == "weakref":
            end_with.kept = weakref.ref(last, lambda _: act())
        del last
    sys.exit(status)
"""

# Archives the folder "proj" as the script ends with status 3; argv[1] names the moment.
ARCHIVING_AS_IT_ENDS = END_WITH + r"""
from tavro.utils import kev

end_with(lambda: kev.compress_code("proj", "code.zip"), sys.argv[1], 3)
"""


@pytest.mark.parametrize("moment", ["collected", "weakref", "atexit"])
def test_a_code_archive_made_as_the_script_ends_is_written(work, moment):
    (work / "proj" / "pkg").mkdir(parents=True)
    (work / "proj" / "main.py").write_text("print('train')\n")
    (work / "proj" / "pkg" / "model.py").write_text("W = 1\n")
    done = run_script(ARCHIVING_AS_IT_ENDS, work, moment, timeout=30)
    assert done.returncode == 3, done.stderr
    assert done.stderr == ""
    with zipfile.ZipFile(work / "code.zip") as archive:
        assert sorted(archive.namelist()) == ["main.py", "pkg/model.py"]
        assert archive.read("main.py") == b"print('train')\n"


# A daemon thread imports the module argv[1] while the script ends with status 7. Each import that
# the load of a module of the package makes (from its C++ code, through builtins.__import__)
# waits on the daemon thread, without the interpreter lock, until the interpreter finalizes: an
# object collected then lets it go on, and CPython ends the thread as it wants the lock back. The
# collected object then waits a while and tells whether the thread is still there: held where it
# stood ("held"), or unwound through the load and gone ("gone").
LOADING_AS_IT_ENDS = r"""
import builtins, gc, importlib, os, sys, threading, time

name = sys.argv[1]
wake_r, wake_w = os.pipe()
waiting = threading.Event()
plain_import = builtins.__import__


def from_a_load_of_the_package():
    caller = sys._getframe(2)  # the import machinery's frame that called the load
    if caller.f_code.co_name != "_call_with_frames_removed":
        return False
    loaded = (caller.f_locals.get("args") or (None,))[0]
    return str(getattr(loaded, "__name__", getattr(loaded, "name", ""))).startswith("tavro.")


def importing(*args, **kwargs):
    if threading.current_thread().name == "loader" and from_a_load_of_the_package():
        waiting.set()
        os.read(wake_r, 1)
    return plain_import(*args, **kwargs)


def load():
    importlib.import_module(name)


class LastToGo:
    def __del__(self, write=os.write, sleep=time.sleep, exists=os.path.exists):
        write(wake_w, b"x")
        sleep(1.0)
        write(1, b"held\n" if exists("/proc/self/task/%d" % LOADER) else b"gone\n")


builtins.__import__ = importing
loader = threading.Thread(target=load, name="loader", daemon=True)
loader.start()
if not waiting.wait(30):
    sys.exit("the load made no import")
LOADER = loader.native_id
gc.collect()
last = LastToGo()
last.cycle = last
del last
sys.exit(7)
"""

# tavro.ruk asks the platform for the storage keys as it loads: its load waits before that.
LOADED = COMPILED + ["tavro.core", "tavro.ruk"]


@pytest.mark.parametrize("name", LOADED)
def test_a_thread_loading_a_module_as_the_script_ends_is_held(work, name):
    done = run_script(LOADING_AS_IT_ENDS, work, name, timeout=60)
    assert (done.returncode, done.stdout) == (7, "held\n"), done.stderr
    assert done.stderr == ""


# A script patched by gevent's patch (as tavro.core patches it) whose `atexit` handler makes one
# request of the package that fails (argv[1]) and prints the error's class. urllib3 gives every
# pool a finalizer that gevent's hub could no longer serve once the interpreter finalizes: the
# call lets go of what its failed request made before it raises, so nothing of it is left for then.
FAILING_AS_IT_ENDS = r"""
import atexit, os, sys
import gevent.monkey
gevent.monkey.patch_all(ssl=False, thread=False)

URL = os.environ["TAVRO_DOMAIN"]


def post_refused():  # no one listens on port 9
    from tavro.utils.kev import do_post
    do_post("/store_info", {"token": "tok"})


def page_not_json():
    from tavro.rilm import Helper
    Helper.get_json(object(), URL + "/page")  # (it reads nothing of the project)


def body_cut_off():
    from tavro.processor import download
    download.check_download(URL + "/cut.csv", "in")


def fail():
    try:
        globals()[sys.argv[1]]()
    except Exception as e:
        print(type(e).__name__, flush=True)


atexit.register(fail)
"""


@pytest.mark.parametrize("call, domain, raised", [
    ("post_refused", "http://127.0.0.1:9", "ConnectionError"),
    ("page_not_json", None, "JSONDecodeError"),
    ("body_cut_off", None, "ChunkedEncodingError"),
])
def test_a_failed_request_leaves_nothing_for_the_interpreters_end(work, home, server, call, domain, raised):
    from tests.fakes.http import Reply

    server.route("GET", "/page", Reply.text("<html>busy</html>"))
    server.route("GET", "/cut.csv", Reply(body=b"z" * 50_000, cut_after=10_000))
    work.mkdir(parents=True, exist_ok=True)
    done = run_script(FAILING_AS_IT_ENDS, work, call, env={"HOME": str(home), "TAVRO_DOMAIN": domain or server.url})
    assert (done.returncode, done.stdout) == (0, raised + "\n"), done.stderr
    assert done.stderr == ""
