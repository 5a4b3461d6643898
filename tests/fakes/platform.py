"""The platform's dataset services on top of the fake HTTP server.

    platform = FakePlatform(server)
    platform.dataset({"yaml": {"type": "csv", "config": {...}}})   # POST /dataset answers this
    platform.dataset_forms()                                       # form fields received, in order
    platform.describe("x1", {"id": "x1", "name": "digits", ...})   # GET /data/x1
    url = platform.archive("digits.zip", zip_bytes({"a.csv": "a\\n1\\n"}))
"""

from __future__ import annotations

import io
import urllib.parse
import zipfile
from typing import Dict, List, Sequence, Union

from tests.fakes.http import FakeServer, Reply

_NO_VALUE = object()


def zip_bytes(members: Dict[str, Union[str, bytes]]) -> bytes:
    """A zip archive holding `members` (name -> text or bytes), built in memory."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, content in members.items():
            archive.writestr(name, content)
    return buffer.getvalue()


def csv_text(header: Sequence[str], rows: Sequence[Sequence[object]]) -> str:
    lines = [",".join(header)] + [",".join(str(v) for v in row) for row in rows]
    return "\n".join(lines) + "\n"


class FakePlatform:
    def __init__(self, server: FakeServer) -> None:
        self.server = server

    @property
    def url(self) -> str:
        return self.server.url

    # Dataset query -------------------------------------------------------------------------
    def dataset(self, reply=_NO_VALUE, *, body: Union[str, None] = None, status: int = 200) -> None:
        """Script the reply of POST /dataset: a JSON value, or a raw `body` text."""
        if body is not None:
            self.server.route("POST", "/dataset", Reply.text(body, status=status))
        elif isinstance(reply, Reply):
            self.server.route("POST", "/dataset", reply)
        else:
            self.server.route("POST", "/dataset", Reply.json(reply, status=status))

    def dataset_requests(self):
        return self.server.requests("/dataset")

    def dataset_forms(self) -> List[Dict[str, str]]:
        """The form fields of each dataset query, one value per field."""
        return [{k: v[0] for k, v in r.form.items()} for r in self.dataset_requests()]

    # Dataset descriptions and archives ----------------------------------------------------------
    @staticmethod
    def description_path(dataset_id: str) -> str:
        return "/data/" + urllib.parse.quote(dataset_id, safe="")

    def describe(self, dataset_id: str, description=None, *, reply: Union[Reply, None] = None) -> None:
        """Script GET /data/<id> (the id percent-encoded as a path segment)."""
        if reply is None:
            reply = Reply.json({"code": 200, "message": "", "data": description})
        self.server.route("GET", self.description_path(dataset_id), reply)

    def archive(self, name: str, data: bytes) -> str:
        """Serve `data` at /files/<name>; returns its address."""
        self.server.route("GET", "/files/" + name, Reply(body=data))
        return self.url + "/files/" + name

    def unreachable(self, path: str) -> str:
        """A path whose requests get no reply at all; returns its address."""
        self.server.route("GET", path, Reply(drop=True))
        return self.url + path
