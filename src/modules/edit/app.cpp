// The editor application: the model's own router, three edit routes for the one file, and the
// guard in front of everything. Handlers keep no state of their own: they find it on the app.
#include "modules/edit/edit.h"

#include "core/validation/blank_value.h"

namespace morvane::edit {
namespace {

constexpr const char *MISSING_EXTRA =
    "morvane edit needs ruamel.yaml and uvicorn (morvane's edit extra): pip install ruamel.yaml uvicorn";

// Imports each optional dependency in turn, and the first one missing is reported. Only
// ImportError and its subclasses are replaced; any other import error propagates as it is.
void require_extra() {
    for (const char *module : {"ruamel.yaml", "uvicorn"}) {
        try {
            py::module_::import(module);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_ImportError)) throw;
            // Replaced by a ModuleNotFoundError that carries the install hint and the name of the
            // missing module.
            py::object missing = builtin("ModuleNotFoundError")(MISSING_EXTRA, "name"_a = module);
            PyErr_SetObject(PyExc_ModuleNotFoundError, missing.ptr());
            throw py::error_already_set();
        }
    }
}

// Each handler reaches the one SimpleNamespace that `create_app` stores on the app.
py::object state_of(const py::object &request) { return request.attr("app").attr("state").attr("morvane_edit"); }

py::object json_response(py::object content, int status) {
    return import_from("fastapi.responses", "JSONResponse")("content"_a = content, "status_code"_a = status);
}

py::object refusal_response(const Refusal &refusal) {
    py::dict content;
    content["detail"] = refusal.detail;
    // Extra entries go in after `detail`, so an extra key named `detail` would replace it.
    for (auto item : refusal.extra) content[item.first] = item.second;
    return json_response(content, refusal.status);
}

/// An instance of `model` that holds each field's default, or its blank where it has none
/// (nested models made the same way): nothing in it is made up.
py::object defaults_and_blanks(const py::object &model, int depth = 0) {
    py::object base_model = import_from("pydantic", "BaseModel");
    py::dict values;
    for (auto item : py::reinterpret_borrow<py::dict>(model.attr("model_fields"))) {
        py::object field = py::reinterpret_borrow<py::object>(item.second);
        py::object annotation = field.attr("annotation");
        py::object value;
        // A field that is not required takes its default, with a default factory called if it has
        // one.
        if (!truthy(field.attr("is_required")())) value = field.attr("get_default")("call_default_factory"_a = true);
        else if (depth < 20 && PyType_Check(annotation.ptr()) && truthy(builtin("issubclass")(annotation, base_model)))
            value = defaults_and_blanks(annotation, depth + 1);
        else value = validation::blank_value(field);
        // A null result (the field has no blank) leaves the field out; a None value is kept.
        if (!value) continue;
        py::object alias = field.attr("alias");
        // Keyed by the field's alias when it has a string alias, otherwise by its field name.
        values[PyUnicode_Check(alias.ptr()) ? alias : py::reinterpret_borrow<py::object>(item.first)] = value;
    }
    // `model_construct` skips validation, so blanks need not be valid values.
    return model.attr("model_construct")(**values);
}

/// The data that a new or empty file starts from in the page (defaults and blanks), and how the
/// page edits its secrets.
ShownData example_data(const py::object &model, py::dict &secrets) {
    py::object example = defaults_and_blanks(model);
    // Warnings are off because blanks may not match the field types. Keys follow the file's
    // convention, by alias or by name.
    py::object data = example.attr("model_dump")("mode"_a = "json", "by_alias"_a = file_keys_are_aliases(model),
                                                 "warnings"_a = false);
    // There is no file text here, so an empty body is passed.
    ShownData shown = shown_data(model, data, py::str(""));
    secrets = secret_kinds(model, example, data, shown.masked);
    return shown;
}

py::object read_route(const py::object &request) {
    py::object state = state_of(request);
    py::object model = state.attr("model");
    py::str path = state.attr("path");
    std::string name = state.attr("name").cast<std::string>();
    FileContent content = read_file(path);
    py::dict answer;
    answer["path"] = path;
    answer["name"] = state.attr("name");
    answer["exists"] = content.exists;
    // `version` is what a later save must still find on disk, or it is refused with 409.
    answer["version"] = content.version;
    answer["problem"] = py::none();
    answer["warning"] = py::none();
    answer["example"] = false;
    answer["overridden"] = state.attr("overridden");
    answer["by_alias"] = file_keys_are_aliases(model);
    answer["shared"] = py::dict();
    // How the page may edit each scalar that an anchor shares (anchor_choices).
    answer["anchors"] = py::dict();
    // Where data holds the mask in place of a secret, and how the page edits it (secret_kinds).
    answer["secrets"] = py::dict();
    py::object data = py::none();
    if (content.exists) {
        try {
            Document doc = parse_document(decode_text(content, name), name);
            // A document that holds no data leaves `data` None, so the example below is shown
            // instead.
            if (!doc.raw.is_none()) {
                py::object json = json_data(doc.raw);
                ShownData shown = shown_data(model, json, doc.body);
                data = shown.data;
                answer["secrets"] = secret_kinds(model, py::none(), json, shown.masked);
                answer["shared"] = shared_values(doc.body, true);
                answer["anchors"] = anchor_choices(doc);
                std::string warning = round_trip_problem(doc);
                if (!warning.empty()) answer["warning"] = warning;
            }
        } catch (Refusal &refusal) {
            answer["problem"] = refusal.detail;
        }
    }
    // The example is used for a missing file or an empty one, never for a file that could not be
    // read.
    if (data.is_none() && answer["problem"].is_none()) {
        py::dict secrets;
        data = example_data(model, secrets).data;
        answer["secrets"] = secrets;
        answer["example"] = true;
    }
    answer["data"] = data;
    return answer;
}

// 409 answers carry the version now on disk.
py::dict conflict_extra(const std::string &version) {
    py::dict extra;
    extra["version"] = version;
    return extra;
}

// Steps run in order: plan (which may raise a Refusal), read-only check, version check, then
// write. The save handler calls this under the state lock.
py::object save(const py::object &state, const py::dict &payload) {
    py::str path = state.attr("path");
    std::string name = state.attr("name").cast<std::string>();
    SavePlan plan = plan_save(state, payload);
    bool replace_read_only = payload.contains("replace_read_only") && truthy(payload["replace_read_only"]);
    if (plan.content.exists && !replace_read_only && read_only(path)) {
        // As editors do: a file without write permission is replaced only when the user says so.
        py::dict extra = conflict_extra(plan.content.version);
        extra["read_only"] = true;
        throw Refusal{409, py::str(name + " is read-only, so nothing was written. Replace it only if you mean to; it stays read-only."), extra};
    }
    py::bytes encoded = plan.text.attr("encode")("utf-8");
    // Another writer may have been quicker while this save was being prepared.
    std::string now = read_file(path).version;
    if (now != plan.content.version)
        throw Refusal{409, py::str(name + " changed on disk while saving; nothing was written."), conflict_extra(now)};
    // A new file of a model that can hold a secret may hold one: it starts private.
    bool private_file = !plan.content.exists && holds_secrets(state.attr("model"));
    Written written = write_file(path, encoded, plan.content, truthy(state.attr("backup")), private_file);
    py::dict answer;
    // The new version is returned so the next save compares against it.
    answer["version"] = written.version;
    answer["path"] = path;
    answer["backup"] = written.backup;
    return answer;
}

py::object request_type() { return import_from("starlette.requests", "Request"); }

/// The answer to a request whose work was cancelled; its client has gone or the server stops.
py::object cancelled_response() {
    py::dict content;
    content["detail"] = "The editor stopped this request: its page went away, or the editor is stopping.";
    return json_response(content, 503);
}

py::object make_read_handler() {
    return function("edit_file")
        .doc("The edited file: its path, version and data (secrets masked).")
        .param("request", request_type())
        .body([](const Args &a) -> py::object {
            try {
                // The guard lives until the try block is left, whether by return or by exception.
                RunningRequest running(a["request"]);
                return read_route(a["request"]);
            } catch (Refusal &refusal) {
                return refusal_response(refusal);
            } catch (py::error_already_set &error) {
                // Only a cancellation becomes a 503; every other Python error propagates.
                if (!error.matches(request_cancelled())) throw;
                return cancelled_response();
            }
        })
        .build();
}

py::object make_save_handler() {
    return function("save_file")
        .doc("Write the page's data to the edited file, keeping its comments and layout.")
        .param("request", request_type())
        .param("payload", builtin("dict"), import_from("fastapi", "Body")(py::ellipsis()))
        .body([](const Args &a) -> py::object {
            py::object state = state_of(a["request"]);
            py::object lock = state.attr("lock");
            // A blocking acquire: one save at a time per app. Each exit path below releases the
            // lock: success, a refusal, or any other exception.
            lock.attr("acquire")();
            try {
                py::object answer = save(state, py::reinterpret_borrow<py::dict>(a["payload"]));
                lock.attr("release")();
                return answer;
            } catch (Refusal &refusal) {
                lock.attr("release")();
                return refusal_response(refusal);
            } catch (...) {
                lock.attr("release")();
                throw;
            }
        })
        .build();
}

py::object make_preview_handler() {
    return function("preview_save")
        .doc("What Save would write: the diff against the file and a copy to download, secrets masked.")
        .param("request", request_type())
        .param("payload", builtin("dict"), import_from("fastapi", "Body")(py::ellipsis()))
        .body([](const Args &a) -> py::object {
            py::object state = state_of(a["request"]);
            try {
                RunningRequest running(a["request"]);
                // Plans exactly as a save would, but without the lock, and writes nothing.
                return preview_of(state, plan_save(state, py::reinterpret_borrow<py::dict>(a["payload"])));
            } catch (Refusal &refusal) {
                return refusal_response(refusal);
            } catch (py::error_already_set &error) {
                if (!error.matches(request_cancelled())) throw;
                return cancelled_response();
            }
        })
        .build();
}

/// Host names that the Host header may carry for a server bound to `host`.
py::tuple allowed_hosts(const std::string &host) {
    std::string bare = host;
    // Brackets are stripped only around something, e.g. "[::1]" becomes "::1"; "[]" stays as it
    // is.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    for (char &c : bare) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    py::list names;
    names.append(bare);
    names.append("localhost");
    if (bare == "localhost") {
        names.append("127.0.0.1");
        names.append("::1");
    }
    return py::tuple(names);
}

// Compares the host as given, before any lowercasing; an empty host also counts as binding every
// address.
bool wildcard(const std::string &host) { return host == "0.0.0.0" || host == "::" || host == "[::]" || host.empty(); }

py::object create_app(const Args &a) {
    // Missing extras are reported before any argument is checked.
    require_extra();
    const py::object &model = a["model"];
    py::object config_node = import_from("morvane.node", "ConfigNode");
    if (!PyType_Check(model.ptr()) || !truthy(builtin("issubclass")(model, config_node)))
        throw py::type_error("model must be a ConfigNode subclass, not " + py::repr(model).cast<std::string>());
    py::module_ os = py::module_::import("os");
    // `fspath` accepts a str or a path-like object; a relative path is resolved against the
    // working directory at this call.
    py::str path = os.attr("path").attr("abspath")(os.attr("fspath")(a["path"]));
    // The file itself need not exist, but it must not be a folder and its folder must exist.
    if (truthy(os.attr("path").attr("isdir")(path)))
        throw py::value_error(path.cast<std::string>() + " is a folder, not a config file");
    py::object folder = os.attr("path").attr("dirname")(path);
    if (!truthy(os.attr("path").attr("isdir")(folder)))
        throw py::value_error("the folder of " + path.cast<std::string>() + " does not exist");
    bool backup = truthy(a["backup"]);
    // Saves that were killed half-way leave their temporary files; this editor owns them now.
    remove_leftovers(path);
    std::string host = py::str(a["host"]).cast<std::string>();
    int port = a["port"].cast<int>();

    // 32 random bytes as URL-safe text, returned to the caller with the app.
    py::object token = import_from("secrets", "token_urlsafe")(32);
    py::object state = import_from("types", "SimpleNamespace")();
    state.attr("model") = model;
    state.attr("path") = path;
    state.attr("name") = os.attr("path").attr("basename")(path);
    state.attr("backup") = py::bool_(backup);
    state.attr("token") = token;
    state.attr("hosts") = allowed_hosts(host);
    state.attr("any_ip_host") = py::bool_(wildcard(host));
    state.attr("port") = port;
    // Held by the save handler only, so saves never overlap.
    state.attr("lock") = import_from("threading", "Lock")();
    // The previews and file reads being worked on, by thread (see RunningRequest).
    state.attr("running") = py::dict();
    state.attr("stopping") = false;
    // Values that a higher layer overrides (page path -> origin text), shown beside their fields.
    state.attr("overridden") = a["overridden"].is_none() ? py::dict() : py::dict(a["overridden"]);

    py::module_ fastapi = py::module_::import("fastapi");
    // The API docs and OpenAPI schema routes are turned off.
    py::object app = fastapi.attr("FastAPI")("title"_a = "morvane edit: " + state.attr("name").cast<std::string>(),
                                             "docs_url"_a = py::none(), "redoc_url"_a = py::none(),
                                             "openapi_url"_a = py::none());
    app.attr("state").attr("morvane_edit") = state;
    // The model's own router comes first, then the `/edit` routes; the guard added afterwards as
    // middleware wraps every route, the model's included.
    app.attr("include_router")(model.attr("get_api_router")());
    py::object edit_routes = fastapi.attr("APIRouter")("prefix"_a = "/edit");
    edit_routes.attr("get")("/file/", "summary"_a = "The edited file")(make_read_handler());
    edit_routes.attr("post")("/save/", "summary"_a = "Save the edited file")(make_save_handler());
    edit_routes.attr("post")("/preview/", "summary"_a = "What Save would write")(make_preview_handler());
    app.attr("include_router")(edit_routes);
    app.attr("add_middleware")(make_guard_factory());
    // Both are returned as one tuple: the app, then the token.
    return py::make_tuple(app, token);
}

}  // namespace

py::object make_create_app() {
    return function("create_app")
        .doc(indented_doc({
            "Build the editor application for one config file, without serving it.",
            "",
            "Args:",
            "- model: The ConfigNode subclass that the file holds.",
            "- path: The config file; it need not exist yet.",
            "- backup: Leave the previous content as FILE.bak on every save.",
            "- host, port: The address the app will be served at; requests for other hosts are refused.",
            "- overridden: Values that a higher layer overrides, by the page's dotted path, with the",
            "  origin of the value in effect; the page shows it beside each such field.",
            "",
            "Returns:",
            "- The FastAPI application and the token that every request must carry.",
            "",
            "Temporary files that interrupted saves of this file left behind are removed.",
        }))
        .param("model")
        .param("path")
        .keyword_only("backup", builtin("bool"), py::bool_(false))
        .keyword_only("host", builtin("str"), py::str("127.0.0.1"))
        .keyword_only("port", builtin("int"), py::int_(0))
        .keyword_only("overridden", import_from("typing", "Optional")[import_from("typing", "Mapping")[py::make_tuple(builtin("str"), builtin("str"))]], py::none())
        .returns(builtin("tuple"))
        .body(create_app)
        .build();
}

}  // namespace morvane::edit
