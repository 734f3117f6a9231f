// Native YAML emitter. A direct port of the parts of PyYAML's Emitter that a block-style safe
// dump of JSON-shaped data reaches (plain, single- and double-quoted scalars, block and empty
// flow collections), driven by a walk over the Python objects instead of an event queue.
#include "core/yaml_emitter.h"

#include "core/recursion_guard.h"
#include "core/yaml_resolver.h"
#include "core/yaml_scalar.h"

#include <charconv>
#include <cmath>

namespace morvane::yaml {

namespace {

// Sentinel above every Unicode code point, so it cannot match a real character; the writers use it
// as the character just past the last index, which lets the end of the text close a word the same
// way a space does.
constexpr Py_UCS4 END_OF_TEXT = 0xFFFFFFFF;
// Column limit for folding: once split is on and a line would pass this column, plain, single- and
// double-quoted scalars break at a space. The column is counted in characters, not bytes.
constexpr int BEST_WIDTH = 80;
/// Length of the tag "!!str" that PyYAML counts against the simple key limit of 128.
constexpr Py_ssize_t STR_TAG_LENGTH = 5;

enum class Style { plain, single_quoted, double_quoted };

/// The escape that a double-quoted scalar uses for `ch`.
void append_escape(std::string &out, Py_UCS4 ch) {
    const char *named = nullptr;
    switch (ch) {
        case 0x00: named = "0"; break;
        case 0x07: named = "a"; break;
        case 0x08: named = "b"; break;
        case 0x09: named = "t"; break;
        case 0x0A: named = "n"; break;
        case 0x0B: named = "v"; break;
        case 0x0C: named = "f"; break;
        case 0x0D: named = "r"; break;
        case 0x1B: named = "e"; break;
        case '"': named = "\""; break;
        case '\\': named = "\\"; break;
        case 0x85: named = "N"; break;
        case 0xA0: named = "_"; break;
        case 0x2028: named = "L"; break;
        case 0x2029: named = "P"; break;
        default: break;
    }
    out += '\\';
    if (named) {
        out += named;
        return;
    }
    char buffer[12];
    if (ch <= 0xFF)
        std::snprintf(buffer, sizeof buffer, "x%02X", static_cast<unsigned>(ch));
    else if (ch <= 0xFFFF)
        std::snprintf(buffer, sizeof buffer, "u%04X", static_cast<unsigned>(ch));
    else
        std::snprintf(buffer, sizeof buffer, "U%08X", static_cast<unsigned>(ch));
    out += buffer;
}

/// Written as it is inside double quotes (with allow_unicode): everything else is escaped.
bool is_raw_in_double_quotes(Py_UCS4 ch) {
    // Quote, backslash, NEL, the line and paragraph separators and the byte order mark are always
    // escaped. The ranges leave out C0 and C1 controls, DEL, surrogates and everything above
    // 0xFFFD, so supplementary characters also get \U escapes.
    if (ch == '"' || ch == '\\' || ch == 0x85 || ch == 0x2028 || ch == 0x2029 || ch == 0xFEFF) return false;
    return (ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xD7FF) || (ch >= 0xE000 && ch <= 0xFFFD);
}

std::string int_text(PyObject *value) {
    int overflow = 0;
    // Values that fit in a long long take the fast to_chars path; 24 bytes hold the 20 characters
    // of the widest one. On overflow the text comes from str(value).
    long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (!overflow) {
        // -1 is also a valid result, so only a pending Python error marks a failure.
        if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
        char buffer[24];
        auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, small);
        (void)error;
        return std::string(buffer, end);
    }
    py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value));
    if (!text) throw py::error_already_set();
    return utf8_of(text);
}

/// repr(number) for a finite double, as the interpreter writes it: the shortest digits that
/// read back to the same value, in fixed notation for 1e-4 <= |number| < 1e16, else with an
/// exponent of at least two digits.
std::string float_repr(double number) {
    char buffer[64];
    // Scientific to_chars without a precision gives the shortest digits that read back to the same
    // double. The mantissa digits and the exponent are then laid out again by hand.
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
    (void)error;
    std::string_view scientific(buffer, static_cast<size_t>(end - buffer));
    bool negative = scientific.front() == '-';
    if (negative) scientific.remove_prefix(1);
    size_t e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view exponent_text = scientific.substr(e + 1);
    // from_chars does not take a leading '+', so it is removed before parsing.
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    int point = exponent + 1;  // digits before the decimal point

    std::string text = negative ? "-" : "";
    const int count = static_cast<int>(digits.size());
    // Here point is the exponent plus one, so this test is the 1e-4 <= |number| < 1e16 rule. For
    // example, 1e-5 gives point -4 and so takes the exponent form; "%+.02d" then writes its
    // exponent as "-05", giving 1e-05.
    if (point <= -4 || point > 16) {
        text += digits[0];
        if (count > 1) text.append(".").append(digits, 1, std::string::npos);
        char exponent_buffer[8];
        std::snprintf(exponent_buffer, sizeof exponent_buffer, "e%+.02d", point - 1);
        text += exponent_buffer;
    } else if (point <= 0) {
        // Example: 0.00012 scans as 1.2e-04, so digits is "12" and point is -3; the result is "0."
        // followed by three zeros and then the digits, giving 0.00012.
        text.append("0.").append(static_cast<size_t>(-point), '0').append(digits);
    } else if (point < count) {
        // Example: 3.25 gives digits "325" and point 1, so the point goes after the first digit.
        text.append(digits, 0, static_cast<size_t>(point)).append(".").append(digits, static_cast<size_t>(point), std::string::npos);
    } else {
        // Example: 12345.0 gives digits "12345" and point 5, which equals count; no zeros are
        // padded and ".0" is appended.
        text.append(digits).append(static_cast<size_t>(point - count), '0').append(".0");
    }
    return text;
}

/// PyYAML's SafeRepresenter.represent_float.
std::string float_text(PyObject *value) {
    double number = PyFloat_AS_DOUBLE(value);
    if (std::isnan(number)) return ".nan";
    if (std::isinf(number)) return number > 0 ? ".inf" : "-.inf";
    std::string text = float_repr(number);
    size_t exponent = text.find('e');
    // Gives every exponent form a decimal point; for example, 1e+16 becomes 1.0e+16.
    if (text.find('.') == std::string::npos && exponent != std::string::npos) text.insert(exponent, ".0");
    return text;
}

// Sets a TypeError naming the actual type, then throws so the exception unwinds the whole walk.
[[noreturn]] void unsupported(const char *what, PyObject *value) {
    PyErr_Format(PyExc_TypeError, "cannot write a %s of type '%s' as YAML: expected dict (with str keys), list, str, "
                 "int, float, bool or None", what, Py_TYPE(value)->tp_name);
    throw py::error_already_set();
}

// Walks the Python objects depth first and writes straight into result.text. It tracks the column,
// the current line, an indent stack and whitespace flags between writes. Each key it writes
// outside any sequence goes into result.keys with its line. Each line started inside a scalar is
// added to result.joined_lines.
class Emitter {
public:
    // out_ refers to result.text, so the EmittedYaml must outlive the Emitter.
    Emitter(int best_indent, EmittedYaml &result) : best_indent_(best_indent), result_(result), out_(result.text) {}

    void document(PyObject *data) {
        expect_node(data, true, false);
        // Ends the last line. If the last thing written was a plain scalar at the root, the "..."
        // marker follows. For example, the data "hello" gives "hello\n...\n", because every
        // indicator resets open_ended_.
        write_indent();  // document end
        if (open_ended_) {  // stream end after a root plain scalar
            write_indicator("...", true);
            write_indent();
        }
    }

private:
    // ---- nodes -------------------------------------------------------------------------

    void set_context(bool root, bool mapping, bool simple_key) {
        root_context_ = root;
        mapping_context_ = mapping;
        simple_key_context_ = simple_key;
    }

    void expect_node(PyObject *data, bool root, bool mapping) {
        // Every node starts with the simple-key flag cleared; expect_key sets it again when it
        // writes a key.
        set_context(root, mapping, false);
        // The checks are exact, so subclasses of str, int, float, list and dict reach unsupported.
        // Bool has its own check because PyLong_CheckExact does not accept it.
        if (PyUnicode_CheckExact(data)) {
            visit_text(data, [&](const auto &text) { expect_string(text, analyze_scalar(text)); });
        } else if (data == Py_None) {
            expect_plain_scalar("null");
        } else if (PyBool_Check(data)) {
            expect_plain_scalar(data == Py_True ? "true" : "false");
        } else if (PyLong_CheckExact(data)) {
            expect_plain_scalar(int_text(data));
        } else if (PyFloat_CheckExact(data)) {
            expect_plain_scalar(float_text(data));
        } else if (PyList_CheckExact(data)) {
            expect_sequence(data);
        } else if (PyDict_CheckExact(data)) {
            expect_mapping(data);
        } else {
            unsupported("value", data);
        }
    }

    template <typename Char>
    Style choose_style(const Text<Char> &text, const ScalarAnalysis &analysis) const {
        // Plain style is used only when the text would not resolve to another type and is not an
        // empty or multi-line simple key, and the analysis allows plain at the current flow level.
        // Otherwise the text is single-quoted, or double-quoted when it holds a line break or
        // single quotes are not allowed.
        bool implicit = !plain_reads_as_other_type(text);
        if (implicit && !(simple_key_context_ && (analysis.empty || analysis.multiline)) &&
            ((flow_level_ && analysis.allow_flow_plain) || (!flow_level_ && analysis.allow_block_plain)))
            return Style::plain;
        if (analysis.allow_single_quoted && !(simple_key_context_ && analysis.multiline))
            return analysis.has_next_line ? Style::double_quoted : Style::single_quoted;
        return Style::double_quoted;
    }

    template <typename Char>
    void expect_string(const Text<Char> &text, const ScalarAnalysis &analysis) {
        Style style = choose_style(text, analysis);
        increase_indent(true);
        // Simple keys are never folded, because a key must stay on one line.
        bool split = !simple_key_context_;
        // While this flag is set, write_line_break records each new line as joined. Rendering then
        // gives those lines one line feed instead of the spaced two.
        in_scalar_ = true;
        switch (style) {
            case Style::plain: write_plain(text, split); break;
            case Style::single_quoted:
                write_single_quoted(text, split, !analysis.has_single_quote && !analysis.multiline);
                break;
            case Style::double_quoted: write_double_quoted(text, split); break;
        }
        in_scalar_ = false;
        pop_indent();
    }

    void expect_plain_scalar(const std::string &text) {
        increase_indent(true);
        // The texts passed here (null, true, false, numbers) are ASCII. Reading their bytes as
        // one-byte code units therefore writes them unchanged.
        write_plain(Text<Py_UCS1>{reinterpret_cast<const Py_UCS1 *>(text.data()), static_cast<Py_ssize_t>(text.size()), true},
                    !simple_key_context_);
        pop_indent();
    }

    void expect_empty_flow_collection(const char *open, const char *close) {
        // Empty collections are always written in flow form, as "[]" or "{}". The indent push and
        // pop only keep the stack balanced.
        write_indicator(open, true, true);
        ++flow_level_;
        increase_indent(true);
        pop_indent();
        --flow_level_;
        write_indicator(close, false);
    }

    void expect_sequence(PyObject *list) {
        if (PyList_GET_SIZE(list) == 0) return expect_empty_flow_collection("[", "]");
        // One guard for each nested list or dict bounds recursion on deep or cyclic data.
        RecursionGuard guard(" while writing YAML");
        // A sequence that is a mapping value on its own line keeps the key's indent. For example,
        // {"a": [1]} gives "a:\n- 1".
        bool indentless = mapping_context_ && !indention_;
        increase_indent(false, indentless);
        // While this count is above zero, mapping keys are not recorded. The key tree holds only
        // keys reached through mappings alone.
        ++sequence_depth_;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            write_indent();
            write_indicator("-", true, false, true);
            expect_node(PyList_GET_ITEM(list, i), false, false);
        }
        --sequence_depth_;
        pop_indent();
    }

    void expect_mapping(PyObject *dict) {
        if (PyDict_GET_SIZE(dict) == 0) return expect_empty_flow_collection("{", "}");
        RecursionGuard guard(" while writing YAML");
        increase_indent(false);
        Py_ssize_t position = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(dict, &position, &key, &value)) {
            // A key that is not a str is rejected before anything of its entry is written.
            if (!PyUnicode_CheckExact(key)) unsupported("mapping key", key);
            write_indent();
            // The parent is saved and restored so that sibling keys hang from the same node. The
            // id returned by add becomes the parent for a nested mapping value. Line_ is read
            // after write_indent has broken the line, so it is the key's own line.
            size_t parent_key = parent_key_;
            if (sequence_depth_ == 0) parent_key_ = result_.keys.add(parent_key, key_bytes(key), line_);
            visit_text(key, [&](const auto &text) { expect_key(text); });
            expect_node(value, false, true);
            parent_key_ = parent_key;
        }
        pop_indent();
    }

    template <typename Char>
    void expect_key(const Text<Char> &text) {
        ScalarAnalysis analysis = analyze_scalar(text);
        // The 5-character tag counts against the limit, so a simple key has at most 122 code
        // points. For example, a 123-character key gives 128, which is not below 128, so it is
        // written as "? key" followed by ": value". Empty and multi-line keys always take that
        // explicit form.
        bool simple = STR_TAG_LENGTH + text.size < 128 && !analysis.empty && !analysis.multiline;
        if (simple) {
            set_context(false, true, true);
            expect_string(text, analysis);
            write_indicator(":", false);
        } else {
            write_indicator("?", true, false, true);
            set_context(false, true, false);
            expect_string(text, analysis);
            write_indent();
            write_indicator(":", true, false, true);
        }
    }

    /// The UTF-8 form of a key; a key holding lone surrogates is kept in `spare_key_`.
    std::string_view key_bytes(PyObject *key) {
        // UTF-8 conversion fails for strings that hold lone surrogates. The error is cleared and
        // the bytes come from utf8_of instead. The returned view stays valid only until the next
        // such key overwrites spare_key_.
        Py_ssize_t size = 0;
        const char *data = PyUnicode_AsUTF8AndSize(key, &size);
        if (data) return std::string_view(data, static_cast<size_t>(size));
        PyErr_Clear();
        spare_key_ = utf8_of(key);
        return spare_key_;
    }

    // ---- layout ------------------------------------------------------------------------

    void increase_indent(bool flow, bool indentless = false) {
        // The first level is best_indent_ for flow and 0 for block; an indentless level keeps the
        // current indent. With best_indent_ 2, a root mapping sits at 0 and its nested mapping at
        // 2.
        indents_.push_back(indent_);
        if (indent_ < 0)
            indent_ = flow ? best_indent_ : 0;
        else if (!indentless)
            indent_ += best_indent_;
    }

    void pop_indent() {
        indent_ = indents_.back();
        indents_.pop_back();
    }

    void write_indicator(std::string_view indicator, bool need_whitespace, bool whitespace = false,
                         bool indention = false) {
        // A space is written first only when the indicator needs one and the output does not
        // already end in whitespace.
        if (!whitespace_ && need_whitespace) {
            out_ += ' ';
            ++column_;
        }
        out_ += indicator;
        column_ += static_cast<long>(indicator.size());
        whitespace_ = whitespace;
        // Only indicators flagged as indention, such as "-" and "?", keep the line counted as pure
        // indentation. That lets a nested node start on the same line.
        indention_ = indention_ && indention;
        open_ended_ = false;
    }

    void write_indent() {
        long indent = indent_ < 0 ? 0 : indent_;
        // A new line starts unless the line so far is only indentation that has not passed the
        // indent. For example, after "-" at column 1, a mapping inside the sequence at indent 2
        // pads one space and writes "- a: 1" on the same line.
        if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) write_line_break();
        if (column_ < indent) {
            whitespace_ = true;
            out_.append(static_cast<size_t>(indent - column_), ' ');
            column_ = indent;
        }
    }

    void write_line_break(Py_UCS4 line_break = '\n') {
        whitespace_ = true;
        indention_ = true;
        column_ = 0;
        // Other line breaks are written in UTF-8 but do not advance line_. Line_ counts only '\n',
        // the same splitting that rendering uses.
        if (line_break != '\n') return append_utf8(out_, line_break);
        out_ += '\n';
        ++line_;
        // The number pushed is that of the new line, the line that continues the scalar.
        if (in_scalar_) result_.joined_lines.push_back(line_);
    }

    template <typename Char>
    void write_text(const Text<Char> &text, Py_ssize_t start, Py_ssize_t end) {
        append_range(out_, text, start, end);
        column_ += static_cast<long>(end - start);
    }

    template <typename Char>
    void write_breaks(const Text<Char> &text, Py_ssize_t start, Py_ssize_t end) {
        // A break run that starts with '\n' gets one extra line break, because a single folded
        // break reads back as a space. Writing n+1 breaks keeps n of them.
        if (text[start] == '\n') write_line_break();
        for (Py_ssize_t i = start; i < end; ++i) write_line_break(text[i]);
    }

    // ---- scalar writers ----------------------------------------------------------------

    /// Plain scalars reach here without line breaks (those are never written plain).
    template <typename Char>
    void write_plain(const Text<Char> &text, bool split) {
        if (root_context_) open_ended_ = true;
        if (text.size == 0) return;
        if (!whitespace_) {
            out_ += ' ';
            ++column_;
        }
        whitespace_ = false;
        indention_ = false;
        // Without splitting, or when the whole text fits within BEST_WIDTH, it is written in one
        // piece.
        if (!split || column_ + text.size <= BEST_WIDTH) {  // too short to fold
            write_text(text, 0, text.size);
            return;
        }
        bool spaces = false, breaks = false;
        Py_ssize_t start = 0;
        // Runs the loop one index past the end so that END_OF_TEXT flushes the last word. A single
        // space between words, once the column is past the limit, becomes a new line plus indent;
        // longer space runs are written as they are.
        for (Py_ssize_t end = 0; end <= text.size; ++end) {
            if (!spaces && !breaks)  // inside a word nothing happens until its end
                while (end < text.size && text[end] != ' ' && !is_yaml_break(text[end])) ++end;
            Py_UCS4 ch = end < text.size ? text[end] : END_OF_TEXT;
            if (spaces) {
                if (ch != ' ') {
                    if (start + 1 == end && column_ > BEST_WIDTH && split) {
                        write_indent();
                        whitespace_ = false;
                        indention_ = false;
                    } else {
                        write_text(text, start, end);
                    }
                    start = end;
                }
            } else if (breaks) {
                if (!is_yaml_break(ch)) {
                    write_breaks(text, start, end);
                    write_indent();
                    whitespace_ = false;
                    indention_ = false;
                    start = end;
                }
            } else if (ch == END_OF_TEXT || ch == ' ' || is_yaml_break(ch)) {
                write_text(text, start, end);
                start = end;
            }
            if (ch != END_OF_TEXT) {
                spaces = ch == ' ';
                breaks = is_yaml_break(ch);
            }
        }
    }

    /// `simple`: the text holds no quote and no line break.
    template <typename Char>
    void write_single_quoted(const Text<Char> &text, bool split, bool simple) {
        write_indicator("'", true);
        if (simple && (!split || column_ + text.size <= BEST_WIDTH)) {  // too short to fold
            write_text(text, 0, text.size);
            write_indicator("'", false);
            return;
        }
        bool spaces = false, breaks = false;
        Py_ssize_t start = 0;
        for (Py_ssize_t end = 0; end <= text.size; ++end) {
            if (!spaces && !breaks)  // inside a word nothing happens until its end
                while (end < text.size && text[end] != ' ' && text[end] != '\'' && !is_yaml_break(text[end])) ++end;
            Py_UCS4 ch = end < text.size ? text[end] : END_OF_TEXT;
            if (spaces) {
                if (ch != ' ') {
                    // Unlike plain style, a single space is never folded at the very start or end
                    // of the text. A fold there would lose that space when the text is read back.
                    if (start + 1 == end && column_ > BEST_WIDTH && split && start != 0 && end != text.size)
                        write_indent();
                    else
                        write_text(text, start, end);
                    start = end;
                }
            } else if (breaks) {
                if (!is_yaml_break(ch)) {
                    write_breaks(text, start, end);
                    write_indent();
                    start = end;
                }
            } else if (ch == END_OF_TEXT || ch == ' ' || is_yaml_break(ch) || ch == '\'') {
                if (start < end) {
                    write_text(text, start, end);
                    start = end;
                }
            }
            if (ch == '\'') {
                // A single quote is written doubled, and start moves past it so it is not written
                // again.
                out_ += "''";
                column_ += 2;
                start = end + 1;
            }
            if (ch != END_OF_TEXT) {
                spaces = ch == ' ';
                breaks = is_yaml_break(ch);
            }
        }
        write_indicator("'", false);
    }

    template <typename Char>
    void write_double_quoted(const Text<Char> &text, bool split) {
        write_indicator("\"", true);
        Py_ssize_t start = 0;
        for (Py_ssize_t end = 0; end <= text.size; ++end) {
            // Characters written as they are, inside a run already started, change nothing.
            while (end < text.size && start < end && text[end] != ' ' && is_raw_in_double_quotes(text[end])) ++end;
            Py_UCS4 ch = end < text.size ? text[end] : END_OF_TEXT;
            if (ch == END_OF_TEXT || !is_raw_in_double_quotes(ch)) {
                if (start < end) {
                    write_text(text, start, end);
                    start = end;
                }
                if (ch != END_OF_TEXT) {
                    size_t before = out_.size();
                    append_escape(out_, ch);
                    column_ += static_cast<long>(out_.size() - before);
                    start = end + 1;
                }
            }
            // Folds before the last character, at a space or right after an escape, when the
            // pending run would pass the width. A trailing backslash joins the lines with no
            // space. A space that starts the next line gets a backslash before it, so the space is
            // kept.
            if (0 < end && end < text.size - 1 && (ch == ' ' || start >= end) &&
                column_ + (end - start) > BEST_WIDTH && split) {
                write_text(text, start, end);
                out_ += '\\';
                ++column_;
                if (start < end) start = end;
                write_indent();
                whitespace_ = false;
                indention_ = false;
                if (text[start] == ' ') {
                    out_ += '\\';
                    ++column_;
                }
            }
        }
        write_indicator("\"", false);
    }

    // best_indent_ is stored as a long so indent arithmetic stays in the same type as indent_ and
    // column_.
    const long best_indent_;
    EmittedYaml &result_;
    std::string &out_;

    // The indent stack is balanced: every increase_indent has a matching pop_indent within the
    // same node.
    long indent_ = -1;  // -1 stands for PyYAML's None (no indentation level yet)
    std::vector<long> indents_;
    int flow_level_ = 0;
    bool root_context_ = false, mapping_context_ = false, simple_key_context_ = false;
    // column_ counts characters written on the current line, and line_ counts the '\n' written so
    // far, starting from 0. whitespace_ says whether the output ends in whitespace; indention_
    // says whether the line so far is only indentation.
    long column_ = 0;
    size_t line_ = 0;
    bool whitespace_ = true, indention_ = true, open_ended_ = false;

    bool in_scalar_ = false;
    int sequence_depth_ = 0;
    size_t parent_key_ = KeyTree::root;
    std::string spare_key_;
};

}  // namespace

int emitter_indent(py::handle indent) {
    // A falsy value gives 2, and so does any value outside 1 < indent < 10. For example, 4 gives
    // 4, while 1 and 10 both give 2. An in-range value that is not an int, such as 2.5, raises a
    // TypeError, and errors raised by the comparisons are passed on.
    if (!truthy(indent)) return 2;
    py::int_ one(1), ten(10);
    int above = PyObject_RichCompareBool(one.ptr(), indent.ptr(), Py_LT);
    if (above < 0) throw py::error_already_set();
    if (!above) return 2;
    int below = PyObject_RichCompareBool(indent.ptr(), ten.ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    if (!below) return 2;
    if (!PyLong_Check(indent.ptr())) {
        PyErr_Format(PyExc_TypeError, "indent must be an integer, not '%s'", Py_TYPE(indent.ptr())->tp_name);
        throw py::error_already_set();
    }
    return static_cast<int>(PyLong_AsLong(indent.ptr()));
}

EmittedYaml emit_yaml(py::handle data, int best_indent) {
    EmittedYaml result;
    // Reserves 4096 bytes up front; the text grows past that as needed. The result carries the
    // text, the key tree and the joined lines.
    result.text.reserve(4096);
    Emitter(best_indent, result).document(data.ptr());
    return result;
}

}  // namespace morvane::yaml
