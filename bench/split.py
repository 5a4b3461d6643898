"""Dataset split speed against the same work written plainly with pandas and scikit-learn.

Makes a dataset folder of two CSV files of 100,000 rows and 10 columns each (no path columns)
and, in one run, times `tavro.ruk.dataset_split` on it against a plain floor: read both files with
pandas, concatenate them, two `train_test_split` calls, write the three part tables and pack each
part folder as a stored zip archive with `zipfile`. Each run happens in a child interpreter of its
own, so its peak memory (the child's maximum resident size) is measured alone; the time counts
the work only, not the imports. Prints the time ratio (split / floor; at most 1.3 is the goal)
and the peak memory of both beside it.

With --mixed, one column holds whole numbers in the first file and texts in the second: the
split then merges through its CSV file on disk (.tavro_all.csv) instead of in memory.

Importing `tavro.ruk` asks the platform for storage keys; the benchmark answers that request from
a small local server on 127.0.0.1.

    python bench/split.py [--rows 100000] [--repeat 3] [--mixed]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PUBLIC_SIZE = 0.1
VALIDATION_SIZE = 0.2
SEED = 7


def make_dataset(folder, rows, mixed=False):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(1)
    os.makedirs(folder, exist_ok=True)
    for part in ("a", "b"):
        table = pd.DataFrame({
            "c%d" % i: (rng.integers(0, 1_000_000, rows) if i % 2 else rng.random(rows).round(6))
            for i in range(10)})
        if mixed and part == "b":
            table["c1"] = ["t%d" % v for v in table["c1"]]
        table.to_csv(os.path.join(folder, part + ".csv"), index=False)


def serve_store_info():
    body = json.dumps({"code": 200, "message": "ok",
                       "data": {"public_bucket": "b", "public_key": "k", "private_key": "s",
                                "downloadsuffix": ".example.invalid"}}).encode()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# -- the two contenders, each run in a child interpreter ----------------------------------------

def run_tavro(dataset, work):
    import time

    import tavro.ruk as ruk

    record = os.path.join(work, "dataset.json")
    with open(record, "w", encoding="utf-8") as f:
        json.dump({"data_path": dataset + "/", "dataset_id": "bench"}, f)
    os.chdir(work)
    with open(os.devnull, "w") as quiet:
        stdout, sys.stdout = sys.stdout, quiet
        try:
            start = time.perf_counter()
            ruk.dataset_split(record, PUBLIC_SIZE, to_dir="out_tavro/", validation_size=VALIDATION_SIZE,
                              seed=SEED)
            return time.perf_counter() - start
        finally:
            sys.stdout = stdout


def run_plain(dataset, work):
    import glob
    import time
    import zipfile

    import pandas as pd
    from sklearn.model_selection import train_test_split

    def pack(folder, archive):
        with zipfile.ZipFile(archive, "w") as z:
            for root, _, files in os.walk(folder):
                for name in files:
                    path = os.path.join(root, name)
                    z.write(path, os.path.relpath(path, folder))

    start = time.perf_counter()
    tables = [pd.read_csv(p) for p in glob.glob(os.path.join(dataset, "*.csv"))]
    merged = pd.concat(tables, ignore_index=True)
    del tables
    train, validation = train_test_split(merged, test_size=VALIDATION_SIZE, random_state=SEED)
    del merged
    _, public = train_test_split(train, test_size=PUBLIC_SIZE, random_state=SEED)
    out = os.path.join(dataset, "out_plain")
    for name, table, csv in (("train", train, "train.csv"), ("validation", validation, "validation.csv"),
                             ("public", public, "train.csv")):
        folder = os.path.join(out, name)
        os.makedirs(folder, exist_ok=True)
        table.to_csv(os.path.join(folder, csv), index=False)
        pack(folder, os.path.join(out, name + ".zip"))
    return time.perf_counter() - start


def child(which, dataset, work):
    import resource

    seconds = (run_tavro if which == "tavro" else run_plain)(dataset, work)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB on Linux
    print(json.dumps({"seconds": seconds, "peak_mib": peak / 1024.0}))


def measure(which, dataset, work, env):
    out = subprocess.run([sys.executable, __file__, "--child", which, dataset, work], env=env,
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        sys.exit("%s run failed:\n%s" % (which, out.stderr))
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--mixed", action="store_true")
    parser.add_argument("--child", nargs=3, metavar=("WHICH", "DATASET", "WORK"))
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return

    server = serve_store_info()
    with tempfile.TemporaryDirectory() as tmp:
        dataset = os.path.join(tmp, "dataset")
        work = os.path.join(tmp, "work")
        home = os.path.join(tmp, "home")
        for folder in (work, home):
            os.makedirs(folder)
        with open(os.path.join(home, ".tavro_tavro"), "w") as f:
            f.write("bench-token")
        make_dataset(dataset, args.rows, args.mixed)
        env = dict(os.environ, HOME=home, TAVRO_DOMAIN="http://127.0.0.1:%d" % server.server_address[1],
                   NO_PROXY="127.0.0.1")
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(name, None)

        best = {"tavro": None, "plain": None}
        for _ in range(args.repeat):
            for which in ("plain", "tavro"):
                result = measure(which, dataset, work, env)
                if best[which] is None or result["seconds"] < best[which]["seconds"]:
                    best[which] = result
    server.shutdown()

    tavro, plain = best["tavro"], best["plain"]
    print("dataset_split of 2 x %d rows x 10 columns%s, best of %d"
          % (args.rows, ", one column mixed" if args.mixed else "", args.repeat))
    print("  dataset_split : %.3f s   peak memory %.0f MiB" % (tavro["seconds"], tavro["peak_mib"]))
    print("  plain floor   : %.3f s   peak memory %.0f MiB" % (plain["seconds"], plain["peak_mib"]))
    print("  ratio (split / floor): %.2f   (goal: at most 1.30)" % (tavro["seconds"] / plain["seconds"]))


if __name__ == "__main__":
    main()
