#include <nanobind/nanobind.h>

NB_MODULE(bex, m) { m.doc() = "Not built yet."; }
