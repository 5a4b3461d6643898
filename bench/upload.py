"""Multipart upload time, in a process patched for gevent and in a plain one.

Uploads a 16-part file with `tavro.utils.multi_helper.MultipartUploadUFile` to the local fake of
the UFile service (tests/fakes/ufile.py), which answers every part after 100 ms. Sending the
parts one at a time cannot take less than 16 x 100 ms = 1.6 s; the ratio printed is the upload's
time over those 1.6 s (at most 0.3 is the goal). Each upload runs in a child interpreter: one
that patched the process as loading tavro.core does (`patch_all(ssl=False, thread=False)`), one
that did not. The SDK's own uploader (its four threads) is timed in the plain child for
comparison; it cannot run in the patched one.

    python bench/upload.py [--repeat 3]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from tests.fakes.ufile import FakeUFile  # noqa: E402

PARTS = 16
PART_DELAY = 0.1
BLOCK = 64 * 1024
SERIAL = PARTS * PART_DELAY

CHILD = textwrap.dedent("""
    import sys, time
    mode, which, path, key = sys.argv[1:5]
    if mode == "patched":
        from gevent import monkey
        monkey.patch_all(ssl=False, thread=False)
    if which == "sdk":
        from ufile.multipartuploadufile import MultipartUploadUFile
    else:
        from tavro.utils.multi_helper import MultipartUploadUFile
    start = time.perf_counter()
    status = MultipartUploadUFile("pub", "priv").uploadfile("space", key, path)[1].status_code
    print(status, time.perf_counter() - start)
""")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tavro-bench-")
    path = os.path.join(work, "model.bin")
    data = os.urandom(BLOCK * PARTS)
    with open(path, "wb") as f:
        f.write(data)

    fake = FakeUFile(keys={"pub": "priv"}, block_size=BLOCK)
    fake.delay("part", PART_DELAY)
    # Python's HTTP server writes a reply's headers and its body apart: with Nagle's algorithm on,
    # the body of a reply on a kept-alive connection (the finish's) waits for the client's
    # delayed ACK, some 40 ms, a pause of the fake's own that no upload could avoid.
    fake._httpd.RequestHandlerClass.disable_nagle_algorithm = True
    env = dict(os.environ, NO_PROXY="127.0.0.1", **fake.proxy_env())
    runs = [("patched", "tavro"), ("plain", "tavro"), ("plain", "sdk")]
    best = {run: float("inf") for run in runs}
    try:
        for n in range(args.repeat):
            for mode, which in runs:  # interleaved, so drifts hit every run alike
                key = "%s-%s-%d" % (mode, which, n)
                done = subprocess.run([sys.executable, "-c", CHILD, mode, which, path, key], env=env,
                                      capture_output=True, text=True, timeout=60)
                status, elapsed = done.stdout.split()
                assert status == "200" and fake.object("space", key) == data, done.stderr
                best[(mode, which)] = min(best[(mode, which)], float(elapsed))
    finally:
        fake.close()

    print("%d parts of %d KiB, each answered after %d ms; best of %d runs; floor one part at a "
          "time: %.1f s" % (PARTS, BLOCK // 1024, PART_DELAY * 1000, args.repeat, SERIAL))
    for mode, which in runs:
        label = {"tavro": "MultipartUploadUFile", "sdk": "the SDK's uploader"}[which]
        elapsed = best[(mode, which)]
        print("%-8s %-21s %.3f s   ratio to one at a time = %.2f" % (mode, label, elapsed, elapsed / SERIAL))


if __name__ == "__main__":
    main()
