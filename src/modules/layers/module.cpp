// `morvane.layers`: configuration from layers (files, .env, environment, secrets, overrides),
// with the origin of every value and every problem.
#include "core/function/module_init.h"
#include "core/function/native_function.h"
#include "core/validation/safe_records.h"
#include "modules/layers/result.h"
#include "modules/layers/sources.h"

#include <set>

using namespace morvane;
using namespace morvane::layers;

namespace {

constexpr const char *MODULE = "morvane.layers";

/// Problem types of the layers themselves (pydantic's own types come from validation).
const std::set<std::string> LAYER_PROBLEMS = {"yaml_error",   "file_error",     "dotenv_error", "unknown_name",
                                              "path_error",   "override_error", "secret_error"};

void method(py::object cls, const char *name, const char *doc, Body body, bool as_property = false,
            std::vector<std::pair<std::string, py::object>> keywords = {}) {
    std::string qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
    FunctionBuilder builder(name, qualname, MODULE);
    builder.doc(doc).param("self");
    for (auto &[keyword, default_value] : keywords) builder.keyword_only(keyword, {}, default_value);
    py::object function = builder.body(std::move(body)).build();
    cls.attr(name) = as_property ? import_from("builtins", "property")(function) : function;
}

py::object optional_int(long value) { return value ? py::object(py::int_(value)) : py::object(py::none()); }

void bind_origin(py::module_ &m) {
    py::class_<Origin> cls(m, "Origin");
    cls.attr("__doc__") = "Where a value came from: its kind (default, file, dotenv, env, secret, override), its name "
                          "(file path, variable, secret file, override text) and, for files, its line and column (1-based).";
    method(cls, "kind", "default, file, dotenv, env, secret or override.",
           [](const Args &a) -> py::object { return py::str(a["self"].cast<const Origin &>().kind); }, true);
    method(cls, "name", "The file path, variable name, secret file name or override text.",
           [](const Args &a) -> py::object { return py::str(a["self"].cast<const Origin &>().name); }, true);
    method(cls, "line", "The 1-based line in a file or .env file, else None.",
           [](const Args &a) -> py::object { return optional_int(a["self"].cast<const Origin &>().line); }, true);
    method(cls, "column", "The 1-based column in a file, else None.",
           [](const Args &a) -> py::object { return optional_int(a["self"].cast<const Origin &>().column); }, true);
    method(cls, "__str__", "The origin as check and explain print it.",
           [](const Args &a) -> py::object { return py::str(a["self"].cast<const Origin &>().text()); });
    method(cls, "__repr__", "", [](const Args &a) -> py::object {
        const Origin &o = a["self"].cast<const Origin &>();
        return py::str("Origin(kind={!r}, name={!r}, line={!r}, column={!r})")
            .format(o.kind, o.name, optional_int(o.line), optional_int(o.column));
    });
    cls.attr("__eq__") = FunctionBuilder("__eq__", "Origin.__eq__", MODULE)
                             .param("self")
                             .param("other")
                             .body([](const Args &a) -> py::object {
                                 py::object other = a["other"];
                                 if (!py::isinstance<Origin>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                                 const Origin &x = a["self"].cast<const Origin &>(), &y = other.cast<const Origin &>();
                                 return py::bool_(x.kind == y.kind && x.name == y.name && x.line == y.line && x.column == y.column);
                             })
                             .build();
    cls.attr("__hash__") = py::none();
}

void bind_markers(py::module_ &m) {
    py::class_<Append> append(m, "Append");
    append.def(py::init<>());
    append.attr("__doc__") = "In Annotated[list[...], Append()]: a higher layer's items are added after the lower layer's.";
    method(append, "__repr__", "", [](const Args &) -> py::object { return py::str("Append()"); });
    py::class_<MergeByKey> by_key(m, "MergeByKey");
    by_key.def(py::init([](std::string key) { return MergeByKey{std::move(key)}; }), py::arg("key"));
    by_key.attr("__doc__") = "In Annotated[list[...], MergeByKey(\"name\")]: a higher layer's item merges into the lower "
                             "layer's item with the same value of the key field; an item with a new key is appended.";
    method(by_key, "key", "The key field that names an item.",
           [](const Args &a) -> py::object { return py::str(a["self"].cast<const MergeByKey &>().key); }, true);
    method(by_key, "__repr__", "", [](const Args &a) -> py::object {
        return py::str("MergeByKey({!r})").format(a["self"].cast<const MergeByKey &>().key);
    });
}

LoadResult &self_of(const Args &a) { return a["self"].cast<LoadResult &>(); }

void bind_result(py::module_ &m) {
    py::class_<LoadResult> cls(m, "LoadResult", py::custom_type_setup([](PyHeapTypeObject *heap_type) {
        auto *type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject *self, visitproc visit, void *arg) {
            Py_VISIT(Py_TYPE(self));
            if (!py::detail::is_holder_constructed(self)) return 0;
            return py::cast<LoadResult &>(py::handle(self)).traverse(visit, arg);
        };
        type->tp_clear = [](PyObject *self) {
            if (py::detail::is_holder_constructed(self)) py::cast<LoadResult &>(py::handle(self)).clear();
            return 0;
        };
    }));
    cls.attr("__doc__") = "A configuration loaded from layers: the model instance and where each value came from.";
    method(cls, "model", "The validated model instance.",
           [](const Args &a) -> py::object { return self_of(a).model; }, true);
    method(cls, "unused", "Variables and secret files that named no field (as origins' text), for a model that allows extra keys.",
           [](const Args &a) -> py::object { return py::list(self_of(a).unused); }, true);
    cls.attr("origin") = FunctionBuilder("origin", "LoadResult.origin", MODULE)
                             .doc("The origin of the value at `path` (`server.port`, `workers[1].port` or a tuple of "
                                  "steps): the layer whose value won, or the default. KeyError when the path names no field.")
                             .param("self")
                             .param("path")
                             .body([](const Args &a) -> py::object { return py::cast(self_of(a).origin(a["path"])); })
                             .build();
    cls.attr("history") = FunctionBuilder("history", "LoadResult.history", MODULE)
                              .doc("Every layer that set the value at `path`, lowest first, as (origin, value) pairs; "
                                   "secret values masked. Empty when only the default applies.")
                              .param("self")
                              .param("path")
                              .body([](const Args &a) -> py::object { return self_of(a).history(a["path"]); })
                              .build();
    cls.attr("explain") = FunctionBuilder("explain", "LoadResult.explain", MODULE)
                              .doc("The effective configuration as commented YAML, each value followed by its origin as "
                                   "an end-of-line comment (format \"yaml\"), or as JSON data (format \"json\"); with "
                                   "`key`, that value's history.")
                              .param("self")
                              .keyword_only("key", {}, py::none())
                              .keyword_only("format", {}, py::str("yaml"))
                              .body([](const Args &a) -> py::object {
                                  std::string format = a["format"].cast<std::string>();
                                  if (format != "yaml" && format != "json") throw py::value_error("format must be 'yaml' or 'json'");
                                  if (!a["key"].is_none()) return py::str(explain_key(self_of(a), a["key"], format));
                                  return py::str(explain_text(self_of(a), format));
                              })
                              .build();
}

/// The error raised for a failed load: a pydantic ValidationError whose records are those of
/// validation, secrets masked, plus `problems`: every problem located at its origin.
py::object make_error_class() {
    py::dict ns;
    ns["__module__"] = MODULE;
    ns["__qualname__"] = "LayeredValidationError";
    ns["__doc__"] = "A layered load that failed: a pydantic ValidationError whose `problems` are the records of every "
                    "problem (layers that did not read, values that did not validate), each with its origin.";
    ns["__str__"] = FunctionBuilder("__str__", "LayeredValidationError.__str__", MODULE)
                        .param("self")
                        .body([](const Args &a) -> py::object {
                            py::list problems = a["self"].attr("problems");
                            std::size_t count = py::len(problems);
                            std::string text = std::to_string(count) + (count == 1 ? " problem" : " problems") + " loading " +
                                               py::str(a["self"].attr("title")).cast<std::string>();
                            for (py::handle record : problems) {
                                std::string loc;
                                for (py::handle step : record["loc"]) {
                                    if (PyLong_Check(step.ptr())) loc += "[" + py::str(step).cast<std::string>() + "]";
                                    else loc += (loc.empty() ? "" : ".") + py::str(step).cast<std::string>();
                                }
                                text += "\n  " + py::str(record["origin"]).cast<std::string>() + ": " +
                                        (loc.empty() ? "" : loc + ": ") + py::str(record["msg"]).cast<std::string>();
                            }
                            return py::str(text);
                        })
                        .build();
    return import_from("builtins", "type")("LayeredValidationError", py::make_tuple(import_from("pydantic", "ValidationError")), ns);
}

[[noreturn]] void raise_problems(const py::object &error_class, const py::object &model, const py::list &problems) {
    py::object custom_error = import_from("pydantic_core", "PydanticCustomError");
    auto line_errors = [&](bool all_custom) {
        py::list errors;
        for (py::handle record : problems) {
            py::dict line;
            std::string type = py::str(record["type"]).cast<std::string>();
            if (all_custom || LAYER_PROBLEMS.count(type)) {
                line["type"] = custom_error(record["type"], record["msg"]);
            } else {
                line["type"] = record["type"];
                if (record.contains("ctx")) line["ctx"] = record["ctx"];
            }
            line["loc"] = record["loc"];
            line["input"] = record["input"];
            errors.append(line);
        }
        return errors;
    };
    py::str title = model.attr("__name__");
    py::object error;
    try {
        error = error_class.attr("from_exception_data")(title, line_errors(false));
    } catch (py::error_already_set &failure) {
        if (!failure.matches(PyExc_Exception)) throw;
        error = error_class.attr("from_exception_data")(title, line_errors(true));
    }
    error.attr("problems") = problems;
    PyErr_SetObject(error_class.ptr(), error.ptr());
    throw py::error_already_set();
}

void bind_shape_cache(py::module_ &m) {
    py::class_<ShapeCache> cls(m, "_ShapeCache", py::custom_type_setup([](PyHeapTypeObject *heap_type) {
        auto *type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject *self, visitproc visit, void *arg) {
            Py_VISIT(Py_TYPE(self));
            if (!py::detail::is_holder_constructed(self)) return 0;
            return py::cast<ShapeCache &>(py::handle(self)).traverse(visit, arg);
        };
        type->tp_clear = [](PyObject *self) {
            if (py::detail::is_holder_constructed(self)) py::cast<ShapeCache &>(py::handle(self)).clear();
            return 0;
        };
    }));
    cls.attr("__doc__") = "What load() read from model classes, kept for the next load of the same model.";
}

py::object make_load(const py::object &error_class) {
    py::module_ typing = py::module_::import("typing");
    py::object builtins = py::module_::import("builtins");
    py::object optional_str = typing.attr("Optional")[builtins.attr("str")];
    py::object path_like = typing.attr("Union")[py::make_tuple(builtins.attr("str"), import_from("os", "PathLike"))];
    return FunctionBuilder("load", "load", MODULE)
        .doc("Load `model` from layers, lowest first: field defaults, each file in the order given, the .env file,\n"
             "the environment, the secrets directory, then the overrides; return a LoadResult.\n\n"
             "Mappings merge key by key; lists and scalars replace the lower value unless the field is marked\n"
             "Append() or MergeByKey(key). A variable is named env_prefix + the path's fields joined by\n"
             "env_nested_delimiter (APP_SERVER__PORT, APP_WORKERS__1__PORT); the environment is read only when\n"
             "env_prefix is given (environ replaces os.environ). Secret files are named like variables without\n"
             "the prefix (server__password). Overrides are PATH=VALUE texts (server.port=9000, tags=[a, b]).\n"
             "Variable and override values are read as one YAML flow value.\n\n"
             "Raises LayeredValidationError, a pydantic ValidationError, when a layer cannot be read or the\n"
             "merged data does not validate; its `problems` locate each at its origin.")
        .param("model", builtins.attr("type"))
        .var_positional("files")
        .keyword_only("env_prefix", optional_str, py::none())
        .keyword_only("env_nested_delimiter", optional_str, py::str("__"))
        .keyword_only("env_file", typing.attr("Optional")[path_like], py::none())
        .keyword_only("secrets_dir", typing.attr("Optional")[path_like], py::none())
        .keyword_only("overrides", typing.attr("Iterable")[builtins.attr("str")], py::tuple())
        .keyword_only("environ", typing.attr("Optional")[typing.attr("Mapping")[py::make_tuple(builtins.attr("str"), builtins.attr("str"))]], py::none())
        .keyword_only("case_sensitive", builtins.attr("bool"), py::bool_(false))
        .capture(error_class)
        .capture(py::cast(new ShapeCache(), py::return_value_policy::take_ownership))
        .body([](const Args &a) -> py::object {
            const py::object &model = a["model"];
            Sources sources;
            sources.files = a["files"];
            sources.env_prefix = a["env_prefix"];
            sources.env_nested_delimiter = a["env_nested_delimiter"];
            sources.env_file = a["env_file"];
            sources.secrets_dir = a["secrets_dir"];
            sources.overrides = PyUnicode_Check(a["overrides"].ptr()) ? py::object(py::make_tuple(a["overrides"])) : a["overrides"];
            sources.environ = a["environ"];
            sources.case_sensitive = truthy(a["case_sensitive"]);

            Shape shape = model_shape(model, &a.captured(1).cast<ShapeCache &>());
            ReadLayers read;
            read_files(sources, read);
            read_variables(sources, shape, read);
            read_secrets(sources, shape, read);
            read_overrides(sources, shape, read);

            auto result = std::make_unique<LoadResult>();
            result->layers = std::move(read.layers);
            result->shape = model_shape(model);  // its own context: the result outlives the kept one
            result->unused = read.unused;
            py::list problems = read.problems;
            Merger merger(result->layers, shape);
            for (std::size_t i = 0; i < result->layers.size(); ++i) {
                if (result->layers[i].origin.kind == "file") {
                    merger.merge_document(i);
                    continue;
                }
                std::string error = merger.assign(i);
                if (!error.empty()) problems.append(problem_record("path_error", error, result->layers[i].origin));
            }
            result->data = merger.data ? merger.data : py::dict();
            result->root = std::move(merger.root);
            try {
                result->model = model.attr("model_validate")(result->data);
            } catch (py::error_already_set &error) {
                if (!error.matches(import_from("pydantic", "ValidationError"))) throw;
                py::list located = located_errors(error.value().attr("errors")(), result->data, *result->root,
                                                  result->layers, validation::ModelStructure(model));
                for (py::handle record : located) problems.append(record);
            }
            if (!problems.empty()) {
                // The one place where records leave: secrets masked, inputs bounded.
                validation::ModelStructure structure(model);
                validation::RecordSafety safety(structure, result->data);
                py::list safe;
                for (py::handle record : problems) safe.append(safety(record));
                raise_problems(a.captured(0), model, safe);
            }
            return py::cast(result.release(), py::return_value_policy::take_ownership);
        })
        .build();
}

}  // namespace

MORVANE_MODULE(layers, m) {
    bind_origin(m);
    bind_markers(m);
    bind_result(m);
    bind_shape_cache(m);
    py::object error_class = make_error_class();
    m.attr("LayeredValidationError") = error_class;
    m.attr("load") = make_load(error_class);
}
