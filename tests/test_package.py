"""The package as installed: compiled modules and platform settings."""
import importlib
import importlib.machinery
import json
import os
import subprocess
import sys

import pytest

COMPILED = [
    # stand-ins for modules the platform would otherwise provide
    "tavro.framework",
    "tavro.model.base",
    "tavro.utils.train_utils",
    "tavro.source.base",
    "tavro.source.csv_source",
    "tavro.image",
    "tavro.utils.multi_helper",
    "tavro.aisdk",
    # delivered modules (tavro.core patches the process at import: checked in its own tests)
    "tavro.utils.vosk",
    "tavro.utils.hud",
    "tavro.processor.download",
    "tavro.source.pelk",
    "tavro.source.csv",
    "tavro.rilm",
    "tavro.utils.wux",
    "tavro.utils.dapo",
    "tavro.model.kev",
    "tavro.utils.remote",
    "tavro.utils.kev",
    "tavro.roz",
    "tavro.utils.bex",
    # tavro.ruk fetches the storage keys at import: checked in its own tests
]


@pytest.mark.parametrize("name", COMPILED)
def test_modules_are_extension_modules(name):
    module = importlib.import_module(name)
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def test_framework_base_is_a_plain_class():
    from tavro.framework import Tavro

    class Train(Tavro):
        pass

    assert Tavro.__module__ == "tavro.framework"
    assert Tavro.__mro__[-1] is object
    train = Train()
    train.epochs = 3  # state lives in the instance __dict__
    assert vars(train) == {"epochs": 3}
    assert issubclass(Train, Tavro)


def _settings_in_child(env_overrides):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRO_")}
    env.update(env_overrides)
    code = ("import tavro.model.base as b, tavro.utils.train_utils as t;"
            "print(b.DOMAIN); print(b.WEB_DOMAIN); print(t.DOMAIN)")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=60, check=True).stdout
    return out.splitlines()


@pytest.mark.parametrize("env, expected", [
    ({}, ["https://api.tavro.example", "https://www.tavro.example", "https://api.tavro.example"]),
    ({"TAVRO_DOMAIN": "http://127.0.0.1:9", "TAVRO_WEB_DOMAIN": "http://127.0.0.1:8"},
     ["http://127.0.0.1:9", "http://127.0.0.1:8", "http://127.0.0.1:9"]),
])
def test_settings_and_their_environment_overrides(env, expected):
    assert _settings_in_child(env) == expected


def test_settings_are_read_once_at_import(monkeypatch):
    import tavro.model.base as base

    before = base.DOMAIN
    monkeypatch.setenv("TAVRO_DOMAIN", "http://127.0.0.1:7")
    assert importlib.import_module("tavro.model.base").DOMAIN == before


_NEW_SETTINGS = {
    "WEB_BARE_DOMAIN": "https://tavro.example",
    "RESULT_DOMAIN": "https://result.tavro.example",
    "PAI_HOST": "http://pai.tavro.example",
    "REGISTRY_HOST": "registry.tavro.example",
    "GIT_HOST": "git.tavro.example",
    "GIT_USER": "",
    "GIT_PASSWORD": "",
}


def _all_settings_in_child(env_overrides):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRO_")}
    env.update(env_overrides)
    code = ("import json, tavro.model.base as b;"
            "print(json.dumps({k: getattr(b, k) for k in %r}))" % (sorted(_NEW_SETTINGS) + ["VALIDATION_NAME_SALT"]))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=60, check=True).stdout
    return json.loads(out)


def test_storage_cluster_and_generator_settings():
    defaults = _all_settings_in_child({})
    salt = defaults.pop("VALIDATION_NAME_SALT")
    assert defaults == _NEW_SETTINGS
    assert len(salt) == 26 and salt.isascii()
    overrides = {"TAVRO_" + k: "x-" + k for k in list(_NEW_SETTINGS) + ["VALIDATION_NAME_SALT"]}
    assert _all_settings_in_child(overrides) == {k: "x-" + k for k in list(_NEW_SETTINGS) + ["VALIDATION_NAME_SALT"]}


def test_training_endpoint_paths():
    import tavro.utils.train_utils as t

    assert (t.USER_SPACE, t.SAVE_RECORD, t.SPACE_NAME, t.SAVE_TRAIN) == (
        "/get_user_space", "/user_save_record", "/get_space_name", "/save_train")


@pytest.mark.parametrize("name", COMPILED)
def test_module_names_are_dotted(name):
    module = importlib.import_module(name)
    assert (module.__name__, module.__spec__.name) == (name, name)


def test_functions_read_their_own_module_not_sys_modules(monkeypatch):
    # Like a Python function, a module's function reads the globals of the module it belongs to,
    # whatever sys.modules holds under that name now.
    import types

    import tavro.utils.dapo as dapo

    plain, black = dapo.qr_terminal_str("a"), dapo.black_block
    monkeypatch.setitem(sys.modules, "tavro.utils.dapo", types.ModuleType("tavro.utils.dapo"))
    assert dapo.qr_terminal_str("a") == plain
    monkeypatch.setattr(dapo, "black_block", "#")
    assert dapo.qr_terminal_str("a") == plain.replace(black, "#")


SUBINTERPRETER = r"""
import json, sys
import tavro.utils.vosk as vosk

kind, report = sys.argv[1], sys.argv[2]
before = vars(vosk.Yaml("/nonexistent/app.yaml"))
# The subinterpreter loads the module and makes a call that handles an error inside (the missing
# file), then reports what became of it.
code = '''
import json
try:
    import tavro.utils.vosk as v
    v.Yaml("/nonexistent/app.yaml")
    outcome = ["loaded", ""]
except BaseException as error:
    outcome = [type(error).__name__, str(error)]
with open(REPORT, "w") as out:
    json.dump(outcome, out)
'''.replace("REPORT", repr(report))
if kind == "legacy":
    import _testcapi
    _testcapi.run_in_subinterp(code)
else:
    try:
        import _interpreters as interpreters
    except ImportError:
        import _xxsubinterpreters as interpreters
    interpreter = interpreters.create()
    interpreters.run_string(interpreter, code)
    interpreters.destroy(interpreter)
with open("app.yaml", "w") as out:
    out.write("name: demo\n")
print(json.dumps({
    "sub": json.load(open(report)),
    "same module": sys.modules["tavro.utils.vosk"] is vosk,
    "missing file": vars(vosk.Yaml("/nonexistent/app.yaml")) == before,
    "read": vosk.Yaml("app.yaml").data,
}))
"""

MAIN_ONLY = "tavro's modules load only in the main interpreter"


def subinterpreter_kinds():
    import importlib.util

    kinds = []
    if importlib.util.find_spec("_testcapi"):
        kinds.append("legacy")  # shares the main interpreter's lock (Py_NewInterpreter)
    if importlib.util.find_spec("_interpreters") or importlib.util.find_spec("_xxsubinterpreters"):
        kinds.append("isolated")  # made by the interpreters module (its own lock from 3.12 on)
    return kinds


@pytest.mark.parametrize("kind", subinterpreter_kinds())
def test_a_subinterpreter_is_refused_and_leaves_the_main_module_alone(tmp_path, kind):
    # Only the main interpreter loads the modules: a subinterpreter's import fails with our
    # ImportError before the load touches anything (an error handled there used to wait for ever
    # on the main interpreter's lock). An isolated interpreter may refuse the module itself
    # first, by the module's slots (3.13 runs the entry point in the main interpreter and then
    # refuses it there); wherever the entry point or the execution step runs in the
    # subinterpreter, the message is ours.
    done = subprocess.run([sys.executable, "-c", SUBINTERPRETER, kind, str(tmp_path / "report.json")],
                          cwd=str(tmp_path), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    error, message = outcome.pop("sub")
    assert error == "ImportError"
    own_refusal = "module tavro.utils.vosk does not support loading in subinterpreters"
    assert message == MAIN_ONLY or (kind == "isolated" and message == own_refusal), message
    assert outcome == {"same module": True, "missing file": True, "read": {"name": "demo"}}
