// What the cluster is doing with the user's jobs: a line per running job for people, and JSON
// lines with state codes for programs.
#include "roz.hpp"

#include <tavro/common/pyutil.hpp>

namespace tavro::roz {

namespace tc = tavro::common;
using namespace nb::literals;

namespace {

// The state codes reported for the cluster's job states.
int state_code(nb::handle state) {
    // `monitor_job` writes 301 and 101 as literals, so a change to either code has to be made in
    // both places.
    static const struct {
        const char *state;
        int code;
    } table[] = {{"RUNNING", 301}, {"WAITING", 101}, {"STOPPED", 602}, {"FAILED", 303}};
    for (const auto &row : table)
        if (state.equal(nb::str(row.state)))
            return row.code;
    // Any state without a row ends here: "SUCCEEDED" gives 601, and so does a value that is not
    // text, as it equals none of the names.
    return 601;
}

// Both JSON reports build their job records here, so a renamed key changes the output of
// `monitor_job` and `get_job_info` alike. The creation time is passed on as the cluster gave it,
// not formatted.
nb::object entry(int state, nb::handle created, nb::handle name) {
    nb::dict e;
    e["state"] = state;
    e["createdTime"] = created;
    e["train_id"] = name;
    return e;
}

// Asks the cluster anew at each call. It has no error handling of its own and relies on running
// inside the caller's `guarded` body.
nb::object job_list(nb::handle self) {
    nb::object client = self.attr("client");
    return client.attr("rest_api_job_list")(nb::object(self.attr("user")));
}

void get_job_list(nb::handle self) {
    guarded(self, [&] {
        nb::object time = global("time");
        // Each line is printed as its job is reached, so a failure on a later job leaves the
        // earlier lines on the screen.
        for (nb::handle job : job_list(self)) {
            if (!tc::getitem(job, "state").equal(nb::str("RUNNING")))
                continue;
            // `localtime` counts in seconds and uses the time zone of the machine running this
            // code: 0 shows as 1970-01-01 08:00:00 at UTC+8.
            nb::object local = time.attr("localtime")(tc::getitem(job, "createdTime"));
            nb::object started = time.attr("strftime")("%Y-%m-%d %H:%M:%S", local);
            nb::object name = tc::getitem(job, "name");
            tc::print_group("开始时间", started, "训练id:", name, "训练日志:",
                            tc::add(web("/training_result/"), name), "调用stop_train方法可以停止该训练");
        }
    });
}

void monitor_job(nb::handle self) {
    guarded(self, [&] {
        // Both lists are filled before anything is printed, so a failure halfway gives an error
        // and no partial JSON line. Jobs in other states are left out.
        nb::list running, waiting;
        for (nb::handle job : job_list(self)) {
            nb::object state = tc::getitem(job, "state");
            if (state.equal(nb::str("RUNNING")))
                running.append(entry(301, tc::getitem(job, "createdTime"), tc::getitem(job, "name")));
            else if (state.equal(nb::str("WAITING")))
                waiting.append(entry(101, tc::getitem(job, "createdTime"), tc::getitem(job, "name")));
        }
        // With no matching jobs the line is still complete: code 200, two empty lists and both
        // counts 0.
        nb::dict line;
        line["code"] = 200;
        line["run"] = running;
        line["run_count"] = nb::len(running);
        line["waiting"] = waiting;
        line["waiting_count"] = nb::len(waiting);
        print_json(line);
    });
}

void get_job_info(nb::handle self, nb::handle train_id, nb::handle user) {
    guarded(self, [&] {
        // Only the empty text, which is the default, stands for the connection's own user. None is
        // not equal to it and goes to the cluster as given.
        nb::object who = user.equal(nb::str("")) ? nb::object(self.attr("user")) : nb::borrow(user);
        nb::object client = self.attr("client");
        nb::object info = client.attr("rest_api_job_info")("user"_a = who, "job_name"_a = train_id);
        nb::dict line;
        // An unknown job comes back as an ordinary reply, not as an exception. The key is tested
        // first because a reply that describes a job need not have a "code".
        if (tc::contains(info, "code") && tc::getitem(info, "code").equal(nb::str("NoJobError"))) {
            line["code"] = 500;
            line["message"] = "未知错误";
        } else {
            nb::object status = tc::getitem(info, "jobStatus");
            line["code"] = 200;
            // The state and creation time come from the nested `jobStatus`, the name from the top
            // level of the reply.
            line["data"] = entry(state_code(tc::getitem(status, "state")),
                                 tc::getitem(status, "createdTime"), tc::getitem(info, "name"));
        }
        print_json(line);
    });
}

}  // namespace

void def_queries(tc::PyClass &cls) {
    cls.def("get_job_list", &get_job_list, nb::arg("self"),
            "Prints the start time, training id and log page of every running job.");
    cls.def("monitor_job", &monitor_job, nb::arg("self"),
            "Prints the running and waiting jobs as one JSON line.");
    cls.def("get_job_info", &get_job_info, nb::arg("self"), nb::arg("train_id").none(),
            nb::arg("user").none() = "", "Prints the state of one job as one JSON line.");
}

}  // namespace tavro::roz
