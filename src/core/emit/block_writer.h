// Block-style YAML writing from a stream of nodes: the back end that every emitter front end drives.
#pragma once

#include "core/emit/emitted_yaml.h"
#include "core/emit/scalar_analysis.h"
#include "core/emit/string_style.h"
#include "core/yaml/number_text.h"
#include "core/yaml/text.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::yaml {

/// A key that repeats (every item of a list of objects repeats its keys): what decides its style,
/// and once it has been written as a simple key, the text it was written as, with its ':'. That
/// text is the same wherever the key stands: a simple key is never folded.
struct KeyFacts {
    StringFacts facts;
    std::string written;  ///< empty until written once as a simple key; sixteen bytes can be read from it
    long columns = 0;     ///< the characters of `written`
};

/// Writes one document as PyYAML's Emitter does for `safe_dump(..., allow_unicode=True,
/// default_flow_style=False)`, recording key lines and continuation lines into an EmittedYaml.
///
/// The nodes arrive depth first. Every node is exactly one call of string(), plain(),
/// empty_sequence(), empty_mapping(), or begin_sequence()/begin_mapping() ... end_sequence()/
/// end_mapping(); inside a collection, item() comes before each entry's node and key() before
/// each value's node. finish() ends the document.
class BlockWriter {
public:
    /// `expected_size`: about how many bytes the text will take.
    BlockWriter(int best_indent, EmittedYaml &result, size_t expected_size = 4096);

    /// A string scalar, in the style PyYAML would choose for it.
    template <typename Char>
    void string(const Text<Char> &text);
    /// The same for a string given as UTF-8, copied as it is unless it must be folded or escaped.
    void string(const Utf8Text &text);
    /// A scalar written plain as it is: a number, a boolean or null.
    void plain(std::string_view text);

    void empty_sequence() { empty_collection("[", "]"); }
    void empty_mapping() { empty_collection("{", "}"); }
    void begin_sequence();
    void item();
    void end_sequence();
    void begin_mapping();
    /// A string key of the mapping begun last; its value's node follows.
    template <typename Char>
    void key(const Text<Char> &text) {
        key(text, facts_of(text));
    }
    /// The same, with the facts of the text known.
    template <typename Char>
    void key(const Text<Char> &text, const StringFacts &facts);
    /// The same for a key that repeats: its text is written once and copied after.
    template <typename Char>
    void key(const Text<Char> &text, KeyFacts &kept);
    template <typename Char>
    static StringFacts facts_of(const Text<Char> &text);
    void end_mapping();

    void finish();

private:
    void start_node() {
        root_context_ = next_root_;
        mapping_context_ = next_in_mapping_;
        simple_key_context_ = false;
        next_root_ = false;
    }

    /// The part of a key that comes before its text: its line, and its place among the keys.
    template <typename Char>
    void start_key(const Text<Char> &text);
    /// A key is written simple (without "? ") when it is short and on one line.
    template <typename Char>
    static bool simple_key(const Text<Char> &text, const StringFacts &facts) {
        return fits_simple_key(text.size, facts);
    }

    template <typename T>
    void write_string(const T &text, const StringFacts &facts);
    void empty_collection(const char *open, const char *close);

    /// PyYAML's increase_indent: the level before is kept for pop_indent.
    void push_indent(bool flow, bool indentless = false) {
        indents_.push_back(indent_);
        increase_indent(flow, indentless);
    }
    /// The new level alone, for a scalar, which restores the level itself.
    void increase_indent(bool flow, bool indentless = false) {
        if (indent_ < 0)
            indent_ = flow ? best_indent_ : 0;
        else if (!indentless)
            indent_ += best_indent_;
    }
    void pop_indent() {
        indent_ = indents_.back();
        indents_.pop_back();
    }
    // The text is written through a cursor into the result's string, grown as needed and cut to
    // its length by finish().
    void reserve(size_t count) {
        if (static_cast<size_t>(limit_ - cursor_) < count) grow(count);
    }
    void grow(size_t count);
    void put(char ch) {
        reserve(1);
        *cursor_++ = ch;
    }
    void put(std::string_view text) {
        reserve(text.size());
        std::memcpy(cursor_, text.data(), text.size());
        cursor_ += text.size();
    }
    /// A short text kept with room to read past its end (see KeyFacts): copied a whole block at once.
    void put_padded(const std::string &text) {
        if (text.size() > SPACE_BLOCK) return put(text);
        reserve(SPACE_BLOCK);
        std::memcpy(cursor_, text.data(), SPACE_BLOCK);
        cursor_ += text.size();
    }
    void put_escape(Py_UCS4 ch);
    static constexpr size_t SPACE_BLOCK = 16;

    void write_indicator(std::string_view indicator, bool need_whitespace, bool whitespace = false,
                         bool indention = false) {
        if (!whitespace_ && need_whitespace) {
            put(' ');
            ++column_;
        }
        put(indicator);
        column_ += static_cast<long>(indicator.size());
        whitespace_ = whitespace;
        indention_ = indention_ && indention;
        open_ended_ = false;
    }
    void write_indent() {
        const long indent = indent_ < 0 ? 0 : indent_;
        if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) write_line_break();
        if (column_ < indent) {
            whitespace_ = true;
            const auto count = static_cast<size_t>(indent - column_);
            // Whole blocks of spaces, without a library call for the few that a line needs: the
            // bytes beyond the count are written over next.
            static constexpr char SPACES[] = "                ";
            reserve(count + SPACE_BLOCK);
            for (size_t done = 0; done < count; done += SPACE_BLOCK) std::memcpy(cursor_ + done, SPACES, SPACE_BLOCK);
            cursor_ += count;
            column_ = indent;
        }
    }
    /// A line feed; the text's lines are counted by them.
    void write_line_break() {
        whitespace_ = true;
        indention_ = true;
        column_ = 0;
        put('\n');
        ++line_;
        if (in_scalar_) result_.joined_lines.push_back(line_);
    }
    /// A line break of a scalar's own other than a line feed.
    void write_other_line_break(Py_UCS4 line_break);

    template <typename Char>
    void write_text(const Text<Char> &text, Py_ssize_t start, Py_ssize_t end);
    template <typename Char>
    void write_whole(const Text<Char> &text) { write_text(text, 0, text.size); }
    void write_whole(const Utf8Text &text) {
        put(std::string_view(text.data, text.size));
        column_ += static_cast<long>(text.characters);
    }
    template <typename Char>
    void write_breaks(const Text<Char> &text, Py_ssize_t start, Py_ssize_t end);
    template <typename T>
    void write_plain(const T &text, bool split);
    template <typename Char>
    void fold_plain(const Text<Char> &text, bool split);
    /// The same on the bytes: a plain scalar holds no line break, so only its spaces matter.
    void fold_plain(const Utf8Text &text, bool split);
    /// UTF-8 bytes written as they are, the column moved by the `characters` they hold.
    void write_utf8(const char *bytes, size_t size, size_t characters) {
        if (size == 0) return;
        put(std::string_view(bytes, size));
        column_ += static_cast<long>(characters);
    }
    template <typename T>
    void write_single_quoted(const T &text, bool split, bool simple);
    template <typename Char>
    void fold_single_quoted(const Text<Char> &text, bool split);
    void fold_single_quoted(const Utf8Text &text, bool split) { fold_single_quoted(decoded(text), split); }
    template <typename Char>
    void write_double_quoted(const Text<Char> &text, bool split);
    void write_double_quoted(const Utf8Text &text, bool split) { write_double_quoted(decoded(text), split); }

    template <typename Char>
    static Py_ssize_t characters(const Text<Char> &text) { return text.size; }
    static Py_ssize_t characters(const Utf8Text &text) { return static_cast<Py_ssize_t>(text.characters); }
    /// The code points of a UTF-8 text, for the writers that go through it character by character.
    Text<Py_UCS4> decoded(const Utf8Text &text);

    const long best_indent_;
    EmittedYaml &result_;
    char *cursor_ = nullptr, *limit_ = nullptr;

    long indent_ = -1;  // -1 stands for PyYAML's None (no indentation level yet)
    std::vector<long> indents_;
    bool next_root_ = true, next_in_mapping_ = false;  // the context of the node to come
    bool root_context_ = false, mapping_context_ = false, simple_key_context_ = false;
    long column_ = 0;
    size_t line_ = 0;
    bool whitespace_ = true, indention_ = true, open_ended_ = false;

    bool in_scalar_ = false;
    int sequence_depth_ = 0;
    // Places of keys and items (EmittedYaml::places), when recorded: the node being written, the
    // collections open around it.
    const bool record_places_;
    size_t place_ = 0;
    std::vector<size_t> open_places_;
    /// A key or item starts on the current line as the next entry of the innermost collection.
    void add_place() {
        place_ = result_.places.size();
        result_.places.push_back(EmittedPlace{open_places_.back(), line_, line_});
    }
    /// The node just written was a leaf: its value ends on the current line.
    void end_leaf() {
        if (record_places_) result_.places[place_].end_line = line_;
    }
    size_t parent_key_ = KeyTree::ROOT;
    std::vector<size_t> mapping_parents_;  // the key above each open mapping
    std::string key_utf8_;
    std::vector<Py_UCS4> decoded_;  // for decoded()
};

}  // namespace morvane::yaml
