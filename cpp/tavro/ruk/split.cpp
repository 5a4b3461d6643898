// tavro.ruk: the dataset split. The CSV files of a dataset folder are merged by column name,
// split at random into a training and a validation part, a public part is drawn from the
// training part, and each part is written to its folder under the output folder, with its helper
// and data files, and packed as a zip archive beside it.
#include "ruk.hpp"
#include "split.hpp"

#include <tavro/common/errors.hpp>
#include <tavro/common/pyutil.hpp>

#include <string>

namespace tavro::ruk {

using tavro::common::add;
using tavro::common::capture;
using tavro::common::getitem;
using tavro::common::print;
using tavro::common::truthy;

namespace {

// Removes everything inside `folder` (links are removed, not followed), leaving the folder.
void empty_folder(nb::handle folder) {
    nb::object os = global("os");
    nb::object os_path = os.attr("path");
    if (!truthy(os_path.attr("isdir")(folder)))
        return;
    nb::object join = os_path.attr("join");
    nb::object rmtree = global("shutil").attr("rmtree");
    nb::object names = os.attr("listdir")(folder);
    for (nb::handle name : names) {
        nb::object path = join(folder, name);
        if (truthy(os_path.attr("isdir")(path)) && !truthy(os_path.attr("islink")(path)))
            rmtree(path);
        else
            os.attr("remove")(path);
    }
}

// Whether the resolved path `path` is the resolved folder `folder` or lies inside it.
bool within(nb::handle sep, nb::handle folder, nb::handle path) {
    return path.equal(folder) || truthy(path.attr("startswith")(add(folder, sep)));
}

// Refuses an output folder whose part folders, once emptied, would take dataset files with
// them: a part folder that holds the dataset folder itself, or a part folder that already has
// files and holds a helper file or a file that a path cell names.
void check_parts(nb::handle dataset, const nb::object (&parts)[3], nb::handle helpers, nb::handle cells) {
    nb::object os = global("os");
    nb::object os_path = os.attr("path");
    nb::object realpath = os_path.attr("realpath");
    nb::object sep = os.attr("sep");
    nb::object real_dataset = realpath(dataset);
    nb::list filled;
    for (const nb::object &part : parts) {
        nb::object real_part = realpath(part);
        if (within(sep, real_part, real_dataset)) {
            PyErr_Format(PyExc_ValueError,
                         "the part folder %R holds the dataset folder %R; choose another output folder",
                         part.ptr(), dataset.ptr());
            throw nb::python_error();
        }
        if (truthy(os_path.attr("isdir")(part)) && nb::len(nb::object(os.attr("listdir")(part))) > 0)
            filled.append(nb::make_tuple(part, real_part));
    }
    if (nb::len(filled) == 0)
        return;
    nb::list sources;
    // A helper list is looked at here; a one-pass iterable is left whole for the copies.
    if (PyList_Check(helpers.ptr()) || PyTuple_Check(helpers.ptr())) {
        nb::object join = os_path.attr("join");
        for (nb::handle name : helpers)
            sources.append(join(dataset, name));
    }
    if (!cells.is_none())
        for (nb::handle column : cells)
            for (nb::handle cell : column)
                sources.append(add(dataset, cell));
    // Emptying removes a link, not what it points to: a source's folder is resolved, its last
    // name is not. Rows share few folders, so each is resolved once.
    nb::object dirname = os_path.attr("dirname");
    nb::object basename = os_path.attr("basename");
    nb::object join = os_path.attr("join");
    nb::dict resolved;
    for (nb::handle source : sources) {
        nb::object folder = dirname(source);
        nb::object real_folder;
        if (PyObject *known = PyDict_GetItemWithError(resolved.ptr(), folder.ptr())) {
            real_folder = nb::borrow(known);
        } else {
            if (PyErr_Occurred())
                throw nb::python_error();
            real_folder = realpath(folder);
            resolved[folder] = real_folder;
        }
        nb::object real = join(real_folder, basename(source));
        for (nb::handle entry : filled) {
            nb::object real_part = getitem(entry, nb::int_(1));
            if (within(sep, real_part, real)) {
                nb::object part = getitem(entry, nb::int_(0));
                PyErr_Format(PyExc_ValueError,
                             "the part folder %R holds the dataset file %R, which emptying it would delete; "
                             "choose another output folder",
                             part.ptr(), source.ptr());
                throw nb::python_error();
            }
        }
    }
}

// The table of each listed CSV file, reordered to the columns of the first one.
nb::list read_tables(nb::handle files) {
    nb::object read = global("read");
    nb::object builtins = nb::module_::import_("builtins");
    nb::object set = builtins.attr("set");
    nb::object list = builtins.attr("list");
    nb::list tables;
    nb::object first_file, first_columns, first_set;
    for (nb::handle path : files) {
        nb::object table = read(path);
        nb::object columns = list(nb::object(table.attr("columns")));
        if (!first_columns.is_valid()) {
            first_file = nb::borrow(path);
            first_columns = columns;
            first_set = set(columns);
        } else if (!columns.equal(first_columns)) {
            if (!set(columns).equal(first_set) || nb::len(columns) != nb::len(first_columns)) {
                PyErr_Format(PyExc_ValueError,
                             "the CSV file %R has the columns %R, but %R has %R; every CSV file of the "
                             "dataset needs the same columns",
                             path.ptr(), columns.ptr(), first_file.ptr(), first_columns.ptr());
                throw nb::python_error();
            }
            table = getitem(table, first_columns);
        }
        tables.append(table);
    }
    return tables;
}

// Whether concatenating the tables in memory gives the very table that writing them one after
// the other into one CSV file and reading that back gives: every column has one dtype in every
// table, and a dtype whose values come back unchanged from a CSV file (whole numbers, floats,
// booleans, texts). A column mixed across files does not (True beside 1 is read back as texts,
// whole numbers beside texts as texts, int64 beside uint64 keeps its digits only in a file).
bool keeps_through_csv(const nb::list &tables) {
    nb::object pd = global("pd");
    nb::object types = nb::object(pd.attr("api")).attr("types");
    nb::object infer = types.attr("infer_dtype");
    nb::object first = tables[0];
    nb::object dtypes = nb::object(first.attr("dtypes")).attr("tolist")();
    for (nb::handle table : tables) {
        nb::object other = nb::object(table.attr("dtypes")).attr("tolist")();
        if (!other.equal(dtypes))
            return false;
    }
    nb::object all = nb::steal(PySlice_New(nullptr, nullptr, nullptr));
    Py_ssize_t n = static_cast<Py_ssize_t>(nb::len(dtypes));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object dtype = dtypes[i];
        std::string kind = tavro::common::utf8(nb::object(dtype.attr("kind")));
        if (kind == "i" || kind == "u" || kind == "f" || kind == "b")
            continue;
        for (nb::handle table : tables) {
            nb::object iloc = table.attr("iloc");
            nb::object column = getitem(iloc, nb::make_tuple(all, nb::int_(i)));
            std::string found = tavro::common::utf8(infer(column, nb::arg("skipna") = true));
            if (found != "string" && found != "empty")
                return false;
        }
    }
    return true;
}

// The merged table of the listed CSV files, every file's rows under the first file's columns.
// Where an in-memory concatenation could give other values or types than the CSV file would,
// the tables are written one after the other to `merged_file` and the merged table read back
// from it; no CSV file at all fails that read with the file-not-found error.
nb::object merge(nb::handle files, nb::handle merged_file) {
    nb::list tables = read_tables(files);
    if (nb::len(tables) > 0 && keeps_through_csv(tables))
        return global("pd").attr("concat")(tables, nb::arg("ignore_index") = true);
    bool header = true;
    for (nb::handle table : tables) {
        table.attr("to_csv")(merged_file, nb::arg("mode") = "a", nb::arg("index") = false,
                             nb::arg("header") = header);
        header = false;
    }
    tables = nb::list();
    return global("read")(merged_file);
}

// The second table of a `train_test_split` result, and its first through `rest`.
nb::object split(nb::handle table, nb::handle test_size, nb::handle seed, nb::handle shuffle, nb::object *rest) {
    nb::object parts = global("train_test_split")(table, nb::arg("test_size") = test_size,
                                                  nb::arg("random_state") = seed, nb::arg("shuffle") = shuffle);
    if (rest)
        *rest = getitem(parts, nb::int_(0));
    return getitem(parts, nb::int_(1));
}

void write_table(nb::handle table, nb::handle path) { table.attr("to_csv")(path, nb::arg("index") = false); }

}  // namespace

std::optional<nb::object> read_record(nb::handle json_path) {
    nb::object file = nb::module_::import_("builtins").attr("open")(json_path, "r", nb::arg("encoding") = "UTF-8");
    nb::object content;
    auto reading = capture([&] { content = file.attr("read")(); });
    auto closing = capture([&] { file.attr("close")(); });
    if (reading)
        throw std::move(*reading);
    if (closing)
        throw std::move(*closing);
    nb::object record;
    auto decoding = capture([&] { record = global("json").attr("loads")(content); });
    if (decoding) {
        if (!is_json_error(*decoding))
            throw std::move(*decoding);
        decoding.reset();
        print(kJsonError);
        return std::nullopt;
    }
    return record;
}

void dataset_split(nb::handle json_path, nb::handle public_size, nb::handle columns, nb::handle helpers,
                   nb::handle to_dir, nb::handle validation_size, nb::handle shuffle, nb::handle seed) {
    auto record = read_record(json_path);
    if (!record)
        return;
    nb::object from_dir = getitem(*record, "data_path");
    nb::object dataset_id = getitem(*record, "dataset_id");

    nb::object files = global("glob").attr("glob")(add(from_dir, nb::str("*.csv")));
    print(files);
    nb::object merged_file = global("CSV_PATH");
    global("del_file")(merged_file);

    // Every file is read and its columns checked before anything is written.
    nb::object merged = merge(files, merged_file);
    nb::object cells = nb::none();
    if (!columns.is_none() && nb::len(merged) > 0)
        cells = checked_path_cells(merged, columns);

    nb::object train;
    nb::object validation = split(merged, validation_size, seed, shuffle, &train);
    merged = nb::object();
    // A test size of 0 is refused by the splitter; the public part is then the head of the
    // training part.
    bool no_public = equals(public_size, 0);
    nb::object public_part;
    if (!no_public)
        public_part = split(train, public_size, seed, shuffle, nullptr);

    nb::object out = nb::object(global("os").attr("path")).attr("join")(from_dir, to_dir);
    const nb::object parts[3] = {add(out, nb::str("train/")), add(out, nb::str("validation/")),
                                 add(out, nb::str("public/"))};
    check_parts(from_dir, parts, helpers, cells);
    cells = nb::object();
    // An archive holds this split's files alone: files of an earlier split would leak rows.
    for (const nb::object &part : parts)
        empty_folder(part);
    global("make_dir")(out);
    global("helper_move")(helpers, from_dir, parts[0]);
    global("helper_move")(helpers, from_dir, parts[1]);

    print("split train dataset");
    write_table(train, add(parts[0], nb::str("train.csv")));
    if (!columns.is_none())
        global("dataset_move")(from_dir, train, columns, parts[0]);
    print("compress train to zip");
    global("compress_file")(parts[0], "train", add(out, nb::str("train.zip")));

    print("split validation dataset");
    write_table(validation, add(parts[1], nb::str("validation.csv")));
    if (!columns.is_none())
        global("dataset_move")(from_dir, validation, columns, parts[1]);
    print("compress validation to zip");
    nb::object shown = global("genearteMD5")(dataset_id);
    print(add(nb::str("validation name is "), shown));
    global("compress_file")(parts[1], "validation", add(out, validation_name(dataset_id)));

    global("helper_move")(helpers, from_dir, parts[2]);
    print("split public dataset");
    if (no_public)
        public_part = train.attr("head")(nb::arg("n") = 50);
    write_table(public_part, add(parts[2], nb::str("train.csv")));
    if (!columns.is_none())
        global("dataset_move")(from_dir, public_part, columns, parts[2]);
    print("compress public_train to zip");
    global("compress_file")(parts[2], "public", add(out, nb::str("train_public.zip")));

    global("del_file")(merged_file);
}

void define_split(nb::module_ &m) {
    define_pack(m);
    m.def("dataset_split", &dataset_split, nb::arg("json_path").none(), nb::arg("public_size").none(),
          nb::arg("columns").none() = nb::none(), nb::arg("helpers").none() = nb::none(),
          nb::arg("to_dir").none() = "output/", nb::arg("validation_size").none() = 0.2,
          nb::arg("shuffle").none() = true, nb::arg("seed").none() = nb::none());
    define_files(m);
}

}  // namespace tavro::ruk
