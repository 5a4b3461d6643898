"""Login: identity and data folder, login file, QR-code login flow, polling of the window."""

import hashlib
import inspect
import json
import ntpath
import os
import stat
import sys
import time
import types
import urllib.parse
import uuid

import pytest
import qrcode
from PIL import Image, ImageShow

from tavro.utils import wux
from tests.fakes.http import Reply
from tests.fakes.login import FakeLoginPlatform

NODE = 0xA1B2C3D4E5F6
MAC = "a1-b2-c3-d4-e5-f6"
CONFIRMED = {"status": 1, "user_name": "演示用户", "token": "tok-SECRET-42", "extra": [1, 2]}


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.fixture
def node(monkeypatch):
    monkeypatch.setattr(uuid, "getnode", lambda: NODE)
    return NODE


@pytest.fixture
def domain(monkeypatch):
    monkeypatch.setattr(wux, "DOMAIN", "https://api.example.invalid")
    return wux.DOMAIN


@pytest.fixture
def data_dir(home):
    return home / ".tavro"


def login_file(data_dir, domain, mac=MAC):
    return data_dir / ("." + md5(mac + domain))


class Events:
    """One log of what the flow does, in order: printed text, pauses and pictures shown."""

    def __init__(self, capsys):
        self._capsys = capsys
        self._items = []

    def add(self, kind, value):
        self.sync()
        self._items.append((kind, value))

    def sync(self):
        out = self._capsys.readouterr().out
        if out:
            self._items.append(("out", out))

    @property
    def items(self):
        self.sync()
        return self._items

    def clear(self):
        self.sync()
        self._items.clear()

    @property
    def output(self):
        return "".join(v for k, v in self.items if k == "out")


@pytest.fixture
def events(monkeypatch, capsys):
    log = Events(capsys)
    monkeypatch.setattr(time, "sleep", lambda s: log.add("sleep", s))
    monkeypatch.setattr(ImageShow, "show",
                        lambda image, title=None, **kw: log.add("show", image.copy()) or True)
    return log


@pytest.fixture
def platform(server, monkeypatch, node):
    p = FakeLoginPlatform(server)
    monkeypatch.setattr(wux, "DOMAIN", p.domain)
    monkeypatch.setattr(wux, "GOOS", "Linux")
    return p


def test_loading_touches_nothing_and_takes_the_system_name(home, work):
    import platform as platform_module
    import subprocess

    code = ("import tavro.utils.wux as w, tavro.utils.train_utils as t; "
            "print(w.GOOS); print(w.DOMAIN, w.DOMAIN is t.DOMAIN); print(callable(w.make_qr_code))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, TAVRO_DOMAIN="https://d.invalid"))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [platform_module.system(), "https://d.invalid True", "True"]
    assert os.listdir(home) == [] and os.listdir(work) == []


@pytest.mark.parametrize("module, stand_in", [
    ("tavro.utils.train_utils", "types.ModuleType('tavro.utils.train_utils')"),
    ("tavro.utils.dapo", "types.SimpleNamespace(make_qr_code=print)"),
])
def test_loading_without_a_needed_name_is_an_import_error(module, stand_in):
    import subprocess

    code = ("import sys, types; sys.modules[%r] = %s\n"
            "try:\n    import tavro.utils.wux\n"
            "except ImportError as e:\n    print(type(e.__cause__ or e).__name__, e.__cause__ or e)\n"
            % (module, stand_in))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ImportError cannot import name"), done.stdout


# -- identity and data folder -------------------------------------------------------------

@pytest.mark.parametrize("text, expected", [
    ("", True),
    ("/home/user", True),
    ("/home/u\tv", True),
    ("/home/my user", False),
    (" ", False),
    ("\\Users\\José", False),
    ("/home/用户", False),
    ("/home/a b/用户", False),
    ("~\x7f", True),
])
def test_check_dir(text, expected):
    assert wux.check_dir(text) is expected


def test_check_dir_takes_its_argument_by_position_only():
    with pytest.raises(TypeError):
        wux.check_dir(str="/home")


@pytest.mark.parametrize("value, expected", [
    (0xA1B2C3D4E5F6, "a1-b2-c3-d4-e5-f6"),
    (0x0A1B2C3D4E5F, "a1-b2-c3-d4-e5-f"),
    (0x00AABBCCDDEE, "aa-bb-cc-dd-ee"),
    (0xABC, "ab-c"),
    (0, "0"),
    ("a1b2", "unknown"),
    (None, "unknown"),
])
def test_get_mac(monkeypatch, value, expected):
    monkeypatch.setattr(uuid, "getnode", lambda: value)
    assert wux.get_mac() == expected


def test_get_mac_unavailable_node_gives_unknown(monkeypatch):
    def broken():
        raise OSError("no interface")
    monkeypatch.setattr(uuid, "getnode", broken)
    assert wux.get_mac() == "unknown"


@pytest.mark.parametrize("suffix", ["", "/"])
def test_home_path_elsewhere(monkeypatch, home, suffix):
    monkeypatch.setenv("HOME", str(home) + suffix)
    path = wux.get_home_path()
    assert path == str(home) + "/.tavro/"
    assert os.path.isdir(path)
    # Only its owner may enter the folder that holds the login.
    assert mode_of(path) == 0o700
    assert wux.get_home_path() == path


def test_home_path_keeps_an_existing_folder_or_file(home):
    (home / ".tavro").mkdir(mode=0o755)
    assert wux.get_home_path() == str(home) + "/.tavro/"
    assert mode_of(home / ".tavro") == 0o755
    (home / ".tavro").rmdir()
    (home / ".tavro").write_text("not a folder")
    assert wux.get_home_path() == str(home) + "/.tavro/"
    assert (home / ".tavro").is_file()


def test_home_path_creates_missing_parents(monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path / "a" / "b"))
    assert os.path.isdir(wux.get_home_path())


def test_home_path_without_home_raises_key_error(monkeypatch):
    monkeypatch.delenv("HOME")
    with pytest.raises(KeyError):
        wux.get_home_path()


@pytest.mark.parametrize("homepath, expected", [
    ("\\Users\\abc", "C:\\Users\\abc\\.tavro\\"),
    ("\\Users\\abc\\", "C:\\Users\\abc\\.tavro\\"),
    ("C:\\Users\\abc", "C:\\Users\\abc\\.tavro\\"),
    ("D:\\Users\\abc", "D:\\Users\\abc\\.tavro\\"),
    ("\\Users\\a b", "C://.tavro\\"),
    ("\\Users\\用户", "C://.tavro\\"),
    ("", "C://.tavro\\"),
])
def test_home_path_on_windows(monkeypatch, homepath, expected):
    made = []
    monkeypatch.setattr(wux, "GOOS", "Windows")
    monkeypatch.setattr(wux, "join", ntpath.join)
    monkeypatch.setattr(os.path, "exists", lambda p: False)
    monkeypatch.setattr(os, "makedirs", lambda p, *a, **k: made.append((p, a, k)))
    monkeypatch.setenv("HOMEPATH", homepath)
    assert wux.get_home_path() == expected
    assert made == [(expected, (0o700,), {})]


def test_home_path_on_windows_needs_homepath(monkeypatch):
    monkeypatch.setattr(wux, "GOOS", "Windows")
    with pytest.raises(KeyError):
        wux.get_home_path()


def test_genearte_md5():
    assert wux.genearteMD5("abc") == "900150983cd24fb0d6963f7d28e17f72"
    assert wux.genearteMD5("登录") == md5("登录")
    for not_text in (b"abc", None, 5):
        with pytest.raises(AttributeError):
            wux.genearteMD5(not_text)
    with pytest.raises(TypeError):
        wux.genearteMD5(str="abc")


# -- login file and token lookup ----------------------------------------------------------

@pytest.fixture
def candidates(node, domain, data_dir, work, monkeypatch):
    """Writers for the three places a token may be stored; train.json beside the script."""
    script_dir = work / "script"
    script_dir.mkdir()
    monkeypatch.setattr(sys, "path", [str(script_dir)] + sys.path[1:])

    def put(which, content):
        data_dir.mkdir(exist_ok=True)
        path = {"login": login_file(data_dir, domain),
                "base": data_dir / ("." + md5(domain)),
                "train": script_dir / "train.json"}[which]
        path.write_text(content if isinstance(content, str) else json.dumps(content))
    return put


@pytest.mark.parametrize("stored, expected", [
    ({}, None),
    ({"base": {"token": "b"}}, "b"),
    ({"login": {"token": "l"}, "base": {"token": "b"}, "train": {"token": "t"}}, "l"),
    ({"train": {"token": "t"}}, "t"),
    ({"base": {"token": "b"}, "train": {"token": "t"}}, "b"),
    ({"login": "not json", "base": {"token": "b"}, "train": {"token": "t"}}, None),
    ({"login": {"user_name": "x"}, "base": {"token": "b"}}, None),
    ({"login": ["token"], "train": {"token": "t"}}, None),
    ({"base": "", "train": {"token": "t"}}, None),
    ({"train": "{"}, None),
])
def test_get_token_first_existing_candidate_decides(candidates, data_dir, stored, expected):
    for which, content in stored.items():
        candidates(which, content)
    assert wux.get_token() == expected
    assert data_dir.is_dir()


def test_get_token_interactive_reads_train_json_in_current_folder(candidates, work, monkeypatch):
    monkeypatch.setattr(sys, "path", [""] + sys.path[1:])
    (work / "train.json").write_text(json.dumps({"token": "here"}))
    assert wux.get_token() == "here"


def test_get_token_never_raises(monkeypatch, domain):
    monkeypatch.delenv("HOME")
    assert wux.get_token() is None
    monkeypatch.setattr(wux, "DOMAIN", None)
    assert wux.get_token() is None


def test_write_login_form_and_round_trip(node, domain, data_dir):
    record = {"status": 1, "user_name": "张三😀", "token": "tk", "n": None}
    assert wux.write_login(record) is None
    path = login_file(data_dir, domain)
    text = path.read_bytes().decode("ascii")
    assert text == json.dumps(record)
    assert "\\u5f20\\u4e09\\ud83d\\ude00" in text and not text.endswith("\n")
    assert wux.get_token() == "tk"
    # Only the machine-bound file is written.
    assert os.listdir(data_dir) == [path.name]


def test_write_login_replaces_the_record(node, domain, data_dir):
    wux.write_login({"token": "first", "user_name": "a long name " * 20})
    wux.write_login({"token": "second"})
    assert login_file(data_dir, domain).read_text() == '{"token": "second"}'


def test_write_login_is_private_even_over_an_existing_file(node, domain, data_dir):
    wux.write_login({"token": "a"})
    path = login_file(data_dir, domain)
    assert mode_of(path) == 0o600
    os.chmod(path, 0o644)
    wux.write_login({"token": "b"})
    assert mode_of(path) == 0o600
    assert json.loads(path.read_text()) == {"token": "b"}


def test_write_login_unencodable_record_keeps_the_stored_login(node, domain, data_dir):
    wux.write_login({"token": "kept"})
    with pytest.raises(TypeError):
        wux.write_login({"token": object()})
    circular = {"token": "x"}
    circular["me"] = circular
    with pytest.raises(ValueError):
        wux.write_login(circular)
    assert wux.get_token() == "kept"


def test_write_login_refuses_keyword_and_reports_unusable_folder(node, domain, home):
    with pytest.raises(TypeError):
        wux.write_login(data={"token": "x"})
    (home / ".tavro").write_text("a file where the data folder should be")
    with pytest.raises(NotADirectoryError):
        wux.write_login({"token": "x"})


def test_login_file_names(monkeypatch, data_dir):
    def broken():
        raise RuntimeError
    monkeypatch.setattr(uuid, "getnode", broken)
    monkeypatch.setattr(wux, "DOMAIN", "https://a.invalid")
    wux.write_login({"token": "one"})
    monkeypatch.setattr(wux, "DOMAIN", "https://a.invalid/")
    wux.write_login({"token": "two"})
    assert sorted(os.listdir(data_dir)) == sorted(
        ["." + md5("unknown" + "https://a.invalid"), "." + md5("unknown" + "https://a.invalid/")])
    assert wux.get_token() == "two"
    monkeypatch.setattr(wux, "DOMAIN", "https://a.invalid")
    assert wux.get_token() == "one"


def test_get_json(server, events):
    server.route("GET", "/j", Reply.json({"a": [1, "二"]}, status=500))
    url = server.url + "/j?x=1&y=a%20b"
    assert wux.get_json(url) == {"a": [1, "二"]}
    assert events.output == ""
    assert server.log[-1].target == "/j?x=1&y=a%20b" and server.log[-1].body == b""
    assert wux.get_json(url=url, is_log=True) == {"a": [1, "二"]}
    assert events.output == "('server code ', <Response [500]>, %r)\n" % url


def test_none_is_an_ordinary_argument(server, events, node, domain, data_dir):
    # None goes where any other value goes: into the encoder, the QR code or a truth test.
    wux.write_login(None)
    assert login_file(data_dir, domain).read_text() == "null"
    assert wux.get_token() is None
    wux.draw(None)
    assert events.output == wux.qr_terminal_str("None") + "\n"
    events.clear()
    wux.draw("abc", None)
    assert events.output == wux.qr_terminal_str("abc", 1) + "\n"
    events.clear()
    server.route("GET", "/j", Reply.json([1]))
    assert wux.get_json(server.url + "/j", None) == [1]
    assert events.output == ""
    with pytest.raises(TypeError, match="NoneType"):
        wux.check_dir(None)
    with pytest.raises(TypeError, match="not subscriptable"):
        wux.check_code(None, None)


def test_get_json_errors_reach_the_caller(server):
    import requests
    server.route("GET", "/t", Reply.text("<html>"))
    with pytest.raises(ValueError):
        wux.get_json(server.url + "/t")
    server.close()
    with pytest.raises(requests.ConnectionError):
        wux.get_json(server.url + "/t")


# -- the QR-code login flow ---------------------------------------------------------------

def qr_image(data_dir, domain):
    return data_dir / ("." + md5(MAC + domain) + ".png")


def test_stored_token_returns_second_lookup_without_request(platform, events, monkeypatch):
    calls = []
    monkeypatch.setattr(wux, "get_token", lambda: calls.append(1) or "tok-%d" % len(calls))
    assert wux.login() == "tok-2"
    assert len(calls) == 2
    assert platform.server.log == [] and events.items == []


@pytest.mark.parametrize("stored", [
    {"token": ""},
    {"token": None},
    {"user_name": "no token"},
])
def test_stored_login_without_token_is_no_login(platform, events, stored):
    wux.write_login(stored)
    platform.statuses([CONFIRMED])
    assert wux.login() == CONFIRMED["token"]
    assert platform.code_requests() == 1
    assert wux.get_token() == CONFIRMED["token"]


def test_full_login_on_linux(platform, events, data_dir):
    platform.statuses([{"status": 0}, {"status": None}, {"status": "1"}, {"status": False},
                       CONFIRMED])
    assert wux.login() == CONFIRMED["token"]

    # Terminal text, half a second, picture; one pause of a second after each open reply.
    kinds = [k for k, _ in events.items]
    assert kinds == ["out", "sleep", "show", "sleep", "sleep", "sleep", "sleep", "out"]
    assert [v for k, v in events.items if k == "sleep"] == [0.5, 1, 1, 1, 1]
    terminal = events.items[0][1]
    assert terminal == wux.qr_terminal_str("https://example.invalid/scan?id=7", 1) + "\n"
    assert events.items[-1][1] == "登录成功，尊敬的演示用户 欢迎来到Tavro！\n"
    assert CONFIRMED["token"] not in events.output

    # The picture shown is the QR image file, private to its owner.
    png = qr_image(data_dir, platform.domain)
    assert mode_of(png) == 0o600
    shown = events.items[2][1]
    maker = qrcode.QRCode(version=2, error_correction=qrcode.constants.ERROR_CORRECT_M)
    maker.add_data("https://example.invalid/scan?id=7")
    maker.make(fit=True)
    with Image.open(png) as picture:
        assert picture.format == "PNG"
        assert picture.size == shown.size == ((maker.modules_count + 2) * 8,) * 2
    # The whole confirmed reply is the login record.
    assert login_file(data_dir, platform.domain).read_text() == json.dumps(CONFIRMED)
    assert platform.code_requests() == 1 and len(platform.status_targets()) == 5

    # A second login finds it and asks nothing.
    before = len(platform.server.log)
    events.clear()
    assert wux.login() == CONFIRMED["token"]
    assert len(platform.server.log) == before and events.items == []


@pytest.mark.parametrize("goos", ["Windows", "Darwin", "linux"])
def test_login_elsewhere_prompts_instead_of_terminal_text(platform, events, monkeypatch, home, goos):
    monkeypatch.setattr(wux, "GOOS", goos)
    monkeypatch.setenv("HOMEPATH", str(home))
    platform.statuses([CONFIRMED])
    wux.login()
    assert [k for k, _ in events.items] == ["sleep", "out", "show", "out"]
    assert events.items[0] == ("sleep", 0.5)
    assert events.items[1][1] == "您还没有登录，请扫码屏幕上弹出的二维码。\n"


def test_login_checks_linux_by_substring(platform, events, monkeypatch):
    monkeypatch.setattr(wux, "GOOS", "GNU/Linux-x")
    platform.statuses([CONFIRMED])
    wux.login()
    assert events.items[0][1] == wux.qr_terminal_str("https://example.invalid/scan?id=7") + "\n"


@pytest.mark.parametrize("ticket", ["T-1", "a&status=1 b", "票/?#=+%", "x~._-y"])
def test_status_address_encodes_ticket_and_reads_the_mac_anew(server, monkeypatch, events, ticket):
    # The token lookup, the picture's path and show_image read the MAC string first, then each
    # status request reads it again.
    nodes = [NODE, NODE, NODE, 0xABC, 0x0, NODE]
    calls = []

    def getnode():
        calls.append(1)
        return nodes[min(len(calls), len(nodes)) - 1]
    monkeypatch.setattr(uuid, "getnode", getnode)
    platform = FakeLoginPlatform(server, ticket=ticket)
    monkeypatch.setattr(wux, "DOMAIN", platform.domain)
    monkeypatch.setattr(wux, "GOOS", "Linux")
    platform.statuses([{"status": 0}, {"status": 0}, CONFIRMED])
    wux.login()
    quoted = urllib.parse.quote(ticket, safe="")
    targets = platform.status_targets()
    assert targets == ["/get_status?&ticket=%s&mac=%s" % (quoted, mac)
                       for mac in ["ab-c", "0", MAC]]
    for target in targets:
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
        assert set(query) == {"ticket", "mac"} and query["ticket"] == [ticket]


@pytest.mark.parametrize("status", [1, 1.0, True])
def test_numeric_confirmation(platform, events, status):
    platform.statuses([dict(CONFIRMED, status=status)])
    assert wux.login() == CONFIRMED["token"]


def test_qr_image_is_tightened_when_it_exists(platform, events, data_dir):
    data_dir.mkdir()
    png = qr_image(data_dir, platform.domain)
    png.write_bytes(b"old")
    png.chmod(0o644)
    platform.statuses([CONFIRMED])
    wux.login()
    assert mode_of(png) == 0o600
    with Image.open(png) as picture:
        assert picture.format == "PNG"


@pytest.mark.parametrize("code, statuses, error, picture, record, greeting", [
    ({"ticket": "t"}, [CONFIRMED], KeyError, False, False, False),
    ({"url": "u"}, [CONFIRMED], KeyError, True, False, False),
    ({"url": "u", "ticket": 5}, [CONFIRMED], TypeError, True, False, False),
    ({"url": "u", "ticket": "t"}, [{"state": 1}], KeyError, True, False, False),
    ({"url": "u", "ticket": "t"}, [{"status": 1, "token": "x"}], KeyError, True, True, False),
    ({"url": "u", "ticket": "t"}, [{"status": 1, "user_name": 7, "token": "x"}], TypeError,
     True, True, False),
    ({"url": "u", "ticket": "t"}, [{"status": 1, "user_name": "n"}], KeyError, True, True, True),
])
def test_flow_errors_reach_the_caller(server, monkeypatch, events, data_dir, node, code, statuses,
                                      error, picture, record, greeting):
    platform = FakeLoginPlatform(server, code=code)
    platform.statuses(statuses)
    monkeypatch.setattr(wux, "DOMAIN", platform.domain)
    monkeypatch.setattr(wux, "GOOS", "Darwin")
    with pytest.raises(error):
        wux.login()
    assert qr_image(data_dir, platform.domain).exists() is picture
    assert any(k == "show" for k, _ in events.items) is picture
    assert login_file(data_dir, platform.domain).exists() is record
    assert ("欢迎来到Tavro" in events.output) is greeting


def test_unusable_picture_folder_reaches_the_caller(platform, events, home):
    (home / ".tavro").write_text("a file where the data folder should be")
    with pytest.raises(NotADirectoryError):
        wux.login()
    assert events.items == []


def test_login_takes_no_argument():
    with pytest.raises(TypeError):
        wux.login(1)


def test_draw_prints_terminal_text(events):
    assert wux.draw("abc") is None
    assert events.output == wux.qr_terminal_str("abc", 1) + "\n"
    events.clear()
    wux.draw(str="abc", version=3)
    assert events.output == wux.qr_terminal_str("abc", 3) + "\n"
    assert events.output.count("\n") == 4 * 3 + 17 + 2 + 1


def test_show_image(platform, events, data_dir):
    with pytest.raises(FileNotFoundError):
        wux.show_image()
    data_dir.mkdir(exist_ok=True)
    Image.new("1", (24, 24), 1).save(qr_image(data_dir, platform.domain))
    picture = wux.show_image()
    assert picture.size == (24, 24)
    assert [k for k, _ in events.items] == ["show"]


# -- the window's polling thread (the window itself runs further down) --------------------

class UntouchableWindow:
    """A window the polling thread must never call."""

    def __init__(self):
        self.asked = []

    def __getattr__(self, name):
        self.asked.append(name)
        raise AttributeError(name)


def test_check_code_stores_greets_and_leaves_the_window_to_its_loop(platform, events, data_dir):
    platform.statuses([{"status": 0}, dict(CONFIRMED, user_name="demo")])
    window = UntouchableWindow()
    assert wux.check_code(window=window, data={"ticket": "a b", "url": "ignored"}) is None
    assert [k for k, _ in events.items] == ["sleep", "out"]
    assert events.items[0] == ("sleep", 1)
    assert events.output == "('尊敬的', 'demo', '欢迎来到Tavro！')\n"
    assert json.loads(login_file(data_dir, platform.domain).read_text())["user_name"] == "demo"
    assert all(name.startswith("_") for name in window.asked)
    assert platform.status_targets()[0] == "/get_status?&ticket=a%20b&mac=" + MAC


def test_check_code_error_leaves_no_login(platform, events, data_dir):
    platform.statuses([{"status": 0}, {"nothing": 1}])
    with pytest.raises(KeyError):
        wux.check_code(UntouchableWindow(), {"ticket": "t"})
    assert not login_file(data_dir, platform.domain).exists()


def test_show_code_refuses_keyword_before_printing(events):
    with pytest.raises(TypeError):
        wux.show_code(data={"ticket": "t"})
    assert events.items == []


def test_show_code_picture_size_error_reaches_caller(node, domain, monkeypatch):
    class NoSize:
        def __getitem__(self, index):
            raise IndexError("picture has no size")

    class Widget:
        def __init__(self, *args, **kwargs):
            pass

        def __getattr__(self, name):
            return lambda *args, **kwargs: None

    tkinter = types.ModuleType("tkinter")
    tkinter.Tk = tkinter.Label = Widget
    image_tk = types.ModuleType("PIL.ImageTk")
    image_tk.PhotoImage = lambda picture: object()
    monkeypatch.setitem(sys.modules, "tkinter", tkinter)
    monkeypatch.setitem(sys.modules, "PIL.ImageTk", image_tk)
    monkeypatch.setattr(wux, "Image", types.SimpleNamespace(
        open=lambda path: types.SimpleNamespace(size=NoSize())))
    with pytest.raises(IndexError, match="picture has no size"):
        wux.show_code({"ticket": "t", "url": "u"})


# -- the login window, under a virtual screen ---------------------------------------------

CHILD = os.path.join(os.path.dirname(__file__), "wux_window_child.py")
TK_MISSING = "tkinter is not installed: the login window needs Tk (e.g. Debian's python3-tk)"


# The tests on the virtual screen run on one worker, which starts the module's Xvfb once.
SCREEN = pytest.mark.xdist_group("wux-display")


@pytest.fixture(scope="module")
def display():
    """A virtual screen of our own, on a display number nobody uses."""
    import shutil
    import subprocess

    try:
        import tkinter  # noqa: F401  (the window's child process imports it)
    except ImportError:
        pytest.skip(TK_MISSING)
    if shutil.which("Xvfb") is None:
        pytest.skip("Xvfb is not installed")
    # Xvfb picks a display number nobody holds (other test processes may start theirs at the
    # same time) and writes it once it takes connections.
    import select

    ready, ours = os.pipe()
    try:
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(ours), "-screen", "0", "800x600x24",
                                 "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(ours,))
    finally:
        os.close(ours)
    try:
        with os.fdopen(ready, "rb") as answer:
            said = b""
            while not said.endswith(b"\n") and select.select([answer], [], [], 30)[0]:
                chunk = os.read(answer.fileno(), 16)
                if not chunk:
                    break
                said += chunk
        if not said.strip().isdigit():
            pytest.fail("Xvfb did not start")
        yield ":%d" % int(said)
    finally:
        xvfb.terminate()
        xvfb.wait(timeout=10)


def wait_for(path, limit=20.0):
    deadline = time.monotonic() + limit
    while not path.exists() and time.monotonic() < deadline:
        time.sleep(0.02)
    return path.exists()


def run_window(display, server, node, home, tmp_path, mode, goos, status, *extra):
    import subprocess

    markers = tmp_path / "markers"
    markers.mkdir()
    platform = FakeLoginPlatform(server)
    platform.statuses(lambda request: status(markers))
    env = dict(os.environ, DISPLAY=display, HOMEPATH=str(home))
    done = subprocess.run([sys.executable, CHILD, mode, platform.domain, goos, str(markers), *extra],
                          env=env, capture_output=True, text=True, timeout=30)
    if not (markers / "report.json").exists():
        pytest.fail("the window's child process wrote no report (exit status %s):\n%s"
                    % (done.returncode, done.stderr), pytrace=False)
    report = json.loads((markers / "report.json").read_text())
    return done, report, platform


def confirmed_when(marker):
    """Status replies that wait for the child's marker, then confirm."""
    def status(markers):
        if wait_for(markers / marker):
            return dict(CONFIRMED, user_name="demo")
        return {"status": 0}
    return status


def confirmed_and_closed(done, report, platform, home):
    """The scan was confirmed, the greeting printed, the window closed and the login stored."""
    # The polling thread starts before the event loop, and keeps the process alive.
    assert report["threads"] == [{"target": "check_code", "daemon": False, "loop_running": False}]
    assert done.stdout.splitlines() == [
        "您还没有登录，请扫码屏幕上弹出的二维码",
        "('尊敬的', 'demo', '欢迎来到Tavro！')",
        "returned Tk",
    ]
    record = json.loads(login_file(home / ".tavro", platform.domain).read_text())
    assert record["token"] == CONFIRMED["token"]


@SCREEN
@pytest.mark.parametrize("goos, geometry", [
    ("Windows", "300x300+150+60"),
    ("Linux", "300x300+250+60"),
])
def test_window_closes_itself_on_confirmation(display, server, node, home, tmp_path, goos,
                                              geometry):
    # The fake platform confirms once the child has looked at its window.
    def status(markers):
        ready = (markers / "ready").exists()
        return dict(CONFIRMED, user_name="demo") if ready else {"status": 0}

    done, report, platform = run_window(display, server, node, home, tmp_path, "confirm", goos,
                                        status)
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr
    assert report["title"] == "扫码二维码登录Tavro本地环境"
    assert report["geometry"] == geometry
    assert report["place"] == {"x": "10", "y": "10", "width": "216", "height": "216"}
    assert report["label_at"] == [10, 10]
    assert report["image"] == [216, 216]
    confirmed_and_closed(done, report, platform, home)


@SCREEN
def test_window_closes_itself_in_a_training_script(display, server, node, home, work, tmp_path):
    # A training script loaded tavro.core, which patched the process for gevent: the polling
    # thread's requests and waits run on patched sockets and sleep.
    from tests.core.test_core import write_project

    write_project(work)
    done, report, platform = run_window(display, server, node, home, tmp_path, "confirm", "Linux",
                                        confirmed_when("ready"), "core")
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr and "greenlet" not in done.stderr, done.stderr
    assert report["patched"]
    confirmed_and_closed(done, report, platform, home)


@SCREEN
def test_window_closed_by_hand_lets_the_process_exit(display, server, node, home, tmp_path):
    done, report, platform = run_window(display, server, node, home, tmp_path, "close",
                                        "XWindows", lambda markers: {"status": 0})
    assert done.returncode == 0, done.stderr
    assert report["geometry"] == "300x300+250+60"
    assert done.stdout.splitlines()[-1] == "returned Tk"
    assert not login_file(home / ".tavro", platform.domain).exists()


@SCREEN
def test_confirmation_after_the_window_is_gone_is_still_stored(display, server, node, home,
                                                               tmp_path):
    # The first status request is answered only once the window has been closed by hand.
    done, report, platform = run_window(display, server, node, home, tmp_path, "close", "Linux",
                                        confirmed_when("gone"))
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr
    assert done.stdout.splitlines()[-2:] == ["returned Tk", "('尊敬的', 'demo', '欢迎来到Tavro！')"]
    assert login_file(home / ".tavro", platform.domain).exists()
    assert len(platform.status_targets()) == 1


WINDOW_TESTS = sorted(name for name, test in list(globals().items())
                      if name.startswith("test_") and "display" in inspect.signature(test).parameters)


def test_window_tests_skip_where_tkinter_is_missing(tmp_path):
    # A Python without Tk (Debian's python3 without python3-tk): tkinter fails to import, and the
    # window tests say so, with or without a virtual screen, instead of failing.
    import subprocess
    import xml.etree.ElementTree as ElementTree

    no_tk = tmp_path / "no_tk"
    no_tk.mkdir()
    (no_tk / "tkinter.py").write_text('raise ImportError("No module named \'_tkinter\'")\n')
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    report = tmp_path / "report.xml"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(no_tk)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "--rootdir", root,
         "--junitxml", str(report)] + ["tests/utils/test_wux.py::" + name for name in WINDOW_TESTS],
        cwd=root, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    cases = ElementTree.parse(str(report)).getroot().iter("testcase")
    outcomes = {case.get("name"): [(part.tag, part.get("message")) for part in case] for case in cases}
    assert WINDOW_TESTS and len(outcomes) >= len(WINDOW_TESTS), outcomes
    assert all(parts == [("skipped", TK_MISSING)] for parts in outcomes.values()), outcomes
