"""The settings reader `Yaml` of tavro.utils.vosk."""

import builtins
import io
import os
import subprocess
import sys
import textwrap

import pytest
import yaml

from tavro.utils.vosk import Yaml

SETTINGS = textwrap.dedent("""\
    project:
      id: p-1
    data:
      id: d-42
      source: []
    servers:
      - url: http://127.0.0.1:9/api
      - url: http://127.0.0.1:9/other
    model:
      processor: Processor
      input_x: input_x
      input_y: input_y
      output_x: output_x
      output_y: output_y
      input:
        columns:
          - name: image_path
            sample: a.jpg
          - name: 7
        shape: [224, 224, 3]
      output:
        columns:
          - name: label
        shape: 10
    """)


def write(text, name="app.yaml", mode="w"):
    with io.open(name, mode, **({} if "b" in mode else {"encoding": "utf-8"})) as f:
        f.write(text)
    return name


@pytest.fixture
def opens(monkeypatch):
    """Records every opening that the reader tries: (path, file object or None on failure)."""
    log = []
    real = builtins.open

    def recording(*args, **kwargs):
        log.append([args[0], None])
        log[-1][1] = real(*args, **kwargs)
        return log[-1][1]

    monkeypatch.setattr(builtins, "open", recording)
    return log


# --- queries on a proper settings file -------------------------------------------------------

@pytest.mark.parametrize("query, expected", [
    ("data_config", {"id": "d-42", "source": []}),
    ("server_config", [{"url": "http://127.0.0.1:9/api"}, {"url": "http://127.0.0.1:9/other"}]),
    ("get_servers", [{"url": "http://127.0.0.1:9/api"}, {"url": "http://127.0.0.1:9/other"}]),
    ("get_input_names", ["image_path", 7]),          # a bare number stays a number
    ("get_output_names", ["label"]),
    ("get_input_shape", [224, 224, 3]),
    ("get_output_shape", 10),
    ("get_data_id", "d-42"),
    ("processor", {"processor": "Processor", "input_x": "input_x", "input_y": "input_y",
                   "output_x": "output_x", "output_y": "output_y"}),
])
def test_queries_on_a_settings_file(query, expected):
    write(SETTINGS)
    assert getattr(Yaml(), query)() == expected


def test_sections_are_the_stored_objects_and_lists_are_new():
    write(SETTINGS)
    y = Yaml()
    assert y.data_config() is y.data["data"]
    assert y.model_config() is y.data["model"]
    assert y.server_config() is y.data["servers"] is y.get_servers()
    assert y.get_input_shape() is y.data["model"]["input"]["shape"]
    assert y.get_input_names() is not y.get_input_names()
    assert y.processor() is not y.processor()
    # The queries read `data` when called.
    y.data = {"data": {"id": "other"}}
    assert y.get_data_id() == "other"
    assert y.model_config() is None


def test_path_by_position_by_keyword_and_as_path_object(tmp_path):
    folder = tmp_path / "conf"
    folder.mkdir()
    (folder / "app.yaml").write_text("data:\n  id: x\n", encoding="utf-8")
    assert Yaml(str(folder / "app.yaml")).get_data_id() == "x"
    assert Yaml(path=os.path.join(str(folder), "app.yaml")).get_data_id() == "x"
    assert Yaml(folder / "app.yaml").get_data_id() == "x"


def test_default_path_names_app_yaml_of_the_current_folder(tmp_path, monkeypatch):
    for name in ("one", "two"):
        (tmp_path / name).mkdir()
        (tmp_path / name / "app.yaml").write_text("data:\n  id: %s\n" % name, encoding="utf-8")
    monkeypatch.chdir(tmp_path / "one")
    assert Yaml().get_data_id() == "one"
    monkeypatch.chdir(tmp_path / "two")
    assert Yaml().get_data_id() == "two"


def test_a_snapshot_is_taken_at_construction():
    write("data:\n  id: before\n")
    y = Yaml()
    write("data:\n  id: after\n")
    assert y.get_data_id() == "before"
    assert Yaml().get_data_id() == "after"


# --- processor settings ----------------------------------------------------------------------

@pytest.mark.parametrize("model, expected", [
    ({"processor": "P", "input_x": "ix", "input_y": "iy", "output_y": "oy"},
     ["P", "ix", "iy", "ix", "oy"]),
    ({"output_y": "oy", "output_x": "ox", "input_y": "iy", "input_x": "ix", "processor": "P"},
     ["P", "ix", "iy", "ox", "oy"]),
    ({"input_x": "ix", "output_y": "oy"}, KeyError("processor")),
    ({"processor": "P", "output_x": "ox", "input_y": "iy", "output_y": "oy"}, KeyError("input_x")),
    ({"processor": "P", "input_x": "ix", "output_y": "oy"}, KeyError("input_y")),
    ({"processor": "P", "input_x": "ix", "input_y": "iy"}, KeyError("output_y")),
    (["processor"], TypeError),
])
def test_processor_settings(model, expected):
    write(yaml.safe_dump({"model": model}))
    y = Yaml()
    if isinstance(expected, list):
        settings = y.processor()
        assert list(settings) == ["processor", "input_x", "input_y", "output_x", "output_y"]
        assert list(settings.values()) == expected
    elif isinstance(expected, KeyError):
        with pytest.raises(KeyError) as info:
            y.processor()
        assert info.value.args == expected.args
    else:
        with pytest.raises(expected):
            y.processor()


# --- column names, data id, servers ----------------------------------------------------------

@pytest.mark.parametrize("text, query, outcome", [
    ("model:\n  input:\n    columns: []\n", "get_input_names", []),
    ("model:\n  input:\n    columns:\n", "get_input_names", TypeError),
    ("model:\n  input:\n    columns:\n      - name: a\n      - sample: 1\n", "get_input_names", KeyError),
    ("model:\n  input:\n    columns:\n      - a\n", "get_input_names", TypeError),
    ("model:\n  output:\n    shape: 1\n", "get_output_names", KeyError),
    ("model:\n  input: {}\n", "get_output_names", KeyError),
    ("model:\n", "get_input_names", TypeError),
    ("servers:\n", "get_servers", None),
    ("servers:\n", "server_config", None),
    ("data:\n  name: n\n", "get_data_id", KeyError),
    ("data:\n", "get_data_id", TypeError),
    ("data:\n", "data_config", None),
    ("model: {}\n", "get_data_id", None),
    ("model: {}\n", "get_input_shape", KeyError),
    ("data: {}\n", "get_output_shape", KeyError),
    # A document that is no mapping: the presence test is that value's own membership test.
    ("the data is here\n", "get_data_id", TypeError),
    ("the model\n", "model_config", TypeError),
    ("- servers\n", "get_servers", TypeError),
    ("just text\n", "data_config", None),
])
def test_queries_on_unusual_files(text, query, outcome):
    write(text)
    y = Yaml()
    if isinstance(outcome, type) and issubclass(outcome, Exception):
        with pytest.raises(outcome):
            getattr(y, query)()
    else:
        assert getattr(y, query)() == outcome


def test_column_entry_without_name_gives_no_partial_list():
    write("model:\n  output:\n    columns:\n      - name: a\n      - {}\n")
    with pytest.raises(KeyError, match="name"):
        Yaml().get_output_names()


# --- missing, empty and broken files ---------------------------------------------------------

NONE_QUERIES = ["data_config", "server_config", "model_config", "get_input_names",
                "get_output_names", "get_data_id", "get_servers", "processor"]
ALL_QUERIES = NONE_QUERIES + ["get_input_shape", "get_output_shape"]


def test_missing_file_leaves_empty_settings(opens):
    y = Yaml()
    assert y.data == ""
    for query in NONE_QUERIES:
        assert getattr(y, query)() is None, query
    for query in ("get_input_shape", "get_output_shape"):
        with pytest.raises(TypeError):
            getattr(y, query)()
    assert [path for path, _ in opens] == [os.path.join(os.curdir, "app.yaml")] * 2


@pytest.mark.parametrize("text", ["", "# only a comment\n\n# another\n"])
def test_file_without_a_document_fails_every_query(text):
    write(text)
    y = Yaml()
    assert y.data is None
    for query in ALL_QUERIES:
        with pytest.raises(TypeError):
            getattr(y, query)()


@pytest.mark.parametrize("content, error", [
    ("data: {id: 1\n", yaml.YAMLError),                             # malformed
    ("data: 1\n---\ndata: 2\n", yaml.YAMLError),                    # two documents
    ("x: !!python/object/apply:os.getcwd []\n", yaml.constructor.ConstructorError),
    (b"data:\n  id: \xff\xfe\n", UnicodeDecodeError),               # not UTF-8
])
def test_unreadable_file_is_opened_twice_and_the_error_reaches_the_caller(content, error, opens):
    write(content, mode="wb" if isinstance(content, bytes) else "w")
    with pytest.raises(error):
        Yaml()
    assert len(opens) == 2
    assert opens[0][0] == opens[1][0] == os.path.join(os.curdir, "app.yaml")
    assert all(f is None or f.closed for _, f in opens)


def test_a_tag_naming_a_python_object_never_builds_it(tmp_path):
    marker = tmp_path / "built"
    write("x: !!python/object/apply:builtins.open [%r, 'w']\n" % str(marker))
    with pytest.raises(yaml.YAMLError):
        Yaml()
    assert not marker.exists()


def test_a_folder_fails_with_the_os_error(opens):
    os.mkdir("app.yaml")
    with pytest.raises(OSError):
        Yaml()
    assert len(opens) == 2


@pytest.mark.parametrize("path", [1.5, None])
def test_a_path_of_the_wrong_kind_fails_with_the_opening_type_error(path, opens):
    with pytest.raises(TypeError):
        Yaml(path)
    with pytest.raises(TypeError):
        Yaml(path=path)
    assert [p for p, _ in opens] == [path] * 4


def test_a_first_failure_is_forgiven_when_the_second_reading_works(monkeypatch):
    write("data:\n  id: second\n")
    real = builtins.open
    calls = []

    def flaky(*args, **kwargs):
        calls.append(args)
        if len(calls) == 1:
            raise PermissionError("busy")
        return real(*args, **kwargs)

    monkeypatch.setattr(builtins, "open", flaky)
    assert Yaml().get_data_id() == "second"
    assert calls[0] == calls[1] == (os.path.join(os.curdir, "app.yaml"), "r")


def test_a_good_file_is_opened_once_and_closed(opens):
    write(SETTINGS)
    Yaml()
    assert len(opens) == 1 and opens[0][1].closed
    assert opens[0][1].encoding == "utf-8"


def test_loading_fails_without_yaml(tmp_path):
    code = "import sys; sys.modules['yaml'] = None\nimport tavro.utils.vosk"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       cwd=str(tmp_path), timeout=60)
    # The load's own error, not a wrapper around it.
    assert r.returncode != 0 and "ModuleNotFoundError: import of yaml halted" in r.stderr
