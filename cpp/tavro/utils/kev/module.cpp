#include <nanobind/nanobind.h>

NB_MODULE(kev, m) { m.doc() = "Not built yet."; }
