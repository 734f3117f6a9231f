// Serving the editor: bind first (so port 0 becomes a real port), print the address with its
// token, open the browser, then run uvicorn until Ctrl+C.
#include "modules/edit/edit.h"

namespace morvane::edit {
namespace {

py::object builtin(const char *name) { return import_from("builtins", name); }

/// The host part of the address to open: a wildcard bind is reached through loopback.
std::string url_host(const std::string &host) {
    if (host == "0.0.0.0" || host.empty()) return "127.0.0.1";
    if (host == "::" || host == "[::]") return "[::1]";
    if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
    return host;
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
        print("Editing " + state.attr("path").cast<std::string>(), "flush"_a = true);
        print("Editor: " + url, "flush"_a = true);
        print("Press Ctrl+C to stop.", "flush"_a = true);
        if (open_browser) {
            py::object thread = import_from("threading", "Thread")("target"_a = import_from("webbrowser", "open"),
                                                                   "args"_a = py::make_tuple(url), "daemon"_a = true);
            thread.attr("start")();
        }
        py::module_ uvicorn = py::module_::import("uvicorn");
        py::object config = uvicorn.attr("Config")(app, "log_level"_a = "warning", "access_log"_a = false,
                                                    "lifespan"_a = "off");
        try {
            uvicorn.attr("Server")(config).attr("run")("sockets"_a = py::list(py::make_tuple(sock)));
        } catch (py::error_already_set &error) {
            // uvicorn stops gracefully on Ctrl+C and then passes the interrupt on; stopping is the
            // normal end of serving.
            if (!error.matches(PyExc_KeyboardInterrupt)) throw;
        }
    } catch (...) {
        sock.attr("close")();
        throw;
    }
    sock.attr("close")();
    return py::none();
}

}  // namespace

py::object make_serve() {
    return function("serve")
        .doc(indented_doc({
            "Serve the built-in editor for one config file until interrupted.",
            "",
            "Prints the address to open (it carries the access token) and opens it in the",
            "default browser unless open_browser is false. Port 0 picks a free port. overridden",
            "is passed to create_app.",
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
