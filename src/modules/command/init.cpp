// `morvane init` and `morvane schema`: a starter config and the model's JSON schema.
#include "modules/command/command.h"

namespace morvane::command {
namespace {

/// The commented YAML of the chosen example. Blank examples hold placeholder text where
/// numbers and booleans belong, so their dump does not warn about the types.
py::object example_yaml(const py::object &model, const std::string &example, const py::object &indent) {
    const char *maker = example == "blank" ? "mock_with_blank" : example == "random" ? "mock" : "mock_with_default";
    try {
        py::object instance = model.attr(maker)();
        py::str text = instance.attr("model_dump_yaml")("comment"_a = true, "indent"_a = indent,
                                                        "warnings"_a = example != "blank");
        return truthy(text.attr("endswith")("\n")) ? text : py::str(text + py::str("\n"));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        throw CommandError{"cannot make the " + example + " example: " + exception_line(error)};
    }
}

/// The model's JSON schema as the text that `schema` writes.
py::object schema_text(const py::object &model, const py::object &by_alias) {
    py::object schema;
    try {
        schema = model.attr("model_json_schema")("by_alias"_a = by_alias);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        throw CommandError{"cannot make the JSON schema: " + exception_line(error)};
    }
    return py::module_::import("json").attr("dumps")(schema, "indent"_a = 2, "ensure_ascii"_a = false) + py::str("\n");
}

/// Where `--schema` names a file rather than a URL, the file that editors will look for: the
/// language server reads a relative path from the YAML file's own folder.
py::object local_schema_file(const py::object &schema, const py::object &output) {
    std::string text = py::str(schema).cast<std::string>();
    if (text.find("://") != std::string::npos) return py::none();
    py::module_ path = py::module_::import("os.path");
    if (output.is_none() || truthy(path.attr("isabs")(schema))) return schema;
    return path.attr("join")(path.attr("dirname")(py::module_::import("os").attr("fspath")(output)), schema);
}

}  // namespace

int run_init(const py::object &args) {
    py::object indent = args.attr("indent");
    if (indent.cast<long>() < 1) throw UsageError{"--indent must be a positive number"};
    py::object model = resolve_model(args.attr("model").cast<std::string>());
    py::object text = example_yaml(model, args.attr("example").cast<std::string>(), indent);
    py::object schema = args.attr("schema");
    if (!schema.is_none()) text = py::str("# yaml-language-server: $schema=") + py::str(schema) + py::str("\n") + text;
    write_output(text, args.attr("output"), truthy(args.attr("force")));
    // The schema file is derived from the model, so it is written again like `schema -o` does.
    if (!schema.is_none()) {
        py::object schema_file = local_schema_file(schema, args.attr("output"));
        if (!schema_file.is_none()) write_output(schema_text(model, py::bool_(true)), schema_file, true);
    }
    return 0;
}

int run_schema(const py::object &args) {
    py::object model = resolve_model(args.attr("model").cast<std::string>());
    write_output(schema_text(model, args.attr("by_alias")), args.attr("output"), true);
    return 0;
}

}  // namespace morvane::command
