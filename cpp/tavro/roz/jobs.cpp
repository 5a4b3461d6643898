// Putting jobs on the cluster: training runs (train, train_user), the notebook service (ssh) and
// model services (deploy). Each takes the platform's job template, fills the fields it owns and
// hands the description to the cluster client.
//
// Every value that goes into a job command is shell-quoted, so that it stays one word of the
// command whatever it holds; plain values pass as they are.
#include "roz.hpp"

#include <tavro/common/request.hpp>
#include <tavro/common/pyutil.hpp>

#include <string>

namespace tavro::roz {

namespace tc = tavro::common;
using namespace nb::literals;

namespace {

// Resubmissions of train_user while the cluster does not yet know the user.
constexpr int kUserRetries = 60;

// Only texts go into a command: any other value (None, a number) is a TypeError, as joining it
// to the command would be, rather than a quietly empty word.
nb::object shell(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) {
        std::string message = std::string("can only concatenate str (not \"") +
                              Py_TYPE(value.ptr())->tp_name + "\") to str";
        tc::raise(PyExc_TypeError, message);
    }
    return tc::lookup("shlex", "quote")(value);
}

// `text` + `flag` + shell(value)
nb::object flag(nb::handle text, const char *name, nb::handle value) {
    return tc::add(tc::add(text, nb::str(name)), shell(value));
}

// The platform's registry credentials go only to the platform's own registry: the image's
// registry part (before its first "/") must be that host.
bool image_allowed(nb::handle image) {
    if (!PyUnicode_Check(image.ptr())) {
        std::string message = std::string("docker_image must be a text, not ") +
                              Py_TYPE(image.ptr())->tp_name;
        tc::raise(PyExc_TypeError, message);
    }
    if (!tc::contains(image, "/"))
        return false;
    nb::object registry = tc::getitem(image.attr("split")("/", 1), nb::int_(0));
    return registry.equal(setting("REGISTRY_HOST"));
}

bool refuse_image(nb::handle image) {
    if (image_allowed(image))
        return false;
    tc::print("使用的docker不正确");
    return true;
}

nb::object fetch_template() {
    return tc::request([&] { return nb::object(global("requests").attr("get")(web("/gen_project")).attr("json")()); });
}

// A new training record on the platform; its id names the job.
nb::object create_record(nb::handle self, nb::handle data_id) {
    nb::dict form;
    form["data_id"] = data_id;
    form["token"] = nb::object(self.attr("token"));
    return tc::request(
        [&] { return nb::object(global("requests").attr("post")(web("/create_train"), "data"_a = form).attr("json")()); });
}

nb::object new_train_id(nb::handle record) {
    return tc::getitem(tc::getitem(record, "data"), "train_id");
}

nb::object parse_template(nb::handle reply) {
    return global("json").attr("loads")(tc::getitem(reply, "job"));
}

struct Fill {
    nb::object command, cpu, gpu, memory, image, name, virtual_cluster;
};

void fill_job(nb::handle self, nb::handle job, const Fill &f) {
    nb::list commands;
    commands.append(f.command);
    nb::object auth = global("json").attr("loads")(tc::getitem(nb::object(self.attr("sdk")), "docker"));

    nb::object role = tc::getitem(tc::getitem(job, "taskRoles"), "taskrole");
    tc::setitem(role, "commands", commands);
    nb::object resources = tc::getitem(role, "resourcePerInstance");
    tc::setitem(resources, "cpu", f.cpu);
    tc::setitem(resources, "gpu", f.gpu);
    tc::setitem(resources, "memoryMB", f.memory);
    nb::object image = tc::getitem(tc::getitem(job, "prerequisites"), nb::int_(0));
    tc::setitem(image, "auth", auth);
    tc::setitem(image, "uri", f.image);
    tc::setitem(job, "name", f.name);
    tc::setitem(tc::getitem(job, "defaults"), "virtualCluster", f.virtual_cluster);
}

nb::object submit(nb::handle self, nb::handle job) {
    return nb::object(self.attr("client")).attr("rest_api_submit")(job).attr("json")();
}

// train, ssh, deploy: the log page and a success line when the cluster takes the job, else
// the cluster's message.
void submit_and_report(nb::handle self, nb::handle job, nb::handle train_id) {
    nb::object reply = submit(self, job);
    if (tc::getitem(reply, "status").equal(nb::int_(202))) {
        tc::print_group("提交成功", tc::add(web("/training_result/"), train_id));
        tc::print("训练提交成功");
    } else {
        tc::print(tc::getitem(reply, "message"));
    }
}

nb::object sdk_text(nb::handle self, const char *key) {
    return tc::getitem(nb::object(self.attr("sdk")), key);
}

nb::object url_quote(nb::handle value) { return global("quote")(value); }

void train(nb::handle self, nb::handle data_id, nb::handle git_url, nb::handle run,
           nb::handle docker_image, nb::handle gup, nb::handle cpu, nb::handle memory,
           nb::handle cluster) {
    guarded(self, [&] {
        if (refuse_image(docker_image))
            return;
        if (!tc::contains(git_url, setting("GIT_HOST"))) {
            tc::print("只支持从git获取代码");
            return;
        }
        nb::object tmpl = fetch_template();
        nb::object record = create_record(self, data_id);
        // The address without its scheme; one without a scheme stays as it is.
        nb::object git = nb::borrow(git_url);
        if (tc::contains(git_url, "://"))
            git = tc::getitem(git_url.attr("split")("://", 1), nb::int_(1));
        nb::object job = parse_template(tmpl);
        nb::object train_id = new_train_id(record);

        nb::object command = flag(sdk_text(self, "git_test"), " -train_id=", train_id);
        command = flag(command, " -run=", url_quote(run));
        command = flag(command, " -git=", git);
        command = flag(command, " -token=", nb::object(self.attr("token")));
        fill_job(self, job, {command, nb::borrow(cpu), nb::borrow(gup), nb::borrow(memory),
                             nb::borrow(docker_image), train_id, nb::borrow(cluster)});
        submit_and_report(self, job, train_id);
    });
}

// What a submission reply of train_user asks for.
enum class Outcome { conflict, unauthorized, accepted, refused };

bool code_holds(nb::handle reply, const char *name) {
    return tc::contains(reply, "code") && tc::contains(tc::getitem(reply, "code"), name);
}

Outcome outcome_of(nb::handle reply, bool first) {
    if (code_holds(reply, "ConflictJobError"))
        return Outcome::conflict;
    if (code_holds(reply, "UnauthorizedUserError"))
        return Outcome::unauthorized;
    // The first reply must say how it went; a later one without a status is a refusal.
    if ((first || tc::contains(reply, "status")) && tc::getitem(reply, "status").equal(nb::int_(202)))
        return Outcome::accepted;
    return Outcome::refused;
}

void result_line(int code, nb::handle reply) {
    nb::dict line;
    line["code"] = code;
    if (code != 200)
        line["message"] = tc::getitem(reply, "message");
    print_json(line);
}

void train_user(nb::handle self, nb::handle train_id, nb::handle url, nb::handle run,
                nb::handle docker_image, nb::handle gup, nb::handle cpu, nb::handle memory,
                nb::handle cluster) {
    guarded(self, [&] {
        if (refuse_image(docker_image))
            return;
        nb::object job = parse_template(fetch_template());
        nb::object command = flag(sdk_text(self, "git"), " -train_id=", train_id);
        command = flag(command, " -run=", run);
        command = flag(command, " -token=", nb::object(self.attr("token")));
        command = flag(command, " -git=", url);
        fill_job(self, job, {command, nb::borrow(cpu), nb::borrow(gup), nb::borrow(memory),
                             nb::borrow(docker_image), nb::borrow(train_id), nb::borrow(cluster)});

        nb::object reply = submit(self, job);
        tc::print(reply);
        Outcome outcome = outcome_of(reply, true);
        // A user the cluster does not know yet may be on the way: the same job is offered
        // again once a second, for a minute at most.
        for (int attempt = 0; outcome == Outcome::unauthorized && attempt < kUserRetries; ++attempt) {
            global("time").attr("sleep")(1);
            reply = submit(self, job);
            outcome = outcome_of(reply, false);
        }
        switch (outcome) {
        case Outcome::conflict: result_line(501, reply); break;
        case Outcome::accepted: result_line(200, reply); break;
        case Outcome::unauthorized:
        case Outcome::refused: result_line(500, reply); break;
        }
    });
}

// https://<user>:<password>@<git host>/tavro/algorithm/openpai_train.git, without a user part
// when no git user is set.
nb::object clone_address() {
    nb::object user = setting("GIT_USER");
    nb::object address = nb::str("https://");
    if (tc::truthy(user)) {
        nb::object quote = global("quote");
        address = tc::add(address, quote(user, "safe"_a = ""));
        address = tc::add(tc::add(address, nb::str(":")), quote(setting("GIT_PASSWORD"), "safe"_a = ""));
        address = tc::add(address, nb::str("@"));
    }
    address = tc::add(address, setting("GIT_HOST"));
    return tc::add(address, nb::str("/tavro/algorithm/openpai_train.git"));
}

void ssh(nb::handle self, nb::handle docker_image, nb::handle gup, nb::handle cup, nb::handle memory,
         nb::handle service_id) {
    guarded(self, [&] {
        if (refuse_image(docker_image))
            return;
        nb::object tmpl = fetch_template();
        nb::object record = create_record(self, service_id);
        nb::object job = parse_template(tmpl);
        nb::object train_id = new_train_id(record);

        nb::object command = tc::add(nb::str("git clone "), shell(clone_address()));
        command = tc::add(command, nb::str(" && cd openpai_train && python jupyter_service.py"));
        command = flag(command, " -train_id=", train_id);
        fill_job(self, job, {command, nb::borrow(cup), nb::borrow(gup), nb::borrow(memory),
                             nb::borrow(docker_image), train_id, nb::borrow(service_id)});
        submit_and_report(self, job, train_id);
    });
}

void deploy(nb::handle self, nb::handle train_id, nb::handle git_arg, nb::handle model_arg,
            nb::handle docker_image, nb::handle gup, nb::handle cpu, nb::handle memory,
            nb::handle service_id) {
    guarded(self, [&] {
        if (refuse_image(docker_image))
            return;
        nb::object name = nb::str("test");
        nb::object git = nb::borrow(git_arg), model = nb::borrow(model_arg);
        if (!train_id.equal(nb::str(""))) {
            nb::object address = tc::add(web("/get_url?train_id="), global("quote")(train_id, "safe"_a = ""));
            nb::object earlier =
                tc::request([&] { return nb::object(global("requests").attr("get")(address).attr("json")()); });
            tc::print(earlier);
            nb::object data = tc::getitem(earlier, "data");
            if (tc::getitem(data, "type").equal(nb::int_(1))) {
                git = tc::getitem(data, "code_url");
                model = tc::getitem(data, "model_url");
            } else {
                name = tc::getitem(data, "name");
            }
        }
        nb::object tmpl = fetch_template();
        nb::object record = create_record(self, train_id);
        nb::object job = parse_template(tmpl);
        nb::object new_id = new_train_id(record);

        nb::object command = flag(sdk_text(self, "service"), " -train_id=", new_id);
        command = flag(command, " -git=", url_quote(git));
        command = flag(command, " -token=", nb::object(self.attr("token")));
        command = flag(command, " -model=", url_quote(model));
        command = flag(command, " -name=", name);
        fill_job(self, job, {command, nb::borrow(cpu), nb::borrow(gup), nb::borrow(memory),
                             nb::borrow(docker_image), new_id, nb::borrow(service_id)});
        submit_and_report(self, job, new_id);
    });
}

}  // namespace

void def_jobs(tc::PyClass &cls, nb::handle default_image) {
    nb::object image = nb::borrow(default_image);
    cls.def("train", &train, nb::arg("self"), nb::arg("data_id").none(), nb::arg("git_url").none(),
            nb::arg("run").none() = "python main.py", nb::arg("docker_image").none() = image,
            nb::arg("gup").none() = 1, nb::arg("cpu").none() = 10,
            nb::arg("memoryMB").none() = 57344, nb::arg("cluster").none() = "default",
            "Submits a training run of code on the platform's git host.");
    cls.def("train_user", &train_user, nb::arg("self"), nb::arg("train_id").none(),
            nb::arg("url").none(), nb::arg("run").none(), nb::arg("docker_image").none() = image,
            nb::arg("gup").none() = 1, nb::arg("cpu").none() = 10,
            nb::arg("memoryMB").none() = 57344, nb::arg("cluster").none() = "default",
            "Submits a training run under a given training id; prints a JSON result line.");
    cls.def("ssh", &ssh, nb::arg("self"), nb::arg("docker_image").none() = image,
            nb::arg("gup").none() = 1, nb::arg("cup").none() = 10,
            nb::arg("memoryMB").none() = 57344, nb::arg("service_id").none() = "default",
            "Starts a notebook service.");
    cls.def("deploy", &deploy, nb::arg("self"), nb::arg("train_id").none() = "",
            nb::arg("git").none() = "", nb::arg("model").none() = "",
            nb::arg("docker_image").none() = image, nb::arg("gup").none() = 1,
            nb::arg("cpu").none() = 10, nb::arg("memoryMB").none() = 57344,
            nb::arg("service_id").none() = "default",
            "Starts a model service, from an earlier training's code and model when given.");
}

}  // namespace tavro::roz
