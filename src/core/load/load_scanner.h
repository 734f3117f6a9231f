// Tokenizer of the native YAML loader: PyYAML's scanner, restricted to the subset the loader handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::yaml_load {

/// Thrown when the text leaves the supported subset or is malformed; the caller then lets
/// PyYAML load the text, so that its results and error messages apply.
struct Unsupported {};

enum class TokenType : std::uint8_t {
    stream_end,
    document_start,
    document_end,
    block_sequence_start,
    block_mapping_start,
    block_end,
    flow_sequence_start,
    flow_mapping_start,
    flow_sequence_end,
    flow_mapping_end,
    block_entry,
    flow_entry,
    key,
    value,
    scalar,
};

enum class ScalarStyle : std::uint8_t { plain, single_quoted, double_quoted, literal, folded };

struct Token {
    explicit Token(TokenType type, ScalarStyle style = ScalarStyle::plain, bool owned = false)
        : type(type), style(style), owned(owned) {}

    TokenType type;
    ScalarStyle style = ScalarStyle::plain;
    /// The scalar's value is `text` when `owned`, otherwise the source bytes [offset, offset + length).
    bool owned = false;
    std::size_t offset = 0;
    std::size_t length = 0;
    std::string text;
};

/// True when the text is valid UTF-8 made only of characters that PyYAML's reader accepts,
/// with "\n" as the only line break (other breaks are left to PyYAML).
bool is_scannable_text(std::string_view utf8_text);

/// Turns text into tokens on demand, like PyYAML's Scanner: same simple-key bookkeeping,
/// same indentation stack, same folding rules. Throws Unsupported for anchors, aliases,
/// tags, directives, complex keys and for anything PyYAML would reject.
class Scanner {
public:
    /// `text` must satisfy is_scannable_text; the scanner keeps its own copy.
    explicit Scanner(std::string_view text);

    const Token &peek();
    Token take();
    bool next_is(TokenType type) { return peek().type == type; }
    /// The value of a scalar token.
    std::string_view value(const Token &token) const {
        return token.owned ? std::string_view(token.text) : std::string_view(buffer_.data() + token.offset, token.length);
    }

private:
    struct SimpleKey {
        bool active = false;
        bool required = false;
        std::size_t token_number = 0;
        std::size_t position = 0;
        std::size_t line = 0;
        long column = 0;
    };

    char at(std::size_t offset) const { return buffer_[pos_ + offset]; }
    long column();
    std::size_t characters_between(std::size_t from, std::size_t to) const;
    bool scan_line_break();
    bool at_document_separator() const;

    bool need_more_tokens();
    void fetch_more_tokens();
    void push(TokenType type) { tokens_.push_back(Token{type}); }
    std::size_t next_possible_simple_key() const;
    void stale_possible_simple_keys();
    void save_possible_simple_key();
    void remove_possible_simple_key();
    SimpleKey &simple_key_slot();
    void unwind_indent(long column);
    bool add_indent(long column);

    void fetch_stream_end();
    void fetch_document_indicator(TokenType type);
    void fetch_flow_collection_start(TokenType type);
    void fetch_flow_collection_end(TokenType type);
    void fetch_flow_entry();
    void fetch_block_entry();
    void fetch_value();
    void fetch_block_scalar(bool folded);
    void fetch_flow_scalar(bool double_quoted);
    void fetch_plain();
    bool check_plain() const;

    void scan_to_next_token();
    Token scan_block_scalar(bool folded);
    std::size_t scan_block_scalar_breaks(long indent);
    Token scan_flow_scalar(bool double_quoted);
    void scan_flow_scalar_non_spaces(bool double_quoted, std::string &out);
    void scan_flow_scalar_spaces(std::string &out);
    std::size_t scan_flow_scalar_breaks();
    Token scan_plain();
    bool scan_plain_spaces(std::string &spaces);

    std::string buffer_;  // the text followed by NUL padding, so look-ahead never leaves it
    std::size_t pos_ = 0;
    std::size_t line_ = 0;
    std::size_t line_start_ = 0;
    std::size_t column_cache_position_ = 0;
    long column_cache_ = 0;

    bool done_ = false;
    long flow_level_ = 0;
    long indent_ = -1;
    std::vector<long> indents_;
    bool allow_simple_key_ = true;
    std::vector<SimpleKey> simple_keys_;  // by flow level
    std::size_t active_simple_keys_ = 0;
    std::deque<Token> tokens_;
    std::size_t tokens_taken_ = 0;
};

}  // namespace morvane::yaml_load
