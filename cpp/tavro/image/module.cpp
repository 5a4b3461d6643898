// tavro.image: a small image augmentation generator for Lib.image_aug.
//
// ImageDataGenerator(..., source=<data source>) accepts the usual augmentation keywords.
// flow_from_dataframe(target_size=(h, w), batch_size=1, seed=None, x_col=None) returns an
// iterator; each next() takes the next row of the source's training table (cycling over the rows
// present when the flow was made), opens the image that the row's image column names (absolute,
// relative to the CSV's folder, or relative to the current folder), resizes it to target_size,
// augments it, saves the copy beside the original as "<name>_aug<k><ext>", appends a copy of the
// row naming the new file to the training CSV (source.get_t()) and reloads the source.
//
// Honoured: rotation_range (degrees), width_shift_range and height_shift_range (a fraction of
// the size below 1, pixels from 1 up), shear_range (degrees), zoom_range (a number z for
// [1 - z, 1 + z] or a pair [low, high]), horizontal_flip and vertical_flip (each with even
// odds), brightness_range (a pair of factors), channel_shift_range, fill_mode ("nearest",
// "reflect", "wrap", "constant") with cval, and interpolation_order (0 nearest, otherwise
// bilinear). Accepted without effect on the saved copies: featurewise_center, samplewise_center,
// featurewise_std_normalization, samplewise_std_normalization, zca_whitening, zca_epsilon,
// rescale, preprocessing_function, validation_split and aug_label. The random draws come from
// numpy's RandomState seeded with `seed`.
#include <tavro/common/module.hpp>
#include <nanobind/stl/string.h>
#include <tavro/common/pyclass.hpp>
#include <tavro/common/pyutil.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

namespace nb = nanobind;
using tavro::common::lookup;
using tavro::common::PyClass;
using tavro::common::truthy;

namespace {


// Lower case and with the dot, since is_image_name compares them with the end of a lowercased
// name.
const char *kImageExtensions[] = {".png", ".jpg", ".jpeg", ".bmp", ".gif", ".tif", ".tiff", ".webp"};

// The keys double as the list of accepted keywords: the constructor rejects a name that is missing
// here, and augment reads its settings by subscript, so a key dropped here raises KeyError there.
// Each call builds a new dict, so generators do not share settings.
nb::object generator_defaults() {
    nb::dict d;
    d["featurewise_center"] = false;
    d["samplewise_center"] = false;
    d["featurewise_std_normalization"] = false;
    d["samplewise_std_normalization"] = false;
    d["zca_whitening"] = false;
    d["zca_epsilon"] = 1e-06;
    d["rotation_range"] = 0;
    d["width_shift_range"] = 0.0;
    d["height_shift_range"] = 0.0;
    d["brightness_range"] = nb::none();
    d["shear_range"] = 0.0;
    d["zoom_range"] = 0.0;
    d["channel_shift_range"] = 0.0;
    d["fill_mode"] = "nearest";
    d["cval"] = 0.0;
    d["horizontal_flip"] = false;
    d["vertical_flip"] = false;
    d["rescale"] = nb::none();
    d["preprocessing_function"] = nb::none();
    d["validation_split"] = 0.0;
    d["interpolation_order"] = 1;
    d["aug_label"] = false;
    d["source"] = nb::none();
    return d;
}

// Goes through Python's float(), so ints, numpy scalars and numeric strings are accepted, and a
// value that float() rejects raises.
double as_double(nb::handle v) { return nb::cast<double>(nb::float_(v)); }

// Judges the name alone, without looking for the file. An empty CSV cell, which pandas reads as a
// float NaN, is no str and gives false.
bool is_image_name(nb::handle value) {
    if (!PyUnicode_Check(value.ptr()))
        return false;
    std::string s = tavro::common::utf8(value);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // the bytes of non-ASCII letters can be where char is signed.
    for (auto &c : s)
        c = (char) std::tolower((unsigned char) c);
    for (const char *ext : kImageExtensions) {
        std::string e(ext);
        // Strictly longer, so a bare ".png" is not an image name, while "cat.PNG", lowercased to
        // "cat.png", matches on its last four characters.
        if (s.size() > e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0)
            return true;
    }
    return false;
}

double uniform(nb::handle rng, double low, double high) {
    return nb::cast<double>(rng.attr("uniform")(low, high));
}

// The affine map from output pixel (x, y) to input pixel, about the image centre.
struct Affine {
    // x_in = a*x + b*y + c and y_in = d*x + e*y + f; the defaults leave a point where it is.
    // Pillow's AFFINE transform takes its six numbers in this same order.
    double a = 1, b = 0, c = 0, d = 0, e = 1, f = 0;
};

// m = m * n (3x3 with last row 0 0 1).
void compose(Affine &m, const Affine &n) {
    // Built aside because the later sums still need the old values of m. n acts on the point
    // first: with m a shift of 10 in x and n a scaling by 2, a becomes 2 and c stays 10, so x goes
    // to 2x + 10.
    Affine r;
    r.a = m.a * n.a + m.b * n.d;
    r.b = m.a * n.b + m.b * n.e;
    r.c = m.a * n.c + m.b * n.f + m.c;
    r.d = m.d * n.a + m.e * n.d;
    r.e = m.d * n.b + m.e * n.e;
    r.f = m.d * n.c + m.e * n.f + m.f;
    m = r;
}

// The geometric changes are gathered into one map and sampled once; flips, brightness and channel
// shift follow. Draws are taken in a fixed order and a setting left neutral takes none, so under
// one seed, turning a setting on changes the values that later steps get.
nb::object augment(nb::handle settings, nb::handle rng, nb::object img) {
    nb::object numpy = nb::module_::import_("numpy");
    nb::object Image = nb::module_::import_("PIL.Image");
    const double pi = 3.14159265358979323846;
    // `w, h = img.size`, unpacked as Python unpacks (a replaced image may answer anything).
    auto [width, height] = tavro::common::unpack_two(nb::object(img.attr("size")));
    double w = as_double(width), h = as_double(height);

    // These values change nothing, and the test before the padding compares against them exactly.
    double theta = 0, tx = 0, ty = 0, shear = 0, zx = 1, zy = 1;
    double rotation = as_double(settings["rotation_range"]);
    if (rotation != 0)
        theta = uniform(rng, -rotation, rotation) * pi / 180.0;
    double wsr = as_double(settings["width_shift_range"]);
    // Below 1 the range is a share of the width, otherwise it is pixels: 0.2 on a width of 200
    // draws from -40 to 40, 5 draws from -5 to 5, and 1 means one pixel, not the whole width.
    if (wsr != 0)
        tx = uniform(rng, -wsr, wsr) * (std::fabs(wsr) < 1 ? w : 1.0);
    double hsr = as_double(settings["height_shift_range"]);
    if (hsr != 0)
        ty = uniform(rng, -hsr, hsr) * (std::fabs(hsr) < 1 ? h : 1.0);
    double shear_range = as_double(settings["shear_range"]);
    if (shear_range != 0)
        shear = uniform(rng, -shear_range, shear_range) * pi / 180.0;
    nb::object zoom = settings["zoom_range"];
    double zlow, zhigh;
    // A numpy array passes PyNumber_Check too, so the sequence test sends it to the pair branch. A
    // plain 0.2 gives the range 0.8 to 1.2.
    if (PyNumber_Check(zoom.ptr()) && !PySequence_Check(zoom.ptr())) {
        double z = as_double(zoom);
        zlow = 1 - z;
        zhigh = 1 + z;
    } else {
        zlow = as_double(zoom[0]);
        zhigh = as_double(zoom[1]);
    }
    // The default of 0.0 gives 1 and 1 and takes no draws. The axes are drawn apart, so
    // proportions may change. The factor turns output distances into input ones: with 2, a pixel
    // 10 from the centre reads the one 20 from it, and the picture looks smaller.
    if (!(zlow == 1 && zhigh == 1)) {
        zx = uniform(rng, zlow, zhigh);
        zy = uniform(rng, zlow, zhigh);
    }

    Affine m;  // translate(center) * rotate * shift * shear * zoom * translate(-center)
    // The product acts on a point from right to left: the centre goes to the origin, then come
    // zoom, shear, shift and rotation, then the way back. With w = 200 and only zx = 2 set, a is 2
    // and c is 100 - 200 = -100, so x = 100 stays at 100 while x = 0 reads -100.
    compose(m, Affine{1, 0, w / 2.0, 0, 1, h / 2.0});
    compose(m, Affine{std::cos(theta), -std::sin(theta), 0, std::sin(theta), std::cos(theta), 0});
    compose(m, Affine{1, 0, tx, 0, 1, ty});
    compose(m, Affine{1, -std::sin(shear), 0, 0, std::cos(shear), 0});
    compose(m, Affine{zx, 0, 0, 0, zy, 0});
    compose(m, Affine{1, 0, -w / 2.0, 0, 1, -h / 2.0});

    // With nothing to move, the picture skips padding and resampling and keeps its exact pixels.
    if (!(theta == 0 && tx == 0 && ty == 0 && shear == 0 && zx == 1 && zy == 1)) {
        // Pad the picture as the fill mode asks, so the sampler never reads outside it.
        double reach = std::ceil(std::max(w, h) * std::max({1.0, zx, zy}) + std::fabs(tx) + std::fabs(ty));
        // This test must come before the cast, since turning NaN, infinity or a too large double
        // into a long is undefined; the limit also bounds the memory for the padding. A 200 by 100
        // picture with zx = 1.5, zy = 1, tx = 20 and ty = 0 gets 300 + 20 = 320 pixels on each
        // side.
        if (!std::isfinite(reach) || reach > 1e6)
            tavro::common::raise(PyExc_ValueError, "the shift and zoom ranges move the picture too far");
        long margin = (long) reach;
        nb::object arr = numpy.attr("asarray")(img);
        long ndim = nb::cast<long>(arr.attr("ndim"));
        // numpy wants one pair per axis: rows, columns and, for a colour picture, the channels,
        // which get no padding. A greyscale array has just the first two.
        nb::list pad;
        pad.append(nb::make_tuple(margin, margin));
        pad.append(nb::make_tuple(margin, margin));
        if (ndim == 3)
            pad.append(nb::make_tuple(0, 0));
        std::string fill = nb::cast<std::string>(nb::str(nb::object(settings["fill_mode"])));
        double cval = as_double(settings["cval"]);
        // NaN would pass through clamp unchanged, and converting it to long is undefined. The
        // clamp keeps large finite values inside even a 32-bit long.
        if (!std::isfinite(cval))
            tavro::common::raise(PyExc_ValueError, "cval must be a finite number");
        long fill_value = (long) std::clamp(cval, -1e9, 1e9);
        // "reflect" maps to numpy's "symmetric", which repeats the edge pixel (abc continues as
        // cba), where numpy's own "reflect" leaves it out (abc continues as ba). The last branch
        // still matters after the constructor's check, because the settings dict can be changed
        // later.
        nb::object padded;
        if (fill == "constant")
            padded = numpy.attr("pad")(arr, pad, nb::arg("mode") = "constant", nb::arg("constant_values") = cval);
        else if (fill == "reflect")
            padded = numpy.attr("pad")(arr, pad, nb::arg("mode") = "symmetric");
        else if (fill == "wrap")
            padded = numpy.attr("pad")(arr, pad, nb::arg("mode") = "wrap");
        else if (fill == "nearest")
            padded = numpy.attr("pad")(arr, pad, nb::arg("mode") = "edge");
        else
            tavro::common::raise(PyExc_ValueError,
                                 "fill_mode must be one of 'nearest', 'reflect', 'wrap', 'constant', not '" + fill + "'");
        nb::object big = Image.attr("fromarray")(padded);
        long order = nb::cast<long>(nb::int_(nb::object(settings["interpolation_order"])));
        nb::object resample = order == 0 ? Image.attr("NEAREST") : Image.attr("BILINEAR");
        size_t n_bands = nb::len(img.attr("getbands")());
        nb::object bands;
        // Pillow takes a plain number as the fill of a one-band picture and a tuple with one
        // number per band otherwise.
        if (n_bands == 1) {
            bands = nb::int_(fill_value);
        } else {
            nb::list fillcolor;
            for (size_t i = 0; i < n_bands; ++i)
                fillcolor.append(nb::int_(fill_value));
            bands = nb::tuple(fillcolor);
        }
        // The map was made for the unpadded picture, whose top left pixel now lies at (margin,
        // margin), so both offsets grow by margin. Asking for the old width and height leaves the
        // padding out of the result's size.
        img = big.attr("transform")(nb::make_tuple(width, height), nb::object(Image.attr("AFFINE")),
                                    nb::make_tuple(m.a, m.b, m.c + margin, m.d, m.e, m.f + margin), resample,
                                    nb::arg("fillcolor") = bands);
    }
    // The setting is tested first, so a flip that is turned off takes no draw.
    if (truthy(settings["horizontal_flip"]) && nb::cast<double>(rng.attr("rand")()) < 0.5)
        img = img.attr("transpose")(nb::object(Image.attr("FLIP_LEFT_RIGHT")));
    if (truthy(settings["vertical_flip"]) && nb::cast<double>(rng.attr("rand")()) < 0.5)
        img = img.attr("transpose")(nb::object(Image.attr("FLIP_TOP_BOTTOM")));
    nb::object brightness = settings["brightness_range"];
    if (!brightness.is_none()) {
        // A factor of 1 leaves the picture as it is and 0 makes it black.
        double factor = uniform(rng, as_double(brightness[0]), as_double(brightness[1]));
        img = nb::module_::import_("PIL.ImageEnhance").attr("Brightness")(img).attr("enhance")(factor);
    }
    double shift = as_double(settings["channel_shift_range"]);
    if (shift != 0) {
        double delta = uniform(rng, -shift, shift);
        // Floats, because uint8 cells would wrap: 250 plus 10 would become 4, where here 260 is
        // clipped to 255. The clip has to come before astype for the same reason.
        nb::object arr = numpy.attr("asarray")(img, nb::arg("dtype") = "float64");
        // The sum is a new reference, which steal takes over below; null means a Python error is
        // already set.
        PyObject *moved = PyNumber_Add(arr.ptr(), nb::float_(delta).ptr());
        if (!moved)
            throw nb::python_error();
        nb::object clipped = numpy.attr("clip")(nb::steal(moved), 0, 255).attr("astype")("uint8");
        img = Image.attr("fromarray")(clipped);
    }
    return img;
}

// Stacking a list of one adds a leading axis of length 1, so a (256, 256, 3) picture comes back as
// a batch of shape (1, 256, 256, 3).
nb::object numpy_batch(nb::handle img) {
    nb::object arr = nb::module_::import_("numpy").attr("asarray")(img);
    nb::list one;
    one.append(arr);
    return nb::module_::import_("numpy").attr("stack")(one);
}

// Path of the image a row names.
nb::object resolve(nb::handle value, nb::handle csv_folder) {
    nb::object ospath = nb::module_::import_("os.path");
    if (truthy(ospath.attr("isabs")(value)))
        return nb::borrow(value);
    nb::object beside = ospath.attr("join")(csv_folder, value);
    if (truthy(ospath.attr("exists")(beside)))
        return beside;
    // Handed back unchanged, to be read relative to the current folder; if it is missing there
    // too, opening it in flow_next raises.
    return nb::borrow(value);
}

// Serves both next and __next__ and has no end of its own: rows cycle by the counter k, so the
// caller must stop the loop. The image is saved, then the CSV extended, then the source reloaded,
// and k moves last, so after a failure the next call takes the same row. What was already written
// stays.
nb::object flow_next(nb::handle self) {
    nb::object namespace_ = self.attr("__dict__");
    if (!PyDict_Check(namespace_.ptr()))
        tavro::common::raise(PyExc_TypeError, "next() needs an iterator made by flow_from_dataframe");
    // This is the instance's own dict, so what is stored in state lasts until the next call.
    nb::dict state = nb::borrow<nb::dict>(namespace_);
    nb::object source = state["source"];
    nb::object ospath = nb::module_::import_("os.path");
    nb::object csv = source.attr("get_t")();
    // The table is read once, on the first call, so rows that this flow appends are not augmented
    // in turn.
    if (state["rows"].is_none()) {
        nb::object table = lookup("pandas", "read_csv")(csv);
        state["columns"] = nb::list(nb::object(table.attr("columns")));
        state["rows"] = table.attr("to_dict")(nb::arg("orient") = "records");
        if (state["x_col"].is_none()) {
            nb::list rows = nb::list(nb::object(state["rows"]));
            nb::list columns = nb::list(nb::object(state["columns"]));
            // Without x_col the first row decides: if it holds 7, "cat.png" and "cat", the second
            // column is taken. An empty table leaves x_col as None and meets the check for rows
            // before the one for the column.
            for (nb::handle col : columns) {
                if (nb::len(rows) == 0)
                    break;
                nb::object first = rows[0];
                nb::object cell = tavro::common::getitem(first, col);
                if (is_image_name(cell)) {
                    state["x_col"] = col;
                    break;
                }
            }
        }
    }
    // borrow does not check the type, so the attribute, which Python code may have replaced, is
    // tested first.
    nb::object rows_value = state["rows"];
    if (!PyList_Check(rows_value.ptr()))
        tavro::common::raise(PyExc_TypeError, "the iterator's rows are not a list");
    nb::list rows = nb::borrow<nb::list>(rows_value);
    if (nb::len(rows) == 0)
        tavro::common::raise(PyExc_ValueError, "the training table has no rows to augment");
    if (state["x_col"].is_none())
        tavro::common::raise(PyExc_ValueError, "the training table has no column of image file names");
    nb::object x_col = state["x_col"];
    long k = nb::cast<long>(state["k"]);
    // Reading the counter may run Python code (its __index__) that changes the rows: they are
    // counted again after it, and the row is `rows[k % len(rows)]` with Python's modulo and
    // Python's own (checked) indexing.
    long count = static_cast<long>(nb::len(rows));
    if (count == 0)
        tavro::common::raise(PyExc_ValueError, "the training table has no rows to augment");
    // Adding count makes the C++ remainder agree with Python's for a negative k: with 3 rows, -1
    // gives (-1 + 3) % 3 = 2, the last row, and 7 gives 1.
    nb::object original = tavro::common::getitem(rows, nb::int_((k % count + count) % count));
    // A copy, because the new file name is set in it below; changing the stored row would make the
    // next cycle augment the augmented picture.
    PyObject *copied = PyDict_Copy(original.ptr());
    if (!copied)
        throw nb::python_error();
    nb::dict row = nb::steal<nb::dict>(copied);
    nb::object value = tavro::common::getitem(row, x_col);
    // abspath comes first because the dirname of a bare "train.csv" is empty.
    nb::object csv_folder = ospath.attr("dirname")(ospath.attr("abspath")(csv));
    nb::object path = resolve(value, csv_folder);

    nb::object Image = nb::module_::import_("PIL.Image");
    nb::object img = Image.attr("open")(path);
    // Pillow opens lazily; load() decodes the pixels now, so a damaged file fails before anything
    // is written.
    img.attr("load")();
    std::string mode = nb::cast<std::string>(img.attr("mode"));
    // Other modes, such as palette pictures, become RGB, since blending and shifting need cells
    // that hold colour values and not palette indices.
    if (mode != "L" && mode != "RGB" && mode != "RGBA")
        img = img.attr("convert")("RGB");
    nb::object target = state["target_size"];
    // target_size is (height, width) while Pillow wants (width, height), hence index 1 first. None
    // keeps the picture's own size.
    if (!target.is_none())
        img = img.attr("resize")(nb::make_tuple(nb::int_(nb::object(target[1])), nb::int_(nb::object(target[0]))));
    img = augment(state["settings"], state["rng"], img);

    // `stem, ext = os.path.splitext(...)`, unpacked as Python unpacks.
    auto [stem_text, ext_text] = tavro::common::unpack_two(ospath.attr("splitext")(ospath.attr("basename")(path)));
    nb::object folder = ospath.attr("dirname")(path);
    std::string stem = tavro::common::utf8(stem_text), ext = tavro::common::utf8(ext_text);
    std::string name;
    nb::object out;
    // Starts at k and steps over names in use. A new flow starts at 0, so with cat_aug0.png left
    // by an earlier run the copy becomes cat_aug1.png, and the number can run ahead of k.
    for (long n = k;; ++n) {
        name = stem + "_aug" + std::to_string(n) + ext;
        out = ospath.attr("join")(folder, name);
        if (!truthy(ospath.attr("exists")(out)))
            break;
    }
    std::string lower = ext;
    for (auto &c : lower)
        c = (char) std::tolower((unsigned char) c);
    // JPEG has no alpha channel, so saving RGBA would fail. The test uses the lowercased copy,
    // while the file name keeps the extension's own case.
    if ((lower == ".jpg" || lower == ".jpeg") && nb::cast<std::string>(img.attr("mode")) == "RGBA")
        img = img.attr("convert")("RGB");
    img.attr("save")(out);

    // Built on the folder part of the row's own value, not on the resolved path, so a relative
    // entry stays relative: "img/cat.png" gives "img/cat_aug0.png", which resolve looks up the
    // same way.
    tavro::common::setitem(row, x_col, ospath.attr("join")(ospath.attr("dirname")(value), name));
    // Append the new row to the training CSV, on a line of its own.
    nb::object open = lookup("builtins", "open");
    bool newline_needed = false;
    {
        // Binary mode, because a text file refuses to seek back from its end. The size is tested
        // before that seek, which would fail on an empty file. Without the newline check, a CSV
        // whose last line is unfinished would get the new row glued to it.
        nb::object fh = open(csv, "rb");
        nb::object seek_end = fh.attr("seek")(0, 2);
        if (nb::cast<long>(seek_end) > 0) {
            fh.attr("seek")(-1, 2);
            newline_needed = !nb::cast<nb::bytes>(fh.attr("read")(1)).equal(nb::bytes("\n"));
        }
        fh.attr("close")();
    }
    nb::object columns = state["columns"];
    // Passing the columns puts the cells in the order of the table as it was read; the header is
    // left out because it would land in the middle of the file.
    nb::object frame = lookup("pandas", "DataFrame")(nb::make_tuple(row), nb::arg("columns") = columns);
    nb::object text = frame.attr("to_csv")(nb::arg("header") = false, nb::arg("index") = false);
    // The empty newline setting writes the line ends from to_csv as they are, without translating
    // them again.
    nb::object fh = open(csv, "a", nb::arg("encoding") = "utf-8", nb::arg("newline") = "");
    if (newline_needed)
        fh.attr("write")("\n");
    fh.attr("write")(text);
    fh.attr("close")();
    // The file is closed by now, so the new row is flushed before the source is told to reload.
    source.attr("reload")();
    state["k"] = nb::int_(k + 1);
    // Made from the picture in memory, so it lacks the loss that a JPEG save adds to the file.
    return numpy_batch(img);
}

}  // namespace

TAVRO_MODULE(image, m) {
    m.doc() = "A small image augmentation generator: each next() saves one augmented copy of a "
              "training image beside it and adds its row to the source's training table.";

    PyClass flow(m, "DataFrameIterator");
    flow.attr("__doc__", nb::str("Iterator made by ImageDataGenerator.flow_from_dataframe; next() makes one copy."));
    flow.def("next", &flow_next, nb::arg("self"));
    flow.def("__next__", &flow_next, nb::arg("self"));
    flow.def("__iter__", [](nb::handle self) { return nb::borrow(self); }, nb::arg("self"));
    // Finished before the generator class is defined, because flow_from_dataframe captures this
    // class to make its iterators.
    nb::object flow_cls = flow.finish();

    PyClass gen(m, "ImageDataGenerator");
    // The module docstring at the top of module.cpp lists what is honoured; keep both in step.
    gen.attr("__doc__", nb::str(
        "ImageDataGenerator(**augmentation keywords, source=None)\n\n"
        "flow_from_dataframe(target_size=(h, w), batch_size=1, seed=None, x_col=None) returns an\n"
        "iterator whose next() takes the next training row of `source`, augments the image it names\n"
        "(resized to target_size), saves the copy beside the original as <name>_aug<k><ext>, appends\n"
        "a row naming it to the training CSV (source.get_t()) and reloads the source.\n\n"
        "Honoured: rotation_range (degrees), width_shift_range and height_shift_range (a fraction\n"
        "below 1, pixels from 1 up), shear_range (degrees), zoom_range (z for [1-z, 1+z], or a pair),\n"
        "horizontal_flip and vertical_flip (even odds), brightness_range (a pair of factors),\n"
        "channel_shift_range, fill_mode ('nearest', 'reflect', 'wrap', 'constant') with cval, and\n"
        "interpolation_order (0 nearest, otherwise bilinear). Accepted without effect:\n"
        "featurewise_center, samplewise_center, featurewise_std_normalization,\n"
        "samplewise_std_normalization, zca_whitening, zca_epsilon, rescale, preprocessing_function,\n"
        "validation_split, aug_label. Random draws come from numpy's RandomState(seed)."));
    gen.def("__init__", [](nb::handle self, nb::kwargs kwargs) {
        nb::dict settings = nb::borrow<nb::dict>(generator_defaults());
        for (auto [key, value] : kwargs) {
            // An unknown name stops here, so a misspelt keyword is not silently ignored. Apart
            // from fill_mode, the values are first examined when next() runs.
            if (!settings.contains(key)) {
                PyErr_Format(PyExc_TypeError, "ImageDataGenerator() got an unexpected keyword argument '%S'", key.ptr());
                throw nb::python_error();
            }
            settings[key] = value;
        }
        // Checked at once because augment tests it only when the draws move the picture, which may
        // be many calls later.
        std::string fill = nb::cast<std::string>(nb::str(nb::object(settings["fill_mode"])));
        if (fill != "nearest" && fill != "reflect" && fill != "wrap" && fill != "constant")
            tavro::common::raise(PyExc_ValueError,
                                 "fill_mode must be one of 'nearest', 'reflect', 'wrap', 'constant', not '" + fill + "'");
        nb::setattr(self, "source", settings["source"]);
        nb::setattr(self, "settings", settings);
    }, nb::arg("self"), nb::arg("kwargs"));
    gen.def("flow_from_dataframe", [flow_cls](nb::handle self, nb::handle target_size, nb::handle batch_size,
                                              nb::handle seed, nb::handle x_col, nb::kwargs) {
        // Compared after int(), so 1.0 and True pass, while None raises TypeError. Other extra
        // keywords are accepted and dropped.
        if (!nb::int_(batch_size).equal(nb::int_(1)))
            tavro::common::raise(PyExc_ValueError, "only batch_size=1 is supported");
        nb::object it = flow_cls();
        nb::setattr(it, "source", self.attr("source"));
        // The same dict, not a copy, so changing the generator's settings in place also changes
        // flows already made.
        nb::setattr(it, "settings", self.attr("settings"));
        nb::setattr(it, "target_size", target_size);
        nb::setattr(it, "x_col", x_col);
        // Each flow has its own random state, so equal integer seeds repeat the draws and flows do
        // not disturb each other. None seeds it afresh.
        nb::setattr(it, "rng", nb::module_::import_("numpy.random").attr("RandomState")(seed));
        // None tells the first next() to read the table.
        nb::setattr(it, "rows", nb::none());
        nb::setattr(it, "columns", nb::none());
        nb::setattr(it, "k", nb::int_(0));
        return it;
    }, nb::arg("self"), nb::arg("target_size").none() = nb::make_tuple(256, 256), nb::arg("batch_size").none() = 1,
       nb::arg("seed").none() = nb::none(), nb::arg("x_col").none() = nb::none(), nb::arg("kwargs"));
    gen.finish();
}
