"""The platform's storage endpoints on top of the fake HTTP server.

    storage = FakeStorage(server)        # every endpoint answers a success by default
    storage.store_info(public_key="pk")  # the storage keys handed out by POST /store_info
    storage.user_space({"code": 500, "message": "no room"})       # a JSON reply
    storage.user_space([reply1, reply2])                          # in turn, the last repeats
    storage.save_record(lambda form: {...})                       # built from the form received
    storage.forms("/get_user_space")     # form fields of each request, in arrival order
    storage.fields("/save_train")        # the same as ordered (name, value) pairs

Paths: "/store_info", "/get_user_space" (USER_SPACE), "/user_save_record" (SAVE_RECORD),
"/get_space_name" (SPACE_NAME), "/save_train" (SAVE_TRAIN). By default the quota reply hands out
the name asked for as `file_name`, with `remaining_size` of `free` bytes.
"""

from __future__ import annotations

import urllib.parse
from typing import Callable, Dict, List, Tuple, Union

from tests.fakes.http import FakeServer, Reply, Request

STORE_INFO = "/store_info"
USER_SPACE = "/get_user_space"
SAVE_RECORD = "/user_save_record"
SPACE_NAME = "/get_space_name"
SAVE_TRAIN = "/save_train"

Form = Dict[str, str]
Scripted = Union[dict, Reply, List[Union[dict, Reply]], Callable[[Form], Union[dict, Reply]]]


def _as_reply(value) -> Reply:
    return value if isinstance(value, Reply) else Reply.json(value)


def form_pairs(request: Request) -> List[Tuple[str, str]]:
    """The form fields of a request as ordered (name, value) pairs."""
    return urllib.parse.parse_qsl(request.body.decode("utf-8"), keep_blank_values=True)


class FakeStorage:
    def __init__(self, server: FakeServer, free: int = 10 ** 9, limit: int = 10 ** 10) -> None:
        self.server = server
        self.free = free
        self.limit = limit
        self.store_info()
        self.user_space(lambda form: {"code": 200, "message": "ok",
                                      "data": {"file_name": form.get("filename", ""),
                                               "remaining_size": self.free,
                                               "limit_size": self.limit}})
        self.save_record({"code": 200, "message": "ok", "data": {"remaining_size": free}})
        self.space_name({"code": 200, "message": "ok", "data": "space"})
        self.save_train({"code": 200, "message": "ok", "data": {"train_id": "t1"}})

    @property
    def url(self) -> str:
        return self.server.url

    def _script(self, path: str, value: Scripted) -> None:
        if isinstance(value, list):
            self.server.route("POST", path, [_as_reply(v) for v in value])
        elif callable(value) and not isinstance(value, Reply):
            self.server.route("POST", path, lambda request: _as_reply(value(dict(form_pairs(request)))))
        else:
            self.server.route("POST", path, _as_reply(value))

    # Replies ---------------------------------------------------------------------------------
    def store_info(self, public_bucket: str = "bucket", public_key: str = "pub-key",
                   private_key: str = "priv-key", downloadsuffix: str = ".ufile.example.invalid",
                   code=200, reply: Scripted = None) -> None:
        if reply is None:
            reply = {"code": code, "message": "ok",
                     "data": {"public_bucket": public_bucket, "public_key": public_key,
                              "private_key": private_key, "downloadsuffix": downloadsuffix}}
        self._script(STORE_INFO, reply)

    def user_space(self, reply: Scripted) -> None:
        self._script(USER_SPACE, reply)

    def save_record(self, reply: Scripted) -> None:
        self._script(SAVE_RECORD, reply)

    def space_name(self, reply: Scripted) -> None:
        self._script(SPACE_NAME, reply)

    def save_train(self, reply: Scripted) -> None:
        self._script(SAVE_TRAIN, reply)

    # What was received -----------------------------------------------------------------------
    def fields(self, path: str) -> List[List[Tuple[str, str]]]:
        return [form_pairs(r) for r in self.server.requests(path)]

    def forms(self, path: str) -> List[Form]:
        return [dict(pairs) for pairs in self.fields(path)]

    def paths(self) -> List[str]:
        """Every path posted to, in arrival order."""
        return [r.path for r in self.server.log]
