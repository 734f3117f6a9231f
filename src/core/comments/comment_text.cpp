// Comment text helpers. A str with integer arguments is converted natively, with the interpreter's
// own definition of white space (Py_UNICODE_ISSPACE, what str.strip() uses); other arguments go
// through the interpreter's str methods, so their errors and results are exactly the interpreter's.
#include "core/comments/comment_text.h"

#include "core/yaml/escapes.h"
#include "core/yaml/py_text.h"

namespace morvane {

namespace {

/// Longest indentation made natively; a longer one is left to the interpreter, with its limits.
constexpr long long MAX_NATIVE_PREFIX = 1 << 20;

py::str convert_with_str_methods(py::handle comment_text, py::handle indent, py::handle indent_level) {
    py::object stripped = comment_text.attr("strip")();
    if (!truthy(stripped)) return py::str("");
    py::object level = py::module_::import("builtins").attr("max")(0, indent_level);
    py::object prefix = py::str(" ") * (level * py::reinterpret_borrow<py::object>(indent));
    py::list lines;
    for (py::handle line : stripped.attr("split")("\n")) lines.append(prefix + py::str("# ") + line.attr("strip")());
    return py::str("\n").attr("join")(lines);
}

template <typename Char>
void strip(const yaml::Text<Char> &text, Py_ssize_t &begin, Py_ssize_t &end) {
    while (begin < end && Py_UNICODE_ISSPACE(text[begin])) ++begin;
    while (end > begin && Py_UNICODE_ISSPACE(text[end - 1])) --end;
}

/// The comment lines of `text`, in its own character width; empty for blank text.
template <typename Char>
std::basic_string<Char> comment_lines(const yaml::Text<Char> &text, size_t prefix) {
    std::basic_string<Char> out;
    Py_ssize_t begin = 0, end = text.size;
    strip(text, begin, end);
    if (begin == end) return out;
    out.reserve(static_cast<size_t>(end - begin) + prefix + 8);
    for (Py_ssize_t line = begin;;) {
        Py_ssize_t stop = line;
        while (stop < end && text[stop] != '\n') ++stop;
        Py_ssize_t first = line, last = stop;
        strip(text, first, last);
        if (!out.empty()) out.push_back('\n');
        out.append(prefix, static_cast<Char>(' '));
        out.push_back('#');
        out.push_back(' ');
        out.append(text.data + first, text.data + last);
        if (stop == end) break;
        line = stop + 1;
    }
    return out;
}

/// The spaces before each comment line at `level` levels of `width`, when they are few enough to be made natively.
bool native_prefix(long long width, long long level, size_t &prefix) {
    long long spaces = 0;
    if (__builtin_mul_overflow(level < 0 ? 0 : level, width, &spaces) || spaces > MAX_NATIVE_PREFIX) return false;
    prefix = spaces > 0 ? static_cast<size_t>(spaces) : 0;
    return true;
}

/// The same for an `indent` given as an object, when the arguments allow the native conversion.
bool native_prefix(py::handle comment_text, py::handle indent, long long level, size_t &prefix) {
    if (!PyUnicode_CheckExact(comment_text.ptr()) || !PyLong_CheckExact(indent.ptr())) return false;
    int overflow = 0;
    long long width = PyLong_AsLongLongAndOverflow(indent.ptr(), &overflow);
    if (overflow) return false;
    if (width == -1 && PyErr_Occurred()) throw py::error_already_set();
    return native_prefix(width, level, prefix);
}

bool native_level(py::handle indent_level, long long &level) {
    if (!PyLong_CheckExact(indent_level.ptr())) return false;
    int overflow = 0;
    level = PyLong_AsLongLongAndOverflow(indent_level.ptr(), &overflow);
    if (overflow) return false;
    if (level == -1 && PyErr_Occurred()) throw py::error_already_set();
    return true;
}

/// Blank text gives "" whatever the other arguments are.
bool is_blank(py::handle comment_text) {
    return yaml::visit_text(comment_text.ptr(), [](const auto &text) {
        Py_ssize_t begin = 0, end = text.size;
        strip(text, begin, end);
        return begin == end;
    });
}

}  // namespace

py::str convert_text_to_comment(py::handle comment_text, py::handle indent, py::handle indent_level) {
    long long level = 0;
    size_t prefix = 0;
    if (PyUnicode_CheckExact(comment_text.ptr()) && is_blank(comment_text)) return py::str("");
    if (!native_level(indent_level, level) || !native_prefix(comment_text, indent, level, prefix))
        return convert_with_str_methods(comment_text, indent, indent_level);
    return yaml::visit_text(comment_text.ptr(), [&](const auto &text) {
        auto lines = comment_lines(text, prefix);
        using Char = typename decltype(lines)::value_type;
        constexpr int kind = sizeof(Char) == 1 ? PyUnicode_1BYTE_KIND : sizeof(Char) == 2 ? PyUnicode_2BYTE_KIND : PyUnicode_4BYTE_KIND;
        PyObject *result = PyUnicode_FromKindAndData(kind, lines.data(), static_cast<Py_ssize_t>(lines.size()));
        if (!result) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(result);
    });
}

std::string comment_block(py::handle comment_text, const CommentIndent &indent, long indent_level) {
    size_t prefix = 0;
    if (PyUnicode_CheckExact(comment_text.ptr()) && is_blank(comment_text)) return std::string();
    if (!PyUnicode_CheckExact(comment_text.ptr()) || !indent.width || !native_prefix(*indent.width, indent_level, prefix))
        return yaml::comment_block_text(convert_text_to_comment(comment_text, indent.object, py::int_(indent_level)));
    return yaml::visit_text(comment_text.ptr(), [&](const auto &text) {
        auto lines = comment_lines(text, prefix);
        using Char = typename decltype(lines)::value_type;
        return yaml::comment_block_utf8(yaml::Text<Char>{lines.data(), static_cast<Py_ssize_t>(lines.size()), text.ascii});
    });
}

namespace yaml {

template <typename Char>
std::string comment_block_utf8(const Text<Char> &text) {
    bool as_it_is = true;  // the usual case: no line break but line feeds, nothing to escape
    for (Py_ssize_t i = 0; i < text.size && as_it_is; ++i) {
        const Py_UCS4 ch = text[i];
        as_it_is = ch == '\n' || (ch != '\r' && !is_yaml_break(ch) && is_yaml_printable(ch));
    }
    if (as_it_is) {
        std::string out;
        append_range(out, text, 0, text.size);
        return out;
    }

    std::string out;
    out.reserve(static_cast<size_t>(text.size) + 8);
    size_t line_start = 0;
    for (Py_ssize_t i = 0; i < text.size; ++i) {
        Py_UCS4 ch = text[i];
        if (ch == '\n') {
            out += '\n';
            line_start = out.size();
        } else if (ch == '\r' || is_yaml_break(ch)) {
            // YAML ends a comment at any line break: go on in a new comment line with the same prefix.
            size_t prefix_end = line_start;
            while (prefix_end < out.size() && out[prefix_end] == ' ') ++prefix_end;
            std::string prefix = out.substr(line_start, prefix_end - line_start);
            while (out.size() > line_start && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
            out += '\n';
            line_start = out.size();
            out += prefix;
            out += "# ";
            while (i + 1 < text.size && (text[i + 1] == ' ' || text[i + 1] == '\t')) ++i;
        } else if (!is_yaml_printable(ch)) {
            char escape[MAX_HEX_ESCAPE];
            out.append(escape, write_hex_escape(escape, ch));
        } else {
            // A run of characters written as they are.
            Py_ssize_t end = i + 1;
            while (end < text.size && text[end] != '\n' && text[end] != '\r' && !is_yaml_break(text[end]) &&
                   is_yaml_printable(text[end]))
                ++end;
            append_range(out, text, i, end);
            i = end - 1;
        }
    }
    return out;
}

template std::string comment_block_utf8(const Text<Py_UCS1> &);
template std::string comment_block_utf8(const Text<Py_UCS2> &);
template std::string comment_block_utf8(const Text<Py_UCS4> &);

std::string comment_block_text(py::handle block) {
    return visit_text(block.ptr(), [](const auto &text) { return comment_block_utf8(text); });
}

}  // namespace yaml

}  // namespace morvane
