// A line scanner for block YAML: sequence items, mapping keys (simple and "? " complex keys),
// plain and quoted scalars that run over several lines, comments and blank lines. It keeps a
// stack of open collections by column, which is all that block layout needs to tell nesting.
#include "core/comments/layout_scanner.h"

#include "core/yaml/escapes.h"
#include "core/yaml/text.h"

#include <algorithm>
#include <string_view>

namespace morvane::yaml {

namespace {

enum class Pending { none, single_quoted, double_quoted, plain, block };

struct Frame {
    size_t column;
    bool sequence;
    bool recordable;     ///< its keys are reached through mappings only
    size_t parent_key;   ///< mappings: the key that holds this mapping
    size_t current_key;  ///< mappings: the last key seen
};

/// A scalar found on a line: where it ends, whether it closed there, and its value when it did.
struct ScalarToken {
    size_t end = 0;
    Pending kind = Pending::plain;
    bool closed = true;
    std::string value;
};

bool is_space(char c) { return c == ' ' || c == '\t'; }

size_t skip_spaces(std::string_view line, size_t at) {
    while (at < line.size() && is_space(line[at])) ++at;
    return at;
}

bool indicator_at(std::string_view line, size_t at, char indicator) {
    return at < line.size() && line[at] == indicator && (at + 1 == line.size() || is_space(line[at + 1]));
}

/// A block scalar header at `at` ("|" or ">", then chomping and indentation indicators, then the
/// end of the line or a comment); `keep` tells the "+" chomping, which keeps trailing empty lines.
bool block_scalar_header(std::string_view line, size_t at, bool &keep) {
    if (at >= line.size() || (line[at] != '|' && line[at] != '>')) return false;
    size_t end = at + 1;
    keep = false;
    while (end < line.size() && (line[end] == '+' || line[end] == '-' || (line[end] >= '1' && line[end] <= '9'))) {
        keep = keep || line[end] == '+';
        ++end;
    }
    end = skip_spaces(line, end);
    return end == line.size() || (line[end] == '#' && is_space(line[end - 1]));
}

/// From `at` (after the opening quote or at the start of a continuation line), the position
/// just past the closing quote, or npos when the scalar goes on to the next line.
size_t find_closing_quote(std::string_view line, size_t at, Pending kind) {
    while (at < line.size()) {
        char c = line[at];
        if (kind == Pending::single_quoted && c == '\'') {
            if (at + 1 < line.size() && line[at + 1] == '\'') {
                at += 2;
                continue;
            }
            return at + 1;
        }
        if (kind == Pending::double_quoted) {
            if (c == '\\') {
                at += 2;
                continue;
            }
            if (c == '"') return at + 1;
        }
        ++at;
    }
    return std::string_view::npos;
}

/// The value of a double-quoted scalar's body; escapes this scanner cannot read stand for themselves.
std::string unescape_double_quoted(std::string_view body) {
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\' || i + 1 >= body.size()) {
            out += body[i];
            continue;
        }
        const auto name = static_cast<unsigned char>(body[++i]);
        const size_t digits = static_cast<size_t>(hex_escape_digits(name));
        if (digits && i + digits < body.size()) {
            Py_UCS4 code = 0;
            for (size_t k = 1; k <= digits; ++k)
                code = (code << 4) | static_cast<Py_UCS4>(std::max(0, hex_digit_value(static_cast<unsigned char>(body[i + k]))));
            append_utf8(out, code);
            i += digits;
            continue;
        }
        const long named = unescape_named(name);
        if (named >= 0) append_utf8(out, static_cast<Py_UCS4>(named));
        else out += static_cast<char>(name);
    }
    return out;
}

std::string unescape_single_quoted(std::string_view body) {
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
        out += body[i];
        if (body[i] == '\'') ++i;
    }
    return out;
}

/// The scalar that starts at `at`. A plain scalar ends before ": ", before a final ':' or
/// before " #"; a quoted one at its closing quote, if that is on this line.
ScalarToken scan_scalar(std::string_view line, size_t at) {
    ScalarToken token;
    char first = line[at];
    if (first == '\'' || first == '"') {
        token.kind = first == '\'' ? Pending::single_quoted : Pending::double_quoted;
        size_t end = find_closing_quote(line, at + 1, token.kind);
        if (end == std::string_view::npos) {
            token.closed = false;
            token.end = line.size();
            return token;
        }
        token.end = end;
        std::string_view body = line.substr(at + 1, end - at - 2);
        token.value = token.kind == Pending::single_quoted ? unescape_single_quoted(body) : unescape_double_quoted(body);
        return token;
    }
    size_t end = at;
    while (end < line.size()) {
        if (line[end] == ':' && (end + 1 == line.size() || is_space(line[end + 1]))) break;
        if (line[end] == '#' && end > at && is_space(line[end - 1])) break;
        ++end;
    }
    size_t value_end = end;
    while (value_end > at && is_space(line[value_end - 1])) --value_end;
    token.end = end;
    token.value = std::string(line.substr(at, value_end - at));
    return token;
}

class LayoutScanner {
public:
    explicit LayoutScanner(EmittedYaml &layout) : layout_(layout) {}

    void scan() {
        std::string_view text = layout_.text;
        size_t line_start = 0;
        for (size_t line_number = 0; line_start <= text.size(); ++line_number) {
            size_t line_end = text.find('\n', line_start);
            if (line_end == std::string_view::npos) line_end = text.size();
            scan_line(text.substr(line_start, line_end - line_start), line_number);
            line_start = line_end + 1;
        }
    }

private:
    void scan_line(std::string_view line, size_t number) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // a CRLF line end
        if (pending_ == Pending::single_quoted || pending_ == Pending::double_quoted) {
            layout_.joined_lines.push_back(number);
            if (find_closing_quote(line, 0, pending_) != std::string_view::npos) pending_ = Pending::none;
            return;
        }
        size_t indent = 0;
        while (indent < line.size() && line[indent] == ' ') ++indent;
        bool blank = skip_spaces(line, indent) == line.size() || (line.size() == indent + 1 && line[indent] == '\r');
        if (pending_ == Pending::block) {
            // Every line of a block scalar, empty ones included, belongs to its value.
            if (blank || static_cast<long>(indent) > plain_owner_column_) {
                layout_.joined_lines.push_back(number);
                return;
            }
            // Kept trailing empty lines end the value: the line after them gets no empty line of its own.
            if (block_keep_) layout_.joined_lines.push_back(number);
            pending_ = Pending::none;
        }
        if (pending_ == Pending::plain) {
            if (!blank && static_cast<long>(indent) > plain_owner_column_ && line[indent] != '#') {
                layout_.joined_lines.push_back(number);
                return;
            }
            pending_ = Pending::none;
        }
        if (blank || line[indent] == '#') return;
        if (indent == 0 && (line.substr(0, 3) == "---" || line.substr(0, 3) == "...") &&
            (line.size() == 3 || is_space(line[3])))
            return;
        scan_content(line, indent, number);
    }

    void scan_content(std::string_view line, size_t at, size_t number) {
        long owner_column = static_cast<long>(at) - 1;
        while (at < line.size()) {
            if (indicator_at(line, at, '-')) {
                open_sequence_item(at);
                owner_column = static_cast<long>(at);
                at = skip_spaces(line, at + 1);
                continue;
            }
            if (indicator_at(line, at, '?')) {
                size_t key_at = skip_spaces(line, at + 1);
                ScalarToken key = key_at < line.size() ? scan_scalar(line, key_at) : ScalarToken{};
                open_mapping_key(at, key.value, number);
                // A long plain key runs on over the lines indented past its "?".
                if (key_at < line.size()) start_pending(key, static_cast<long>(at));
                return;
            }
            if (indicator_at(line, at, ':')) {
                close_deeper_than(at);
                owner_column = static_cast<long>(at);
                at = skip_spaces(line, at + 1);
                continue;
            }
            char first = line[at];
            if (first == '[' || first == '{' || first == '*' || first == '&' || first == '!') return;
            if (start_block(line, at, owner_column)) return;
            ScalarToken token = scan_scalar(line, at);
            if (token.closed && indicator_at(line, token.end, ':')) {
                open_mapping_key(at, token.value, number);
                scan_value(line, skip_spaces(line, token.end + 1), static_cast<long>(at));
                return;
            }
            start_pending(token, owner_column);
            return;
        }
    }

    /// The value after "key:" on the key's own line, if any.
    void scan_value(std::string_view line, size_t at, long key_column) {
        while (at < line.size() && (line[at] == '&' || line[at] == '!')) {
            while (at < line.size() && !is_space(line[at])) ++at;
            at = skip_spaces(line, at);
        }
        if (at >= line.size() || line[at] == '#' || line[at] == '[' || line[at] == '{' || line[at] == '*') return;
        if (start_block(line, at, key_column)) return;
        start_pending(scan_scalar(line, at), key_column);
    }

    /// A block scalar starting at `at`: the lines indented past `owner_column` that follow are its value.
    bool start_block(std::string_view line, size_t at, long owner_column) {
        if (!block_scalar_header(line, at, block_keep_)) return false;
        pending_ = Pending::block;
        plain_owner_column_ = owner_column;
        return true;
    }

    void start_pending(const ScalarToken &token, long owner_column) {
        if (!token.closed) {
            pending_ = token.kind;
        } else if (token.kind == Pending::plain) {
            pending_ = Pending::plain;
            plain_owner_column_ = owner_column;
        }
    }

    void close_deeper_than(size_t column) {
        while (!frames_.empty() && frames_.back().column > column) frames_.pop_back();
    }

    void open_sequence_item(size_t column) {
        close_deeper_than(column);
        if (!frames_.empty() && frames_.back().sequence && frames_.back().column == column) return;
        frames_.push_back(Frame{column, true, false, KeyTree::ROOT, KeyTree::ROOT});
    }

    void open_mapping_key(size_t column, const std::string &key, size_t number) {
        close_deeper_than(column);
        // An indentless sequence at the key's column has ended.
        if (!frames_.empty() && frames_.back().sequence && frames_.back().column == column) frames_.pop_back();
        if (frames_.empty() || frames_.back().sequence || frames_.back().column != column) {
            bool recordable = frames_.empty() || (!frames_.back().sequence && frames_.back().recordable);
            size_t parent = frames_.empty() ? KeyTree::ROOT : frames_.back().current_key;
            frames_.push_back(Frame{column, false, recordable, parent, KeyTree::ROOT});
        }
        Frame &mapping = frames_.back();
        if (mapping.recordable) mapping.current_key = layout_.keys.add(mapping.parent_key, key, number);
    }

    EmittedYaml &layout_;
    std::vector<Frame> frames_;
    Pending pending_ = Pending::none;
    long plain_owner_column_ = -1;  ///< plain and block scalars: the column their continuation lines pass
    bool block_keep_ = false;
};

}  // namespace

EmittedYaml scan_yaml_layout(std::string text) {
    EmittedYaml layout;
    layout.text = std::move(text);
    LayoutScanner(layout).scan();
    return layout;
}

}  // namespace morvane::yaml
