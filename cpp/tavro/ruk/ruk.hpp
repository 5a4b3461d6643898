// tavro.ruk: storage keys, uploads, registration and downloads (module.cpp and its neighbours);
// dataset split, folder helpers and packing (split.cpp and its neighbours).
#pragma once

#include <nanobind/nanobind.h>

namespace tavro::ruk {

namespace nb = nanobind;

// Binds the dataset split, the dataset folder and file helpers and the packing functions.
void define_split(nb::module_ &m);

}  // namespace tavro::ruk
