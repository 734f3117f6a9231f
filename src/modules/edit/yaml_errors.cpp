// YAML errors as the page gets them: where the parser stopped and what it says about the problem.
// The parsers' own texts quote the offending line (and the round-trip library's duplicate-key
// error quotes both values); that line may hold a secret, so the text is built from the parts.
#include "modules/edit/edit.h"

namespace morvane::edit {
namespace {

py::object attribute(py::handle error, const char *name) {
    return py::getattr(error, name, py::none());
}

/// "line 3, column 7" (counted from 1), or "" for a missing mark.
std::string place(py::handle mark) {
    if (mark.is_none()) return "";
    py::object line = attribute(mark, "line"), column = attribute(mark, "column");
    if (line.is_none() || column.is_none()) return "";
    return "line " + std::to_string(line.cast<long>() + 1) + ", column " + std::to_string(column.cast<long>() + 1);
}

bool same_place(py::handle a, py::handle b) {
    return !a.is_none() && !b.is_none() && place(a) == place(b);
}

/// The text of a message part; a lone surrogate (from a `\\u` escape) is shown as its escape.
std::string text_of(py::handle value) {
    if (value.is_none()) return "";
    return py::str(value).attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8").cast<std::string>();
}

}  // namespace

std::string yaml_error_text(py::error_already_set &error) {
    py::object value = error.value();
    bool marked = error.matches(import_from("yaml", "MarkedYAMLError"));
    bool from_ruamel = false;
    try {
        from_ruamel = error.matches(import_from("ruamel.yaml.error", "MarkedYAMLError"));
    } catch (py::error_already_set &missing) {
        if (!missing.matches(PyExc_ImportError)) throw;
    }
    if (!marked && !from_ruamel) {
        // The readers' own errors name a character code and a position. Anything else is the
        // library failing inside (`!!float .`, `!!int 1:30`): its words would tell the user nothing.
        bool reader = error.matches(import_from("yaml", "YAMLError"));
        try {
            reader = reader || error.matches(import_from("ruamel.yaml.error", "YAMLError"));
        } catch (py::error_already_set &missing) {
            if (!missing.matches(PyExc_ImportError)) throw;
        }
        return reader ? text_of(value) : "a value does not read as the type that its tag or its form gives it";
    }
    py::object context_mark = attribute(value, "context_mark"), problem_mark = attribute(value, "problem_mark");
    std::string problem = text_of(attribute(value, "problem"));
    if (from_ruamel && error.matches(import_from("ruamel.yaml.constructor", "DuplicateKeyError")))
        problem = "found a duplicate key";
    std::string out = place(problem_mark);
    if (!problem.empty()) out += (out.empty() ? "" : ": ") + problem;
    std::string context = text_of(attribute(value, "context"));
    if (!context.empty()) {
        std::string where = same_place(context_mark, problem_mark) ? "" : place(context_mark);
        out += " (" + context + (where.empty() ? "" : " at " + where) + ")";
    }
    std::string note = from_ruamel ? "" : text_of(attribute(value, "note"));
    if (!note.empty()) out += "; " + note;
    return out.empty() ? "the YAML cannot be read" : out;
}

}  // namespace morvane::edit
