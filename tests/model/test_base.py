"""tavro.model.base: the platform settings; its password and salt never show in a repr.

Settings are read once at import, so each case runs in a child interpreter whose environment
plants the secrets.
"""

import json
import os
import subprocess
import sys
import textwrap

PASSWORD = "Gp7vQ2mZ9xKc"
SALT = "Sx4kR8wN1tY6bH3jLq5dF0uA2e"
USER = "git-user-visible"

# What a caller does with a text, each compared with the same done on the plain text.
CHILD = r'''
import contextlib, copy, io, json, pickle, pydoc, urllib.parse
import requests
import tavro.model.base as base

shown = io.StringIO()
with contextlib.redirect_stdout(shown):
    help(base)
texts = {"help": shown.getvalue(), "text": pydoc.render_doc(base, renderer=pydoc.plaintext),
         "html": pydoc.render_doc(base, renderer=pydoc.html), "vars": repr(vars(base))}

def operations(v, p):
    sent = requests.Request("POST", "http://127.0.0.1:9/x", data={"f": v}, headers={"H": v}).prepare()
    return {
        "str": str(v) == p and type(str(v)) is str,
        "eq": v == p and p == v and not v != p and not p != v,
        "ne": v != p + "x" and p + "x" != v and not v == p + "x",
        "add": v + "-" == p + "-" and "-" + v == "-" + p,
        "percent": "%s" % v == p and "%s" % (v,) == p,
        "format": format(v) == p and "{}".format(v) == p and f"{v}" == p and f"{v:>40}" == f"{p:>40}",
        "encode": v.encode() == p.encode() and v.encode("utf-8") == p.encode("utf-8"),
        "quote": urllib.parse.quote(v, safe="") == urllib.parse.quote(p, safe=""),
        "hash": hash(v) == hash(p) and {p: 1}[v] == 1 and {v: 1}[p] == 1,
        "len": len(v) == len(p),
        "isinstance": isinstance(v, str),
        "copy": copy.copy(v) is v and copy.deepcopy(v) is v,
        "pickle": pickle.loads(pickle.dumps(v)) == p,
        "json": json.loads(json.dumps(v)) == p,
        "requests": sent.body == "f=" + urllib.parse.quote_plus(p) and sent.headers["H"] == p,
    }

values = {name: getattr(base, name) for name in ("GIT_PASSWORD", "VALIDATION_NAME_SALT")}
print(json.dumps({
    "texts": texts,
    "reprs": {n: repr(v) for n, v in values.items()},
    "ops": {n: operations(v, str(v)) for n, v in values.items()},
    "plain": {n: str(v) for n, v in values.items()},
    "one_type": type(values["GIT_PASSWORD"]) is type(values["VALIDATION_NAME_SALT"]),
    "user": base.GIT_USER, "user_repr": repr(base.GIT_USER),
}))
'''


def runs(secret, n):
    """Every run of `n` characters of `secret`."""
    return {secret[i:i + n] for i in range(len(secret) - n + 1)}


def _child(env_overrides):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRO_")}
    env.update(env_overrides)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD)], env=env, capture_output=True,
                         text=True, timeout=120, check=True).stdout
    return json.loads(out)


def test_password_and_salt_never_show_and_work_as_texts():
    got = _child({"TAVRO_GIT_PASSWORD": PASSWORD, "TAVRO_VALIDATION_NAME_SALT": SALT,
                  "TAVRO_GIT_USER": USER})
    assert got["plain"] == {"GIT_PASSWORD": PASSWORD, "VALIDATION_NAME_SALT": SALT}
    for where, text in got["texts"].items():
        for secret in (PASSWORD, SALT):
            assert not [r for r in runs(secret, 6) if r in text], where
    for name, shown in got["reprs"].items():
        assert shown == "'***'"
        assert not [r for r in runs(got["plain"][name], 3) if r in shown]
    for name, ops in got["ops"].items():
        assert [op for op, ok in ops.items() if not ok] == [], name
    assert got["one_type"]
    # The other settings still show as they are.
    assert got["user_repr"] == repr(USER)
    for where in ("help", "text", "html", "vars"):
        assert USER in got["texts"][where] and "https://api.tavro.example" in got["texts"][where]
    assert "GIT_PASSWORD" in got["texts"]["help"] and "VALIDATION_NAME_SALT" in got["texts"]["help"]


def test_the_default_salt_is_hidden_too():
    got = _child({})
    salt = got["plain"]["VALIDATION_NAME_SALT"]
    assert len(salt) == 26
    for where, text in got["texts"].items():
        assert not [r for r in runs(salt, 6) if r in text], where
    assert got["reprs"] == {"GIT_PASSWORD": "'***'", "VALIDATION_NAME_SALT": "'***'"}
    assert got["ops"]["GIT_PASSWORD"]["eq"] and got["plain"]["GIT_PASSWORD"] == ""
