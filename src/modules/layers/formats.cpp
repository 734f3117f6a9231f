// JSON and TOML files as layers: read by Python's own readers (`json`; `tomllib`, or `tomli`
// before 3.11), their values placed by line and column for origins and problems.
#include "modules/layers/formats.h"
#include "modules/layers/sources.h"


namespace morvane::layers {
namespace {

std::string extension_of(const py::object &path) {
    std::string extension = py::str(import_from("os.path", "splitext")(path)[py::int_(1)]).cast<std::string>();
    return folded(extension);
}

bool is_pyproject(const py::object &path) {
    return py::str(import_from("os.path", "basename")(path)).cast<std::string>() == "pyproject.toml";
}

/// The TOML reader: the standard library's from 3.11, `tomli` (the same reader) before.
py::object toml_module() {
    try {
        return py::module_::import("tomllib");
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ImportError)) throw;
        return py::module_::import("tomli");
    }
}

/// The table at `header` (`("tool", "app")`) of a pyproject.toml, and its steps in the document;
/// an absent table is an empty layer.
py::object table_at(py::object data, const py::object &header, py::list &steps) {
    for (py::handle step : header) {
        steps.append(step);
        PyObject *found = PyDict_Check(data.ptr()) ? PyDict_GetItemWithError(data.ptr(), step.ptr()) : nullptr;
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (!found) return py::none();
        data = py::reinterpret_borrow<py::object>(found);
    }
    return data;
}

/// A reader's message as a problem may show it: a reader quotes what it met (a character), which
/// may be part of a secret wherever the model holds one.
std::string shown_message(const std::string &message, const Shape &model) {
    return may_hold_secret(model, py::tuple()) ? validation::without_quoted_text(message) : message;
}

/// The digits of `text` at `at`, read as a number; false (and `at` unmoved) where none stand there.
bool read_number(const std::string &text, std::size_t &at, long &number) {
    std::size_t end = at;
    while (end < text.size() && end - at < 18 && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == at) return false;
    number = std::stol(text.substr(at, end - at));
    at = end;
    return true;
}

/// A TOML reader's error: its message without the place (`... (at line 3, column 7)`), which goes
/// into the origin.
void toml_problem(const std::string &text, const Origin &file, const Shape &model, ReadLayers &out) {
    static const std::string LINE = " (at line ", COLUMN = ", column ";
    Origin at = file;
    std::string message = text;
    std::size_t start = text.rfind(LINE);
    long line = 0, column = 0;
    std::size_t cursor = start == std::string::npos ? 0 : start + LINE.size();
    if (start != std::string::npos && read_number(text, cursor, line) && text.compare(cursor, COLUMN.size(), COLUMN) == 0 &&
        read_number(text, cursor += COLUMN.size(), column) && cursor + 1 == text.size() && text[cursor] == ')') {
        message = text.substr(0, start);
        at.line = line;
        at.column = column;
    }
    out.problems.append(problem_record("toml_error", shown_message(message, model), at));
}

}  // namespace

bool read_other_format(const py::object &path, const Sources &sources, const Shape &model, ReadLayers &out) {
    std::string extension = extension_of(path);
    if (extension != ".json" && extension != ".toml") return false;
    Origin origin{"file", py::str(import_from("os", "fspath")(path)).cast<std::string>()};
    std::string reason;
    py::object text = read_utf8(path, reason);
    if (!text) {
        out.problems.append(problem_record("file_error", "cannot read file: " + reason, origin));
        return true;
    }
    py::object data;
    std::unique_ptr<files::DocumentPositions> positions;
    if (extension == ".json") {
        try {
            data = import_from("json", "loads")(text);
        } catch (py::error_already_set &error) {
            if (error.matches(PyExc_RecursionError)) {
                out.problems.append(problem_record("json_error", "the document nests deeper than the reader follows", origin));
                return true;
            }
            if (!error.matches(import_from("json", "JSONDecodeError"))) throw;
            Origin at = origin;
            at.line = error.value().attr("lineno").cast<long>();
            at.column = error.value().attr("colno").cast<long>();
            out.problems.append(
                problem_record("json_error", shown_message(error.value().attr("msg").cast<std::string>(), model), at));
            return true;
        }
        // JSON is written as YAML's flow style: the YAML reader's record of the same text places
        // its values (its data, read by YAML's rules, is not used).
        py::object yaml_data;
        positions = files::load_recorded(text, yaml_data);
    } else {
        py::object toml = toml_module();
        try {
            data = toml.attr("loads")(text);
        } catch (py::error_already_set &error) {
            if (error.matches(PyExc_RecursionError)) {
                out.problems.append(problem_record("toml_error", "the document nests deeper than the reader follows", origin));
                return true;
            }
            if (!error.matches(toml.attr("TOMLDecodeError"))) throw;
            toml_problem(py::str(error.value()).cast<std::string>(), origin, model, out);
            return true;
        }
        positions = toml_positions(text.cast<std::string>());
    }
    Layer layer{origin, data, py::tuple(), std::move(positions), ""};
    if (is_pyproject(path) && !sources.pyproject_toml_table_header.is_none()) {
        py::list steps;
        layer.data = table_at(data, sources.pyproject_toml_table_header, steps);
        layer.within = py::tuple(steps);
    }
    out.layers.push_back(std::move(layer));
    return true;
}

}  // namespace morvane::layers
