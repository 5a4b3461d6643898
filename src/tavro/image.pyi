"""A small image augmentation generator (see ImageDataGenerator.__doc__ for what it honours)."""

from typing import Any, Dict

from numpy.typing import NDArray

class DataFrameIterator:
    def next(self) -> NDArray[Any]: ...
    def __next__(self) -> NDArray[Any]: ...
    def __iter__(self) -> "DataFrameIterator": ...

class ImageDataGenerator:
    source: Any
    settings: Dict[str, Any]
    def __init__(self, **kwargs: Any) -> None: ...
    def flow_from_dataframe(self, target_size: Any = (256, 256), batch_size: int = 1,
                            seed: Any = None, x_col: Any = None, **kwargs: Any) -> DataFrameIterator: ...
