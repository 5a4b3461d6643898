"""A local fake of the platform's HTTP services.

A threaded HTTP server on 127.0.0.1 with a free port. Tests script its replies per method and
path and read back what it received:

    server.route("POST", "/dataset", Reply.json({"code": 200}))
    server.route("GET", "/files/a.zip", Reply(body=data))            # exact Content-Length
    server.route("GET", "/stream", Reply(body=data, length=None))    # no Content-Length
    server.route("GET", "/cut", Reply(body=data, cut_after=100))     # announces len(data), sends 100
    server.route("GET", "/status", [Reply.json({"s": 0}), Reply.json({"s": 1})])  # in turn, last repeats
    server.route("GET", "/calc", lambda request: Reply.text(request.query["q"][0]))
    server.route("GET", "/gone", Reply(drop=True))   # closes the connection without a reply

    server.log          # every Request received, in order
    server.hits("/x")   # how many requests reached that path
"""

from __future__ import annotations

import json
import sys
import threading
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Dict, List, Optional, Union


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    headers: Dict[str, str] = field(default_factory=dict)
    # Content-Length: "auto" sends len(body); None sends none (the body ends with the connection);
    # an int announces that number whatever the body is.
    length: Union[str, int, None] = "auto"
    # Send only this many bytes of the body, then close the connection.
    cut_after: Optional[int] = None
    # Close the connection without sending any reply (the client sees a connection error).
    drop: bool = False

    @classmethod
    def json(cls, value, status: int = 200, **kw) -> "Reply":
        body = json.dumps(value, ensure_ascii=False).encode("utf-8")
        headers = {"Content-Type": "application/json; charset=utf-8"}
        return cls(status=status, body=body, headers=headers, **kw)

    @classmethod
    def text(cls, value: str, status: int = 200, **kw) -> "Reply":
        headers = {"Content-Type": "text/plain; charset=utf-8"}
        return cls(status=status, body=value.encode("utf-8"), headers=headers, **kw)


@dataclass
class Request:
    method: str
    target: str  # the raw request target, as sent
    path: str
    query: Dict[str, List[str]]
    headers: Dict[str, str]
    body: bytes

    @property
    def form(self) -> Dict[str, List[str]]:
        """Fields of a form-encoded body (or of a multipart body's plain fields)."""
        ctype = self.headers.get("Content-Type", "")
        if ctype.startswith("multipart/form-data"):
            return _multipart_fields(self.body, ctype)
        return urllib.parse.parse_qs(self.body.decode("utf-8"), keep_blank_values=True)

    @property
    def json(self):
        return json.loads(self.body.decode("utf-8"))


def _multipart_fields(body: bytes, ctype: str) -> Dict[str, List[str]]:
    from email.parser import BytesParser
    from email.policy import default

    msg = BytesParser(policy=default).parsebytes(
        b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
    fields: Dict[str, List[str]] = {}
    for part in msg.iter_parts():
        name = part.get_param("name", header="content-disposition")
        payload = part.get_payload(decode=True) or b""
        try:
            value = payload.decode("utf-8")
        except UnicodeDecodeError:
            value = payload
        fields.setdefault(name, []).append(value)
    return fields


Handler = Union[Reply, List[Reply], Callable[[Request], Reply]]


class _Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A client that cut its connection (a test that ended its call, a child that exited) is
        # nothing to report, as for a real server; anything else is printed as usual.
        if isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
            return
        super().handle_error(request, client_address)


class FakeServer:
    def __init__(self) -> None:
        self._routes: Dict[tuple, Handler] = {}
        self._turns: Dict[tuple, int] = {}
        self._lock = threading.Lock()
        self.log: List[Request] = []
        fake = self

        class _Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # keep test output quiet
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                parsed = urllib.parse.urlsplit(self.path)
                request = Request(
                    method=self.command,
                    target=self.path,
                    path=parsed.path,
                    query=urllib.parse.parse_qs(parsed.query, keep_blank_values=True),
                    headers=dict(self.headers.items()),
                    body=body,
                )
                reply = fake._reply_for(request)
                self._send(reply)

            def _send(self, reply: Reply):
                if reply.drop:
                    self.close_connection = True
                    return
                self.send_response(reply.status)
                for k, v in reply.headers.items():
                    self.send_header(k, v)
                if reply.length == "auto":
                    self.send_header("Content-Length", str(len(reply.body)))
                elif reply.length is not None:
                    self.send_header("Content-Length", str(reply.length))
                if reply.length is None or reply.cut_after is not None:
                    self.send_header("Connection", "close")
                    self.close_connection = True
                self.end_headers()
                if self.command == "HEAD":
                    return
                data = reply.body if reply.cut_after is None else reply.body[: reply.cut_after]
                try:
                    self.wfile.write(data)
                    self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError):
                    pass

            do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _serve

        self._httpd = _Server(("127.0.0.1", 0), _Handler)
        self._httpd.daemon_threads = True
        # A short poll interval keeps close() quick.
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    @property
    def port(self) -> int:
        return self._httpd.server_address[1]

    @property
    def url(self) -> str:
        return "http://127.0.0.1:%d" % self.port

    def route(self, method: str, path: str, handler: Handler) -> None:
        with self._lock:
            self._routes[(method.upper(), path)] = handler
            self._turns[(method.upper(), path)] = 0

    def hits(self, path: str, method: Optional[str] = None) -> int:
        with self._lock:
            return sum(1 for r in self.log
                       if r.path == path and (method is None or r.method == method.upper()))

    def requests(self, path: str) -> List[Request]:
        with self._lock:
            return [r for r in self.log if r.path == path]

    def _reply_for(self, request: Request) -> Reply:
        with self._lock:
            self.log.append(request)
            key = (request.method, request.path)
            handler = self._routes.get(key)
            if handler is None and request.method == "HEAD":
                handler = self._routes.get(("GET", request.path))
            if isinstance(handler, list):
                turn = self._turns[key]
                self._turns[key] = turn + 1
                handler = handler[min(turn, len(handler) - 1)]
        if handler is None:
            return Reply.text("not found", status=404)
        if callable(handler) and not isinstance(handler, Reply):
            return handler(request)
        return handler

    def close(self) -> None:
        self._httpd.shutdown()
        self._httpd.server_close()
