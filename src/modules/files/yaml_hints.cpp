// The hints for values that YAML 1.1 read as something other than the text written.
#include "modules/files/yaml_hints.h"

#include "core/validation/model_structure.h"

namespace morvane::files {
namespace {

using validation::schema_entry;

/// Whether the schema takes text: a string, or a literal or enum with a text among its values.
bool wants_text(py::handle schema) {
    py::object type = schema_entry(schema, "type");
    if (!PyUnicode_Check(type.ptr())) return false;
    std::string name = type.cast<std::string>();
    if (name == "str") return true;
    if (name == "literal") {
        for (py::handle value : schema_entry(schema, "expected"))
            if (PyUnicode_Check(value.ptr())) return true;
        return false;
    }
    if (name == "enum") {
        for (py::handle member : schema_entry(schema, "members"))
            if (PyUnicode_Check(py::getattr(member, "value", py::none()).ptr())) return true;
    }
    return false;
}

/// "the boolean False", "the number 1342", "the date 2024-01-01", "null"; empty for text.
std::string what_yaml_read(py::handle input) {
    if (input.is_none()) return "null";
    if (PyBool_Check(input.ptr())) return "the boolean " + py::str(input).cast<std::string>();
    if (PyLong_Check(input.ptr()) || PyFloat_Check(input.ptr())) return "the number " + py::repr(input).cast<std::string>();
    py::module_ datetime = py::module_::import("datetime");
    if (is_instance(input, datetime.attr("datetime")))
        return "the date and time " + py::str(input).cast<std::string>();
    if (is_instance(input, datetime.attr("date"))) return "the date " + py::str(input).cast<std::string>();
    return {};
}

std::string single_quoted(const std::string &text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

}  // namespace

std::string yaml_reading_hint(const std::string &text, py::handle input, py::handle expected) {
    if (text.empty() || !wants_text(expected)) return {};
    std::string read = what_yaml_read(input);
    if (read.empty()) return {};
    return "YAML read the plain " + text + " as " + read + "; write " + single_quoted(text) + " to keep the text";
}

std::string plain_text_at(DocumentPositions &positions, const Location &where) {
    std::string text;
    if (!where.reached || !where.node || !positions.plain_text(where.node, text)) text.clear();
    return text;
}

std::string problem_notes(const validation::ReadLocation &read, py::handle input, const std::string &plain,
                          const Location *where) {
    std::string notes;
    // Only a value the resolver typed can have been read as something other than its text.
    bool resolved_type = !PyUnicode_Check(input.ptr()) && !PyDict_Check(input.ptr()) && !PyList_Check(input.ptr());
    if (resolved_type && !read.secret && !read.schema.is_none() && !plain.empty()) {
        std::string hint = yaml_reading_hint(plain, input, read.schema);
        if (!hint.empty()) notes += " (" + hint + ")";
    }
    if (!read.member.empty()) notes += " (tried as " + read.member + ")";
    if (where && where->via)
        notes += (where->merged ? " (merged in from line " : " (the value of the anchor at line ") +
                 std::to_string(where->anchor.line + 1) + ")";
    return notes;
}

}  // namespace morvane::files
