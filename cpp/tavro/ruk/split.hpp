// What the dataset split, the folder helpers and the packing share inside tavro.ruk.
#pragma once

#include "ruk.hpp"

#include <optional>

namespace tavro::ruk {

namespace nb = nanobind;

// Reads the dataset record at `json_path` (UTF-8 text, decoded as JSON). A JSON syntax error
// prints kJsonError and gives nothing; other errors reach the caller.
std::optional<nb::object> read_record(nb::handle json_path);

// Refuses path cells that could leave the dataset folder (absolute, a drive, a ".." part) and
// cells that are not texts, for every row of `df` and every label of `columns`, before any of
// them is copied. Returns the cells column by column.
nb::list checked_path_cells(nb::handle df, nb::handle columns);

// The module functions, as bound.
void del_file(nb::handle file);
void make_dir(nb::handle dir);
void make_dir_ch(nb::handle dir);
void helper_move(nb::handle helpers, nb::handle from_dir, nb::handle to_dir);
void dataset_move(nb::handle from_dir, nb::handle df, nb::handle columns, nb::handle to_dir);
void copy(nb::handle source, nb::handle target);
void compress_file(nb::handle dir, nb::handle file_name, nb::handle zip_name);
void dataset_split_customize(nb::handle json_path, nb::handle is_train, nb::handle is_public,
                             nb::handle is_validation);
void dataset_split(nb::handle json_path, nb::handle public_size, nb::handle columns, nb::handle helpers,
                   nb::handle to_dir, nb::handle validation_size, nb::handle shuffle, nb::handle seed);

// Binders of files.cpp and pack.cpp.
void define_files(nb::module_ &m);
void define_pack(nb::module_ &m);

}  // namespace tavro::ruk
