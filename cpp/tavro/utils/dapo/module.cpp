// tavro.utils.dapo: QR codes as pictures (saved or shown in the system image viewer) and as
// terminal text made of ANSI colour cells. Every argument accepts None (`.none()`): the QR
// library encodes it as its text, and a version of None means the smallest that fits.
#include <tavro/common/module.hpp>
#include <nanobind/nanobind.h>

#include <tavro/common/pyutil.hpp>

namespace nb = nanobind;
using namespace nb::literals;
using tavro::common::lookup;
using tavro::common::truthy;

namespace {

// Save the picture to `save_path` when that is true, otherwise show it. A failed save is
// not turned into a show.
void save_or_show(nb::handle image, nb::handle save_path) {
    // An empty path counts as no path: both None and "" open the viewer instead of saving.
    if (truthy(save_path))
        image.attr("save")(save_path);
    else
        image.attr("show")();
}

// `version` is a lower bound, since `render` fits the code upwards from it. The picture side is
// (17 + 4 * version + 2 * border) * box_size pixels: version 2 with border 1 and box 8 gives (25 +
// 2) * 8 = 216.
nb::object make_maker(int version, const char *level, int box_size, int border) {
    nb::object qrcode = nb::module_::import_("qrcode");
    nb::object correction = qrcode.attr("constants").attr(level);
    return qrcode.attr("QRCode")("version"_a = version, "error_correction"_a = correction,
                                 "box_size"_a = box_size, "border"_a = border);
}

nb::object render(nb::handle maker, nb::handle content) {
    maker.attr("add_data")("data"_a = content);
    // With `fit`, content too long for the starting version moves the code to a larger one, so the
    // picture's size depends on the content.
    maker.attr("make")("fit"_a = true);
    return maker.attr("make_image")("fill_color"_a = "black", "back_color"_a = "white");
}

void make_qr_code(nb::handle content, nb::handle save_path) {
    nb::object maker = make_maker(2, "ERROR_CORRECT_M", 8, 1);
    save_or_show(render(maker, content), save_path);
}

void make_qr_code_with_icon(nb::handle content, nb::handle icon_path, nb::handle save_path) {
    // The icon path is tested before any encoding, so a missing icon ends the call with nothing
    // saved or shown.
    if (!truthy(lookup("os.path", "exists")(icon_path))) {
        nb::object exc = nb::handle(PyExc_FileExistsError)(icon_path);
        PyErr_SetObject(PyExc_FileExistsError, exc.ptr());
        throw nb::python_error();
    }
    // The highest correction level is needed because the icon hides modules: it covers a quarter
    // of each side, one sixteenth of the area, which the reader must recover.
    nb::object maker = make_maker(4, "ERROR_CORRECT_H", 8, 1);
    nb::object picture = render(maker, content).attr("convert")("RGBA");

    nb::object image_mod = nb::module_::import_("PIL.Image");
    nb::object icon = image_mod.attr("open")(icon_path);
    nb::object size = picture.attr("size");
    nb::object w = size[0], h = size[1];
    nb::object four = nb::int_(4), eight = nb::int_(8), three = nb::int_(3);

    // Lanczos resampling, under its old name where the imaging library still has it.
    nb::object filter = nb::getattr(image_mod, "ANTIALIAS", nb::none());
    if (filter.is_none())
        filter = image_mod.attr("LANCZOS");
    // Sizes come from the finished picture, so they hold for any version. At version 4 the side is
    // (33 + 2) * 8 = 280: the icon becomes 70 wide and starts at 105, leaving 105 on the far side.
    // Floor division keeps the integers that imaging calls need. An icon that is not square is
    // stretched.
    icon = icon.attr("resize")(nb::make_tuple(w.floor_div(four), h.floor_div(four)), filter);
    // No mask is passed, so the icon's pixels replace those below, transparent ones included.
    picture.attr("paste")(icon, nb::make_tuple((w * three).floor_div(eight),
                                               (h * three).floor_div(eight)));
    save_or_show(picture, save_path);
}

void make_qr_code_easy(nb::handle content, nb::handle save_path) {
    // The library chooses the smallest version that fits, with its own box size and border, so
    // sizes differ from `make_qr_code`.
    nb::object picture = nb::module_::import_("qrcode").attr("make")("data"_a = content);
    save_or_show(picture, save_path);
}

nb::object qr_terminal_str(nb::handle text, nb::handle version) {
    nb::object maker = nb::module_::import_("qrcode").attr("QRCode")(version);
    maker.attr("add_data")(text);
    maker.attr("make")();
    // Read only after `make`, which may have raised the version; the count fixes both loops below.
    Py_ssize_t n = nb::cast<Py_ssize_t>(maker.attr("modules_count"));
    if (n < 0)
        tavro::common::raise(PyExc_ValueError, "negative module count");
    nb::object modules = maker.attr("modules");

    // The cells as the module holds them now, so a replaced constant is obeyed.
    nb::object self = tavro::common::own_module();
    nb::object black = self.attr("black_block");
    nb::object white = self.attr("white_block");
    nb::object line_end = self.attr("new_line");

    nb::list parts;
    // One white cell on each side gives n + 2 cells a row: version 1 has 21 modules, hence 23 rows
    // of 23 cells.
    auto border_row = [&] {
        for (Py_ssize_t i = 0; i < n + 2; ++i)
            parts.append(white);
        parts.append(line_end);
    };
    border_row();
    for (Py_ssize_t r = 0; r < n; ++r) {
        nb::object row = modules[nb::int_(r)];
        parts.append(white);
        for (Py_ssize_t c = 0; c < n; ++c)
            parts.append(truthy(row[nb::int_(c)]) ? black : white);
        parts.append(white);
        parts.append(line_end);
    }
    border_row();
    // `join` accepts only text, so a replaced cell constant must be a str.
    return nb::str("").attr("join")(parts);
}

}  // namespace

TAVRO_MODULE(dapo, m) {
    m.doc() = "QR codes as pictures and as terminal text.";
    m.attr("os") = nb::module_::import_("os");
    // Importing here makes a missing library fail at load. The functions import these libraries
    // again by name, so rebinding `Image` or `qrcode` on this module does not redirect them.
    m.attr("Image") = nb::module_::import_("PIL.Image");
    m.attr("qrcode") = nb::module_::import_("qrcode");

    // Each cell is two spaces on a coloured background, roughly square in a terminal. `new_line`
    // resets the colour before the break, so the background does not run on.
    m.attr("black_block") = nb::str("\x1b[0;37;40m  ");
    m.attr("white_block") = nb::str("\x1b[0;37;47m  ");
    m.attr("new_line") = nb::str("\x1b[0m\n");

    m.def("make_qr_code", &make_qr_code, nb::arg("content").none(), "save_path"_a = nb::none(),
          "Write the QR picture of `content` to `save_path`, or show it when no path is given.");
    m.def("make_qr_code_with_icon", &make_qr_code_with_icon, nb::arg("content").none(),
          nb::arg("icon_path").none(),
          "save_path"_a = nb::none(),
          "As make_qr_code, with the picture at `icon_path` pasted into the centre.");
    m.def("make_qr_code_easy", &make_qr_code_easy, nb::arg("content").none(),
          "save_path"_a = nb::none(),
          "As make_qr_code, with the QR library's default settings.");
    m.def("qr_terminal_str", &qr_terminal_str, nb::arg("str").none(), nb::arg("version").none() = 1,
          "The QR code of `str` as terminal text, made from QR version `version` up.");
}
