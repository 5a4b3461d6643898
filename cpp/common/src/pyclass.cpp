/*
 * Builds a Python class from C++: the constructor and the put calls fill one namespace dict, and
 * finish passes it to type() and stores the class in the module. type() copies the dict, so
 * entries added after finish do not reach the class.
 */
#include <tavro/common/function.hpp>
#include <tavro/common/pyclass.hpp>
#include <tavro/common/pyutil.hpp>

namespace tavro::common {

// For "__Foo" and "__bar" this gives "_Foo__bar"; name must bring its own leading underscores.
std::string mangle(const char *cls, const char *name) {
    std::string c(cls);
    // Python strips leading underscores of the class name when it mangles.
    size_t i = c.find_first_not_of('_');
    c = (i == std::string::npos) ? std::string() : c.substr(i);
    return "_" + c + name;
}

PyClass::PyClass(nb::handle module, const char *name, nb::tuple bases)
    : module_(module), name_(name), bases_(std::move(bases)) {
    ns_["__module__"] = nb::object(module.attr("__name__"));
    ns_["__qualname__"] = nb::str(name);
}

// key is the entry in the class namespace, while name goes into the function's own name and
// qualname; the two may differ, as with a mangled key.
void PyClass::put_method(const char *key, const char *name, nb::handle fn) {
    std::string qualname = name_ + "." + name;
    nb::object module_name = module_.attr("__name__");
    ns_[key] = make_function(fn, module_name, name, qualname.c_str(), true);
}

void PyClass::put_static(const char *name, nb::handle fn) {
    std::string qualname = name_ + "." + name;
    nb::object module_name = module_.attr("__name__");
    nb::object function = make_function(fn, module_name, name, qualname.c_str(), false);
    // The staticmethod wrapper keeps a lookup through an instance from passing that instance as
    // first argument.
    ns_[name] = checked(PyStaticMethod_New(function.ptr()));
}

PyClass &PyClass::attr(const char *name, nb::handle value) {
    ns_[name] = value;
    return *this;
}

nb::object PyClass::finish() {
    nb::object type = nb::module_::import_("builtins").attr("type");
    nb::object object_type = nb::module_::import_("builtins").attr("object");
    nb::tuple bases = bases_.size() ? bases_ : nb::make_tuple(object_type);
    nb::object cls = type(nb::str(name_.c_str()), bases, ns_);
    nb::setattr(module_, name_.c_str(), cls);
    return cls;
}

}  // namespace tavro::common
