"""Masking speed and memory of the cluster kit on a large refusal that echoes the password.

A fake cluster (tests/fakes/openpai.py) answers every login with a ~10 MB JSON refusal: a
debugging proxy's dump whose message holds many lines of other requests (quotes, escapes,
percent-escapes, HTML references, as such dumps hold) and, in its middle, the login request it
refused, the password in it spelled as the echo writes it. In one run this times, through the
public API (`tavro.aisdk.Client`):

- the submission (`rest_api_submit`, which returns the refused login) and the job list
  (`rest_api_job_list`, which raises it as requests.HTTPError), each against that refusal;
- the same two calls against a refusal of the same size that echoes no secret;
- the same two calls against a refusal of the same size that echoes the password too, beside
  one numeric character reference of a 10 MB run of digits ("&#" and digits), which must cost
  about what as much plain text does;
- the floor: the same login sent with `requests.post` and the answer decoded with `.json()`,
  nothing masked.

and prints the seconds each call takes beyond the floor: the time the masking costs (at most
1 s is the goal), beside the calls on the answer without a secret, and the masking of the run
of digits against that of the plain refusal (goal: near 1).

With --escaped, every line of the dump is a request's JSON body written as JSON text twice
more, inside a repr (a backslash in every few characters): the heaviest reading a refusal
asks for that is still a likely one.

Then the peak memory of one call (a 404 stop whose JSON message is the page, through the fake
cluster: the reading of the answer included) for pages of --memory-mb MB, each in a fresh
child interpreter, as a ratio to the page's size in bytes: the plain refusal above beside
pages that nest one kind of escape in another ("&#" and the digits of one reference, each
written as an escape of its own: such a page is withheld whole) and long runs of one escape
(masked as usual). The masking itself may take at most 20 times the page's size (beyond a small
constant); what the call takes beyond it is the answer's reading, which the plain page shows.

    python bench/redact.py [--mb 10] [--repeat 3] [--escaped] [--memory-mb 10]
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time

import requests

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from tests.fakes.http import Reply  # noqa: E402
from tests.fakes.openpai import FakeCluster, valid_job  # noqa: E402

PASSWORD = "p\xe4\"\\<&'/+!  (x)-secret9"
LOGIN = "/api/v2/authn/basic/login"

# Lines of the dump around the echoed request, as a proxy that logs its traffic writes them.
FILLER = [
    'GET /api/v2/jobs?username=alice&offset=%d&limit=20 HTTP/1.1 -> 200 (%d ms)',
    'POST /api/v2/jobs body={"name": "job-%d", "gpu": %d, "note": "a \\"quoted\\" <b>word</b> & more"}',
    'GET /rest-server/api/v2/jobs/alice~run%%2D%d -> 404 after %d ms {"code": "NoJobError"}',
    'note: 50%% done, path=C:\\\\data\\\\run-%d, html=&lt;pre&gt;&#34;ok&#34;&lt;/pre&gt; t=%d',
    'PUT /api/v2/jobs/bob~t-%d/executionType {"value": "STOP"} +%d\xe9l\xe8ve \u8bad\u7ec3',
]


def escaped(line):
    return repr(json.dumps(json.dumps({"line": line})))


def dump(size, echoed, heavy=False):
    """A refusal of about `size` bytes whose message shows `echoed` (the refused request) in
    its middle; every other line escaped three times over when `heavy`."""
    lines = []
    total = 0
    n = 0
    while total < size:
        line = FILLER[n % len(FILLER)] % (n, n * 7 % 1000)
        if heavy:
            line = escaped(line)
        lines.append(line)
        total += len(line.encode("utf-8")) + 1
        n += 1
    lines.insert(len(lines) // 2, "refused: " + echoed)
    return {"code": "ProxyError", "message": "proxy error\n" + "\n".join(lines)}


def digits_dump(size, echoed):
    """A refusal of about `size` bytes that shows `echoed` and a numeric character reference
    of that many digits."""
    run = ("1234567890" * (size // 10 + 1))[:size]
    return {"code": "ProxyError", "message": "proxy error\nrefused: " + echoed + "\n&#" + run}


# (name, what goes before, what is repeated): pages whose escapes nest, and runs of one escape.
SHAPES = [
    ("&# &#48;...", "&#", "&#48;"),      # the digits of one reference, each a reference
    ("&# %30...", "&#", "%30"),          # ... each a percent-escape
    ("&#x &#x30;...", "&#x", "&#x30;"),
    ("&# \\u0030...", "&#", "\\u0030"),  # ... each a string escape
    ("&# %2530...", "&#", "%2530"),      # ... each a percent-escape of a percent-escape
    ("\\u{ &#48;...", "\\u{", "&#48;"),  # the digits of "\u{...}", each a reference
    ("&# &#48...", "&#", "&#48"),        # references without ";", each reaching to the end
    ("\\u0026...", "", "\\u0026"),       # runs of one escape
    ("&#...", "", "&#"),
    ("%...", "", "%"),
]


def shaped(size, head, unit):
    return head + unit * ((size - len(head)) // len(unit))


def status_of(key):
    with open("/proc/self/status") as f:
        return int(re.search(key + r":\s+(\d+) kB", f.read()).group(1)) * 1024


def peak_of(name, size):
    """In a child of its own: the peak memory of a stop answered 404 with the page `name` as
    its message (the page built first), the page's size in bytes, the seconds the call took and
    whether the page was withheld."""
    if name == "plain":
        page = dump(size, login_echo(PASSWORD))["message"]
    else:
        page = shaped(size, *[(head, unit) for n, head, unit in SHAPES if n == name][0])
    cluster = FakeCluster(users={"bob": PASSWORD})
    try:
        cluster.server.route("PUT", cluster.path("stop", "bob", "t-1"),
                             Reply.json({"code": "NoJobError", "message": page}, status=404))
        from tavro import aisdk
        client = aisdk.Client(dict(cluster.entry(), pai_uri=cluster.url, cluster_alias="bench"))
        client.rest_api_job_list()  # logged in, the routes known: the call below is the stop
        size = len(page.encode("utf-8"))
        before = status_of("VmRSS")
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")  # the peak starts again from here
        except OSError:
            before = status_of("VmHWM")  # (a kernel that cannot: the peak so far)
        start = time.perf_counter()
        shown = client.rest_api_execute_job("t-1")["message"]
        took = time.perf_counter() - start
        peak = status_of("VmHWM") - before
    finally:
        cluster.close()
    assert "secret9" not in shown
    return {"size": size, "peak": peak, "seconds": took, "withheld": "was withheld" in shown}


def memory(size):
    """The peaks of every page, each measured in a fresh child."""
    rows = []
    for name in ["plain"] + [n for n, _, _ in SHAPES]:
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--peak-of", name,
                               "--memory-mb", str(size / 1e6)],
                              capture_output=True, text=True, timeout=600)
        if done.returncode != 0:
            raise SystemExit(done.stderr)
        rows.append((name, json.loads(done.stdout.splitlines()[-1])))
    print("peak memory of one call (a 404 stop whose message is the page), each page in a "
          "fresh child:")
    plain = rows[0][1]
    for name, row in rows:
        ratio = row["peak"] / row["size"]
        print("%-15s %5.1f MB  peak %7.1f MB  ratio to the page %5.1f  beside the plain page %5.2f"
              "  %.2f s  %s" % (name, row["size"] / 1e6, row["peak"] / 1e6, ratio,
                               ratio / (plain["peak"] / plain["size"]), row["seconds"],
                               "withheld" if row["withheld"] else "masked"))


def login_echo(password):
    """The login request as the proxy shows it: the body as requests wrote it (ASCII-only
    JSON), inside the repr of what the proxy saw."""
    body = json.dumps({"username": "bob", "password": password, "expiration": 604800})
    return repr({"target": "POST " + LOGIN, "body": body})


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--mb", type=float, default=10.0)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--escaped", action="store_true")
    parser.add_argument("--memory-mb", type=float, default=10.0)
    parser.add_argument("--peak-of", help=argparse.SUPPRESS)  # the child's page
    args = parser.parse_args()
    for name in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
        os.environ.pop(name, None)
    os.environ["NO_PROXY"] = "127.0.0.1"
    if args.peak_of:
        print(json.dumps(peak_of(args.peak_of, int(args.memory_mb * 1e6))))
        return

    from tavro import aisdk

    size = int(args.mb * 1e6)
    pages = {
        "secret": Reply.json(dump(size, login_echo(PASSWORD), args.escaped), status=400),
        "no secret": Reply.json(dump(size, login_echo("another-password"), args.escaped),
                                status=400),
        "digits": Reply.json(digits_dump(size, login_echo(PASSWORD)), status=400),
    }
    cluster = FakeCluster(users={"bob": PASSWORD})
    entry = dict(cluster.entry(), pai_uri=cluster.url, cluster_alias="bench")
    client = aisdk.Client(entry)
    credentials = {"username": "bob", "password": PASSWORD, "expiration": 604800}

    def submit():
        answer = client.rest_api_submit(valid_job()).json()
        assert answer["status"] == 400 and "proxy error" in answer["message"]
        return answer

    def job_list():
        try:
            client.rest_api_job_list()
        except requests.HTTPError as error:
            return str(error)
        raise AssertionError("the refused login was not raised")

    def floor():
        reply = requests.post(cluster.url + LOGIN, json=credentials, timeout=(10, 120))
        return reply.json()

    calls = {"floor": floor, "submit": submit, "job list": job_list}
    best = {}
    try:
        for _ in range(args.repeat):
            for page_name, page in pages.items():  # interleaved, so drifts hit all alike
                cluster.server.route("POST", LOGIN, page)
                for call_name, call in calls.items():
                    start = time.perf_counter()
                    shown = call()
                    elapsed = time.perf_counter() - start
                    key = (page_name, call_name)
                    best[key] = min(best.get(key, float("inf")), elapsed)
                    if page_name != "no secret" and call_name != "floor":
                        assert "secret9" not in json.dumps(shown), "the password shows"
    finally:
        cluster.close()

    print("refusal: %.1f MB%s, best of %d runs each"
          % (size / 1e6, " escaped three times over" if args.escaped else "", args.repeat))
    for page_name in pages:
        base = best[(page_name, "floor")]
        print("%-9s floor (post + json) %.3f s" % (page_name, base))
        for call_name in ("submit", "job list"):
            took = best[(page_name, call_name)]
            print("%-9s %-8s %.3f s   masking %.3f s (goal <= 1 s)   ratio to floor %.2f"
                  % (page_name, call_name, took, took - base, took / base))
    for call_name in ("submit", "job list"):
        masking = {page_name: best[(page_name, call_name)] - best[(page_name, "floor")]
                   for page_name in ("secret", "digits")}
        print("digits against the plain refusal, %-8s masking %.3f s / %.3f s   ratio %.2f"
              % (call_name, masking["digits"], masking["secret"],
                 masking["digits"] / masking["secret"]))
    print()
    memory(int(args.memory_mb * 1e6))


if __name__ == "__main__":
    main()
