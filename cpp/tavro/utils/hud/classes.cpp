// The project's training and prediction classes, found through the modules app.json names.
#include "hud.hpp"

#include <tavro/common/pyutil.hpp>

using namespace tavro::common;

namespace hud {

namespace {

// The first class (in `dir` order) of the module named by `project[section]["file"]` that
// derives from `Tavro`; else the message is printed and the description returned.
nb::object find_class(nb::handle self, const char *section, const char *message) {
    nb::object data = data_of(self);
    if (contains(data, "project")) {
        nb::object name = getitem(getitem(getitem(data, "project"), section), "file");
        if (contains(name, ".py"))
            name = getitem(lookup("os", "path").attr("splitext")(name), nb::int_(0));
        nb::object module = lookup("importlib", "import_module")(name);
        nb::object names = lookup("builtins", "dir")(module);
        for (nb::handle attr : names) {
            if (truthy(attr.attr("startswith")("__")) || attr.equal(nb::str("Tavro")))
                continue;
            nb::object candidate = nb::getattr(module, attr);
            if (!PyType_Check(candidate.ptr()))
                continue;
            nb::object base = lookup("tavro.utils.hud", "Tavro");
            int r = PyObject_IsSubclass(candidate.ptr(), base.ptr());
            if (r < 0)
                throw nb::python_error();
            if (r)
                return candidate;
        }
    }
    print(message);
    return data;
}

}  // namespace

nb::object get_train_class(nb::handle self) {
    return find_class(self, "train",
                      "评估系统找不到对应的训练类，请在main.py文件中添加对应的训练方法");
}

nb::object get_prediction_class(nb::handle self) {
    return find_class(self, "prediction",
                      "评估系统找不到对应的评估类，请在prediction.py文件中添加对应的评估方法");
}

}  // namespace hud
