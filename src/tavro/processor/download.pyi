"""Downloads into the per-user cache, progress display, archive unpacking and MD5 names."""

import bz2 as bz2
import hashlib as hashlib
import os as os
import platform as platform
import re as re
import shutil as shutil
import sys as sys
import tarfile as tarfile
import urllib as urllib
import zipfile as zipfile
from typing import Any, Union
from urllib import parse as parse

import requests as requests

_Path = Union[str, "os.PathLike[str]"]

class ProgressBar:
    """A download's progress: an amount done against a total, a status and a one-line bar."""

    info: str
    title: Any
    total: Any
    count: Any
    chunk_size: Any
    status: Any
    fin_status: Any
    unit: Any
    seq: Any
    def __init__(
        self,
        title: Any,
        count: Any = 0.0,
        run_status: Any = None,
        fin_status: Any = None,
        total: Any = 100.0,
        unit: Any = "",
        sep: Any = "/",
        chunk_size: Any = 1.0,
    ) -> None: ...
    def _ProgressBar__get_info(self) -> str: ...
    def refresh(self, count: Any = 1, status: Any = None, is_print: Any = False) -> None: ...

def genearteMD5(str: str, /) -> str: ...
def download_model(url: str, data_dir: _Path, cache: Any = True, is_print: Any = False,
                   unzip: Any = True) -> str: ...
def check_download(url: str, data_dir: _Path, cache: Any = True, is_print: Any = False) -> str: ...
def data_download(url: str, data_dir: _Path, cache: Any = True, is_print: Any = False) -> Any: ...
def un_tar(file_name: _Path, data_dir: _Path) -> None: ...
def un_zip(file_name: _Path, data_dir: _Path) -> None: ...
def un_bz(file_name: _Path, data_dir: _Path) -> None: ...
def progress(total: Any, current: Any) -> None: ...
