"""The project description `JsonHelper` of tavro.utils.hud."""

import builtins
import importlib
import io
import json
import os
import stat
import subprocess
import sys
import textwrap

import pytest
import yaml

import tavro.framework
from tavro.utils import hud
from tavro.utils.hud import JsonHelper
from tavro.utils.vosk import Yaml

MALFORMED = "项目中的app.json文件格式错误，请检查后再运行"
NO_TRAIN = "评估系统找不到对应的训练类，请在main.py文件中添加对应的训练方法"
NO_PREDICTION = "评估系统找不到对应的评估类，请在prediction.py文件中添加对应的评估方法"


def description():
    return {
        "name": "猫狗分类",
        "project": {"id": "p-1", "algorithm": "cnn", "language": "python3",
                    "framework": "keras",
                    "train": {"file": "main.py"}, "prediction": {"file": "prediction.py"}},
        "data": {"source": [{"id": "a", "name": "猫", "source": "http://127.0.0.1:9/d/a"},
                            {"id": "b", "name": "dogs", "source": "http://127.0.0.1:9/d/b"}]},
        "model": {
            "processor": "Processor", "input_x": "ix", "input_y": "iy", "output_y": "oy",
            "input": {"columns": [{"name": "image", "sample": "猫.jpg"},
                                  {"name": "size", "sample": 3}],
                      "shape": [224, 224, 3]},
            "output": {"columns": [{"name": "label", "sample": [1, 0]}], "shape": {"n": 2}},
        },
        "servers": [{"url": "http://127.0.0.1:9/api"}],
    }


def write(content, name="app.json"):
    """Writes a description (a mapping) or a raw text/bytes to `name` in the current folder."""
    if isinstance(content, dict):
        content = json.dumps(content, ensure_ascii=False)
    if isinstance(content, str):
        content = content.encode("utf-8")
    with io.open(name, "wb") as f:
        f.write(content)
    return name


# --- loading and construction ----------------------------------------------------------------

def test_module_binds_tavro_and_a_default_path_of_the_current_folder():
    assert hud.Tavro is tavro.framework.Tavro
    write({})
    assert JsonHelper().path == os.curdir + os.sep + "app.json"


def test_default_path_follows_the_working_folder(tmp_path, monkeypatch):
    for name in ("one", "two"):
        (tmp_path / name).mkdir()
        (tmp_path / name / "app.json").write_text(json.dumps({"project": {"id": name}}))
    monkeypatch.chdir(tmp_path / "one")
    assert JsonHelper().get_projcet_id() == "one"
    monkeypatch.chdir(tmp_path / "two")
    assert JsonHelper().get_projcet_id() == "two"


def test_a_path_of_the_wrong_kind_fails_in_the_opening(monkeypatch):
    seen = []
    real = builtins.open

    def recording(*args, **kwargs):
        seen.append(args[0])
        return real(*args, **kwargs)

    monkeypatch.setattr(builtins, "open", recording)
    for call in (lambda: JsonHelper(None), lambda: JsonHelper(path=None)):
        with pytest.raises(TypeError):
            call()
    assert seen == [None, None]


def test_path_is_stored_unchanged(tmp_path):
    path = tmp_path / "elsewhere.json"
    path.write_text("{}")
    assert JsonHelper(path).path is path
    assert JsonHelper(path=str(path)).data == {}


def test_missing_file_raises_and_prints_nothing(capsys):
    with pytest.raises(FileNotFoundError):
        JsonHelper()
    assert capsys.readouterr().out == ""


def test_a_folder_raises_os_error(capsys):
    os.mkdir("app.json")
    with pytest.raises(OSError):
        JsonHelper()
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("content", [
    b"",
    b'{"a": 1,}',
    b'{"a": {"b": 1}',
    b'\xef\xbb\xbf{"a": 1}',          # a byte-order mark
    b'{"a": "\xff\xfe"}',             # not UTF-8
])
def test_malformed_file_prints_once_and_gives_an_empty_mapping(content, capsys):
    write(content)
    h = JsonHelper()
    assert h.data == {} and type(h.data) is dict
    assert capsys.readouterr().out == MALFORMED + "\n"
    assert h.data_config() is h.data
    assert h.get_data_source() is h.data
    with pytest.raises(KeyError):
        h.get_projcet_id()


def test_second_attempt_reads_on_from_where_the_first_stopped(monkeypatch, capsys):
    """The retry parses what the first read left unread; it never rereads from the start."""
    class Stream(io.StringIO):
        def read(self, *args):
            return "{broken" if not reads else '{"rest": 1}'

    reads = []
    streams = []

    def fake_open(*args, **kwargs):
        assert kwargs == {"encoding": "UTF-8"}
        s = Stream()
        orig = s.read

        def read(*a):
            r = orig(*a)
            reads.append(r)
            return r
        s.read = read
        streams.append(s)
        return s

    monkeypatch.setattr(builtins, "open", fake_open)
    h = JsonHelper("whatever.json")
    assert h.data == {"rest": 1}
    assert capsys.readouterr().out == MALFORMED + "\n"
    assert len(reads) == 2 and streams[0].closed


def test_the_file_is_closed_and_read_as_utf8(monkeypatch):
    write({"a": "é"})
    seen = []
    real = builtins.open

    def recording(*args, **kwargs):
        seen.append(real(*args, **kwargs))
        return seen[-1]

    monkeypatch.setattr(builtins, "open", recording)
    assert JsonHelper().data == {"a": "é"}
    assert len(seen) == 1 and seen[0].closed and seen[0].encoding == "UTF-8"


# --- plain queries ---------------------------------------------------------------------------

@pytest.mark.parametrize("query, expected", [
    ("get_projcet_id", "p-1"),
    ("get_input_names", ["image", "size"]),
    ("get_output_names", ["label"]),
    ("get_input_shape", [224, 224, 3]),
    ("get_output_shape", {"n": 2}),
    ("server_config", [{"url": "http://127.0.0.1:9/api"}]),
    ("get_servers", [{"url": "http://127.0.0.1:9/api"}]),
])
def test_queries(query, expected):
    write(description())
    assert getattr(JsonHelper(), query)() == expected


def test_sections_are_the_stored_objects():
    write(description())
    h = JsonHelper()
    assert h.data_config() is h.data["data"]
    assert h.model_config() is h.data["model"]
    assert h.server_config() is h.get_servers() is h.data["servers"]
    h.get_servers().append({"url": "x"})
    assert h.data["servers"][-1] == {"url": "x"}
    assert h.get_input_names() is not h.get_input_names()


def test_empty_description_returns_itself_for_tested_sections(capsys):
    write("{}")
    h = JsonHelper()
    assert capsys.readouterr().out == ""
    for query in ("data_config", "server_config", "model_config", "get_input_names",
                  "get_output_names", "get_servers", "processor"):
        assert getattr(h, query)() is h.data, query
    for query in ("get_projcet_id", "get_input_shape", "get_output_shape"):
        with pytest.raises(KeyError):
            getattr(h, query)()


def test_processor_settings_order_and_fallback():
    d = description()
    write(d)
    settings = JsonHelper().processor()
    assert list(settings.items()) == [("processor", "Processor"), ("input_x", "ix"),
                                      ("input_y", "iy"), ("output_x", "ix"), ("output_y", "oy")]
    d["model"]["output_x"] = "ox"
    del d["model"]["output_y"]
    write(d)
    with pytest.raises(KeyError, match="output_y"):
        JsonHelper().processor()


@pytest.mark.parametrize("model, query, outcome", [
    ({"input": {"columns": []}}, "get_input_names", []),
    ({"input": {"columns": [{"name": "x"}]}}, "get_output_names", KeyError),   # no fallback
    ({"input": {"columns": [{"sample": 1}]}}, "get_input_names", KeyError),
    ({"input": {}}, "get_input_names", KeyError),
    ({"input": {"shape": 7}}, "get_input_shape", 7),
    ({"output": {"shape": None}}, "get_output_shape", None),
])
def test_model_queries(model, query, outcome):
    write({"model": model})
    h = JsonHelper()
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            getattr(h, query)()
    else:
        assert getattr(h, query)() == outcome


@pytest.mark.parametrize("text, query", [
    ("3", "data_config"),
    ("null", "model_config"),
    ('["model"]', "model_config"),
    ('"the model"', "get_input_names"),
])
def test_top_level_that_is_no_object_fails_with_type_error(text, query):
    write(text)
    with pytest.raises(TypeError):
        getattr(JsonHelper(), query)()


# --- data-source list ------------------------------------------------------------------------

GOLDEN = "\n".join([
    '{',
    '  "name":"猫狗分类", ',
    '  "project":{',
    '    "id":"p-1", ',
    '    "n":[',
    '      1.5, ',
    '      true, ',
    '      null',
    '    ]',
    '  }, ',
    '  "data":{',
    '    "source":[',
    '      {',
    '        "id":"x\\"1", ',
    '        "name":"数据\\n集", ',
    '        "source":"http://127.0.0.1:9/d/x"',
    '      }',
    '    ]',
    '  }, ',
    '  "empty":{}, ',
    '  "none":[]',
    '}',
])


def test_set_data_source_writes_the_golden_layout():
    write({"name": "猫狗分类", "project": {"id": "p-1", "n": [1.5, True, None]},
           "data": {"source": []}, "empty": {}, "none": []})
    h = JsonHelper()
    records = [{"id": 'x"1', "name": "数据\n集", "source": "http://127.0.0.1:9/d/x"}]
    assert h.set_data_source(records) is h.data
    assert h.data["data"]["source"] is records
    with open("app.json", "rb") as f:
        assert f.read() == GOLDEN.replace("\n", os.linesep).encode("utf-8")
    assert sorted(os.listdir(".")) == ["app.json"]
    assert JsonHelper().data == h.data


def test_set_data_source_by_keyword_and_get_data_source():
    write(description())
    h = JsonHelper()
    assert h.get_data_source() is h.data["data"]["source"]
    new = [{"id": "c", "name": "n", "source": "s"}]
    h.set_data_source(data=new)
    assert h.get_data_source() is new
    new.append({"id": "d"})      # the caller's list itself is kept (the file is not rewritten)
    assert JsonHelper().get_data_source() == [{"id": "c", "name": "n", "source": "s"}]


def test_set_data_source_with_none_stores_it_as_null():
    write({"data": {"source": [{"id": "a"}]}})
    h = JsonHelper()
    assert h.set_data_source(None) is h.data
    assert h.set_data_source(data=None) is h.data
    assert h.get_data_source() is None
    with open("app.json", "rb") as f:
        assert f.read() == os.linesep.join(['{', '  "data":{', '    "source":null',
                                            '  }', '}']).encode()


def test_set_data_source_without_data_section_changes_nothing():
    write('{"model": {}}')
    h = JsonHelper()
    before = os.stat("app.json")
    assert h.set_data_source([{"id": "a"}]) is None
    assert h.data == {"model": {}}
    assert open("app.json", "rb").read() == b'{"model": {}}'
    assert os.stat("app.json").st_mtime_ns == before.st_mtime_ns


@pytest.mark.parametrize("records, error", [
    ([{"id": object()}], TypeError),           # JSON cannot represent it
    ([{"id": "\ud800"}], UnicodeEncodeError),  # not encodable in UTF-8
])
def test_set_data_source_that_cannot_render_leaves_the_file(records, error):
    write(description())
    original = open("app.json", "rb").read()
    h = JsonHelper()
    with pytest.raises(error):
        h.set_data_source(records)
    assert h.data["data"]["source"] is records
    assert open("app.json", "rb").read() == original
    assert os.listdir(".") == ["app.json"]


@pytest.mark.parametrize("broken", ["fsync", "replace"])
def test_failed_write_keeps_the_former_file_and_leaves_no_temporary(broken, monkeypatch):
    write(description())
    original = open("app.json", "rb").read()
    h = JsonHelper()

    def fail(*args, **kwargs):
        raise OSError(28, "No space left on device")

    with monkeypatch.context() as m:
        m.setattr(os, broken, fail)
        with pytest.raises(OSError, match="No space left"):
            h.set_data_source([])
    assert open("app.json", "rb").read() == original
    assert os.listdir(".") == ["app.json"]


def test_failed_write_in_the_middle_of_the_content(monkeypatch):
    """A writer that dies after part of the text leaves nothing half-written behind."""
    write(description())
    original = open("app.json", "rb").read()
    h = JsonHelper()
    real_open = builtins.open

    class Dying(io.RawIOBase):
        def __init__(self, fd):
            self.inner = real_open(fd, "wb", closefd=False)

        def write(self, data):
            self.inner.write(bytes(data[:10]))
            self.inner.flush()
            raise OSError(28, "No space left on device")

        def close(self):
            self.inner.close()
            super().close()

    def opening(file, *args, **kwargs):
        if isinstance(file, int):
            return Dying(file)
        return real_open(file, *args, **kwargs)

    with monkeypatch.context() as m:
        m.setattr(builtins, "open", opening)
        with pytest.raises(OSError, match="No space left"):
            h.set_data_source([])
    assert open("app.json", "rb").read() == original
    assert os.listdir(".") == ["app.json"]


def test_unwritable_path_raises_after_the_change(tmp_path):
    write(description())
    h = JsonHelper()
    h.path = str(tmp_path / "no" / "such" / "app.json")
    with pytest.raises(FileNotFoundError):
        h.set_data_source([])
    assert h.data["data"]["source"] == []
    assert not (tmp_path / "no").exists()


@pytest.mark.skipif(os.name != "posix", reason="POSIX permission bits and links")
def test_rewrite_keeps_permission_bits_and_writes_through_a_link(tmp_path):
    real = tmp_path / "real.json"
    real.write_text(json.dumps(description()))
    os.chmod(str(real), 0o640)
    os.symlink(str(real), "app.json")
    h = JsonHelper()
    h.set_data_source([])
    assert os.path.islink("app.json")
    assert stat.S_IMODE(os.stat(str(real)).st_mode) == 0o640
    assert json.loads(real.read_text(encoding="utf-8"))["data"]["source"] == []
    assert sorted(os.listdir(str(tmp_path))) == ["home", "real.json", "work"]


@pytest.mark.skipif(os.name != "posix", reason="POSIX permission bits")
@pytest.mark.parametrize("method", ["set_data_source", "to_yaml"])
def test_a_read_only_file_is_not_replaced(method):
    write(description())
    write("data:\n  id: old\n", "app.yaml")
    target = "app.json" if method == "set_data_source" else "app.yaml"
    original = open(target, "rb").read()
    h = JsonHelper()
    os.chmod(target, 0o444)
    try:
        open(target, "ab").close()
        pytest.skip("permission bits do not bind this user (root)")
    except PermissionError:
        pass
    with pytest.raises(PermissionError):
        getattr(h, method)(*([[]] if method == "set_data_source" else []))
    assert open(target, "rb").read() == original
    assert sorted(os.listdir(".")) == ["app.json", "app.yaml"]


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="named pipes")
def test_a_target_that_is_no_regular_file_is_written_in_place(tmp_path):
    """A pipe at the path receives the text; it is not replaced by a regular file."""
    import threading

    write(description())
    h = JsonHelper()
    os.remove("app.json")
    pipe = str(tmp_path / "pipe")
    os.mkfifo(pipe)
    os.link(pipe, "app.json")
    received = []
    reader = threading.Thread(target=lambda: received.append(open(pipe, "rb").read()),
                              daemon=True)
    reader.start()
    try:
        assert h.set_data_source([]) is h.data
    finally:
        if reader.is_alive() and not stat.S_ISFIFO(os.stat("app.json").st_mode):
            with open(pipe, "wb"):      # the pipe was bypassed: let the reader go
                pass
        reader.join(10)
    assert stat.S_ISFIFO(os.stat("app.json").st_mode)
    assert json.loads(received[0].decode("utf-8"))["data"]["source"] == []
    assert os.listdir(".") == ["app.json"]


# --- data ids and sample texts ---------------------------------------------------------------

@pytest.mark.parametrize("source, expected", [
    ([{"id": "a"}, {"id": "b"}], '"a","b"'),
    ([{"id": "只"}], '"只"'),
    ([{"id": 'q"'}], '"q""'),               # nothing is escaped
    ([], ""),
    ([{"id": 1}], TypeError),
    ([{"name": "a"}], KeyError),
])
def test_get_data_ids(source, expected):
    write({"data": {"source": source}})
    h = JsonHelper()
    if isinstance(expected, type):
        with pytest.raises(expected):
            h.get_data_ids()
    else:
        assert h.get_data_ids() == expected


def test_queries_without_their_section_return_the_mapping():
    write({"project": {}})
    h = JsonHelper()
    for query in ("get_data_ids", "get_data_source", "get_input_data", "get_output_data"):
        assert getattr(h, query)() is h.data


@pytest.mark.parametrize("columns, inputs, outputs", [
    ([{"name": "x", "sample": 1}, {"name": "y", "sample": "猫"}],
     ("x, y", '{"x": 1, "y": "猫"}'), ("x,y", '{"x": 1, "y": "猫"}')),
    ([], ("", "{}"), ("", "{}")),
    ([{"name": "a", "sample": 1}, {"name": "b", "sample": [2]}, {"name": "a", "sample": 3}],
     ("a, b, a", '{"a": 3, "b": [2]}'), ("a,b,a", '{"a": 3, "b": [2]}')),
])
def test_sample_texts(columns, inputs, outputs):
    write({"model": {"input": {"columns": columns}, "output": {"columns": columns}}})
    h = JsonHelper()
    assert h.get_input_data() == inputs
    assert h.get_output_data() == outputs


@pytest.mark.parametrize("column, error", [
    ({"name": 5, "sample": 1}, TypeError),
    ({"name": "x"}, KeyError),
    ({"sample": 1}, KeyError),
])
def test_sample_texts_errors(column, error):
    write({"model": {"input": {"columns": [column]}}})
    with pytest.raises(error):
        JsonHelper().get_input_data()


# --- conversion into app.yaml ----------------------------------------------------------------

def test_to_yaml_writes_the_settings_file_of_the_current_folder(tmp_path):
    project = tmp_path / "project"
    project.mkdir()
    (project / "app.json").write_text(json.dumps(description(), ensure_ascii=False),
                                      encoding="utf-8")
    original = (project / "app.json").read_bytes()
    h = JsonHelper(str(project / "app.json"))
    assert h.to_yaml() is None
    assert (project / "app.json").read_bytes() == original
    assert not (project / "app.yaml").exists()

    text = open("app.yaml", "rb").read()
    text.decode("ascii")                                       # non-ASCII is escaped
    assert text.startswith(b"algorithm: cnn" + os.linesep.encode())   # keys sorted, block style
    expected = description()
    expected.update(algorithm="cnn", language="python3", framework="keras")
    expected["data"]["id"] = "p-1"
    assert h.data == expected
    assert yaml.safe_load(text) == expected
    assert os.listdir(".") == ["app.yaml"]

    y = Yaml()
    assert y.get_data_id() == "p-1"
    assert y.get_servers() == [{"url": "http://127.0.0.1:9/api"}]
    assert y.get_input_names() == ["image", "size"]

    # The added keys reach app.json at the next rewrite.
    h.set_data_source([])
    written = json.loads((project / "app.json").read_text(encoding="utf-8"))
    assert written["algorithm"] == "cnn" and written["data"]["id"] == "p-1"


def test_to_yaml_golden_text():
    write({"project": {"id": 1, "algorithm": "a", "language": "l", "framework": "f"},
           "data": {"source": []}, "model": {"z": {}, "b": ["é", 2]}})
    JsonHelper().to_yaml()
    assert open("app.yaml", "rb").read().decode("ascii") == os.linesep.join([
        "algorithm: a",
        "data:",
        "  id: 1",
        "  source: []",
        "framework: f",
        "language: l",
        "model:",
        "  b:",
        '  - "\\xE9"',
        "  - 2",
        "  z: {}",
        "project:",
        "  algorithm: a",
        "  framework: f",
        "  id: 1",
        "  language: l",
        "",
    ])


def test_to_yaml_shares_objects_by_anchor_and_alias():
    write({"project": {"id": "p", "algorithm": ["x", "y"], "language": "l", "framework": "f"},
           "data": {}})
    h = JsonHelper()
    h.to_yaml()
    assert h.data["algorithm"] is h.data["project"]["algorithm"]
    text = open("app.yaml").read()
    assert "algorithm: &id001" in text and "algorithm: *id001" in text


@pytest.mark.parametrize("former", [None, "data:\n  id: old\n"])
def test_to_yaml_with_a_missing_key_leaves_app_yaml(former):
    d = description()
    del d["project"]["language"]
    write(d)
    if former is not None:
        write(former, "app.yaml")
    h = JsonHelper()
    with pytest.raises(KeyError, match="language"):
        h.to_yaml()
    assert h.data["algorithm"] == "cnn" and "framework" not in h.data
    if former is None:
        assert not os.path.exists("app.yaml")
    else:
        assert open("app.yaml").read() == former


def test_to_yaml_without_project_or_data_raises_key_error():
    write({"data": {}})
    with pytest.raises(KeyError, match="project"):
        JsonHelper().to_yaml()
    d = description()
    del d["data"]
    write(d)
    h = JsonHelper()
    with pytest.raises(KeyError, match="data"):
        h.to_yaml()
    assert h.data["framework"] == "keras"
    # The project's id is read before the data section is looked up.
    del d["project"]["id"]
    write(d)
    with pytest.raises(KeyError) as info:
        JsonHelper().to_yaml()
    assert info.value.args == ("id",)


def test_to_yaml_that_yaml_cannot_write_leaves_the_former_file():
    write(description())
    write("data:\n  id: old\n", "app.yaml")
    h = JsonHelper()
    h.data["model"]["zz"] = object()      # sorted last: part of the text is written first
    with pytest.raises(yaml.YAMLError):
        h.to_yaml()
    assert open("app.yaml").read() == "data:\n  id: old\n"
    assert sorted(os.listdir(".")) == ["app.json", "app.yaml"]


# --- training and prediction class lookup ----------------------------------------------------

@pytest.fixture
def project(tmp_path, monkeypatch):
    """Writes project modules into a folder on sys.path; removes them from sys.modules after."""
    folder = tmp_path / "code"
    folder.mkdir()
    monkeypatch.syspath_prepend(str(folder))
    before = set(sys.modules)

    def add(name, source):
        path = folder.joinpath(*name.split("/"))
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(source), encoding="utf-8")
        importlib.invalidate_caches()

    yield add
    for name in set(sys.modules) - before:
        del sys.modules[name]


def helper_for(train="main.py", prediction="prediction.py"):
    write({"project": {"train": {"file": train}, "prediction": {"file": prediction}}})
    return JsonHelper()


@pytest.mark.parametrize("source, found", [
    ("""
     from tavro.framework import Tavro
     class Main(Tavro): pass
     """, "Main"),
    ("""
     from tavro.framework import Tavro
     class alpha(Tavro): pass
     class Zeta(Tavro): pass
     """, "Zeta"),
    ("""
     from tavro.framework import Tavro
     class _Hidden(Tavro): pass
     """, "_Hidden"),
    ("""
     from tavro.framework import Tavro
     class __Private(Tavro): pass
     class Plain: pass
     """, None),
    ("""
     from tavro.framework import Tavro as Base
     class Model(Base): pass
     """, "Base"),
    ("""
     import os
     from tavro.framework import Tavro
     class Model(Tavro): pass
     AInstance = Model()
     def a_function(): pass
     Alias = os
     """, "Model"),
    ("""
     import tavro.framework
     class Deep(tavro.framework.Tavro): pass
     class Deeper(Deep): pass
     """, "Deep"),
])
def test_get_train_class(project, capsys, source, found):
    project("main.py", source)
    h = helper_for()
    result = h.get_train_class()
    if found is None:
        assert result is h.data
        assert capsys.readouterr().out == NO_TRAIN + "\n"
    else:
        assert result is getattr(sys.modules["main"], found)
        assert isinstance(result, type) and issubclass(result, tavro.framework.Tavro)
        if found == "Base":
            assert result is tavro.framework.Tavro
        assert capsys.readouterr().out == ""


def test_get_prediction_class_counts_an_imported_class(project, capsys):
    project("main.py", """
        from tavro.framework import Tavro
        class Trainer(Tavro): pass
        """)
    project("prediction.py", "from main import Trainer\n")
    assert helper_for().get_prediction_class() is sys.modules["main"].Trainer
    project("predict2.py", "x = 1\n")
    h = helper_for(prediction="predict2")
    assert h.get_prediction_class() is h.data
    assert capsys.readouterr().out == NO_PREDICTION + "\n"


@pytest.mark.parametrize("value", ["main.py", "main"])
def test_file_with_or_without_ending(project, value):
    project("main.py", "from tavro.framework import Tavro\nclass M(Tavro): pass\n")
    assert helper_for(train=value).get_train_class().__name__ == "M"


def test_only_the_last_extension_goes(project):
    project("a/__init__.py", "")
    project("a/py.py", "from tavro.framework import Tavro\nclass InPackage(Tavro): pass\n")
    assert helper_for(train="a.py.bak").get_train_class() is sys.modules["a.py"].InPackage


def test_lookup_errors_reach_the_caller(project, capsys):
    with pytest.raises(ImportError):
        helper_for(train="src/main.py").get_train_class()
    project("broken.py", "raise RuntimeError('top level')\n")
    with pytest.raises(RuntimeError, match="top level"):
        helper_for(train="broken").get_train_class()
    write({"project": {"prediction": {"file": "p"}}})
    with pytest.raises(KeyError, match="train"):
        JsonHelper().get_train_class()
    write({"project": {"train": {"file": 3}}})
    with pytest.raises(TypeError):
        JsonHelper().get_train_class()
    assert capsys.readouterr().out == ""


def test_without_project_nothing_is_imported(capsys):
    write({"data": {}})
    h = JsonHelper()
    before = set(sys.modules)
    assert h.get_train_class() is h.data
    assert h.get_prediction_class() is h.data
    assert set(sys.modules) == before
    assert capsys.readouterr().out == NO_TRAIN + "\n" + NO_PREDICTION + "\n"


def test_the_base_is_looked_up_at_each_test(project, monkeypatch):
    project("main.py", """
        from tavro.framework import Tavro
        class Zother: pass
        class Pick(Zother): pass
        class Usual(Tavro): pass
        """)
    h = helper_for()
    monkeypatch.setattr(hud, "Tavro", importlib.import_module("main").Zother)
    assert h.get_train_class() is sys.modules["main"].Pick
    monkeypatch.setattr(hud, "Tavro", 5)
    with pytest.raises(TypeError):
        h.get_train_class()


def test_loading_needs_tavro_in_the_framework(tmp_path):
    code = ("import tavro.framework\ndel tavro.framework.Tavro\n"
            "try:\n    import tavro.utils.hud\nexcept ImportError as e:\n    print('ImportError')\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       cwd=str(tmp_path), timeout=60)
    assert r.stdout.strip() == "ImportError", r.stderr


@pytest.mark.skipif(os.name != "posix", reason="POSIX permission bits")
def test_a_new_settings_file_gets_the_usual_permission_bits():
    write(description())
    mask = os.umask(0o022)
    try:
        JsonHelper().to_yaml()
    finally:
        os.umask(mask)
    assert stat.S_IMODE(os.stat("app.yaml").st_mode) == 0o644
