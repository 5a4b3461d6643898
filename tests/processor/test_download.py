"""tavro.processor.download: unpackers, progress display, MD5 names and the three fetchers."""

import bz2
import hashlib
import io
import os
import pathlib
import stat
import sys
import tarfile
import time
import zipfile

import pytest
import requests

import tavro.processor.download as dl
from tests.fakes.http import Reply


# --------------------------------------------------------------------------------------------
# Archive builders (everything made here, in memory or in tmp_path)

def tar_bytes(members, mode="w"):
    """members: list of (TarInfo fields dict, data bytes or None)."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode=mode) as archive:
        for fields, data in members:
            info = tarfile.TarInfo(fields.pop("name"))
            for key, value in fields.items():
                setattr(info, key, value)
            if data is not None:
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))
            else:
                archive.addfile(info)
    return buffer.getvalue()


def reg(name, data=b"", **fields):
    return (dict(name=name, type=tarfile.REGTYPE, **fields), data)


def folder(name, **fields):
    return (dict(name=name, type=tarfile.DIRTYPE, **fields), None)


def symlink(name, target):
    return (dict(name=name, type=tarfile.SYMTYPE, linkname=target), None)


def hardlink(name, target, **fields):
    return (dict(name=name, type=tarfile.LNKTYPE, linkname=target, **fields), None)


def zip_bytes(entries):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data in entries:
            archive.writestr(zipfile.ZipInfo(name), data)
    return buffer.getvalue()


def put(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def tree(root):
    """Every path under root (relative, '/'-separated), links not followed."""
    found = []
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(base, name), root).replace(os.sep, "/"))
    return sorted(found)


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def cache_dir(home, key):
    return home / ".tavro" / "cache" / md5(key)


# --------------------------------------------------------------------------------------------
# un_tar

@pytest.mark.parametrize("mode", ["w", "w:gz", "w:bz2", "w:xz"])
def test_un_tar_unpacks_every_compression_alike(tmp_path, mode):
    stamp = 1_500_000_000
    archive = put(tmp_path / "a.bin", tar_bytes([
        folder("d", mode=0o750, mtime=stamp),
        reg("d/a.txt", b"alpha", mode=0o640, mtime=stamp),
        reg("top.txt", b"top", mode=0o600, mtime=stamp),
        symlink("d/to_a", "a.txt"),
        hardlink("again.txt", "d/a.txt", mode=0o640, mtime=stamp),
    ], mode))
    before = archive.read_bytes()
    dest = tmp_path / "out" / "deep"
    dl.un_tar(str(archive), str(dest))
    assert tree(dest) == ["again.txt", "d", "d/a.txt", "d/to_a", "top.txt"]
    assert (dest / "d/a.txt").read_bytes() == b"alpha"
    assert (dest / "again.txt").read_bytes() == b"alpha"
    assert os.readlink(dest / "d/to_a") == "a.txt"
    assert stat.S_IMODE(os.stat(dest / "d/a.txt").st_mode) == 0o640
    assert stat.S_IMODE(os.stat(dest / "d").st_mode) == 0o750
    assert os.stat(dest / "top.txt").st_mtime == stamp
    assert os.stat(dest / "d").st_mtime == stamp
    assert archive.read_bytes() == before


def test_un_tar_clears_special_mode_bits_and_never_applies_owners(tmp_path):
    archive = put(tmp_path / "a.tar", tar_bytes([
        reg("run", b"#!", mode=0o6755, uid=4321, gid=4321),
        folder("shared", mode=0o1777),
    ]))
    dest = tmp_path / "out"
    dl.un_tar(str(archive), str(dest))
    assert stat.S_IMODE(os.stat(dest / "run").st_mode) == 0o755
    assert stat.S_IMODE(os.stat(dest / "shared").st_mode) == 0o777
    assert os.stat(dest / "run").st_uid == os.getuid()


def test_un_tar_replaces_existing_file(tmp_path):
    archive = put(tmp_path / "a.tar", tar_bytes([reg("f", b"new")]))
    dest = tmp_path / "out"
    put(dest / "f", b"old and longer")
    dl.un_tar(str(archive), str(dest))
    assert (dest / "f").read_bytes() == b"new"


def test_un_tar_of_empty_tar_creates_nothing(tmp_path):
    archive = put(tmp_path / "e.tar", tar_bytes([]))
    dl.un_tar(str(archive), str(tmp_path / "missing"))
    assert not (tmp_path / "missing").exists()


@pytest.mark.parametrize("content, error", [
    (None, FileNotFoundError),
    (zip_bytes([("a", b"1")]), tarfile.ReadError),
])
def test_un_tar_rejects_missing_or_foreign_file(tmp_path, content, error):
    archive = tmp_path / "a.tar"
    if content is not None:
        archive.write_bytes(content)
    with pytest.raises(error):
        dl.un_tar(str(archive), str(tmp_path / "out"))
    assert not (tmp_path / "out").exists()


def test_un_tar_cut_off_archive_raises_and_keeps_earlier_members(tmp_path):
    data = tar_bytes([reg("first", b"1" * 600), reg("second", os.urandom(200_000))], "w:gz")
    archive = put(tmp_path / "a.tgz", data[: len(data) // 2])
    with pytest.raises((tarfile.TarError, EOFError, OSError)):
        dl.un_tar(str(archive), str(tmp_path / "out"))
    assert (tmp_path / "out/first").read_bytes() == b"1" * 600


def hostile_cases(box):
    outside = str(box / "outside.txt")
    return {
        "dot-dot name": [reg("ok", b"1"), reg("../outside.txt", b"x")],
        "absolute name": [reg("ok", b"1"), reg(outside, b"x")],
        "symlink out": [reg("ok", b"1"), symlink("esc", "../")],
        "absolute symlink": [reg("ok", b"1"), symlink("esc", str(box))],
        "hardlink out": [reg("ok", b"1"), hardlink("esc", "../outside.txt")],
        "write through planted link": [reg("ok", b"1"), symlink("esc", "../"),
                                       reg("esc/outside.txt", b"x")],
        # each link stays inside when it is made; together they lead out
        "planted link chain": [reg("ok", b"1"), symlink("x", "y/.."), symlink("y", "."),
                               reg("x/outside.txt", b"x")],
        # a folder made through a link that a later member points elsewhere: its mode and times,
        # applied at the end, must not reach what the path then leads to
        "folder through a replaced link": [reg("ok", b"1"), folder("a/b"), symlink("x", "a/b"),
                                           symlink("y", "x/.."),
                                           folder("y/outside.txt", mode=0o777, mtime=12345),
                                           symlink("x", ".")],
        # links that each stay inside when made, but lead out once a later link is made ...
        "link led out by a later link": [reg("ok", b"1"), symlink("y", "x/.."), symlink("x", ".")],
        # ... or replaced
        "link led out by a replaced link": [reg("ok", b"1"), folder("a/b"), symlink("x", "a/b"),
                                            symlink("y", "x/.."), symlink("x", ".")],
        "character device": [reg("ok", b"1"), (dict(name="dev", type=tarfile.CHRTYPE,
                                                     devmajor=1, devminor=3), None)],
        "block device": [reg("ok", b"1"), (dict(name="blk", type=tarfile.BLKTYPE,
                                                devmajor=7, devminor=0), None)],
        "fifo": [reg("ok", b"1"), (dict(name="pipe", type=tarfile.FIFOTYPE), None)],
    }


@pytest.mark.parametrize("case", list(hostile_cases(pathlib.Path("box"))))
def test_un_tar_refuses_hostile_member_and_writes_nothing_outside(tmp_path, case):
    box = tmp_path / "box"
    box.mkdir()
    (box / "outside.txt").write_bytes(b"keep")
    os.chmod(box / "outside.txt", 0o600)
    before = os.stat(box / "outside.txt")
    archive = put(tmp_path / "a.tar", tar_bytes(hostile_cases(box)[case]))
    dest = box / "dest"
    with pytest.raises(tarfile.TarError):
        dl.un_tar(str(archive), str(dest))
    assert sorted(os.listdir(box)) == ["dest", "outside.txt"]
    assert (box / "outside.txt").read_bytes() == b"keep"
    after = os.stat(box / "outside.txt")
    assert (after.st_mode, after.st_mtime_ns) == (before.st_mode, before.st_mtime_ns)
    assert (dest / "ok").read_bytes() == b"1"  # members before the refused one stay
    assert not (dest / "dev").exists() and not (dest / "pipe").exists()
    assert not (dest / "blk").exists()
    assert links_leading_out(dest) == []


def links_leading_out(dest):
    real = os.path.realpath(dest)
    found = []
    for base, dirs, files in os.walk(dest):
        for name in dirs + files:
            path = os.path.join(base, name)
            if os.path.islink(path) and os.path.commonpath([real, os.path.realpath(path)]) != real:
                found.append(os.path.relpath(path, dest))
    return found


def test_un_tar_removes_a_link_that_the_next_archive_leads_out(tmp_path):
    box = tmp_path / "box"
    dest = box / "dest"
    first = put(tmp_path / "1.tar", tar_bytes([symlink("y", "x/..")]))
    dl.un_tar(str(first), str(dest))  # y leads to dest itself while x does not exist
    second = put(tmp_path / "2.tar", tar_bytes([symlink("x", ".")]))
    with pytest.raises(tarfile.TarError):
        dl.un_tar(str(second), str(dest))
    assert links_leading_out(dest) == []
    # so a zip unpacked there later cannot write through it
    dl.un_zip(str(put(tmp_path / "3.zip", zip_bytes([("y/evil.txt", b"x")]))), str(dest))
    assert sorted(os.listdir(box)) == ["dest"]


def test_un_tar_replaces_links_and_keeps_the_folders_own_links(tmp_path):
    box = tmp_path / "box"
    dest = box / "dest"
    dest.mkdir(parents=True)
    os.symlink(str(box), str(dest / "mine"))  # the user's own link out of the folder
    dl.un_tar(str(put(tmp_path / "1.tar", tar_bytes([folder("v1"), symlink("latest", "v1")]))), str(dest))
    dl.un_tar(str(put(tmp_path / "2.tar", tar_bytes([folder("v2"), symlink("latest", "v2")]))), str(dest))
    assert os.readlink(dest / "latest") == "v2"
    assert os.readlink(dest / "mine") == str(box)


def test_un_tar_allows_links_that_stay_inside(tmp_path):
    archive = put(tmp_path / "a.tar", tar_bytes([
        folder("sub"), symlink("link", "sub"), reg("link/f", b"via link"), symlink("self", "."),
    ]))
    dest = tmp_path / "out"
    dl.un_tar(str(archive), str(dest))
    assert (dest / "sub/f").read_bytes() == b"via link"


# --------------------------------------------------------------------------------------------
# un_zip

@pytest.mark.filterwarnings("ignore:Duplicate name")
def test_un_zip_makes_names_relative_and_last_duplicate_wins(tmp_path):
    archive = put(tmp_path / "a.zip", zip_bytes([
        ("../x", b"up"), ("/y", b"abs"), ("d/", b""), ("d/e/f.txt", b"deep"),
        ("dup", b"first"), ("dup", b"second"),
    ]))
    before = archive.read_bytes()
    dest = tmp_path / "box" / "out"
    dl.un_zip(str(archive), str(dest))
    assert tree(tmp_path / "box") == ["out", "out/d", "out/d/e", "out/d/e/f.txt", "out/dup",
                                      "out/x", "out/y"]
    assert (dest / "x").read_bytes() == b"up"
    assert (dest / "y").read_bytes() == b"abs"
    assert (dest / "dup").read_bytes() == b"second"
    assert archive.read_bytes() == before


def test_un_zip_of_empty_archive_creates_the_folder(tmp_path):
    archive = put(tmp_path / "a.zip", zip_bytes([]))
    dl.un_zip(str(archive), str(tmp_path / "new/folder"))
    assert (tmp_path / "new/folder").is_dir() and tree(tmp_path / "new/folder") == []


@pytest.mark.parametrize("content, error", [
    (None, FileNotFoundError),
    (b"a,b\n1,2\n", zipfile.BadZipFile),
])
def test_un_zip_rejects_missing_or_foreign_file_before_creating(tmp_path, content, error):
    archive = tmp_path / "a.zip"
    if content is not None:
        archive.write_bytes(content)
    with pytest.raises(error):
        dl.un_zip(str(archive), str(tmp_path / "out"))
    assert not (tmp_path / "out").exists()


# --------------------------------------------------------------------------------------------
# un_bz

def test_un_bz_writes_stem_and_joins_streams(tmp_path):
    archive = put(tmp_path / "train.csv.bz2", bz2.compress(b"a,b\n") + bz2.compress(b"1,2\n" * 50_000))
    before = archive.read_bytes()
    dest = tmp_path / "d"
    put(dest / "train", b"stale content to replace" * 100_000)
    dl.un_bz(str(archive), str(dest))
    assert (dest / "train").read_bytes() == b"a,b\n" + b"1,2\n" * 50_000
    assert archive.read_bytes() == before


@pytest.mark.parametrize("content, error", [
    (b"", EOFError),
    (bz2.compress(b"x" * 10_000)[:-10], EOFError),
    (b"not bzip2 at all", OSError),
])
def test_un_bz_bad_input_raises_and_keeps_input(tmp_path, content, error):
    archive = put(tmp_path / "m.bz2", content)
    (tmp_path / "d").mkdir()
    with pytest.raises(error):
        dl.un_bz(str(archive), str(tmp_path / "d"))
    assert archive.read_bytes() == content
    assert (tmp_path / "d/m").exists()


def test_un_bz_missing_input_leaves_empty_output(tmp_path):
    (tmp_path / "d").mkdir()
    put(tmp_path / "d/m", b"old")
    with pytest.raises(FileNotFoundError):
        dl.un_bz(str(tmp_path / "m.bz2"), str(tmp_path / "d"))
    assert (tmp_path / "d/m").read_bytes() == b""


def test_un_bz_missing_folder_or_dot_name(tmp_path):
    archive = put(tmp_path / "m.bz2", bz2.compress(b"x"))
    with pytest.raises(FileNotFoundError):
        dl.un_bz(str(archive), str(tmp_path / "nowhere"))
    assert not (tmp_path / "nowhere").exists()
    dotted = put(tmp_path / "in" / ".bz2", bz2.compress(b"x"))
    with pytest.raises(OSError):
        dl.un_bz(str(dotted), str(tmp_path / "in"))
    assert dotted.read_bytes() == bz2.compress(b"x")


@pytest.mark.parametrize("spelling", ["plain", "dotted", "hardlink"])
def test_un_bz_onto_its_own_input_decompresses_it(tmp_path, spelling):
    payload = b"weights" * 100_000
    folder_ = tmp_path / "models"
    archive = put(folder_ / "model", bz2.compress(payload))
    name = str(archive)
    if spelling == "dotted":
        name = str(folder_ / ".." / "models" / "." / "model")
    elif spelling == "hardlink":
        other = tmp_path / "other"
        other.mkdir()
        os.link(archive, other / "model")
        name = str(other / "model")
        dl.un_bz(name, str(folder_))
        assert (folder_ / "model").read_bytes() == payload
        assert bz2.decompress((other / "model").read_bytes()) == payload
        return
    dl.un_bz(name, str(folder_))
    assert (folder_ / "model").read_bytes() == payload
    assert os.listdir(folder_) == ["model"]


def test_un_bz_onto_its_own_damaged_input_keeps_it(tmp_path):
    data = bz2.compress(os.urandom(50_000))[:-20]
    archive = put(tmp_path / "model", data)
    with pytest.raises(EOFError):
        dl.un_bz(str(archive), str(tmp_path))
    assert archive.read_bytes() == data
    assert sorted(os.listdir(tmp_path)) == ["home", "model", "work"]  # no temporary file left


@pytest.mark.parametrize("func", [dl.un_tar, dl.un_zip, dl.un_bz])
@pytest.mark.parametrize("args, kwargs", [((), {}), (("a",), {}), (("a", "b", "c"), {}),
                                          (("a",), {"folder": "b"})])
def test_unpackers_reject_wrong_calls(func, args, kwargs):
    with pytest.raises(TypeError):
        func(*args, **kwargs)


# --------------------------------------------------------------------------------------------
# ProgressBar and progress

def reference_line(count, total):
    p = (count / total) * 100
    n = int(50 * p / 100)
    return "\r%s %d%%" % (("[%%-%ds]" % 50) % ("#" * n), p)


def test_progress_bar_defaults_and_info():
    bar = dl.ProgressBar("t")
    assert vars(bar) == {"info": "%s %s %.2f %s %s %.2f %s", "title": "t", "total": 100.0,
                         "count": 0.0, "chunk_size": 1.0, "status": "", "fin_status": "",
                         "unit": "", "seq": "/"}
    assert list(vars(bar)) == ["info", "title", "total", "count", "chunk_size", "status",
                               "fin_status", "unit", "seq"]
    assert type(bar.count) is float and type(bar.total) is float
    assert bar._ProgressBar__get_info() == "t  0.00  / 100.00 "
    assert type(bar).__mro__ == (dl.ProgressBar, object)


def test_progress_bar_info_and_statuses():
    bar = dl.ProgressBar("data.zip", run_status="downloading", unit="MB", chunk_size=1048576,
                         total=10.5 * 1048576)
    bar.count = 3 * 1048576
    assert bar._ProgressBar__get_info() == "data.zip downloading 3.00 MB / 10.50 MB"
    assert bar.fin_status == " " * 11
    with pytest.raises(ZeroDivisionError):
        dl.ProgressBar("x", chunk_size=0)._ProgressBar__get_info()
    with pytest.raises(TypeError):
        dl.ProgressBar("x", run_status=5)
    with pytest.raises(TypeError):
        dl.ProgressBar()
    with pytest.raises(TypeError):
        dl.ProgressBar(*range(9))


@pytest.mark.parametrize("missing", ["title", "status", "seq"])
def test_info_field_missing_raises_attribute_error(missing):
    bar = dl.ProgressBar("t")
    delattr(bar, missing)
    with pytest.raises(AttributeError, match=missing):
        bar._ProgressBar__get_info()


def test_refresh_counts_and_switches_status(capsys):
    bar = dl.ProgressBar("t", run_status="run", fin_status="done")
    for _ in range(99):
        bar.refresh()
    assert (bar.count, bar.status) == (99.0, "run")
    bar.refresh()
    assert (bar.count, bar.status) == (100.0, "done")
    bar.refresh(status="extra")
    assert bar.status == "extra"
    bar.refresh(0)
    assert bar.status == "done"
    bar.refresh(0, None, None)
    assert bar.status == "done"
    bar.refresh(0, "mid")  # before the total too a true status is taken
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("count, total, cells, percent", [
    (512, 1024, 25, "50"),
    (1023, 1024, 49, "99"),
    (1024, 1024, 50, "100"),
    (1, 3, 16, "33"),
    (2, 3, 33, "66"),
    (1536, 1024, 75, "150"),
    (0, 1024, 0, "0"),
])
def test_refresh_line(capsys, count, total, cells, percent):
    bar = dl.ProgressBar("t", total=total)
    bar.refresh(count, is_print=True)
    field = "[" + "#" * cells + " " * max(0, 50 - cells) + "]"
    assert capsys.readouterr().out == "\r" + field + " " + percent + "%"


@pytest.mark.parametrize("count, total", [
    (1.5, 7), (10 ** 20, 3 * 10 ** 20), (2 ** 60 + 1, 2 ** 61), (-5, 10), (-0.25, 100),
    (7, 0.3), (1e300, 1e-10), (3, 2.5), (123456789, 1000), (float("nan"), 1), (1, float("inf")),
])
def test_refresh_line_matches_python_arithmetic(capsys, count, total):
    try:
        expected = reference_line(count, total)
    except Exception as error:  # Python's own error for these numbers
        expected = type(error)
    bar = dl.ProgressBar("t", count=0, total=total)
    if isinstance(expected, str):
        bar.refresh(count, is_print=True)
        assert capsys.readouterr().out == expected
    else:
        with pytest.raises(expected):
            bar.refresh(count, is_print=True)
        assert repr(bar.count) == repr(count + 0)


def test_refresh_errors_keep_done_steps(capsys):
    bar = dl.ProgressBar("t", total=0)
    bar.refresh()  # not printed: nothing divided
    assert bar.status == ""
    with pytest.raises(ZeroDivisionError):
        bar.refresh(1, "s", True)
    assert (bar.count, bar.status) == (2.0, "s")
    with pytest.raises(TypeError):
        dl.ProgressBar("t").refresh("x")
    assert capsys.readouterr().out == ""


class NoTruth:
    """A flag whose truth value must not be asked for."""

    def __bool__(self):
        raise LookupError("truth value asked for")


def test_refresh_asks_print_flag_after_counting(capsys):
    bar = dl.ProgressBar("t", total=4, fin_status="done")
    with pytest.raises(LookupError):
        bar.refresh(5, None, NoTruth())
    assert (bar.count, bar.status) == (5.0, "done")
    assert capsys.readouterr().out == ""


def test_refresh_uses_current_stdout(monkeypatch):
    written = []

    class Stream:
        def write(self, text):
            written.append(text)

        def flush(self):
            written.append("<flush>")

    monkeypatch.setattr(sys, "stdout", Stream())
    dl.ProgressBar("t", total=4).refresh(2, is_print=True)
    assert written == ["\r[" + "#" * 25 + " " * 25 + "] 50%", "<flush>"]


@pytest.mark.parametrize("total, current, stars, number", [
    (200, 50, 25, 25), (97, 97, 99, 99), (100, 150, 150, 150), (100, 0, 0, 0),
])
def test_progress_line(capsys, total, current, stars, number):
    dl.progress(total, current)
    assert capsys.readouterr().out == "\r[" + "*" * stars + " " * max(0, 100 - stars) + "]%d%%" % number


def test_progress_zero_total_writes_nothing(capsys):
    with pytest.raises(ZeroDivisionError):
        dl.progress(0, 1)
    assert capsys.readouterr().out == ""


# --------------------------------------------------------------------------------------------
# genearteMD5

@pytest.mark.parametrize("text", ["", "abc", "train.zip", "数据集", "a" * 1000])
def test_genearte_md5(text):
    assert dl.genearteMD5(text) == hashlib.md5(text.encode("utf-8")).hexdigest()


@pytest.mark.parametrize("value", [b"abc", None, 5, ["a"]])
def test_genearte_md5_rejects_other_values(value):
    with pytest.raises(AttributeError):
        dl.genearteMD5(value)


@pytest.mark.parametrize("args, kwargs", [((), {}), (("a", "b"), {}), ((), {"str": "abc"})])
def test_genearte_md5_takes_one_positional_text(args, kwargs):
    with pytest.raises(TypeError):
        dl.genearteMD5(*args, **kwargs)


def test_module_binds_its_modules():
    import urllib.parse

    for name in ["sys", "bz2", "hashlib", "os", "re", "platform", "shutil", "tarfile", "zipfile"]:
        assert getattr(dl, name) is sys.modules[name]
    assert dl.parse is urllib.parse and dl.requests is requests


# --------------------------------------------------------------------------------------------
# The streamed fetch, seen through check_download

def csv_body(size):
    return (b"a,b\n" + b"1,2\n" * size)[:size]


def test_check_download_zip_downloads_unpacks_and_reuses(server, home, work, capsys):
    archive = zip_bytes([("train.csv", b"a\n1\n")])
    server.route("GET", "/d/train.zip", Reply(body=archive))
    url = server.url + "/d/train.zip"
    result = dl.check_download(url, "data/input")
    assert result == os.path.join("data/input", "train.csv")
    assert (work / result).read_bytes() == b"a\n1\n"
    cached = cache_dir(home, url) / "train.zip"
    assert cached.read_bytes() == archive
    stamp = cached.stat().st_mtime_ns
    (work / result).unlink()
    time.sleep(0.01)
    assert dl.check_download(url, "data/input") == result
    assert server.hits("/d/train.zip") == 2
    assert cached.stat().st_mtime_ns == stamp  # reused, not rewritten
    assert (work / result).exists()  # unpacked again
    assert capsys.readouterr().out == ""


def test_check_download_copies_plain_table_on_every_call(server, home, work):
    server.route("GET", "/t/zipcodes.csv", Reply(body=b"z\n1\n"))
    url = server.url + "/t/zipcodes.csv?sig=1"
    result = dl.check_download(url, "in")
    assert result == os.path.join("in", "zipcodes.csv?sig=1")
    assert (work / result).read_bytes() == b"z\n1\n"
    (work / result).write_bytes(b"stale")
    assert dl.check_download(url, "in") == result
    assert (work / result).read_bytes() == b"z\n1\n"
    assert (cache_dir(home, url) / "zipcodes.csv?sig=1").read_bytes() == b"z\n1\n"


@pytest.mark.parametrize("name, expected", [
    ("train.csv", "in/train.csv"),
    ("sub/a.csv", "in/sub/a.csv"),
    ("train.zip", "in/train.csv"),
    ("zipcodes.csv", "in/zipcodes.csv"),
])
def test_check_download_local_names(server, home, work, name, expected):
    assert dl.check_download(name, "in") == os.path.join(*expected.split("/"))
    assert (work / "in").is_dir()
    assert not (home / ".tavro").exists()
    assert server.log == []


def test_check_download_query_is_not_part_of_archive_test(server, work):
    server.route("GET", "/train.zip", Reply(body=zip_bytes([("train.csv", b"q\n")])))
    assert dl.check_download(server.url + "/train.zip?v=2.5", "in") == os.path.join("in", "train.csv")
    assert (work / "in/train.csv").read_bytes() == b"q\n"
    # a tar archive whose name holds the letters "zip" is no zip archive
    server.route("GET", "/zip.tar.gz", Reply(body=b"tar"))
    assert dl.check_download(server.url + "/zip.tar.gz", "in") == os.path.join("in", "zip.tar.gz")


@pytest.mark.parametrize("size, line", [
    (500, "('t.csv', 'total size: ', 0, 'KB')"),
    (2000, "('t.csv', 'total size: ', 1, 'KB')"),
    (1048575, "('t.csv', 'total size: ', 1023, 'KB')"),
    (1048576, "('t.csv', 'total size: ', 1, 'MB')"),
    (3500000, "('t.csv', 'total size: ', 3, 'MB')"),
])
def test_size_line(server, capsys, size, line):
    server.route("GET", "/t.csv", Reply(body=csv_body(size)))
    dl.check_download(server.url + "/t.csv", "in", is_print=True)
    out = capsys.readouterr().out
    assert out.split("\n")[0] == line
    assert out.endswith("\r[" + "#" * 50 + "] 100%")


def test_printed_download_shows_one_bar_line_per_chunk(server, capsys):
    server.route("GET", "/t.csv", Reply(body=csv_body(2500)))
    dl.check_download(server.url + "/t.csv", "in", is_print=True)
    lines = ["('t.csv', 'total size: ', 2, 'KB')\n"]
    for done in (1024, 2048, 2500):
        lines.append(reference_line(float(done), 2500))
    assert capsys.readouterr().out == "".join(lines)


def test_bar_is_made_and_refreshed_per_chunk(server, work, monkeypatch):
    made = []

    class Recording(dl.ProgressBar):
        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))
            self.counts = []
            super().__init__(*args, **kwargs)

        def refresh(self, count=1, status=None, is_print=False):
            self.counts.append((count, status, is_print))
            made.append(self)

    monkeypatch.setattr(dl, "ProgressBar", Recording)
    body = os.urandom(200_000)
    server.route("GET", "/t.csv", Reply(body=body))
    dl.check_download(server.url + "/t.csv", "in")
    args, kwargs = made[0]
    assert args == ("t.csv",)
    assert kwargs == {"total": 200_000, "unit": "MB", "chunk_size": 1048576,
                      "run_status": "downloading", "fin_status": "Download completed"}
    bar = made[1]
    assert bar.counts == [(1024, None, False)] * 195 + [(320, None, False)]
    assert (work / "in/t.csv").read_bytes() == body


def test_bar_gets_the_callers_print_flag(server, monkeypatch):
    seen = []

    class Recording(dl.ProgressBar):
        def refresh(self, count=1, status=None, is_print=False):
            seen.append(is_print)

    monkeypatch.setattr(dl, "ProgressBar", Recording)
    server.route("GET", "/t.csv", Reply(body=b"x" * 1500))
    flag = []  # false, and not False
    dl.check_download(server.url + "/t.csv", "in", is_print=flag)
    assert len(seen) == 2 and all(value is flag for value in seen)


@pytest.mark.parametrize("call", [
    lambda url: dl.check_download(url + "/t.csv", "in", cache=NoTruth()),
    lambda url: dl.data_download(url + "/d/t.zip", "ds", cache=NoTruth()),
    lambda url: dl.download_model(url + "/m.bin?token=abc", "model", unzip=NoTruth()),
], ids=["check_download cache", "data_download cache", "download_model unzip"])
def test_flags_are_asked_only_where_they_decide(server, work, call):
    # A first download decides by sizes (and a fresh download unpacks), a plain model file is
    # copied by its name: none of these asks the flag.
    server.route("GET", "/t.csv", Reply(body=b"a\n"))
    server.route("GET", "/d/t.zip", Reply(body=zip_bytes([("t.csv", b"1")])))
    server.route("GET", "/m.bin", Reply(body=b"M"))
    call(server.url)
    assert os.listdir(work) != []


def test_cache_false_downloads_every_time(server, home, capsys):
    server.route("GET", "/t.csv", [Reply(body=b"first!"), Reply(body=b"second")])
    url = server.url + "/t.csv"
    dl.check_download(url, "in", cache=False, is_print=True)
    dl.check_download(url, "in", False, True)
    assert (cache_dir(home, url) / "t.csv").read_bytes() == b"second"
    assert capsys.readouterr().out.count("total size") == 2


@pytest.mark.parametrize("stored", [b"12345", b"1234567", b"abcdef"])
def test_reuse_rule_is_size_only(server, home, stored):
    server.route("GET", "/t.csv", Reply(body=b"123456"))
    url = server.url + "/t.csv"
    put(cache_dir(home, url) / "t.csv", stored)
    dl.check_download(url, "in")
    expected = stored if len(stored) == 6 else b"123456"
    assert (cache_dir(home, url) / "t.csv").read_bytes() == expected


def test_empty_reply_without_cache_file_is_downloaded(server, home, work):
    server.route("GET", "/t.csv", Reply(body=b""))
    url = server.url + "/t.csv"
    assert dl.check_download(url, "in") == os.path.join("in", "t.csv")
    assert (cache_dir(home, url) / "t.csv").read_bytes() == b""
    assert (work / "in/t.csv").read_bytes() == b""


@pytest.mark.parametrize("status", [404, 500])
def test_error_status_raises_and_keeps_complete_cache(server, home, work, status):
    server.route("GET", "/t.zip", [Reply(body=zip_bytes([("t.csv", b"ok\n")])),
                                   Reply(status=status, body=b"x" * 22)])
    url = server.url + "/t.zip"
    dl.check_download(url, "in")
    good = (cache_dir(home, url) / "t.zip").read_bytes()
    with pytest.raises(requests.HTTPError):
        dl.check_download(url, "in", cache=False)
    assert (cache_dir(home, url) / "t.zip").read_bytes() == good


def test_error_status_on_first_fetch_writes_no_cache_file(server, home):
    server.route("GET", "/t.csv", Reply(status=403, body=b"denied"))
    url = server.url + "/t.csv"
    with pytest.raises(requests.HTTPError):
        dl.check_download(url, "in")
    assert os.listdir(cache_dir(home, url)) == []


def test_missing_or_bad_length_and_cut_body(server, home):
    server.route("GET", "/none.csv", Reply(body=b"abc", length=None))
    server.route("GET", "/bad.csv", Reply(body=b"abc", headers={"Content-Length": "x3"}, length=None))
    with pytest.raises(KeyError):
        dl.check_download(server.url + "/none.csv", "in")
    with pytest.raises(ValueError):
        dl.check_download(server.url + "/bad.csv", "in")
    assert os.listdir(cache_dir(home, server.url + "/bad.csv")) == []
    server.route("GET", "/cut.csv", [Reply(body=b"z" * 50_000, cut_after=10_000), Reply(body=b"z" * 50_000)])
    url = server.url + "/cut.csv"
    with pytest.raises(requests.RequestException):
        dl.check_download(url, "in")
    assert (cache_dir(home, url) / "cut.csv").stat().st_size < 50_000
    dl.check_download(url, "in")
    assert (cache_dir(home, url) / "cut.csv").stat().st_size == 50_000


def test_bad_zip_body_raises_bad_zip(server):
    server.route("GET", "/t.zip", Reply(body=b"a,b\n"))
    with pytest.raises(zipfile.BadZipFile):
        dl.check_download(server.url + "/t.zip", "in")


def test_refused_connection_raises_even_with_cache(home):
    url = "http://127.0.0.1:9/t.csv"
    put(cache_dir(home, url) / "t.csv", b"cached")
    with pytest.raises(requests.ConnectionError):
        dl.check_download(url, "in")


def test_local_name_with_http_counts_as_remote(home, work):
    with pytest.raises(requests.RequestException):
        dl.check_download("my_http_table.csv", "in")
    assert cache_dir(home, "my_http_table.csv").is_dir()


def test_home_folder_rule(monkeypatch, home, work, server):
    server.route("GET", "/t.csv", Reply(body=b"1"))
    url = server.url + "/t.csv"
    monkeypatch.setattr("platform.system", lambda: "Windows")
    monkeypatch.setenv("HOMEPATH", "\\Users\\dev")
    dl.check_download(url, "in")
    assert (work / "C:\\Users\\dev" / ".tavro" / "cache" / md5(url) / "t.csv").exists()
    monkeypatch.setenv("HOMEPATH", "D\\C:\\x")
    dl.check_download(url, "in")
    assert (work / "D\\C:\\x" / ".tavro" / "cache" / md5(url) / "t.csv").exists()
    monkeypatch.delenv("HOMEPATH")
    with pytest.raises(KeyError):
        dl.check_download(url, "in")
    monkeypatch.undo()
    monkeypatch.chdir(work)
    monkeypatch.delenv("HOME")
    with pytest.raises(KeyError):
        dl.check_download(url, "other")
    assert (work / "other").is_dir()


@pytest.mark.parametrize("func", [dl.check_download, dl.data_download])
@pytest.mark.parametrize("args, kwargs", [(("u",), {}), (("u", "d", 1, 0, 9), {}),
                                          (("u", "d"), {"unknown": 1}), (("u", "d"), {"url": "x"})])
def test_fetchers_reject_wrong_calls(work, func, args, kwargs):
    with pytest.raises(TypeError):
        func(*args, **kwargs)
    assert os.listdir(work) == []


def test_non_text_url_raises_type_error_after_target(work):
    with pytest.raises(TypeError):
        dl.check_download(5, "made")
    assert (work / "made").is_dir()


# --------------------------------------------------------------------------------------------
# data_download

def test_data_download_unpacks_once_under_marker(server, home, work):
    first = zip_bytes([("a.csv", b"1\n")])
    second = zip_bytes([("a.csv", b"1\n"), ("b.csv", b"2\n")])
    server.route("GET", "/datasets/7/train.zip", [Reply(body=first), Reply(body=first), Reply(body=second)])
    url = server.url + "/datasets/7/train.zip?sig=abc"
    target = os.path.join("data", "input", "7")
    result = dl.data_download(url, target)
    assert result is target
    marker = work / target / ("." + md5("train.zip"))
    assert marker.read_text() == "success"
    key = server.url + "/datasets/7/train.zip"
    assert (cache_dir(home, key) / "train.zip").read_bytes() == first
    # unchanged file: nothing downloaded, nothing unpacked
    (work / target / "a.csv").unlink()
    assert dl.data_download(url, target) is target
    assert not (work / target / "a.csv").exists()
    # a new file on the server is downloaded and unpacked despite the marker
    assert dl.data_download(url, target) is target
    assert (work / target / "b.csv").read_bytes() == b"2\n"
    assert (work / target / "a.csv").exists()
    assert server.hits("/datasets/7/train.zip") == 3


def test_data_download_cache_false_unpacks_every_time(server, work):
    server.route("GET", "/d/train.zip", Reply(body=zip_bytes([("a.csv", b"1\n")])))
    url = server.url + "/d/train.zip"
    dl.data_download(url, "ds")
    (work / "ds/a.csv").unlink()
    dl.data_download(url, "ds", cache=False)
    assert (work / "ds/a.csv").exists()


def test_data_download_cache_key_is_address_without_query(server, home, capsys):
    server.route("GET", "/one/train.zip", Reply(body=zip_bytes([("one.csv", b"1")])))
    server.route("GET", "/two/train.zip", Reply(body=zip_bytes([("two.csv", b"2")])))
    dl.data_download(server.url + "/one/train.zip?sig=1", "a", is_print=True)
    dl.data_download(server.url + "/two/train.zip", "b", is_print=True)
    assert sorted(os.listdir("b")) == sorted(["." + md5("train.zip"), "two.csv"])
    dl.data_download(server.url + "/one/train.zip?sig=2", "c", is_print=True)  # reused
    out = capsys.readouterr().out
    assert out.count("('train.zip', 'total size: ', 0, 'KB')") == 2
    assert sorted(os.listdir("c")) == sorted(["." + md5("train.zip"), "one.csv"])
    assert sorted(os.listdir(home / ".tavro" / "cache")) == sorted(
        [md5(server.url + "/one/train.zip"), md5(server.url + "/two/train.zip")])


@pytest.mark.parametrize("reply", [
    None,  # nothing listens
    Reply(status=404, body=b"gone"),
])
def test_data_download_failed_request_gives_path(server, home, work, capsys, reply):
    if reply is None:
        url = "http://127.0.0.1:9/x/train.zip?k=v"
    else:
        server.route("GET", "/x/train.zip", reply)
        url = server.url + "/x/train.zip?k=v"
    key = url.split("?")[0]
    put(cache_dir(home, key) / "train.zip", zip_bytes([("a.csv", b"1")]))
    assert dl.data_download(url, "ds", is_print=True) == os.path.join("ds", "train.zip?k=v")
    assert os.listdir(work / "ds") == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, ValueError])
def test_data_download_lets_other_errors_through(monkeypatch, error):
    def fail(*args, **kwargs):
        raise error()

    monkeypatch.setattr(requests, "get", fail)
    with pytest.raises(error):
        dl.data_download("http://127.0.0.1:9/train.zip", "ds")


def test_data_download_errors_after_request_reach_caller(server, work):
    server.route("GET", "/cut.zip", Reply(body=b"z" * 30_000, cut_after=5_000))
    with pytest.raises(requests.RequestException):
        dl.data_download(server.url + "/cut.zip", "ds")
    server.route("GET", "/bad.zip", Reply(body=b"not a zip"))
    with pytest.raises(zipfile.BadZipFile):
        dl.data_download(server.url + "/bad.zip", "ds")
    assert os.listdir(work / "ds") == []


@pytest.mark.parametrize("name, expected", [
    ("train.csv", "ds/train.csv"), ("data.zip", "ds"), ("sub/a.csv", "ds/sub/a.csv"),
])
def test_data_download_local_names(home, work, name, expected):
    assert dl.data_download(name, "ds") == os.path.join(*expected.split("/"))
    assert not (home / ".tavro").exists()
    assert os.listdir(work / "ds") == []


def test_data_download_plain_remote_file(server, work):
    server.route("GET", "/f/table.csv", Reply(body=b"a\n"))
    url = server.url + "/f/table.csv"
    for cache in (True, False):
        assert dl.data_download(url, "ds", cache=cache) == os.path.join("ds", "table.csv")
    assert os.listdir(work / "ds") == []


# --------------------------------------------------------------------------------------------
# download_model

TOKEN = "s3cr3t-T0ken/with+signs"


def everything_named(*roots):
    names = []
    for root in roots:
        for base, dirs, files in os.walk(root):
            names.extend(dirs + files)
    return names


def test_download_model_unpacks_zip_and_keeps_token_out(server, home, work, capsys):
    server.route("GET", "/m/m.zip", Reply(body=zip_bytes([("w.bin", b"W")])))
    url = server.url + "/m/m.zip?token=" + TOKEN
    target = os.path.join("data", "input", "model")
    assert dl.download_model(url, target, is_print=True) == target
    assert (work / target / "w.bin").read_bytes() == b"W"
    assert (work / target / ("." + md5("m.zip"))).read_text() == "success"
    assert (cache_dir(home, url) / "m.zip").exists()
    out = capsys.readouterr().out
    assert out.startswith("('m.zip', 'total size: ', 0, 'KB')\n\r[")
    assert out.endswith("] 100%\nModel download succeeded !\n")
    assert TOKEN not in out
    assert not any("T0ken" in name or "signs" in name for name in everything_named(home, work))
    assert server.requests("/m/m.zip")[0].target == "/m/m.zip?token=" + TOKEN


@pytest.mark.parametrize("reply", [None, Reply(status=401, body=b"no")])
def test_download_model_errors_never_show_token(server, reply):
    if reply is None:
        url = "http://127.0.0.1:9/m.zip?token=" + TOKEN
        expected = requests.ConnectionError
    else:
        server.route("GET", "/m.zip", reply)
        url = server.url + "/m.zip?token=" + TOKEN
        expected = requests.HTTPError
    with pytest.raises(expected) as caught:
        dl.download_model(url, "model")
    error = caught.value
    assert type(error) is expected
    import traceback

    shown = "".join(traceback.format_exception(type(error), error, error.__traceback__))
    for form in (TOKEN, "T0ken", requests.utils.quote(TOKEN, safe="")):
        assert form not in shown
        assert form not in repr(error.args)
    assert error.__cause__ is None and error.__context__ is None
    assert error.request is None and error.response is None


@pytest.mark.parametrize("name, members, expected", [
    ("m.tar.gz", None, ["a.txt"]),
    ("zip.tar.gz", None, ["a.txt"]),
    ("weights.bz2", None, ["weights"]),
    ("m.tgz", None, ["m.tgz"]),
    ("zipped_weights.h5", None, ["zipped_weights.h5"]),
])
def test_download_model_action_by_ending(server, work, name, members, expected):
    bodies = {
        "m.tar.gz": tar_bytes([reg("a.txt", b"A")], "w:gz"),
        "zip.tar.gz": tar_bytes([reg("a.txt", b"A")], "w:gz"),
        "weights.bz2": bz2.compress(b"B"),
        "m.tgz": tar_bytes([reg("a.txt", b"A")], "w:gz"),
        "zipped_weights.h5": b"H5",
    }
    server.route("GET", "/" + name, Reply(body=bodies[name]))
    result = dl.download_model(server.url + "/" + name + "?token=t", "model")
    listing = sorted(n for n in os.listdir(work / "model") if not n.startswith("."))
    assert listing == expected
    if expected == [name]:
        assert result == os.path.join("model", name)
        assert (work / result).read_bytes() == bodies[name]
    else:
        assert result == "model"


def test_download_model_copy_and_marker(server, home, work, capsys):
    server.route("GET", "/m.zip", [Reply(body=zip_bytes([("w", b"1")]))])
    url = server.url + "/m.zip?token=abc"
    assert dl.download_model(url, "model", unzip=False) == os.path.join("model", "m.zip")
    assert (work / "model/m.zip").read_bytes() == zip_bytes([("w", b"1")])
    # marker present, file unchanged: nothing more is unpacked or copied
    assert dl.download_model(url, "model") == "model"
    assert not (work / "model/w").exists()
    assert capsys.readouterr().out == "\nModel download succeeded !\n" * 2


def test_download_model_new_download_unpacks_despite_marker(server, work):
    server.route("GET", "/m.zip", [Reply(body=zip_bytes([("a", b"1")])),
                                   Reply(body=zip_bytes([("a", b"1"), ("b", b"22")]))])
    url = server.url + "/m.zip?token=abc"
    dl.download_model(url, "model")
    dl.download_model(url, "model")
    assert (work / "model/b").read_bytes() == b"22"
    # another token: another cache folder, downloaded and unpacked again
    (work / "model/b").unlink()
    dl.download_model(server.url + "/m.zip?token=xyz", "model")
    assert (work / "model/b").exists()


def test_download_model_names(server, home, work):
    server.route("GET", "/my%20model.bin", Reply(body=b"M"))
    url = server.url + "/my model.bin"
    assert dl.download_model(url, "model") == os.path.join("model", "my%20model.bin")
    assert (work / "model/my%20model.bin").read_bytes() == b"M"
    assert (cache_dir(home, url) / "my%20model.bin").exists()
    server.route("GET", "/q.bin", Reply(body=b"Q"))
    result = dl.download_model(server.url + "/q.bin?v=1?token=abc", "model")
    assert result == os.path.join("model", "q.bin")
    assert (work / "model/q.bin").read_bytes() == b"Q"


def test_download_model_local_name(home, work, capsys):
    assert dl.download_model("weights/m.zip", "model") == os.path.join("model", "m.zip")
    assert os.listdir(work / "model") == []
    assert not (home / ".tavro").exists()
    assert capsys.readouterr().out == "\nModel download succeeded !\n"


CHAIN_MADE_ON_DEMAND = """
import requests, tavro.processor.download as dl

class Fresh(Exception):
    @property
    def __cause__(self):  # a new exception on every look
        return Fresh("link " + "y" * 50)

def fail(*args, **kwargs):
    raise Fresh("head")

requests.get = fail
for _ in range(200):
    try:
        dl.download_model("http://127.0.0.1:9/m.zip?token=abcdef", "model")
    except Fresh as error:
        assert str(error) == "head"
print("ok")
"""


def test_download_model_error_chain_made_on_demand(work):
    # The chain of causes is searched for the token; links that exist only while looked at
    # must stay alive while they are read. Run apart: a fault here would end the interpreter.
    import subprocess

    done = subprocess.run([sys.executable, "-c", CHAIN_MADE_ON_DEMAND], cwd=str(work),
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "ok\n"), done.stderr


def test_download_model_failed_unpack_writes_no_marker(server, work):
    server.route("GET", "/evil.tar.gz", Reply(body=tar_bytes([reg("../escaped", b"x")], "w:gz")))
    with pytest.raises(tarfile.TarError):
        dl.download_model(server.url + "/evil.tar.gz?token=abc", "model")
    assert os.listdir(work / "model") == []
    assert not (work / "escaped").exists()


def test_download_model_rejects_wrong_calls(work):
    for args, kwargs in [(("u",), {}), (("u", "d", 1, 1, 1, 1), {}), (("u", "d"), {"zip": 1})]:
        with pytest.raises(TypeError):
            dl.download_model(*args, **kwargs)
    assert os.listdir(work) == []


BARS_AFTER_A_SECOND_IMPORT = r"""
import io, json, sys
import tavro.processor.download as first
mixed = []
class Mixin:
    def __init__(self):
        mixed.append("mixin")
class Sub(first.ProgressBar, Mixin):
    pass
del sys.modules["tavro.processor.download"]
import tavro.processor.download as second
out = sys.stdout
lines = []
for cls in (first.ProgressBar, Sub, second.ProgressBar):
    sys.stdout = io.StringIO()
    bar = cls("t", total=4)
    bar.refresh(2, is_print=True)
    lines.append(sys.stdout.getvalue())
sys.stdout = out
print(json.dumps({"lines": lines, "mixed": mixed, "new": second.ProgressBar is not first.ProgressBar}))
"""


def test_progress_bars_of_an_earlier_import_work_on(work):
    # Each import of the module makes its own ProgressBar class; the first module's class and
    # its subclasses keep working after a second import, and super() in __init__ follows the
    # instance's method order (a mixin after the bar is initialised). Run apart from this process.
    import json
    import subprocess

    done = subprocess.run([sys.executable, "-c", BARS_AFTER_A_SECOND_IMPORT], cwd=str(work),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result == {"lines": [reference_line(2, 4)] * 3, "mixed": ["mixin"], "new": True}
