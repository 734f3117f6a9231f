// `morvane.layers`: configuration from layers (files, .env, environment, secrets, overrides),
// with the origin of every value and every problem.
#include "core/function/module_init.h"
#include "core/function/native_function.h"
#include "core/function/value_class.h"
#include "core/validation/safe_records.h"
#include "core/yaml/data_path.h"
#include "modules/layers/layer_order.h"
#include "modules/layers/result.h"
#include "modules/layers/sources.h"

#include <optional>
#include <set>

using namespace morvane;
using namespace morvane::layers;

namespace {

// Builds the Python module morvane.layers: value classes for origins and for the two list-merge
// markers, a LoadResult class whose instances keep a C++ LoadResult in their `_state` slot, an
// error class derived from pydantic's ValidationError, and the `load` function. `load` checks its
// arguments, fills a Sources from them and then from the model's declared config, reads every
// layer, merges the layers lowest first with a Merger, and validates the merged data with
// `model_validate`. Read, path and validation problems go into one list, which is masked by
// RecordSafety and raised as LayeredValidationError; with no problems a LoadResult wraps the kept
// state. The module also re-exports the live-reload names from morvane._live and builds `watch`
// from `load`.
constexpr const char *MODULE = "morvane.layers";

/// Problem types of the layers themselves (pydantic's own types come from validation).
const std::set<std::string> LAYER_PROBLEMS = {"yaml_error",     "file_error",     "dotenv_error",   "unknown_name",
                                              "path_error",     "override_error", "secret_error",   "env_error",
                                              "ambiguous_name", "duplicate_name", "duplicate_key",  "json_error",
                                              "toml_error",     "source_error"};

/// A function of the module, or a method of one of its classes (its qualname `Class.name`).
FunctionBuilder function(const std::string &qualname) {
    // The short name is what follows the last dot: "LoadResult.origin" gives "origin". With no
    // dot, rfind returns npos, and npos + 1 wraps to 0, so "load" keeps its whole name.
    return FunctionBuilder(qualname.substr(qualname.rfind('.') + 1), qualname, MODULE);
}

// Wraps a getter in builtins.property, so the attribute is read through the getter on instances of
// the classes that make_class builds.
py::object property(py::object getter) { return import_from("builtins", "property")(std::move(getter)); }

/// A plain class of the module, with `__slots__` and the given namespace.
py::object make_class(const char *name, const char *doc, py::tuple slots, py::dict ns) {
    ns["__module__"] = MODULE;
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    ns["__slots__"] = slots;
    // Equivalent to type(name, (object,), ns); because `__slots__` is set, instances have only the
    // listed attributes and no `__dict__`.
    return import_from("builtins", "type")(name, py::make_tuple(import_from("builtins", "object")), ns);
}

void set_attribute(py::handle object, const char *name, py::handle value) {
    // The generic setter writes through the slot descriptor directly, which also works for
    // LoadResult instances made without `__init__`; on failure a Python error is set and is
    // rethrown as error_already_set.
    if (PyObject_GenericSetAttr(object.ptr(), py::str(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object make_origin_class() {
    // `__str__` converts the Python Origin back into a C++ Origin with origin_from, so the text
    // comes from the same Origin::text that problem records use.
    return ValueClass("Origin", MODULE,
                      "Where a value came from: its kind (default, file, dotenv, env, secret, override), its name (file "
                      "path, variable, secret file, override text) and, for files, its line and column (1-based).")
        .field("kind", ValueClass::Kind::text, "kind must be a str")
        .field("name", ValueClass::Kind::text, "name must be a str")
        .field("line", ValueClass::Kind::optional_int, "line must be an int or None")
        .field("column", ValueClass::Kind::optional_int, "column must be an int or None")
        .keyword_repr()
        .member("__str__", function("Origin.__str__")
                               .doc("The origin as check and explain print it: config.yaml:7:13, .env:4, env "
                                    "APP_SERVER__PORT, secret server__password, --set server.port=9000, default.")
                               .param("self")
                               .body([](const Args &a) -> py::object { return py::str(origin_from(a["self"]).text()); })
                               .build())
        .build();
}

py::object make_append_class() {
    // No fields: the class serves only as a marker inside Annotated metadata.
    return ValueClass("Append", MODULE,
                      "In Annotated[List[...], Append()]: a higher layer's items are added after the lower layer's.")
        .build();
}

py::object make_merge_by_key_class() {
    // The single `key` field names the field whose value matches items across layers.
    return ValueClass("MergeByKey", MODULE,
                      "In Annotated[List[...], MergeByKey(\"name\")]: a higher layer's item merges into the lower "
                      "layer's item with the same value of the key field; an item with a new key is appended.")
        .field("key", ValueClass::Kind::text, "key must be a str, the name of a field")
        .build();
}

// The LoadResult lives inside the Python object held in `_state`, and the reference stays valid
// only while that object is alive.
LoadResult &self_of(const Args &a) { return a["self"].attr("_state").cast<LoadResult &>(); }

/// Binds `T`, a C++ object holding Python objects, as the private class `name` whose instances the
/// collector traverses (`T::traverse`) and clears (`T::clear`).
template <class T>
void bind_collected(py::module_ &m, const char *name, const char *doc) {
    // Makes the bound type take part in cyclic garbage collection, so cycles that run through the
    // Python objects T holds can be found and broken.
    py::class_<T> cls(m, name, py::custom_type_setup([](PyHeapTypeObject *heap_type) {
        auto *type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject *self, visitproc visit, void *arg) {
            // A heap type's instances hold a reference to their type, so the type is visited even
            // when there is no C++ object yet.
            Py_VISIT(Py_TYPE(self));
            // Before the holder is constructed (during allocation, or after a failed construction)
            // there is no T to traverse.
            if (!py::detail::is_holder_constructed(self)) return 0;
            return py::cast<T &>(py::handle(self)).traverse(visit, arg);
        };
        type->tp_clear = [](PyObject *self) {
            // Clearing is left to T, and only once the holder exists; returning 0 tells the
            // collector that clearing succeeded.
            if (py::detail::is_holder_constructed(self)) py::cast<T &>(py::handle(self)).clear();
            return 0;
        };
    }));
    cls.attr("__doc__") = doc;
}

/// The state of a LoadResult: what the load kept, visible to the collector.
void bind_load_state(py::module_ &m) {
    // Registers the private class that the `_state` objects of LoadResult instances are cast to
    // and from.
    bind_collected<LoadResult>(m, "_LoadState", "What a layered load kept to answer where its values came from.");
}

py::object make_result_class() {
    py::object any = import_from("typing", "Any");
    py::dict ns;
    // Instances come only from `load`, which creates them with object.__new__ and so bypasses this
    // method.
    ns["__init__"] = function("LoadResult.__init__").param("self").body([](const Args &) -> py::object {
        throw py::type_error("LoadResult objects are made by morvane.layers.load()");
    }).build();
    // Returns the model instance that `load` stored after a successful `model_validate`.
    ns["model"] = property(function("LoadResult.model").doc("The validated model instance.").param("self").body(
        [](const Args &a) -> py::object { return self_of(a).model; }).build());
    ns["unused"] = property(
        function("LoadResult.unused")
            .doc("Variables and secret files that named no field of a model that allows extra keys (their origins' text).")
            .param("self")
            .body([](const Args &a) -> py::object { return py::list(self_of(a).unused); })
            .build());
    // LoadResult::origin resolves the path to the winning layer's Origin, and origin_object turns
    // it into a Python Origin.
    ns["origin"] = function("LoadResult.origin")
                       .doc("The origin of the value at `path` (`server.port`, `workers[1].port` or a tuple of steps): "
                            "the layer whose value won, or the default. KeyError when the path names no field.")
                       .param("self")
                       .param("path")
                       .body([](const Args &a) -> py::object { return origin_object(self_of(a).origin(a["path"])); })
                       .build();
    // Delegates to LoadResult::history; the secret masking described in the docstring happens
    // there.
    ns["history"] = function("LoadResult.history")
                        .doc("Every layer that set the value at `path`, lowest first, as (origin, value) pairs; secret "
                             "values masked. Empty when only the default applies.")
                        .param("self")
                        .param("path")
                        .body([](const Args &a) -> py::object { return self_of(a).history(a["path"]); })
                        .build();
    ns["explain"] = function("LoadResult.explain")
                        .doc("The effective configuration as commented YAML, each value followed by its origin as an "
                             "end-of-line comment (format \"yaml\"), or as JSON data (format \"json\"); with `key`, "
                             "that value's history.")
                        .param("self")
                        .keyword_only("key", import_from("typing", "Optional")[import_from("builtins", "str")], py::none())
                        .keyword_only("format", import_from("builtins", "str"), py::str("yaml"))
                        .returns(import_from("builtins", "str"))
                        .body([](const Args &a) -> py::object {
                            // The format is checked first, so a bad format is rejected whether or
                            // not `key` is given.
                            std::string format = a["format"].cast<std::string>();
                            if (format != "yaml" && format != "json") throw py::value_error("format must be 'yaml' or 'json'");
                            if (!a["key"].is_none()) return py::str(explain_key(self_of(a), a["key"], format));
                            return py::str(explain_text(self_of(a), format));
                        })
                        .build();
    // `_state` is the only slot, set by load through set_attribute.
    return make_class("LoadResult", "A configuration loaded from layers: the model instance and where each value came from.",
                      py::make_tuple("_state"), ns);
}

/// The error raised for a failed load: a pydantic ValidationError whose records are those of
/// validation, secrets masked, plus `problems`: every problem located at its origin.
py::object make_error_class() {
    // The class is made with type() so that it subclasses pydantic's ValidationError and can be
    // built with its from_exception_data.
    py::dict ns;
    ns["__module__"] = MODULE;
    ns["__qualname__"] = "LayeredValidationError";
    ns["__doc__"] = "A layered load that failed: a pydantic ValidationError whose `problems` are the records of every "
                    "problem (layers that did not read, values that did not validate), each with its origin.";
    ns["__str__"] = FunctionBuilder("__str__", "LayeredValidationError.__str__", MODULE)
                        .param("self")
                        .body([](const Args &a) -> py::object {
                            // Reads the `problems` list that raise_problems attaches before
                            // raising.
                            py::list problems = a["self"].attr("problems");
                            std::size_t count = py::len(problems);
                            // The header counts records and uses the ValidationError title, e.g.
                            // "2 problems loading Settings"; each record then adds a line such as
                            // "  config.yaml:7:13: server.port: <msg>", leaving out the location
                            // part when `loc` is empty.
                            std::string text = std::to_string(count) + (count == 1 ? " problem" : " problems") + " loading " +
                                               py::str(a["self"].attr("title")).cast<std::string>();
                            for (py::handle record : problems) {
                                py::object loc = record["loc"];
                                text += "\n  " + py::str(record["origin"]).cast<std::string>() + ": " +
                                        (py::len(loc) ? yaml::DataPath::text_of(loc) + ": " : "") +
                                        py::str(record["msg"]).cast<std::string>();
                            }
                            return py::str(text);
                        })
                        .build();
    return import_from("builtins", "type")("LayeredValidationError", py::make_tuple(import_from("pydantic", "ValidationError")), ns);
}

// Turns problem records into pydantic line errors and raises the error class with them. Types in
// LAYER_PROBLEMS are unknown to pydantic, so they become PydanticCustomError(type, msg); any other
// type is passed by name together with its `ctx`. If from_exception_data rejects the list, for
// example because of an unknown type or an unfit ctx, it is built again with every type made
// custom.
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
    // The error's title is the model class's `__name__`.
    py::str title = model.attr("__name__");
    py::object error;
    try {
        error = error_class.attr("from_exception_data")(title, line_errors(false));
    } catch (py::error_already_set &failure) {
        // Only Exception subclasses trigger the all-custom retry; anything else, such as
        // KeyboardInterrupt, propagates.
        if (!failure.matches(PyExc_Exception)) throw;
        error = error_class.attr("from_exception_data")(title, line_errors(true));
    }
    // The full records, including origins, are kept on the error as `problems`, beside pydantic's
    // own reduced line errors.
    error.attr("problems") = problems;
    // The exact error object is set as the current Python exception and then thrown as
    // error_already_set, so pybind11 hands that same instance to the caller.
    PyErr_SetObject(error_class.ptr(), error.ptr());
    throw py::error_already_set();
}

void bind_shape_cache(py::module_ &m) {
    // The cache is owned by a Python object captured by `load`, so it persists across calls and is
    // cleared by the collector like the load state.
    bind_collected<ShapeCache>(m, "_ShapeCache", "What load() read from model classes, kept for the next load of the same model.");
}

void expect(bool ok, const char *name, const char *expected, py::handle got) {
    // Produces messages such as "environ must be a mapping of str to str or None, not list".
    if (!ok)
        throw py::type_error(std::string(name) + " must be " + expected + ", not " +
                             py::str(py::type::of(got).attr("__name__")).cast<std::string>());
}

bool path_like(py::handle value) {
    // Accepts str, bytes and any object with `__fspath__`, such as pathlib paths.
    return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || py::hasattr(value, "__fspath__");
}

/// Arguments of the wrong type are the caller's mistake, said in the argument's own terms.
void check_arguments(const Args &a) {
    const py::object &environ = a["environ"];
    expect(environ.is_none() || PyObject_IsInstance(environ.ptr(), import_from("collections.abc", "Mapping").ptr()) == 1,
           "environ", "a mapping of str to str or None", environ);
    const py::object &overrides = a["overrides"];
    // A lone str passes here because load later wraps it into a one-item tuple; any other object
    // only needs `__iter__`.
    expect(PyUnicode_Check(overrides.ptr()) || py::hasattr(overrides, "__iter__"), "overrides", "an iterable of str", overrides);
    const py::object &sources = a["sources"];
    expect(PyList_Check(sources.ptr()) || PyTuple_Check(sources.ptr()), "sources", "a list of sources", sources);
    const py::object &limit = a["secret_file_max_size"];
    // bool is excluded explicitly because Python's bool subclasses int, so True would otherwise
    // pass as 1.
    expect(PyLong_Check(limit.ptr()) && !PyBool_Check(limit.ptr()), "secret_file_max_size", "an int", limit);
    // Zero is allowed; only negative values are rejected.
    if (PyObject_RichCompareBool(limit.ptr(), py::int_(0).ptr(), Py_LT) == 1)
        throw py::value_error("secret_file_max_size must not be negative");
}

/// The same for what names the layers, given to the call or declared by the model.
void check_layer_names(const Sources &sources) {
    // Called after apply_declared, so values taken from model_config get the same checks as call
    // arguments.
    auto optional_str = [](const char *name, const py::object &value) {
        expect(value.is_none() || PyUnicode_Check(value.ptr()), name, "a str or None", value);
    };
    // One path or several: a list or tuple of paths.
    auto paths = [](const char *name, const py::object &value) {
        const char *expected = "a str, an os.PathLike, a list of them or None";
        if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
            for (py::handle path : value) expect(path_like(path), name, expected, path);
            return;
        }
        expect(value.is_none() || path_like(value), name, expected, value);
    };
    // Each positional file must be path-like; `files` itself is always the *files tuple or the
    // declared one.
    for (py::handle file : sources.files) expect(path_like(file), "files", "str or os.PathLike", file);
    optional_str("env_prefix", sources.env_prefix);
    optional_str("env_nested_delimiter", sources.env_nested_delimiter);
    optional_str("env_parse_none_str", sources.env_parse_none_str);
    paths("env_file", sources.env_file);
    paths("secrets_dir", sources.secrets_dir);
    const py::object &header = sources.pyproject_toml_table_header;
    // A list or tuple passes only if every step is a str: ("tool", "app") passes, ["tool", 1]
    // fails. An empty sequence also passes, because `steps` stays true.
    bool steps = PyList_Check(header.ptr()) || PyTuple_Check(header.ptr());
    if (steps)
        for (py::handle step : header) steps = steps && PyUnicode_Check(step.ptr());
    expect(header.is_none() || PyUnicode_Check(header.ptr()) || steps, "pyproject_toml_table_header",
           "a str, a tuple of str or None", header);
}

// Captures the error class at index 0, a new ShapeCache at index 1 and the result class at index
// 2; the body reads them back through `a.captured` in that order.
py::object make_load(const py::object &error_class, const py::object &result_class) {
    py::module_ typing = py::module_::import("typing");
    py::object builtins = py::module_::import("builtins");
    py::object optional_str = typing.attr("Optional")[builtins.attr("str")];
    py::object any_type = typing.attr("Any");
    py::object path_like = typing.attr("Union")[py::make_tuple(builtins.attr("str"), import_from("os", "PathLike"))];
    // Matches what `paths` in check_layer_names accepts: one path, a sequence of paths, or None.
    py::object paths_type =
        typing.attr("Optional")[typing.attr("Union")[py::make_tuple(path_like, typing.attr("Sequence")[path_like])]];
    return FunctionBuilder("load", "load", MODULE)
        .doc("Load `model` from layers, lowest first: field defaults, each file in the order given, the .env files,\n"
             "the environment, the secrets directories, the caller's own `sources`, then the overrides; return a\n"
             "LoadResult. Files are YAML, or JSON (.json) or TOML (.toml) by their extension; a pyproject.toml is\n"
             "read at the table `pyproject_toml_table_header` ((\"tool\", \"app\") or \"tool.app\") when given.\n\n"
             "Mappings merge key by key; lists and scalars replace the lower value unless the field is marked\n"
             "Append() or MergeByKey(key). A variable is named env_prefix + the path's fields joined by\n"
             "env_nested_delimiter (APP_SERVER__PORT, APP_WORKERS__1__PORT); a field with an alias\n"
             "(validation_alias, AliasChoices, alias) is named by its alias without the prefix (DATABASE_URL). The\n"
             "environment is read only when env_prefix is given (environ replaces os.environ); env_ignore_empty\n"
             "leaves empty variables out. env_file and secrets_dir take one path or several, later ones winning.\n"
             "Secret files are named like variables without the prefix (server__password); a subdirectory is a\n"
             "level of nesting (server/password). Overrides are PATH=VALUE texts (server.port=9000, tags=[a, b]).\n"
             "A variable, .env value, secret file or override is the text as written for a field that takes text\n"
             "(str, SecretStr, string enums and literals), text for pydantic to convert for other scalars, and one\n"
             "YAML flow value for collections, models and Any; a variable equal to env_parse_none_str is None.\n"
             "Secret files larger than secret_file_max_size bytes are not read.\n\n"
             "A source is an object whose read(model) returns (path, value, origin) tuples: a dotted path or a\n"
             "tuple of steps (\"\" for the whole configuration), the value as data, and an Origin (or a str, the\n"
             "name of an origin of kind \"source\"). With the names \"files\", \"env_file\", \"env\",\n"
             "\"secrets_dir\" and \"overrides\" among them, `sources` is the whole order, lowest first.\n\n"
             "What the call leaves out is taken from the model's model_config, under the same names, and\n"
             "`files` (or pydantic-settings' yaml_file, json_file, toml_file): a model that declares its layers\n"
             "loads with load(Model).\n\n"
             "Raises LayeredValidationError, a pydantic ValidationError, when a layer cannot be read or the\n"
             "merged data does not validate; its `problems` locate each at its origin.")
        .param("model", builtins.attr("type"))
        .var_positional("files")
        .keyword_only("env_prefix", optional_str, py::none())
        .keyword_only("env_nested_delimiter", optional_str, py::str("__"))
        .keyword_only("env_file", paths_type, py::none())
        .keyword_only("secrets_dir", paths_type, py::none())
        .keyword_only("overrides", typing.attr("Iterable")[builtins.attr("str")], py::tuple())
        .keyword_only("environ", typing.attr("Optional")[typing.attr("Mapping")[py::make_tuple(builtins.attr("str"), builtins.attr("str"))]], py::none())
        .keyword_only("case_sensitive", builtins.attr("bool"), py::bool_(false))
        .keyword_only("env_ignore_empty", builtins.attr("bool"), py::bool_(false))
        .keyword_only("sources", typing.attr("Sequence")[any_type], py::tuple())
        .keyword_only("pyproject_toml_table_header",
                      typing.attr("Optional")[typing.attr("Union")[py::make_tuple(
                          builtins.attr("str"), typing.attr("Tuple")[py::make_tuple(builtins.attr("str"), py::ellipsis())])]],
                      py::none())
        .keyword_only("env_parse_none_str", optional_str, py::none())
        .keyword_only("secret_file_max_size", builtins.attr("int"), py::int_(16 * 1024 * 1024))
        .capture(error_class)
        .capture(py::cast(new ShapeCache(), py::return_value_policy::take_ownership))
        .capture(result_class)
        .body([](const Args &a) -> py::object {
            const py::object &model = a["model"];
            // The class test comes first, so PyObject_IsSubclass is only given a type; instances
            // and other objects get the TypeError.
            if (!PyType_Check(model.ptr()) || !PyObject_IsSubclass(model.ptr(), import_from("pydantic", "BaseModel").ptr()))
                throw py::type_error("model must be a pydantic model class, not " + py::repr(model).cast<std::string>());
            check_arguments(a);
            Sources sources;
            sources.files = a["files"];
            sources.env_prefix = a["env_prefix"];
            sources.env_nested_delimiter = a["env_nested_delimiter"];
            sources.env_file = a["env_file"];
            sources.secrets_dir = a["secrets_dir"];
            // A single override string becomes a one-item tuple; otherwise "a=1" would be iterated
            // character by character.
            sources.overrides = PyUnicode_Check(a["overrides"].ptr()) ? py::object(py::make_tuple(a["overrides"])) : a["overrides"];
            sources.environ = a["environ"];
            sources.case_sensitive = truthy(a["case_sensitive"]);
            sources.env_ignore_empty = truthy(a["env_ignore_empty"]);
            sources.pyproject_toml_table_header = a["pyproject_toml_table_header"];
            sources.sources = a["sources"];
            sources.env_parse_none_str = a["env_parse_none_str"];
            // An int too large for size_t sets OverflowError instead of converting; the check
            // below clears it and uses the largest size_t.
            sources.secret_file_max_size = PyLong_AsSize_t(a["secret_file_max_size"].ptr());
            if (PyErr_Occurred()) {  // larger than any file
                PyErr_Clear();
                sources.secret_file_max_size = static_cast<std::size_t>(-1);
            }
            // Declared settings fill what the call left out; this must precede the name checks and
            // the header split so that declared values go through both.
            apply_declared(model, sources);
            check_layer_names(sources);
            // A dotted header is split into steps: "tool.app" becomes ["tool", "app"].
            if (PyUnicode_Check(sources.pyproject_toml_table_header.ptr()))
                sources.pyproject_toml_table_header = sources.pyproject_toml_table_header.attr("split")(".");
            // The cached shape is for reading and merging; the result gets its own shape below.
            Shape shape = model_shape(model, &a.captured(1).cast<ShapeCache &>());
            ReadLayers read;
            // read_layers fills `read` with the layers in order, lowest first, plus the unused
            // names and any read problems.
            read_layers(sources, model, shape, read);

            auto result = std::make_unique<LoadResult>();
            result->layers = std::move(read.layers);
            result->shape = model_shape(model);  // its own context: the result outlives the kept one
            result->unused = read.unused;
            py::list problems = read.problems;
            // Layers are merged in list order, so a later layer wins. A file layer merges its
            // whole document key by key; every other layer assigns one value at its path, and a
            // failed assignment returns an error text.
            Merger merger(result->layers, shape);
            for (std::size_t i = 0; i < result->layers.size(); ++i) {
                if (result->layers[i].origin.kind == "file") {
                    merger.merge_document(i);
                    continue;
                }
                std::string error = merger.assign(i);
                if (error.empty()) continue;
                // A path problem names the override's path, never its value, which may be a secret.
                Origin origin = result->layers[i].origin;
                if (origin.kind == "override") {
                    // An override "server.port = 9000" keeps only "server.port": the cut is at the
                    // first '=' outside quotes, and the trailing spaces are trimmed.
                    origin.name = origin.name.substr(0, yaml::DataPath::find_outside_quotes(origin.name, '='));
                    origin.name.erase(origin.name.find_last_not_of(' ') + 1);
                }
                problems.append(problem_record("path_error", error, origin));
            }
            for (py::handle problem : merger.problems) problems.append(problem);
            // When no layer contributed anything, validation runs on an empty dict, so the model's
            // defaults apply.
            result->data = merger.data ? merger.data : py::dict();
            result->root = std::move(merger.root);
            try {
                // Only pydantic's ValidationError is turned into problems; any other exception
                // from validation propagates unchanged.
                result->model = model.attr("model_validate")(result->data);
            } catch (py::error_already_set &error) {
                if (!error.matches(import_from("pydantic", "ValidationError"))) throw;
                Origin first_file;
                // The first given file becomes the fallback origin handed to located_errors; with
                // no files it stays a default Origin.
                if (sources.files.size())
                    first_file = Origin{"file", py::str(import_from("os", "fspath")(sources.files[0])).cast<std::string>()};
                py::list located = located_errors(error.value().attr("errors")(), result->data, *result->root,
                                                  result->layers, model_structure(shape), first_file);
                for (py::handle record : located) problems.append(record);
            }
            // Read and path problems raise even when the merged data validated.
            if (!problems.empty()) {
                // The one place where records leave: secrets masked, inputs bounded.
                const validation::ModelStructure &structure = model_structure(shape);
                validation::RecordSafety safety(layered_secrets(structure, result->data, result->layers));
                py::list safe;
                for (py::handle record : problems) safe.append(safety(record));
                raise_problems(a.captured(0), model, safe);
            }
            // Python takes ownership of the released LoadResult, and the instance is made with
            // object.__new__ so that the raising `__init__` is skipped.
            py::object state = py::cast(result.release(), py::return_value_policy::take_ownership);
            py::object instance = import_from("builtins", "object").attr("__new__")(a.captured(2));
            set_attribute(instance, "_state", state);
            return instance;
        })
        .build();
}

}  // namespace

MORVANE_MODULE(layers, m) {
    // The error and result classes are built before `load`, which captures them.
    m.attr("Origin") = make_origin_class();
    m.attr("Append") = make_append_class();
    m.attr("MergeByKey") = make_merge_by_key_class();
    bind_load_state(m);
    bind_shape_cache(m);
    py::object result_class = make_result_class();
    m.attr("LoadResult") = result_class;
    py::object error_class = make_error_class();
    m.attr("LayeredValidationError") = error_class;
    m.attr("load") = make_load(error_class, result_class);
    m.attr("_declares_layers") = FunctionBuilder("_declares_layers", "_declares_layers", MODULE)
                                     .doc("Whether the model declares layers in its model_config (for `morvane check`).")
                                     .param("model")
                                     .body([](const Args &a) -> py::object { return py::bool_(declares_layers(a["model"])); })
                                     .build();
    py::module_ live = py::module_::import("morvane._live");  // following the layers while they change
    // The live-reload names are taken from morvane._live and exposed as attributes of this module.
    for (const char *name : {"Live", "RestartRequired", "Change", "ChangedValue", "live_router"}) m.attr(name) = live.attr(name);
    // Resolves the same path arguments as `load`, given or declared through apply_declared,
    // without reading anything; watch uses it to know which paths a load depends on.
    py::object layer_paths = FunctionBuilder("_layer_paths", "_layer_paths", MODULE)
                                 .doc("The files, .env files and secrets directories a load of `model` reads: given or declared.")
                                 .param("model").param("files").param("env_file").param("secrets_dir")
                                 .body([](const Args &a) -> py::object {
                                     Sources sources;
                                     sources.files = a["files"];
                                     sources.env_file = a["env_file"];
                                     sources.secrets_dir = a["secrets_dir"];
                                     apply_declared(a["model"], sources);
                                     return py::make_tuple(sources.files, sources.env_file, sources.secrets_dir);
                                 })
                                 .build();
    // `_watch_for` receives both load and layer_paths, so the watcher reloads with the same
    // function that callers use.
    m.attr("watch") = live.attr("_watch_for")(m.attr("load"), layer_paths);
    py::module_::import("morvane").attr("__dict__").attr("pop")("_live", py::none());  // an inner module: not a package name
}
