from typing import Any

DATA_PATH: str

class Base:
    def get_train_path(self) -> Any: ...
    def get_val_path(self) -> Any: ...
