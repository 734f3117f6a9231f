// A YAML text being commented: comment blocks sit above key lines and are only merged into the
// text when it is rendered, so placing any number of comments costs one pass over the text.
#include "core/comments/commented_document.h"

#include "core/comments/layout_scanner.h"
#include "core/yaml/py_text.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace morvane::yaml {

YamlDocument::YamlDocument(EmittedYaml layout, std::shared_ptr<const std::string> header, bool spaced)
    : header_(std::move(header)), text_(std::move(layout.text)), keys_(std::move(layout.keys)),
      joined_(std::move(layout.joined_lines)), spaced_(spaced) {
    if (header_) {
        const size_t first_body_line = static_cast<size_t>(std::count(header_->begin(), header_->end(), '\n')) + 1;
        keys_.shift_lines(first_body_line);
        for (size_t &line : joined_) line += first_body_line;
    }
}

YamlDocument YamlDocument::spaced(EmittedYaml emitted, std::shared_ptr<const std::string> header) {
    return YamlDocument(std::move(emitted), std::move(header), true);
}

YamlDocument YamlDocument::verbatim(std::string text) {
    return YamlDocument(scan_yaml_layout(std::move(text)), nullptr, false);
}

void YamlDocument::place_above(size_t line, std::shared_ptr<const std::string> block, bool line_feed_before) {
    blocks_.push_back(Placed{line, std::move(block), line_feed_before});
}

namespace {

constexpr std::string_view WHITE = " \t\r\n\f\v";

/// The size of text from which rendering goes straight into the str: where a joined buffer would
/// no longer come from memory the allocator keeps at hand (its default threshold for fresh pages).
constexpr size_t DIRECT_RENDER_BYTES = 128 * 1024;

/// Where a rendered text begins and ends once trimmed: leading blank lines and trailing white
/// space go, the indentation of the first line with content stays. Fed the pieces of the text
/// in order, without keeping them.
struct TrimmedBounds {
    size_t size = 0;         ///< bytes fed so far
    size_t begin = 0;        ///< where the kept text starts: after the last line feed before content
    size_t end = 0;          ///< after the last byte that is not white space
    bool has_content = false;

    void text(const char *piece, size_t length) {
        std::string_view view(piece, length);
        size_t last = view.find_last_not_of(WHITE);
        if (last != std::string_view::npos) {
            end = size + last + 1;
            if (!has_content) {
                has_content = true;
                size_t line_feed = view.rfind('\n', view.find_first_not_of(WHITE));
                if (line_feed != std::string_view::npos) begin = size + line_feed + 1;
            }
        } else if (!has_content) {
            size_t line_feed = view.rfind('\n');
            if (line_feed != std::string_view::npos) begin = size + line_feed + 1;
        }
        size += length;
    }
    void line_feed() {
        ++size;
        if (!has_content) begin = size;
    }
};

/// Writes the part [begin, end) of the rendered text into a str. Pieces gather in a small buffer
/// that stays in cache and is decoded into the str whenever it fills (pieces are whole characters,
/// and so is every flush); a piece larger than the buffer goes in directly.
struct StrSink {
    static constexpr size_t CHUNK = 32 * 1024;

    yaml::StrBuilder &builder;
    size_t begin, end;
    std::unique_ptr<char[]> chunk{new char[CHUNK]};
    size_t used = 0;
    size_t at = 0;
    bool ok = true;

    void text(const char *piece, size_t length) {
        const size_t from = std::max(at, begin), to = std::min(at + length, end);
        at += length;
        if (from >= to) return;
        const size_t size = to - from;
        piece += from - (at - length);
        if (used + size > CHUNK) flush();
        if (size > CHUNK) {
            ok = ok && builder.append(std::string_view(piece, size));
            return;
        }
        std::memcpy(chunk.get() + used, piece, size);
        used += size;
    }
    void line_feed() {
        if (at >= begin && at < end) {
            if (used == CHUNK) flush();
            chunk[used++] = '\n';
        }
        ++at;
    }
    /// Decodes what the buffer holds; false where some piece was no well-formed UTF-8.
    bool finish() {
        flush();
        return ok;
    }

private:
    void flush() {
        ok = ok && builder.append(std::string_view(chunk.get(), used));
        used = 0;
    }
};

}  // namespace

py::str YamlDocument::render(bool collapse_blank_runs) const {
    // A small text is joined in one buffer, which stays in cache, and decoded from there. A large
    // one would make that buffer cost as much again as the str in fresh memory: its bounds and
    // sizes are worked out first, then its characters go straight into the str. Bytes that are not
    // well-formed UTF-8 take the path through one buffer and the interpreter's decoder.
    std::unique_ptr<char[]> buffer;
    size_t size = text_.size() + (header_ ? header_->size() : 0);
    for (const Placed &placed : blocks_) size += placed.block->size();
    if (size < DIRECT_RENDER_BYTES) return str_of(render_into(buffer, collapse_blank_runs));

    TrimmedBounds bounds;
    render_pieces(bounds, collapse_blank_runs);
    size_t begin = 0, end = bounds.size;
    if (strip_) {
        if (!bounds.has_content) return py::str("");
        begin = bounds.begin;
        end = bounds.end;
    }
    // The trimmed bytes are all ASCII: the characters are the kept bytes less the continuations.
    yaml::Utf8Tally tally;
    if (header_) tally.add(*header_);
    tally.add(text_);
    for (const Placed &placed : blocks_) tally.add(*placed.block);
    if (tally.continuations <= end - begin) {
        yaml::StrBuilder builder(end - begin - tally.continuations, tally.largest);
        StrSink sink{builder, begin, end};
        render_pieces(sink, collapse_blank_runs);
        if (sink.finish())
            if (py::object text = builder.finish()) return py::reinterpret_steal<py::str>(text.release());
    }
    return str_of(render_into(buffer, collapse_blank_runs));
}

py::str YamlDocument::render_last(bool collapse_blank_runs) {
    py::str text = render(collapse_blank_runs);
    header_.reset();
    std::string().swap(text_);
    keys_ = KeyTree();
    std::vector<size_t>().swap(joined_);
    blocks_.clear();
    return text;
}

std::string_view YamlDocument::render_into(std::unique_ptr<char[]> &buffer, bool collapse_blank_runs) const {
    // Written through a cursor into a buffer of the largest size the text can take, left
    // uninitialised: every byte used is written first.
    const size_t size = text_.size() + (header_ ? header_->size() + 1 : 0);
    size_t capacity = (spaced_ ? 2 * size : size) + 1;
    for (const Placed &placed : blocks_) capacity += placed.block->size() + 2;
    buffer.reset(new char[capacity]);
    struct BufferSink {
        char *cursor;
        void text(const char *piece, size_t length) {
            std::memcpy(cursor, piece, length);
            cursor += length;
        }
        void line_feed() { *cursor++ = '\n'; }
    } sink{buffer.get()};
    render_pieces(sink, collapse_blank_runs);

    std::string_view rendered(buffer.get(), static_cast<size_t>(sink.cursor - buffer.get()));
    if (!strip_) return rendered;
    TrimmedBounds bounds;
    bounds.text(rendered.data(), rendered.size());
    if (!bounds.has_content) return std::string_view();
    return rendered.substr(bounds.begin, bounds.end - bounds.begin);
}

template <typename Sink>
void YamlDocument::render_pieces(Sink &sink, bool collapse_blank_runs) const {
    std::vector<size_t> order(blocks_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // By line, blocks of one line in the order they were placed.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return blocks_[a].line != blocks_[b].line ? blocks_[a].line < blocks_[b].line : a < b;
    });

    size_t line_feed_run = 0;
    auto put_text = [&](const char *piece, size_t length) {
        if (length == 0) return;
        sink.text(piece, length);
        line_feed_run = 0;
    };
    auto put_line_feed = [&](bool inside_scalar) {
        if (collapse_blank_runs && !inside_scalar && line_feed_run >= 2) return;
        sink.line_feed();
        ++line_feed_run;
    };

    // One pass over the lines, the header's first: the blocks placed above a line, the line, then
    // its line feeds: one before a line that continues a multi-line scalar, else two in the spaced
    // form. The header's last line ends as if a line feed followed it.
    size_t line = 0, next_block = 0, next_joined = 0;
    auto put_lines = [&](const char *text, size_t text_size, bool last_line_ends) {
        for (size_t start = 0;; ++line) {
            for (; next_block < order.size() && blocks_[order[next_block]].line == line; ++next_block) {
                const Placed &placed = blocks_[order[next_block]];
                if (placed.line_feed_before) put_line_feed(false);
                const std::string &block = *placed.block;
                put_text(block.data(), block.size());
                put_line_feed(false);
            }
            const void *found = std::memchr(text + start, '\n', text_size - start);
            const size_t end = found ? static_cast<size_t>(static_cast<const char *>(found) - text) : text_size;
            put_text(text + start, end - start);
            if (!found && !last_line_ends) return;
            while (next_joined < joined_.size() && joined_[next_joined] <= line) ++next_joined;
            const bool joined = next_joined < joined_.size() && joined_[next_joined] == line + 1;
            put_line_feed(joined);
            if (spaced_ && !joined) put_line_feed(false);
            if (!found) {
                ++line;
                return;
            }
            start = end + 1;
        }
    };
    if (header_) put_lines(header_->data(), header_->size(), true);
    put_lines(text_.data(), text_.size(), false);
}

}  // namespace morvane::yaml
