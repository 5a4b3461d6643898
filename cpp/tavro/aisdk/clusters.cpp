// The stored cluster list: a JSON file holding a list of cluster entries (mappings with at
// least `cluster_alias` and `pai_uri`). The entries may carry the cluster's credentials, so the
// file is rewritten atomically and readable by its owner only.
//
// Where it lies (`cluster_list_path`, identity.hpp, which the code archive reads too, to leave the
// list out): the path in TAVRO_CLUSTER_LIST when that is set (then nothing is written in the
// data folder), else "clusters.json" in the login module's data folder.
#include "aisdk.hpp"

#include <tavro/common/errors.hpp>
#include <tavro/common/fs.hpp>
#include <tavro/common/identity.hpp>
#include <tavro/common/pyclass.hpp>
#include <tavro/common/pyutil.hpp>

#include <string>

namespace tavro::aisdk {

namespace tc = tavro::common;

namespace {

// Never returns, so `load` can call it in the middle of its checks without a branch for what
// follows. The path is shown as its Python repr, which keeps odd characters in it visible.
[[noreturn]] void bad_store(nb::handle path, const std::string &why) {
    tc::raise(PyExc_ValueError, "cluster list " + tc::utf8(nb::repr(path)) + " " + why);
}

// The order matters: the key is looked up only in a dict, and its type is read only once the key
// is known to be there. `pai_uri` is not checked here, so `load` accepts entries that `add` would
// refuse.
bool is_entry(nb::handle entry) {
    return PyDict_Check(entry.ptr()) && tc::contains(entry, "cluster_alias") &&
           PyUnicode_Check(tc::getitem(entry, "cluster_alias").ptr());
}

nb::object entries(nb::handle self) { return nb::object(self.attr("clusters")); }

// Compares with Python's `==`, so an alias that is not text, such as None, just matches no text
// alias. The entry must have `cluster_alias`, or the lookup raises; `load` and `add` both see to
// that.
bool has_alias(nb::handle entry, nb::handle alias) {
    return tc::getitem(entry, "cluster_alias").equal(alias);
}

// `clusters` is assigned only once everything has been read and checked, so a load that raises
// leaves the list in memory as it was.
nb::object load(nb::handle self) {
    nb::object path = self.attr("path");
    nb::object text;
    auto error = tc::capture([&] {
        nb::object file = tc::lookup("builtins", "open")(path, "r", nb::arg("encoding") = "utf-8");
        text = tc::closing(file, [&] { return nb::object(file.attr("read")()); });
    });
    if (error) {
        if (tc::matches(*error, PyExc_UnicodeDecodeError))
            bad_store(path, "is not UTF-8 text");
        // Only a missing file counts as an empty list. Other failures, such as a denied
        // permission, reach the caller; otherwise a later `save` could replace a list that merely
        // couldn't be read.
        if (!tc::matches(*error, PyExc_FileNotFoundError))
            throw std::move(*error);
        // This also drops entries that were added in memory but not yet saved.
        nb::setattr(self, "clusters", nb::list());
        return nb::borrow(self);
    }
    nb::object data;
    auto bad_json = tc::capture([&] { data = global("json").attr("loads")(text); });
    if (bad_json) {
        std::string why = "is not valid JSON: " + tc::utf8(nb::str(bad_json->value()));
        bad_store(path, why);
    }
    if (!PyList_Check(data.ptr()))
        bad_store(path, "does not hold a list of clusters");
    // An empty list passes. Entries sharing an alias pass too and stay as they are until `add` or
    // `remove` meets that alias.
    for (nb::handle entry : data)
        if (!is_entry(entry))
            bad_store(path, "holds an entry without a text cluster_alias");
    nb::setattr(self, "clusters", data);
    return nb::borrow(self);
}

// Drops every entry of the alias but returns only the last one: with aliases a, b, a, removing a
// leaves b and returns the second a. The file is unchanged until `save`.
nb::object remove(nb::handle self, nb::handle alias) {
    nb::list kept;
    nb::object removed = nb::none();
    for (nb::handle entry : entries(self)) {
        if (has_alias(entry, alias))
            removed = nb::borrow(entry);
        else
            kept.append(entry);
    }
    nb::setattr(self, "clusters", kept);
    return removed;
}

nb::object add(nb::handle self, nb::handle cluster) {
    // `dict` would also take a list of pairs, so the type is tested first and such input gets a
    // TypeError.
    if (!PyDict_Check(cluster.ptr()) && !nb::hasattr(cluster, "keys")) {
        std::string message = std::string("a cluster must be a mapping, not ") +
                              Py_TYPE(cluster.ptr())->tp_name;
        tc::raise(PyExc_TypeError, message);
    }
    // A shallow copy: keys the caller later sets on its own mapping don't reach the list, though
    // nested values are still shared.
    nb::object entry = tc::lookup("builtins", "dict")(cluster);
    for (const char *key : {"cluster_alias", "pai_uri"}) {
        if (!tc::contains(entry, key) || !PyUnicode_Check(tc::getitem(entry, key).ptr()) ||
            !tc::truthy(tc::getitem(entry, key)))
            tc::raise(PyExc_ValueError, std::string("a cluster needs a non-empty text ") + key);
    }
    nb::object alias = tc::getitem(entry, "cluster_alias");
    nb::list clusters;
    bool placed = false;
    // The new entry takes the place of the first match and later matches are dropped: a, b, a plus
    // a new a gives new a, b.
    for (nb::handle old : entries(self)) {
        if (has_alias(old, alias)) {
            if (!placed)
                clusters.append(entry);
            placed = true;
        } else {
            clusters.append(old);
        }
    }
    if (!placed)
        clusters.append(entry);
    nb::setattr(self, "clusters", clusters);
    return nb::borrow(self);
}

void save(nb::handle self) {
    nb::object path = self.attr("path");
    nb::object os = global("os");
    // The text is complete before the file is touched, so an entry that JSON can't encode raises
    // with the stored list intact.
    nb::object text = global("json").attr("dumps")(entries(self), nb::arg("ensure_ascii") = false,
                                                   nb::arg("indent") = 2);
    tc::replace_file(
        path,
        [&](nb::handle file) {
            // Owner-only before the new content lands under the real name.
            if (nb::hasattr(os, "fchmod"))
                os.attr("fchmod")(nb::object(file.attr("fileno")()), 0600);
            file.attr("write")(text);
        },
        "w", nb::str("utf-8"));
    // Where `os` has no `fchmod`, this is the only call here that sets the mode.
    os.attr("chmod")(path, 0600);
}

nb::object get_client(nb::handle self, nb::handle alias) {
    for (nb::handle entry : entries(self))
        if (has_alias(entry, alias))
            return global("Client")(entry);
    std::string message = "no cluster named " + tc::utf8(nb::repr(alias)) + " in the cluster list";
    // The error is set by hand, and `python_error` then picks up the pending exception and carries
    // it to Python.
    PyErr_SetObject(PyExc_KeyError, nb::str(message.c_str()).ptr());
    throw nb::python_error();
}

}  // namespace

void def_cluster_list(nb::module_ &m) {
    tc::PyClass(m, "ClusterList")
        .def(
            "__init__",
            [](nb::handle self) {
                // The path is fixed when the object is made. The list starts empty without reading
                // the file, so call `load` before `add` and `save`, or the file will hold only the
                // newly added entries.
                nb::setattr(self, "path", tc::cluster_list_path(global("os")));
                nb::setattr(self, "clusters", nb::list());
            },
            nb::arg("self"))
        .def("load", &load, nb::arg("self"),
             "Fills the list from its file (none yet: empty) and returns the list.")
        .def("delete", &remove, nb::arg("self"), nb::arg("alias").none(),
             "Removes the entry of `alias`, if any; returns it (or None).")
        .def("add", &add, nb::arg("self"), nb::arg("cluster").none(),
             "Adds a cluster entry, replacing one of the same alias; returns the list.")
        .def("save", &save, nb::arg("self"),
             "Writes the list to its file, atomically, readable by its owner only.")
        .def("get_client", &get_client, nb::arg("self"), nb::arg("alias").none(),
             "The REST client of the entry of `alias`.")
        .finish();
}

}  // namespace tavro::aisdk
