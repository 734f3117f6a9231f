// `morvane check`: every file validated, every problem printed at its place in the file.
#include "modules/command/command.h"
#include "modules/files/problem_record.h"

#include "core/yaml/data_path.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace morvane::command {
namespace {

/// One checked file: its problem records, in the order they were found.
struct FileResult {
    py::object file;
    std::vector<py::dict> problems;
};

/// A problem of the file as a whole (it cannot be read, or the model raised): no position.
py::dict file_problem(const char *type, const std::string &message, const py::object &file) {
    return files::file_problem_record(type, py::str(message), file, py::none(), py::none());
}

/// `-` names the standard input, as for other linters; its problems are reported under this name.
constexpr const char *STDIN_NAME = "<stdin>";

FileResult check_file(const py::object &check_yaml_file, const py::object &model, const py::object &argument,
                      const py::object &encoding, const py::object &max_problems) {
    const bool from_stdin = py::str(argument).cast<std::string>() == "-";
    py::object file = from_stdin ? py::str(STDIN_NAME) : argument;
    FileResult result{file, {}};
    try {
        py::object path = from_stdin ? py::str("/dev/stdin") : argument;
        for (py::handle record : check_yaml_file(model, path, "encoding"_a = encoding, "max_problems"_a = max_problems)) {
            auto problem = py::reinterpret_borrow<py::dict>(record);
            if (from_stdin) problem["file"] = file;
            result.problems.push_back(problem);
        }
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        if (error.matches(PyExc_OSError)) {
            result.problems.push_back(file_problem("file_error", "cannot read file: " + os_error_reason(error.value()), file));
        } else {
            // Something in the model raised an exception that validation does not report.
            result.problems.push_back(file_problem("exception", "validation raised " + exception_line(error), file));
        }
    }
    return result;
}

/// The LOC of a problem line: the path in the file; a YAML error lies outside the data's paths.
std::string where(const py::dict &record) {
    // A value read as YAML for one place (a variable, an override) has that place's path.
    if (py::str(record["type"]).cast<std::string>() == "yaml_error")
        return py::len(record["loc"]) ? yaml::DataPath::text_of(record["loc"]) : "<yaml>";
    return yaml::DataPath::text_of(record.contains("path") ? record["path"] : record["loc"]);
}

bool is_more_problems(const py::dict &record) {
    return py::str(record["type"]).cast<std::string>() == files::MORE_PROBLEMS;
}

/// The problems a record stands for: one, or those left out at the limit.
std::size_t problem_count(const py::dict &record) {
    return is_more_problems(record) ? record["ctx"]["count"].cast<std::size_t>() : 1;
}

std::size_t problem_count(const FileResult &result) {
    std::size_t count = 0;
    for (const py::dict &record : result.problems) count += problem_count(record);
    return count;
}

/// Line breaks inside a message would split its line.
std::string one_line(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

bool has_position(const py::dict &record) { return !record["line"].is_none(); }

std::pair<long, long> position_of(const py::dict &record) {
    if (!has_position(record)) return {0, 0};
    return {record["line"].cast<long>(), record["column"].cast<long>()};
}

/// Problems in the order of the file, those without a position first and the note of problems
/// left out last. One value that fails every member of a union gives a record per member at the
/// same place and path: they become one problem that lists each member's complaint.
std::vector<py::dict> in_file_order(std::vector<py::dict> problems) {
    std::stable_sort(problems.begin(), problems.end(), [&](const py::dict &a, const py::dict &b) {
        if (is_more_problems(a) != is_more_problems(b)) return is_more_problems(b);
        return position_of(a) < position_of(b);
    });
    std::vector<py::dict> merged;
    for (std::size_t run = 0; run < problems.size();) {
        std::size_t end = run;
        while (end < problems.size() && has_position(problems[run]) && position_of(problems[end]) == position_of(problems[run]))
            ++end;
        if (end == run) {
            merged.push_back(problems[run++]);
            continue;
        }
        std::vector<std::pair<std::string, std::vector<py::dict>>> by_path;
        for (std::size_t i = run; i < end; ++i) {
            std::string path = where(problems[i]);
            auto group = std::find_if(by_path.begin(), by_path.end(), [&](const auto &entry) { return entry.first == path; });
            if (group == by_path.end()) by_path.push_back({path, {problems[i]}});
            else group->second.push_back(problems[i]);
        }
        for (auto &[path, records] : by_path) {
            if (records.size() == 1) {
                merged.push_back(records.front());
                continue;
            }
            std::string message = "Input fits no member of the union:";
            for (std::size_t i = 0; i < records.size(); ++i)
                message += (i ? "; " : " ") + py::str(records[i]["msg"]).cast<std::string>();
            py::dict one = py::reinterpret_steal<py::dict>(PyDict_Copy(records.front().ptr()));
            one["msg"] = message;
            merged.push_back(one);
        }
        run = end;
    }
    return merged;
}

/// A layered problem outside a YAML file is shown at its origin (`env APP_SERVER__PORT`), with its LOC.
bool at_origin(const py::dict &record) { return !has_position(record) && record.contains("origin"); }

std::string text_line(const py::dict &record) {
    std::string file = py::str(record[at_origin(record) ? "origin" : "file"]).cast<std::string>();
    std::string message = one_line(py::str(record["msg"]).cast<std::string>());
    if (is_more_problems(record)) message += " (--max-problems sets the limit)";
    if (at_origin(record) && py::len(record["loc"])) return file + ": " + where(record) + ": " + message + "\n";
    if (!has_position(record)) return file + ": " + message + "\n";
    return file + ":" + py::str(record["line"]).cast<std::string>() + ":" + py::str(record["column"]).cast<std::string>() +
           ": " + where(record) + ": " + message + "\n";
}

/// Escapes of workflow commands: in the message, and more in property values.
std::string escape_annotation(const std::string &text, bool property) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '%': out += "%25"; break;
            case '\r': out += "%0D"; break;
            case '\n': out += "%0A"; break;
            case ':': out += property ? "%3A" : ":"; break;
            case ',': out += property ? "%2C" : ","; break;
            default: out += c;
        }
    }
    return out;
}

std::string github_line(const py::dict &record) {
    std::string file = py::str(record[at_origin(record) ? "origin" : "file"]).cast<std::string>();
    std::string message = py::str(record["msg"]).cast<std::string>();
    if (at_origin(record) && py::len(record["loc"])) message = where(record) + ": " + message;
    std::string properties = "file=" + escape_annotation(file, true);
    if (has_position(record)) {
        properties += ",line=" + py::str(record["line"]).cast<std::string>() +
                      ",col=" + py::str(record["column"]).cast<std::string>();
        message = where(record) + ": " + message;
    }
    return "::error " + properties + "::" + escape_annotation(message, false) + "\n";
}

std::string plural(std::size_t count, const char *word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

/// The closing line, from the problems as printed. `layered_files` is the number of files given for
/// a layered configuration, whose problems are one result (0: the layers the model declares);
/// -1 when each file was checked alone.
std::string summary(const std::vector<std::vector<py::dict>> &printed, long layered_files) {
    std::size_t problems = 0, failed = 0;
    for (const std::vector<py::dict> &records : printed) {
        for (const py::dict &record : records) problems += problem_count(record);
        if (!records.empty()) ++failed;
    }
    if (layered_files >= 0) {
        std::string checked = layered_files ? "1 configuration from " + plural(static_cast<std::size_t>(layered_files), "file")
                                            : std::string("1 configuration");
        return problems ? plural(problems, "problem") + " in " + checked + "\n" : checked + " checked, no problems\n";
    }
    if (!problems) return plural(printed.size(), "file") + " checked, no problems\n";
    return plural(problems, "problem") + " in " + std::to_string(failed) + " of " + plural(printed.size(), "file") + "\n";
}

/// A copy of JSON-shaped data in which the numbers that JSON cannot write (infinities, not a
/// number) are their YAML text, so that the document stays strict JSON.
py::object finite(py::handle value) {
    if (PyFloat_Check(value.ptr())) {
        double number = PyFloat_AS_DOUBLE(value.ptr());
        if (std::isnan(number)) return py::str(".nan");
        if (std::isinf(number)) return py::str(number > 0 ? ".inf" : "-.inf");
    } else if (PyDict_Check(value.ptr())) {
        py::dict out;
        for (auto entry : py::reinterpret_borrow<py::dict>(value)) out[entry.first] = finite(entry.second);
        return std::move(out);
    } else if (PyList_Check(value.ptr())) {
        py::list out;
        for (py::handle item : value) out.append(finite(item));
        return std::move(out);
    }
    return py::reinterpret_borrow<py::object>(value);
}

/// One JSON document: every file with its records; values that JSON lacks are written as text.
py::object json_document(const std::vector<FileResult> &results) {
    py::list files;
    bool valid = true;
    std::size_t count = 0;
    for (const FileResult &result : results) {
        py::list problems;
        for (const py::dict &record : result.problems) problems.append(record);
        py::dict entry;
        entry["file"] = result.file;
        entry["valid"] = result.problems.empty();
        entry["problems"] = problems;
        files.append(entry);
        valid = valid && result.problems.empty();
        count += problem_count(result);
    }
    py::dict document;
    document["valid"] = valid;
    document["problem_count"] = count;
    document["files"] = files;
    py::object jsonable = finite(import_from("pydantic_core", "to_jsonable_python")(
        document, "fallback"_a = py::module_::import("builtins").attr("str")));
    return py::module_::import("json").attr("dumps")(jsonable, "indent"_a = 2, "ensure_ascii"_a = false,
                                                     "allow_nan"_a = false) +
           py::str("\n");
}

}  // namespace

int run_check(const py::object &args) {
    py::object encoding = args.attr("encoding");
    if (!encoding.is_none()) {
        try {
            py::module_::import("codecs").attr("lookup")(encoding);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_LookupError)) throw;
            throw UsageError{"unknown encoding: " + py::str(encoding).cast<std::string>()};
        }
    }
    py::object max_problems = args.attr("max_problems");
    if (max_problems.cast<long>() < 0) throw UsageError{"--max-problems must be 0 (no limit) or more"};
    if (max_problems.cast<long>() == 0) max_problems = py::none();
    std::size_t dashes = 0;
    for (py::handle file : args.attr("files")) dashes += py::str(file).cast<std::string>() == "-";
    if (dashes > 1) throw UsageError{"the standard input (-) can be checked only once"};
    py::object model = resolve_model(args.attr("model").cast<std::string>());
    py::object check_yaml_file = import_from("morvane.files", "check_yaml_file");

    std::vector<FileResult> results;
    bool valid = true;
    long layered_files = -1;
    // Without files, the layers are those the model declares.
    bool declared = py::len(args.attr("files")) == 0;
    if (declared && !layers_requested(args) && !truthy(import_from("morvane.layers", "_declares_layers")(model)))
        throw UsageError{"give the FILEs to check, or declare the model's layers in its model_config"};
    if (layers_requested(args) || declared) {
        // The layers read their files as UTF-8, as .env files and secrets are read.
        if (!encoding.is_none()) throw UsageError{"--encoding applies to files checked alone; the files of layers are read as UTF-8"};
        layered_files = static_cast<long>(py::len(args.attr("files")));
        results.push_back(FileResult{layered_files_name(args), check_layers(model, args, max_problems)});
        valid = results.back().problems.empty();
    } else {
        for (py::handle file : args.attr("files")) {
            results.push_back(
                check_file(check_yaml_file, model, py::reinterpret_borrow<py::object>(file), encoding, max_problems));
            valid = valid && results.back().problems.empty();
        }
    }

    std::string format = args.attr("format").cast<std::string>();
    if (format == "json") {
        write_stdout(json_document(results));
    } else {
        std::string out;
        std::vector<std::vector<py::dict>> printed;
        for (const FileResult &result : results) {
            printed.push_back(in_file_order(result.problems));
            for (const py::dict &record : printed.back()) out += format == "github" ? github_line(record) : text_line(record);
        }
        out += summary(printed, layered_files);
        write_stdout(py::str(out));
    }
    return valid ? 0 : 1;
}

}  // namespace morvane::command
