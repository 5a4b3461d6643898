"""Streamed download speed against a plain requests loop.

Serves a 256 MiB file from a local HTTP server (127.0.0.1) and fetches it, in one run, with
`tavro.processor.download.data_download` (a file that is no archive, `cache` false) and with a
plain Python loop of `requests.get(stream=True)` + `iter_content(1024)` + file writes, each
with and without the progress line. Prints the time ratios (fetch / plain loop; at most 1.0 is
the goal) and the speeds in MB/s.

    python bench/download.py [--mib 256] [--repeat 3]
"""

import argparse
import os
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import requests


def serve(body):
    view = memoryview(body)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            step = 1 << 20
            for start in range(0, len(body), step):
                self.wfile.write(view[start:start + step])

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def plain_loop(url, target, is_print):
    reply = requests.get(url, stream=True)
    total = int(reply.headers["content-length"])
    count = 0.0
    with open(target, "wb") as out:
        for chunk in reply.iter_content(1024):
            if not chunk:
                continue
            out.write(chunk)
            count += len(chunk)
            if is_print:
                p = count / total * 100
                line = "\r%s %d%%" % ("[%-50s]" % ("#" * int(50 * p / 100)), p)
                sys.stdout.write(line)
                sys.stdout.flush()
    reply.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tavro-bench-")
    os.environ["HOME"] = os.path.join(work, "home")  # the download cache goes there
    os.makedirs(os.environ["HOME"])
    for name in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
        os.environ.pop(name, None)
    os.environ["NO_PROXY"] = "127.0.0.1"

    from tavro.processor.download import data_download

    size = args.mib << 20
    body = os.urandom(1 << 20) * args.mib
    server = serve(body)
    url = "http://127.0.0.1:%d/bench/blob.bin" % server.server_address[1]
    target = os.path.join(work, "plain.bin")
    data_dir = os.path.join(work, "data")

    runs = {
        ("fetch", False): lambda: data_download(url, data_dir, cache=False, is_print=False),
        ("plain", False): lambda: plain_loop(url, target, False),
        ("fetch", True): lambda: data_download(url, data_dir, cache=False, is_print=True),
        ("plain", True): lambda: plain_loop(url, target, True),
    }
    best = {key: float("inf") for key in runs}
    real_stdout = sys.stdout
    sink = open(os.devnull, "w")
    try:
        for _ in range(args.repeat):
            for key, run in runs.items():  # interleaved, so drifts hit both sides alike
                sys.stdout = sink
                start = time.perf_counter()
                run()
                elapsed = time.perf_counter() - start
                sys.stdout = real_stdout
                best[key] = min(best[key], elapsed)
    finally:
        sys.stdout = real_stdout
        sink.close()
        server.shutdown()

    cached = os.path.join(os.environ["HOME"], ".tavro", "cache")
    sizes = [os.path.getsize(os.path.join(base, f)) for base, _, files in os.walk(cached) for f in files]
    assert sizes == [size] and os.path.getsize(target) == size, "incomplete download"

    mb = size / 1e6
    print("file: %d MiB, best of %d runs each" % (args.mib, args.repeat))
    for printing in (False, True):
        fetch, plain = best[("fetch", printing)], best[("plain", printing)]
        print("is_print=%-5s  ratio fetch/plain = %.3f   fetch %.1f MB/s   plain loop %.1f MB/s"
              % (printing, fetch / plain, mb / fetch, mb / plain))


if __name__ == "__main__":
    main()
