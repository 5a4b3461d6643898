"""Helpers for the child interpreters that load tavro.core.

Loading tavro.core patches the process for gevent and builds the default data source, so the
tests run their checks in child interpreters started in a prepared project folder. The child
imports this module for fakes and for reporting its findings as one JSON line.
"""

import json
import sys


class RecordingSource:
    """A data source over in-memory records that logs every call it receives.

    `train` and `val` are lists of (input mapping, output mapping) rows. Pages run in order
    without wrapping; a page past the end is empty.
    """

    def __init__(self, train=(), val=(), evaluate=None):
        self.train = list(train)
        self.val = list(val)
        self.evaluate = evaluate if evaluate is not None else list(val)
        self.calls = []
        self.page = 0
        self.test_page = 0

    @staticmethod
    def split(rows):
        return [dict(x) for x, _ in rows], [dict(y) for _, y in rows]

    def _train_page(self, size):
        rows = self.train[self.page * size:(self.page + 1) * size]
        self.page += 1
        return self.split(rows)

    def _val_page(self, size):
        rows = self.val[self.test_page * size:(self.test_page + 1) * size]
        self.test_page += 1
        return self.split(rows)

    def next_batch(self, size=32, test_size=32):
        self.calls.append(["next_batch", size, test_size])
        return self._train_page(size) + self._val_page(test_size)

    def next_train_batch(self, size=32):
        self.calls.append(["next_train_batch", size])
        return self._train_page(size)

    def next_validation_batch(self, size=32):
        self.calls.append(["next_validation_batch", size])
        return self._val_page(size)

    def get_train_data(self, size=32):
        self.calls.append(["get_train_data", size])
        return self._train_page(size)

    def get_validation_data(self, size=32):
        self.calls.append(["get_validation_data", size])
        return self._val_page(size)

    def get_evaluate_data(self, path):
        self.calls.append(["get_evaluate_data", path])
        return self.split(self.evaluate)

    def get_all_data(self):
        self.calls.append(["get_all_data"])
        return self.split(self.train) + self.split(self.val)

    def get_train_length(self):
        self.calls.append(["get_train_length"])
        return len(self.train)

    def get_validation_length(self):
        self.calls.append(["get_validation_length"])
        return len(self.val)

    def get_t(self):
        return "train.csv"

    def get_v(self):
        return "val.csv"

    def reload(self):
        self.calls.append(["reload"])


class LengthSource:
    """A source that only knows its training length."""

    def __init__(self, length):
        self.length = length

    def get_train_length(self):
        return self.length


def rows(n, start=0):
    """n rows: input field a = i, output field label = i % 3."""
    return [({"a": i}, {"label": i % 3}) for i in range(start, start + n)]


def describe(value):
    """A JSON-friendly picture of a processed set."""
    import numpy

    if isinstance(value, numpy.ndarray):
        return {"shape": list(value.shape), "dtype": str(value.dtype), "data": value.tolist()}
    if isinstance(value, (list, tuple)):
        return {"kind": type(value).__name__, "items": [describe(v) for v in value]}
    return value


def outcome(fn, *args, **kwargs):
    """Runs fn and gives ["ok", picture] or ["error", type name, message]."""
    try:
        return ["ok", describe(fn(*args, **kwargs))]
    except BaseException as err:  # the tests compare the error kinds
        return ["error", type(err).__name__, str(err)]


def report(value):
    sys.stdout.write("RESULT " + json.dumps(value, default=repr) + "\n")
    sys.stdout.flush()
