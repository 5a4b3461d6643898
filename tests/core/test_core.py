"""The dataset object Lib of tavro.core.

tavro.core patches the process for gevent and builds its default data source when it is
loaded, so every check runs in a child interpreter started in a prepared project folder
(app.yaml with a model section and no server, data/input/dev.csv, processor.py). The child
prints one RESULT line of JSON that the test reads back.
"""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

APP_YAML = """\
model:
  processor: Processor
  input_x: input_x
  input_y: input_y
  output_x: output_x
  output_y: output_y
  input:
    columns:
      - name: a
  output:
    columns:
      - name: label
"""

PROCESSOR = """\
class Processor:
    def input_x(self, a):
        return a

    def input_y(self, label):
        return label

    def output_x(self, **fields):
        return [fields[k] for k in sorted(fields)]

    def output_y(self, prediction):
        return prediction
"""


def write_project(folder, rows=100, app_yaml=APP_YAML, processor=PROCESSOR):
    folder = Path(folder)
    data = folder / "data" / "input"
    data.mkdir(parents=True, exist_ok=True)
    lines = ["a,label"] + [f"{i},{i % 3}" for i in range(rows)]
    (data / "dev.csv").write_text("\n".join(lines) + "\n", encoding="utf-8")
    (folder / "app.yaml").write_text(app_yaml, encoding="utf-8")
    if processor is not None:
        (folder / "processor.py").write_text(processor, encoding="utf-8")
    return folder


@pytest.fixture
def project(work):
    return write_project(work)


def run(script, cwd, timeout=120):
    """Runs `script` in a child interpreter in `cwd`; gives the value of its RESULT line."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(REPO), str(cwd)])
    env["OPENBLAS_NUM_THREADS"] = "1"
    code = "import sys\nsys.path.insert(0, '')\n" + textwrap.dedent(script)
    proc = subprocess.run([sys.executable, "-c", code], cwd=str(cwd), env=env, timeout=timeout,
                          capture_output=True, text=True)
    lines = [line for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
    assert proc.returncode == 0 and lines, f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
    return json.loads(lines[-1][len("RESULT "):])


# ---------------------------------------------------------------------------------------------
# Loading the module


def test_loading_patches_the_process_and_builds_the_pool_and_default_source(project):
    result = run("""
        import socket, threading, ssl
        import gevent.monkey, gevent.pool
        from tests.core.kit import report
        import tavro.core as core
        report({
            "socket": gevent.monkey.is_module_patched("socket"),
            "time": gevent.monkey.is_module_patched("time"),
            "thread": gevent.monkey.is_module_patched("thread"),
            "ssl": gevent.monkey.is_module_patched("ssl"),
            "pool": type(core.pool).__name__, "size": core.pool.size,
            "names": [n for n in ("random", "gevent", "numpy", "os", "pandas", "pool", "monkey",
                                  "Source", "Yaml", "DataFrame", "ImageDataGenerator", "Lib")
                      if hasattr(core, n)],
            "monkey": core.monkey is gevent.monkey,
            "shared": isinstance(core.Lib()._Lib__db, core.Source)
                      and core.Lib()._Lib__db is core.Lib()._Lib__db,
            "length": core.Lib().get_train_length(),
            "methods": [name for name, value in vars(core.Lib).items() if callable(value)],
        })
    """, project)
    assert result["methods"] == [
        "__init__", "image_aug", "add_aug_data", "read", "get_step", "get_train_length",
        "get_validation_length", "next_train_batch", "next_validation_batch", "next_batch",
        "evaluate_source", "get_train_path", "get_val_path", "evaluate_data",
        "evaluate_data_no_processor", "get_all_data", "get_all_validation_data",
        "get_all_processor_data", "create_generator", "processor_x", "processor_y", "predict_data",
        "to_categorys", "create_instance", "get_method_dict", "get_method_list"]
    assert result["socket"] and result["time"]
    assert not result["thread"] and not result["ssl"]
    assert result["pool"] == "Pool" and result["size"] == 128
    assert len(result["names"]) == 12 and result["monkey"]
    assert result["shared"] and result["length"] == 100


LOAD_FAILURE = """
import json, sys
outcomes = []
for attempt in range(2):
    try:
        import tavro.core
    except BaseException as e:
        outcomes.append({"cls": type(e).__name__, "message": str(e),
                         "wrapped": isinstance(e, ImportError) or e.__cause__ is not None,
                         "loaded": "tavro.core" in sys.modules})
print("RESULT " + json.dumps(outcomes))
"""


@pytest.mark.parametrize("case", ["no dev.csv", "no data source"])
def test_a_failed_load_raises_its_own_error_every_time(work, server, case):
    # The default source cannot be built: the import raises that error itself, not nanobind's
    # ImportError around it, leaves nothing in sys.modules and fails the same way again.
    if case == "no dev.csv":
        app_yaml, expected = APP_YAML, ("FileNotFoundError", "dev.csv")
    else:
        # The platform knows no such dataset and there is no local table either.
        from tests.fakes.platform import FakePlatform
        FakePlatform(server).dataset({"code": 404})
        app_yaml = APP_YAML + "data:\n  id: d42\nservers:\n  - url: %s\n" % server.url
        expected = ("Exception", "invalid data id!")
    (work / "app.yaml").write_text(app_yaml, encoding="utf-8")
    outcomes = run(LOAD_FAILURE, work)
    assert len(outcomes) == 2
    for outcome in outcomes:
        assert outcome["cls"] == expected[0] and expected[1] in outcome["message"]
        assert not outcome["wrapped"] and not outcome["loaded"]


def test_libs_without_a_source_share_the_default_source_and_its_pages(project):
    result = run("""
        from tests.core.kit import report
        import tavro.core as core
        first = core.Lib(batch=10)
        second = core.Lib(batch=10)
        a = first.next_train_batch()[0].tolist()
        b = second.next_train_batch()[0].tolist()
        report([a, b])
    """, project)
    assert result == [list(range(10)), list(range(10, 20))]


# ---------------------------------------------------------------------------------------------
# Construction


STEP_CASES = [
    # (rows, epochs, batch, expected step count, expected stored batch)
    (1000, 5, 32, 155, 32),
    (80, 3, 32, 6, 32),           # 2.5 rounds to 2
    (48, 1, 32, 2, 32),           # 1.5 rounds to 2
    (16, 4, 32, 4, 32),           # 0.5 rounds to 0: at least one step per epoch
    (1, 7, 512, 7, 512),
    (0, 5, 32, 0, 32),            # no rows, no steps
    (2000, 150, 100, 2000, 100),  # epochs capped at 100
    (2000, 100, 100, 2000, 100),
    (5120, 1, 600, 10, 512),      # batch capped at 512
    (5120, 1, 600.0, 10, 512),
    (5120, 1, 512, 10, 512),
    (100, 0, 32, 0, 32),
]


def test_step_counts_and_caps(project):
    result = run(f"""
        from tests.core.kit import LengthSource, report
        import tavro.core as core
        out = []
        for rows, epochs, batch, _, _ in {STEP_CASES!r}:
            lib = core.Lib(epochs=epochs, batch=batch, val_batch=1000, source=LengthSource(rows))
            out.append([lib.get_step(), lib._Lib__BATCH, type(lib._Lib__BATCH).__name__,
                        lib._Lib__VAL_BATCH])
        report(out)
    """, project)
    for case, (step, stored, kind, val_batch) in zip(STEP_CASES, result):
        assert (step, stored) == (case[3], case[4]), case
        assert val_batch == 1000
        if case[2] > 512:
            assert kind == "int"


@pytest.mark.parametrize("kwargs, error", [
    ({"batch": 0}, "ZeroDivisionError"),
    ({"epochs": "5"}, "TypeError"),
    ({"batch": None}, "TypeError"),
    ({"source": None}, "AttributeError"),
    ({"nonsense": 1}, "TypeError"),
    ({"processor_pka": "no_such_processor"}, "ModuleNotFoundError"),
    ({"processor_class": "Missing"}, "AttributeError"),
])
def test_construction_errors(project, kwargs, error):
    result = run(f"""
        from tests.core.kit import LengthSource, outcome, report
        import tavro.core as core
        kwargs = {kwargs!r}
        kwargs.setdefault("source", LengthSource(10))
        report(outcome(core.Lib, **kwargs))
    """, project)
    assert result[0] == "error" and result[1] == error, result


def test_plugins_load_from_the_config_path_and_a_broken_transformation_is_no_transformation(project):
    demo = project / "projects" / "demo"
    demo.mkdir(parents=True)
    (project / "projects" / "__init__.py").write_text("")
    (demo / "__init__.py").write_text("")
    (demo / "app.yaml").write_text(APP_YAML.replace("processor: Processor", "processor: DemoProcessor"))
    (demo / "processor.py").write_text("class DemoProcessor:\n    pass\n")
    (demo / "transformation.py").write_text(
        "class Transformation:\n    def transformation_data(self, *a, **k):\n        return a\n")
    (project / "transformation.py").write_text(
        "class Transformation:\n    def __init__(self):\n        raise RuntimeError('broken')\n")
    result = run("""
        import io, contextlib
        from tests.core.kit import LengthSource, report
        import tavro.core as core
        demo = core.Lib(source=LengthSource(10), config_path="projects/demo")
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            plain = core.Lib(source=LengthSource(10))
        given = object()
        chosen = core.Lib(source=LengthSource(10), transformation=given, processor_class="Processor")
        report({
            "demo": [type(demo.processor).__module__, type(demo.processor).__name__,
                     type(demo.transformation).__module__, demo._Lib__model["processor"]],
            "plain": [type(plain.processor).__name__, plain.transformation, printed.getvalue(),
                      plain.test_trans],
            "given": chosen.transformation is given,
        })
    """, project)
    assert result["demo"] == ["projects.demo.processor", "DemoProcessor",
                              "projects.demo.transformation", "DemoProcessor"]
    assert result["plain"] == ["Processor", None, "", False]
    assert result["given"] is True


def test_without_model_settings_a_processor_class_is_needed(work):
    write_project(work, app_yaml="data:\n  id: 7\n")
    result = run("""
        from tests.core.kit import LengthSource, outcome, report
        import tavro.core as core
        named = core.Lib(source=LengthSource(5), processor_class="Processor")
        model = named._Lib__model
        pages = [outcome(named.processor_x, []), outcome(named.processor_y, [])]
        named._Lib__model = {}
        pages.append(outcome(named.processor_x, []))
        pages.append(outcome(named.processor_x, [{"a": 1}])[:2])
        report([model, outcome(core.Lib, source=LengthSource(5)), pages])
    """, work)
    assert result[0] is None
    assert result[1][:2] == ["error", "TypeError"]
    # A page without rows needs no settings; a row does.
    empty = ["ok", {"kind": "list", "items": []}]
    assert result[2] == [empty, empty, empty, ["error", "KeyError"]]


# ---------------------------------------------------------------------------------------------
# Row processing

KIND_CASES = {
    # name: (values the plug-in returns per row, expected picture of the processed set)
    "floats": ([1.5, 2.5, 3.0], {"shape": [3], "dtype": "float64", "data": [1.5, 2.5, 3.0]}),
    "ints": ([1, 2, 3], {"shape": [3], "dtype": "int64", "data": [1, 2, 3]}),
    "int lists": ([[1, 2], [3, 4]], {"shape": [2, 2], "dtype": "int64", "data": [[1, 2], [3, 4]]}),
    "mixed lists": ([[1, 2.5], [3, 4]], {"shape": [2, 2], "dtype": "float64", "data": [[1, 2.5], [3, 4]]}),
    "bools": ([True, False], {"shape": [2], "dtype": "bool", "data": [True, False]}),
    "texts": (["ab", "c"], {"shape": [2], "dtype": "<U2", "data": ["ab", "c"]}),
    "numpy ints": ("np.int64", {"shape": [2], "dtype": "int64", "data": [0, 1]}),
    "uint8 images": ("images", {"shape": [2, 2, 3, 1], "dtype": "uint8",
                                "data": [[[[0]] * 3] * 2, [[[1]] * 3] * 2]}),
    "pairs": ([(1, [1.0, 2.0]), (2, [3.0, 4.0])],
              {"kind": "list", "items": [{"shape": [2], "dtype": "int64", "data": [1, 2]},
                                         {"shape": [2, 2], "dtype": "float64",
                                          "data": [[1.0, 2.0], [3.0, 4.0]]}]}),
    "non-tuple then tuple": ([[1, 2], (3, 4)], {"shape": [2, 2], "dtype": "int64", "data": [[1, 2], [3, 4]]}),
    "no rows": ([], {"kind": "list", "items": []}),
}


@pytest.fixture(scope="module")
def kinds(tmp_path_factory):
    folder = write_project(tmp_path_factory.mktemp("kinds"))
    return run(f"""
        import numpy as np
        from tests.core.kit import LengthSource, describe, report
        import tavro.core as core
        cases = {{k: v[0] for k, v in {KIND_CASES!r}.items()}}
        cases["numpy ints"] = [np.int64(0), np.int64(1)]
        cases["uint8 images"] = [np.full((2, 3, 1), i, dtype=np.uint8) for i in range(2)]
        class Returns:
            def input_x(self, i):
                return self.values[i]
        lib = core.Lib(source=LengthSource(1))
        lib.processor = Returns()
        out = {{}}
        for name, values in cases.items():
            lib.processor.values = values
            out[name] = describe(lib.processor_x([{{"i": i}} for i in range(len(values))]))
        report(out)
    """, folder)


@pytest.mark.xdist_group("core-kinds")  # one worker makes the module's `kinds` once
@pytest.mark.parametrize("name", sorted(KIND_CASES))
def test_processed_sets_by_return_kind(kinds, name):
    assert kinds[name] == KIND_CASES[name][1]


def test_failing_numpy_lookup_while_stacking_reaches_the_caller(project):
    # The module's numpy is looked up at each use; an attribute it cannot give is an error of
    # the call that needed it, never the end of the process.
    result = run("""
        import numpy
        from tests.core.kit import LengthSource, outcome, report
        import tavro.core as core
        class NumpyWithoutInt:
            def __getattr__(self, name):
                if name == "int_":
                    raise RuntimeError("no int_ here")
                return getattr(numpy, name)
        class Returns:
            def input_x(self, i):
                return i
        lib = core.Lib(source=LengthSource(1))
        lib.processor = Returns()
        core.numpy = NumpyWithoutInt()
        failed = outcome(lib.processor_x, [{"i": 1}, {"i": 2}])
        core.numpy = numpy
        report([failed, outcome(lib.processor_x, [{"i": 1}, {"i": 2}])])
    """, project)
    assert result[0] == ["error", "RuntimeError", "no int_ here"]
    assert result[1] == ["ok", {"shape": [2], "dtype": "int64", "data": [1, 2]}]


# What a replaced numpy.empty gives instead of the array asked for: row stacking must never write
# past it, nor into cells of another size or kind, and still gives the right processed set.
WRONG_EMPTY = {
    "smaller array": "numpy.empty(1, dtype=dtype)",
    "4-byte items": "numpy.empty(shape, dtype=dtype.replace('64', '32'))",
    "other kind of 8-byte items": "numpy.empty(shape, dtype='float64' if dtype == 'int64' else 'int64')",
    "not contiguous": "numpy.empty((shape[0] * 2,) + tuple(shape[1:]), dtype=dtype)[::2]",
    "read-only": "read_only(numpy.empty(shape, dtype=dtype))",
    "small byte buffer": "bytearray(8)",
    "no buffer": "None",
}


@pytest.fixture(scope="module")
def wrong_empty(tmp_path_factory):
    folder = write_project(tmp_path_factory.mktemp("empty"))
    return run(f"""
        import numpy
        from tests.core.kit import LengthSource, report
        import tavro.core as core

        def read_only(array):
            array.flags.writeable = False
            return array

        class Returns:
            def input_x(self, i):
                return self.values[i]

        lib = core.Lib(source=LengthSource(1))
        lib.processor = Returns()
        sets = {{"int rows": [[i, -i, 2 ** 40 + i] * 4 for i in range(3000)],
                "floats": [i + 0.5 for i in range(3000)]}}
        out = {{}}
        for name, make in {WRONG_EMPTY!r}.items():
            class Replaced:
                def __getattr__(self, attr):
                    return getattr(numpy, attr)

                def empty(self, shape, dtype=None):
                    return eval(make)
            for kind, values in sets.items():
                lib.processor.values = values
                core.numpy = Replaced()
                try:
                    got = lib.processor_x([{{"i": i}} for i in range(len(values))])
                finally:
                    core.numpy = numpy
                want = numpy.array(values)
                out[name + ", " + kind] = [str(got.dtype), got.shape == want.shape and bool((got == want).all())]
        report(out)
    """, folder)


@pytest.mark.xdist_group("core-wrong-empty")  # one worker makes the module's `wrong_empty` once
@pytest.mark.parametrize("name", sorted(WRONG_EMPTY))
@pytest.mark.parametrize("kind, dtype", [("int rows", "int64"), ("floats", "float64")])
def test_row_stacking_checks_the_array_it_writes_into(wrong_empty, name, kind, dtype):
    assert wrong_empty[f"{name}, {kind}"] == [dtype, True]


def test_row_errors_reach_the_caller_after_every_row_has_run(project):
    result = run("""
        import gevent
        from tests.core.kit import LengthSource, outcome, report
        import tavro.core as core
        seen = []
        class Failing:
            def input_x(self, i):
                gevent.sleep(0.001 * (5 - i % 5))
                seen.append(i)
                if i in (3, 7):
                    raise ValueError(f"bad row {i}")
                return i
            def input_y(self, i):
                return (i,) if i < 2 else (i, i)
        lib = core.Lib(source=LengthSource(1))
        lib.processor = Failing()
        rows = [{"i": i} for i in range(10)]
        report({
            "error": outcome(lib.processor_x, rows),
            "ran": sorted(seen),
            "tuples": outcome(lib.processor_y, rows),
            "clz": outcome(lib.processor_x, [{"i": 1}, {"i": 2, "clz": 0}]),
            "missing method": outcome(lib.processor_x, [{"i": 1}]) if setattr(lib, "_Lib__model", {"input_x": "nope"}) is None else None,
        })
    """, project)
    assert result["error"] == ["error", "ValueError", "bad row 3"]
    assert result["ran"] == list(range(10))
    assert result["tuples"][:2] == ["error", "ValueError"] and "different lengths" in result["tuples"][2]
    assert result["clz"][:2] == ["error", "TypeError"]
    assert "get_method_dict" in result["clz"][2] and "clz" in result["clz"][2]
    assert result["missing method"][:2] == ["error", "AttributeError"]


@pytest.mark.parametrize("rows, settings, error", [
    ("[None]", None, "TypeError"),
    ("[{'i': 1}, {'self': 2}]", None, "TypeError"),
    ("[{1: 2}]", None, "TypeError"),
    ("[[('i', 1)], 5]", None, "TypeError"),
    ("[{'i': 1}]", {"input_y": "input_y"}, "KeyError"),
])
def test_rows_refused_before_any_plugin_call(project, rows, settings, error):
    result = run(f"""
        from tests.core.kit import LengthSource, outcome, report
        import tavro.core as core
        calls = []
        class Counting:
            def input_x(self, **fields):
                calls.append(fields)
                return 1
        lib = core.Lib(source=LengthSource(1))
        lib.processor = Counting()
        if {settings!r} is not None:
            lib._Lib__model = {settings!r}
        report([outcome(lib.processor_x, {rows}), calls])
    """, project)
    assert result[0][:2] == ["error", error]
    assert result[1] == []


def test_greenlets_interleave_inside_row_processing(project):
    result = run("""
        import random
        import gevent
        from tests.core.kit import LengthSource, report
        import tavro.core as core
        state = {"now": 0, "max": 0}
        class Sleepy:
            def input_x(self, i):
                state["now"] += 1
                state["max"] = max(state["max"], state["now"])
                gevent.sleep(random.uniform(0.001, 0.006))
                state["now"] -= 1
                return [i, -i]
            def input_y(self, i):
                gevent.sleep(0)
                return i
        lib = core.Lib(source=LengthSource(1))
        lib.processor = Sleepy()
        x = lib.processor_x([{"i": i} for i in range(300)])
        single = [x.shape, x[:, 0].tolist() == list(range(300)), state["max"]]

        # 300 greenlets, each inside processor_x (and so inside our C++ code) at once.
        state.update(now=0, max=0)
        def one(k):
            return lib.processor_x([{"i": k}, {"i": k + 1}])[:, 0].tolist()
        jobs = [gevent.spawn(one, k) for k in range(300)]
        gevent.joinall(jobs, raise_error=True)
        many = [all(g.value == [k, k + 1] for k, g in enumerate(jobs)), state["max"]]
        y = lib.processor_y([{"i": i} for i in range(300)])
        report({"single": single, "many": many, "y": y.tolist() == list(range(300))})
    """, project)
    shape, ordered, in_flight = result["single"]
    assert shape == [300, 2] and ordered
    assert 1 < in_flight <= 128
    assert result["many"][0] and 1 < result["many"][1] <= 128
    assert result["y"]


def test_killing_the_pool_stops_row_processing(project):
    result = run("""
        import gevent
        from tests.core.kit import LengthSource, outcome, report
        import tavro.core as core
        calls = []
        class Killing:
            def input_x(self, i):
                calls.append(i)
                if i == 2 and len(calls) < 50:
                    core.pool.kill(block=False)
                gevent.sleep(0.001)
                return i
        lib = core.Lib(source=LengthSource(1))
        lib.processor = Killing()
        killed = outcome(lib.processor_x, [{"i": i} for i in range(50)])
        ran = len(calls)
        calls.extend([None] * 50)
        again = outcome(lib.processor_x, [{"i": i} for i in range(5)])
        report([killed[:2], ran, again, len(core.pool)])
    """, project)
    killed, ran, again, left = result
    assert killed == ["error", "GreenletExit"]
    assert ran < 50          # the rows after the kill are not run
    assert again == ["ok", {"shape": [5], "dtype": "int64", "data": [0, 1, 2, 3, 4]}]
    assert left == 0


def test_prediction_and_labels(project):
    (project / "transformation.py").write_text(
        "class Transformation:\n"
        "    def transformation_data(self, x_train=None, y_train=None, x_test=None, y_test=None):\n"
        "        return (x_train * 10, 'y', 'xt', 'yt')\n")
    result = run("""
        from tests.core.kit import LengthSource, describe, outcome, report
        import tavro.core as core
        plain = core.Lib(source=LengthSource(1), transformation=None)
        plain.transformation = None
        with_plugin = core.Lib(source=LengthSource(1))
        class Pairs:
            def output_x(self, **fields):
                return (fields["a"], [fields["a"], fields["b"]])
            def output_y(self, prediction):
                return None
        paired = core.Lib(source=LengthSource(1))
        paired.transformation = None
        paired.processor = Pairs()
        report({
            "plain": describe(plain.predict_data(b=2, a=1)),
            "transformed": describe(with_plugin.predict_data(a=1, b=2)),
            "pairs": describe(paired.predict_data(a=1, b=2)),
            "labels": [plain.to_categorys([0.2, 0.8]), paired.to_categorys(1)],
            "self field": outcome(plain.predict_data, self=1)[:2],
        })
    """, project)
    assert result["plain"] == {"shape": [1, 2], "dtype": "int64", "data": [[1, 2]]}
    assert result["transformed"] == {"shape": [1, 2], "dtype": "int64", "data": [[10, 20]]}
    assert result["pairs"] == {"kind": "list", "items": [
        {"shape": [1], "dtype": "int64", "data": [1]},
        {"shape": [1, 2], "dtype": "int64", "data": [[1, 2]]}]}
    assert result["labels"] == [[0.2, 0.8], None]
    assert result["self field"] == ["error", "TypeError"]


def test_an_overridden_get_method_dict_is_called_for_every_row(project):
    result = run("""
        from tests.core.kit import LengthSource, report
        import tavro.core as core
        class Mine(core.Lib):
            def get_method_dict(self, clz, method_name, **fields):
                return fields["a"] * 100
        lib = Mine(source=LengthSource(1))
        report(lib.processor_x([{"a": 1}, {"a": 2}]).tolist())
    """, project)
    assert result == [100, 200]


# ---------------------------------------------------------------------------------------------
# Batches and evaluation data

TRANSFORMATION = """\
class Transformation:
    def __init__(self):
        self.calls = []

    def transformation_data(self, x_train=None, y_train=None, x_test=None, y_test=None):
        self.calls.append(["positional" if x_test is None or x_train is not None else "keywords",
                           sum(v is not None for v in (x_train, y_train, x_test, y_test))])
        t = lambda v: None if v is None else ["T", v.tolist()]
        return t(x_train), t(y_train), t(x_test), t(y_test)
"""


def test_next_batch_transforms_every_validation_pair(project):
    (project / "transformation.py").write_text(TRANSFORMATION)
    result = run("""
        from tests.core.kit import RecordingSource, rows, describe, report
        import tavro.core as core
        source = RecordingSource(train=rows(12), val=rows(12, start=100))
        lib = core.Lib(source=source)
        first = lib.next_batch(2, 3)
        flag = lib.test_trans
        second = lib.next_batch(size=2, test_size=3)
        third = lib.next_batch(2, 3, False)
        plain = core.Lib(source=RecordingSource(train=rows(4), val=rows(4)), transformation=None)
        plain.transformation = None
        untouched = [describe(v) for v in plain.next_batch(2, 2)] + [plain.test_trans]
        report({"first": first, "flag": flag, "second": second, "third": third,
                "calls": lib.transformation.calls, "source": source.calls, "plain": untouched})
    """, project)
    assert result["first"] == [["T", [0, 1]], ["T", [0, 1]], ["T", [100, 101, 102]], ["T", [1, 2, 0]]]
    assert result["flag"] is True
    # Later calls still transform the validation pair they return.
    assert result["second"] == [["T", [2, 3]], ["T", [2, 0]], ["T", [103, 104, 105]], ["T", [1, 2, 0]]]
    # Without validation data the training pair alone is transformed and the source still
    # served (and counted) a validation page.
    assert result["third"] == [["T", [4, 5]], ["T", [1, 2]], None, None]
    assert result["calls"] == [["positional", 4], ["positional", 4], ["positional", 2]]
    assert result["source"][-3:] == [["next_batch", 2, 3]] * 3
    assert result["plain"][4] is False and result["plain"][0]["data"] == [0, 1]


def test_first_next_batch_without_validation_passes_none_to_the_plugin(project):
    (project / "transformation.py").write_text(TRANSFORMATION)
    result = run("""
        from tests.core.kit import RecordingSource, rows, report
        import tavro.core as core
        lib = core.Lib(source=RecordingSource(train=rows(6), val=rows(6)))
        first = lib.next_batch(2, 2, test_data=False)
        second = lib.next_batch(2, 2)
        report([first, lib.test_trans, second[2], lib.transformation.calls])
    """, project)
    assert result[0][2:] == [None, None]
    assert result[1] is True
    assert result[2] == ["T", [2, 3]]
    assert result[3] == [["positional", 2], ["positional", 4]]


def test_batch_sizes_and_pass_throughs(project):
    result = run("""
        from tests.core.kit import RecordingSource, rows, outcome, report
        import tavro.core as core
        source = RecordingSource(train=rows(50), val=rows(200), evaluate=rows(3, start=7))
        lib = core.Lib(batch=600, val_batch=7, source=source)
        source.calls.clear()
        train = lib.next_train_batch()
        val = lib.next_validation_batch()
        big = lib.next_batch(size=1000, test_size=1)
        out = {
            "sizes": [len(train[0]), len(val[0]), len(big[0]), len(big[2])],
            "lengths": [lib.get_train_length(), lib.get_validation_length()],
            "raw": lib.evaluate_source("x.csv"),
            "raw default": lib.evaluate_data_no_processor(),
            "all": lib.get_all_data()[3][:2],
            "path": outcome(lib.get_train_path),
        }
        out["calls"] = source.calls
        report(out)
    """, project)
    # The constructor's batch is capped at 512; next_batch's own sizes are not.
    assert result["sizes"] == [50, 7, 0, 1]
    assert result["lengths"] == [50, 200]
    assert result["raw"] == [[{"a": 7}, {"a": 8}, {"a": 9}], [{"label": 1}, {"label": 2}, {"label": 0}]]
    assert len(result["raw default"][0]) == 32
    assert result["all"] == [{"label": 0}, {"label": 1}]
    assert result["path"][:2] == ["error", "AttributeError"]
    calls = result["calls"]
    assert calls[:3] == [["next_train_batch", 512], ["next_validation_batch", 7], ["next_batch", 1000, 1]]
    assert ["get_evaluate_data", "x.csv"] in calls and ["get_validation_data", 32] in calls


def test_evaluate_data_selects_the_page_or_the_file_and_transforms_by_keyword(project):
    (project / "transformation.py").write_text(TRANSFORMATION)
    result = run("""
        from tests.core.kit import RecordingSource, rows, report
        import tavro.core as core
        source = RecordingSource(train=rows(4), val=rows(40, start=200), evaluate=rows(2, start=9))
        lib = core.Lib(source=source)
        page = lib.evaluate_data()
        by_path = lib.evaluate_data("")
        lib.next_batch(1, 1)
        again = lib.evaluate_data("other.csv")
        report({"page": [len(page[0][1]), page[0][1][:2]], "path": by_path, "again": again,
                "calls": [c for c in source.calls if c[0] != "get_train_length"],
                "plugin": lib.transformation.calls})
    """, project)
    assert result["page"] == [32, [200, 201]]
    assert result["path"] == [["T", [9, 10]], ["T", [0, 1]]]
    assert result["again"] == result["path"]
    assert result["calls"][:2] == [["get_validation_data", 32], ["get_evaluate_data", ""]]
    assert result["plugin"][0] == ["keywords", 2]


@pytest.mark.parametrize("answer, error", [
    ("[[{'a': 1}], [{'label': 1}]]", None),      # a list of two is taken apart like a tuple
    ("([], [], [])", "ValueError"),
    ("([],)", "ValueError"),
    ("5", "TypeError"),
])
def test_source_answers_are_taken_apart_exactly(project, answer, error):
    result = run(f"""
        from tests.core.kit import LengthSource, outcome, report
        import tavro.core as core
        class Answering(LengthSource):
            def next_train_batch(self, size):
                return {answer}
        lib = core.Lib(source=Answering(1))
        report(outcome(lib.next_train_batch))
    """, project)
    if error is None:
        assert result[0] == "ok" and result[1]["kind"] == "tuple"
    else:
        assert result[:2] == ["error", error]


def test_get_all_validation_data_goes_through_the_objects_own_get_all_data(project):
    result = run("""
        from tests.core.kit import LengthSource, report
        import tavro.core as core
        class Mine(core.Lib):
            def get_all_data(self):
                return "unused", "unused", [{"a": 5}, {"a": 6}], [{"label": 1}, {"label": 2}]
        lib = Mine(source=LengthSource(1))
        x, y = lib.get_all_validation_data()
        report([x.tolist(), y.tolist()])
    """, project)
    assert result == [[5, 6], [1, 2]]


# ---------------------------------------------------------------------------------------------
# Merged re-split and batch generator

RESPLIT_CASES = [
    # (train rows, val rows, ratio, shuffle, expected validation rows, expected training rows)
    (100, 20, 0.25, True, 30, 90),
    (10, 5, 0.3, False, 4, 11),   # 4.5 truncated
    (10, 5, 0.0, True, 0, 15),
    (10, 5, 1.0, True, 15, 0),
    (10, 0, 0.5, False, 5, 5),    # no validation rows: the training rows alone are split
]


def test_resplit_sizes_pairing_and_order(project):
    result = run(f"""
        import random
        from tests.core.kit import RecordingSource, rows, report
        import tavro.core as core
        out = []
        for n_train, n_val, ratio, shuffle, _, _ in {RESPLIT_CASES!r}:
            lib = core.Lib(source=RecordingSource(train=rows(n_train), val=rows(n_val, start=1000)))
            x_train, y_train, x_val, y_val = lib.get_all_processor_data(ratio=ratio, shuffle=shuffle)
            out.append({{
                "sizes": [len(x_val), len(y_val), len(x_train), len(y_train)],
                "paired": all(y == x % 3 for x, y in zip(list(x_train) + list(x_val),
                                                            list(y_train) + list(y_val))),
                "all rows": sorted(list(x_val) + list(x_train)) == sorted(list(range(n_train)) + list(range(1000, 1000 + n_val))),
                "val head": [int(v) for v in x_val[:3]],
            }})
        report(out)
    """, project)
    for case, got in zip(RESPLIT_CASES, result):
        assert got["sizes"] == [case[4], case[4], case[5], case[5]], case
        assert got["paired"] and got["all rows"], case
    # Without shuffling the merged order starts with the training rows.
    assert result[1]["val head"] == [0, 1, 2]


def test_resplit_at_the_default_ratio_keeps_the_split_and_leaves_random_alone(project):
    result = run("""
        import random
        from tests.core.kit import RecordingSource, rows, describe, report
        import tavro.core as core
        lib = core.Lib(source=RecordingSource(train=rows(6), val=rows(2, start=50)))
        random.seed(5)
        expected = random.random()
        random.seed(5)
        sets = lib.get_all_processor_data(0.2, True)
        report([[describe(s)["data"] for s in sets], random.random() == expected])
    """, project)
    assert result[0] == [[0, 1, 2, 3, 4, 5], [0, 1, 2, 0, 1, 2], [50, 51], [2, 0]]
    assert result[1] is True


def test_resplit_shuffle_follows_the_seeded_generator(project):
    result = run("""
        import random
        from tests.core.kit import RecordingSource, rows, report
        import tavro.core as core
        lib = core.Lib(source=RecordingSource(train=rows(8), val=rows(4, start=8)))
        random.seed(11)
        seed = random.randint(0, 100)
        random.seed(seed)
        order = list(range(12))
        random.shuffle(order)
        after = random.random()
        random.seed(11)
        x_train, y_train, x_val, y_val = lib.get_all_processor_data(ratio=0.25)
        report([order, [int(v) for v in list(x_val) + list(x_train)], random.random() == after])
    """, project)
    order, merged, same_state = result
    assert merged == order
    assert same_state


def test_resplit_merges_tuple_plugins_per_position(project):
    result = run("""
        from tests.core.kit import RecordingSource, rows, report
        import tavro.core as core
        class Pairs:
            def input_x(self, a):
                return (a, [a, a])
            def input_y(self, label):
                return (label, float(label))
        lib = core.Lib(source=RecordingSource(train=rows(6), val=rows(4, start=6)))
        lib.processor = Pairs()
        x_train, y_train, x_val, y_val = lib.get_all_processor_data(ratio=0.5, shuffle=False)
        report([[a.shape for a in x_train], [a.shape for a in x_val], [a.tolist() for a in y_val]])
    """, project)
    assert result[0] == [[5], [5, 2]]
    assert result[1] == [[5], [5, 2]]
    assert result[2] == [[0, 1, 2, 0, 1], [0.0, 1.0, 2.0, 0.0, 1.0]]


GENERATOR_CASES = [
    # (rows, batch, expected slice lengths)
    (64, 32, [32, 32]),
    (65, 32, [32, 32, 1]),
    (10, 32, [10]),
    (0, 32, []),
    (7, 1, [1] * 7),
    (5, -2, []),
]


def test_generator_lengths(project):
    result = run(f"""
        import numpy
        from tests.core.kit import LengthSource, report
        import tavro.core as core
        lib = core.Lib(source=LengthSource(1))
        out = []
        for n, batch, _ in {GENERATOR_CASES!r}:
            x = numpy.arange(n * 2).reshape(n, 2)
            y = numpy.arange(n)
            pairs = list(lib.create_generator(x, y, batch=batch))
            out.append([[len(a) for a, _ in pairs], [b.tolist() for _, b in pairs]])
        report(out)
    """, project)
    for (n, batch, lengths), (got, ys) in zip(GENERATOR_CASES, result):
        assert got == lengths, (n, batch)
        assert sum(ys, []) == list(range(n)) or batch < 0


def test_generator_is_lazy_and_ends_at_its_first_error(project):
    result = run("""
        from tests.core.kit import LengthSource, outcome, report
        import tavro.core as core
        lib = core.Lib(source=LengthSource(1))
        gen = lib.create_generator([1, 2, 3], [1, 2, 3], batch=0)   # no error yet
        first = outcome(next, gen)
        after = outcome(next, gen)
        short_y = list(lib.create_generator([1, 2, 3, 4], [9], batch=2))
        no_len = outcome(next, lib.create_generator(5, [1]))
        report([first[:2], after[:2], short_y, no_len[:2]])
    """, project)
    assert result[0] == ["error", "ZeroDivisionError"]
    assert result[1] == ["error", "StopIteration"]
    assert result[2] == [[[1, 2], [9]], [[3, 4], []]]
    assert result[3] == ["error", "TypeError"]


# ---------------------------------------------------------------------------------------------
# Added rows and image augmentation


class CsvSourceScript:
    """Child-side source over a real CSV file (what add_aug_data and tavro.image use)."""

    CODE = """
        import pandas
        class CsvSource:
            def __init__(self, path):
                self.path = path
                self.reloads = 0
                self.page = 3
                self.table = pandas.read_csv(path)
            def get_t(self):
                return self.path
            def reload(self):
                self.reloads += 1
                self.table = pandas.read_csv(self.path)
            def get_train_length(self):
                return len(self.table)
    """


def test_add_aug_data_appends_rows_and_reloads(project):
    (project / "train.csv").write_text("b,a\n1,x\n2,y\n", encoding="utf-8")
    result = run(CsvSourceScript.CODE + """
        from tests.core.kit import report
        import tavro.core as core
        source = CsvSource("train.csv")
        lib = core.Lib(source=source)
        steps = lib.get_step()
        lib.add_aug_data([{"a": "z", "b": 3}])
        same = open("train.csv").read()
        lib.add_aug_data({"a": ["w"], "b": [4], "c": [9]})
        report([same, open("train.csv").read(), source.reloads, lib.get_train_length(),
                lib.get_step() == steps, source.page])
    """, project)
    same, final, reloads, length, step_kept, page = result
    assert same == "a,b\nx,1\ny,2\nz,3\n"   # columns sorted, no column of row labels
    assert final == "a,b,c\nx,1,\ny,2,\nz,3,\nw,4,9.0\n"
    assert reloads == 2 and length == 4 and step_kept and page == 3


def test_add_aug_data_never_truncates_the_training_file_on_a_failed_write(project):
    original = "a,b\n1,2\n3,4\n"
    (project / "train.csv").write_text(original, encoding="utf-8")
    os.chmod(project / "train.csv", 0o640)
    result = run(CsvSourceScript.CODE + """
        import os, pandas
        from tests.core.kit import outcome, report
        import tavro.core as core
        source = CsvSource("train.csv")
        lib = core.Lib(source=source)
        real = pandas.DataFrame.to_csv
        def failing(self, path, **kw):
            with open(path, "w") as fh:
                fh.write("a,b\\n")
            raise OSError(28, "No space left on device")
        pandas.DataFrame.to_csv = failing
        failed = outcome(lib.add_aug_data, [{"a": 5, "b": 6}])
        pandas.DataFrame.to_csv = real
        after_failure = sorted(os.listdir("."))
        lib.add_aug_data([{"a": 5, "b": 6}])
        report([failed[:2], source.reloads, after_failure, oct(os.stat("train.csv").st_mode & 0o777),
                sorted(os.listdir("."))])
    """, project)
    failed, reloads, listing, mode, listing_after = result
    assert failed == ["error", "OSError"]
    assert reloads == 1   # only the successful call reloaded
    assert not [name for name in listing if name.endswith(".tmp")]
    assert mode == "0o640"
    assert listing == listing_after
    assert (project / "train.csv").read_text() == original + "5,6\n"


def test_add_aug_data_without_a_training_file_raises_before_writing(project):
    result = run(CsvSourceScript.CODE + """
        from tests.core.kit import LengthSource, outcome, report
        import tavro.core as core
        class Missing(LengthSource):
            def get_t(self):
                return "absent.csv"
        lib = core.Lib(source=Missing(1))
        report([outcome(lib.add_aug_data, [{"a": 1}]), outcome(lib.read, "absent.csv")[:2],
                list(lib.read("data/input/dev.csv").columns)])
    """, project)
    assert result[0][:2] == ["error", "FileNotFoundError"]
    assert result[1] == ["error", "FileNotFoundError"]
    assert result[2] == ["a", "label"]
    assert not (project / "absent.csv").exists()


@pytest.mark.parametrize("length, epochs, nexts", [(1000, 2, 2000), (5, 0, 0), (0, 3, 0)])
def test_image_aug_drives_the_generator(project, length, epochs, nexts):
    result = run(f"""
        import io, contextlib
        from tests.core.kit import LengthSource, report
        import tavro.core as core
        made = []
        class Flow:
            def __init__(self):
                self.nexts = 0
            def next(self):
                self.nexts += 1
        class FakeGenerator:
            def __init__(self, **kwargs):
                made.append(["init", list(kwargs)])
                self.kwargs = kwargs
            def flow_from_dataframe(self, **kwargs):
                made.append(["flow", kwargs])
                self.flow = Flow()
                return self.flow
        core.ImageDataGenerator = FakeGenerator
        source = LengthSource({length})
        lib = core.Lib(source=source)
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            back = lib.image_aug((8, 8), {epochs}, seed=3, rotation_range=10)
        gen = made
        report([back, printed.getvalue(), made, core.ImageDataGenerator.__name__])
    """, project)
    back, printed, made, _ = result
    assert back is None
    assert printed == (f"('开始图片增强请稍等，需要增强图片数量为:', {length})\n"
                       f"('图片增强完成，增强之后的图片数量为:', {length})\n")
    keywords = made[0][1]
    assert len(keywords) == 23 and keywords[-1] == "source" and "seed" not in keywords
    assert made[1] == ["flow", {"target_size": [8, 8], "batch_size": 1, "seed": 3}]


def test_image_aug_calls_next_once_per_training_row_and_pass(project):
    result = run("""
        from tests.core.kit import LengthSource, report
        import tavro.core as core
        class Flow:
            def __init__(self, source):
                self.source, self.nexts = source, 0
            def next(self):
                self.nexts += 1
                self.source.length += 1      # every copy adds a row
        class FakeGenerator:
            def __init__(self, source=None, **kwargs):
                self.source = source
            def flow_from_dataframe(self, **kwargs):
                FakeGenerator.flow = Flow(self.source)
                return FakeGenerator.flow
        core.ImageDataGenerator = FakeGenerator
        source = LengthSource(3)
        core.Lib(source=source).image_aug(target_size=(4, 4), epochs=2)
        report([FakeGenerator.flow.nexts, source.length])
    """, project)
    # Pass one sees 3 rows and adds 3; pass two sees 6.
    assert result == [9, 12]


def test_image_generator_saves_augmented_copies_and_adds_their_rows(project):
    from PIL import Image

    images = project / "data" / "input" / "images"
    images.mkdir(parents=True)
    for i in range(3):
        Image.new("RGB", (12, 10), (40 * i, 100, 200)).save(images / f"p{i}.png")
    csv = project / "data" / "input" / "train.csv"
    csv.write_text("path,label\n" + "".join(f"images/p{i}.png,{i}\n" for i in range(3)), encoding="utf-8")
    result = run(CsvSourceScript.CODE + """
        import io, contextlib, os
        from tests.core.kit import outcome, report
        import tavro.core as core
        from tavro.image import ImageDataGenerator
        source = CsvSource(os.path.join("data", "input", "train.csv"))
        lib = core.Lib(source=source)
        with contextlib.redirect_stdout(io.StringIO()):
            lib.image_aug((8, 6), epochs=1, seed=1, rotation_range=30, width_shift_range=0.2,
                          height_shift_range=2, zoom_range=0.2, shear_range=5, horizontal_flip=True,
                          vertical_flip=True, brightness_range=[0.5, 1.5], channel_shift_range=10,
                          fill_mode="reflect")
        modes = {}
        for mode in ("nearest", "reflect", "wrap", "constant"):
            flow = ImageDataGenerator(source=source, rotation_range=45, fill_mode=mode, cval=7,
                                      zoom_range=[1.5, 1.5]).flow_from_dataframe(target_size=(5, 5), seed=2)
            modes[mode] = list(flow.next().shape)
        bad = outcome(ImageDataGenerator, fill_mode="mirror")
        def draw(**kwargs):
            gen = ImageDataGenerator(source=source, rotation_range=45, **kwargs)
            return gen.flow_from_dataframe(target_size=(5, 5), seed=2).next()
        # Values C++ cannot turn into pixel counts or colours end in ValueError, never in garbage.
        unusable = [outcome(draw, fill_mode="constant", cval=float("nan"))[:2],
                    outcome(draw, fill_mode="constant", cval=float("inf"))[:2],
                    outcome(draw, zoom_range=[1e300, 1e300])[:2]]
        report([source.get_train_length(), source.reloads, modes, bad[:2], unusable])
    """, project)
    length, reloads, modes, bad, unusable = result
    assert unusable == [["error", "ValueError"]] * 3
    assert length == 3 + 3 + 4 and reloads == 7
    copies = sorted(p.name for p in images.iterdir() if "_aug" in p.name)
    assert len(copies) == 7
    with Image.open(images / "p0_aug0.png") as first:
        assert first.size == (6, 8)
    rows = csv.read_text().splitlines()
    assert rows[4] == "images/p0_aug0.png,0" and rows[5] == "images/p1_aug1.png,1"
    assert all(shape == [1, 5, 5, 3] for shape in modes.values())
    assert bad == ["error", "ValueError"]


# ---------------------------------------------------------------------------------------------
# The offline sample project


def test_quickstart_runs_offline(work):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    env.pop("PYTHONPATH", None)
    proc = subprocess.run([sys.executable, str(REPO / "examples" / "quickstart" / "train.py")],
                          cwd=str(work), env=env, timeout=120, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "training rows: 160, steps: 15"
    assert sum(line.startswith("step ") for line in lines) == 15
    assert "re-split: train (240, 3), validation (80, 3)" in lines
    slices = [line for line in lines if line.startswith("  slice")]
    assert len(slices) == 5 and "x (40, 3)" in slices[-1]
    assert lines[-1].startswith("prediction for one sample: ['")


# ---------------------------------------------------------------------------------------------
# Module state


def test_a_failed_re_import_leaves_the_first_module_working(project):
    # The second import of the module fails (no data): the first module goes on as it was, with
    # its own globals, pool, default source and row machinery, and nothing is left behind.
    result = run("""
        import os, sys
        from tests.core.kit import report
        import tavro.core as first
        lib = first.Lib(batch=10)
        before = [lib.get_step(), lib.next_train_batch()[0].tolist()]
        del sys.modules["tavro.core"]
        table = os.path.join("data", "input", "dev.csv")
        os.rename(table, "dev.away")
        try:
            import tavro.core
            outcome = "loaded"
        except FileNotFoundError:
            outcome = "FileNotFoundError"
        os.rename("dev.away", table)
        again = first.Lib(batch=10)
        class Mine(first.Lib):
            def get_method_dict(self, clz, method_name, **fields):
                return fields["a"] * 100
        generator = again.create_generator([1, 2, 3], [4, 5, 6], 2)
        report({
            "outcome": outcome, "left": "tavro.core" in sys.modules, "before": before,
            "names": [first.__name__, first.__spec__.name],
            "after": [again.get_step(), again.next_train_batch()[0].tolist(),
                      lib.next_train_batch()[0].tolist()],
            "rows": again.processor_x([{"a": 1}, {"a": 2}]).tolist(),
            "overridden": Mine().processor_x([{"a": 1}, {"a": 2}]).tolist(),
            "generator": [list(pair) for pair in generator],
            "plug-in": type(again.create_instance("processor", "Processor")).__name__,
        })
    """, project)
    assert result["outcome"] == "FileNotFoundError" and not result["left"]
    assert result["names"] == ["tavro.core", "tavro.core"]
    # Same steps and data; the batches go on from the shared default source.
    assert result["before"] == [50, list(range(10))]
    assert result["after"] == [50, list(range(10, 20)), list(range(20, 30))]
    assert result["rows"] == [1, 2] and result["overridden"] == [100, 200]
    assert result["generator"] == [[[1, 2], [4, 5]], [[3], [6]]]
    assert result["plug-in"] == "Processor"
