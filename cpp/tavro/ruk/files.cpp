// tavro.ruk: folder and file helpers of the dataset tools: removing a file, making the part
// folders, copying helper files and the files that a table's path columns name.
#include "split.hpp"

#include <tavro/common/errors.hpp>
#include <tavro/common/pyutil.hpp>

#include <string>

namespace tavro::ruk {

using tavro::common::add;
using tavro::common::print;
using tavro::common::truthy;

namespace {

// Creates `dir` + each name where missing.
void make_parts(nb::handle dir, const char *const (&names)[3]) {
    // Names are appended without a separator, so `dir` has to end in one: "out/" gives
    // "out/train/", but "out" gives "outtrain/". Folders that already exist are kept, so a second
    // call changes nothing.
    nb::object os = global("os");
    nb::object os_path = os.attr("path");
    for (const char *name : names) {
        nb::object path = add(dir, nb::str(name));
        if (!truthy(os_path.attr("exists")(path)))
            os.attr("makedirs")(path);
    }
}

// Whether a path cell could reach outside the folder it is relative to: an absolute path, one
// with a drive, or one with a ".." part.
bool leaves_folder(nb::handle os_path, nb::handle cell) {
    if (truthy(os_path.attr("isabs")(cell)))
        return true;
    // On Windows "C:a.png" has a drive without being absolute, so the test above does not catch
    // it.
    nb::object drive = tavro::common::getitem(os_path.attr("splitdrive")(cell), nb::int_(0));
    if (truthy(drive))
        return true;
    std::string text = tavro::common::utf8(cell);
    size_t start = 0;
    // The loop runs one step past the last character so that the final part is closed too. In
    // "a/.." the end is reached at i = 4 with start = 2, a part of length 2 that matches.
    for (size_t i = 0; i <= text.size(); ++i) {
        bool sep = i == text.size() || text[i] == '/';
#ifdef _WIN32
        // Elsewhere a backslash is an ordinary character in a file name and must not split the
        // text.
        sep = sep || text[i] == '\\';
#endif
        if (!sep)
            continue;
        // Only a whole part counts: "a..b/c" passes, while "a/../b" is refused even though it
        // would resolve inside the folder.
        if (i - start == 2 && text.compare(start, 2, "..") == 0)
            return true;
        start = i + 1;
    }
    return false;
}

}  // namespace

// Returns one list of cells per column, in the order of `columns`, and throws at the first bad
// cell. It only reads, so a refusal leaves the disk untouched.
nb::list checked_path_cells(nb::handle df, nb::handle columns) {
    nb::object os_path = global("os").attr("path");
    nb::list result;
    nb::object iter = tavro::common::checked(PyObject_GetIter(columns.ptr()));
    // PyIter_Next returns null both at the end and on an error, so the error state is checked
    // after the loop. Each item is a new reference, which `steal` takes over.
    while (PyObject *next = PyIter_Next(iter.ptr())) {
        nb::object column = nb::steal(next);
        nb::object cells = tavro::common::getitem(df, column).attr("tolist")();
        Py_ssize_t row = 0;
        for (nb::handle cell : cells) {
            // An empty table cell usually arrives from pandas as a float NaN and is refused here,
            // before the path functions see it. The reported row counts from 0 by position,
            // whatever the table's index holds.
            if (!PyUnicode_Check(cell.ptr())) {
                PyErr_Format(PyExc_TypeError, "the cell %R of column %R in row %zd is not a path text",
                             cell.ptr(), column.ptr(), row);
                throw nb::python_error();
            }
            if (leaves_folder(os_path, cell)) {
                PyErr_Format(PyExc_ValueError,
                             "the cell %R of column %R in row %zd names a file outside the dataset folder",
                             cell.ptr(), column.ptr(), row);
                throw nb::python_error();
            }
            ++row;
        }
        result.append(cells);
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return result;
}

// A missing file is no error, but a folder is: `os.remove` refuses it.
void del_file(nb::handle file) {
    nb::object os = global("os");
    if (truthy(nb::object(os.attr("path")).attr("exists")(file)))
        os.attr("remove")(file);
}

void make_dir(nb::handle dir) {
    static const char *const names[3] = {"train/", "validation/", "public/"};
    make_parts(dir, names);
}

void make_dir_ch(nb::handle dir) {
    static const char *const names[3] = {"训练集/", "评估数据集/", "测试集/"};
    make_parts(dir, names);
}

void copy(nb::handle source, nb::handle target) { global("shutil").attr("copy")(source, target); }

// The helper files are copied, so the originals stay in `from_dir`. None means there are none to
// copy.
void helper_move(nb::handle helpers, nb::handle from_dir, nb::handle to_dir) {
    if (helpers.is_none())
        return;
    // `join` adds a missing separator, so here `from_dir` works with or without a trailing slash,
    // unlike in `dataset_move`.
    nb::object join = nb::object(global("os").attr("path")).attr("join");
    nb::object copy_file = global("copy");
    nb::object iter = tavro::common::checked(PyObject_GetIter(helpers.ptr()));
    while (PyObject *next = PyIter_Next(iter.ptr())) {
        nb::object name = nb::steal(next);
        nb::object source = join(from_dir, name);
        copy_file(source, to_dir);
    }
    if (PyErr_Occurred())
        throw nb::python_error();
}

void dataset_move(nb::handle from_dir, nb::handle df, nb::handle columns, nb::handle to_dir) {
    Py_ssize_t rows = PyObject_Length(df.ptr());
    if (rows < 0)
        throw nb::python_error();
    // An empty table returns before `columns` is looked at, so a wrong column name goes unnoticed
    // in that case.
    if (rows == 0)
        return;
    // Every cell is checked before the first copy.
    nb::list cells = checked_path_cells(df, columns);
    nb::object os = global("os");
    nb::object os_path = os.attr("path");
    nb::object dirname = os_path.attr("dirname");
    nb::object exists = os_path.attr("exists");
    nb::object makedirs = os.attr("makedirs");
    nb::object copy_file = global("copy");
    for (Py_ssize_t row = 0; row < rows; ++row) {
        // Cells are taken row by row across the columns: with columns a and b the order is a0, b0,
        // a1, b1.
        for (nb::handle column : cells) {
            nb::object cell = tavro::common::getitem(column, nb::int_(row));
            // The cell's subfolder is kept under the target. With "in/", "out/" and the cell
            // "img/1.png", the source is "in/img/1.png" and the folder "out/img". Both folders
            // need their trailing slash.
            nb::object real_dir = add(to_dir, dirname(cell));
            nb::object source = add(from_dir, cell);
            print(source);
            print(real_dir);
            // The folder has to exist before the copy: `shutil.copy` would otherwise take
            // "out/img" as a file name and write the picture there.
            if (!truthy(exists(real_dir)))
                makedirs(real_dir);
            copy_file(source, real_dir);
        }
    }
}

// The functions with an unnamed argument take it by position only; the others accept keywords, so
// renaming their arguments would break callers.
void define_files(nb::module_ &m) {
    m.def("del_file", &del_file, nb::arg().none(), nb::sig("def del_file(file, /) -> None"));
    m.def("make_dir", &make_dir, nb::arg().none(), nb::sig("def make_dir(dir, /) -> None"));
    m.def("make_dir_ch", &make_dir_ch, nb::arg().none(), nb::sig("def make_dir_ch(dir, /) -> None"));
    m.def("helper_move", &helper_move, nb::arg("helpers").none(), nb::arg("from_dir").none(),
          nb::arg("to_dir").none());
    m.def("dataset_move", &dataset_move, nb::arg("from_dir").none(), nb::arg("df").none(),
          nb::arg("columns").none(), nb::arg("to_dir").none() = nb::none());
    m.def("copy", &copy, nb::arg("source").none(), nb::arg("target").none());
}

}  // namespace tavro::ruk
