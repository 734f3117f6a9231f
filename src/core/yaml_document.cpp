// A YAML text being commented: comment blocks sit above key lines and are only merged into the
// text when it is rendered, so placing any number of comments costs one pass over the text.
#include "core/yaml_document.h"

#include "core/yaml_scanner.h"
#include "core/yaml_text.h"

#include <algorithm>
#include <memory>
#include <cstring>
#include <cstdio>

namespace morvane::yaml {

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
            char escape[12];
            if (ch <= 0xFF)
                std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(ch));
            else if (ch <= 0xFFFF)
                std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(ch));
            else
                std::snprintf(escape, sizeof escape, "\\U%08X", static_cast<unsigned>(ch));
            out += escape;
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

YamlDocument::YamlDocument(EmittedYaml layout, size_t first_body_line, bool spaced)
    : text_(std::move(layout.text)), keys_(std::move(layout.keys)), joined_(std::move(layout.joined_lines)),
      spaced_(spaced) {
    if (first_body_line) {
        keys_.shift_lines(first_body_line);
        for (size_t &line : joined_) line += first_body_line;
    }
}

YamlDocument YamlDocument::spaced(EmittedYaml emitted, const std::optional<std::string> &header) {
    if (!header) return YamlDocument(std::move(emitted), 0, true);
    size_t header_lines = static_cast<size_t>(std::count(header->begin(), header->end(), '\n')) + 1;
    emitted.text.insert(0, *header + "\n");
    return YamlDocument(std::move(emitted), header_lines, true);
}

YamlDocument YamlDocument::verbatim(std::string text) {
    return YamlDocument(scan_yaml_layout(std::move(text)), 0, false);
}

void YamlDocument::place_above(size_t line, std::shared_ptr<const std::string> block) {
    blocks_.emplace_back(line, std::move(block));
}

py::str YamlDocument::render(bool collapse_blank_runs) const {
    std::unique_ptr<char[]> buffer;
    return str_of(render_into(buffer, collapse_blank_runs));
}

py::str YamlDocument::render_last(bool collapse_blank_runs) {
    std::unique_ptr<char[]> buffer;
    std::string_view rendered = render_into(buffer, collapse_blank_runs);
    std::string().swap(text_);
    keys_ = KeyTree();
    std::vector<size_t>().swap(joined_);
    blocks_.clear();
    return str_of(rendered);
}

std::string_view YamlDocument::render_into(std::unique_ptr<char[]> &buffer, bool collapse_blank_runs) const {
    std::vector<size_t> order(blocks_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return blocks_[a].first < blocks_[b].first; });

    // Written through a cursor into a buffer of the largest size the text can take, left
    // uninitialised: every byte used is written first.
    const char *const text = text_.data();
    const size_t size = text_.size();
    size_t capacity = (spaced_ ? 2 * size : size) + 1;
    for (const auto &block : blocks_) capacity += block.second->size() + 1;
    buffer.reset(new char[capacity]);
    char *const out = buffer.get();
    char *cursor = out;
    size_t line_feed_run = 0;
    auto put_text = [&](const char *piece, size_t length) {
        if (length == 0) return;
        std::memcpy(cursor, piece, length);
        cursor += length;
        line_feed_run = 0;
    };
    auto put_line_feed = [&](bool inside_scalar) {
        if (collapse_blank_runs && !inside_scalar && line_feed_run >= 2) return;
        *cursor++ = '\n';
        ++line_feed_run;
    };

    // One pass over the lines: the blocks placed above a line, the line, then its line feeds:
    // one before a line that continues a multi-line scalar, else two in the spaced form.
    size_t next_block = 0, next_joined = 0;
    for (size_t line = 0, start = 0;; ++line) {
        for (; next_block < order.size() && blocks_[order[next_block]].first == line; ++next_block) {
            const std::string &block = *blocks_[order[next_block]].second;
            put_text(block.data(), block.size());
            put_line_feed(false);
        }
        const void *found = std::memchr(text + start, '\n', size - start);
        const size_t end = found ? static_cast<size_t>(static_cast<const char *>(found) - text) : size;
        put_text(text + start, end - start);
        if (!found) break;
        while (next_joined < joined_.size() && joined_[next_joined] <= line) ++next_joined;
        const bool joined = next_joined < joined_.size() && joined_[next_joined] == line + 1;
        put_line_feed(joined);
        if (spaced_ && !joined) put_line_feed(false);
        start = end + 1;
    }

    std::string_view rendered(out, static_cast<size_t>(cursor - out));
    if (strip_) {
        static const char *const white = " \t\r\n\f\v";
        size_t last = rendered.find_last_not_of(white);
        if (last == std::string_view::npos) return std::string_view();
        rendered = rendered.substr(0, last + 1);
        // Leading blank lines go; the indentation of the first line with content stays.
        size_t first = rendered.find_first_not_of(white);
        size_t line_start = rendered.rfind('\n', first);
        if (line_start != std::string_view::npos) rendered.remove_prefix(line_start + 1);
    }
    return rendered;
}

std::string comment_block_text(py::handle block) {
    return visit_text(block.ptr(), [](const auto &text) { return comment_block_utf8(text); });
}

}  // namespace morvane::yaml
