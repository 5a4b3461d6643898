"""The token of a user logged in on this machine, found in local files."""

from types import ModuleType
from typing import Any, Callable

hashlib: ModuleType
json: ModuleType
os: ModuleType
platform: ModuleType
uuid: ModuleType
join: Callable[..., str]

def get_token(DOMAIN: str, /) -> Any:
    """The legacy token file's text, else the "token" of the first login file or train.json
    that exists, else None."""
    ...
