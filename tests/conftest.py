import fcntl
import os
from contextlib import contextmanager
from pathlib import Path

import pytest

from tests.fakes.http import FakeServer

_PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                    "ALL_PROXY", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE")


class _Turns:
    """Who runs now, among the worker processes of one parallel run: any number of tests at
    once, or a test marked `alone` by itself. Two locks in the run's shared temporary folder:
    every test passes the gate and holds the room shared while it runs (setup to teardown); a
    test that runs alone keeps the gate, so no other test starts, and waits for the room to
    itself, so those under way end first."""

    def __init__(self, folder):
        self._gate = os.open(str(folder / "tests.gate"), os.O_RDWR | os.O_CREAT, 0o600)
        self._room = os.open(str(folder / "tests.room"), os.O_RDWR | os.O_CREAT, 0o600)

    @contextmanager
    def turn(self, alone):
        fcntl.flock(self._gate, fcntl.LOCK_EX)
        try:
            fcntl.flock(self._room, fcntl.LOCK_EX if alone else fcntl.LOCK_SH)
        except BaseException:
            fcntl.flock(self._gate, fcntl.LOCK_UN)
            raise
        if not alone:
            fcntl.flock(self._gate, fcntl.LOCK_UN)
        try:
            yield
        finally:
            fcntl.flock(self._room, fcntl.LOCK_UN)
            if alone:
                fcntl.flock(self._gate, fcntl.LOCK_UN)


def pytest_xdist_auto_num_workers(config):
    # Most tests wait on a child interpreter or a local server for much of their time: two
    # workers per core keep the cores busy (at most eight, for memory under the sanitizers).
    return min(2 * len(os.sched_getaffinity(0)), 8)


def pytest_configure(config):
    # A worker of a parallel run (pytest-xdist) has a temporary folder of its own inside the
    # run's; one process running every test needs no turns.
    worker = getattr(config, "workerinput", None)
    config._tavro_turns = _Turns(Path(config.option.basetemp).parent) if worker else None


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    turns = item.config._tavro_turns
    if turns is None:
        yield
        return
    with turns.turn(item.get_closest_marker("alone") is not None):
        yield


@pytest.fixture(autouse=True)
def _isolated(tmp_path, monkeypatch):
    """Every test runs in its own folder, with HOME there and no proxy in the way."""
    home = tmp_path / "home"
    home.mkdir()
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("HOMEPATH", raising=False)
    for name in _PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    monkeypatch.chdir(work)
    yield


@pytest.fixture
def home(tmp_path):
    return tmp_path / "home"


@pytest.fixture
def work(tmp_path):
    return tmp_path / "work"


@pytest.fixture
def server():
    s = FakeServer()
    yield s
    s.close()
