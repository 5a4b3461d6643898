"""The package as installed: compiled modules and platform settings."""
import importlib
import importlib.machinery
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
    # delivered modules (tavro.core patches the process at import: checked in its own tests)
    "tavro.utils.vosk",
    "tavro.utils.hud",
    "tavro.processor.download",
    "tavro.source.pelk",
    "tavro.source.csv",
    "tavro.rilm",
    "tavro.utils.wux",
    "tavro.utils.dapo",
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
