// tavro.aisdk: a small client of an OpenPAI cluster's REST job interface, and the stored list
// of the clusters it knows.
#pragma once

#include <nanobind/nanobind.h>

namespace tavro::aisdk {

namespace nb = nanobind;

// `tavro.aisdk.<name>`, read at each use.
nb::object global(const char *name);

// ClusterList: the clusters stored in a JSON file, by alias.
void def_cluster_list(nb::module_ &m);

// Client and Reply: the REST job interface of one cluster.
void def_client(nb::module_ &m);

}  // namespace tavro::aisdk
