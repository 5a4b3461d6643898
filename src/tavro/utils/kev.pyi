"""Code archives, the user's storage space and the submission of training runs."""

import bz2 as bz2
import json as json
import logging as logging
import os as os
import re as re
import tarfile as tarfile
import time as time
import zipfile as zipfile
from types import ModuleType
from typing import Any, Callable, List, Mapping, Optional, Union

import requests as requests

from tavro.utils.multi_helper import MultipartUploadUFile as MultipartUploadUFile

_Path = Union[str, "os.PathLike[str]"]

def quote(string: Union[str, bytes], safe: Union[str, bytes] = "/", encoding: Optional[str] = None,
          errors: Optional[str] = None) -> str: ...

config: ModuleType
filemanager: ModuleType
login: Callable[[], Any]
get_home_path: Callable[[], str]

DOMAIN: str
USER_SPACE: str
SAVE_RECORD: str
SPACE_NAME: str
SAVE_TRAIN: str
logger: logging.Logger
DATA_PATH: str
remove: List[str]

def do_post(router: str, post_data: Mapping[str, Any]) -> Any: ...
def format_size(bytes: Union[int, float, str]) -> str: ...
def un_tar(file_name: _Path, data_dir: _Path) -> None: ...
def un_zip(file_name: _Path, data_dir: _Path) -> None: ...
def un_bz(file_name: _Path, data_dir: _Path) -> None: ...
def compress_code(dir: _Path, zip_name: _Path) -> None: ...

class Train:
    token: Any
    def __init__(self, token: Any = "") -> None: ...
    def sava_train_model(self, model_file: str, overwrite: Any, dir_name: str = "") -> None: ...
    def upload_data(self, data_file: str, overwrite: Any, dir_name: str = "") -> None: ...
    def upload_code(self, code_path: _Path, train_name: str, file_name: str, overwrite: Any) -> Optional[int]: ...
    def download(self, filename: str, decompression: Any = True) -> None: ...
    def get_space(self) -> None: ...
    def _Train__upload(self, code_path: _Path, train_name: str, code_name: str, cmd: str,
                       docker_image: str) -> Any: ...
    def submit(self, train_name: str, code_path: _Path = ".", cmd: str = "python main.py",
               docker_image: str = "") -> None: ...
