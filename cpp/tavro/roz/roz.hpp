// tavro.roz: the class PAI, one platform user's connection to the OpenPAI cluster that runs
// the platform's training runs, notebook services and model services.
#pragma once

#include <tavro/common/errors.hpp>
#include <tavro/common/pyclass.hpp>

#include <utility>
#include <vector>

namespace tavro::roz {

namespace nb = nanobind;

// `tavro.roz.<name>` (json, time, quote, requests, login, ClusterList), read at each use.
nb::object global(const char *name);

// A platform setting of tavro.model.base, read at each use.
nb::object setting(const char *name);

// The platform web address (bare form) followed by `path`.
nb::object web(const char *path);

// print(json.dumps(value)) through the module's `json`.
void print_json(nb::handle value);

// A failed request is raised again with the cluster user's name (where it stands whole, not
// inside a longer word) and, where known, the password and the cluster entry's token replaced
// by "***" and no chained cause; other errors pass unchanged, except that `password` and
// `token` are taken out of any error that shows them.
[[noreturn]] void raise_clean(nb::python_error error, nb::handle user, nb::handle password,
                              nb::handle token);

// The token of the cluster entry behind `client` (None when it has none, or `client` is no
// client of the kit), as it travels.
nb::object entry_token(nb::handle client);

// Runs a PAI method's body so that its errors leave without the user's name or the cluster
// entry's token in them.
template <typename F>
void guarded(nb::handle self, F &&body) {
    auto error = tavro::common::capture(std::forward<F>(body));
    if (error)
        raise_clean(std::move(*error), nb::getattr(self, "user", nb::none()), nb::none(),
                    entry_token(nb::getattr(self, "client", nb::none())));
}

void def_connection(tavro::common::PyClass &cls, nb::handle pai_host);
void def_jobs(tavro::common::PyClass &cls, nb::handle default_image);
void def_queries(tavro::common::PyClass &cls);
void def_stop(tavro::common::PyClass &cls);

}  // namespace tavro::roz
