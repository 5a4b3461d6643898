// Batches, evaluation data, the merged re-split and the batch generator of `Lib`.
#include "core.hpp"

#include <tavro/common/errors.hpp>
#include <tavro/common/pyutil.hpp>

namespace tavro::core {

namespace {

using common::truthy;

// The source is kept under the name Python gives a private `__db` attribute inside class `Lib`;
// the constructor stores it under exactly this name.
nb::object db(nb::handle self) { return get_attr(self, "_Lib__db"); }

// The index is not checked and the tuple must be real, so callers pass only results of `unpack`,
// which has already fixed the length. The returned object holds its own reference and may outlive
// the tuple.
nb::object item(nb::handle tuple, size_t i) { return nb::borrow(PyTuple_GET_ITEM(tuple.ptr(), (Py_ssize_t) i)); }

// Both processors are looked up on the instance, so a subclass or a patched instance can replace
// them.
nb::object px(nb::handle self, nb::handle rows) { return call_method(self, "processor_x", rows); }
nb::object py(nb::handle self, nb::handle rows) { return call_method(self, "processor_y", rows); }

// Draws one page from the source, runs it through the processors and then the optional
// transformation. The result has four values in every case; without validation data the last two
// are None unless the transformation supplies them.
nb::object next_batch(nb::handle self, nb::handle size, nb::handle test_size, nb::handle test_data) {
    // The source is asked for all four sets even when `test_data` is false; the last two are then
    // left unprocessed.
    nb::object four = unpack(call_method(db(self), "next_batch", size, test_size), 4);
    nb::object x_train = px(self, item(four, 0));
    nb::object y_train = py(self, item(four, 1));
    nb::object x_val = nb::none(), y_val = nb::none();
    bool with_val = truthy(test_data);
    if (with_val) {
        x_val = px(self, item(four, 2));
        y_val = py(self, item(four, 3));
    }
    nb::object transformation = get_attr(self, "transformation");
    if (transformation.is_none())
        return nb::make_tuple(x_train, y_train, x_val, y_val);
    // The validation pair is transformed whenever it is returned; the first call with the
    // plug-in always passes all four sets, even without validation data.
    if (!with_val && truthy(get_attr(self, "test_trans"))) {
        // The two-argument call must still answer with four values; the last two are dropped and
        // the None pair is returned in their place.
        nb::object r = unpack(call_method(transformation, "transformation_data", x_train, y_train), 4);
        return nb::make_tuple(item(r, 0), item(r, 1), x_val, y_val);
    }
    nb::object r = unpack(call_method(transformation, "transformation_data", x_train, y_train, x_val, y_val), 4);
    // Set only after the plug-in call and its unpacking succeed, so a failed first call is
    // followed by another one with all four sets.
    nb::setattr(self, "test_trans", nb::bool_(true));
    return nb::make_tuple(item(r, 0), item(r, 1), item(r, 2), item(r, 3));
}

// Without a path the rows come from the source's validation set, otherwise from the data the
// source reads for that path. The pair is still unprocessed.
nb::object evaluate_pair(nb::handle self, nb::handle path) {
    nb::object source = db(self);
    nb::object answer = path.is_none() ? call_method(source, "get_validation_data")
                                       : call_method(source, "get_evaluate_data", path);
    return unpack(answer, 2);
}

nb::object evaluate_data(nb::handle self, nb::handle path) {
    nb::object pair = evaluate_pair(self, path);
    nb::object x_val = px(self, item(pair, 0));
    nb::object y_val = py(self, item(pair, 1));
    nb::object transformation = get_attr(self, "transformation");
    if (!transformation.is_none()) {
        nb::object f = get_attr(transformation, "transformation_data");
        // Only the test arguments are given, by keyword, so the plug-in needs defaults for its
        // training parameters. Its answer keeps the order of four, which puts the transformed pair
        // at positions 2 and 3. `test_trans` is neither read nor changed here.
        nb::object r = unpack(f(nb::arg("x_test") = x_val, nb::arg("y_test") = y_val), 4);
        x_val = item(r, 2);
        y_val = item(r, 3);
    }
    return nb::make_tuple(x_val, y_val);
}

// ---------------------------------------------------------------------------------------------
// Merged re-split

bool is_list(nb::handle v) { return PyList_Check(v.ptr()); }

// `numpy` is taken from the module's globals at each call, so a missing name surfaces as a
// NameError.
nb::object concat_rows(nb::handle a, nb::handle b) {
    nb::object numpy = global("numpy");
    return numpy.attr("concatenate")(nb::make_tuple(a, b), nb::arg("axis") = 0);
}

// Training rows then validation rows, along the first axis; per position for tuple plug-ins.
// An empty list is a set without rows.
nb::object join_sets(nb::handle train, nb::handle val) {
    // An empty side would fail the form check below, so the other side is returned alone. A list
    // comes back as a new outer list around the same parts.
    if (is_list(train) && nb::len(train) == 0)
        return is_list(val) ? nb::object(nb::list(val)) : nb::borrow(val);
    if (is_list(val) && nb::len(val) == 0)
        return is_list(train) ? nb::object(nb::list(train)) : nb::borrow(train);
    // Either both sets are single arrays or both are lists with equally many parts; a list of two
    // inputs cannot be joined with a list of three.
    if (is_list(train) != is_list(val) || (is_list(train) && nb::len(train) != nb::len(val)))
        common::raise(PyExc_ValueError,
                      "the training and validation sets differ in form and cannot be joined");
    if (!is_list(train))
        return concat_rows(train, val);
    nb::list out;
    // Part k of the training list is joined with part k of the validation list, so the result has
    // as many parts as each input.
    for (size_t k = 0; k < nb::len(train); ++k)
        out.append(concat_rows(train[k], val[k]));
    return out;
}

// For a list the rows are counted in its first part, since the length of the list is its number of
// inputs. A list without parts has no rows.
size_t row_count(nb::handle set) {
    if (is_list(set))
        return nb::len(set) ? nb::len(nb::object(set[0])) : 0;
    return nb::len(set);
}

// Applies one slice or index array to the rows; for a list, to each part in turn, so that the
// parts stay aligned.
nb::object take(nb::handle set, nb::handle key) {
    if (!is_list(set))
        return common::getitem(set, key);
    nb::list out;
    for (nb::handle part : set)
        out.append(common::getitem(part, key));
    return out;
}

// Reorders the rows as random.shuffle orders a list of the row positions right after seeding.
nb::object shuffled(nb::handle set, nb::handle seed) {
    nb::object random = global("random");
    // The same seed and row count give the same order, which is how separate calls for inputs and
    // outputs keep their rows paired. This reseeds the `random` module for its other users too.
    call_method(random, "seed", seed);
    nb::list order;
    size_t n = row_count(set);
    for (size_t i = 0; i < n; ++i)
        order.append(nb::int_(i));
    call_method(random, "shuffle", order);
    // The explicit integer type matters for an empty order: numpy would make it a float array,
    // which cannot be used as an index.
    nb::object index = global("numpy").attr("array")(order, nb::arg("dtype") = "intp");
    return take(set, index);
}


// Returns training inputs, training outputs, validation inputs and validation outputs, all
// processed. Any ratio other than 0.2 joins the source's two sets and cuts them anew.
nb::object get_all_processor_data(nb::handle self, nb::handle ratio, nb::handle shuffle) {
    nb::object four = unpack(call_method(self, "get_all_data"), 4);
    nb::object x_train = px(self, item(four, 0));
    nb::object y_train = py(self, item(four, 1));
    nb::object x_val = px(self, item(four, 2));
    nb::object y_val = py(self, item(four, 3));
    nb::object usual = nb::float_(0.2);
    PyObject *ne = PyObject_RichCompare(ratio.ptr(), usual.ptr(), Py_NE);
    if (!ne)
        throw nb::python_error();
    // At 0.2 the source's own split is returned as it is, and `shuffle` has no effect.
    if (!truthy(nb::steal(ne)))
        return nb::make_tuple(x_train, y_train, x_val, y_val);

    nb::object x_data = join_sets(x_train, x_val);
    nb::object y_data = join_sets(y_train, y_val);
    // The cut is rows times ratio, truncated to an integer: 50 rows at 0.25 give 12.5, so 12. It
    // is counted on the outputs and applied to the inputs as well.
    PyObject *product = PyNumber_Multiply(nb::int_(row_count(y_data)).ptr(), ratio.ptr());
    if (!product)
        throw nb::python_error();
    PyObject *idx = PyNumber_Long(nb::steal(product).ptr());
    if (!idx)
        throw nb::python_error();
    nb::object index = nb::steal(idx);
    if (truthy(shuffle)) {
        // One number is drawn, from 0 to 100 inclusive, and used for both sets; separate draws
        // would break the pairing of inputs and outputs.
        nb::object randnum = call_method(global("random"), "randint", 0, 100);
        x_data = shuffled(x_data, randnum);
        y_data = shuffled(y_data, randnum);
    }
    nb::object tail = nb::steal(PySlice_New(index.ptr(), Py_None, nullptr));
    nb::object head = nb::steal(PySlice_New(Py_None, index.ptr(), nullptr));
    // The first rows become the validation set and the rest the training set: with a cut of 12 in
    // 50 rows, rows 0 to 11 validate and 12 to 49 train.
    return nb::make_tuple(take(x_data, tail), take(y_data, tail), take(x_data, head), take(y_data, head));
}

// ---------------------------------------------------------------------------------------------
// Batch generator: ceil(length / batch) pairs of slices, measured at the first item.

nb::object number(PyObject *r) {
    // A null result means that the Python call has already set its error; otherwise the new
    // reference is taken over.
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

nb::object generator_next(nb::handle self) {
    nb::object namespace_ = get_attr(self, "__dict__");
    if (!PyDict_Check(namespace_.ptr()))
        common::raise(PyExc_TypeError, "__next__() needs a batch generator");
    // This is the instance's own dictionary, not a copy, so each assignment below is kept for the
    // next call.
    nb::dict state = nb::borrow<nb::dict>(namespace_);
    // Once finished or failed, the generator answers every further call with StopIteration.
    if (truthy(state["done"])) {
        PyErr_SetNone(PyExc_StopIteration);
        throw nb::python_error();
    }
    nb::object pair;
    auto failed = common::capture([&] {
        // A count of None marks a generator that has not started. Measuring here means that a bad
        // batch size, such as 0, raises at the first item and not in `create_generator`.
        if (state["count"].is_none()) {
            nb::object length = nb::int_(nb::len(nb::object(state["x_data"])));
            // True division keeps the fraction for the rounding up: 10 rows in batches of 4 give
            // 2.5, hence 3 batches.
            nb::object ranges = number(PyNumber_TrueDivide(length.ptr(), state["batch"].ptr()));
            state["train_length"] = length;
            state["count"] = common::lookup("math", "ceil")(ranges);
        }
        nb::object i = state["i"];
        if (!truthy(number(PyObject_RichCompare(i.ptr(), state["count"].ptr(), Py_LT)))) {
            state["done"] = true;
            PyErr_SetNone(PyExc_StopIteration);
            throw nb::python_error();
        }
        nb::object batch = state["batch"];
        nb::object begin = number(PyNumber_Multiply(i.ptr(), batch.ptr()));
        nb::object next_i = number(PyNumber_Add(i.ptr(), nb::int_(1).ptr()));
        nb::object end = number(PyNumber_Multiply(next_i.ptr(), batch.ptr()));
        nb::object length = state["train_length"];
        // Shortens the last batch: with 10 rows and batches of 4, the third runs from 8 to 10
        // instead of 12.
        if (truthy(number(PyObject_RichCompare(end.ptr(), length.ptr(), Py_GT))))
            end = length;
        // The position moves on before the slicing, so a call that enters while a slice is being
        // taken gets the following batch.
        state["i"] = next_i;
        nb::object cut = nb::steal(PySlice_New(begin.ptr(), end.ptr(), nullptr));
        nb::object xs = common::getitem(state["x_data"], cut);
        nb::object ys = common::getitem(state["y_data"], cut);
        pair = nb::make_tuple(xs, ys);
    });
    // The regular StopIteration is captured and passed on here as well.
    if (failed) {
        // An error ends the generator, as it ends a Python generator.
        state["done"] = true;
        throw std::move(*failed);
    }
    return pair;
}

}  // namespace

void define_batch_methods(common::PyClass &cls) {
    // The page size is the batch size stored by the constructor, after its cap.
    cls.def("next_train_batch", [](nb::handle self) {
        nb::object pair = unpack(call_method(db(self), "next_train_batch", get_attr(self, "_Lib__BATCH")), 2);
        nb::object x = px(self, item(pair, 0));
        nb::object y = py(self, item(pair, 1));
        return nb::make_tuple(x, y);
    }, nb::arg("self"));
    cls.def("next_validation_batch", [](nb::handle self) {
        nb::object pair =
            unpack(call_method(db(self), "next_validation_batch", get_attr(self, "_Lib__VAL_BATCH")), 2);
        nb::object x = px(self, item(pair, 0));
        nb::object y = py(self, item(pair, 1));
        return nb::make_tuple(x, y);
    }, nb::arg("self"));
    cls.def("next_batch", &next_batch, nb::arg("self"), nb::arg("size").none() = 32, nb::arg("test_size").none() = 32,
            nb::arg("test_data").none() = true);
    // The path goes to the source even when it is None; there is no fallback to the validation
    // set.
    cls.def("evaluate_source", [](nb::handle self, nb::handle path) {
        nb::object pair = unpack(call_method(db(self), "get_evaluate_data", path), 2);
        return nb::make_tuple(item(pair, 0), item(pair, 1));
    }, nb::arg("self"), nb::arg("path").none());
    cls.def("evaluate_data", &evaluate_data, nb::arg("self"), nb::arg("path").none() = nb::none());
    cls.def("evaluate_data_no_processor", [](nb::handle self, nb::handle path) {
        nb::object pair = evaluate_pair(self, path);
        return nb::make_tuple(item(pair, 0), item(pair, 1));
    }, nb::arg("self"), nb::arg("path").none() = nb::none());
    cls.def("get_all_data", [](nb::handle self) {
        nb::object four = unpack(call_method(db(self), "get_all_data"), 4);
        return nb::make_tuple(item(four, 0), item(four, 1), item(four, 2), item(four, 3));
    }, nb::arg("self"));
    // Goes through the instance's `get_all_data` and processes only its last two sets, sparing the
    // work on the training rows.
    cls.def("get_all_validation_data", [](nb::handle self) {
        nb::object four = unpack(call_method(self, "get_all_data"), 4);
        nb::object x = px(self, item(four, 2));
        nb::object y = py(self, item(four, 3));
        return nb::make_tuple(x, y);
    }, nb::arg("self"));
    cls.def("get_all_processor_data", &get_all_processor_data, nb::arg("self"), nb::arg("ratio").none() = 0.2,
            nb::arg("shuffle").none() = true);
    cls.def("create_generator", [](nb::handle, nb::handle x_data, nb::handle y_data, nb::handle batch) {
        // The class is looked up at call time because it is added to the module after `Lib` is
        // built.
        nb::object gen = get_attr(module(), "_BatchGenerator")();
        nb::dict state = nb::borrow<nb::dict>(get_attr(gen, "__dict__"));
        state["x_data"] = x_data;
        state["y_data"] = y_data;
        state["batch"] = batch;
        state["train_length"] = nb::none();
        state["count"] = nb::none();
        state["i"] = nb::int_(0);
        state["done"] = false;
        return gen;
    }, nb::arg("self"), nb::arg("x_data").none(), nb::arg("y_data").none(), nb::arg("batch").none() = 32);
}

void define_generator_class(nb::handle module) {
    common::PyClass gen(module, "_BatchGenerator");
    gen.attr("__doc__", nb::str("One pass over pairs of input and output slices (Lib.create_generator)."));
    // Returning itself makes a second loop continue where the first one stopped.
    gen.def("__iter__", [](nb::handle self) { return nb::borrow(self); }, nb::arg("self"));
    gen.def("__next__", &generator_next, nb::arg("self"));
    gen.finish();
}

}  // namespace tavro::core
