// Loading of plug-ins by name and the package's CSV reading rule, shared by the data sources,
// the dataset core and the storage module.
#pragma once

#include <nanobind/nanobind.h>

namespace tavro::common {

namespace nb = nanobind;

// `__import__(module_name, globals, locals, [class_name])` (absolute), then
// `getattr(module, class_name)(*args, **kwargs)`. Nothing is caught. `globals` is the calling
// module's namespace (may be None).
nb::object create_instance(nb::handle module_name, nb::handle class_name, nb::handle globals,
                           nb::args args, nb::kwargs kwargs);

// `getattr(obj, method_name)(*args)`. Nothing is caught.
nb::object get_method(nb::handle obj, nb::handle method_name, nb::args args);

// The CSV reading rule: `pandas.read_csv(path)`; on OSError (and its subclasses) read again
// with `engine="python"`, whose errors reach the caller. Nothing else is caught.
nb::object read_csv(nb::handle path);

// The same rule with a given `read_csv` function (a module's own `pd.read_csv`, looked up by the
// caller at each use).
nb::object read_csv_with(nb::handle read_csv, nb::handle path);

}  // namespace tavro::common
