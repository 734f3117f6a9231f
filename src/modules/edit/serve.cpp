// Serving the editor: bind first (so port 0 becomes a real port), print the address with its
// token, open the browser through a private redirect page, then run uvicorn until Ctrl+C.
#include "modules/edit/edit.h"

namespace morvane::edit {
namespace {

/// The host part of the address to open: a wildcard bind is reached through loopback.
std::string url_host(const std::string &host) {
    if (host == "0.0.0.0" || host.empty()) return "127.0.0.1";
    if (host == "::" || host == "[::]") return "[::1]";
    if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
    return host;
}

/// True when only this machine can connect to the bound address.
bool loopback_only(const py::object &sock) {
    py::object address = py::tuple(sock.attr("getsockname")())[0];
    try {
        return truthy(import_from("ipaddress", "ip_address")(address).attr("is_loopback"));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return false;
    }
}

/// A page that sends the browser on to `url`, in a new folder that only this user can enter;
/// the browser is opened on it so that the token never appears on a command line, where every
/// local user could read it. Returns the page's path; `folder` receives its folder.
py::str write_redirect(const std::string &url, py::object &folder) {
    py::module_ os = py::module_::import("os");
    folder = import_from("tempfile", "mkdtemp")("prefix"_a = "morvane-edit-");
    py::str page = os.attr("path").attr("join")(folder, "open.html");
    std::string target = import_from("html", "escape")(url, "quote"_a = true).cast<std::string>();
    std::string html = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" +
                       target + "\"><title>morvane edit</title></head>\n<body><p>Opening the editor. If it does not open, <a href=\"" +
                       target + "\">follow this link</a>.</p></body></html>\n";
    int flags = os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() | os.attr("O_EXCL").cast<int>();
    py::object fd = os.attr("open")(page, flags, 0600);
    try {
        os.attr("write")(fd, py::bytes(html));
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
    os.attr("close")(fd);
    return page;
}

void remove_folder(const py::object &folder) {
    if (folder.is_none()) return;
    try {
        import_from("shutil", "rmtree")(folder);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;  // already gone, or the temporary folder was cleaned
    }
}

/// uvicorn's handler of SIGINT and SIGTERM, run first: the work of every request stops, so that
/// the server's graceful shutdown does not wait for it.
py::object stopping_handler() {
    return function("handle_exit")
        .param("state")
        .param("uvicorn_handler")
        .param("sig")
        .param("frame")
        .body([](const Args &a) -> py::object {
            cancel_all(a["state"]);
            return a["uvicorn_handler"](a["sig"], a["frame"]);
        })
        .build();
}

/// What SIGTERM does once uvicorn has stopped and raises it again: end serving as Ctrl+C does,
/// so that the token page is removed either way.
py::object interrupt_on_term() {
    return function("interrupt_on_term")
        .param("sig")
        .param("frame")
        .body([](const Args &) -> py::object {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        })
        .build();
}

py::object serve(const Args &a) {
    const py::object &model = a["model"], &path = a["path"];
    std::string host = py::str(a["host"]).cast<std::string>();
    py::object port = a["port"];
    bool open_browser = truthy(a["open_browser"]);
    py::object backup = a["backup"];

    py::module_ socket = py::module_::import("socket");
    py::object stream = socket.attr("SOCK_STREAM");
    std::string bind_host = host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
    py::list infos = socket.attr("getaddrinfo")(bind_host, port, "type"_a = stream);
    py::tuple first = infos[0];
    py::object sock = socket.attr("socket")(first[0], stream);
    py::object redirect_folder = py::none();
    try {
        sock.attr("setsockopt")(socket.attr("SOL_SOCKET"), socket.attr("SO_REUSEADDR"), 1);
        sock.attr("bind")(first[4]);
        sock.attr("listen")(128);
        long bound_port = py::tuple(sock.attr("getsockname")())[1].cast<long>();
        py::tuple made = import_from("morvane.edit", "create_app")(model, path, "backup"_a = backup, "host"_a = host,
                                                                    "port"_a = bound_port, "overridden"_a = a["overridden"]);
        py::object app = made[0];
        py::object state = app.attr("state").attr("morvane_edit");
        std::string url = "http://" + url_host(host) + ":" + std::to_string(bound_port) + "/?token=" +
                          made[1].cast<std::string>();
        py::object print = builtin("print");
        if (!loopback_only(sock))
            print("Warning: the editor listens on " + host + ", so other machines can reach it; anyone who has the "
                  "address below can read and change the file, and the address travels unencrypted.",
                  "file"_a = import_from("sys", "stderr"), "flush"_a = true);
        print("Editing " + state.attr("path").cast<std::string>(), "flush"_a = true);
        print("Editor: " + url, "flush"_a = true);
        print("Press Ctrl+C to stop.", "flush"_a = true);
        if (open_browser) {
            py::str page = write_redirect(url, redirect_folder);
            py::object page_url = import_from("pathlib", "Path")(page).attr("as_uri")();
            py::object thread = import_from("threading", "Thread")("target"_a = import_from("webbrowser", "open"),
                                                                   "args"_a = py::make_tuple(page_url), "daemon"_a = true);
            thread.attr("start")();
        }
        py::module_ uvicorn = py::module_::import("uvicorn");
        py::object config = uvicorn.attr("Config")(app, "log_level"_a = "warning", "access_log"_a = false,
                                                    "lifespan"_a = "off");
        py::object server = uvicorn.attr("Server")(config);
        server.attr("handle_exit") = import_from("functools", "partial")(stopping_handler(), state, server.attr("handle_exit"));
        py::module_ signal = py::module_::import("signal");
        bool main_thread = import_from("threading", "current_thread")().is(import_from("threading", "main_thread")());
        py::object previous_term = main_thread ? signal.attr("signal")(signal.attr("SIGTERM"), interrupt_on_term()) : py::none();
        if (previous_term.is_none()) previous_term = signal.attr("SIG_DFL");  // a handler set outside Python
        try {
            server.attr("run")("sockets"_a = py::list(py::make_tuple(sock)));
        } catch (py::error_already_set &error) {
            if (main_thread) signal.attr("signal")(signal.attr("SIGTERM"), previous_term);
            // uvicorn stops gracefully on Ctrl+C (and SIGTERM) and then passes the signal on;
            // stopping is the normal end of serving.
            if (!error.matches(PyExc_KeyboardInterrupt)) throw;
        }
        if (main_thread) signal.attr("signal")(signal.attr("SIGTERM"), previous_term);
    } catch (...) {
        sock.attr("close")();
        remove_folder(redirect_folder);
        throw;
    }
    sock.attr("close")();
    remove_folder(redirect_folder);
    return py::none();
}

}  // namespace

py::object make_serve() {
    return function("serve")
        .doc(indented_doc({
            "Serve the built-in editor for one config file until interrupted.",
            "",
            "Prints the address to open (it carries the access token) and opens it in the",
            "default browser unless open_browser is false, through a redirect page that only",
            "this user can read, so that the token stays off command lines. Port 0 picks a",
            "free port. A host that other machines can reach is warned about on stderr.",
            "overridden is passed to create_app.",
        }))
        .param("model")
        .param("path")
        .keyword_only("host", builtin("str"), py::str("127.0.0.1"))
        .keyword_only("port", builtin("int"), py::int_(0))
        .keyword_only("open_browser", builtin("bool"), py::bool_(true))
        .keyword_only("backup", builtin("bool"), py::bool_(false))
        .keyword_only("overridden", import_from("typing", "Optional")[import_from("typing", "Mapping")[py::make_tuple(builtin("str"), builtin("str"))]], py::none())
        .returns(py::none())
        .body(serve)
        .build();
}

}  // namespace morvane::edit
