// Image augmentation over the training set, and rows added to the training CSV.
#include "core.hpp"

#include <tavro/common/errors.hpp>
#include <tavro/common/plugin.hpp>
#include <tavro/common/pyutil.hpp>

namespace tavro::core {

namespace {

// Runs parallel to `values` in `image_aug`: the same 22 names in the same order. A name added or
// moved here must be added or moved there too, or an option is passed under the wrong keyword.
const char *kAugKeywords[] = {
    "featurewise_center", "samplewise_center", "featurewise_std_normalization",
    "samplewise_std_normalization", "zca_whitening", "zca_epsilon", "rotation_range",
    "width_shift_range", "height_shift_range", "brightness_range", "shear_range", "zoom_range",
    "channel_shift_range", "fill_mode", "cval", "horizontal_flip", "vertical_flip", "rescale",
    "preprocessing_function", "validation_split", "interpolation_order", "aug_label"};

// Builds an `ImageDataGenerator` from the options, then calls `next` on its flow once per training
// image in each pass. The batches returned are dropped, so anything kept of them has to come from
// the generator, which is given the data source.
nb::object image_aug(nb::handle self, nb::handle target_size, nb::handle epochs, nb::handle seed,
                     nb::handle featurewise_center, nb::handle samplewise_center,
                     nb::handle featurewise_std_normalization, nb::handle samplewise_std_normalization,
                     nb::handle zca_whitening, nb::handle zca_epsilon, nb::handle rotation_range,
                     nb::handle width_shift_range, nb::handle height_shift_range, nb::handle brightness_range,
                     nb::handle shear_range, nb::handle zoom_range, nb::handle channel_shift_range,
                     nb::handle fill_mode, nb::handle cval, nb::handle horizontal_flip,
                     nb::handle vertical_flip, nb::handle rescale, nb::handle preprocessing_function,
                     nb::handle validation_split, nb::handle interpolation_order, nb::handle aug_label) {
    common::print_group("开始图片增强请稍等，需要增强图片数量为:", call_method(self, "get_train_length"));
    nb::handle values[] = {featurewise_center, samplewise_center, featurewise_std_normalization,
                           samplewise_std_normalization, zca_whitening, zca_epsilon, rotation_range,
                           width_shift_range, height_shift_range, brightness_range, shear_range, zoom_range,
                           channel_shift_range, fill_mode, cval, horizontal_flip, vertical_flip, rescale,
                           preprocessing_function, validation_split, interpolation_order, aug_label};
    nb::dict kw;
    for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); ++i)
        kw[kAugKeywords[i]] = values[i];
    // Python mangles a private `__db` of class `Lib` to this name; from C++ it has to be spelled
    // out.
    kw["source"] = get_attr(self, "_Lib__db");
    // Everything goes by keyword, hence the empty tuple. The call gives a new reference, which
    // `steal` takes over below, or null with a Python error set.
    PyObject *made = PyObject_Call(global("ImageDataGenerator").ptr(), nb::tuple().ptr(), kw.ptr());
    if (!made)
        throw nb::python_error();
    nb::object generator = nb::steal(made);
    // With a batch size of 1, one `next` stands for one image, which is what lets the inner loop
    // count in images.
    nb::object flow = get_attr(generator, "flow_from_dataframe")(
        nb::arg("target_size") = target_size, nb::arg("batch_size") = 1, nb::arg("seed") = seed);
    nb::object range = common::lookup("builtins", "range");
    // `range` sets the rules for `epochs`: 0 or less makes no pass, and None raises a TypeError.
    for (nb::handle pass : range(epochs)) {
        (void) pass;
        // Asked anew for each pass but fixed within it. If every step added one image to a set of
        // 10, the first pass would take 10 steps and the second 20.
        nb::object length = call_method(self, "get_train_length");
        for (nb::handle step : range(length)) {
            (void) step;
            call_method(flow, "next");
        }
    }
    common::print_group("图片增强完成，增强之后的图片数量为:", call_method(self, "get_train_length"));
    return nb::none();
}

// Joins the new rows below the training CSV. The table is written to a temporary file beside
// the CSV and renamed over it, so a failed write leaves the training data as it was.
nb::object add_aug_data(nb::handle self, nb::handle data) {
    nb::object source = get_attr(self, "_Lib__db");
    nb::object old = call_method(self, "read", call_method(source, "get_t"));
    nb::object added = global("DataFrame")(data);
    // Rows are renumbered, and columns that differ are merged in sorted order with gaps left
    // empty. Old columns path, label and new ones label, path, score give label, path, score, with
    // no score in the old rows.
    nb::object joined = global("pandas").attr("concat")(nb::make_tuple(old, added), nb::arg("ignore_index") = true,
                                                        nb::arg("sort") = true);
    nb::object path = call_method(source, "get_t");
    nb::object os = global("os");
    nb::object ospath = get_attr(os, "path");
    // `abspath` comes first because the `dirname` of a bare "train.csv" is empty. Sharing the
    // folder keeps the rename within one file system, which `replace` needs.
    nb::object folder = call_method(ospath, "dirname", call_method(ospath, "abspath", path));
    nb::object base = call_method(ospath, "basename", path);
    // For "train.csv" the temporary name is ".train.csv.", some random characters, then ".tmp".
    PyObject *prefix = PyUnicode_FromFormat(".%S.", base.ptr());
    if (!prefix)
        throw nb::python_error();
    nb::object made = common::lookup("tempfile", "mkstemp")(nb::arg("suffix") = ".tmp",
                                                            nb::arg("prefix") = nb::steal(prefix),
                                                            nb::arg("dir") = folder);
    nb::object pair = unpack(made, 2);
    nb::object fd = nb::borrow<nb::tuple>(pair)[0];
    nb::object tmp = nb::borrow<nb::tuple>(pair)[1];
    // `mkstemp` hands back an open descriptor, but `to_csv` opens the file by name. Left open, it
    // would leak, and on Windows it would block the rename.
    call_method(os, "close", fd);
    // Catches C++ exceptions as well as Python ones, so the temporary file is removed whichever
    // way the write fails.
    std::exception_ptr failed = common::capture_any([&] {
        // Keep the permissions of the file being replaced.
        auto unkept = common::capture([&] {
            // `mkstemp` makes the file private to its owner, so without this the CSV would lose
            // access for others. `S_IMODE` strips the file type bits: 0100644 becomes 0644.
            nb::object mode = common::lookup("stat", "S_IMODE")(get_attr(call_method(os, "stat", path), "st_mode"));
            call_method(os, "chmod", tmp, mode);
        });
        // Failing to copy the mode is tolerated when it is an OSError, and the new file then keeps
        // the mode from `mkstemp`. Anything else aborts the write.
        if (unkept && !common::matches(*unkept, PyExc_OSError))
            throw std::move(*unkept);
        // Without `index=False` the row numbers would be written as an extra column, and read back
        // as data next time.
        get_attr(joined, "to_csv")(tmp, nb::arg("index") = false);
        call_method(os, "replace", tmp, path);
    });
    if (failed) {
        // An error while deleting is swallowed so that it can't hide the one that made the write
        // fail.
        common::quietly([&] { call_method(os, "unlink", tmp); });
        std::rethrow_exception(failed);
    }
    // Reached only after the rename, so the source rereads a complete file.
    call_method(source, "reload");
    return nb::none();
}

}  // namespace

void define_augment_methods(common::PyClass &cls) {
    // These names bind to the parameters of `image_aug` by position, and those are all plain
    // handles, so the compiler won't notice two swapped names. Keep both lists in the same order.
    cls.def("image_aug", &image_aug, nb::arg("self"), nb::arg("target_size").none(), nb::arg("epochs").none() = 1,
            nb::arg("seed").none() = nb::none(), nb::arg("featurewise_center").none() = false,
            nb::arg("samplewise_center").none() = false, nb::arg("featurewise_std_normalization").none() = false,
            nb::arg("samplewise_std_normalization").none() = false, nb::arg("zca_whitening").none() = false,
            nb::arg("zca_epsilon").none() = 1e-06, nb::arg("rotation_range").none() = 0, nb::arg("width_shift_range").none() = 0.0,
            nb::arg("height_shift_range").none() = 0.0, nb::arg("brightness_range").none() = nb::none(),
            nb::arg("shear_range").none() = 0.0, nb::arg("zoom_range").none() = 0.0, nb::arg("channel_shift_range").none() = 0.0,
            nb::arg("fill_mode").none() = "nearest", nb::arg("cval").none() = 0.0, nb::arg("horizontal_flip").none() = false,
            nb::arg("vertical_flip").none() = false, nb::arg("rescale").none() = nb::none(),
            nb::arg("preprocessing_function").none() = nb::none(), nb::arg("validation_split").none() = 0.0,
            nb::arg("interpolation_order").none() = 1, nb::arg("aug_label").none() = false);
    cls.def("add_aug_data", &add_aug_data, nb::arg("self"), nb::arg("data").none());
}

}  // namespace tavro::core
