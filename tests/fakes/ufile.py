"""A local fake of the UFile object-storage service, reached by the real `ufile` SDK.

The SDK addresses a bucket as http://<bucket><suffix>/<key>. The fake is an HTTP proxy for
those addresses: with `http_proxy` pointing at it, every plain-HTTP request of the SDK lands
here whatever the host (the test session's NO_PROXY names only the loopback addresses, which
keeps the other fakes direct and never matches a storage host). The bucket is the host's first
label ("space.cn-bj.ufileos.com" is bucket "space"), so upload and download suffixes may differ.

    fake = FakeUFile(keys={"pub": "priv"}, block_size=1024)   # key pairs it knows, part size
    fake.install(monkeypatch)                # http_proxy -> the fake, for this test
    env.update(fake.proxy_env())             # the same for a child interpreter
    ...
    fake.close()

What it checks, as UFile does:
    - every request is signed by a key pair it knows: the header
      "Authorization: UCloud <public key>:<signature>", or for GET and HEAD the signed address
      (?UCloudPublicKey=..&Expires=..&Signature=.., not expired). The signature is the base64 of
      the HMAC-SHA1, under the private key, of
          METHOD "\\n" Content-MD5 "\\n" Content-Type "\\n" Date-or-Expires "\\n"
          <x-ucloud-* headers, lower-cased names sorted, "name:value" joined by "\\n">
          "/" bucket "/" key
      with the header values of the request as received and the key as the service reads it
      from the address (percent-decoded). Unsigned: 403; a signature that does not match (a
      wrong key, or a key that the address changed on the way): 403 "invalid signature".
    - a part upload carries a Content-Type, a part number from 0, an upload id of the same
      bucket and key, and at most the block size announced when the upload was initiated;
    - the finish names parts 0..n-1, each with the etag the fake gave it, joined by "," in part
      order, and every part but the last is exactly the block size; a finished upload is closed.
Refusals carry the service's JSON body {"RetCode": ..., "ErrMsg": ...} (Content-Type
application/json), which the SDK reads into `resp.error`; each is also logged in `refusals`.

Objects:
    fake.put_object("space", "a/b.zip", b"...")   # store an object (GET / DELETE serve it)
    fake.object("space", "a/b.zip")               # bytes, or None when absent
    fake.objects                                  # {(bucket, key): bytes}, a copy

Operations the fake serves (op names used below):
    "initiate"  POST /<key>?uploads                 -> {"UploadId", "BlkSize", "Bucket", "Key"}
    "part"      PUT  /<key>?uploadId=U&partNumber=N  -> 200 with an ETag header
    "finish"    POST /<key>?uploadId=U, body "etag0,etag1,..." -> stores the object
    "put"       PUT  /<key>                          -> stores the body
    "get"       GET  /<key>                          -> 200 with the bytes, or 404
    "head"      HEAD /<key>                          -> 200 or 404
    "delete"    DELETE /<key>                        -> 204, or 404 when absent

Scripted failures (each applies to the next `times` matching requests, then is used up; they
come before the checks, as a broken connection or a failing service would):
    fake.interrupt_part(2)                 # part 2's upload: connection closed, no reply (-1)
    fake.refuse("finish")                  # any op: connection closed without a reply (-1)
    fake.answer("initiate", 403)           # any op: that status with a UFile error body
    fake.fail("part", status=500, part=1, times=3, key="a.zip")   # the general form
    fake.fail("part", reply=Reply(200), part=2)   # any reply as given (here: 200 without an ETag)
    fake.hold("part", part=1)              # no answer until fake.release() (then answered as usual)

Timing:
    fake.delay("part", 0.1)       # every part answered after 100 ms (each request waits alone)
    fake.delay("part", 0, part=1) # ... but part 1 at once
    fake.most_in_flight("part")   # the most part requests that were being served at once

Request log:
    fake.calls       # [Call(op, bucket, key, part, outcome)], outcome a status or "dropped"
    fake.refusals    # [Refusal(op, key, status, message)]: what the checks refused
    fake.parts_sent(key=None)      # part numbers of every part upload received, in order
    fake.parts_stored(upload_id)   # part numbers confirmed for one upload
    fake.upload_ids                # upload ids handed out, in order
    fake.log                       # the raw requests (tests.fakes.http.Request), in order
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import re
import threading
import time
import urllib.parse
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple, Union

from tests.fakes.http import FakeServer, Reply, Request

# The service's error codes for the refusals below.
AUTH_ERROR = -148653  # unsigned, unknown key, or a signature that does not match
BAD_REQUEST = -148600  # a multipart request that breaks the upload's rules
NO_SUCH_UPLOAD = -148643
NO_SUCH_FILE = -148654


@dataclass
class Call:
    op: str
    bucket: str
    key: str
    part: Optional[int]
    outcome: Union[int, str]  # the status answered, or "dropped"


@dataclass
class Refusal:
    op: str
    key: str
    status: int
    message: str


@dataclass
class _Failure:
    op: str
    status: Optional[int]  # None: close the connection without a reply
    part: Optional[int]
    key: Optional[str]
    times: int
    reply: Optional[Reply] = None  # this reply, as given


class _Refused(Exception):
    def __init__(self, status: int, message: str, code: int) -> None:
        super().__init__(message)
        self.status, self.message, self.code = status, message, code


def _error(status: int, message: str, code: int = -1) -> Reply:
    body = json.dumps({"RetCode": code, "ErrMsg": message}).encode("utf-8")
    return Reply(status=status, body=body,
                 headers={"Content-Type": "application/json", "X-SessionId": "fake-session"})


def string_to_sign(method: str, headers: Dict[str, str], fourth: str, bucket: str, key: str) -> str:
    """The text UFile signs for a request: `headers` with lower-case names, `fourth` the Date
    header (signed header) or the Expires value (signed address)."""
    ucloud = sorted((name.strip(), value.strip()) for name, value in headers.items()
                    if name.strip().startswith("x-ucloud-"))
    return "".join([method.upper(), "\n", headers.get("content-md5", ""), "\n",
                    headers.get("content-type", ""), "\n", fourth, "\n",
                    "\n".join(name + ":" + value for name, value in ucloud),
                    "/%s/%s" % (bucket, key)])


def sign(private_key: str, text: str) -> str:
    digest = hmac.new(private_key.encode("utf-8"), text.encode("utf-8"), hashlib.sha1).digest()
    return base64.standard_b64encode(digest).decode("ascii")


class FakeUFile(FakeServer):
    def __init__(self, keys: Dict[str, str], block_size: int = 4 * 1024 * 1024) -> None:
        self.keys = dict(keys)  # public key -> private key
        self.block_size = block_size
        self._state = threading.Lock()
        self._objects: Dict[Tuple[str, str], bytes] = {}
        self._uploads: Dict[str, dict] = {}
        self._failures: List[_Failure] = []
        self.calls: List[Call] = []
        self.refusals: List[Refusal] = []
        self.upload_ids: List[str] = []
        self._delays: Dict[Tuple[str, Optional[int]], float] = {}
        self._holds: Dict[Tuple[str, Optional[int]], threading.Event] = {}
        self.held = threading.Semaphore(0)  # released once for every request a hold stopped
        self._in_flight: Dict[str, int] = {}
        self._most_in_flight: Dict[str, int] = {}
        super().__init__()

    # Routing the SDK here ------------------------------------------------------------------
    def proxy_env(self) -> Dict[str, str]:
        """Environment entries that send the SDK's plain-HTTP requests to this fake."""
        return {"http_proxy": self.url, "HTTP_PROXY": self.url}

    def install(self, monkeypatch) -> None:
        for name, value in self.proxy_env().items():
            monkeypatch.setenv(name, value)

    def close(self) -> None:
        self.release()
        super().close()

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
             times: int = 1, key: Optional[str] = None, reply: Optional[Reply] = None) -> None:
        with self._state:
            self._failures.append(_Failure(op, status, part, key, times, reply))

    def interrupt_part(self, part: int, times: int = 1) -> None:
        self.fail("part", None, part=part, times=times)

    def refuse(self, op: str, times: int = 1) -> None:
        self.fail(op, None, times=times)

    def answer(self, op: str, status: int, times: int = 1, part: Optional[int] = None) -> None:
        self.fail(op, status, part=part, times=times)

    # Timing --------------------------------------------------------------------------------
    def delay(self, op: str, seconds: float, part: Optional[int] = None) -> None:
        with self._state:
            self._delays[(op, part)] = seconds

    def hold(self, op: str, part: Optional[int] = None) -> None:
        """Matching requests get no answer until `release()`, then the one they would have got."""
        with self._state:
            self._holds[(op, part)] = threading.Event()

    def release(self) -> None:
        with self._state:
            holds, self._holds = list(self._holds.values()), {}
        for event in holds:
            event.set()

    def most_in_flight(self, op: str) -> int:
        with self._state:
            return self._most_in_flight.get(op, 0)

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
        with self._state:
            self._in_flight[op] = self._in_flight.get(op, 0) + 1
            self._most_in_flight[op] = max(self._most_in_flight.get(op, 0), self._in_flight[op])
            delay = self._delays.get((op, self._part_number(part)), self._delays.get((op, None), 0))
            hold = self._holds.get((op, self._part_number(part)), self._holds.get((op, None)))
        try:
            if hold is not None:
                self.held.release()
                hold.wait(60)
            if delay:
                time.sleep(delay)
            return self._answer(request, op, part, bucket, key, query)
        finally:
            with self._state:
                self._in_flight[op] -= 1

    def _answer(self, request: Request, op: str, part: Optional[str], bucket: str, key: str,
                query: Dict[str, List[str]]) -> Reply:
        reply = self._scripted(op, key, part)
        if reply is None:
            try:
                self._authenticate(request, bucket, key, query)
                reply = self._serve(op, bucket, key, query, request)
            except _Refused as refused:
                with self._state:
                    self.refusals.append(Refusal(op, key, refused.status, refused.message))
                reply = _error(refused.status, refused.message, refused.code)
        with self._state:
            self.calls.append(Call(op, bucket, key, self._part_number(part),
                                   "dropped" if reply.drop else reply.status))
        return reply

    @staticmethod
    def _op(method: str, query: Dict[str, List[str]]) -> Tuple[str, Optional[str]]:
        if method == "POST" and "uploads" in query:
            return "initiate", None
        if method == "PUT" and "partNumber" in query:
            return "part", query["partNumber"][0]
        if method == "POST" and "uploadId" in query:
            return "finish", None
        return {"PUT": "put", "GET": "get", "HEAD": "head", "DELETE": "delete"}.get(method, method), None

    @staticmethod
    def _part_number(part: Optional[str]) -> Optional[int]:
        if part is None or not re.fullmatch(r"[0-9]+", part):
            return None
        return int(part)

    def _scripted(self, op: str, key: str, part: Optional[str]) -> Optional[Reply]:
        number = self._part_number(part)
        with self._state:
            for failure in self._failures:
                if failure.times <= 0 or failure.op != op:
                    continue
                if failure.part is not None and failure.part != number:
                    continue
                if failure.key is not None and failure.key != key:
                    continue
                failure.times -= 1
                if failure.reply is not None:
                    return failure.reply
                if failure.status is None:
                    return Reply(drop=True)
                return _error(failure.status, "scripted failure")
        return None

    def _authenticate(self, request: Request, bucket: str, key: str, query: Dict[str, List[str]]) -> None:
        headers = {name.lower(): value for name, value in request.headers.items()}
        authorization = headers.get("authorization")
        if authorization is None and request.method in ("GET", "HEAD") and "Signature" in query:
            public = query.get("UCloudPublicKey", [""])[0]
            expires = query.get("Expires", [""])[0]
            signature = query["Signature"][0]
            if not re.fullmatch(r"[0-9]+", expires) or int(expires) < time.time():
                raise _Refused(403, "signature expired", AUTH_ERROR)
            text = string_to_sign(request.method, headers, expires, bucket, key)
        elif authorization is None:
            raise _Refused(403, "no authorization found", AUTH_ERROR)
        else:
            match = re.fullmatch(r"UCloud ([^:\s]+):(\S+)", authorization.strip())
            if match is None:
                raise _Refused(403, "invalid authorization", AUTH_ERROR)
            public, signature = match.groups()
            text = string_to_sign(request.method, headers, headers.get("date", ""), bucket, key)
        private = self.keys.get(public)
        if private is None or not hmac.compare_digest(sign(private, text), signature):
            raise _Refused(403, "invalid signature", AUTH_ERROR)

    def _upload_of(self, bucket: str, key: str, query: Dict[str, List[str]]) -> dict:
        upload = self._uploads.get(query["uploadId"][0])
        if upload is None or upload["finished"] or (upload["bucket"], upload["key"]) != (bucket, key):
            raise _Refused(404, "no such upload", NO_SUCH_UPLOAD)
        return upload

    def _serve(self, op, bucket, key, query, request: Request) -> Reply:
        with self._state:
            if op == "initiate":
                upload_id = "upload-%d" % (len(self.upload_ids) + 1)
                self.upload_ids.append(upload_id)
                self._uploads[upload_id] = {"bucket": bucket, "key": key, "parts": {},
                                            "block": self.block_size, "finished": False}
                body = {"UploadId": upload_id, "BlkSize": self.block_size, "Bucket": bucket, "Key": key}
                return Reply.json(body)
            if op == "part":
                upload = self._upload_of(bucket, key, query)
                part = self._part_number(query["partNumber"][0])
                if part is None:
                    raise _Refused(400, "invalid part number", BAD_REQUEST)
                content_type = {k.lower(): v for k, v in request.headers.items()}.get("content-type", "")
                if not content_type.strip():
                    raise _Refused(400, "content type required", BAD_REQUEST)
                if len(request.body) > upload["block"]:
                    raise _Refused(400, "part larger than the block size", BAD_REQUEST)
                etag = '"%s"' % hashlib.md5(request.body).hexdigest()
                upload["parts"][part] = (etag, request.body)
                return Reply(status=200, headers={"ETag": etag})
            if op == "finish":
                upload = self._upload_of(bucket, key, query)
                etags = request.body.decode("utf-8").split(",") if request.body else []
                parts = upload["parts"]
                if sorted(parts) != list(range(len(etags))) or any(
                        parts[i][0] != etag for i, etag in enumerate(etags)):
                    raise _Refused(400, "etag list does not match the uploaded parts", BAD_REQUEST)
                if any(len(parts[i][1]) != upload["block"] for i in range(len(etags) - 1)):
                    raise _Refused(400, "a part other than the last is not of the block size", BAD_REQUEST)
                data = b"".join(parts[i][1] for i in range(len(etags)))
                upload["finished"] = True
                self._objects[(bucket, key)] = data
                return Reply.json({"Bucket": bucket, "Key": key, "FileSize": len(data)})
            if op == "put":
                self._objects[(bucket, key)] = request.body
                return Reply(status=200, headers={"ETag": '"%s"' % hashlib.md5(request.body).hexdigest()})
            if op in ("get", "head"):
                data = self._objects.get((bucket, key))
                if data is None:
                    raise _Refused(404, "file not exist", NO_SUCH_FILE)
                return Reply(status=200, body=data, headers={"Content-Type": "application/octet-stream"})
            if op == "delete":
                if self._objects.pop((bucket, key), None) is None:
                    raise _Refused(404, "file not exist", NO_SUCH_FILE)
                return Reply(status=204)
        raise _Refused(400, "unsupported request", BAD_REQUEST)
