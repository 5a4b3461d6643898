// Stopping jobs: through the platform (stop_train) or on the cluster alone (stop_user_train).
#include "roz.hpp"

#include <tavro/common/request.hpp>
#include <tavro/common/pyutil.hpp>

namespace tavro::roz {

namespace tc = tavro::common;
using namespace nb::literals;

namespace {

// Returns the cluster's answer unread, since the callers differ: `stop_train` prints it whole,
// `stop_user_train` looks for a word in it. Both call it inside `guarded`.
nb::object stop_on_cluster(nb::handle self, nb::handle train_id) {
    nb::object client = self.attr("client");
    return client.attr("rest_api_execute_job")("job_name"_a = train_id);
}

void stop_train(nb::handle self, nb::handle train_id) {
    guarded(self, [&] {
        nb::dict form;
        form["train_id"] = train_id;
        form["token"] = nb::object(self.attr("token"));
        // Posting and decoding share one `request` body, so `reply` is already the parsed JSON.
        nb::object reply = tc::request([&] {
            return nb::object(global("requests").attr("post")(web("/stop_json_train"), "data"_a = form).attr("json")());
        });
        // The cluster job stops only once the platform has taken the stop.
        if (tc::getitem(reply, "code").equal(nb::int_(200)))
            tc::print(stop_on_cluster(self, train_id));
        else
            tc::print(reply);
    });
}

void stop_user_train(nb::handle self, nb::handle train_id) {
    guarded(self, [&] {
        nb::object answer = stop_on_cluster(self, train_id);
        nb::dict line;
        // The key is tested before it is read, then the message is searched for the word in
        // exactly this case: "Job stopped successfully" gives 200, while an answer without a
        // message gives 500.
        if (tc::contains(answer, "message") &&
            tc::contains(tc::getitem(answer, "message"), "successfully")) {
            line["code"] = 200;
        } else {
            line["code"] = 500;
            line["message"] = "该任务不存在";
        }
        print_json(line);
    });
}

}  // namespace

void def_stop(tc::PyClass &cls) {
    cls.def("stop_train", &stop_train, nb::arg("self"), nb::arg("train_id").none(),
            "Stops a training on the platform, then its job on the cluster.");
    cls.def("stop_user_train", &stop_user_train, nb::arg("self"), nb::arg("train_id").none(),
            "Stops a job on the cluster; prints a JSON status line.");
}

}  // namespace tavro::roz
