"""The stubs tell type checkers what the modules export, and a strict type checker accepts them.

What a module exports, for the comparison of its names with its stub:

- At run time: every name in `dir(module)` that does not start with "_", except names bound to
  a module object. The modules a module imports belong to its workings; its stub lists one
  (`import json as json`, `json: ModuleType`) only where callers are meant to reach or replace
  it, and then the name must exist like any other.
- In the stub: what a type checker takes a stub to export: the functions, classes and
  variables (annotated or assigned) it defines at top level, in every branch of a top-level
  `if`, and the names it imports in the re-exporting form (`import a as a`,
  `from m import x as x`). A plain `import a` or `from m import x`, and any name that starts
  with "_", stays private to the stub. A module's stub is its `.pyi`; a package's is its
  `__init__.py`.

Both ways are checked: a name at run time that the stub lacks, and a name of the stub that the
module lacks. A name the stub imports is, at run time, the very object it imports (the
function `time.time`, say, and not the module `time`). Every module of the installed package
has a stub, and every stub a module.

The modules are imported in a child interpreter, as tests/test_signatures.py does it.
"""

import ast
import importlib.util
import json
import shutil
import subprocess
import sys

from tests.test_signatures import QUICKSTART, ROOT, STUBS, platform, run_child  # noqa: F401

PACKAGE = "tavro"


def stub_files():
    """{module name: its stub}: each .pyi, and each package's __init__.py."""
    found = {}
    for path in sorted(STUBS.rglob("*.pyi")) + sorted(STUBS.rglob("__init__.py")):
        parts = path.relative_to(STUBS).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        found[".".join((PACKAGE,) + parts)] = path
    return found


def exported(tree, module, is_package):
    """The names a stub exports: {name: None} for what it defines, {name: [source module,
    attribute or None]} for what it re-exports by import."""
    names = {}

    def visit(body):
        for node in body:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                names[node.name] = None
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                names[node.target.id] = None
            elif isinstance(node, ast.Assign):
                for target in node.targets:
                    for name in ast.walk(target):
                        if isinstance(name, ast.Name) and isinstance(name.ctx, ast.Store):
                            names[name.id] = None
            elif isinstance(node, ast.Import):
                for alias in node.names:
                    # (`import a.b as b` does not re-export: the name must be the module's own.)
                    if alias.asname == alias.name:
                        names[alias.asname] = [alias.name, None]
            elif isinstance(node, ast.ImportFrom):
                source = node.module or ""
                if node.level:
                    package = module if is_package else module.rpartition(".")[0]
                    source = importlib.util.resolve_name("." * node.level + source, package)
                for alias in node.names:
                    if alias.asname == alias.name:
                        names[alias.asname] = [source, alias.name]
            elif isinstance(node, ast.If):
                visit(node.body)
                visit(node.orelse)

    visit(tree.body)
    return {name: source for name, source in names.items() if not name.startswith("_")}


def read_exports():
    stubs = {}
    for module, path in stub_files().items():
        tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
        stubs[module] = exported(tree, module, path.name == "__init__.py")
    return stubs


CHILD = r'''
import importlib, json, pkgutil, sys, types
stubs = json.load(sys.stdin)
package = importlib.import_module("tavro")
modules = ["tavro"] + sorted(info.name for info in pkgutil.walk_packages(package.__path__, "tavro."))
report = {"modules": modules, "names": {}, "imports": {}}

def origin(source, attribute):
    where = importlib.import_module(source)
    if attribute is None:
        return where
    try:
        return getattr(where, attribute)
    except AttributeError:
        return importlib.import_module(source + "." + attribute)

for name in modules:
    m = importlib.import_module(name)
    public = [n for n in dir(m) if not n.startswith("_")]
    report["names"][name] = {"public": public, "modules": [
        n for n in public if isinstance(getattr(m, n), types.ModuleType)]}
    wrong = report["imports"][name] = []
    for n, source in (stubs.get(name) or {}).items():
        if source is None or not hasattr(m, n):
            continue
        try:
            same = getattr(m, n) is origin(*source)
        except Exception as e:
            same = False
            n += " (%s: %s)" % (type(e).__name__, e)
        if not same:
            wrong.append(n)
print("@@" + json.dumps(report))
'''


def test_module_names_and_stubs_agree(platform, server, work):
    shutil.copytree(QUICKSTART, work, dirs_exist_ok=True)
    stubs = read_exports()
    done = run_child(server, work, CHILD, json.dumps(stubs))
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.split("@@", 1)[1])

    assert len(report["modules"]) >= 28
    problems = ["%s has no stub" % m for m in report["modules"] if m not in stubs]
    problems += ["%s: a stub of no module" % m for m in stubs if m not in report["modules"]]
    for module, names in report["names"].items():
        stub = set(stubs.get(module, ()))
        public = set(names["public"])
        problems += ["%s.%s: at run time, not in the stub" % (module, n)
                     for n in sorted(public - set(names["modules"]) - stub)]
        problems += ["%s.%s: in the stub, not at run time" % (module, n) for n in sorted(stub - public)]
        problems += ["%s.%s: not the object the stub imports" % (module, n) for n in report["imports"][module]]
    assert not problems, "\n".join(problems)


def test_stubs_pass_mypy_strict(tmp_path):
    """`mypy --strict` over the stubs, as a user's type checker reads them (the installed
    packages' own types and stubs, the test extra's stub packages), finds nothing to report."""
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--cache-dir", str(tmp_path / "mypy"),
         str(STUBS.relative_to(ROOT))],
        cwd=str(ROOT), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
