"""Code archive speed against Python's zipfile.

Generates a tree of about 5,000 files (about 40 MB, with a few folders the archive rules leave
out: data, venv, .git, __pycache__) and packs it, in one run, with `tavro.utils.kev.compress_code`
and with a plain `zipfile` writer (stored members) walking the same tree with the same exclusions.
Checks that both archives hold the same member names with the same bytes, then prints the time
ratio (compress_code / zipfile; at most 0.18 is the goal).

    python bench/code_archive.py [--files 5000] [--mb 40] [--repeat 5]
"""

import argparse
import os
import random
import shutil
import tempfile
import time
import zipfile

WORDS = ("venv", "data", "__pycache__", ".idea", ".git")


def make_tree(root, files, total_mb):
    rng = random.Random(7)
    per_file = total_mb * 1024 * 1024 // files
    folders = [""] + ["pkg%d" % i for i in range(20)] + ["pkg%d/sub%d" % (i, j) for i in range(20) for j in range(5)]
    excluded = ["data", "venv/lib", ".git/objects", "pkg1/__pycache__"]
    for i in range(files):
        if i % 25 == 0:
            folder = excluded[i // 25 % len(excluded)]
        else:
            folder = rng.choice(folders)
        path = os.path.join(root, folder, "f%05d.py" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        size = max(1, int(rng.expovariate(1 / per_file)))
        with open(path, "wb") as f:
            f.write(os.urandom(size))


def python_zip(dir, zip_name, remove):
    pre_len = len(dir)
    with zipfile.ZipFile(zip_name, "w", zipfile.ZIP_STORED, strict_timestamps=False) as zf:
        for parent, dirnames, filenames in os.walk(dir):
            rel = parent[pre_len:]
            if any(w in rel for w in WORDS):
                continue
            for filename in filenames:
                if filename in remove:
                    continue
                pathfile = os.path.join(parent, filename)
                arcname = pathfile[pre_len:].strip(os.sep)
                zf.write(pathfile, arcname)


def contents(path):
    with zipfile.ZipFile(path) as z:
        return {i.filename: (i.date_time, z.read(i)) for i in z.infolist()}


def best(fns, repeat):
    """Best time of each function over `repeat` rounds, the functions taking turns in each round
    so that both meet the same load of the machine."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for fn, spent in zip(fns, times):
            start = time.perf_counter()
            fn()
            spent.append(time.perf_counter() - start)
    return [min(spent) for spent in times]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=5000)
    parser.add_argument("--mb", type=int, default=40)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    work = tempfile.mkdtemp()
    old_home = os.environ.get("HOME")
    os.environ["HOME"] = os.path.join(work, "home")
    try:
        import tavro.utils.kev as kev

        tree = os.path.join(work, "tree")
        make_tree(tree, args.files, args.mb)
        ours_zip = os.path.join(work, "ours.zip")
        theirs_zip = os.path.join(work, "theirs.zip")
        remove = list(kev.remove)
        ours, theirs = best([lambda: kev.compress_code(tree, ours_zip),
                             lambda: python_zip(tree, theirs_zip, remove)], args.repeat)
        a, b = contents(ours_zip), contents(theirs_zip)
        assert a == b, "archives differ"
        size = os.path.getsize(theirs_zip) / 1e6
        print("members: %d, archive: %.1f MB" % (len(a), size))
        print("compress_code: %.3f s, zipfile: %.3f s" % (ours, theirs))
        print("ratio compress_code / zipfile: %.2f (goal <= 0.18)" % (ours / theirs))
    finally:
        if old_home is None:
            os.environ.pop("HOME", None)
        else:
            os.environ["HOME"] = old_home
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
