// `morvane.files`: validating a YAML file against a model, with every problem's place in the file.
#include "core/function/module_init.h"
#include "core/function/native_function.h"
#include "core/validation/safe_records.h"
#include "modules/files/duplicate_keys.h"
#include "modules/files/located_load.h"
#include "modules/files/placeholders.h"
#include "modules/files/problem_record.h"
#include "modules/files/yaml_hints.h"

#include <optional>

using namespace morvane;
using namespace morvane::files;
using namespace morvane::validation;

namespace {

// Builds the check_yaml_file function of the morvane.files module. It loads the file with
// positions through load_located, gathers duplicate-key and placeholder records, then runs the
// model's model_validate and turns each pydantic error into a located record. A file that fails to
// load as YAML gives a single masked record instead. The number of problems is counted apart from
// the records list, so that a max_problems cut can still say how many were left out. Every record
// that is returned passes through RecordSafety last.
constexpr const char *MODULE = "morvane.files";

/// Whether `path` holds the very items of the tuple `loc`, so that `loc` can stand for it.
bool same_items(const py::list &path, const py::object &loc) {
    // Items are compared by identity, not by equality, so loc is reused only when read kept the
    // very same objects; a loc that is not a tuple, or whose length differs, answers false.
    if (!PyTuple_Check(loc.ptr()) || PyTuple_GET_SIZE(loc.ptr()) != PyList_GET_SIZE(path.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(path.ptr()); ++i)
        if (PyList_GET_ITEM(path.ptr(), i) != PyTuple_GET_ITEM(loc.ptr(), i)) return false;
    return true;
}

/// pydantic's error record (a dict of one's own, changed in place) at its place in the file, its
/// message saying what the place alone does not.
py::dict located_error(py::handle error, const ModelStructure &structure, DocumentPositions &positions,
                       py::handle file_name, bool empty_document) {
    // The dict is borrowed, not copied: the caller's error record is the one changed and returned.
    py::dict record = py::reinterpret_borrow<py::dict>(error);
    py::object loc = record["loc"];
    ReadLocation read = structure.read(loc);
    Location where = locate(positions, read.path, record["type"]);
    std::string notes = problem_notes(read, record["input"], plain_text_at(positions, where), &where);
    // Only an error at the root of an empty document gets the empty-file text; an error deeper in
    // the path keeps its own message.
    bool empty_file = empty_document && py::len(read.path) == 0;
    if (empty_file || !notes.empty()) {
        std::string message = py::str(record["msg"]).cast<std::string>();
        if (empty_file) message = "The file is empty: it holds no YAML value, only blank lines or comments (" + message + ")";
        record["msg"] = message + notes;
    }
    record["file"] = file_name;
    // Marks count from zero, as PyYAML's do; records give 1-based lines and columns.
    record["line"] = where.mark.line + 1;
    record["column"] = where.mark.column + 1;
    // A new tuple is built only when the read path differs from loc, as when union member tags
    // were left out.
    record["path"] = same_items(read.path, loc) ? loc : py::object(py::tuple(read.path));
    return record;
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
             "parameters, ctx and url) followed by file, line and column (1-based) and path, the keys and\n"
             "list indexes of the value in the file (loc without pydantic's union member tags). The place\n"
             "is that of the offending value; for a missing field, the key of the mapping that lacks it\n"
             "(1:1 for the document itself); for an unknown key, the key; for a value brought in by an\n"
             "alias or a merge key, the alias or the `<<` key, the message naming the anchor's line.\n"
             "A key written twice in one mapping gives a record of type \"duplicate_key\" at the later key,\n"
             "and a blank example's placeholder left in the file one of type \"placeholder\" at the value.\n"
             "A file that is not valid YAML gives one record of type \"yaml_error\" at the place where the\n"
             "parser stopped. Secret values are masked and inputs are shortened.\n\n"
             "encoding None reads UTF-8, or UTF-16 or UTF-32 when the file begins with their byte-order\n"
             "mark. With max_problems, the list stops after that many problems and ends with a record of\n"
             "type \"more_problems\" whose ctx gives the count of those left out.\n\n"
             "The data validated is exactly what model_validate_yaml validates. Errors from opening\n"
             "the file propagate, as do exceptions that validation does not turn into errors.\n"
             "Returns an empty list for a valid file.")
        .param("model", builtins.attr("type"))
        .param("yaml_path", typing.attr("Union")[py::make_tuple(import_from("pathlib", "Path"), str_type)])
        .keyword_only("encoding", typing.attr("Optional")[str_type], py::none())
        .keyword_only("strict", typing.attr("Optional")[builtins.attr("bool")], py::none())
        .keyword_only("context", typing.attr("Optional")[record_type], py::none())
        .keyword_only("max_problems", typing.attr("Optional")[builtins.attr("int")], py::none())
        .returns(builtins.attr("list")[record_type])
        .body([](const Args &a) -> py::object {
            const py::object &model = a["model"], &yaml_path = a["yaml_path"], &encoding = a["encoding"],
                             &strict = a["strict"], &context = a["context"], &max_problems = a["max_problems"];
            // None means no limit; the PY_SSIZE_T_MAX sentinel keeps the comparisons below plain.
            Py_ssize_t limit = max_problems.is_none() ? PY_SSIZE_T_MAX : max_problems.cast<Py_ssize_t>();
            if (limit < 1) throw py::value_error("max_problems must be at least 1");
            LocatedDocument document = load_located(yaml_path, encoding);
            // A file that does not load gives exactly one record and skips validation; the model's
            // structure is read only to mask quoted text inside a value that may be secret.
            if (document.problem) {
                keep_secret_text_out(document, ModelStructure(model));
                py::list records;
                records.append(document.problem);
                return records;
            }
            py::object file_name = format_text(yaml_path);
            // Reading the model's structure and finding the data's secrets cost more than a
            // valid file's validation: both wait for a problem.
            std::optional<ModelStructure> structure;
            py::list records;
            // Duplicate keys and placeholders are recorded before validation and are not cut here,
            // so records can already hold more than the limit; the shown loop below trims it.
            duplicate_keys(*document.positions, file_name, records);
            // A placeholder says better than pydantic what is missing at its place.
            py::set placeholder_paths;
            placeholders(document.data, *document.positions, file_name, records, placeholder_paths);
            // total counts every problem, shown or not; records stops growing at the limit while
            // total goes on counting.
            Py_ssize_t total = py::len(records);
            try {
                model.attr("model_validate")(document.data, "strict"_a = strict, "context"_a = context);
            } catch (py::error_already_set &error) {
                if (!error.matches(import_from("pydantic", "ValidationError"))) throw;
                py::object errors = error.value().attr("errors")();
                auto root = document.positions->root();
                // A missing root and an empty scalar root both mean the file held no YAML value.
                bool empty_document = !root || document.positions->kind(root) == NodeKind::EmptyScalar;
                structure.emplace(model);
                for (py::handle each : errors) {
                    // Past the limit an error is only counted, and not even that when its path is
                    // a placeholder's, since such an error would be dropped anyway. Example: limit
                    // 2, one duplicate key and three pydantic errors give two records, total 4,
                    // and a more_problems record with count 2.
                    if (static_cast<Py_ssize_t>(py::len(records)) >= limit) {
                        if (placeholder_paths.empty() ||
                            !placeholder_paths.contains(py::tuple(structure->read(each["loc"]).path)))
                            ++total;
                        continue;
                    }
                    py::dict record = located_error(each, *structure, *document.positions, file_name, empty_document);
                    // pydantic's error at a placeholder's place is dropped: the placeholder record
                    // already says what belongs there.
                    if (placeholder_paths.contains(record["path"])) continue;
                    records.append(record);
                    ++total;
                }
            }
            py::list shown;
            for (py::handle record : records) {
                if (static_cast<Py_ssize_t>(py::len(shown)) >= limit) break;
                shown.append(record);
            }
            // The more_problems record comes after the cut, so the returned list can hold limit +
            // 1 records.
            if (total > limit) shown.append(more_problems(total - limit, file_name));
            // A valid file returns here, before the model's structure or the data's secrets are
            // read.
            if (shown.empty()) return shown;
            if (!structure) structure.emplace(model);
            // The one place where records leave: secrets masked, inputs bounded.
            RecordSafety safety(*structure, document.data);
            for (py::handle record : shown) {
                // Borrowed, so protect changes the very dicts held in shown.
                py::dict own = py::reinterpret_borrow<py::dict>(record);
                safety.protect(own);
            }
            return shown;
        })
        .build();
}

}  // namespace

// Registers the built function as the module's check_yaml_file attribute.
MORVANE_MODULE(files, m) { m.attr("check_yaml_file") = make_check_yaml_file(); }
