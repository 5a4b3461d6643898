"""The project's processor plug-in: one CSV row to model input and target."""

MEANS = (5.8, 2.95, 1.45)


class Processor:
    def input_x(self, length, width, weight):
        # Centred features; the dataset object stacks one list per row into an (n, 3) array.
        return [length - MEANS[0], width - MEANS[1], weight - MEANS[2]]

    def input_y(self, label):
        return float(label)

    def output_x(self, length, width, weight):
        return self.input_x(length, width, weight)

    def output_y(self, prediction):
        return ["big" if p >= 0.5 else "small" for p in prediction]
