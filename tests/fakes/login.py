"""The platform's login endpoints on top of the local fake server.

    platform = FakeLoginPlatform(server, url="https://example.invalid/scan?id=7", ticket="T-1")
    platform.statuses([{"status": 0}, {"status": 1, "user_name": "demo", "token": "tok"}])
    platform.status_targets()   # raw request targets of the status requests, in order

`/get_wechatcode` answers the QR-code reply; `/get_status` answers the scripted replies in turn
(the last one repeats), or whatever a callable returns for each request.
"""

from __future__ import annotations

from typing import Callable, List, Union

from tests.fakes.http import FakeServer, Reply, Request


class FakeLoginPlatform:
    def __init__(self, server: FakeServer, url: str = "https://example.invalid/scan?id=7",
                 ticket: object = "T-1", code: dict = None) -> None:
        self.server = server
        reply = code if code is not None else {"url": url, "ticket": ticket}
        server.route("GET", "/get_wechatcode", Reply.json(reply))
        self.statuses([{"status": 0}])

    @property
    def domain(self) -> str:
        return self.server.url

    def statuses(self, replies: Union[List[dict], Callable[[Request], dict]]) -> None:
        if callable(replies):
            self.server.route("GET", "/get_status", lambda request: Reply.json(replies(request)))
        else:
            self.server.route("GET", "/get_status", [Reply.json(r) for r in replies])

    def status_targets(self) -> List[str]:
        return [r.target for r in self.server.requests("/get_status")]

    def code_requests(self) -> int:
        return self.server.hits("/get_wechatcode")
