// The login window: the QR picture in a small Tk window, closed once the scan is confirmed.
//
// Tk is not thread-safe, so the polling thread never calls the window. The two talk through
// two events kept on the window object: the thread sets "close asked", which the window's own
// event loop checks every 100 ms (`after`) and answers by destroying the window; the loop sets
// "gone" once it has ended (the user may close the window by hand), and the thread stops
// polling at its next round.
#include "wux.hpp"

#include <tavro/common/errors.hpp>
#include <tavro/common/pyutil.hpp>

namespace tavro::wux {

using namespace nb::literals;
using tavro::common::getitem;
using tavro::common::truthy;

namespace {

constexpr const char *kCloseAsked = "_tavro_close_asked";
constexpr const char *kGone = "_tavro_gone";
constexpr int kPumpMs = 100;

bool is_set(nb::handle window, const char *name) {
    nb::object event = nb::getattr(window, name, nb::none());
    return !event.is_none() && truthy(event.attr("is_set")());
}

// Runs on the window's event loop: closes the window once the polling thread asked for it.
void close_when_asked(nb::handle window) {
    if (is_set(window, kCloseAsked))
        window.attr("destroy")();
    else
        window.attr("after")(kPumpMs, nb::cpp_function(&close_when_asked), window);
}

// Asks the window's event loop to close the window. Without a loop listening (the window is
// gone already) nothing happens.
void ask_close(nb::handle window) {
    nb::object event = nb::getattr(window, kCloseAsked, nb::none());
    if (!event.is_none()) {
        event.attr("set")();
        return;
    }
    event = global("threading").attr("Event")();
    event.attr("set")();
    if (PyObject_SetAttrString(window.ptr(), kCloseAsked, event.ptr()) < 0)
        PyErr_Clear();
}

void check_code(nb::handle window, nb::handle data) {
    for (;;) {
        if (is_set(window, kGone))
            return;
        nb::object reply = global("get_json")(status_url(data), false);
        if (confirmed(reply)) {
            global("write_login")(reply);
            tavro::common::print_group(nb::str("尊敬的"), getitem(reply, "user_name"),
                                       nb::str("欢迎来到Tavro！"));
            ask_close(window);
            return;
        }
        global("time").attr("sleep")(nb::int_(1));
    }
}

nb::object show_code(nb::handle data) {
    tavro::common::print(nb::str("您还没有登录，请扫码屏幕上弹出的二维码"));
    nb::object tkinter = nb::module_::import_("tkinter");
    nb::object image_tk = nb::module_::import_("PIL.ImageTk");

    nb::object window = tkinter.attr("Tk")();
    if (global("GOOS").equal(nb::str("Windows")))
        window.attr("geometry")("300x300+150+60");
    else
        window.attr("geometry")("300x300+250+60");

    nb::object path = add(login_file_path(), nb::str(".png"));
    nb::object picture = global("Image").attr("open")(path);
    nb::object photo = image_tk.attr("PhotoImage")(picture);
    nb::object label = tkinter.attr("Label")(window, "image"_a = photo);
    nb::object size = picture.attr("size");
    label.attr("place")("x"_a = 10, "y"_a = 10, "width"_a = nb::object(size[0]),
                        "height"_a = nb::object(size[1]));
    window.attr("title")("扫码二维码登录Tavro本地环境");

    nb::object threading = global("threading");
    nb::setattr(window, kCloseAsked, threading.attr("Event")());
    nb::object gone = threading.attr("Event")();
    nb::setattr(window, kGone, gone);
    window.attr("after")(kPumpMs, nb::cpp_function(&close_when_asked), window);

    nb::object thread = threading.attr("Thread")("target"_a = global("check_code"),
                                                 "args"_a = nb::make_tuple(window, data));
    thread.attr("daemon") = false;
    thread.attr("start")();
    std::exception_ptr failed = tavro::common::capture_any([&] { window.attr("mainloop")(); });
    if (failed) {
        gone.attr("set")();
        std::rethrow_exception(failed);
    }
    gone.attr("set")();
    // `photo` lives until here: Tk shows the picture only while its image object exists.
    return window;
}

}  // namespace

void def_window(nb::module_ &m) {
    m.def("check_code", &check_code, nb::arg("window").none(), nb::arg("data").none(),
          "Poll the login status until the scan is confirmed, store the login and ask the "
          "window to close.");
    m.def("show_code", &show_code, nb::arg().none(), nb::sig("def show_code(data, /)"),
          "Show the login's QR picture in a window until the scan is confirmed.");
}

}  // namespace tavro::wux
