"""A small image augmentation generator (see ImageDataGenerator.__doc__ for what it honours)."""

from typing import Any

import numpy

class DataFrameIterator:
    def next(self) -> numpy.ndarray: ...
    def __next__(self) -> numpy.ndarray: ...
    def __iter__(self) -> "DataFrameIterator": ...

class ImageDataGenerator:
    source: Any
    settings: dict
    def __init__(self, **kwargs: Any) -> None: ...
    def flow_from_dataframe(self, target_size: Any = (256, 256), batch_size: int = 1,
                            seed: Any = None, x_col: Any = None, **kwargs: Any) -> DataFrameIterator: ...
