// dataset.json from the helper's record, and the project files app.json, main.py, prediction.py
// and the evaluation script.
#include "bex.hpp"

#include <tavro/common/fs.hpp>
#include <tavro/common/project_json.hpp>
#include <tavro/common/pyutil.hpp>

using namespace tavro::common;

namespace bex {

namespace {

// A text file of the current folder, written as UTF-8 with the platform's line breaks. The new
// content replaces the file at once: a write that fails (a template that is no text, a full
// disk) leaves the former file as it was.
void write_text(nb::handle name, nb::handle text) {
    replace_file(here(name), [&](nb::handle file) { file.attr("write")(text); }, "w",
                 nb::str("utf-8"));
}

nb::object dict_of(std::initializer_list<std::pair<const char *, nb::handle>> members) {
    nb::dict d;
    for (const auto &[key, value] : members)
        d[key] = value;
    return std::move(d);
}

}  // namespace

void generate_dataset(nb::handle self, nb::handle data_id, nb::handle name, nb::handle description,
                      nb::handle source, nb::handle public_share, nb::handle tags) {
    if (!tags.is_none() && Py_TYPE(tags.ptr()) != &PyList_Type) {
        nb::object message = nb::str("Argument '%.200s' has incorrect type (expected %.200s, "
                                      "got %.200s)")
                                 .attr("__mod__")(nb::make_tuple(
                                     "tags", "list", Py_TYPE(tags.ptr())->tp_name));
        PyErr_SetObject(PyExc_TypeError, message.ptr());
        throw nb::python_error();
    }
    check_dataset_id(data_id);

    nb::object record = nb::getattr(self, "dataset");
    setitem(record, "dataset_id", data_id);
    setitem(record, "tags", tags);
    setitem(record, "name", name);
    setitem(record, "description", description);
    setitem(record, "source", source);
    setitem(record, "public", public_share);
    write_project_json(here(nb::str("dataset.json")), record);
}

void generate_code(nb::handle self, nb::handle algorithm, nb::handle framework) {
    nb::object record = nb::getattr(self, "dataset");
    // Everything app.json needs is read, and the id checked, before any file is written.
    nb::object id = getitem(record, "dataset_id");
    check_dataset_id(id);
    nb::object name = getitem(record, "name");
    nb::object description = getitem(record, "description");
    nb::object topic = nb::str(",").attr("join")(getitem(record, "tags"));
    nb::object model = getitem(record, "model");
    nb::object source = getitem(record, "source");

    nb::list sources;
    sources.append(dict_of({{"id", id}, {"name", name}, {"source", source}}));
    nb::object project = dict_of({{"id", id},
                                  {"algorithm", algorithm},
                                  {"framework", framework},
                                  {"train", dict_of({{"file", nb::str("main.py")}})},
                                  {"prediction", dict_of({{"file", nb::str("prediction.py")}})}});
    nb::object app = dict_of({{"name", name},
                              {"author", nb::str("")},
                              {"description", description},
                              {"topic", topic},
                              {"model", model},
                              {"data", dict_of({{"source", sources}})},
                              {"project", project}});
    write_project_json(here(nb::str("app.json")), app);

    // The placeholders are filled from app.json as the project's own reader sees it.
    nb::object helper = own("JsonHelper")();
    nb::setattr(self, "helper", helper);

    nb::object ids = helper.attr("get_data_ids")();
    nb::object main = nb::getattr(self, "main_data").attr("replace")("DATAID", ids);
    write_text(nb::str("main.py"), main);

    nb::object prediction = nb::getattr(self, "prediction_data");
    nb::object input = helper.attr("get_input_data")();
    prediction = prediction.attr("replace")("INPUT_DATA", getitem(input, nb::int_(0)));
    prediction = prediction.attr("replace")("INPUT_JSON", getitem(input, nb::int_(1)));
    nb::object output = helper.attr("get_output_data")();
    prediction = prediction.attr("replace")("OUTPUT_DATA", getitem(output, nb::int_(0)));
    prediction = prediction.attr("replace")("OUTPUT_JSON", getitem(output, nb::int_(1)));
    write_text(nb::str("prediction.py"), prediction);

    nb::object script = add(add(nb::str("evaluate_"), id), nb::str(".py"));
    nb::object evaluate = nb::getattr(self, "evaluate");
    write_text(script, evaluate);
}

}  // namespace bex
