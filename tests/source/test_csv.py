import os
import types

import pandas as pd
import pytest

from tavro.source import csv as csv_module
from tavro.source.base import Base, DATA_PATH
from tavro.source.csv import C
from tavro.source.csv_source import Csv
from tests.fakes.http import Reply
from tests.fakes.platform import FakePlatform, csv_text, zip_bytes

APP_YAML = """\
model:
  input:
    columns:
      - name: {inputs[0]}
{more_inputs}  output:
    columns:
      - name: {output}
"""


def write_yaml(work, inputs=("a",), output="b"):
    more = "".join("      - name: %s\n" % name for name in inputs[1:])
    (work / "app.yaml").write_text(APP_YAML.format(inputs=inputs, more_inputs=more, output=output))


def write_table(work, name, n, header=("a", "b")):
    target = work / "data" / "input" / name
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(csv_text(header, [[i, i * 10] for i in range(n)]))


@pytest.fixture
def make(work):
    """A CSV source on local tables of the given sizes, with app.yaml naming a as input and
    b as output."""
    def make(train_rows=70, val_rows=40, line="x"):
        write_yaml(work)
        write_table(work, "train.csv", train_rows)
        write_table(work, "test.csv", val_rows)
        return C({"train_url": "train.csv", "test_url": "test.csv"}, line)
    return make


def first_rows(pair):
    """The `a` values of the input records of a page."""
    x, y = pair
    assert [r["a"] * 10 for r in x] == [r["b"] for r in y]
    return [r["a"] for r in x]


def rng(start, stop):
    return list(range(start, stop))


# Paging ----------------------------------------------------------------------------------

@pytest.mark.parametrize("rows,size,pages,counters", [
    # 70 rows, size 32: pages 1, 2, then page 1 in place of the short third page, and on.
    (70, 32, [rng(0, 32), rng(32, 64), rng(0, 32), rng(32, 64), rng(0, 32), rng(32, 64)],
     [2, 3, 2, 3, 2, 3]),
    (64, 32, [rng(0, 32), rng(32, 64), rng(0, 32), rng(32, 64), rng(0, 32)], [2, 3, 2, 3, 2]),
    (32, 32, [rng(0, 32)] * 4, [2, 2, 2, 2]),
    (10, 32, [rng(0, 10)] * 3, [2, 2, 2]),
    (0, 32, [[]] * 3, [2, 2, 2]),
    (70, 0, [[]] * 3, [2, 3, 4]),
    (25, 10.5, [rng(0, 10)] * 3, [2, 2, 2]),
    (7, 3, [rng(0, 3), rng(3, 6), rng(0, 3), rng(3, 6)], [2, 3, 2, 3]),
])
def test_training_pages(make, rows, size, pages, counters):
    source = make(train_rows=rows)
    for expected, counter in zip(pages, counters):
        assert first_rows(source.get_train_data(size)) == expected
        assert source.page == counter
        assert source.test_page == 1


def test_first_page_never_twice_in_a_row(make):
    source = make(train_rows=70, val_rows=100)
    served = [first_rows(source.next_train_batch(32))[0] for _ in range(12)]
    served_val = [first_rows(source.next_validation_batch(32))[0] for _ in range(12)]
    for seq in (served, served_val):
        assert all(not (a == 0 and b == 0) for a, b in zip(seq, seq[1:])), seq


def test_validation_pages_use_their_own_counter(make):
    source = make(train_rows=70, val_rows=40)
    assert first_rows(source.get_validation_data(16)) == rng(0, 16)
    assert first_rows(source.get_validation_data(16)) == rng(16, 32)
    assert first_rows(source.get_validation_data(16)) == rng(0, 16)   # 32..40 is short
    assert (source.page, source.test_page) == (1, 2)


def test_next_batch_moves_each_counter_once(make):
    source = make()
    x_train, y_train, x_val, y_val = source.next_batch(8)
    assert (len(x_train), len(y_train), len(x_val), len(y_val)) == (8, 8, 32, 32)
    assert (source.page, source.test_page) == (2, 2)
    x_train, _, x_val, _ = source.next_batch(size=4, val_size=2)
    assert [r["a"] for r in x_train] == rng(4, 8)
    assert [r["a"] for r in x_val] == rng(2, 4)


def test_whole_table_calls_leave_counters(make, work):
    source = make(train_rows=70, val_rows=40)
    source.get_train_data(32)
    x_train, y_train, x_test, y_test = source.get_all_data()
    assert (len(x_train), len(x_test)) == (70, 40)
    assert y_test[-1] == {"b": 390}
    assert source.get_train_length() == 70 and source.get_validation_length() == 40
    assert source.get_t() == os.path.join(DATA_PATH, "train.csv")
    assert source.get_v() == os.path.join(DATA_PATH, "test.csv")
    assert (source.page, source.test_page) == (2, 1)


def test_reload_reads_again_and_keeps_counters(make, work):
    source = make(train_rows=64)
    source.get_train_data(32)
    write_table(work, "train.csv", 96)
    assert source.get_train_length() == 64
    assert source.reload() is None
    assert source.get_train_length() == 96
    assert first_rows(source.get_train_data(32)) == rng(32, 64)
    assert first_rows(source.get_train_data(32)) == rng(64, 96)


@pytest.mark.parametrize("call,missing", [
    ("reload", "train_path"),
    ("reload", "val_path"),
    ("get_all_data", "data"),
    ("get_all_data", "val"),
    ("get_t", "train_path"),
    ("get_v", "val_path"),
])
def test_missing_attribute_raises_attribute_error(make, call, missing):
    source = make()
    delattr(source, missing)
    with pytest.raises(AttributeError, match=missing):
        getattr(source, call)()


def test_header_only_table(make, work):
    source = make(train_rows=0)
    assert source.get_train_length() == 0
    assert source.next_train_batch() == ([], [])


# Records -----------------------------------------------------------------------------------

def test_records_follow_app_yaml_at_each_call(make, work):
    source = make()
    x, y = source.get_train_data(2)
    assert x == [{"a": 0}, {"a": 1}] and y == [{"b": 0}, {"b": 10}]
    write_yaml(work, inputs=("b", "a"), output="a")     # a column both input and output
    x, y = source.get_train_data(2)
    assert x == [{"b": 20, "a": 2}, {"b": 30, "a": 3}]
    assert [list(r) for r in x] == [["b", "a"], ["b", "a"]]
    assert y == [{"a": 2}, {"a": 3}]


@pytest.mark.parametrize("yaml_text", [None, "data:\n  id: 1\n", "model:\n  input:\n    columns:\n      - name: zz\n  output:\n    columns:\n      - name: b\n"])
def test_split_failure_still_moves_counter(make, work, yaml_text):
    source = make()
    if yaml_text is None:
        (work / "app.yaml").unlink()
    else:
        (work / "app.yaml").write_text(yaml_text)
    with pytest.raises(KeyError):
        source.get_train_data(32)
    assert source.page == 2


def test_evaluate_data_reads_any_path(make, tmp_path):
    source = make()
    outside = tmp_path / "elsewhere.csv"
    outside.write_text(csv_text(["a", "b"], [[5, 50], [6, 60]]))
    x, y = source.get_evaluate_data(str(outside))
    assert x == [{"a": 5}, {"a": 6}] and y == [{"b": 50}, {"b": 60}]
    assert (source.page, source.test_page) == (1, 1)
    x, _ = source.get_evaluate_data("test.csv")
    assert len(x) == 40


def test_read_rule(make, work):
    source = make()
    table = source.read(os.path.join(DATA_PATH, "train.csv"))
    assert isinstance(table, pd.DataFrame) and list(table.columns) == ["a", "b"]
    with pytest.raises(FileNotFoundError):
        source.read("missing.csv")
    (work / "empty.csv").write_text("")
    with pytest.raises(pd.errors.EmptyDataError):
        source.read("empty.csv")


# Construction -------------------------------------------------------------------------------

@pytest.mark.parametrize("line,flag", [("", True), ("online", False), (None, False), (" ", False)])
def test_line_flag_is_identity_with_empty_text(make, line, flag):
    assert make(line=line).line is flag


def test_default_line_is_empty(work):
    write_yaml(work)
    write_table(work, "dev.csv", 3)
    assert C({"train_url": "dev.csv", "test_url": "dev.csv"}).line is True


def test_attributes_and_class(make):
    source = make()
    assert isinstance(source, Base) and Csv is C
    assert list(vars(source)) == ["page", "test_page", "line", "train_path", "data", "val_path", "val"]


def test_missing_config_keys(work, server):
    write_yaml(work)
    with pytest.raises(KeyError):
        C({"test_url": "x.csv"}, "")
    platform = FakePlatform(server)
    url = platform.archive("t.zip", zip_bytes({"t.csv": csv_text(["a", "b"], [[1, 2]])}))
    with pytest.raises(KeyError):
        C({"train_url": url}, "on")
    assert server.hits("/files/t.zip") >= 1
    assert (work / "data" / "input" / "t.csv").exists()


def test_missing_local_table(work):
    write_yaml(work)
    with pytest.raises(FileNotFoundError):
        C({"train_url": "nothing.csv", "test_url": "nothing.csv"}, "")


@pytest.mark.parametrize("key", ["train_url", "test_url"])
@pytest.mark.parametrize("reference", [
    "/etc/passwd", "../app.csv", "sub/../../app.csv", "..\\app.csv", "../escape.zip", "..",
    "HTTP://../../app.csv", "Https://../app.csv",   # not an address to the fetch: a local name
])
def test_table_reference_must_stay_in_data_folder(work, key, reference):
    write_yaml(work)
    write_table(work, "ok.csv", 3)
    (work / "data" / "app.csv").write_text("a,b\n1,2\n")
    config = {"train_url": "ok.csv", "test_url": "ok.csv", key: reference}
    with pytest.raises(ValueError, match=key):
        C(config, "x")


@pytest.mark.parametrize("reference", ["sub/inner.csv", "two..dots.csv", "./sub/inner.csv"])
def test_names_inside_data_folder_are_accepted(work, reference):
    write_yaml(work)
    write_table(work, "sub/inner.csv" if "sub" in reference else reference, 3)
    source = C({"train_url": reference, "test_url": reference}, "x")
    assert source.get_train_length() == 3


# Remote tables -----------------------------------------------------------------------------

def test_remote_zip_tables_are_fetched_and_unpacked(work, server, capsys):
    write_yaml(work)
    platform = FakePlatform(server)
    train = platform.archive("train.zip", zip_bytes({"train.csv": csv_text(["a", "b"], [[i, i * 10] for i in range(5)])}))
    test = platform.archive("val.zip", zip_bytes({"val.csv": csv_text(["a", "b"], [[7, 70]])}))
    source = C({"train_url": train, "test_url": test, "other": 1}, "online")
    assert source.get_t() == os.path.join(DATA_PATH, "train.csv")
    assert source.get_v() == os.path.join(DATA_PATH, "val.csv")
    assert (source.get_train_length(), source.get_validation_length()) == (5, 1)
    assert capsys.readouterr().out == ""


def test_remote_plain_csv_table(work, server):
    write_yaml(work)
    platform = FakePlatform(server)
    server.route("GET", "/files/t.csv", Reply(
        body=csv_text(["a", "b"], [[1, 10], [2, 20]]).encode()))
    url = platform.url + "/files/t.csv"
    source = C({"train_url": url, "test_url": url}, "x")
    assert source.get_t() == os.path.join(DATA_PATH, "t.csv")
    assert source.get_all_data()[0] == [{"a": 1}, {"a": 2}]


def test_progress_shown_only_for_empty_line(work, server, capsys):
    write_yaml(work)
    platform = FakePlatform(server)
    data = zip_bytes({"p.csv": csv_text(["a", "b"], [[1, 10]])})
    url = platform.archive("p.zip", data)
    C({"train_url": url, "test_url": url}, "")
    out = capsys.readouterr().out
    assert "p.zip" in out


def test_remote_fetch_error_reaches_caller(work, server):
    import requests
    write_yaml(work)
    url = FakePlatform(server).unreachable("/files/gone.zip")
    with pytest.raises(requests.exceptions.ConnectionError):
        C({"train_url": url, "test_url": url}, "x")


def test_read_uses_the_module_pd(make, monkeypatch):
    source = make()
    calls = []

    def read_csv(path, **kwargs):
        calls.append((path, kwargs))
        if not kwargs:
            raise PermissionError(path)
        return pd.DataFrame({"a": [1]})

    monkeypatch.setattr(csv_module, "pd", types.SimpleNamespace(read_csv=read_csv))
    assert list(source.read("p.csv")["a"]) == [1]
    assert calls == [("p.csv", {}), ("p.csv", {"engine": "python"})]


def test_module_globals():
    from tavro.processor.download import check_download
    from tavro.utils.vosk import Yaml
    assert csv_module.check_download is check_download
    assert csv_module.Yaml is Yaml
    assert csv_module.pd is pd
    assert csv_module.DATA_PATH == DATA_PATH
