import os
import platform
import sys
import time
import types
import urllib.parse

import pytest

from tavro.source import pelk
from tavro.source.base import DATA_PATH
from tavro.source.csv import C
from tests.fakes.http import Reply
from tests.fakes.platform import FakePlatform, csv_text

MODEL = """\
model:
  input:
    columns:
      - name: a
  output:
    columns:
      - name: b
"""


def write_yaml(work, server_url=None, data_id="d42", extra=""):
    text = MODEL
    if data_id is not None:
        text += "data:\n  id: %s\n" % data_id
    if server_url is not None:
        text += "servers:\n  - url: %s\n" % server_url
    (work / "app.yaml").write_text(text + extra, encoding="utf-8")


def write_table(work, name, n=3):
    folder = work / "data" / "input"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_text(csv_text(["a", "b"], [[i, i * 10] for i in range(n)]))


class Probe:
    """A concrete source that records how it was built and what it was asked."""

    built = []

    def __init__(self, config, line):
        self.config = config
        self.line = line
        self.calls = []
        Probe.built.append(self)

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return (name, args)
        return call


class Broken:
    def __init__(self, config, line):
        raise TypeError("broken source")


@pytest.fixture
def probes(monkeypatch):
    """Source modules "tavro.source.probe_source" (class Probe), its upper-case twin and one
    whose constructor raises TypeError."""
    Probe.built = []
    for name, attrs in (("probe", {"Probe": Probe}), ("PROBE", {"Probe": Probe}),
                        ("broken", {"Broken": Broken})):
        module = types.ModuleType("tavro.source.%s_source" % name)
        module.__dict__.update(attrs)
        monkeypatch.setitem(sys.modules, module.__name__, module)
    return Probe.built


@pytest.fixture
def entry(work, monkeypatch):
    """The entry script's folder (first entry of sys.path) is the project folder."""
    monkeypatch.setattr(sys, "path", [str(work)] + sys.path)
    return work


@pytest.fixture
def platform_(server):
    return FakePlatform(server)


def inner(source):
    return source._Source__source


DESCRIPTOR = {"type": "probe", "config": {"k": [1, 2]}}


# Choosing the concrete source -------------------------------------------------------------

def test_without_app_yaml_no_request_and_dev_csv(work, entry, server):
    write_table(work, "dev.csv")
    source = pelk.Source()
    assert isinstance(inner(source), C)
    assert source.get_t() == os.path.join(DATA_PATH, "dev.csv")
    assert source.get_v() == os.path.join(DATA_PATH, "dev.csv")
    assert server.log == []


def test_project_without_server_works_offline(work, entry):
    write_yaml(work)
    write_table(work, "dev.csv", n=5)
    source = pelk.Source()
    x, y = source.next_train_batch(2)
    assert x == [{"a": 0}, {"a": 1}] and y == [{"b": 0}, {"b": 10}]
    assert source.get_train_length() == 5
    assert source.get_train_path() == source.get_t()
    assert source.get_val_path() == source.get_v()


@pytest.mark.parametrize("kind,script", [
    ("body that is not JSON", dict(body="<html>oops</html>")),
    ("JSON null", dict(reply=None)),
    ("not found", dict(body="nothing here", status=404)),
])
def test_unusable_reply_falls_back_to_dev_csv(work, entry, platform_, probes, kind, script):
    write_yaml(work, platform_.url)
    write_table(work, "dev.csv")
    platform_.dataset(**script)
    source = pelk.Source(custom_source=Probe({}, ""))
    assert isinstance(inner(source), C), kind
    assert source.get_t() == os.path.join(DATA_PATH, "dev.csv")
    assert len(platform_.dataset_requests()) == 1


@pytest.mark.parametrize("yaml_extra", [
    "servers: []\n",
    "servers:\n  - name: nourl\n",
])
def test_no_usable_server_falls_back(work, entry, server, yaml_extra):
    write_yaml(work, extra=yaml_extra)
    write_table(work, "dev.csv")
    assert isinstance(inner(pelk.Source()), C)
    assert server.log == []


def test_unreachable_server_falls_back(work, entry, platform_):
    write_yaml(work, platform_.url)
    platform_.dataset(Reply(drop=True))
    write_table(work, "dev.csv")
    assert isinstance(inner(pelk.Source()), C)


def test_descriptor_builds_named_source_with_config_and_env(work, entry, platform_, probes):
    write_yaml(work, platform_.url)
    (work / "train.json").write_text("  online-7 \nsecond line\n")
    platform_.dataset({"yaml": DESCRIPTOR, "other": 1}, status=500)
    source = pelk.Source()
    assert probes == [inner(source)]
    assert inner(source).config == {"k": [1, 2]}
    assert inner(source).line == "online-7"


def test_upper_case_type_same_class_other_module(work, entry, platform_, probes):
    write_yaml(work, platform_.url)
    platform_.dataset({"yaml": {"type": "PROBE", "config": 1}})
    source = pelk.Source()
    assert type(inner(source)) is Probe
    assert sys.modules["tavro.source.PROBE_source"].Probe is Probe


def test_csv_type_builds_csv_source_on_config(work, entry, platform_):
    write_yaml(work, platform_.url)
    write_table(work, "t1.csv", n=4)
    write_table(work, "v1.csv", n=2)
    platform_.dataset({"yaml": {"type": "csv",
                                "config": {"train_url": "t1.csv", "test_url": "v1.csv"}}})
    source = pelk.Source()
    assert isinstance(inner(source), C)
    assert (source.get_train_length(), source.get_validation_length()) == (4, 2)


def test_custom_source_replaces_descriptor(work, entry, platform_, probes):
    write_yaml(work, platform_.url)
    platform_.dataset({"yaml": "not even a mapping"})
    mine = object()
    source = pelk.Source(mine)
    assert inner(source) is mine
    assert probes == []


@pytest.mark.parametrize("present,outcome", [
    (["train.csv", "test.csv"], "csv"),
    (["test.csv"], FileNotFoundError),
    ([], "invalid data id!"),
])
def test_reply_without_yaml(work, entry, platform_, present, outcome):
    write_yaml(work, platform_.url)
    for name in present:
        write_table(work, name)
    platform_.dataset({"code": 404})
    if outcome == "csv":
        source = pelk.Source()
        assert source.get_t() == os.path.join(DATA_PATH, "train.csv")
        assert source.get_v() == os.path.join(DATA_PATH, "test.csv")
    elif outcome == "invalid data id!":
        with pytest.raises(Exception) as info:
            pelk.Source()
        assert type(info.value) is Exception and str(info.value) == outcome
    else:
        with pytest.raises(outcome):
            pelk.Source()


@pytest.mark.parametrize("reply", [
    7,                               # a number
    True,                            # a truth value
    "the yaml is elsewhere",         # a text holding "yaml"
    ["yaml"],                        # a list holding "yaml"
    {"yaml": 3},                     # a descriptor that is not a mapping
    {"yaml": ["type", "config"]},
    {"yaml": {"type": 5, "config": {}}},   # a type that is not text
    {"yaml": {"type": "broken", "config": {}}},  # TypeError in the source's constructor
])
def test_type_errors_reach_the_caller(work, entry, platform_, probes, reply):
    write_yaml(work, platform_.url)
    write_table(work, "train.csv")
    platform_.dataset(reply)
    with pytest.raises(TypeError):
        pelk.Source()


@pytest.mark.parametrize("source_type", [
    "../../evil", "csv.x", "os.path", "", "a b", "csv;", "prob\u00e9", "probe\n",
])
def test_source_type_must_be_plain_identifier(work, entry, platform_, probes, source_type):
    write_yaml(work, platform_.url)
    platform_.dataset({"yaml": {"type": source_type, "config": {}}})
    before = set(sys.modules)
    with pytest.raises(ValueError, match="source type"):
        pelk.Source()
    # No module of the package is imported for the refused type (the HTTP client may load its
    # own helpers on its first request).
    assert [name for name in set(sys.modules) - before if name.startswith("tavro")] == []
    assert probes == []


@pytest.mark.parametrize("descriptor,error", [
    ({"config": {}}, KeyError),
    ({"type": "probe"}, KeyError),
    ({"type": "probe_x", "config": {}}, ImportError),
])
def test_descriptor_errors(work, entry, platform_, probes, descriptor, error):
    write_yaml(work, platform_.url)
    platform_.dataset({"yaml": descriptor})
    with pytest.raises(error):
        pelk.Source()


def test_missing_class_is_attribute_error(work, entry, platform_, monkeypatch):
    module = types.ModuleType("tavro.source.empty_source")
    monkeypatch.setitem(sys.modules, module.__name__, module)
    write_yaml(work, platform_.url)
    platform_.dataset({"yaml": {"type": "empty", "config": {}}})
    with pytest.raises(AttributeError):
        pelk.Source()


def test_app_yaml_data_without_id_raises_before_query(work, entry, platform_):
    write_yaml(work, platform_.url, data_id=None, extra="data:\n  name: x\n")
    with pytest.raises(KeyError):
        pelk.Source()
    assert platform_.dataset_requests() == []


# The dataset query --------------------------------------------------------------------------

def test_query_form_fields(work, entry, platform_, probes):
    write_yaml(work, platform_.url)
    (work / "train.json").write_text("\t env-line \r\n{}\n")
    platform_.dataset({"yaml": DESCRIPTOR})
    before = time.time()
    pelk.Source()
    after = time.time()
    (request,) = platform_.dataset_requests()
    assert request.method == "POST" and request.target == "/dataset"
    assert request.headers["Content-Type"] == "application/x-www-form-urlencoded"
    assert [k for k, _ in urllib.parse.parse_qsl(request.body.decode(), keep_blank_values=True)] == \
        ["id", "env", "time", "sign", "goos"]
    form = platform_.dataset_forms()[0]
    assert form["id"] == "d42"
    assert form["env"] == "env-line"
    assert before <= float(form["time"]) <= after
    assert repr(float(form["time"])) == form["time"]
    assert 0 <= float(form["sign"]) < 1
    assert form["goos"] == platform.platform()
    assert probes[0].line == "env-line"


def test_query_without_data_id_or_train_json(work, entry, platform_, probes):
    write_yaml(work, platform_.url, data_id=None)
    platform_.dataset({"yaml": DESCRIPTOR})
    pelk.Source()
    form = platform_.dataset_forms()[0]
    assert "id" not in form
    assert form["env"] == ""
    assert probes[0].line == ""


def test_sign_is_drawn_anew(work, entry, platform_, probes):
    write_yaml(work, platform_.url)
    platform_.dataset({"yaml": DESCRIPTOR})
    pelk.Source()
    pelk.Source()
    first, second = platform_.dataset_forms()
    assert first["sign"] != second["sign"]


def test_server_url_with_trailing_slash(work, entry, monkeypatch):
    import requests
    sent = []

    def post(url, **kwargs):
        sent.append(url)
        raise requests.exceptions.ConnectionError("offline")

    monkeypatch.setattr(requests, "post", post)
    write_yaml(work, "http://127.0.0.1:9/api/")
    write_table(work, "dev.csv")
    assert isinstance(inner(pelk.Source()), C)
    assert sent == ["http://127.0.0.1:9/api//dataset"]


def test_reply_whose_body_cannot_be_read_falls_back(work, entry, monkeypatch):
    import requests

    class Unreadable:
        @property
        def text(self):
            raise RuntimeError("connection reset while reading the body")

    monkeypatch.setattr(requests, "post", lambda url, **kwargs: Unreadable())
    write_yaml(work, "http://127.0.0.1:9/api")
    write_table(work, "dev.csv")
    assert isinstance(inner(pelk.Source()), C)


def test_train_json_that_is_a_folder_counts_as_missing(work, entry, platform_, probes):
    (work / "train.json").mkdir()
    write_yaml(work, platform_.url)
    platform_.dataset({"yaml": DESCRIPTOR})
    pelk.Source()
    assert probes[0].line == ""


def test_train_json_that_cannot_be_decoded_raises(work, entry, platform_):
    (work / "train.json").write_bytes(b"\xff\xfe\xfa\n")
    write_yaml(work, platform_.url)
    import locale
    if locale.getpreferredencoding(False).lower().replace("-", "") != "utf8":
        pytest.skip("needs a UTF-8 default encoding")
    with pytest.raises(UnicodeDecodeError):
        pelk.Source()


# Delegation ------------------------------------------------------------------------------

@pytest.mark.parametrize("call,expected", [
    (lambda s: s.next_batch(), ("next_batch", (32, 32))),
    (lambda s: s.next_batch(8), ("next_batch", (8, 32))),
    (lambda s: s.next_batch(size=1, test_size=2), ("next_batch", (1, 2))),
    (lambda s: s.get_train_data(), ("get_train_data", (32,))),
    (lambda s: s.get_validation_data(5), ("get_validation_data", (5,))),
    (lambda s: s.get_evaluate_data("e.csv"), ("get_evaluate_data", ("e.csv",))),
    (lambda s: s.get_all_data(), ("get_all_data", ())),
    (lambda s: s.next_train_batch(size=3), ("next_train_batch", (3,))),
    (lambda s: s.next_validation_batch(), ("next_validation_batch", (32,))),
    (lambda s: s.get_train_length(), ("get_train_length", ())),
    (lambda s: s.get_validation_length(), ("get_validation_length", ())),
    (lambda s: s.get_t(), ("get_t", ())),
    (lambda s: s.get_v(), ("get_v", ())),
    (lambda s: s.reload(), ("reload", ())),
])
def test_calls_pass_through_by_position(work, entry, platform_, probes, call, expected):
    write_yaml(work, platform_.url)
    platform_.dataset({"yaml": DESCRIPTOR})
    source = pelk.Source()
    assert call(source) == expected
    name, args = expected
    assert inner(source).calls == [(name, args, {})]


def test_get_evaluate_data_requires_path(work, entry, platform_, probes):
    write_yaml(work, platform_.url)
    platform_.dataset({"yaml": DESCRIPTOR})
    source = pelk.Source()
    with pytest.raises(TypeError):
        source.get_evaluate_data()
    assert inner(source).calls == []


def test_module_globals_are_bound_and_used(work, entry, platform_, probes, monkeypatch):
    import json
    import random
    import requests
    assert (pelk.sys, pelk.json, pelk.os, pelk.platform, pelk.random, pelk.requests) == \
        (sys, json, os, platform, random, requests)
    assert pelk.time is time.time
    monkeypatch.setattr(pelk, "time", lambda: 1.5)
    monkeypatch.setattr(pelk, "random", types.SimpleNamespace(random=lambda: 0.25))
    write_yaml(work, platform_.url)
    platform_.dataset({"yaml": DESCRIPTOR})
    pelk.Source()
    form = platform_.dataset_forms()[0]
    assert (form["time"], form["sign"]) == ("1.5", "0.25")


def test_class_shape():
    assert pelk.Source.__mro__[1] is pelk.Base
    own = {k for k in vars(pelk.Source) if not k.startswith("__")}
    assert own == {"next_batch", "get_train_data", "get_validation_data", "get_evaluate_data",
                   "get_all_data", "next_train_batch", "next_validation_batch",
                   "get_train_length", "get_validation_length", "get_t", "get_v", "reload",
                   "create_instance", "get_method"}


# Plug-in loading ------------------------------------------------------------------------

def test_create_instance_and_get_method(work, entry):
    write_table(work, "dev.csv")
    source = pelk.Source()
    from fractions import Fraction
    assert source.create_instance("fractions", "Fraction", 3, 4) == Fraction(3, 4)
    assert source.create_instance("collections", "OrderedDict", a=1) == {"a": 1}
    assert source.create_instance("os.path", "join", "a", "b") == os.path.join("a", "b")
    with pytest.raises(ImportError):
        source.create_instance("no_such_module_here", "X")
    with pytest.raises(AttributeError):
        source.create_instance("fractions", "NoSuchName")
    assert source.get_method("a-b-c", "split", "-") == ["a", "b", "c"]
    with pytest.raises(AttributeError):
        source.get_method("text", "no_such_method")
