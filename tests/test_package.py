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
import _testcapi
import tavro.utils.dapo as dapo
plain = dapo.qr_terminal_str("a")
# Where the interpreter lets a subinterpreter load the module, it gets a module of its own; where
# it refuses (3.12 on), the import fails there. Either way the module here is untouched.
_testcapi.run_in_subinterp("import tavro.utils.dapo as d; d.black_block = 'x'; d.qr_terminal_str('a')")
print(dapo.qr_terminal_str("a") == plain)
"""


def test_a_subinterpreter_leaves_the_main_module_alone():
    pytest.importorskip("_testcapi")
    done = subprocess.run([sys.executable, "-c", SUBINTERPRETER], capture_output=True, text=True,
                          timeout=60)
    assert (done.returncode, done.stdout) == (0, "True\n"), done.stderr
