// `morvane.files`: validating a YAML file against a model, with every problem's place in the file.
#include "core/function/module_init.h"
#include "core/function/native_function.h"
#include "modules/files/located_load.h"

using namespace morvane;
using namespace morvane::files;

namespace {

constexpr const char *MODULE = "morvane.files";

/// pydantic's error records of a failed validation, each followed by where it points in the file.
py::list located_errors(const py::object &errors, DocumentPositions &positions, py::handle file_name) {
    py::list records;
    for (py::handle error : errors) {
        PyObject *copy = PyDict_Copy(error.ptr());
        if (!copy) throw py::error_already_set();
        auto record = py::reinterpret_steal<py::dict>(copy);
        Mark mark = locate(positions, error["loc"], error["type"]);
        record["file"] = file_name;
        record["line"] = mark.line + 1;
        record["column"] = mark.column + 1;
        records.append(record);
    }
    return records;
}

py::object make_check_yaml_file() {
    py::module_ typing = py::module_::import("typing");
    py::object builtins = py::module_::import("builtins");
    py::object str_type = builtins.attr("str");
    py::object any = typing.attr("Any");
    py::object record_type = builtins.attr("dict")[py::make_tuple(str_type, any)];
    return FunctionBuilder("check_yaml_file", "check_yaml_file", MODULE)
        .doc("Validate a yaml file against a model and return every problem with its place in the file.\n\n"
             "Each problem is a validation error record (type, loc, msg, input and, where the error has\n"
             "parameters, ctx and url) followed by file, line and column (1-based): the place of the\n"
             "offending value; for a missing field, the key of the mapping that lacks it (1:1 for the\n"
             "document itself); for an unknown key, the key. A file that is not valid YAML gives one\n"
             "record of type \"yaml_error\" at the place where the parser stopped. Values reached\n"
             "through an alias or a merge key are reported where they are written, at the anchor.\n\n"
             "The data validated is exactly what model_validate_yaml validates. Errors from opening\n"
             "the file propagate, as do exceptions that validation does not turn into errors.\n"
             "Returns an empty list for a valid file.")
        .param("model", builtins.attr("type"))
        .param("yaml_path", typing.attr("Union")[py::make_tuple(import_from("pathlib", "Path"), str_type)])
        .keyword_only("encoding", str_type, py::str("utf-8"))
        .keyword_only("strict", typing.attr("Optional")[builtins.attr("bool")], py::none())
        .keyword_only("context", typing.attr("Optional")[record_type], py::none())
        .returns(builtins.attr("list")[record_type])
        .body([](const Args &a) -> py::object {
            const py::object &model = a["model"], &yaml_path = a["yaml_path"], &encoding = a["encoding"], &strict = a["strict"], &context = a["context"];
            LocatedDocument document = load_located(yaml_path, encoding);
            if (document.problem) {
                py::list records;
                records.append(document.problem);
                return records;
            }
            try {
                model.attr("model_validate")(document.data, "strict"_a = strict, "context"_a = context);
            } catch (py::error_already_set &error) {
                if (!error.matches(import_from("pydantic", "ValidationError"))) throw;
                return located_errors(error.value().attr("errors")(), *document.positions, format_text(yaml_path));
            }
            return py::list();
        })
        .build();
}

}  // namespace

MORVANE_MODULE(files, m) { m.attr("check_yaml_file") = make_check_yaml_file(); }
