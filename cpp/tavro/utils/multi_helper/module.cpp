#include <nanobind/nanobind.h>

NB_MODULE(multi_helper, m) { m.doc() = "Not built yet."; }
