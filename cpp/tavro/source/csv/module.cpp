// tavro.source.csv: the CSV data source `C`.
//
// `C` fetches a training table and a validation table into the local data folder, keeps both
// in memory as pandas frames and serves them in pages of rows, each page split into input and
// output records by the column names of app.yaml. The two page counters are plain instance
// attributes (`page`, `test_page`), so every dataset object sharing a source shares them.
#include <tavro/common/module.hpp>
#include <tavro/common/plugin.hpp>
#include <tavro/common/pyclass.hpp>
#include <tavro/common/pyutil.hpp>

#include <string>
#include <utility>

namespace nb = nanobind;
namespace tc = tavro::common;
using tc::add;
using tc::checked;

namespace {

constexpr const char *kModule = "tavro.source.csv";

// A module global of this module, read at each use.
nb::object global(const char *name) {
    return tc::lookup(kModule, name);
}

nb::object to_int(nb::handle o) {
    return checked(PyNumber_Long(o.ptr()));
}

nb::object sub(nb::handle a, nb::handle b) {
    return checked(PyNumber_Subtract(a.ptr(), b.ptr()));
}

nb::object mul(nb::handle a, nb::handle b) {
    return checked(PyNumber_Multiply(a.ptr(), b.ptr()));
}

bool less(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

nb::object length(nb::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0)
        throw nb::python_error();
    return checked(PyLong_FromSsize_t(n));
}

// table.iloc[start:stop]
nb::object rows(nb::handle table, nb::handle start, nb::handle stop) {
    nb::object cut = checked(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    return tc::getitem(table.attr("iloc"), cut);
}

bool starts_with(const std::string &text, const char *prefix) {
    return text.rfind(prefix, 0) == 0;
}

// A table reference that is not an http(s) address names a file of the data folder: it may
// hold subfolders, but an absolute path, a drive or a ".." step would read (and, for an
// archive name, unpack) outside that folder, so it is refused before anything is fetched.
// Only a lower-case scheme counts as an address, since the fetch itself tells addresses from
// local names by the lower-case "http" in them.
void check_table_name(nb::handle reference, const char *key) {
    if (!PyUnicode_Check(reference.ptr()))
        return;  // the fetch reports what it makes of it
    std::string text = tc::utf8(reference);
    if (starts_with(text, "http://") || starts_with(text, "https://"))
        return;
    nb::object path = tc::lookup("os", "path");
    bool outside = tc::truthy(path.attr("isabs")(reference)) ||
                   tc::truthy(tc::getitem(path.attr("splitdrive")(reference), nb::int_(0)));
    size_t start = 0;
    while (!outside && start <= text.size()) {
        size_t end = text.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(start, end - start, "..") == 0 && end - start == 2)
            outside = true;
        start = end + 1;
    }
    if (outside) {
        std::string message = std::string(key) + " " + tc::utf8(nb::repr(reference)) +
                              " must name a file inside the data folder " +
                              tc::utf8(nb::str(global("DATA_PATH")));
        tc::raise(PyExc_ValueError, message);
    }
}

// Fetches one table reference into the data folder and returns the local path.
nb::object fetch(nb::handle reference, nb::handle flag) {
    return global("check_download")(reference, global("DATA_PATH"), nb::arg("is_print") = flag);
}

// One paging step over `table_attr` with the counter `counter_attr`. A page is served under
// its number only when it is full; the call that meets a short or empty page serves the first
// page and goes on with page 2, so the first page never comes twice in a row (unless it is
// the only page there is).
nb::object next_page(nb::handle self, const char *table_attr, const char *counter_attr,
                     nb::handle size) {
    nb::object table = self.attr(table_attr);
    nb::object page = self.attr(counter_attr);
    nb::object one = nb::int_(1);
    nb::object start = mul(sub(to_int(page), one), to_int(size));
    nb::object stop = mul(to_int(page), to_int(size));
    nb::object taken = rows(table, start, stop);
    nb::setattr(self, counter_attr, add(page, one));
    if (less(length(taken), size)) {
        taken = rows(table, nb::int_(0), to_int(size));
        nb::setattr(self, counter_attr, nb::int_(2));
    }
    return self.attr("get_data")(taken);
}

// A selection of columns as a list with one mapping per row.
nb::object records(nb::handle selection) {
    return selection.attr("to_dict")(nb::arg("orient") = "records");
}

}  // namespace

TAVRO_MODULE(csv, m) {
    m.doc() = "CSV data source: tables fetched into the data folder and served in pages.";

    m.attr("check_download") = tc::from_import("tavro.processor.download", "check_download");
    nb::object base = tc::from_import("tavro.source.base", "Base");
    m.attr("Base") = base;
    m.attr("DATA_PATH") = tc::from_import("tavro.source.base", "DATA_PATH");
    m.attr("Yaml") = tc::from_import("tavro.utils.vosk", "Yaml");
    m.attr("pd") = nb::module_::import_("pandas");

    tc::PyClass(m, "C", nb::make_tuple(base))
        .def(
            "__init__",
            [](nb::handle self, nb::handle config, nb::handle line) {
                nb::setattr(self, "page", nb::int_(1));
                nb::setattr(self, "test_page", nb::int_(1));
                // Progress is shown only when the env line is the empty text itself.
                nb::str empty("");
                nb::object flag = nb::bool_(line.ptr() == empty.ptr());
                nb::setattr(self, "line", flag);

                nb::object train_url = tc::getitem(config, "train_url");
                check_table_name(train_url, "train_url");
                nb::setattr(self, "train_path", fetch(train_url, flag));
                nb::setattr(self, "data", self.attr("read")(nb::object(self.attr("train_path"))));

                nb::object test_url = tc::getitem(config, "test_url");
                check_table_name(test_url, "test_url");
                nb::setattr(self, "val_path", fetch(test_url, flag));
                nb::setattr(self, "val", self.attr("read")(nb::object(self.attr("val_path"))));
            },
            nb::arg("self"), nb::arg("config").none(), nb::arg("line").none() = "")
        .def(
            "next_batch",
            [](nb::handle self, nb::handle size, nb::handle val_size) {
                auto [x_train, y_train] = tc::unpack_two(self.attr("get_train_data")(size));
                auto [x_val, y_val] = tc::unpack_two(self.attr("get_validation_data")(val_size));
                return nb::make_tuple(x_train, y_train, x_val, y_val);
            },
            nb::arg("self"), nb::arg("size").none() = 32, nb::arg("val_size").none() = 32)
        .def(
            "next_train_batch",
            [](nb::handle self, nb::handle size) {
                auto [x_train, y_train] = tc::unpack_two(self.attr("get_train_data")(size));
                return nb::make_tuple(x_train, y_train);
            },
            nb::arg("self"), nb::arg("size").none() = 32)
        .def(
            "next_validation_batch",
            [](nb::handle self, nb::handle size) {
                auto [x_val, y_val] = tc::unpack_two(self.attr("get_validation_data")(size));
                return nb::make_tuple(x_val, y_val);
            },
            nb::arg("self"), nb::arg("size").none() = 32)
        .def(
            "get_train_data",
            [](nb::handle self, nb::handle size) { return next_page(self, "data", "page", size); },
            nb::arg("self"), nb::arg("size").none() = 32)
        .def(
            "get_validation_data",
            [](nb::handle self, nb::handle size) {
                return next_page(self, "val", "test_page", size);
            },
            nb::arg("self"), nb::arg("size").none() = 32)
        .def(
            "get_all_data",
            [](nb::handle self) {
                auto [x_train, y_train] =
                    tc::unpack_two(self.attr("get_data")(nb::object(self.attr("data"))));
                auto [x_test, y_test] =
                    tc::unpack_two(self.attr("get_data")(nb::object(self.attr("val"))));
                return nb::make_tuple(x_train, y_train, x_test, y_test);
            },
            nb::arg("self"))
        .def(
            "get_evaluate_data",
            [](nb::handle self, nb::handle path) {
                nb::object local = fetch(path, self.attr("line"));
                nb::object table = self.attr("read")(local);
                return self.attr("get_data")(table);
            },
            nb::arg("self"), nb::arg("path").none())
        .def(
            "get_train_length", [](nb::handle self) { return length(self.attr("data")); },
            nb::arg("self"))
        .def(
            "get_validation_length", [](nb::handle self) { return length(self.attr("val")); },
            nb::arg("self"))
        .def(
            "get_t", [](nb::handle self) -> nb::object { return self.attr("train_path"); },
            nb::arg("self"))
        .def(
            "get_v", [](nb::handle self) -> nb::object { return self.attr("val_path"); },
            nb::arg("self"))
        .def(
            "reload",
            [](nb::handle self) {
                nb::setattr(self, "data", self.attr("read")(nb::object(self.attr("train_path"))));
                nb::setattr(self, "val", self.attr("read")(nb::object(self.attr("val_path"))));
            },
            nb::arg("self"))
        .def(
            "read",
            [](nb::handle, nb::handle path) {
                // pandas' fast parser first; a file it cannot open is tried once more with the
                // python engine, whose errors reach the caller.
                return tc::read_csv_with(global("pd").attr("read_csv"), path);
            },
            nb::arg("self"), nb::arg("path").none())
        .def(
            "get_data",
            [](nb::handle, nb::handle data) {
                nb::object settings = global("Yaml")();
                nb::object input_names = settings.attr("get_input_names")();
                nb::object output_names = settings.attr("get_output_names")();
                nb::object inputs = tc::getitem(data, input_names);
                nb::object outputs = tc::getitem(data, output_names);
                return nb::make_tuple(records(inputs), records(outputs));
            },
            nb::arg("self"), nb::arg("data").none())
        .finish();
}
