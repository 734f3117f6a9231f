// Reading a YAML file with positions: the native loader records them while it builds the data;
// documents outside its reach are composed by PyYAML, whose nodes keep their marks.
#include "modules/files/located_load.h"
#include "modules/files/problem_record.h"

#include "core/load/file_input.h"
#include "core/yaml/pyyaml_setup.h"

namespace morvane::files {
namespace {

/// Where character `offset` of `text` lies, counting line breaks as PyYAML's reader does.
Mark mark_at(const py::str &text, Py_ssize_t offset) {
    Mark mark;
    Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    if (offset > length) offset = length;
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t i = 0; i < offset; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        bool crlf = c == '\r' && i + 1 < length && PyUnicode_READ(kind, data, i + 1) == '\n';
        if (c == '\n' || (c == '\r' && !crlf) || c == 0x85 || c == 0x2028 || c == 0x2029) {
            ++mark.line;
            mark.column = 0;
        } else if (c != 0xFEFF) {
            ++mark.column;
        }
    }
    return mark;
}

/// The bytes that decoded before a decoding error, as text: the error's place in the file.
Mark decoding_error_mark(const py::object &error, py::handle encoding) {
    try {
        py::object before = error.attr("object")[py::slice(py::int_(0), error.attr("start"), py::none())];
        py::str text = before.attr("decode")(encoding, "replace");
        return mark_at(text, PyUnicode_GetLength(text.ptr()));
    } catch (py::error_already_set &failure) {
        if (!failure.matches(PyExc_Exception)) throw;
        return {};
    }
}

/// The one-line text of a YAML error: what PyYAML was reading and where it began, then the problem.
/// The place is the record's own, so PyYAML's `in "FILE", position N` is left out.
py::object yaml_error_message(const py::object &error) {
    if (is_instance(error, import_from("yaml.reader", "ReaderError"))) {
        py::object character = error.attr("character");
        py::object reason = error.attr("reason");
        if (PyBytes_Check(character.ptr()))
            return py::str("'{}' codec can't decode byte #x{:02x}: {}")
                .format(error.attr("encoding"), py::module_::import("builtins").attr("ord")(character), reason);
        return py::str("unacceptable character #x{:04x}: {}").format(character, reason);
    }
    py::object problem = py::getattr(error, "problem", py::none());
    if (problem.is_none()) return format_text(error);
    py::object context = py::getattr(error, "context", py::none());
    if (context.is_none()) return problem;
    std::string message = py::str(context).cast<std::string>();
    py::object context_mark = py::getattr(error, "context_mark", py::none());
    if (!context_mark.is_none())
        message += " at line " + std::to_string(context_mark.attr("line").cast<Py_ssize_t>() + 1) + ", column " +
                   std::to_string(context_mark.attr("column").cast<Py_ssize_t>() + 1);
    return py::str(message + ": " + py::str(problem).cast<std::string>());
}

/// Where a load error points: PyYAML's problem mark, the reader's position in `text`, or the top.
Mark yaml_error_mark(const py::object &error, const py::object &text) {
    py::object mark = py::getattr(error, "problem_mark", py::none());
    if (!mark.is_none()) return {mark.attr("line").cast<Py_ssize_t>(), mark.attr("column").cast<Py_ssize_t>()};
    py::object position = py::getattr(error, "position", py::none());
    if (PyLong_Check(position.ptr()) && PyUnicode_Check(text.ptr()))
        return mark_at(py::reinterpret_borrow<py::str>(text), position.cast<Py_ssize_t>());
    return {};
}

/// The encoding of a file read as bytes, as PyYAML decides it: a UTF-16 or UTF-32 byte-order
/// mark names its encoding, anything else is UTF-8.
const char *encoding_of(const std::string &head) {
    if (head.compare(0, 4, std::string("\xFF\xFE\0\0", 4)) == 0 || head.compare(0, 4, std::string("\0\0\xFE\xFF", 4)) == 0)
        return "utf-32";
    if (head.compare(0, 2, "\xFF\xFE") == 0 || head.compare(0, 2, "\xFE\xFF") == 0) return "utf-16";
    return "utf-8";
}

/// A YAML error of the file as a problem record, at `mark`.
py::dict yaml_error_record(py::handle msg, py::handle file, Mark mark) {
    return file_problem_record("yaml_error", msg, file, py::int_(mark.line + 1), py::int_(mark.column + 1));
}

}  // namespace

LocatedDocument load_located(py::handle yaml_path, py::handle given_encoding, bool defer_positions) {
    const auto load_native = defer_positions ? load_deferred : load_recorded;
    py::object open = py::module_::import("builtins").attr("open");
    py::object file, encoding = py::reinterpret_borrow<py::object>(given_encoding);
    if (encoding.is_none()) {
        py::object binary = open(yaml_path, "rb");
        try {
            std::string head = py::bytes(binary.attr("peek")(4)).cast<std::string>();
            encoding = py::str(encoding_of(head));
            // UTF-8 bytes go to the native loader as they are (it reads "\n" line breaks only);
            // anything else is read as text below.
            if (encoding.equal(py::str("utf-8")) && pyyaml::setup_is_pristine() &&
                yaml_load::regular_file_descriptor(binary) >= 0) {
                LocatedDocument document;
                document.positions = load_native(binary.attr("read")(), document.data);
                if (document.positions) {
                    binary.attr("close")();
                    return document;
                }
                binary.attr("seek")(0);
            }
            file = py::module_::import("io").attr("TextIOWrapper")(binary, "encoding"_a = encoding);
        } catch (...) {
            binary.attr("close")();
            throw;
        }
    } else {
        file = open(yaml_path, "r", "encoding"_a = encoding);
    }
    py::object file_name = format_text(yaml_path);
    py::object text = py::none();
    bool reading_whole_file = false;
    try {
        // A regular file is read whole; devices and pipes go to PyYAML's chunked reader,
        // which stops at its first error.
        // The native loader stands in for PyYAML's own safe loading only, as in model_validate_yaml.
        if (pyyaml::setup_is_pristine() && yaml_load::regular_file_descriptor(file) >= 0) {
            reading_whole_file = true;
            text = file.attr("read")();
            reading_whole_file = false;
            if (PyUnicode_Check(text.ptr()) && PyUnicode_AsUTF8AndSize(text.ptr(), nullptr)) {
                LocatedDocument document;
                document.positions = load_native(py::reinterpret_borrow<py::str>(text), document.data);
                if (document.positions) {
                    file.attr("close")();
                    return document;
                }
            } else {
                PyErr_Clear();  // not encodable as UTF-8 (lone surrogates): PyYAML decides
            }
            file.attr("seek")(0);
        }
        LocatedDocument document;
        document.positions = compose_with_positions(file, document.data);
        file.attr("close")();
        return document;
    } catch (py::error_already_set &error) {
        file.attr("close")();
        if (!error.matches(PyExc_Exception)) throw;
        py::object exception = error.value();
        LocatedDocument failed;
        if (reading_whole_file && error.matches(PyExc_UnicodeDecodeError)) {
            failed.problem = yaml_error_record(format_text(exception), file_name, decoding_error_mark(exception, encoding));
        } else {
            failed.problem = yaml_error_record(yaml_error_message(exception), file_name, yaml_error_mark(exception, text));
            failed.text = text;
        }
        return failed;
    }
}

}  // namespace morvane::files
