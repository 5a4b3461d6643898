"""The project generator `ProjectHelper` of tavro.utils.bex."""

import json
import os
import subprocess
import sys
import textwrap
import urllib.parse

import pytest
import requests

from tests.fakes.http import Reply

import tavro.model.base
from tavro.utils import bex, hud

TOKEN = "tok-ABC.123"
N = os.linesep  # line break of the written JSON files


# -- fixtures -----------------------------------------------------------------------------

def templates(**changes):
    reply = {
        "main": "ids = [DATAID]\n",
        "prediction": "names = 'INPUT_DATA'\n",
        "evaluate": "print('evaluate')\n",
        "dataset": json.dumps({"model": {}, "data_path": "data/"}),
        "other": 1,
    }
    reply.update(changes)
    return {k: v for k, v in reply.items() if v is not ...}


@pytest.fixture
def platform(server, monkeypatch):
    """The template fetch aimed at the fake platform, with a token that records its calls."""
    calls = []

    def get_token(domain):
        calls.append(domain)
        return TOKEN

    monkeypatch.setattr(bex, "WEB_BARE_DOMAIN", server.url)
    monkeypatch.setattr(bex, "get_token", get_token)
    server.token_calls = calls
    return server


def blank_helper(dataset=None, main="main DATAID", prediction="p", evaluate="e"):
    """A helper with its templates set by hand, so no fetch is needed."""
    h = bex.ProjectHelper.__new__(bex.ProjectHelper)
    h.main_data = main
    h.prediction_data = prediction
    h.evaluate = evaluate
    h.dataset = {"model": {}} if dataset is None else dataset
    return h


def model(inputs, outputs):
    return {"input": {"columns": [{"name": n, "sample": s} for n, s in inputs]},
            "output": {"columns": [{"name": n, "sample": s} for n, s in outputs]}}


def record(**changes):
    r = {"dataset_id": "d1", "name": "N", "description": "D", "tags": ["a", "b"],
         "source": "S", "model": model([("alpha", 1)], [("gamma", "g")])}
    r.update(changes)
    return {k: v for k, v in r.items() if v is not ...}


def folder(path="."):
    return {name: open(os.path.join(path, name), encoding="utf-8").read()
            for name in sorted(os.listdir(path))}


def run_child(code, server, work, web=None):
    """Runs `code` in a fresh interpreter whose settings point at the fake platform; returns the
    JSON value of its last printed line."""
    env = dict(os.environ, TAVRO_WEB_BARE_DOMAIN=web or server.url, TAVRO_DOMAIN=server.url)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=str(work), env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


# -- loading ------------------------------------------------------------------------------

def test_loading_binds_the_names_it_imports():
    assert bex.JsonHelper is hud.JsonHelper
    assert bex.DOMAIN == tavro.model.base.DOMAIN
    assert bex.WEB_BARE_DOMAIN == tavro.model.base.WEB_BARE_DOMAIN
    assert bex.requests is requests
    assert callable(bex.get_token)
    assert bex.ProjectHelper.__bases__ == (object,)


@pytest.mark.parametrize("module, stand_in, name", [
    ("tavro.model.kev", "types.ModuleType('tavro.model.kev')", "get_token"),
    ("tavro.utils.hud", "types.ModuleType('tavro.utils.hud')", "JsonHelper"),
    ("tavro.model.base", "types.SimpleNamespace(DOMAIN='x')", "WEB_BARE_DOMAIN"),
])
def test_loading_without_a_needed_name_is_an_import_error(module, stand_in, name):
    code = ("import sys, types; sys.modules[%r] = %s\n"
            "try:\n    import tavro.utils.bex\n"
            "except ImportError as e:\n    print(type(e.__cause__ or e).__name__, e.__cause__ or e)\n"
            % (module, stand_in))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ImportError cannot import name %r" % name), done.stdout


# -- templates, through the settings and the login file of a fresh interpreter -------------

@pytest.mark.parametrize("token, sent", [
    ("tok-ABC.123_x~", "tok-ABC.123_x~"),
    # A token file written with a final line break hands that break on with the token.
    ("tok\n", "tok%0A"),
    ("a/b&c=d#e f+g?", "a%2Fb%26c%3Dd%23e%20f%2Bg%3F"),
])
def test_construction_fetches_the_templates_with_the_token(server, home, work, token, sent):
    server.route("GET", "/web/gen_project", Reply.json(templates(
        main="训练 DATAID", dataset=json.dumps({"name": "猫", "model": {}}, ensure_ascii=False))))
    (home / ".tavro_tavro").write_text(token)
    out = run_child("""
        import json, os
        import tavro.utils.bex as bex
        h = bex.ProjectHelper()
        print(json.dumps([vars(h), list(h.dataset), sorted(os.listdir("."))], ensure_ascii=False))
        """, server, work, web=server.url + "/web")
    attributes, order, files = out
    assert [r.target for r in server.log] == ["/web/gen_project?token=" + sent]
    assert server.log[0].method == "GET" and server.log[0].body == b""
    assert attributes == {"main_data": "训练 DATAID", "prediction_data": "names = 'INPUT_DATA'\n",
                          "dataset": {"name": "猫", "model": {}},
                          "evaluate": "print('evaluate')\n"}
    assert order == ["name", "model"]
    assert files == []  # construction writes nothing


def test_a_new_project_from_start_to_end(server, home, work):
    server.route("GET", "/gen_project", Reply.json(templates(
        main="ids = [DATAID]",
        prediction="INPUT_DATA|INPUT_JSON|OUTPUT_DATA|OUTPUT_JSON",
        evaluate="score()",
        dataset=json.dumps({"model": model([("x", 1)], [("y", 2)]), "data_path": "d/"}))))
    (home / ".tavro_tavro").write_text(TOKEN)
    files = run_child("""
        import json, os
        import tavro.utils.bex as bex
        h = bex.ProjectHelper()
        h.generate_dataset("ds-1", "名字", "D", "S", 10, ["t"])
        h.generate_code("cnn", "keras")
        print(json.dumps({n: open(n, encoding="utf-8").read() for n in sorted(os.listdir("."))}))
        """, server, work)
    assert sorted(files) == ["app.json", "dataset.json", "evaluate_ds-1.py", "main.py",
                             "prediction.py"]
    assert json.loads(files["dataset.json"])["name"] == "名字"
    assert json.loads(files["app.json"])["project"]["id"] == "ds-1"
    assert files["main.py"] == 'ids = ["ds-1"]'
    assert files["prediction.py"] == 'x|{"x": 1}|y|{"y": 2}'
    assert files["evaluate_ds-1.py"] == "score()"
    assert server.hits("/gen_project") == 1


def test_no_token_sends_nothing(server, work):
    server.route("GET", "/gen_project", Reply.json(templates()))
    out = run_child("""
        import json
        import tavro.utils.bex as bex
        try:
            bex.ProjectHelper()
        except TypeError as e:
            print(json.dumps("TypeError"))
        """, server, work)
    assert out == "TypeError"
    assert server.log == []


# -- templates, in this process -----------------------------------------------------------

def test_token_is_asked_for_with_the_modules_domain(platform, monkeypatch):
    platform.route("GET", "/gen_project", Reply.json(templates()))
    monkeypatch.setattr(bex, "DOMAIN", "https://elsewhere.invalid")
    bex.ProjectHelper()
    bex.ProjectHelper()
    # Read anew for each helper, never kept.
    assert platform.token_calls == ["https://elsewhere.invalid"] * 2
    assert platform.hits("/gen_project") == 2


def test_json_and_os_are_read_from_the_module_at_each_call(platform, work, monkeypatch):
    import types
    platform.route("GET", "/gen_project", Reply.json(templates()))
    monkeypatch.setattr(bex, "json", types.SimpleNamespace(loads=lambda text: {"stub": text}))
    assert bex.ProjectHelper().dataset == {"stub": templates()["dataset"]}
    # A stand-in os that points the current folder elsewhere.
    (work / "sub").mkdir()
    (work / "sub" / "dataset.json").write_text("{}")
    stand_in = types.SimpleNamespace(curdir="sub", path=os.path)
    monkeypatch.setattr(bex, "os", stand_in)
    assert bex.ProjectHelper().dataset == {"stub": "{}"}
    h = blank_helper({"model": {}})
    h.generate_dataset("d1", "N", "D", "S", 1, [])
    assert json.loads((work / "sub" / "dataset.json").read_text())["dataset_id"] == "d1"


def test_dataset_json_in_the_folder_takes_the_place_of_the_template(platform, work):
    platform.route("GET", "/gen_project", Reply.json(templates(dataset=...)))
    text = '{"z": 1, "model": {"k": [1, 2]}, "名": "值"}'
    (work / "dataset.json").write_text(text, encoding="utf-8")
    h = bex.ProjectHelper()
    assert h.dataset == json.loads(text) and list(h.dataset) == ["z", "model", "名"]
    # A file made after construction is not seen by that helper.
    (work / "dataset.json").write_text('{"new": 1}')
    assert "new" not in h.dataset
    assert bex.ProjectHelper().dataset == {"new": 1}


@pytest.mark.parametrize("reply, error, fragment", [
    (Reply.text("<html>error</html>", status=500), ValueError, None),
    (Reply(body=b""), ValueError, None),
    (Reply.json([1, 2]), TypeError, None),
    (Reply.json(templates(main=...)), KeyError, "main"),
    (Reply.json(templates(prediction=...)), KeyError, "prediction"),
    (Reply.json(templates(evaluate=...)), KeyError, "evaluate"),
    (Reply.json(templates(dataset=...)), KeyError, "dataset"),
    (Reply.json(templates(dataset={"model": {}})), TypeError, None),
    (Reply.json(templates(dataset="{not json")), ValueError, None),
])
def test_a_bad_template_reply_fails_construction(platform, work, reply, error, fragment):
    platform.route("GET", "/gen_project", reply)
    with pytest.raises(error) as caught:
        bex.ProjectHelper()
    if fragment:
        assert caught.value.args == (fragment,)
    assert os.listdir(work) == []


@pytest.mark.parametrize("content, error", [
    (b"[1, 2", ValueError),
    (b'{"name": "\xff"}', UnicodeDecodeError),
    (b'\xef\xbb\xbf{"a": 1}', ValueError),
])
def test_a_bad_dataset_json_fails_construction(platform, work, content, error):
    platform.route("GET", "/gen_project", Reply.json(templates()))
    (work / "dataset.json").write_bytes(content)
    with pytest.raises(error):
        bex.ProjectHelper()
    assert (work / "dataset.json").read_bytes() == content


SECRET = "s3cr/et+T0KEN x"


def dead_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("where", ["closed port", "dropped", "no host"])
def test_request_errors_never_show_the_token(server, monkeypatch, where):
    server.route("GET", "/gen_project", Reply(drop=True))
    web = {"closed port": "http://127.0.0.1:%d" % dead_port(), "dropped": server.url,
           "no host": "http://"}[where]
    monkeypatch.setattr(bex, "WEB_BARE_DOMAIN", web)
    monkeypatch.setattr(bex, "get_token", lambda domain: SECRET)
    with pytest.raises(requests.RequestException) as caught:
        bex.ProjectHelper()
    error = caught.value
    expected = {"closed port": requests.ConnectionError, "dropped": requests.ConnectionError,
                "no host": requests.exceptions.InvalidURL}[where]
    assert type(error) is expected
    assert error.__cause__ is None and error.__context__ is None
    shown = str(error) + repr(error.args)
    for spelling in (SECRET, urllib.parse.quote(SECRET, safe=""), urllib.parse.quote(SECRET),
                     urllib.parse.quote_plus(SECRET), "s3cr", "T0KEN"):
        assert spelling not in shown
    # Where the address shows, the token is masked.
    assert ("gen_project" in shown) == ("/gen_project?token=***" in shown)
    assert where == "dropped" or "/gen_project?token=***" in shown


def test_a_token_utf8_cannot_carry_is_kept_out_of_the_error(platform, monkeypatch):
    secret = "s3cr\udc80T0KEN"
    monkeypatch.setattr(bex, "get_token", lambda domain: secret)
    with pytest.raises(ValueError) as caught:
        bex.ProjectHelper()
    error = caught.value
    assert error.__cause__ is None and error.__context__ is None
    assert "T0KEN" not in str(error) + repr(error) + str(error.args)
    assert platform.log == []


def test_get_json_sends_the_address_unchanged(server):
    server.route("GET", "/list", Reply.json([1, {"名": None}]))
    server.route("GET", "/page", Reply.text("not json"))
    h = blank_helper()
    assert h.get_json(server.url + "/list?a=1&b=%2F") == [1, {"名": None}]
    assert server.log[0].target == "/list?a=1&b=%2F" and server.log[0].body == b""
    with pytest.raises(ValueError):
        h.get_json(server.url + "/page")
    with pytest.raises(requests.ConnectionError):
        h.get_json("http://127.0.0.1:%d/x" % dead_port())


# -- dataset.json -------------------------------------------------------------------------

def test_dataset_json_golden_text(work):
    h = blank_helper({"model": {}})
    assert h.generate_dataset("d1", "N", "D", "S", 10, ["a", "b"]) is None
    expected = N.join([
        '{',
        '  "model":{}, ',
        '  "dataset_id":"d1", ',
        '  "tags":[',
        '    "a", ',
        '    "b"',
        '  ], ',
        '  "name":"N", ',
        '  "description":"D", ',
        '  "source":"S", ',
        '  "public":10',
        '}'])
    assert (work / "dataset.json").read_bytes() == expected.encode("utf-8")


def test_dataset_json_keeps_the_record_order_and_writes_values_as_given(work):
    h = blank_helper({"model": {"input": []}, "name": "old", "data_path": "data/"})
    h.generate_dataset("d1", "猫狗", "描述", "S", "10%", None)
    assert list(h.dataset) == ["model", "name", "data_path", "dataset_id", "tags",
                               "description", "source", "public"]
    text = (work / "dataset.json").read_bytes().decode("utf-8")
    assert '"name":"猫狗", ' in text and '"description":"描述", ' in text
    assert '"tags":null, ' in text and text.endswith('"public":"10%"' + N + "}")
    assert '"input":[]' in text
    # A second call keeps every key in its place with the later values.
    h.generate_dataset("d2", "n2", "D", "S", 5, [])
    again = json.loads((work / "dataset.json").read_text(encoding="utf-8"))
    assert list(again) == list(h.dataset)
    assert again["dataset_id"] == "d2" and again["tags"] == [] and again["public"] == 5
    assert '"tags":[], ' in (work / "dataset.json").read_text(encoding="utf-8")


def test_dataset_json_replaces_a_file_made_after_construction(work):
    h = blank_helper({"model": {}})
    (work / "dataset.json").write_text('{"foreign": 1}')
    h.generate_dataset("d1", "N", "D", "S", 1, [])
    assert "foreign" not in json.loads((work / "dataset.json").read_text())


class Tags(list):
    pass


@pytest.mark.parametrize("tags, got", [(("a", "b"), "tuple"), ("a,b", "str"), (Tags(["a"]), "Tags"),
                                       ({"a": 1}, "dict")])
def test_tags_must_be_a_list_or_none(work, tags, got):
    h = blank_helper({"model": {}})
    (work / "dataset.json").write_text("earlier")
    with pytest.raises(TypeError) as caught:
        h.generate_dataset("d1", "N", "D", "S", 10, tags)
    assert str(caught.value) == \
        "Argument 'tags' has incorrect type (expected list, got %s)" % got
    assert h.dataset == {"model": {}}
    assert (work / "dataset.json").read_text() == "earlier"


BAD_IDS = ["d1\n", 5, None, "数据", "é", "a/b", "..", "../x", "a'b", 'a"b', "a b", "a.py",
           "a\\b", "x\x00"]


@pytest.mark.parametrize("data_id", BAD_IDS)
def test_dataset_id_must_be_a_plain_name(work, data_id):
    h = blank_helper({"model": {}})
    (work / "dataset.json").write_text("earlier")
    with pytest.raises(ValueError, match="dataset id"):
        h.generate_dataset(data_id, "N", "D", "S", 10, ["a"])
    assert h.dataset == {"model": {}}
    assert folder() == {"dataset.json": "earlier"}


@pytest.mark.parametrize("data_id, script, main", [
    ("AZaz09_-", "evaluate_AZaz09_-.py", 'main "AZaz09_-"'),
    # Made of nothing but allowed characters: the empty id still makes a workable project.
    ("", "evaluate_.py", 'main ""'),
])
def test_a_plain_dataset_id_is_taken(work, data_id, script, main):
    h = blank_helper(record(), evaluate="ev")
    h.generate_dataset(data_id, "N", "D", "S", 10, [])
    assert json.loads((work / "dataset.json").read_text())["dataset_id"] == data_id
    h.generate_code("alg", "fw")
    files = folder()
    assert files[script] == "ev" and files["main.py"] == main
    assert json.loads(files["app.json"])["project"]["id"] == data_id


def test_dataset_json_failures(work):
    # A value without JSON form: the keys are set, the earlier file stays.
    h = blank_helper({"model": {}})
    (work / "dataset.json").write_text("earlier")
    with pytest.raises(TypeError):
        h.generate_dataset("d1", "N", "D", "S", {1, 2}, [])
    assert h.dataset["public"] == {1, 2}
    assert folder() == {"dataset.json": "earlier"}
    # A record that is no mapping fails at the first assignment.
    h = blank_helper([1])
    with pytest.raises(TypeError):
        h.generate_dataset("d1", "N", "D", "S", 10, [])
    assert h.dataset == [1]
    # A folder in the file's place: the system's error.
    os.remove("dataset.json")
    os.mkdir("dataset.json")
    h = blank_helper({"model": {}})
    with pytest.raises(OSError):
        h.generate_dataset("d1", "N", "D", "S", 10, [])
    assert h.dataset["dataset_id"] == "d1"
    assert os.listdir(work) == ["dataset.json"] and os.listdir(work / "dataset.json") == []


# -- project files ------------------------------------------------------------------------

def test_app_json_golden_text_and_the_stop_before_prediction(work):
    h = blank_helper({"dataset_id": "d1", "name": "N", "description": "D", "tags": ["a", "b"],
                      "model": {}, "source": "S"})
    with pytest.raises(KeyError):
        h.generate_code("alg", "fw")
    expected = N.join([
        '{',
        '  "name":"N", ',
        '  "author":"", ',
        '  "description":"D", ',
        '  "topic":"a,b", ',
        '  "model":{}, ',
        '  "data":{',
        '    "source":[',
        '      {',
        '        "id":"d1", ',
        '        "name":"N", ',
        '        "source":"S"',
        '      }',
        '    ]',
        '  }, ',
        '  "project":{',
        '    "id":"d1", ',
        '    "algorithm":"alg", ',
        '    "framework":"fw", ',
        '    "train":{',
        '      "file":"main.py"',
        '    }, ',
        '    "prediction":{',
        '      "file":"prediction.py"',
        '    }',
        '  }',
        '}'])
    assert (work / "app.json").read_bytes() == expected.encode("utf-8")
    assert sorted(os.listdir(work)) == ["app.json", "main.py"]
    assert isinstance(h.helper, hud.JsonHelper) and h.helper.data["project"]["id"] == "d1"


def test_placeholders_are_filled_in_order_at_every_occurrence(work):
    h = blank_helper(
        record(name="数据集", model=model([("alpha", "x"), ("beta", [1]), ("alpha", "猫")],
                                         [("gamma", None), ("delta", 2.5)])),
        main="a = [DATAID]\nb = DATAID\n",
        prediction="INPUT_DATA;INPUT_JSON;OUTPUT_DATA;OUTPUT_JSON;INPUT_DATA\n",
        evaluate="unchanged DATAID INPUT_DATA\n")
    (work / "dataset.json").write_text("not read, not written")
    before = dict(vars(h))
    assert h.generate_code("alg", "fw") is None
    files = folder()
    assert files["main.py"] == 'a = ["d1"]\nb = "d1"\n'
    # A repeated name keeps its first place and its last sample.
    assert files["prediction.py"] == (
        'alpha, beta, alpha;{"alpha": "猫", "beta": [1]};gamma,delta;'
        '{"gamma": null, "delta": 2.5};alpha, beta, alpha\n')
    assert files["evaluate_d1.py"] == "unchanged DATAID INPUT_DATA\n"
    assert files["dataset.json"] == "not read, not written"
    assert '"name":"数据集", ' in files["app.json"]
    assert sorted(files) == ["app.json", "dataset.json", "evaluate_d1.py", "main.py",
                             "prediction.py"]
    after = dict(vars(h))
    assert after.pop("helper").path == os.path.join(os.curdir, "app.json")
    assert after == before


def test_a_sample_holding_a_later_placeholder_is_replaced_again(work):
    h = blank_helper(record(model=model([("a", "OUTPUT_DATA")], [("o", 1)])),
                     prediction="INPUT_JSON")
    h.generate_code("alg", "fw")
    assert folder()["prediction.py"] == '{"a": "o"}'


@pytest.mark.parametrize("tags, inputs, topic, input_data, input_json", [
    ([], [], "", "", "{}"),
    ("ab", [("x", 1)], "a,b", "x", '{"x": 1}'),
    (["中", "b"], [("名", "值")], "中,b", "名", '{"名": "值"}'),
])
def test_topic_and_empty_columns(work, tags, inputs, topic, input_data, input_json):
    h = blank_helper(record(tags=tags, model=model(inputs, [])),
                     prediction="INPUT_DATA|INPUT_JSON|OUTPUT_DATA|OUTPUT_JSON")
    h.generate_code("alg", "fw")
    assert json.loads((work / "app.json").read_text(encoding="utf-8"))["topic"] == topic
    assert folder()["prediction.py"] == "%s|%s||{}" % (input_data, input_json)


BEFORE = {"app.json": "old app", "main.py": "old main", "prediction.py": "old prediction",
          "evaluate_d1.py": "old evaluate"}


@pytest.mark.parametrize("changes, templates_, error, written", [
    # Failures while reading the record: nothing is written.
    ({"dataset_id": ...}, {}, KeyError, []),
    ({"name": ...}, {}, KeyError, []),
    ({"description": ...}, {}, KeyError, []),
    ({"tags": ...}, {}, KeyError, []),
    ({"model": ...}, {}, KeyError, []),
    ({"source": ...}, {}, KeyError, []),
    ({"tags": None}, {}, TypeError, []),
    ({"tags": ["a", 1]}, {}, TypeError, []),
    ({"model": {"s": {1}}}, {}, TypeError, []),
    # The templates.
    ({}, {"main": 5}, AttributeError, ["app.json"]),
    ({}, {"main": b"DATAID"}, TypeError, ["app.json"]),
    ({"model": {"input": {"columns": []}}}, {}, KeyError, ["app.json", "main.py"]),
    ({"model": None}, {}, TypeError, ["app.json", "main.py"]),
    ({"model": model([("a", 1)], [])}, {"prediction": None}, AttributeError,
     ["app.json", "main.py"]),
    ({}, {"evaluate": 7}, TypeError, ["app.json", "main.py", "prediction.py"]),
])
def test_which_files_are_written_before_a_failure(work, changes, templates_, error, written):
    for name, text in BEFORE.items():
        (work / name).write_text(text)
    h = blank_helper(record(**changes), **templates_)
    with pytest.raises(error):
        h.generate_code("alg", "fw")
    files = folder()
    assert sorted(files) == sorted(BEFORE)
    assert [n for n in sorted(files) if files[n] != BEFORE[n]] == written


@pytest.mark.parametrize("data_id", BAD_IDS)
def test_generate_code_refuses_a_dataset_id_that_is_no_plain_name(work, data_id):
    for name, text in BEFORE.items():
        (work / name).write_text(text)
    h = blank_helper(record(dataset_id=data_id))
    with pytest.raises(ValueError, match="dataset id"):
        h.generate_code("alg", "fw")
    assert folder() == BEFORE
    assert not hasattr(h, "helper")


def test_a_new_dataset_id_writes_a_new_evaluation_script(work):
    h = blank_helper(record(), evaluate="ev")
    h.generate_code("alg", "fw")
    h.generate_dataset("d2", "N2", "D", "S", 10, ["x"])
    first_helper = h.helper
    h.generate_code("alg2", "fw")
    files = folder()
    assert files["evaluate_d1.py"] == files["evaluate_d2.py"] == "ev"
    app = json.loads(files["app.json"])
    assert app["project"]["id"] == "d2" and app["project"]["algorithm"] == "alg2"
    assert app["data"]["source"] == [{"id": "d2", "name": "N2", "source": "S"}]
    assert files["main.py"] == 'main "d2"'
    assert h.helper is not first_helper


def test_the_reader_is_looked_up_at_each_call(work, monkeypatch):
    seen = []

    class Reader(hud.JsonHelper):
        def __init__(self, *args):
            seen.append(args)
            super().__init__(*args)

    monkeypatch.setattr(bex, "JsonHelper", Reader)
    h = blank_helper(record())
    h.generate_code("alg", "fw")
    assert seen == [()] and type(h.helper) is Reader


def test_arguments_by_keyword():
    h = blank_helper(record())
    h.generate_dataset(tags=["t"], public=3, source="S", description="D", name="N", data_id="k")
    h.generate_code(framework="fw", algorithm="alg")
    assert json.loads(open("app.json").read())["project"]["framework"] == "fw"
    with pytest.raises(TypeError):
        h.generate_code("alg")
