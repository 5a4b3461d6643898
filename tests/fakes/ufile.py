"""A local fake of the UFile object-storage service, reached by the real `ufile` SDK.

The SDK addresses a bucket as http://<bucket><suffix>/<key>. The fake is an HTTP proxy for
those addresses: with `http_proxy` pointing at it, every plain-HTTP request of the SDK lands
here whatever the host, while NO_PROXY (127.0.0.1, localhost) keeps the other fakes direct.
The bucket is the host's first label ("space.cn-bj.ufileos.com" is bucket "space"), so upload
and download suffixes may differ.

    fake = FakeUFile(block_size=1024)        # multipart part size the fake hands out
    fake.install(monkeypatch)                # http_proxy -> the fake, for this test
    env.update(fake.proxy_env())             # the same for a child interpreter
    ...
    fake.close()

Objects:
    fake.put_object("space", "a/b.zip", b"...")   # store an object (GET / DELETE serve it)
    fake.object("space", "a/b.zip")               # bytes, or None when absent
    fake.objects                                  # {(bucket, key): bytes}, a copy

Operations the fake serves (op names used below):
    "initiate"  POST /<key>?uploads                 -> {"UploadId", "BlkSize", "Bucket", "Key"}
    "part"      PUT  /<key>?uploadId=U&partNumber=N  -> 200 with an ETag header
    "finish"    POST /<key>?uploadId=U, body "etag0,etag1,..." -> stores the object; every part
                0..n-1 must be named with the etag the fake gave it, else 400
    "put"       PUT  /<key>                          -> stores the body
    "get"       GET  /<key>                          -> 200 with the bytes, or 404
    "head"      HEAD /<key>                          -> 200 or 404
    "delete"    DELETE /<key>                        -> 204, or 404 when absent
Errors carry the service's JSON body {"RetCode": ..., "ErrMsg": ...} (Content-Type
application/json), which the SDK reads into `resp.error`.

Scripted failures (each applies to the next `times` matching requests, then is used up):
    fake.interrupt_part(2)                 # part 2's upload: connection closed, no reply (-1)
    fake.refuse("finish")                  # any op: connection closed without a reply (-1)
    fake.answer("initiate", 403)           # any op: that status with a UFile error body
    fake.fail("part", status=500, part=1, times=3, key="a.zip")   # the general form

Request log:
    fake.calls       # [Call(op, bucket, key, part, outcome)], outcome a status or "dropped"
    fake.parts_sent(key=None)      # part numbers of every part upload received, in order
    fake.parts_stored(upload_id)   # part numbers confirmed for one upload
    fake.upload_ids                # upload ids handed out, in order
    fake.log                       # the raw requests (tests.fakes.http.Request), in order
"""

from __future__ import annotations

import hashlib
import json
import threading
import urllib.parse
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple, Union

from tests.fakes.http import FakeServer, Reply, Request


@dataclass
class Call:
    op: str
    bucket: str
    key: str
    part: Optional[int]
    outcome: Union[int, str]  # the status answered, or "dropped"


@dataclass
class _Failure:
    op: str
    status: Optional[int]  # None: close the connection without a reply
    part: Optional[int]
    key: Optional[str]
    times: int


def _error(status: int, message: str, code: int = -1) -> Reply:
    body = json.dumps({"RetCode": code, "ErrMsg": message}).encode("utf-8")
    return Reply(status=status, body=body, headers={"Content-Type": "application/json"})


class FakeUFile(FakeServer):
    def __init__(self, block_size: int = 4 * 1024 * 1024) -> None:
        self.block_size = block_size
        self._state = threading.Lock()
        self._objects: Dict[Tuple[str, str], bytes] = {}
        self._uploads: Dict[str, dict] = {}
        self._failures: List[_Failure] = []
        self.calls: List[Call] = []
        self.upload_ids: List[str] = []
        super().__init__()

    # Routing the SDK here ------------------------------------------------------------------
    def proxy_env(self) -> Dict[str, str]:
        """Environment entries that send the SDK's plain-HTTP requests to this fake."""
        return {"http_proxy": self.url, "HTTP_PROXY": self.url}

    def install(self, monkeypatch) -> None:
        for name, value in self.proxy_env().items():
            monkeypatch.setenv(name, value)

    # Objects -------------------------------------------------------------------------------
    def put_object(self, bucket: str, key: str, data: bytes) -> None:
        with self._state:
            self._objects[(bucket, key)] = bytes(data)

    def object(self, bucket: str, key: str) -> Optional[bytes]:
        with self._state:
            return self._objects.get((bucket, key))

    @property
    def objects(self) -> Dict[Tuple[str, str], bytes]:
        with self._state:
            return dict(self._objects)

    # Failures ------------------------------------------------------------------------------
    def fail(self, op: str, status: Optional[int] = None, part: Optional[int] = None,
             times: int = 1, key: Optional[str] = None) -> None:
        with self._state:
            self._failures.append(_Failure(op, status, part, key, times))

    def interrupt_part(self, part: int, times: int = 1) -> None:
        self.fail("part", None, part=part, times=times)

    def refuse(self, op: str, times: int = 1) -> None:
        self.fail(op, None, times=times)

    def answer(self, op: str, status: int, times: int = 1, part: Optional[int] = None) -> None:
        self.fail(op, status, part=part, times=times)

    # Log -----------------------------------------------------------------------------------
    def parts_sent(self, key: Optional[str] = None) -> List[int]:
        with self._state:
            return [c.part for c in self.calls if c.op == "part" and (key is None or c.key == key)]

    def parts_stored(self, upload_id: str) -> List[int]:
        with self._state:
            return sorted(self._uploads[upload_id]["parts"])

    # Serving -------------------------------------------------------------------------------
    def _reply_for(self, request: Request) -> Reply:
        with self._lock:
            self.log.append(request)
        split = urllib.parse.urlsplit(request.target)
        host = split.hostname or request.headers.get("Host", "").split(":")[0]
        bucket = host.split(".")[0]
        key = urllib.parse.unquote(split.path)[1:]
        query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        op, part = self._op(request.method, query)
        reply = self._scripted(op, key, part) or self._serve(op, bucket, key, part, query, request)
        with self._state:
            self.calls.append(Call(op, bucket, key, part, "dropped" if reply.drop else reply.status))
        return reply

    @staticmethod
    def _op(method: str, query: Dict[str, List[str]]) -> Tuple[str, Optional[int]]:
        if method == "POST" and "uploads" in query:
            return "initiate", None
        if method == "PUT" and "partNumber" in query:
            return "part", int(query["partNumber"][0])
        if method == "POST" and "uploadId" in query:
            return "finish", None
        return {"PUT": "put", "GET": "get", "HEAD": "head", "DELETE": "delete"}.get(method, method), None

    def _scripted(self, op: str, key: str, part: Optional[int]) -> Optional[Reply]:
        with self._state:
            for failure in self._failures:
                if failure.times <= 0 or failure.op != op:
                    continue
                if failure.part is not None and failure.part != part:
                    continue
                if failure.key is not None and failure.key != key:
                    continue
                failure.times -= 1
                if failure.status is None:
                    return Reply(drop=True)
                return _error(failure.status, "scripted failure")
        return None

    def _serve(self, op, bucket, key, part, query, request: Request) -> Reply:
        with self._state:
            if op == "initiate":
                upload_id = "upload-%d" % (len(self.upload_ids) + 1)
                self.upload_ids.append(upload_id)
                self._uploads[upload_id] = {"bucket": bucket, "key": key, "parts": {}}
                body = {"UploadId": upload_id, "BlkSize": self.block_size, "Bucket": bucket, "Key": key}
                return Reply.json(body)
            if op in ("part", "finish"):
                upload = self._uploads.get(query["uploadId"][0])
                if upload is None or (upload["bucket"], upload["key"]) != (bucket, key):
                    return _error(404, "no such upload")
                if op == "part":
                    etag = '"%s"' % hashlib.md5(request.body).hexdigest()
                    upload["parts"][part] = (etag, request.body)
                    return Reply(status=200, headers={"ETag": etag})
                etags = request.body.decode("utf-8").split(",") if request.body else []
                parts = upload["parts"]
                if sorted(parts) != list(range(len(etags))) or any(
                        parts[i][0] != etag for i, etag in enumerate(etags)):
                    return _error(400, "etag list does not match the uploaded parts")
                data = b"".join(parts[i][1] for i in range(len(etags)))
                self._objects[(bucket, key)] = data
                return Reply.json({"Bucket": bucket, "Key": key, "FileSize": len(data)})
            if op == "put":
                self._objects[(bucket, key)] = request.body
                return Reply(status=200, headers={"ETag": '"%s"' % hashlib.md5(request.body).hexdigest()})
            if op in ("get", "head"):
                data = self._objects.get((bucket, key))
                if data is None:
                    return _error(404, "file not exist")
                return Reply(status=200, body=data, headers={"Content-Type": "application/octet-stream"})
            if op == "delete":
                if self._objects.pop((bucket, key), None) is None:
                    return _error(404, "file not exist")
                return Reply(status=204)
        return _error(400, "unsupported request")
