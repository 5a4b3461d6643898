#include <nanobind/nanobind.h>

NB_MODULE(roz, m) { m.doc() = "Not built yet."; }
