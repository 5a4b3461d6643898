"""The sample project: a small logistic model trained on batches from tavro's dataset object.

Runs offline: app.yaml names no platform server, so the data comes from data/input/dev.csv.

    python examples/quickstart/train.py
"""

import os
import sys

# The project's files (app.yaml, data/input, processor.py) are found from the current folder.
HERE = os.path.dirname(os.path.abspath(__file__))
os.chdir(HERE)
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import numpy  # noqa: E402

from tavro.core import Lib  # noqa: E402  (loads the data source of app.yaml)


def sigmoid(z):
    return 1.0 / (1.0 + numpy.exp(-z))


def main():
    lib = Lib(epochs=3, batch=32)
    steps = lib.get_step()
    print(f"training rows: {lib.get_train_length()}, steps: {steps}")

    weights = numpy.zeros(3)
    bias = 0.0
    running = None
    for step in range(steps):
        x, y = lib.next_train_batch()
        p = sigmoid(x @ weights + bias)
        loss = float(-numpy.mean(y * numpy.log(p + 1e-9) + (1 - y) * numpy.log(1 - p + 1e-9)))
        running = loss if running is None else 0.9 * running + 0.1 * loss
        weights -= 0.5 * x.T @ (p - y) / len(y)
        bias -= 0.5 * float(numpy.mean(p - y))
        print(f"step {step + 1:2d}/{steps}: x {x.shape}, y {y.shape}, running loss {running:.3f}")

    x_val, y_val = lib.next_validation_batch()
    accuracy = float(numpy.mean((sigmoid(x_val @ weights + bias) >= 0.5) == (y_val >= 0.5)))
    print(f"validation batch: x {x_val.shape}, accuracy {accuracy:.2f}")

    # All rows processed at once, merged and split anew with a quarter for validation, then
    # walked in slices of 50.
    x_train, y_train, x_test, y_test = lib.get_all_processor_data(ratio=0.25)
    print(f"re-split: train {x_train.shape}, validation {x_test.shape}")
    for n, (xs, ys) in enumerate(lib.create_generator(x_train, y_train, batch=50), 1):
        print(f"  slice {n}: x {xs.shape}, y {ys.shape}, mean label {float(ys.mean()):.2f}")

    sample = lib.predict_data(length=6.9, width=2.6, weight=2.0)
    print("prediction for one sample:", lib.to_categorys(sigmoid(sample @ weights + bias)))


if __name__ == "__main__":
    main()
