// Tokenizer of the native YAML loader: PyYAML's scanner, restricted to the subset the loader handles.
#pragma once

#include <cstddef>
#include <cstdint>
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
    alias,   ///< `*name`: the name is the token's text
    anchor,  ///< `&name`: the name is the token's text
    tag,     ///< `!!suffix`: the suffix is the token's text
};

enum class ScalarStyle : std::uint8_t { plain, single_quoted, double_quoted, literal, folded };

struct Token {
    TokenType type;
    ScalarStyle style = ScalarStyle::plain;
    /// The scalar's value is the scanner's own text [offset, offset + length) when `owned`
    /// (folded, unescaped), otherwise the source bytes there.
    bool owned = false;
    std::size_t offset = 0;
    std::size_t length = 0;
    /// Where the token begins in the text; for a key, where its simple key begins.
    std::size_t start = 0;
};

/// True when the text is valid UTF-8 made only of characters that PyYAML's reader accepts,
/// with "\n" as the only line break (other breaks are left to PyYAML).
bool is_scannable_text(std::string_view utf8_text);

/// Turns text into tokens on demand, like PyYAML's Scanner: same simple-key bookkeeping,
/// same indentation stack, same folding rules. Tags are read in their `!!suffix` shorthand
/// only. Throws Unsupported for other tags, directives, complex keys and for anything PyYAML
/// would reject.
class Scanner {
public:
    /// `text` must satisfy is_scannable_text; the scanner keeps its own copy.
    explicit Scanner(std::string_view text);

    const Token &peek() {
        // Once the front token is known to be final, it stays so until it is taken.
        if (ready_ != tokens_taken_ || head_ == tokens_.size()) settle();
        return tokens_[head_];
    }
    Token take() {
        Token token = peek();
        if (++head_ == tokens_.size()) {
            tokens_.clear();
            head_ = 0;
        }
        ++tokens_taken_;
        return token;
    }
    bool next_is(TokenType type) { return peek().type == type; }
    /// The value of a scalar token, or the name of an alias, anchor or tag token; valid until
    /// the next token is fetched.
    std::string_view value(const Token &token) const {
        return std::string_view((token.owned ? owned_ : buffer_).data() + token.offset, token.length);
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
    long column() {
        // Within a stretch of ASCII text the column is the distance from the line's start.
        if (line_start_ >= ascii_start_ && pos_ <= ascii_end_) return static_cast<long>(pos_ - line_start_);
        return counted_column();
    }
    long counted_column();
    std::size_t characters_between(std::size_t from, std::size_t to) const;
    bool scan_line_break();
    bool at_document_separator() const;

    void settle();
    bool need_more_tokens();
    void fetch_more_tokens();
    /// Queues a token that begins where the token being fetched begins. Its fields are filled in
    /// place: a token written field by field and copied whole at once right after stalls the copy.
    Token &push(TokenType type) {
        Token &token = tokens_.emplace_back();
        token.type = type;
        token.start = token_start_;
        return token;
    }
    /// Starts the scanner's own text of a token whose value cannot be a view of the source.
    void begin_owned(Token &token) {
        token.owned = true;
        token.offset = owned_.size();
    }
    void end_owned(Token &token) { token.length = owned_.size() - token.offset; }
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
    void fetch_anchor(TokenType type);
    void fetch_tag();
    bool check_plain() const;

    void scan_to_next_token();
    void scan_block_scalar(Token &token, bool folded);
    std::size_t scan_block_scalar_breaks(long indent);
    void scan_flow_scalar(Token &token, bool double_quoted);
    void scan_flow_scalar_non_spaces(bool double_quoted);
    void scan_flow_scalar_spaces();
    std::size_t scan_flow_scalar_breaks();
    void scan_plain(Token &token);
    bool scan_plain_spaces(std::string &spaces);

    std::string buffer_;  // the text followed by NUL padding, so look-ahead never leaves it
    std::size_t pos_ = 0;
    std::size_t token_start_ = 0;  // where the token being fetched begins
    std::size_t line_ = 0;
    std::size_t line_start_ = 0;
    std::size_t column_cache_position_ = 0;
    long column_cache_ = 0;
    std::size_t ascii_start_ = 1, ascii_end_ = 0;  // a stretch of the text known to be ASCII

    bool done_ = false;
    long flow_level_ = 0;
    long indent_ = -1;
    std::vector<long> indents_;
    bool allow_simple_key_ = true;
    std::vector<SimpleKey> simple_keys_;  // by flow level
    std::size_t active_simple_keys_ = 0;
    std::vector<Token> tokens_;  // the queue is [head_, end)
    std::size_t head_ = 0;
    std::size_t tokens_taken_ = 0;
    std::size_t ready_ = static_cast<std::size_t>(-1);  // tokens_taken_ when the front token was last found final
    std::string owned_;  // the values of owned scalar tokens, one after the other
};

}  // namespace morvane::yaml_load
