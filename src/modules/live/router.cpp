// The HTTP routes of a live configuration: what a running service runs with, and where each value
// came from, secrets masked.
#include "core/function/native_function.h"
#include "modules/live/live.h"

namespace morvane::live {
namespace {

// Builds the function object for one route handler, named as a local of live_router, so that its
// qualified name reads "live_router.<locals>.<name>".
FunctionBuilder handler(const std::string &name) { return FunctionBuilder(name, "live_router.<locals>." + name, MODULE); }

// Turns one entry of pending_restart into a plain dict for the JSON response: path, old and new
// are passed through, and origin is turned into its str() text so it can be serialised, or stays
// None where the entry has none.
py::dict entry_data(py::handle entry) {
    py::dict data;
    data["path"] = entry.attr("path");
    data["old"] = entry.attr("old");
    data["new"] = entry.attr("new");
    py::object origin = entry.attr("origin");
    // Both branches are wrapped in py::object because py::none and py::str are different types.
    data["origin"] = origin.is_none() ? py::object(py::none()) : py::object(py::str(origin));
    return data;
}

}  // namespace

// Each call of the built live_router makes a new router whose handlers capture the given live
// object, so two routers never share state.
py::object make_live_router(const py::object &live_class) {
    py::object str_type = import_from("builtins", "str");
    return FunctionBuilder("live_router", "live_router", MODULE)
        .doc("A FastAPI router that serves what `live` runs with, secrets masked:\n"
             "- GET /: the version, each value with its origin (as explain's JSON), unused names, the changes that\n"
             "  wait for a restart and the problems of the last rejected update;\n"
             "- GET /yaml/: the configuration in effect as commented YAML, each value's origin at the end of its line.")
        .param("live", live_class)
        .param("prefix", str_type, py::str(""))
        .returns(import_from("fastapi", "APIRouter"))
        .body([](const Args &a) -> py::object {
            const py::object &live = a["live"];
            // The check runs when the router is built, so a wrong argument fails at once and not
            // on the first request.
            if (!py::isinstance(live, import_from("morvane.layers", "Live")))
                throw py::type_error("live must be a Live made by morvane.layers.watch()");
            // Trailing slashes are stripped from the prefix: "/config/" and "/config" give the
            // same routes, and "" stays "".
            py::object router = import_from("fastapi", "APIRouter")("prefix"_a = a["prefix"].attr("rstrip")("/"));
            py::object state = handler("_live_state")
                                   .doc("The configuration in effect with the origin of each value.")
                                   .returns(import_from("builtins", "dict"))
                                   .capture(live)
                                   .body([](const Args &a) -> py::object {
                                       py::object live = a.captured(0);
                                       // One snapshot: the version and the values of the same configuration.
                                       py::object current = live.attr("current"), version = live.attr("version");
                                       // The JSON text from explain is parsed back into a dict so
                                       // that version, pending_restart and problems can be added
                                       // as keys of the same object.
                                       py::dict document = import_from("json", "loads")(current.attr("explain")("format"_a = "json"));
                                       document["version"] = version;
                                       py::list pending, problems = live.attr("problems");
                                       for (py::handle entry : live.attr("pending_restart")) pending.append(entry_data(entry));
                                       document["pending_restart"] = pending;
                                       py::list shown_problems;
                                       for (py::handle record : problems) {
                                           py::dict problem;
                                           // Only these four keys of each problem record are
                                           // copied into the response, and a record that lacks one
                                           // of them makes the request fail.
                                           for (const char *key : {"type", "loc", "msg", "origin"}) problem[key] = record[key];
                                           shown_problems.append(problem);
                                       }
                                       document["problems"] = shown_problems;
                                       return document;
                                   })
                                   .build();
            // router.get(...) returns a decorator; applying it to the built handler registers the
            // handler as GET / under the prefix.
            router.attr("get")("/", "summary"_a = "The configuration in effect and the origin of each value")(state);
            py::object yaml_text = handler("_live_yaml")
                                       .doc("The configuration in effect as commented YAML with each value's origin.")
                                       .capture(live)
                                       .body([](const Args &a) -> py::object {
                                           // explain() with no arguments gives the commented YAML
                                           // text; it goes out as plain text with the YAML media
                                           // type rather than through FastAPI's JSON encoding.
                                           return import_from("fastapi.responses", "PlainTextResponse")(
                                               a.captured(0).attr("current").attr("explain")(), "media_type"_a = "application/yaml");
                                       })
                                       .build();
            // With the prefix "/config/", this route is served at "/config/yaml/".
            router.attr("get")("/yaml/", "summary"_a = "The configuration in effect as commented YAML with origins")(yaml_text);
            return router;
        })
        .build();
}

}  // namespace morvane::live
