#include <nanobind/nanobind.h>

NB_MODULE(remote, m) { m.doc() = "Not built yet."; }
