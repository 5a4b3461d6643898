"""Multipart upload of a local file into a UFile bucket, with a resume that completes it."""

from types import ModuleType
from typing import Any, Optional, Tuple

multipartuploadufile: ModuleType
httprequest: ModuleType
util: ModuleType
config: ModuleType
os: ModuleType
time: ModuleType

# Attempts per part, seconds between attempts.
RETRIES: int
RETRY_INTERVAL: float

class UploadReply:
    """What the service answered: no request, header or key is kept."""

    status_code: int  # 200 stored, -1 interrupted (resumable), else the service's status
    error: Optional[str]
    ret_code: Optional[int]
    x_session_id: Optional[str]
    etag: Optional[str]
    md5: Optional[str]
    content_type: Optional[str]
    content_length: Optional[str]
    content_range: Optional[Tuple[int, int]]
    def ok(self) -> bool: ...

class MultipartUploadUFile:
    def __init__(self, public_key: str, private_key: str) -> None: ...
    def uploadfile(self, bucket: str, key: str, local_path: str) -> Tuple[Any, UploadReply]: ...
    def resumeuploadfile(self) -> Tuple[Any, UploadReply]: ...
