"""Batch drawing against a plain Python floor.

Builds a throw-away project (a 20,000-row CSV of 10 numeric columns and a label, an app.yaml and
a processor whose input_x returns the 10 values as a list and input_y the label), then draws 40
batches of 512 rows with Lib.next_train_batch and, over the same pages, runs the floor: an iloc
slice, to_dict records, one plug-in call per row and numpy.array of the results. Prints the time
ratio and the peak memory (tracemalloc) of both, all measured in this one run.

    python bench/batches.py
"""

import os
import sys
import tempfile
import time
import tracemalloc

ROWS = 20_000
COLUMNS = [f"f{i}" for i in range(10)]
BATCH = 512
BATCHES = 40
REPEATS = 5

APP_YAML = """model:
  processor: Processor
  input_x: input_x
  input_y: input_y
  output_x: input_x
  output_y: to_label
  input:
    columns:
{inputs}
  output:
    columns:
      - name: label
"""

PROCESSOR = """class Processor:
    def input_x(self, **fields):
        return [fields[name] for name in {columns!r}]

    def input_y(self, label):
        return label

    def to_label(self, prediction):
        return prediction
"""


def make_project(folder):
    import numpy
    import pandas

    rng = numpy.random.default_rng(7)
    table = pandas.DataFrame(rng.random((ROWS, len(COLUMNS))), columns=COLUMNS)
    table["label"] = rng.integers(0, 10, ROWS)
    os.makedirs(os.path.join(folder, "data", "input"))
    table.to_csv(os.path.join(folder, "data", "input", "dev.csv"), index=False)
    inputs = "\n".join(f"      - name: {name}" for name in COLUMNS)
    with open(os.path.join(folder, "app.yaml"), "w", encoding="utf-8") as fh:
        fh.write(APP_YAML.format(inputs=inputs))
    with open(os.path.join(folder, "processor.py"), "w", encoding="utf-8") as fh:
        fh.write(PROCESSOR.format(columns=COLUMNS))


def floor(table, processor):
    import numpy

    out = []
    for page in range(BATCHES):
        begin = (page * BATCH) % (len(table) // BATCH * BATCH)
        rows = table.iloc[begin:begin + BATCH]
        xs = rows[COLUMNS].to_dict(orient="records")
        ys = rows[["label"]].to_dict(orient="records")
        x = numpy.array([processor.input_x(**r) for r in xs])
        y = numpy.array([processor.input_y(**r) for r in ys])
        out.append((x.shape, y.shape))
    return out


def ours(lib):
    out = []
    for _ in range(BATCHES):
        x, y = lib.next_train_batch()
        out.append((x.shape, y.shape))
    return out


def best_time(fn, *args):
    best = None
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = fn(*args)
        spent = time.perf_counter() - start
        best = spent if best is None or spent < best else best
    return best, result


def peak(fn, *args):
    tracemalloc.start()
    try:
        fn(*args)
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def main():
    with tempfile.TemporaryDirectory() as folder:
        make_project(folder)
        os.chdir(folder)
        sys.path.insert(0, folder)
        import pandas
        import tavro.core

        lib = tavro.core.Lib(epochs=1, batch=512)
        table = pandas.read_csv(os.path.join("data", "input", "dev.csv"))
        processor = __import__("processor").Processor()

        ours_time, ours_shapes = best_time(ours, lib)
        floor_time, floor_shapes = best_time(floor, table, processor)
        assert ours_shapes == floor_shapes, (ours_shapes[:2], floor_shapes[:2])
        ours_peak = peak(ours, lib)
        floor_peak = peak(floor, table, processor)
        os.chdir("/")

    print(f"batches: {BATCHES} x {BATCH} rows of {len(COLUMNS)} columns, best of {REPEATS}")
    print(f"Lib.next_train_batch: {ours_time * 1000:.1f} ms, peak {ours_peak / 1e6:.2f} MB")
    print(f"plain Python floor:   {floor_time * 1000:.1f} ms, peak {floor_peak / 1e6:.2f} MB")
    print(f"ratio: {ours_time / floor_time:.2f}x the floor (target 1.5x)")


if __name__ == "__main__":
    main()
