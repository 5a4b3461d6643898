import json
import os
import types

import pytest
import requests

import tavro.rilm as rilm
from tavro.rilm import Helper
from tests.fakes.http import Reply
from tests.fakes.platform import FakePlatform, csv_text, zip_bytes

OFFLINE = "网络无法访问，使用本地现有数据。"

APP_JSON = {
    "name": "demo",
    "data": {"source": [{"id": "old", "name": "旧数据", "source": "s", "extra": 1}]},
    "model": {"x": 1},
}


@pytest.fixture
def platform(server, monkeypatch):
    p = FakePlatform(server)
    monkeypatch.setattr(rilm, "WEB_DOMAIN", p.url)
    return p


def write_app_json(work, value=APP_JSON):
    text = value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)
    (work / "app.json").write_text(text, encoding="utf-8")


def read_app_json(work):
    return json.loads((work / "app.json").read_text(encoding="utf-8"))


def dataset(platform, dataset_id, name="digits", public=10, members=None, archive=None):
    """Script a dataset: its description and its zip archive; returns the description."""
    archive = archive or dataset_id.replace(" ", "_") + ".zip"
    members = members or {"train.csv": csv_text(["a", "b"], [[1, 2], [3, 4]])}
    url = platform.archive(archive, zip_bytes(members))
    description = {"id": dataset_id, "name": name, "source": "https://site.example/d/" + dataset_id,
                   "data_url": url, "public": public, "size": 123}
    platform.describe(dataset_id, description)
    return description


def summary(name, folder, public, source):
    return "\n".join([
        str((name, "数据已经下载到", folder, "文件夹中。")),
        str(("本地训练提供", public, "的数据，线上训练会提供全量数据。")),
        str(("数据集详细信息请访问:", source)),
    ])


def test_download_from_ids_fetches_prints_and_records(work, platform, capsys):
    write_app_json(work)
    d1 = dataset(platform, "x1", name="digits", public=10)
    d2 = dataset(platform, "x2", name="猫", public=30)
    helper = Helper()
    assert helper.download_from_ids("x1", "x2", log=False) is None
    assert capsys.readouterr().out == ""
    for d in (d1, d2):
        assert (work / "data" / "input" / d["id"] / "train.csv").read_text().startswith("a,b")
    app = read_app_json(work)
    assert app["data"]["source"] == [{"id": d["id"], "name": d["name"], "source": d["source"]}
                                     for d in (d1, d2)]
    assert list(app["data"]["source"][0]) == ["id", "name", "source"]
    assert app["name"] == "demo" and app["model"] == {"x": 1}


def test_summary_lines(work, platform, capsys):
    write_app_json(work)
    d = dataset(platform, "x1", name="digits", public=30)
    described = Helper().download_id("x1", True)
    assert described == d
    out = capsys.readouterr().out
    folder = os.path.join(".", "data", "input", "x1")
    assert summary("digits", folder, "30%", d["source"]) in out
    assert out.endswith(summary("digits", folder, "30%", d["source"]) + "\n")
    assert "x1.zip" in out   # the download's own size line / progress bar


def test_data_url_is_percent_decoded(work, platform):
    write_app_json(work)
    url = platform.archive("a+b.zip", zip_bytes({"f.csv": "a\n1\n"}))
    platform.describe("p1", {"id": "p1", "name": "n", "source": "s", "public": 5,
                             "data_url": url.replace("a+b.zip", "a%2Bb.zip")})
    Helper().download_id("p1", False)
    assert platform.server.hits("/files/a+b.zip") == 1
    assert (work / "data" / "input" / "p1" / "f.csv").exists()


def test_no_ids_writes_empty_list(work, platform):
    write_app_json(work)
    Helper().download_from_ids()
    assert read_app_json(work)["data"]["source"] == []
    assert platform.server.log == []


def test_without_data_section_nothing_recorded(work, platform):
    write_app_json(work, {"name": "demo"})
    before = (work / "app.json").read_bytes()
    dataset(platform, "x1")
    Helper().download_from_ids("x1", log=False)
    assert (work / "data" / "input" / "x1" / "train.csv").exists()
    assert (work / "app.json").read_bytes() == before


def test_log_is_keyword_only(work, platform):
    write_app_json(work)
    dataset(platform, "x1")
    dataset(platform, "x2")
    before = (work / "app.json").read_bytes()
    with pytest.raises(TypeError):
        Helper().download_from_ids("x1", "x2", False)
    assert (work / "app.json").read_bytes() == before


def test_connection_failure_on_second_of_three(work, platform, capsys):
    write_app_json(work)
    before = (work / "app.json").read_bytes()
    d1 = dataset(platform, "x1")
    platform.describe("x2", reply=Reply(drop=True))
    dataset(platform, "x3")
    Helper().download_from_ids("x1", "x2", "x3")
    out = capsys.readouterr().out
    assert summary("digits", os.path.join(".", "data", "input", "x1"), "10%", d1["source"]) in out
    assert out.endswith(OFFLINE + "\n")
    assert (work / "data" / "input" / "x1" / "train.csv").exists()
    assert platform.server.hits(platform.description_path("x3")) == 0
    assert (work / "app.json").read_bytes() == before


def test_failed_archive_is_not_reported_or_recorded(work, platform, capsys):
    write_app_json(work)
    before = (work / "app.json").read_bytes()
    platform.describe("x1", {"id": "x1", "name": "digits", "source": "s", "public": 10,
                             "data_url": platform.unreachable("/files/x1.zip")})
    Helper().download_from_ids("x1")
    out = capsys.readouterr().out
    assert out == OFFLINE + "\n"
    assert (work / "app.json").read_bytes() == before
    with pytest.raises(requests.exceptions.ConnectionError):
        Helper().download_id("x1", False)


@pytest.mark.parametrize("data_url,local,arrived", [
    ("/files/d.zip", None, True),          # unpacked into the dataset folder
    ("/files/d.zip?sig=1", None, True),
    ("/files/d.csv", None, True),          # a plain file, fetched into the download cache
    ("/files/gone.zip", None, False),      # the archive request gets no reply
    ("here.csv", "here.csv", True),        # a local name, present
    ("here.csv", None, False),             # a local name, missing
])
def test_what_counts_as_downloaded(work, platform, capsys, data_url, local, arrived):
    write_app_json(work)
    before = (work / "app.json").read_bytes()
    platform.server.route("GET", "/files/d.zip", Reply(body=zip_bytes({"t.csv": "a\n1\n"})))
    platform.server.route("GET", "/files/d.csv", Reply(body=b"a\n1\n"))
    platform.unreachable("/files/gone.zip")
    if local:
        (work / "data" / "input" / "x1").mkdir(parents=True)
        (work / "data" / "input" / "x1" / local).write_text("a\n1\n")
    url = platform.url + data_url if data_url.startswith("/") else data_url
    platform.describe("x1", {"id": "x1", "name": "n", "source": "s", "public": 1,
                             "data_url": url})
    Helper().download_from_ids("x1", log=False)
    out = capsys.readouterr().out
    if arrived:
        assert out == ""
        assert read_app_json(work)["data"]["source"] == [{"id": "x1", "name": "n", "source": "s"}]
    else:
        assert out == OFFLINE + "\n"
        assert (work / "app.json").read_bytes() == before


def test_requests_is_the_module_global(work, monkeypatch):
    write_app_json(work)
    seen = []

    class Reply_:
        def json(self):
            return {"via": "module global"}

    fake = types.SimpleNamespace(get=lambda url: seen.append(url) or Reply_(),
                                 exceptions=requests.exceptions)
    monkeypatch.setattr(rilm, "requests", fake)
    assert Helper().get_json("http://127.0.0.1:9/x") == {"via": "module global"}
    assert seen == ["http://127.0.0.1:9/x"]


@pytest.mark.parametrize("bad_id", ["../x", "a/b", "..", "a\\b", "/abs", "x/../../y", "..hidden"])
def test_dataset_id_with_path_parts_is_refused(work, platform, bad_id):
    write_app_json(work)
    before = (work / "app.json").read_bytes()
    with pytest.raises(ValueError, match="dataset id"):
        Helper().download_from_ids(bad_id)
    assert platform.server.log == []
    assert (work / "app.json").read_bytes() == before
    assert not (work / "data").exists()


@pytest.mark.parametrize("bad_id", [7, None, b"x1"])
def test_dataset_id_must_be_text(work, platform, bad_id):
    write_app_json(work)
    with pytest.raises(TypeError):
        Helper().download_id(bad_id, False)
    assert platform.server.log == []


def test_dataset_id_is_percent_encoded(work, platform):
    write_app_json(work)
    odd = "a b?c#d%e"
    dataset(platform, odd, archive="odd.zip")
    Helper().download_from_ids(odd, log=False)
    (request,) = platform.server.requests(platform.description_path(odd))
    assert request.target == "/data/a%20b%3Fc%23d%25e"
    assert (work / "data" / "input" / odd / "train.csv").exists()


def test_reply_without_data_or_keys_leaves_app_json(work, platform):
    write_app_json(work)
    before = (work / "app.json").read_bytes()
    platform.describe("x1", reply=Reply.json({"code": 404, "message": "no"}, status=404))
    with pytest.raises(KeyError):
        Helper().download_from_ids("x1")
    platform.describe("x2", {"id": "x2", "name": "n"})
    with pytest.raises(KeyError):
        Helper().download_from_ids("x2")
    assert (work / "app.json").read_bytes() == before


def test_download_from_json_keeps_entries_with_three_keys(work, platform, capsys):
    write_app_json(work, {"data": {"source": [
        {"extra": 1, "source": "mine", "name": "本地名", "id": "x1"},
        {"id": "x2", "name": "n2", "source": "s2"},
    ]}})
    dataset(platform, "x1", name="platform name")
    dataset(platform, "x2")
    assert Helper().download_from_json(False) is None
    assert capsys.readouterr().out == ""
    assert read_app_json(work)["data"]["source"] == [
        {"id": "x1", "name": "本地名", "source": "mine"},
        {"id": "x2", "name": "n2", "source": "s2"},
    ]
    assert (work / "data" / "input" / "x2" / "train.csv").exists()


def test_download_from_json_offline(work, platform, capsys):
    write_app_json(work)
    before = (work / "app.json").read_bytes()
    platform.describe("old", reply=Reply(drop=True))
    Helper().download_from_json(log=True)
    assert capsys.readouterr().out == OFFLINE + "\n"
    assert (work / "app.json").read_bytes() == before


@pytest.mark.parametrize("content,error", [
    ("{not json", None),             # read as an empty mapping: nothing to do
    ('{"name": "demo"}', TypeError),  # no data section: the first key is taken as an entry
])
def test_download_from_json_on_odd_app_json(work, platform, capsys, content, error):
    write_app_json(work, content)
    before = (work / "app.json").read_bytes()
    if error is None:
        assert Helper().download_from_json() is None
    else:
        with pytest.raises(error):
            Helper().download_from_json()
    assert platform.server.log == []
    assert (work / "app.json").read_bytes() == before


def test_helper_needs_app_json(work):
    with pytest.raises(FileNotFoundError):
        Helper()


def test_get_json_any_status(work, platform):
    write_app_json(work)
    platform.server.route("GET", "/anything", Reply.json({"ok": [1]}, status=500))
    assert Helper().get_json(platform.url + "/anything") == {"ok": [1]}


def test_class_shape(work):
    write_app_json(work)
    helper = Helper()
    assert vars(helper) == {"helper": helper.helper}
    assert type(helper.helper).__name__ == "JsonHelper"
    inner = Helper.DataHelper()
    assert type(inner.helper).__name__ == "JsonHelper"
    assert "下载想要使用的数据，会下载到data/input/id/下面，数据下载成功之后会更新项目json" in \
        Helper.download_from_ids.__doc__
    assert "下载app.json文件中，所有data下的数据" in Helper.download_from_json.__doc__
    assert rilm.DATA_PATH == os.path.join(os.curdir, "data", "input")
