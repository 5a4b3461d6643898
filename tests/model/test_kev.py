"""Device token lookup from local files."""

import hashlib
import json
import ntpath
import os
import types

import pytest

import tavro.model.kev as kev

DOMAIN = "https://api.tavro.example"
MAC = "a1-b2-c3-d4-e5-f"


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


@pytest.fixture
def files(home, work, monkeypatch):
    """Writers of the four token files; the MAC string is fixed."""
    monkeypatch.setattr(kev, "uuid", types.SimpleNamespace(getnode=lambda: 0xA1B2C3D4E5F))
    data = home / ".tavro"

    def write(which, content):
        if which == "legacy":
            path = home / ".tavro_tavro"
        elif which == "domain":
            data.mkdir(exist_ok=True)
            path = data / ("." + md5(DOMAIN))
        elif which == "machine":
            data.mkdir(exist_ok=True)
            path = data / ("." + md5(MAC + DOMAIN))
        else:
            path = work / "train.json"
        # newline="" keeps "\r\n" as written (pathlib's write_text has no newline before 3.10)
        with open(path, "w", newline="") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))
        return path

    return write


@pytest.mark.parametrize("present, expected", [
    ({"legacy": "raw-token\r\n", "train": {"token": "t"}}, "raw-token\n"),
    ({"legacy": ""}, ""),
    ({"domain": {"token": "d"}, "machine": {"token": "m"}, "train": {"token": "t"}}, "d"),
    ({"machine": {"token": "m"}, "train": {"token": "t"}}, "m"),
    ({"train": {"token": "t", "env": "x"}}, "t"),
    ({"domain": {"token": None}, "machine": {"token": "m"}}, None),
    ({"domain": {"token": 42}}, 42),
    ({}, None),
])
def test_first_existing_file_decides(files, home, present, expected):
    for which, content in present.items():
        files(which, content)
    assert kev.get_token(DOMAIN) == expected
    # The data folder is made by any lookup that goes past the legacy file.
    assert (home / ".tavro").is_dir() == ("legacy" not in present)


def test_legacy_file_ignores_domain(files):
    files("legacy", "tok")
    assert kev.get_token(12345) == "tok"


def test_domain_hashed_unchanged(files):
    files("domain", {"token": "d"})
    assert kev.get_token(DOMAIN + "/") is None


@pytest.mark.parametrize("which, content, error", [
    ("domain", "{broken", ValueError),
    ("domain", {"user": "x"}, KeyError),
    ("domain", ["token"], TypeError),
    ("machine", "null", TypeError),
    ("train", {"no": 1}, KeyError),
])
def test_bad_file_raises_and_stops(files, which, content, error):
    files(which, content)
    if which != "train":
        files("train", {"token": "later"})
    with pytest.raises(error):
        kev.get_token(DOMAIN)


def test_errors_before_any_file(monkeypatch, home):
    monkeypatch.delenv("HOME")
    with pytest.raises(KeyError):
        kev.get_token(DOMAIN)
    monkeypatch.setenv("HOME", str(home))
    with pytest.raises(AttributeError):
        kev.get_token(12345)
    assert (home / ".tavro").is_dir()


def test_a_file_in_place_of_the_data_folder(home):
    (home / ".tavro").write_text("x")
    with pytest.raises(OSError):
        kev.get_token(DOMAIN)


def test_train_json_only_in_current_folder(files, work, tmp_path, monkeypatch):
    files("train", {"token": "t"})
    other = tmp_path / "elsewhere"
    other.mkdir()
    monkeypatch.chdir(other)
    assert kev.get_token(DOMAIN) is None


def test_argument_rules():
    for call in (lambda: kev.get_token(), lambda: kev.get_token(DOMAIN, DOMAIN),
                 lambda: kev.get_token(DOMAIN=DOMAIN)):
        with pytest.raises(TypeError):
            call()


def test_home_path_posix(home, monkeypatch):
    monkeypatch.setenv("HOME", str(home) + "/")
    path = getattr(kev, "__get_home_path")()
    assert path == str(home) + "/.tavro/"
    assert (home / ".tavro").is_dir()


def test_data_folder_private_and_made_once_by_racing_processes(home, monkeypatch):
    old = os.umask(0o022)
    try:
        path = getattr(kev, "__get_home_path")()
    finally:
        os.umask(old)
    assert os.stat(path).st_mode & 0o777 == 0o700
    # Another process made the folder between the existence test and the creation.
    monkeypatch.setattr(kev, "os", types.SimpleNamespace(
        environ=os.environ, makedirs=os.makedirs, path=types.SimpleNamespace(exists=lambda p: False)))
    assert getattr(kev, "__get_home_path")() == path


@pytest.fixture
def windows(monkeypatch, tmp_path):
    """Windows path rules, with the created folders and looked-up paths recorded."""
    made, looked = [], []
    monkeypatch.setattr(kev, "platform", types.SimpleNamespace(system=lambda: "Windows"))
    monkeypatch.setattr(kev, "join", ntpath.join)
    fake_path = types.SimpleNamespace(exists=lambda p: looked.append(p) or False)
    monkeypatch.setattr(kev, "os", types.SimpleNamespace(
        environ={}, path=fake_path, makedirs=lambda p, *a, **k: made.append(p)))
    return kev.os.environ, made, looked


@pytest.mark.parametrize("homepath, folder, legacy", [
    ("\\Users\\ann", "C:\\Users\\ann\\.tavro\\", "C:\\Users\\ann\\.tavro_tavro"),
    ("C:\\Users\\ann", "C:\\Users\\ann\\.tavro\\", "C:\\Users\\ann\\.tavro_tavro"),
    ("\\Users\\ann lee", "C://.tavro\\", "C:\\Users\\ann lee\\.tavro_tavro"),
    ("\\Users\\zoë", "C://.tavro\\", "C:\\Users\\zoë\\.tavro_tavro"),
    ("", "C:.tavro\\", "C:.tavro_tavro"),
])
def test_windows_paths(windows, homepath, folder, legacy):
    environ, made, looked = windows
    environ["HOMEPATH"] = homepath
    assert getattr(kev, "__get_home_path")() == folder
    assert made == [folder]
    assert kev.get_token(DOMAIN) is None
    assert looked[1] == legacy


def test_mac_string(monkeypatch):
    cases = [(0x0A1B2C3D4E5F, "a1-b2-c3-d4-e5-f"), (0x123456789ABC, "12-34-56-78-9a-bc"), (1, "1")]
    for node, mac in cases:
        monkeypatch.setattr(kev, "uuid", types.SimpleNamespace(getnode=lambda node=node: node))
        assert getattr(kev, "__get_mac")() == mac

    def broken():
        raise OSError("no node")
    monkeypatch.setattr(kev, "uuid", types.SimpleNamespace(getnode=broken))
    assert getattr(kev, "__get_mac")() == "unknown"


@pytest.mark.parametrize("text, ok", [("/home/ann", True), ("", True), ("/home/ann lee", False),
                                      ("/home/zoë", False)])
def test_check_dir(text, ok):
    assert getattr(kev, "__check_dir")(text) is ok


def test_helpers_looked_up_at_each_call(files, monkeypatch):
    files("machine", {"token": "m"})
    monkeypatch.setattr(kev, "__get_mac", lambda: "other")
    assert kev.get_token(DOMAIN) is None
    monkeypatch.setattr(kev, "__get_mac", lambda: MAC)
    assert kev.get_token(DOMAIN) == "m"
