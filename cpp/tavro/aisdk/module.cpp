#include <nanobind/nanobind.h>

NB_MODULE(aisdk, m) { m.doc() = "Not built yet."; }
