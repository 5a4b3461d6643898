// tavro.ruk: the dataset split. The CSV files of a dataset folder are merged by column name,
// split at random into a training and a validation part, a public part is drawn from the
// training part, and each part is written to its folder under the output folder, with its helper
// and data files, and packed as a zip archive beside it.
#include "ruk.hpp"
#include "split.hpp"

#include <tavro/common/errors.hpp>
#include <tavro/common/pyutil.hpp>

#include <cerrno>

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

// Refuses an output folder whose part folders would hold the dataset folder itself: emptying
// them would delete the dataset.
void check_parts_outside(nb::handle dataset, const nb::object (&parts)[3]) {
    nb::object os_path = global("os").attr("path");
    nb::object realpath = os_path.attr("realpath");
    nb::object sep = global("os").attr("sep");
    nb::object data = realpath(dataset);
    for (const nb::object &part : parts) {
        nb::object folder = realpath(part);
        bool inside = data.equal(folder) || truthy(data.attr("startswith")(add(folder, sep)));
        if (inside) {
            PyErr_Format(PyExc_ValueError,
                         "the part folder %R holds the dataset folder %R; choose another output folder",
                         part.ptr(), dataset.ptr());
            throw nb::python_error();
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

    // The tables are merged in memory, by column name; nothing is written before every file has
    // been read and checked.
    nb::object merged;
    {
        nb::list tables = read_tables(files);
        if (nb::len(tables) == 0) {
            errno = ENOENT;
            nb::object pattern = add(from_dir, nb::str("*.csv"));
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, pattern.ptr());
            throw nb::python_error();
        }
        merged = global("pd").attr("concat")(tables, nb::arg("ignore_index") = true);
    }
    if (!columns.is_none() && nb::len(merged) > 0)
        checked_path_cells(merged, columns);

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
    check_parts_outside(from_dir, parts);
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
