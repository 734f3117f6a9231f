// Comment text helpers. A str with integer arguments is converted natively, with the interpreter's
// own definition of white space (Py_UNICODE_ISSPACE, what str.strip() uses); other arguments go
// through the interpreter's str methods, so their errors and results are exactly the interpreter's.
#include "core/comments/comment_text.h"

#include "core/comments/commented_document.h"
#include "core/yaml/text.h"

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

/// The spaces before each comment line, when the arguments allow the native conversion.
bool native_prefix(py::handle comment_text, py::handle indent, long long level, size_t &prefix) {
    if (!PyUnicode_CheckExact(comment_text.ptr()) || !PyLong_CheckExact(indent.ptr())) return false;
    int overflow = 0;
    long long width = PyLong_AsLongLongAndOverflow(indent.ptr(), &overflow);
    if (overflow) return false;
    if (width == -1 && PyErr_Occurred()) throw py::error_already_set();
    long long spaces = 0;
    if (__builtin_mul_overflow(level < 0 ? 0 : level, width, &spaces) || spaces > MAX_NATIVE_PREFIX) return false;
    prefix = spaces > 0 ? static_cast<size_t>(spaces) : 0;
    return true;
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

std::string comment_block(py::handle comment_text, py::handle indent, long indent_level) {
    size_t prefix = 0;
    if (PyUnicode_CheckExact(comment_text.ptr()) && is_blank(comment_text)) return std::string();
    if (!native_prefix(comment_text, indent, indent_level, prefix))
        return yaml::comment_block_text(convert_text_to_comment(comment_text, indent, py::int_(indent_level)));
    return yaml::visit_text(comment_text.ptr(), [&](const auto &text) {
        auto lines = comment_lines(text, prefix);
        using Char = typename decltype(lines)::value_type;
        return yaml::comment_block_utf8(yaml::Text<Char>{lines.data(), static_cast<Py_ssize_t>(lines.size()), text.ascii});
    });
}

py::str remove_intent_of_text(py::handle text) {
    py::list kept;
    for (py::handle line : text.attr("splitlines")("keepends"_a = false))
        if (truthy(line.attr("strip")())) kept.append(line);
    if (kept.size() <= 1) return text.attr("strip")();
    py::object match = py::module_::import("re").attr("search")("\\S", kept[0]);
    py::object start = match.attr("start")();
    py::list cut;
    for (py::handle line : kept) {
        py::object rest = line[py::slice(start, py::none(), py::none())];
        if (truthy(rest)) cut.append(rest);
    }
    return py::str("\n").attr("join")(cut).attr("strip")();
}

}  // namespace morvane
