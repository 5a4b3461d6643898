"""QR pictures and terminal QR text."""

import os

import pytest
import qrcode
from PIL import Image, ImageShow

from tavro.utils import dapo

BLACK = "\x1b[0;37;40m  "
WHITE = "\x1b[0;37;47m  "
END = "\x1b[0m\n"


def library_matrix(text, version=1, level=qrcode.constants.ERROR_CORRECT_M):
    """The QR library's own module matrix for `text`, fitted from `version` up."""
    maker = qrcode.QRCode(version=version, error_correction=level)
    maker.add_data(text)
    maker.make(fit=True)
    return [[bool(v) for v in row] for row in maker.modules]


def decode_terminal(text, black=BLACK, white=WHITE, end=END):
    """Reads terminal QR text back into rows of dark (True) / light (False) cells."""
    assert text.endswith(end)
    rows = []
    for line in text[: -len(end)].split(end):
        cells = [line[i:i + len(black)] for i in range(0, len(line), len(black))]
        assert all(c in (black, white) for c in cells), "unexpected cell"
        rows.append([c == black for c in cells])
    return rows


def picture_matrix(picture, box, border):
    """Dark (True) / light (False) modules read at the centre of each module of a picture."""
    gray = picture.convert("L")
    n = gray.size[0] // box - 2 * border
    return [[gray.getpixel(((border + c) * box + box // 2, (border + r) * box + box // 2)) < 128
             for c in range(n)] for r in range(n)]


@pytest.fixture
def shown(monkeypatch):
    """The pictures handed to the system image viewer."""
    pictures = []

    def show(image, title=None, **options):
        pictures.append(image.copy())
        return True

    monkeypatch.setattr(ImageShow, "show", show)
    return pictures


# -- terminal text ------------------------------------------------------------------------

@pytest.mark.parametrize("text, version, lines", [
    ("a", 1, 23),
    ("abc", 3, 31),
    ("x" * 20, 1, 27),          # does not fit version 1: grows to version 2
    ("https://example.invalid/login?ticket=abc&x=1", 2, None),
    ("登录", 1, None),
])
def test_terminal_text_decodes_to_the_library_matrix(text, version, lines):
    out = dapo.qr_terminal_str(text, version)
    rows = decode_terminal(out)
    n = len(rows) - 2
    if lines is not None:
        assert len(rows) == lines
    assert len(out) == (n + 2) * (12 * (n + 2) + 5)
    # A one-cell light border on every side.
    assert rows[0] == [False] * (n + 2) and rows[-1] == [False] * (n + 2)
    assert all(len(r) == n + 2 and not r[0] and not r[-1] for r in rows)
    inner = [r[1:-1] for r in rows[1:-1]]
    assert inner == library_matrix(text, version)


def test_terminal_text_keywords_and_default_version():
    assert dapo.qr_terminal_str(str="a") == dapo.qr_terminal_str("a", 1)
    assert len(dapo.qr_terminal_str("a", version=1).splitlines()) == 23


def test_none_goes_to_the_encoder(work):
    # The encoder writes None as its text, and a version of None means the smallest that fits.
    rows = decode_terminal(dapo.qr_terminal_str(None))
    assert [r[1:-1] for r in rows[1:-1]] == library_matrix("None")
    rows = decode_terminal(dapo.qr_terminal_str("x" * 20, None))
    assert [r[1:-1] for r in rows[1:-1]] == library_matrix("x" * 20, None)
    dapo.make_qr_code(None, str(work / "none.png"))
    with Image.open(work / "none.png") as picture:
        assert picture_matrix(picture, 8, 1) == library_matrix("None", 2)


def test_terminal_text_constants():
    assert (dapo.black_block, dapo.white_block, dapo.new_line) == (BLACK, WHITE, END)
    assert (len(BLACK), len(WHITE), len(END)) == (12, 12, 5)


def test_terminal_text_uses_replaced_constants(monkeypatch):
    monkeypatch.setattr(dapo, "black_block", "##")
    monkeypatch.setattr(dapo, "white_block", "..")
    monkeypatch.setattr(dapo, "new_line", "|\n")
    rows = decode_terminal(dapo.qr_terminal_str("a"), black="##", white="..", end="|\n")
    assert [r[1:-1] for r in rows[1:-1]] == library_matrix("a")


@pytest.mark.parametrize("text, version, error", [
    ("x" * 8000, 1, (ValueError, qrcode.exceptions.DataOverflowError)),  # beyond version 40
    ("a", 41, ValueError),
    ("a", 0, ValueError),
])
def test_terminal_text_encoder_errors_reach_the_caller(text, version, error):
    with pytest.raises(error):
        dapo.qr_terminal_str(text, version)


# -- pictures -----------------------------------------------------------------------------

def test_make_qr_code_saves_png_of_the_matrix(work, shown):
    path = work / "code.png"
    assert dapo.make_qr_code("hello", str(path)) is None
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    with Image.open(path) as picture:
        assert picture.size == (216, 216)
        assert picture.mode == "1"
        assert picture_matrix(picture, 8, 1) == library_matrix("hello", 2)
        # The one-module border is light.
        assert picture.convert("L").getpixel((3, 3)) == 255
    assert shown == []


def test_make_qr_code_grows_with_the_text(work):
    text = "https://example.invalid/" + "q" * 60
    dapo.make_qr_code(content=text, save_path=str(work / "big.png"))
    expected = library_matrix(text, 2)
    with Image.open(work / "big.png") as picture:
        assert picture.size[0] == (len(expected) + 2) * 8 > 216
        assert picture_matrix(picture, 8, 1) == expected


@pytest.mark.parametrize("function, args, box, border, version", [
    (dapo.make_qr_code, (), 8, 1, 2),
    (dapo.make_qr_code, ("",), 8, 1, 2),
    (dapo.make_qr_code, (None,), 8, 1, 2),
    (dapo.make_qr_code_easy, (), 10, 4, 1),
    (dapo.make_qr_code_easy, ("",), 10, 4, 1),
])
def test_without_save_path_the_picture_is_shown_not_written(work, shown, function, args, box,
                                                            border, version):
    function("hi", *args)
    assert os.listdir(work) == []
    assert len(shown) == 1
    assert picture_matrix(shown[0], box, border) == library_matrix("hi", version)


def test_make_qr_code_easy_uses_library_defaults(work):
    dapo.make_qr_code_easy("hello", str(work / "easy.png"))
    expected = library_matrix("hello", 1)
    with Image.open(work / "easy.png") as picture:
        assert picture.size == ((len(expected) + 8) * 10,) * 2
        assert picture_matrix(picture, 10, 4) == expected


def test_save_errors_reach_the_caller_and_nothing_is_shown(work, shown):
    with pytest.raises(OSError):
        dapo.make_qr_code("hi", str(work / "missing" / "code.png"))
    assert shown == []


# -- picture with icon --------------------------------------------------------------------

@pytest.fixture
def icon(work):
    path = work / "icon.png"
    Image.new("RGBA", (50, 40), (255, 0, 0, 128)).save(path)
    return path


def test_icon_is_pasted_in_the_centre(work, icon, shown):
    out = work / "with_icon.png"
    dapo.make_qr_code_with_icon("hi", str(icon), str(out))
    expected = library_matrix("hi", 4, qrcode.constants.ERROR_CORRECT_H)
    with Image.open(out) as picture:
        assert picture.size == (280, 280)
        assert picture.mode == "RGBA"
        # The centre square holds the icon, alpha included (pasted without a mask).
        for xy in [(105, 105), (174, 174), (140, 140), (105, 174)]:
            assert picture.getpixel(xy) == (255, 0, 0, 128)
        for xy in [(104, 104), (175, 175)]:
            assert picture.getpixel(xy) != (255, 0, 0, 128)
        # Modules clear of the icon are the library's.
        gray = picture.convert("L")
        for r, c in [(0, 0), (5, 30), (30, 5), (32, 32), (20, 2), (2, 20)]:
            dark = gray.getpixel(((1 + c) * 8 + 4, (1 + r) * 8 + 4)) < 128
            assert dark == expected[r][c]
    assert shown == []


def test_icon_picture_is_shown_without_save_path(work, icon, shown):
    dapo.make_qr_code_with_icon("hi", str(icon))
    assert sorted(os.listdir(work)) == ["icon.png"]
    assert len(shown) == 1 and shown[0].size == (280, 280) and shown[0].mode == "RGBA"


def test_missing_icon_raises_file_exists_error_with_the_path(work, shown):
    missing = str(work / "nope.png")
    with pytest.raises(FileExistsError) as info:
        dapo.make_qr_code_with_icon("hi", missing, str(work / "out.png"))
    assert info.value.args == (missing,)
    assert os.listdir(work) == [] and shown == []


def test_folder_as_icon_passes_the_test_and_fails_to_open(work, shown):
    folder = work / "folder"
    folder.mkdir()
    with pytest.raises(OSError) as info:
        dapo.make_qr_code_with_icon("hi", str(folder), str(work / "out.png"))
    assert not isinstance(info.value, FileExistsError)
    assert not (work / "out.png").exists() and shown == []
