"""Errors stay with the greenlet that raised them.

C++ keeps the exception being handled per thread, not per greenlet. When clean-up on an error
path waits cooperatively (a reply or a file whose close() sleeps), other greenlets run in the
meantime and fail in the same place; each caller must still receive its own error. Every
check runs in a child interpreter, as it replaces library functions process-wide.
"""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]

# Which caller's clean-up waits longer: the first one to fail, or the second.
ORDERS = {"first waits less": (0.01, 0.06), "first waits more": (0.06, 0.01)}


def run(script, cwd, timeout=120):
    """Runs `script` in a child interpreter in `cwd`; gives the value of its RESULT line."""
    env = dict(os.environ)
    env["PYTHONPATH"] = str(REPO)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], cwd=str(cwd), env=env,
                          timeout=timeout, capture_output=True, text=True)
    lines = [line for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
    assert proc.returncode == 0 and lines, f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
    return json.loads(lines[-1][len("RESULT "):])


@pytest.mark.parametrize("waits", sorted(ORDERS))
def test_download_errors_reach_their_own_caller_redacted(work, waits):
    result = run(f"""
        import json
        import gevent
        import requests
        import tavro.processor.download as dl

        WAITS = dict(zip(("alpha", "beta"), {ORDERS[waits]!r}))

        class Reply:
            # An error page whose close() waits, as a pooled connection being returned may.
            def __init__(self, url):
                self.url = url
                self.headers = {{}}

            def raise_for_status(self):
                raise requests.HTTPError("404 Client Error: Not Found for url: " + self.url)

            def close(self):
                gevent.sleep(WAITS["alpha" if "/alpha/" in self.url else "beta"])

        requests.get = lambda url, **kwargs: Reply(url)

        def fetch(name):
            try:
                dl.download_model("http://127.0.0.1:9/" + name + "/m.bin?token=tok-" + name + "-secret",
                                  "out-" + name)
            except Exception as e:
                return [type(e).__name__, str(e)]
            return ["ok", ""]

        rounds = []
        for _ in range(3):
            jobs = [gevent.spawn(fetch, name) for name in ("alpha", "beta")]
            gevent.joinall(jobs)
            rounds.append(dict(zip(("alpha", "beta"), (job.value for job in jobs))))
        print("RESULT " + json.dumps(rounds))
    """, work)
    for outcome in result:
        for name, other in (("alpha", "beta"), ("beta", "alpha")):
            kind, message = outcome[name]
            assert kind == "HTTPError", outcome
            assert f"/{name}/m.bin?token=***" in message, outcome
            assert "secret" not in message and f"/{other}/" not in message, outcome


@pytest.mark.parametrize("waits", sorted(ORDERS))
def test_file_errors_reach_their_own_caller(work, waits):
    # The login record is written through a file that is closed on the way out of a failure.
    result = run(f"""
        import builtins, json, os
        import gevent
        from tavro.utils.wux import write_login

        WAITS = {{'{{"who": "alpha"}}': {ORDERS[waits][0]!r}, '{{"who": "beta"}}': {ORDERS[waits][1]!r}}}

        class Unwritable:
            def __init__(self, fd):
                self.fd = fd
                self.text = None

            def write(self, text):
                self.text = text
                raise OSError("cannot write " + text)

            def close(self):
                os.close(self.fd)
                gevent.sleep(WAITS[self.text])

        builtins.open = lambda fd, *args, **kwargs: Unwritable(fd)

        def store(who):
            try:
                write_login({{"who": who}})
            except Exception as e:
                return [type(e).__name__, str(e)]
            return ["ok", ""]

        jobs = [gevent.spawn(store, who) for who in ("alpha", "beta")]
        gevent.joinall(jobs)
        print("RESULT " + json.dumps([job.value for job in jobs]))
    """, work)
    assert result == [["OSError", 'cannot write {"who": "alpha"}'], ["OSError", 'cannot write {"who": "beta"}']]
