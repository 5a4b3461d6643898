// Posts to the platform's web and result hosts: dataset registration (the dataset record of a
// dataset.json, then its archives uploaded through update_file), project creation from a
// project JSON file beside the running script, and per-epoch training results.
#include "ruk.hpp"

#include <tavro/common/errors.hpp>
#include <tavro/common/request.hpp>
#include <tavro/common/pyutil.hpp>
#include <tavro/common/storage.hpp>

namespace tc = tavro::common;

namespace tavro::ruk {

namespace {

nb::object token() { return global("get_token")(global("DOMAIN")); }

nb::dict json_header() {
    nb::dict headers;
    headers["Content-Type"] = "application/json";
    return headers;
}

// The reply's body as text, the connection given back.
nb::object body_text(nb::handle reply) {
    return tc::then_close([&] { return nb::object(reply.attr("text")); }, [&] { reply.attr("close")(); });
}

// The text of the reply to a POST of `data` to `address`, under a JSON content type.
nb::object post_text(nb::handle address, nb::handle data) {
    return tc::request([&] {
        nb::object reply =
            global("requests").attr("post")(address, nb::arg("data") = data, nb::arg("headers") = json_header());
        return body_text(reply);
    });
}

nb::object open_utf8(nb::handle path) {
    return tc::lookup("builtins", "open")(path, nb::arg("encoding") = "utf-8");
}

void upload_dataset_from_json(nb::handle json_path, nb::handle upload_train, nb::handle upload_public,
                              nb::handle upload_validation) {
    nb::object file = open_utf8(json_path);
    nb::object record;
    nb::object reply_value;
    // A reply body that is not even text (an error page in another charset) is no JSON either.
    bool reply_not_text = false;
    auto error = tc::capture([&] {
        record = global("json").attr("loads")(file.attr("read")());
        tc::setitem(record, "token", token());
        // The dataset id is part of the archives' object keys: an id the storage service could
        // not take is refused before the record goes out.
        tc::check_object_key(nb::object(record.attr("get")("dataset_id")));
        // One line, ", " and ": " between members, every non-ASCII character escaped.
        nb::object body = global("json").attr("dumps")(record).attr("encode")("utf-8");
        nb::object address = tc::add(setting("WEB_DOMAIN"), nb::str("/save_new_datasets"));
        nb::object content = tc::request([&] {
            nb::object reply = global("requests").attr("post")(address, nb::arg("data") = body,
                                                               nb::arg("headers") = json_header());
            return tc::then_close([&] { return nb::object(reply.attr("content")); },
                                  [&] { reply.attr("close")(); });
        });
        auto decoding = tc::capture([&] { reply_value = global("json").attr("loads")(content); });
        if (decoding) {
            if (!decoding->matches(PyExc_UnicodeDecodeError))
                throw std::move(*decoding);
            reply_not_text = true;
            return;
        }
        if (equals(tc::getitem(reply_value, "code"), 200))
            tc::print("dataset.json修改成功");
        else
            tc::print(tc::getitem(reply_value, "message"));
    });
    if (error) {
        tc::quietly([&] { file.attr("close")(); });
        if (is_json_error(*error)) {
            tc::print(kJsonError);
            return;
        }
        throw std::move(*error);
    }
    file.attr("close")();
    if (reply_not_text) {
        tc::print(kJsonError);
        return;
    }

    if (token().is_none()) {
        tc::print("请先在终端登陆");
        return;
    }
    nb::object data_path = tc::getitem(record, "data_path");
    nb::object os_path = global("os").attr("path");
    if (!tc::truthy(os_path.attr("exists")(data_path))) {
        tc::print("上传路径不正确，将不会上传数据，会更新json信息。");
        return;
    }
    if (tc::truthy(upload_train))
        global("update_file")(os_path.attr("join")(data_path, "train.zip"),
                              tc::getitem(record, "dataset_id"));
    if (tc::truthy(upload_public))
        global("update_file")(os_path.attr("join")(data_path, "train_public.zip"),
                              tc::getitem(record, "dataset_id"));
    if (tc::truthy(upload_validation)) {
        nb::object name = validation_name(tc::getitem(record, "dataset_id"));
        global("update_file")(os_path.attr("join")(data_path, name), tc::getitem(record, "dataset_id"));
    }
}

void upload_project(nb::handle project_json) {
    // The folder of the started script (empty when the interpreter runs without one).
    nb::object folder = tc::getitem(global("sys").attr("path"), nb::int_(0));
    nb::object os_path = global("os").attr("path");
    nb::object path = os_path.attr("join")(folder, project_json);
    if (!tc::truthy(os_path.attr("exists")(path))) {
        tc::print("json文件不存在");
        return;
    }
    nb::object file = open_utf8(path);
    nb::object text = tc::closing(file, [&] { return nb::object(file.attr("read")()); });
    auto error = tc::capture([&] { global("json").attr("loads")(text); });
    if (error) {
        if (is_json_error(*error)) {
            tc::print(kJsonError);
            return;
        }
        throw std::move(*error);
    }
    nb::object address = tc::add(setting("WEB_DOMAIN"), nb::str("/create_dataset"));
    nb::object body = text.attr("encode")("utf-8");
    tc::print(post_text(address, body));
}

void save_train_result(nb::handle org_name, nb::handle interface_id, nb::handle epoch,
                       nb::handle model_name, nb::handle evaluate_data) {
    // Form-encoded fields under a JSON content type, as the result host reads them; a field
    // whose value is None is left out.
    nb::dict fields;
    fields["org_name"] = org_name;
    fields["interface_id"] = interface_id;
    fields["train_epoch"] = epoch;
    fields["model_name"] = model_name;
    fields["evaluate_data"] = evaluate_data;
    nb::object address = tc::add(setting("RESULT_DOMAIN"), nb::str("/save_train_result"));
    tc::print(post_text(address, fields));
}

}  // namespace

void define_register(nb::module_ &m) {
    m.def("upload_dataset_from_json", &upload_dataset_from_json, nb::arg("json_path").none(),
          nb::arg("upload_train").none() = true, nb::arg("upload_public").none() = true,
          nb::arg("upload_validation").none() = true);
    m.def("upload_project", &upload_project, nb::arg().none(), nb::sig("def upload_project(project_json, /)"));
    m.def("save_train_result", &save_train_result, nb::arg("org_name").none(),
          nb::arg("interface_id").none(), nb::arg("epoch").none(), nb::arg("model_name").none(),
          nb::arg("evaluate_data").none());
}

}  // namespace tavro::ruk
