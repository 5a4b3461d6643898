#include <nanobind/nanobind.h>

NB_MODULE(ruk, m) { m.doc() = "Not built yet."; }
