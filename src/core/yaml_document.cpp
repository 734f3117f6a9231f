// A YAML text being commented: comment blocks sit above key lines and are only merged into the
// text when it is rendered, so placing any number of comments costs one pass over the text.
#include "core/yaml_document.h"

#include "core/yaml_scanner.h"
#include "core/yaml_text.h"

#include <algorithm>
#include <cstring>
#include <cstdio>

namespace morvane::yaml {

namespace {

template <typename Char>
std::string comment_block_utf8(const Text<Char> &text) {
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
            append_range(out, text, i, i + 1);
        }
    }
    return out;
}

}  // namespace

YamlDocument::YamlDocument(EmittedYaml layout, size_t first_body_line, bool spaced)
    : text_(std::move(layout.text)), keys_(std::move(layout.keys)) {
    if (first_body_line) keys_.shift_lines(first_body_line);
    lines_.reserve(static_cast<size_t>(std::count(text_.begin(), text_.end(), '\n')) + 1);
    size_t start = 0;
    while (true) {
        size_t end = text_.find('\n', start);
        if (end == std::string::npos) {
            lines_.push_back(Line{start, text_.size(), 0, false});
            break;
        }
        lines_.push_back(Line{start, end, static_cast<unsigned char>(spaced ? 2 : 1), false});
        start = end + 1;
    }
    for (size_t joined : layout.joined_lines) {
        size_t index = joined + first_body_line;
        if (index >= lines_.size()) continue;
        lines_[index].joined = true;
        if (index > 0) lines_[index - 1].line_feeds = 1;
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

void YamlDocument::place_above(size_t line, std::string block) { blocks_.emplace_back(line, std::move(block)); }

std::string YamlDocument::render(bool collapse_blank_runs) const {
    std::vector<size_t> order(blocks_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return blocks_[a].first < blocks_[b].first; });

    // Written through a cursor into a buffer of the largest size the text can take.
    size_t capacity = text_.size() + lines_.size() + 1;
    for (const auto &block : blocks_) capacity += block.second.size() + 1;
    std::string out(capacity, '\0');
    char *cursor = out.data();
    size_t line_feed_run = 0;
    auto put_text = [&](const char *text, size_t size) {
        if (size == 0) return;
        std::memcpy(cursor, text, size);
        cursor += size;
        line_feed_run = 0;
    };
    auto put_line_feed = [&](bool inside_scalar) {
        if (collapse_blank_runs && !inside_scalar && line_feed_run >= 2) return;
        *cursor++ = '\n';
        ++line_feed_run;
    };

    size_t next_block = 0;
    for (size_t index = 0; index < lines_.size(); ++index) {
        for (; next_block < order.size() && blocks_[order[next_block]].first == index; ++next_block) {
            const std::string &block = blocks_[order[next_block]].second;
            put_text(block.data(), block.size());
            put_line_feed(false);
        }
        const Line &line = lines_[index];
        put_text(text_.data() + line.begin, line.end - line.begin);
        bool next_joined = index + 1 < lines_.size() && lines_[index + 1].joined;
        for (unsigned char i = 0; i < line.line_feeds; ++i) put_line_feed(next_joined);
    }
    out.resize(static_cast<size_t>(cursor - out.data()));

    if (strip_) {
        static const char *const white = " \t\r\n\f\v";
        size_t last = out.find_last_not_of(white);
        if (last == std::string::npos) return std::string();
        out.resize(last + 1);
        // Leading blank lines go; the indentation of the first line with content stays.
        size_t first = out.find_first_not_of(white);
        size_t line_start = out.rfind('\n', first);
        if (line_start != std::string::npos) out.erase(0, line_start + 1);
    }
    return out;
}

std::string comment_block_text(py::handle block) {
    return visit_text(block.ptr(), [](const auto &text) { return comment_block_utf8(text); });
}

}  // namespace morvane::yaml
