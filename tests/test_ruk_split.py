"""Dataset split, folder helpers and packing of tavro.ruk.

Importing tavro.ruk asks the platform for storage keys, so the module runs in one child
interpreter per test module (HOME with a legacy token file, TAVRO_DOMAIN at the fake platform).
Each test sends it snippets to run: the child moves to the test's folder, runs the snippet with
`ruk` bound, and returns what it printed, the value it left in `result` and the error it raised.
The module's globals are restored after every snippet.
"""

import csv
import glob
import hashlib
import json
import os
import select
import subprocess
import sys
import zipfile

import pytest

from tests.fakes.http import FakeServer, Reply
from tests.fakes.storage import FakeStorage
from tests.zip_times import CHANGES_2024, ZONE, local_header_times, zip_time, zone  # noqa: F401 (a fixture)

_WORKER = r'''
import contextlib, io, json, os, sys, traceback
import tavro.ruk as ruk
from tavro.model import base
channel = sys.stdout
saved = dict(vars(ruk))
for line in sys.stdin:
    request = json.loads(line)
    os.chdir(request["cwd"])
    scope = {"ruk": ruk, "base": base, "os": os, **request["vars"]}
    out = io.StringIO()
    reply = {"error": None, "message": None, "result": None}
    try:
        with contextlib.redirect_stdout(out):
            exec(request["code"], scope)
        reply["result"] = scope.get("result")
    except BaseException as e:
        reply["error"] = type(e).__name__
        reply["message"] = str(e)
        reply["trace"] = traceback.format_exc()
    finally:
        for name in list(vars(ruk)):
            if name not in saved:
                delattr(ruk, name)
        for name, value in saved.items():
            setattr(ruk, name, value)
    reply["out"] = out.getvalue()
    channel.write(json.dumps(reply, default=repr) + "\n")
    channel.flush()
'''

# One worker runs the module's tests: they share the module's child interpreter (`ruk`).
pytestmark = pytest.mark.xdist_group("ruk-split")

SALT_ENV = "TAVRO_VALIDATION_NAME_SALT"


class Worker:
    def __init__(self, home, server):
        env = dict(os.environ)
        for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
            env.pop(name, None)
        env.update(HOME=str(home), TAVRO_DOMAIN=server.url, TAVRO_WEB_DOMAIN=server.url,
                   NO_PROXY="127.0.0.1,localhost", PYTHONIOENCODING="utf-8")
        self.proc = subprocess.Popen([sys.executable, "-c", _WORKER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=str(home),
                                     env=env, text=True, encoding="utf-8")

    def run(self, code, cwd=None, timeout=60, **variables):
        request = {"cwd": str(cwd or os.getcwd()), "code": code, "vars": variables}
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            self.proc.kill()
            raise AssertionError("the child interpreter did not answer in %s s" % timeout)
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("the child interpreter ended:\n" + self.proc.stderr.read())
        return Outcome(json.loads(line))

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Outcome:
    def __init__(self, reply):
        self.error = reply["error"]
        self.message = reply["message"]
        self.result = reply["result"]
        self.out = reply["out"]
        self.trace = reply.get("trace")

    @property
    def lines(self):
        return self.out.splitlines()

    def ok(self):
        assert self.error is None, self.trace
        return self


@pytest.fixture(scope="module")
def platform():
    server = FakeServer()
    FakeStorage(server)
    server.route("POST", "/save_new_datasets", Reply.json({"code": 200, "message": "ok"}))
    yield server
    server.close()


@pytest.fixture(scope="module")
def ruk(platform, tmp_path_factory):
    home = tmp_path_factory.mktemp("ruk-home")
    (home / ".tavro_tavro").write_text("device-token")
    worker = Worker(home, platform)
    first = worker.run("result = ruk.public_bucket", cwd=home)
    assert first.error is None, worker.proc.stderr.read() if worker.proc.poll() is not None else first.trace
    yield worker
    worker.close()


# -- fixtures ------------------------------------------------------------------------------------

COLUMNS = ["id", "label", "image"]


def write_csv(path, header, rows):
    with open(path, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f)
        writer.writerow(header)
        writer.writerows(rows)


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


@pytest.fixture
def dataset(tmp_path, work):
    """Two CSV files (12 + 9 rows) whose `image` column names tiny files, a helper file and
    dataset.json in the current folder."""
    folder = tmp_path / "ds"
    for sub in ("images/cat", "images/dog"):
        (folder / sub).mkdir(parents=True)
    rows = []
    for i in range(21):
        image = "images/%s/%02d.png" % ("cat" if i % 2 else "dog", i)
        (folder / image).write_bytes(b"png-%d" % i)
        rows.append([i, "L%d" % (i % 3), image])
    write_csv(folder / "a.csv", COLUMNS, rows[:12])
    write_csv(folder / "b.csv", COLUMNS, rows[12:])
    (folder / "labels.txt").write_text("L0 L1 L2")
    record = {"data_path": str(folder) + "/", "dataset_id": "ds-21"}
    (work / "dataset.json").write_text(json.dumps(record), encoding="utf-8")
    return folder


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def salt(ruk):
    return ruk.run("result = base.VALIDATION_NAME_SALT").ok().result


def ids(path):
    return [int(r["id"]) for r in read_csv(path)]


def entries(path):
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        assert {i.compress_type for i in z.infolist()} <= {zipfile.ZIP_STORED}
        return z.namelist()


def tree(folder):
    found = set()
    for root, _, files in os.walk(folder):
        for name in files:
            found.add(os.path.relpath(os.path.join(root, name), folder).replace(os.sep, "/"))
    return found


SPLIT = "ruk.dataset_split('dataset.json', *args, **kwargs)"


def split(ruk, *args, **kwargs):
    return ruk.run(SPLIT, args=list(args), kwargs=kwargs)


# -- the default split -------------------------------------------------------------------------

def test_default_split_writes_three_parts_and_archives(ruk, dataset, work):
    run = split(ruk, 0.1, columns=["image"], helpers=["labels.txt"], seed=5).ok()
    out = dataset / "output"
    train, validation, public = (ids(out / "train/train.csv"), ids(out / "validation/validation.csv"),
                                 ids(out / "public/train.csv"))

    # Every row once in training or validation; sizes are rounded up; the public part is drawn
    # from the training rows and stays in them.
    assert sorted(train + validation) == list(range(21))
    assert (len(train), len(validation), len(public)) == (16, 5, 2)
    assert set(public) <= set(train)

    # Each part folder holds its table, the helper and exactly the images its rows name.
    images = {i: "images/%s/%02d.png" % ("cat" if i % 2 else "dog", i) for i in range(21)}
    for part, table, rows in (("train", "train.csv", train), ("validation", "validation.csv", validation),
                              ("public", "train.csv", public)):
        expected = {table, "labels.txt"} | {images[i] for i in rows}
        assert tree(out / part) == expected
        for i in rows:
            assert (out / part / images[i]).read_bytes() == b"png-%d" % i
    # The archives: stored entries named relative to their folder, the folder's own files first.
    archives = {"train": "train.zip", "validation": md5("ds-21" + salt(ruk)) + ".zip",
                "public": "train_public.zip"}
    for part, archive in archives.items():
        names = entries(out / archive)
        assert set(names) == tree(out / part)
        assert [n for n in names if "/" not in n] == names[:2]
    assert sorted(os.listdir(out)) == sorted(["train", "validation", "public"] + list(archives.values()))

    d = str(dataset) + "/"
    moves = lambda rows, part: [line for i in rows for line in (d + images[i], "%soutput/%s/%s" % (
        d, part, os.path.dirname(images[i])))]
    assert run.lines == ([repr(glob.glob(d + "*.csv"))]
                         + ["split train dataset"] + moves(train, "train") + ["compress train to zip",
                         "split validation dataset"] + moves(validation, "validation")
                         + ["compress validation to zip", "validation name is " + md5("ds-21"),
                            "split public dataset"] + moves(public, "public") + ["compress public_train to zip"])
    assert not (work / ".tavro_all.csv").exists()


def test_validation_archive_is_the_one_registration_uploads(ruk, dataset, work):
    split(ruk, 0.1, seed=1).ok()
    run = ruk.run("sent = []\n"
                  "ruk.update_file = lambda path, data_id: sent.append(path)\n"
                  "ruk.upload_dataset_from_json('dataset.json')\n"
                  "result = sent").ok()
    uploaded = {os.path.basename(p) for p in run.result}
    assert uploaded == set(os.listdir(dataset / "output")) - {"train", "validation", "public"}


# -- split options -----------------------------------------------------------------------------

def test_seed_gives_the_same_parts_and_none_a_fresh_draw(ruk, dataset):
    def parts(seed):
        split(ruk, 0.2, seed=seed).ok()
        out = dataset / "output"
        return ids(out / "train/train.csv"), ids(out / "validation/validation.csv"), ids(out / "public/train.csv")

    assert parts(11) == parts(11)
    assert parts(11) != parts(12)
    assert parts(None) != parts(None)


def test_without_shuffle_parts_follow_file_order(ruk, dataset):
    run = ruk.run("import glob\nresult = glob.glob(ds + '*.csv')", ds=str(dataset) + "/").ok()
    merged = [i for name in run.result for i in ids(name)]
    split(ruk, 3, shuffle=False).ok()
    out = dataset / "output"
    assert ids(out / "train/train.csv") == merged[:16]
    assert ids(out / "validation/validation.csv") == merged[16:]
    assert ids(out / "public/train.csv") == merged[13:16]


@pytest.mark.parametrize("public_size, expected", [
    (0, 50), (0.0, 50), (0.1, 7), (0.5, 32), (9, 9),
])
def test_public_size(ruk, tmp_path, work, public_size, expected):
    folder = tmp_path / "big"
    folder.mkdir()
    write_csv(folder / "all.csv", ["id", "v"], [[i, i * 10] for i in range(80)])
    (work / "dataset.json").write_text(json.dumps({"data_path": str(folder) + "/", "dataset_id": "big"}))
    split(ruk, public_size, seed=2).ok()
    train = ids(folder / "output/train/train.csv")
    public = ids(folder / "output/public/train.csv")
    assert len(train) == 64 and len(public) == expected
    if public_size == 0:
        assert public == train[:50]
    else:
        assert set(public) <= set(train)


def test_public_size_zero_with_a_small_training_part_takes_all_of_it(ruk, dataset):
    split(ruk, 0, seed=4).ok()
    out = dataset / "output"
    assert ids(out / "public/train.csv") == ids(out / "train/train.csv")


@pytest.mark.parametrize("to_dir, folders, archives", [
    ("out", ["outtrain", "outvalidation", "outpublic"], ["outtrain.zip", "out{v}", "outtrain_public.zip"]),
    ("parts/", ["parts/train", "parts/validation", "parts/public"],
     ["parts/train.zip", "parts/{v}", "parts/train_public.zip"]),
])
def test_to_dir(ruk, dataset, to_dir, folders, archives):
    split(ruk, 0.1, to_dir=to_dir, seed=1).ok()
    v = md5("ds-21" + salt(ruk)) + ".zip"
    for name in folders:
        assert (dataset / name).is_dir()
    for name in archives:
        assert (dataset / name.format(v=v)).is_file()


@pytest.mark.parametrize("content", [b"", b"{not json", b"\xef\xbb\xbf{}"])
def test_record_that_is_not_json_prints_the_format_message(ruk, dataset, work, content):
    (work / "dataset.json").write_bytes(content)
    for code in (SPLIT, "ruk.dataset_split_customize('dataset.json', True, True, True)"):
        run = ruk.run(code, args=[0.1], kwargs={}).ok()
        assert run.lines == ["json文件格式错误，请检查后再运行"]
    assert not (dataset / "output").exists()


def test_no_csv_file_raises_before_any_folder(ruk, tmp_path, work):
    (tmp_path / "empty").mkdir()
    (work / "dataset.json").write_text(json.dumps({"data_path": str(tmp_path / "empty") + "/", "dataset_id": "x"}))
    run = split(ruk, 0.1)
    assert run.error == "FileNotFoundError"
    assert run.lines == ["[]"]
    assert os.listdir(tmp_path / "empty") == []


# -- merging by column name ------------------------------------------------------------------------

def test_files_with_columns_in_another_order_are_merged_by_name(ruk, dataset):
    rows = read_csv(dataset / "b.csv")
    write_csv(dataset / "b.csv", ["image", "id", "label"], [[r["image"], r["id"], r["label"]] for r in rows])
    split(ruk, 0.1, seed=3).ok()
    out = dataset / "output"
    merged = read_csv(out / "train/train.csv") + read_csv(out / "validation/validation.csv")
    assert list(merged[0]) == COLUMNS
    for row in merged:
        i = int(row["id"])
        assert row["id"] == str(i)  # integers stay integers
        assert row["label"] == "L%d" % (i % 3)
        assert row["image"].endswith("%02d.png" % i)


@pytest.mark.parametrize("header", [["id", "label"], ["id", "label", "picture"], ["id", "label", "image", "x"]])
def test_files_with_another_set_of_columns_are_refused_before_writing(ruk, dataset, work, header):
    write_csv(dataset / "b.csv", header, [list(range(len(header)))])
    run = split(ruk, 0.1, columns=["image"])
    assert run.error == "ValueError"
    assert "b.csv" in run.message
    assert not (dataset / "output").exists()
    assert not (work / ".tavro_all.csv").exists()


def file_round_trip(folder, work):
    """The merged table as writing every CSV file's table, in listing order and under the first
    file's columns, into one CSV file and reading that back gives it, as CSV lines."""
    import pandas as pd
    tables = [pd.read_csv(name) for name in glob.glob(str(folder) + "/*.csv")]
    merged = work / "reference.csv"
    for i, table in enumerate(tables):
        table[list(tables[0].columns)].to_csv(merged, mode="a", index=False, header=i == 0)
    return pd.read_csv(merged).to_csv(index=False).splitlines()


@pytest.mark.parametrize("a, b", [
    ("k,v\n1,True\n2,False\n", "k,v\n3,1\n4,0\n"),                          # booleans beside 1 and 0
    ("k,v\n1,1.5\n2,\n", "k,v\n3,True\n4,False\n"),                         # floats and a gap beside booleans
    ("k,v\n1,-1\n2,5\n", "k,v\n3,18446744073709551615\n4,7\n"),             # int64 beside uint64
    ("k,v\n1,001\n2,002\n", "k,v\n3,x\n4,y\n"),                             # numeric-looking texts in one file
    ("k,v\n1,10\n2,20\n", "k,v\n3,\n4,5\n"),                                # a gap in one file
    ("k,v\n1,0.1\n2,10\n", "k,v\n3,0.30000000000000004\n4,1e300\n"),        # floats
    ("k,v,w\n1,10,a\n2,20,\n", "k,w,v\n3,\"c,d\",5\n4,e,6\n"),            # another column order
])
def test_merged_table_is_the_one_a_csv_file_gives(ruk, tmp_path, work, a, b):
    folder = tmp_path / "mixed"
    folder.mkdir()
    (folder / "a.csv").write_text(a)
    (folder / "b.csv").write_text(b)
    (work / "dataset.json").write_text(json.dumps({"data_path": str(folder) + "/", "dataset_id": "m"}))
    split(ruk, 1, validation_size=1, shuffle=False).ok()
    out = folder / "output"
    lines = (out / "train/train.csv").read_text().splitlines() + \
        (out / "validation/validation.csv").read_text().splitlines()[1:]
    assert lines == file_round_trip(folder, work)
    assert not (work / ".tavro_all.csv").exists()


def test_path_cells_numeric_in_one_file_are_paths(ruk, tmp_path, work):
    folder = tmp_path / "plain"
    (folder / "x").mkdir(parents=True)
    for name in ("1001", "1002", "x/1003", "x/1004"):
        (folder / name).write_text(name)
    (folder / "a.csv").write_text("k,image\n1,1001\n2,1002\n")
    (folder / "b.csv").write_text("k,image\n3,x/1003\n4,x/1004\n")
    (work / "dataset.json").write_text(json.dumps({"data_path": str(folder) + "/", "dataset_id": "p"}))
    split(ruk, 1, columns=["image"], validation_size=1, shuffle=False).ok()
    out = folder / "output"
    assert tree(out / "train") == {"train.csv", "1001", "1002", "x/1003"}
    assert tree(out / "validation") == {"validation.csv", "x/1004"}


def test_a_stale_merged_file_is_removed(ruk, dataset, work):
    (work / ".tavro_all.csv").write_text("id,label,image\n999,x,y\n")
    split(ruk, 0.1, seed=1).ok()
    out = dataset / "output"
    assert 999 not in ids(out / "train/train.csv") + ids(out / "validation/validation.csv")
    assert not (work / ".tavro_all.csv").exists()


# -- part folders are emptied --------------------------------------------------------------------

def test_second_split_replaces_the_parts_of_the_first(ruk, dataset):
    split(ruk, 0.2, columns=["image"], seed=1).ok()
    out = dataset / "output"
    (out / "train/stray.txt").write_text("old")
    (out / "public/old").mkdir()
    (out / "notes.txt").write_text("mine")
    split(ruk, 0.2, columns=["image"], seed=2).ok()
    for part, archive in (("train", "train.zip"), ("public", "train_public.zip")):
        names = set(entries(out / archive))
        rows = ids(out / part / "train.csv")
        assert names == {"train.csv"} | {"images/%s/%02d.png" % ("cat" if i % 2 else "dog", i) for i in rows}
    validation = set(ids(out / "validation/validation.csv"))
    assert not validation & set(ids(out / "train/train.csv"))
    assert (out / "notes.txt").read_text() == "mine"


def test_output_folder_that_would_hold_the_dataset_is_refused(ruk, tmp_path, work):
    folder = tmp_path / "data" / "train"
    folder.mkdir(parents=True)
    write_csv(folder / "a.csv", ["id"], [[i] for i in range(10)])
    (work / "dataset.json").write_text(json.dumps({"data_path": str(folder) + "/", "dataset_id": "x"}))
    run = split(ruk, 0.1, to_dir="../")
    assert run.error == "ValueError"
    assert os.listdir(folder) == ["a.csv"]


@pytest.mark.parametrize("columns, helpers", [(["image"], None), (None, ["train/images/cat/01.png"])])
def test_part_folder_holding_dataset_files_is_not_emptied(ruk, dataset, columns, helpers):
    # With to_dir "./" the part folders are the dataset's own train/, validation/, public/.
    (dataset / "train").mkdir()
    (dataset / "images").rename(dataset / "train/images")
    for name in ("a.csv", "b.csv"):
        rows = read_csv(dataset / name)
        write_csv(dataset / name, COLUMNS, [[r["id"], r["label"], "train/" + r["image"]] for r in rows])
    before = tree(dataset / "train")
    run = split(ruk, 0.1, columns=columns, helpers=helpers, to_dir="./", seed=1)
    assert run.error == "ValueError" and "train" in run.message
    assert tree(dataset / "train") == before


# -- path cells stay inside the dataset folder ------------------------------------------------------

@pytest.mark.parametrize("cell", ["/etc/hostname", "../outside.png", "images/../../outside.png", "images/.."])
def test_path_cells_outside_the_dataset_are_refused_before_any_copy(ruk, dataset, work, tmp_path, cell):
    (tmp_path / "outside.png").write_bytes(b"secret")
    rows = read_csv(dataset / "b.csv")
    write_csv(dataset / "b.csv", COLUMNS, [[r["id"], r["label"], r["image"]] for r in rows[:-1]] + [[99, "L0", cell]])
    run = split(ruk, 0.1, columns=["image"], seed=1)
    assert run.error == "ValueError" and repr(cell) in run.message
    assert not (dataset / "output").exists()

    move = ruk.run("import pandas as pd\n"
                   "df = pd.DataFrame({'p': ['images/cat/01.png', cell]})\n"
                   "ruk.dataset_move(src, df, ['p'], dst)", cell=cell, src=str(dataset) + "/",
                   dst=str(work / "to") + "/")
    assert move.error == "ValueError"
    assert move.out == "" and not (work / "to").exists()


@pytest.mark.parametrize("code, error", [
    ("ruk.dataset_move(src, pd.DataFrame({'p': ['images/cat/01.png', float('nan')]}), ['p'], dst)", "TypeError"),
    ("ruk.dataset_move(src, pd.DataFrame({'p': ['images/cat/01.png']}), ['q'], dst)", "KeyError"),
    ("ruk.dataset_move(src, pd.DataFrame({'p': ['images/cat/01.png']}), None, dst)", "TypeError"),
    ("ruk.dataset_move(src, pd.DataFrame({'p': ['images/cat/01.png']}), ['p'])", "TypeError"),
    ("ruk.dataset_move(src, pd.DataFrame({'p': ['images/cat/01.png', 'images/none.png']}), ['p'], dst)",
     "FileNotFoundError"),
])
def test_dataset_move_errors(ruk, dataset, work, code, error):
    run = ruk.run("import pandas as pd\n" + code, src=str(dataset) + "/", dst=str(work / "to") + "/")
    assert run.error == error
    if error == "FileNotFoundError":  # checked cells are copied in order until the missing one
        assert (work / "to/images/cat/01.png").read_bytes() == b"png-1"
        assert run.lines[-2:] == [str(dataset) + "/images/none.png", str(work / "to") + "/images"]
    else:
        assert run.out == "" and not (work / "to").exists()


def test_dataset_move_copies_row_by_row_and_keeps_sources(ruk, dataset, work):
    run = ruk.run("import pandas as pd\n"
                  "df = pd.DataFrame({'a': ['images/cat/01.png', 'labels.txt'], 'b': ['images/dog/00.png'] * 2})\n"
                  "ruk.dataset_move(src, df, ['b', 'a'], dst)\n"
                  "ruk.dataset_move(src, df.iloc[0:0], None)",
                  src=str(dataset) + "/", dst=str(work / "to") + "/").ok()
    s, t = str(dataset) + "/", str(work / "to") + "/"
    assert run.lines == [s + "images/dog/00.png", t + "images/dog", s + "images/cat/01.png", t + "images/cat",
                         s + "images/dog/00.png", t + "images/dog", s + "labels.txt", t]
    assert tree(work / "to") == {"images/dog/00.png", "images/cat/01.png", "labels.txt"}
    assert (dataset / "images/cat/01.png").exists()


# -- folder and file helpers ----------------------------------------------------------------------------

@pytest.mark.parametrize("code, made", [
    ("ruk.make_dir('out/'); ruk.make_dir('out/')", ["out", "out/train", "out/validation", "out/public"]),
    ("ruk.make_dir('out')", ["outtrain", "outvalidation", "outpublic"]),
    ("ruk.make_dir_ch('x/')", ["x", "x/训练集", "x/评估数据集", "x/测试集"]),
])
def test_make_dir(ruk, work, code, made):
    ruk.run(code).ok()
    found = [os.path.relpath(os.path.join(r, d), work) for r, ds, _ in os.walk(work) for d in ds]
    assert sorted(found) == sorted(made)


def test_file_helpers(ruk, dataset, work):
    (work / "gone.txt").write_text("x")
    (work / "to").mkdir()
    run = ruk.run("ruk.del_file('gone.txt'); ruk.del_file('missing.txt')\n"
                  "ruk.helper_move(None, '/nonexistent', '/nonexistent')\n"
                  "ruk.helper_move(['labels.txt', 'images/cat/01.png'], src, 'to')\n"
                  "ruk.copy(src + 'labels.txt', 'copy.txt')\n"
                  "result = [ruk.del_file.__name__]", src=str(dataset) + "/").ok()
    assert run.out == ""
    assert not (work / "gone.txt").exists()
    assert sorted(os.listdir(work / "to")) == ["01.png", "labels.txt"]
    assert (work / "copy.txt").read_text() == "L0 L1 L2"
    assert (dataset / "labels.txt").exists()

    for code, error in (("ruk.del_file('to')", "IsADirectoryError"),
                        ("ruk.del_file(file='x')", "TypeError"),
                        ("ruk.make_dir(dir='x/')", "TypeError"),
                        ("ruk.make_dir(3)", "TypeError"),
                        ("ruk.helper_move(['nope.txt'], src, 'to')", "FileNotFoundError")):
        assert ruk.run(code, src=str(dataset) + "/").error == error, code


# -- packing -------------------------------------------------------------------------------------------

@pytest.fixture
def part(work):
    """A part folder data/train/ with a table, a dot file, a subfolder and an empty subfolder."""
    folder = work / "data" / "train"
    (folder / "images" / "cat").mkdir(parents=True)
    (folder / "empty").mkdir()
    (folder / "train.csv").write_text("a\n1\n")
    (folder / ".hidden").write_text("h")
    (folder / "images" / "cat" / "001.jpg").write_bytes(b"\xff\xd8jpg")
    return folder


@pytest.mark.parametrize("args, expected", [
    (("data/train/", "train", "t.zip"), ["train.csv", ".hidden", "images/cat/001.jpg"]),
    (("./data/train", "train", "t.zip"), ["train.csv", ".hidden", "images/cat/001.jpg"]),
    (("data/train/images/", "images", "t.zip"), ["cat/001.jpg"]),
    (("data/", "data", "t.zip"), ["train/train.csv", "train/.hidden", "train/images/cat/001.jpg"]),
    (("data/train/", "other", "t.zip"), ["train.csv", ".hidden", "images/cat/001.jpg"]),
    (("./data/train/train.csv", "train", "t.zip"), ["data/train/train.csv"]),
    (("data/../data/train/train.csv", "x", "t.zip"), ["data/train/train.csv"]),
    (("data/train/", "train", "train.csv"), [".hidden", "images/cat/001.jpg"]),
    (("data/train/", "train", "data/train/inside.zip"), ["train.csv", ".hidden", "images/cat/001.jpg"]),
])
def test_compress_file_entry_names(ruk, part, work, args, expected):
    ruk.run("ruk.compress_file(*args)", args=list(args)).ok()
    names = entries(work / args[2])
    assert sorted(names) == sorted(expected)
    # Top-down: a folder's own files come before those of its subfolders.
    for i, a in enumerate(names):
        for b in names[i + 1:]:
            assert not os.path.dirname(a).startswith(os.path.dirname(b)) or \
                os.path.dirname(a) == os.path.dirname(b), names


def test_compress_file_in_a_folder_named_like_the_part(ruk, work):
    folder = work / "training" / "train"
    folder.mkdir(parents=True)
    (folder / "train.csv").write_text("a\n")
    ruk.run("ruk.compress_file('training/train/', 'train', 'training/train.zip')").ok()
    assert entries(work / "training/train.zip") == ["train.csv"]


def test_compress_file_keeps_bytes_time_and_mode(ruk, work):
    folder = work / "big"
    folder.mkdir()
    data = os.urandom(3 * 1024 * 1024 + 17)
    (folder / "blob.bin").write_bytes(data)
    (folder / "run.sh").write_text("#!/bin/sh\n")
    os.chmod(folder / "run.sh", 0o754)
    os.utime(folder / "run.sh", (1_700_000_000, 1_700_000_000))
    ruk.run("ruk.compress_file('big/', 'big', 'big.zip')").ok()
    with zipfile.ZipFile(work / "big.zip") as z:
        assert z.read("blob.bin") == data
        info = z.getinfo("run.sh")
        assert (info.external_attr >> 16) & 0o777 == 0o754
        import time
        assert info.date_time == time.localtime(1_700_000_000)[:6]


PACKED_IN_ZONE = """
import time
before = os.environ.get("TZ")
os.environ["TZ"] = zone
time.tzset()
try:
    ruk.compress_file("ds/", "ds", "ds.zip")
finally:
    if before is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = before
    time.tzset()
"""


def test_compress_file_times_are_local_across_daylight_saving(ruk, work, zone):
    folder = work / "ds"
    (folder / "z").mkdir(parents=True)
    for i, seconds in enumerate([c + d for c in CHANGES_2024 for d in (-3601, -1, 0, 3599)]):
        path = folder / ("f%d.csv" % i)
        path.write_text("id\n%d\n" % i)
        os.utime(path, (seconds, seconds))
    # Outgrows the writer's buffer: its header goes out before its time is known.
    (folder / "z" / "big.bin").write_bytes(os.urandom(5 << 20))
    os.utime(folder / "z" / "big.bin", (CHANGES_2024[0] - 1, CHANGES_2024[0] - 1))
    expected = {str(p.relative_to(folder)): zip_time(p.stat().st_mtime) for p in folder.rglob("*") if p.is_file()}
    ruk.run(PACKED_IN_ZONE, zone=ZONE).ok()
    with zipfile.ZipFile(work / "ds.zip") as z:
        assert {i.filename: i.date_time for i in z.infolist()} == expected
    assert local_header_times(work / "ds.zip") == expected


def test_compress_file_missing_folder_keeps_the_old_archive(ruk, work):
    (work / "t.zip").write_bytes(b"old archive")
    run = ruk.run("ruk.compress_file('nothing/', 'nothing', 't.zip')")
    assert run.error == "FileNotFoundError"
    assert (work / "t.zip").read_bytes() == b"old archive"


def test_compress_file_refuses_to_pack_a_file_into_itself(ruk, part, work):
    run = ruk.run("ruk.compress_file('data/train/train.csv', 'train', './data/train/train.csv')")
    assert run.error == "ValueError"
    assert (part / "train.csv").read_text() == "a\n1\n"


def test_compress_file_replaces_an_existing_archive(ruk, part, work):
    with zipfile.ZipFile(work / "t.zip", "w") as z:
        z.writestr("stale.txt", "x")
    ruk.run("ruk.compress_file('data/train/', 'train', 't.zip')").ok()
    assert "stale.txt" not in entries(work / "t.zip")


@pytest.fixture
def parts(work):
    """A hand-made dataset folder with the three part folders."""
    folder = work / "hand"
    for name in ("train", "validation", "public"):
        (folder / name).mkdir(parents=True)
        (folder / name / (name + ".csv")).write_text("a\n1\n")
    (work / "dataset.json").write_text(json.dumps({"data_path": "hand/", "dataset_id": "h-1"}))
    return folder


@pytest.mark.parametrize("flags, lines, archives", [
    ((False, False, False), [], []),
    ((True, True, True), ["train", "validation", "public_train"], ["train.zip", "{v}", "train_public.zip"]),
    ((0, "yes", None), ["public_train"], ["train_public.zip"]),
    ((1, [], [1]), ["train", "validation"], ["train.zip", "{v}"]),
])
def test_dataset_split_customize_flags(ruk, parts, flags, lines, archives):
    run = ruk.run("ruk.dataset_split_customize('dataset.json', *flags)", flags=list(flags)).ok()
    assert run.lines == ["compress %s to zip" % name for name in lines]
    v = md5("h-1" + salt(ruk)) + ".zip"
    written = sorted(n for n in os.listdir(parts) if n.endswith(".zip"))
    assert written == sorted(a.format(v=v) for a in archives)
    for name in written:
        base = {"train.zip": "train", v: "validation", "train_public.zip": "public"}[name]
        assert entries(parts / name) == [base + ".csv"]


def test_dataset_split_customize_stops_at_a_missing_part_folder(ruk, parts, work):
    import shutil
    shutil.rmtree(parts / "validation")
    v = md5("h-1" + salt(ruk)) + ".zip"
    (parts / v).write_bytes(b"old validation archive")
    run = ruk.run("ruk.dataset_split_customize('dataset.json', True, True, True)")
    assert run.error == "FileNotFoundError"
    assert run.lines == ["compress train to zip", "compress validation to zip"]
    assert entries(parts / "train.zip") == ["train.csv"]
    assert (parts / v).read_bytes() == b"old validation archive"
    assert not (parts / "train_public.zip").exists()


def test_dataset_split_customize_record_errors(ruk, work):
    (work / "dataset.json").write_text(json.dumps({"dataset_id": "x"}))
    assert ruk.run("ruk.dataset_split_customize('dataset.json', False, False, False)").error == "KeyError"
    (work / "dataset.json").write_text(json.dumps({"data_path": "hand/"}))
    run = ruk.run("ruk.dataset_split_customize('dataset.json', False, False, True)")
    assert run.error == "KeyError" and run.lines == ["compress validation to zip"]
    assert ruk.run("ruk.dataset_split_customize('missing.json', 1, 1, 1)").error == "FileNotFoundError"
