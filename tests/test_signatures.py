"""What Python's tools see of the modules: `inspect.signature` of every function, method and class
agrees with the `.pyi` stubs (parameter names, kinds and defaults), every name a stub declares
exists, `help()` takes methods for methods, and a module whose load fails raises the load's own
error.

The modules are imported in a child interpreter: `tavro.core` patches the process and builds its
data source at import (here from a copy of the offline sample project), and `tavro.ruk` asks the
fake platform for the storage keys.
"""

import ast
import inspect
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

from tests.fakes.storage import FakeStorage

ROOT = pathlib.Path(__file__).resolve().parents[1]
STUBS = ROOT / "src" / "tavro"
QUICKSTART = ROOT / "examples" / "quickstart"

# Kinds as inspect.Parameter names them.
POSITIONAL_ONLY = "POSITIONAL_ONLY"
EITHER = "POSITIONAL_OR_KEYWORD"
VAR_POSITIONAL = "VAR_POSITIONAL"
KEYWORD_ONLY = "KEYWORD_ONLY"
VAR_KEYWORD = "VAR_KEYWORD"
ANY_DEFAULT = "<any default>"
NO_DEFAULT = "<no default>"


def module_name(stub: pathlib.Path) -> str:
    return ".".join(("tavro",) + stub.relative_to(STUBS).with_suffix("").parts)


def stub_default(node):
    if isinstance(node, ast.Constant) and node.value is Ellipsis:
        return ANY_DEFAULT
    return repr(ast.literal_eval(node))


def stub_parameters(fn: ast.FunctionDef):
    args = fn.args
    params = []
    positional = [(a, POSITIONAL_ONLY) for a in args.posonlyargs] + [(a, EITHER) for a in args.args]
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    for (arg, kind), default in zip(positional, defaults):
        params.append([arg.arg, kind, NO_DEFAULT if default is None else stub_default(default)])
    if args.vararg:
        params.append([args.vararg.arg, VAR_POSITIONAL, NO_DEFAULT])
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        params.append([arg.arg, KEYWORD_ONLY, NO_DEFAULT if default is None else stub_default(default)])
    if args.kwarg:
        params.append([args.kwarg.arg, VAR_KEYWORD, NO_DEFAULT])
    return params


def matches(expected, got):
    """A stub default "..." stands for a default the stub cannot write: any default matches it."""
    if isinstance(got, str) or len(expected) != len(got):
        return False
    return all(e[:2] == g[:2] and (e[2] == g[2] or (e[2] == ANY_DEFAULT and g[2] != NO_DEFAULT))
               for e, g in zip(expected, got))


def read_stubs():
    """{module: {"functions": {name: params}, "classes": {name: {method: params}}, "names": [...]}}"""
    stubs = {}
    for stub in sorted(STUBS.rglob("*.pyi")):
        tree = ast.parse(stub.read_text(encoding="utf-8"))
        entry = {"functions": {}, "classes": {}, "names": []}
        for node in tree.body:
            if isinstance(node, ast.FunctionDef):
                entry["functions"][node.name] = stub_parameters(node)
            elif isinstance(node, ast.ClassDef):
                methods = {}
                for item in node.body:
                    if isinstance(item, ast.FunctionDef):
                        methods[item.name] = stub_parameters(item)
                entry["classes"][node.name] = methods
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                entry["names"].append(node.target.id)
            elif isinstance(node, ast.Assign):
                for target in node.targets:
                    if not isinstance(target, ast.Name):
                        continue
                    # (Type aliases of the stub itself are private: "_Path = ...".)
                    if not (target.id.startswith("_") and not target.id.startswith("__")):
                        entry["names"].append(target.id)
        stubs[module_name(stub)] = entry
    return stubs


CHILD = r'''
import importlib, inspect, json, sys
wanted = json.load(sys.stdin)

def params(fn):
    try:
        sig = inspect.signature(fn)
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e)
    out = []
    for p in sig.parameters.values():
        default = "<no default>" if p.default is p.empty else repr(p.default)
        out.append([p.name, p.kind.name, default])
    return out

report = {}
for module, entry in wanted.items():
    m = importlib.import_module(module)
    got = {"missing": [], "functions": {}, "classes": {}, "not_routines": [], "unstubbed": []}
    for name in entry["names"]:
        if not hasattr(m, name):
            got["missing"].append(name)
    for name in entry["functions"]:
        if not hasattr(m, name):
            got["missing"].append(name)
        else:
            got["functions"][name] = params(getattr(m, name))
    for cls_name, methods in entry["classes"].items():
        if not hasattr(m, cls_name):
            got["missing"].append(cls_name)
            continue
        cls = getattr(m, cls_name)
        found = {"__class__": params(cls)}
        for meth in methods:
            if meth not in vars(cls):
                got["missing"].append(cls_name + "." + meth)
                continue
            raw = vars(cls)[meth]
            if isinstance(raw, staticmethod):
                raw = raw.__func__
            found[meth] = params(raw)
            if not inspect.isroutine(getattr(cls, meth)):
                got["not_routines"].append(cls_name + "." + meth)
        got["classes"][cls_name] = found
    # Every function, class and method the module defines answers inspect.signature.
    got["unsigned"] = []
    for name, value in vars(m).items():
        if getattr(value, "__module__", None) != module or not callable(value):
            continue
        found = [(name, value)]
        if isinstance(value, type):
            found += [(name + "." + k, v.__func__ if isinstance(v, staticmethod) else v)
                      for k, v in vars(value).items() if callable(v) or isinstance(v, staticmethod)]
        for qualname, fn in found:
            if isinstance(params(fn), str):
                got["unsigned"].append(qualname + ": " + params(fn))
    # Every public function and class the module defines is in its stub.
    for name, value in vars(m).items():
        if name.startswith("_") or getattr(value, "__module__", None) != module:
            continue
        if callable(value) and name not in entry["functions"] and name not in entry["classes"] \
                and name not in entry["names"]:
            got["unstubbed"].append(name)
    report[module] = got

# Defaults the stubs write as "..." because they come from the platform or the settings.
import os, tavro.core, tavro.roz, tavro.model.base as base, tavro.source.pelk, tavro.utils.hud, tavro.utils.vosk
def default(fn, name):
    return inspect.signature(fn).parameters[name].default
image = base.REGISTRY_HOST + "/tavro/tavro-gpu:openpai-v2.4"
report["@defaults"] = {
    "Lib.source": isinstance(default(tavro.core.Lib, "source"), tavro.source.pelk.Source),
    "PAI.host": default(tavro.roz.PAI, "host") == base.PAI_HOST,
    "PAI.docker_image": [default(getattr(tavro.roz.PAI, m), "docker_image") == image
                         for m in ("train", "ssh", "deploy", "train_user")] == [True] * 4,
    "Yaml.path": default(tavro.utils.vosk.Yaml, "path") == os.path.join(os.curdir, "app.yaml"),
    "JsonHelper.path": default(tavro.utils.hud.JsonHelper, "path") == os.path.join(os.curdir, "app.json"),
}
print("@@" + json.dumps(report))
'''


@pytest.fixture
def platform(server, home):
    storage = FakeStorage(server)
    storage.store_info()
    (home / ".tavro_tavro").write_text("tok-signatures")
    return storage


def run_child(server, work, script, stdin=""):
    env = dict(os.environ, TAVRO_DOMAIN=server.url, TAVRO_WEB_DOMAIN=server.url,
               TAVRO_WEB_BARE_DOMAIN=server.url, TAVRO_RESULT_DOMAIN=server.url,
               PYTHONIOENCODING="utf-8")
    return subprocess.run([sys.executable, "-c", script], cwd=str(work), env=env, input=stdin,
                          capture_output=True, text=True, encoding="utf-8", timeout=120)


def test_stubs_and_runtime_agree(platform, server, work):
    shutil.copytree(QUICKSTART, work, dirs_exist_ok=True)
    stubs = read_stubs()
    assert len(stubs) >= 23
    done = run_child(server, work, CHILD, json.dumps(stubs))
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.split("@@", 1)[1])

    problems = ["the default of %s is not what it stands for" % name
                for name, right in report.pop("@defaults").items() if not right]
    for module, entry in stubs.items():
        got = report[module]
        problems += ["%s: the stub names %s, the module lacks it" % (module, n) for n in got["missing"]]
        problems += ["%s: %s is not in the stub" % (module, n) for n in got["unstubbed"]]
        problems += ["%s: help() does not take %s for a method" % (module, n) for n in got["not_routines"]]
        problems += ["%s: no signature for %s" % (module, n) for n in got["unsigned"]]
        for name, expected in entry["functions"].items():
            if name in got["functions"] and not matches(expected, got["functions"][name]):
                problems.append("%s.%s: stub %s, runtime %s" % (module, name, expected, got["functions"][name]))
        for cls_name, methods in entry["classes"].items():
            found = got["classes"].get(cls_name)
            if found is None:
                continue
            for meth, expected in methods.items():
                if meth in found and not matches(expected, found[meth]):
                    problems.append("%s.%s.%s: stub %s, runtime %s" % (module, cls_name, meth, expected, found[meth]))
            init = methods.get("__init__")
            class_sig = found["__class__"]
            if isinstance(class_sig, str):
                problems.append("%s.%s: inspect.signature fails: %s" % (module, cls_name, class_sig))
            elif init is not None and not matches(init[1:], class_sig):
                problems.append("%s.%s: class signature %s, __init__ %s" % (module, cls_name, class_sig, init))
    assert not problems, "\n".join(problems)



def test_functions_behave_like_python_functions(work):
    import copy
    import pickle
    import pydoc

    import tavro.processor.download as download
    import tavro.utils.kev as kev
    import tavro.utils.vosk as vosk

    # Bound like a Python function: from the class the function itself, from an instance a method.
    assert inspect.isroutine(vosk.Yaml.data_config)
    yaml = vosk.Yaml()
    bound = yaml.data_config
    assert bound.__self__ is yaml and bound.__func__ is vosk.Yaml.__dict__["data_config"]
    assert str(inspect.signature(bound)) == "()"
    assert vosk.Yaml.data_config(yaml) == yaml.data_config()
    # Keyword and positional use, and a wrong call, as before.
    (work / "other.yaml").write_text("data:\n  id: d7\n", encoding="utf-8")
    assert vosk.Yaml(path="other.yaml").get_data_id() == "d7"
    for wrong in (lambda: vosk.Yaml(nowhere=1), lambda: yaml.data_config(1),
                  lambda: kev.format_size(), lambda: download.genearteMD5(str="x")):
        with pytest.raises(TypeError):
            wrong()
    # Names, documentation and signatures.
    assert (kev.format_size.__name__, kev.format_size.__qualname__, kev.format_size.__module__) == (
        "format_size", "format_size", "tavro.utils.kev")
    assert vosk.Yaml.get_data_id.__qualname__ == "Yaml.get_data_id"
    assert download.check_download.__doc__.startswith("Turns a table reference")
    assert str(inspect.signature(kev.Train)) == "(token='')"
    assert str(inspect.signature(kev.Train.submit)) == (
        "(self, train_name, code_path='.', cmd='python main.py', docker_image='')")
    assert str(inspect.signature(download.genearteMD5)) == "(str, /)"
    # Pickled and copied by reference, as Python functions are.
    for fn in (kev.format_size, vosk.Yaml.get_data_id, download.check_download):
        assert pickle.loads(pickle.dumps(fn)) is fn and copy.deepcopy(fn) is fn
    page = pydoc.render_doc(vosk.Yaml, renderer=pydoc.plaintext)
    assert "Methods defined here:" in page and "data_config(self)" in page

    # Subclasses written in Python: their own __init__ shows, an inherited one shows the base's.
    class Own(vosk.Yaml):
        def __init__(self, a, b=2):
            super().__init__()

    class Inherited(vosk.Yaml):
        pass

    assert str(inspect.signature(Own)) == "(a, b=2)"
    assert str(inspect.signature(Inherited)) == "(path='./app.yaml')"
    assert Inherited().data_config() == yaml.data_config()


def test_defaults_given_by_text_and_overloads():
    """A default given by its text reads as that text; a function of several overloads has no
    single signature (ValueError, as pydoc expects), and help() shows every overload."""
    import pydoc

    import tavro.framework as framework

    samples = framework._signature_samples
    text_default = samples["text_default"]
    assert str(inspect.signature(text_default)) == "(folder=os.curdir)"
    default = inspect.signature(text_default).parameters["folder"].default
    assert repr(default) == "os.curdir"
    assert default == inspect.signature(text_default).parameters["folder"].default
    assert text_default() == "." and text_default("x") == "x"

    overloaded = samples["overloaded"]
    with pytest.raises(ValueError, match="2 overloads"):
        inspect.signature(overloaded)
    assert (overloaded(3), overloaded("a")) == (3, "a")
    page = pydoc.render_doc(overloaded, renderer=pydoc.plaintext)
    assert "overloaded(number: int)" in page and "overloaded(text: str)" in page
    assert "Gives the text back." in page
    # help() of a module holding such functions still renders.
    assert "Tavro" in pydoc.render_doc(framework, renderer=pydoc.plaintext)


BROKEN_SIGNATURE_CHILD = r'''
import inspect
import tavro.utils.kev as kev

class Refused(inspect.Parameter):
    def __init__(self, *args, **kwargs):
        raise TypeError("refused")

inspect.Parameter = Refused
try:
    kev.format_size.__signature__
except ValueError as e:
    assert isinstance(e.__cause__, TypeError) and "refused" in str(e), repr(e)
    print("ok")
'''


def test_any_failure_to_build_a_signature_is_a_value_error():
    done = subprocess.run([sys.executable, "-c", BROKEN_SIGNATURE_CHILD], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stdout + done.stderr


def test_one_immutable_function_type():
    """Every module's functions and methods share one type, which cannot be changed or
    instantiated from Python."""
    import tavro.framework as framework
    import tavro.processor.download as download
    import tavro.utils.kev as kev
    import tavro.utils.vosk as vosk

    functions = [kev.format_size, vosk.Yaml.data_config, vosk.Yaml.__dict__["__init__"],
                 download.check_download, framework._signature_samples["overloaded"]]
    function_type = type(functions[0])
    assert function_type.__module__ + "." + function_type.__qualname__ == "tavro.function"
    assert all(type(f) is function_type for f in functions)
    for change in (lambda: setattr(function_type, "x", 1),
                   lambda: setattr(function_type, "__reduce__", None),
                   lambda: delattr(function_type, "__reduce__"),
                   lambda: function_type()):
        with pytest.raises(TypeError):
            change()
    assert not hasattr(function_type, "x")
    # A function itself takes attributes, as a Python function does.
    kev.format_size.note = "kept"
    try:
        assert kev.format_size.note == "kept"
    finally:
        del kev.format_size.note


SHARED_TYPE_CHILD = r'''
import gc, pickle, sys, weakref
import tavro.utils.vosk as vosk              # its library makes the type
function_type = type(vosk.Yaml.data_config)

# A library loaded after the package itself was imported anew still finds the same type.
for name in [n for n in sys.modules if n == "tavro" or n.startswith("tavro.")]:
    if name != "tavro.utils.vosk":
        del sys.modules[name]
import tavro.framework as framework
overloaded = framework._signature_samples["overloaded"]
assert type(overloaded) is function_type, (type(overloaded), function_type)
import tavro.utils.kev as kev
assert type(kev.format_size) is function_type
assert pickle.loads(pickle.dumps(kev.format_size)) is kev.format_size

# Objects another library made are freed, cycles included, by the collector (once a new load
# has taken the place of the module that held them).
watched = weakref.ref(overloaded)
overloaded.me = overloaded
del sys.modules["tavro.framework"], sys.modules["tavro"].framework, framework, overloaded
import tavro.framework as again
gc.collect()
assert watched() is None
assert type(again._signature_samples["text_default"]) is function_type
print("ok")
'''


def test_one_type_whichever_library_makes_it():
    done = subprocess.run([sys.executable, "-c", SHARED_TYPE_CHILD], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stdout + done.stderr
