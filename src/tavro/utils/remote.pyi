"""Fetches remote models and data for the logged-in user into data/input/model."""

from types import ModuleType
from typing import Any, Callable, Optional

sys: ModuleType
hashlib: ModuleType
json: ModuleType
os: ModuleType
platform: ModuleType
uuid: ModuleType
re: ModuleType
join: Callable[..., str]
download_model: Callable[..., Any]
login: Callable[[], Any]

def get_remote_data(remote_name: str, unzip: Any) -> Optional[str]:
    """The local path of the fetched archive under data/input/model, or None when
    `remote_name` holds no "http". The token is appended only for the platform's own addresses."""
    ...
