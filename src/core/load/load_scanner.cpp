// Tokenizer of the native YAML loader, following PyYAML's scanner step by step.
#include "core/load/load_scanner.h"

#include "core/yaml/escapes.h"
#include "core/yaml/text.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvane::yaml_load {
namespace {

// PyYAML drops a possible simple key once it is more than this many characters behind.
constexpr std::size_t SIMPLE_KEY_MAX_CHARACTERS = 1024;
// Deeper flow nesting is left to PyYAML.
constexpr long MAX_FLOW_LEVEL = 512;

// The characters that may end a plain scalar's chunk: in block and in flow context.
constexpr unsigned char PLAIN_STOP_BLOCK = 1, PLAIN_STOP_FLOW = 2;
// Each entry is a bit set. Block context stops only on entries with PLAIN_STOP_BLOCK, while flow
// context stops on any non-zero entry, so ',' or '[' ends a chunk only inside brackets. Whether
// ':' stops depends on the character after it, which the chunk functions check.
constexpr auto PLAIN_STOP = [] {
    std::array<unsigned char, 256> table{};
    for (unsigned char c : {'\0', ' ', '\t', '\n', ':'}) table[c] = PLAIN_STOP_BLOCK;
    for (unsigned char c : {',', '?', '[', ']', '{', '}'}) table[c] = PLAIN_STOP_FLOW;
    return table;
}();

// The characters that may not begin a plain scalar, or only when a non-blank follows.
constexpr auto INDICATOR = [] {
    // A character marked here starts a plain scalar only through check_plain's exceptions; every
    // other character starts one outright.
    std::array<bool, 256> table{};
    for (unsigned char c : {'\0', ' ', '\t', '\r', '\n', '-', '?', ':', ',', '[', ']', '{', '}', '#', '&', '*', '!', '|',
                            '>', '\'', '"', '%', '@', '`'})
        table[c] = true;
    return table;
}();

// NULs after the text: look-ahead never leaves the buffer, and a 16-byte load that starts at or
// before the first of them stays inside it. The text holds no NUL of its own.
constexpr std::size_t PADDING = 16;

// Only '\n' counts as a line break, since is_scannable_text turns away '\r' and the Unicode
// breaks. '\0' stands for the end, because the padding follows the text.
bool is_break_or_end(char c) { return c == '\0' || c == '\n'; }
bool is_blank_or_end(char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\n'; }

/// The length of a plain scalar's chunk at `p` in block context: up to a blank, a line break, the
/// end, or a ':' that a blank or the end follows. `p` lies in the padded buffer.
std::size_t block_plain_chunk(const char *p) {
    std::size_t length = 0;
#if defined(__SSE2__)
    const __m128i nul = _mm_setzero_si128(), space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t');
    const __m128i line_feed = _mm_set1_epi8('\n'), colon = _mm_set1_epi8(':');
    for (;;) {
        // Each load starts only where no NUL was found before it, so at or before the first
        // padding NUL. The padding then keeps all 16 bytes inside the buffer.
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + length));
        __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, nul), _mm_cmpeq_epi8(bytes, space)),
                                    _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, tab), _mm_cmpeq_epi8(bytes, line_feed)),
                                                 _mm_cmpeq_epi8(bytes, colon)));
        // There is one bit per byte that is NUL, blank, line feed or ':'; the lowest set bit marks
        // the first such byte.
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
        if (!mask) {
            length += 16;
            continue;
        }
        length += static_cast<std::size_t>(__builtin_ctz(mask));
        // A ':' followed by a non-blank belongs to the scalar, and scanning goes on from the byte
        // after it. For "a:b c", the ':' at 1 is followed by 'b', the next load starts at 2 and
        // stops at the space, giving 3.
        if (p[length] != ':' || is_blank_or_end(p[length + 1])) return length;
        ++length;
    }
#else
    for (;;) {
        char c = p[length];
        if (!(PLAIN_STOP[static_cast<unsigned char>(c)] & PLAIN_STOP_BLOCK)) {
            ++length;
            continue;
        }
        if (c != ':' || is_blank_or_end(p[length + 1])) return length;
        ++length;
    }
#endif
}

/// The same in flow context, where ',', '?' and brackets end a chunk too, and a ':' before them.
std::size_t flow_plain_chunk(const char *p) {
    std::size_t length = 0;
    for (;;) {
        char c = p[length];
        if (!PLAIN_STOP[static_cast<unsigned char>(c)]) {
            ++length;
            continue;
        }
        if (c != ':') return length;
        char next = p[length + 1];
        // For "a:b,c", the ':' is followed by 'b' and kept, and the ',' at 3 ends the chunk,
        // giving 3. In "a:,b" the ':' itself ends the chunk at 1.
        if (is_blank_or_end(next) || next == ',' || next == '[' || next == ']' || next == '{' || next == '}') return length;
        ++length;
    }
}

}  // namespace

namespace {

/// The length of the run at `p` (up to `end`) of printable ASCII, tabs and line feeds: the bytes
/// that need no look at their neighbours.
std::size_t plain_ascii_run(const unsigned char *p, const unsigned char *end) {
    const unsigned char *start = p;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F);
    const __m128i tab = _mm_set1_epi8('\t'), line_feed = _mm_set1_epi8('\n');
    // Full 16-byte loads happen only while 16 bytes remain before `end`, since the text here need
    // not be padded; the rest goes through the byte loop.
    while (end - p >= 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        // Signed, bytes from 0x80 on are below 0x20 as well.
        __m128i special = _mm_or_si128(_mm_cmplt_epi8(bytes, space), _mm_cmpeq_epi8(bytes, del));
        __m128i allowed = _mm_or_si128(_mm_cmpeq_epi8(bytes, tab), _mm_cmpeq_epi8(bytes, line_feed));
        // Bytes below 0x20 or equal to DEL, minus tab and line feed, mark the end of the run.
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(allowed, special)));
        if (mask) return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(__builtin_ctz(mask));
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        unsigned char c = *p;
        // A byte ends the run when it is a control character other than tab or line feed, or DEL
        // and above: 'a' passes, while '\r' and 0xC3 stop it.
        if (c < 0x20 ? (c != '\t' && c != '\n') : c >= 0x7F) break;
    }
    return static_cast<std::size_t>(p - start);
}

}  // namespace

// Empty text is accepted. A NUL, '\r' or other control character, DEL, a sequence that decode_utf8
// reads as length 0, or a non-ASCII break makes the result false.
bool is_scannable_text(std::string_view text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    for (;;) {
        p += plain_ascii_run(p, end);
        if (p == end) return true;
        // A control character, DEL, or the first byte of a multi-byte character.
        if (*p < 0x80) return false;
        // Non-ASCII characters come in runs (words of most scripts): the run is read to its end
        // before looking for ASCII again.
        do {
            Py_UCS4 code = 0;
            const int length = yaml::decode_utf8(p, end, code);
            // Printable as PyYAML's reader defines it; NEL and the Unicode line and paragraph
            // separators are line breaks to PyYAML, which this scanner leaves to it.
            if (length == 0 || !yaml::is_yaml_printable(code) || yaml::is_yaml_break(code)) return false;
            p += length;
        } while (p != end && *p >= 0x80);
    }
}

// The text is copied into `buffer_`. The padding puts every few-byte look-ahead and every 16-byte
// load inside it. One simple-key slot exists from the start, for flow level 0.
Scanner::Scanner(std::string_view text) : buffer_(text) {
    buffer_.append(PADDING, '\0');
    simple_keys_.resize(1);
}

// ---------------------------------------------------------------------------------------------
// Positions

std::size_t Scanner::characters_between(std::size_t from, std::size_t to) const {
    // Counts code points by skipping UTF-8 continuation bytes, so the two bytes of 'é' count once.
    std::size_t count = 0;
    for (std::size_t i = from; i < to; ++i)
        if (!yaml::is_utf8_continuation(static_cast<unsigned char>(buffer_[i]))) ++count;
    return count;
}

// PyYAML's column: characters since the start of the line, not counting byte order marks.
long Scanner::counted_column() {
    // The column comes through two caches. The first marks a stretch, starting at a line start,
    // that holds only ASCII. It is rebuilt when the current line starts outside it, and if pos_
    // lies within the new stretch, the column is simply the byte offset.
    if (line_start_ < ascii_start_ || line_start_ > ascii_end_) {
        // Finds the ASCII stretch from the line's start, which usually reaches far beyond the line.
        const auto *text = reinterpret_cast<const unsigned char *>(buffer_.data());
        std::size_t end = line_start_;
        while (end < buffer_.size() && text[end] < 0x80) end += 1 + plain_ascii_run(text + end + 1, text + buffer_.size());
        ascii_start_ = line_start_;
        ascii_end_ = end;
        // On "ab: c" with pos_ at 'c', the column is 4.
        if (pos_ <= ascii_end_) return static_cast<long>(pos_ - line_start_);
    }
    // The second cache holds the column reached at column_cache_position_ and restarts at 0 on a
    // new line. Only the bytes since then are counted, which works because pos_ only moves forward
    // in this scanner.
    if (column_cache_position_ < line_start_) {
        column_cache_position_ = line_start_;
        column_cache_ = 0;
    }
    for (std::size_t i = column_cache_position_; i < pos_; ++i) {
        auto c = static_cast<unsigned char>(buffer_[i]);
        if (c < 0x80) { ++column_cache_; continue; }
        if (yaml::is_utf8_continuation(c)) continue;
        // A byte order mark counts as no column: its lead byte is passed here, and its other bytes
        // are skipped as continuation bytes. Reading i+1 and i+2 stays inside the padding.
        bool bom = c == 0xEF && static_cast<unsigned char>(buffer_[i + 1]) == 0xBB &&
                   static_cast<unsigned char>(buffer_[i + 2]) == 0xBF;
        if (!bom) ++column_cache_;
    }
    column_cache_position_ = pos_;
    return column_cache_;
}

// The new line_ and line_start_ restart the column and make every possible simple key from the
// earlier line stale at the next check.
bool Scanner::scan_line_break() {
    if (at(0) != '\n') return false;
    ++pos_;
    ++line_;
    line_start_ = pos_;
    return true;
}

// Callers test this right after a line break, so a match is at column 0. The 3-byte compares stay
// within the padding at the end.
bool Scanner::at_document_separator() const {
    return (std::memcmp(buffer_.data() + pos_, "---", 3) == 0 || std::memcmp(buffer_.data() + pos_, "...", 3) == 0) &&
           is_blank_or_end(at(3));
}

// ---------------------------------------------------------------------------------------------
// Token queue

void Scanner::settle() {
    while (need_more_tokens()) fetch_more_tokens();
    // The queue can be empty here only once the stream end was fetched and taken, so asking past
    // it throws.
    if (head_ == tokens_.size()) throw Unsupported{};
    ready_ = tokens_taken_;
}

// The head token is held back while a possible simple key points at it, because a later ':' may
// insert KEY, and BLOCK-MAPPING-START, in front of it. Stale keys are dropped first, so a key that
// can no longer match frees the queue.
bool Scanner::need_more_tokens() {
    if (done_) return false;
    if (head_ == tokens_.size()) return true;
    stale_possible_simple_keys();
    return next_possible_simple_key() == tokens_taken_;
}

// Indentation is unwound before any token is chosen, so a dedent yields its BLOCK-END tokens ahead
// of the token that caused it. The first switch handles indicators that count only at column 0;
// everything else falls to the second.
void Scanner::fetch_more_tokens() {
    scan_to_next_token();
    token_start_ = pos_;
    stale_possible_simple_keys();
    unwind_indent(column());
    char c = at(0);
    switch (c) {
        case '\0': return fetch_stream_end();
        case '%':
            if (column() == 0) throw Unsupported{};  // directive
            break;
        case '-':
            if (column() == 0 && std::memcmp(buffer_.data() + pos_, "---", 3) == 0 && is_blank_or_end(at(3)))
                return fetch_document_indicator(TokenType::document_start);
            break;
        case '.':
            if (column() == 0 && std::memcmp(buffer_.data() + pos_, "...", 3) == 0 && is_blank_or_end(at(3)))
                return fetch_document_indicator(TokenType::document_end);
            break;
        default: break;
    }
    switch (c) {
        case '[': return fetch_flow_collection_start(TokenType::flow_sequence_start);
        case '{': return fetch_flow_collection_start(TokenType::flow_mapping_start);
        case ']': return fetch_flow_collection_end(TokenType::flow_sequence_end);
        case '}': return fetch_flow_collection_end(TokenType::flow_mapping_end);
        case ',': return fetch_flow_entry();
        case '-':
            // A '-' before a non-blank, as in "-5", is left to the plain-scalar check.
            if (is_blank_or_end(at(1))) return fetch_block_entry();
            break;
        case '?':
            if (flow_level_ || is_blank_or_end(at(1))) throw Unsupported{};  // complex key
            break;
        case ':':
            // In flow context, a ':' at a token's start is a value even before a non-blank. In
            // block context, "a:b" falls through to the plain check.
            if (flow_level_ || is_blank_or_end(at(1))) return fetch_value();
            break;
        case '*': return fetch_anchor(TokenType::alias);
        case '&': return fetch_anchor(TokenType::anchor);
        case '!': return fetch_tag();
        case '|':
            if (!flow_level_) return fetch_block_scalar(false);
            break;
        case '>':
            if (!flow_level_) return fetch_block_scalar(true);
            break;
        case '\'': return fetch_flow_scalar(false);
        case '"': return fetch_flow_scalar(true);
        default: break;
    }
    if (check_plain()) return fetch_plain();
    throw Unsupported{};
}

// ---------------------------------------------------------------------------------------------
// Simple keys

Scanner::SimpleKey &Scanner::simple_key_slot() {
    // Slots grow on demand, one per flow level reached, and stay after the brackets close.
    if (static_cast<std::size_t>(flow_level_) >= simple_keys_.size()) simple_keys_.resize(flow_level_ + 1);
    return simple_keys_[flow_level_];
}

// With no active key, the result is the largest size_t, which never equals tokens_taken_, so no
// token is held back.
std::size_t Scanner::next_possible_simple_key() const {
    std::size_t nearest = static_cast<std::size_t>(-1);
    if (!active_simple_keys_) return nearest;
    for (const SimpleKey &key : simple_keys_)
        if (key.active) nearest = std::min(nearest, key.token_number);
    return nearest;
}

void Scanner::stale_possible_simple_keys() {
    if (!active_simple_keys_) return;
    for (SimpleKey &key : simple_keys_) {
        if (!key.active) continue;
        // A key is stale once it is on another line or more than 1024 characters behind. The byte
        // distance is tested first because characters never outnumber bytes: 1500 bytes of
        // two-byte characters are 750 characters and leave the key live.
        bool stale = key.line != line_ ||
                     (pos_ - key.position > SIMPLE_KEY_MAX_CHARACTERS &&
                      characters_between(key.position, pos_) > SIMPLE_KEY_MAX_CHARACTERS);
        if (!stale) continue;
        if (key.required) throw Unsupported{};  // could not find expected ':'
        key.active = false;
        --active_simple_keys_;
    }
}

void Scanner::save_possible_simple_key() {
    // A key is required in block context when it starts at the current indent. Its token number is
    // the one the next pushed token will take, so callers save the key before pushing the scalar.
    bool required = !flow_level_ && indent_ == column();
    if (!allow_simple_key_) return;
    remove_possible_simple_key();
    SimpleKey &key = simple_key_slot();
    key = SimpleKey{true, required, tokens_taken_ + (tokens_.size() - head_), pos_, line_, column()};
    ++active_simple_keys_;
}

void Scanner::remove_possible_simple_key() {
    SimpleKey &key = simple_key_slot();
    if (!key.active) return;
    if (key.required) throw Unsupported{};  // could not find expected ':'
    key.active = false;
    --active_simple_keys_;
}

// ---------------------------------------------------------------------------------------------
// Indentation

void Scanner::unwind_indent(long column) {
    // Flow context has no block structure. Each level popped yields one BLOCK-END: with indents_
    // [-1, 0], indent_ 4 and column 0, indent_ becomes 0 after one BLOCK-END, and the loop stops
    // since 0 > 0 is false.
    if (flow_level_) return;
    while (indent_ > column) {
        indent_ = indents_.back();
        indents_.pop_back();
        push(TokenType::block_end);
    }
}

bool Scanner::add_indent(long column) {
    // A deeper column opens a level and returns true; an equal or shallower one leaves the stack
    // unchanged.
    if (indent_ >= column) return false;
    indents_.push_back(indent_);
    indent_ = column;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Fetchers

void Scanner::fetch_stream_end() {
    // Unwinding to -1 closes every open block. All keys are dropped, so nothing holds the
    // STREAM-END back.
    unwind_indent(-1);
    remove_possible_simple_key();
    allow_simple_key_ = false;
    for (SimpleKey &key : simple_keys_) key.active = false;
    active_simple_keys_ = 0;
    push(TokenType::stream_end);
    done_ = true;
}

void Scanner::fetch_document_indicator(TokenType type) {
    unwind_indent(-1);
    remove_possible_simple_key();
    allow_simple_key_ = false;
    pos_ += 3;
    push(type);
}

void Scanner::fetch_flow_collection_start(TokenType type) {
    save_possible_simple_key();
    if (++flow_level_ > MAX_FLOW_LEVEL) throw Unsupported{};
    allow_simple_key_ = true;
    ++pos_;
    push(type);
}

void Scanner::fetch_flow_collection_end(TokenType type) {
    remove_possible_simple_key();
    // A closing bracket without its opening one is a parse error for PyYAML.
    if (--flow_level_ < 0) throw Unsupported{};
    allow_simple_key_ = false;
    ++pos_;
    push(type);
}

void Scanner::fetch_flow_entry() {
    allow_simple_key_ = true;
    remove_possible_simple_key();
    ++pos_;
    push(TokenType::flow_entry);
}

void Scanner::fetch_block_entry() {
    if (!flow_level_) {
        // In "a: - b", the ':' has just cleared allow_simple_key_, so the entry throws.
        if (!allow_simple_key_) throw Unsupported{};  // sequence entries are not allowed here
        if (add_indent(column())) push(TokenType::block_sequence_start);
    }
    allow_simple_key_ = true;
    remove_possible_simple_key();
    ++pos_;
    push(TokenType::block_entry);
}

void Scanner::fetch_value() {
    SimpleKey &key = simple_key_slot();
    // A value without a simple key belongs to a complex key (or is an error).
    if (!key.active) throw Unsupported{};
    key.active = false;
    --active_simple_keys_;
    // Converts the key's global token number into an index in tokens_. With tokens_taken_ 10,
    // head_ 2 and token_number 11, KEY goes at index 3, in front of the key's scalar.
    auto where = tokens_.begin() + static_cast<std::ptrdiff_t>(head_ + (key.token_number - tokens_taken_));
    where = tokens_.emplace(where);
    where->type = TokenType::key;
    where->start = key.position;
    // BLOCK-MAPPING-START is inserted at the same index, so it ends up before KEY. For "a: 1" at
    // the top level, indent_ -1 and column 0 open the mapping: BLOCK-MAPPING-START, KEY, SCALAR,
    // VALUE.
    if (!flow_level_ && add_indent(key.column)) {
        where = tokens_.emplace(where);
        where->type = TokenType::block_mapping_start;
        where->start = key.position;
    }
    allow_simple_key_ = false;
    ++pos_;
    push(TokenType::value);
}

void Scanner::fetch_block_scalar(bool folded) {
    allow_simple_key_ = true;
    remove_possible_simple_key();
    scan_block_scalar(push(TokenType::scalar), folded);
}

void Scanner::fetch_flow_scalar(bool double_quoted) {
    save_possible_simple_key();
    allow_simple_key_ = false;
    scan_flow_scalar(push(TokenType::scalar), double_quoted);
}

void Scanner::fetch_plain() {
    save_possible_simple_key();
    allow_simple_key_ = false;
    scan_plain(push(TokenType::scalar));
}

// An alias or anchor name: ASCII letters, digits, '-' and '_', followed by white space, the end
// or one of the characters that PyYAML lets end it.
void Scanner::fetch_anchor(TokenType type) {
    save_possible_simple_key();
    allow_simple_key_ = false;
    // The name loop ends at the padding NUL at the latest. The token records the name as an offset
    // and a length in buffer_.
    const std::size_t offset = pos_ + 1;
    std::size_t end = offset;
    for (char c = buffer_[end]; (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
         c = buffer_[++end]) {
    }
    if (end == offset) throw Unsupported{};
    char next = buffer_[end];
    // A NUL is caught by is_blank_or_end before strchr, which would otherwise match the string's
    // terminator.
    if (!is_blank_or_end(next) && std::strchr("?:,]}%@`", next) == nullptr) throw Unsupported{};
    Token &token = push(type);
    token.offset = offset;
    token.length = end - offset;
    pos_ = end;
}

// A tag in the `!!suffix` shorthand, its suffix read as PyYAML reads a tag URI. Verbatim tags,
// other handles, `%` escapes and the non-specific `!` are left to PyYAML.
void Scanner::fetch_tag() {
    save_possible_simple_key();
    allow_simple_key_ = false;
    if (at(1) != '!') throw Unsupported{};
    const std::size_t offset = pos_ + 2;
    static constexpr std::string_view URI_MARKS = "-;/?:@&=+$,_.!~*'()[]";
    std::size_t end = offset;
    for (char c = buffer_[end]; (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c != '\0' && URI_MARKS.find(c) != std::string_view::npos);
         c = buffer_[++end]) {
    }
    // A tag ends at a space or a line break; a tab or a `%` escape there is PyYAML's to report or read.
    char next = buffer_[end];
    // An empty suffix, as in "!! x", throws as well.
    if (end == offset || (next != '\0' && next != ' ' && next != '\n')) throw Unsupported{};
    Token &token = push(TokenType::tag);
    token.offset = offset;
    token.length = end - offset;
    pos_ = end;
}

// A non-indicator always starts a plain scalar. '-', and outside brackets '?' and ':', do so only
// before a non-blank, so "-1" and ":x" are plain in block context.
bool Scanner::check_plain() const {
    char c = at(0);
    if (!INDICATOR[static_cast<unsigned char>(c)]) return true;
    return !is_blank_or_end(at(1)) && (c == '-' || (!flow_level_ && (c == '?' || c == ':')));
}

// ---------------------------------------------------------------------------------------------
// Scanners

void Scanner::scan_to_next_token() {
    // A UTF-8 byte order mark at the very start of the text is passed over.
    if (pos_ == 0 && std::memcmp(buffer_.data(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
    for (;;) {
        while (at(0) == ' ') ++pos_;
        if (at(0) == '#')
            while (!is_break_or_end(at(0))) ++pos_;
        if (!scan_line_break()) return;
        // In block context, each line break lets the next token be a simple key again.
        if (!flow_level_) allow_simple_key_ = true;
    }
}

void Scanner::scan_block_scalar(Token &token, bool folded) {
    token.style = folded ? ScalarStyle::folded : ScalarStyle::literal;
    begin_owned(token);
    std::string &out = owned_;
    ++pos_;

    // Header: chomping and indentation indicators in either order, then a comment or nothing.
    int chomping = 0;  // -1 strip, 0 clip, +1 keep
    long increment = 0;
    auto read_chomping = [&] {
        if (at(0) == '+' || at(0) == '-') {
            chomping = at(0) == '+' ? 1 : -1;
            ++pos_;
            return true;
        }
        return false;
    };
    auto read_increment = [&] {
        if (at(0) >= '0' && at(0) <= '9') {
            if (at(0) == '0') throw Unsupported{};
            increment = at(0) - '0';
            ++pos_;
            return true;
        }
        return false;
    };
    // Each indicator is read at most once, in either order, so "|+2" and "|2+" are the same
    // header.
    if (read_chomping()) read_increment();
    else if (read_increment()) read_chomping();
    if (!(at(0) == '\0' || at(0) == ' ' || at(0) == '\n')) throw Unsupported{};
    while (at(0) == ' ') ++pos_;
    if (at(0) == '#')
        while (!is_break_or_end(at(0))) ++pos_;
    if (!is_break_or_end(at(0))) throw Unsupported{};
    scan_line_break();

    // The content sits at least one column past the parent indent and never at column 0.
    long min_indent = std::max(indent_ + 1, 1L);
    long indent;
    std::size_t breaks = 0;
    // Without an indentation indicator, the content's indent is the deepest column reached across
    // leading empty lines and the first line's spaces. "|" followed by "  a" at top level gives 2.
    if (increment == 0) {
        long max_indent = 0;
        while (at(0) == ' ' || at(0) == '\n') {
            if (at(0) == '\n') {
                ++breaks;
                scan_line_break();
            } else {
                ++pos_;
                max_indent = std::max(max_indent, column());
            }
        }
        indent = std::max(min_indent, max_indent);
    } else {
        // An indicator counts from the parent: at indent_ 0, "|2" gives min_indent 1 and indent 2.
        indent = min_indent + increment - 1;
        breaks = scan_block_scalar_breaks(indent);
    }

    bool line_break = false;
    // Only lines at exactly `indent` are content. Spaces beyond that column stay in the text,
    // since the break helper skips indentation only up to it.
    while (column() == indent && at(0) != '\0') {
        out.append(breaks, '\n');
        bool leading_non_space = at(0) != ' ' && at(0) != '\t';
        std::size_t start = pos_;
        while (!is_break_or_end(at(0))) ++pos_;
        out.append(buffer_, start, pos_ - start);
        line_break = scan_line_break();
        breaks = scan_block_scalar_breaks(indent);
        if (!(column() == indent && at(0) != '\0')) break;
        // Folding joins two lines that start non-blank: a single break becomes a space, and when
        // empty lines lie between, only their breaks remain, added at the next line. Lines that
        // start with a blank keep their break.
        if (folded && line_break && leading_non_space && at(0) != ' ' && at(0) != '\t') {
            if (breaks == 0) out.push_back(' ');
        } else if (line_break) {
            out.push_back('\n');
        }
    }
    // Clip and keep add the last line's break, keep also adds the trailing empty lines, and strip
    // adds neither. For "a" followed by one empty line: strip gives "a", clip gives "a\n", keep
    // gives "a\n\n".
    if (chomping >= 0 && line_break) out.push_back('\n');
    if (chomping > 0) out.append(breaks, '\n');
    end_owned(token);
}

// Skips indentation up to `indent` on each line and counts the breaks, so empty lines reach the
// caller as a count.
std::size_t Scanner::scan_block_scalar_breaks(long indent) {
    std::size_t breaks = 0;
    while (at(0) == ' ' && column() < indent) ++pos_;
    while (at(0) == '\n') {
        ++breaks;
        scan_line_break();
        while (at(0) == ' ' && column() < indent) ++pos_;
    }
    return breaks;
}

void Scanner::scan_flow_scalar(Token &token, bool double_quoted) {
    token.style = double_quoted ? ScalarStyle::double_quoted : ScalarStyle::single_quoted;
    begin_owned(token);
    char quote = at(0);
    ++pos_;
    scan_flow_scalar_non_spaces(double_quoted);
    while (at(0) != quote) {
        scan_flow_scalar_spaces();
        scan_flow_scalar_non_spaces(double_quoted);
    }
    ++pos_;
    end_owned(token);
}

void Scanner::scan_flow_scalar_non_spaces(bool double_quoted) {
    std::string &out = owned_;
    for (;;) {
        std::size_t start = pos_;
        // Ordinary characters are copied in runs. The loop stops at a quote, a backslash, a blank,
        // a break or the end.
        for (char c = at(0); !(c == '\'' || c == '"' || c == '\\' || is_blank_or_end(c)); c = at(0)) ++pos_;
        out.append(buffer_, start, pos_ - start);
        char c = at(0);
        if (!double_quoted && c == '\'' && at(1) == '\'') {
            out.push_back('\'');
            pos_ += 2;
        } else if ((double_quoted && c == '\'') || (!double_quoted && (c == '"' || c == '\\'))) {
            out.push_back(c);
            ++pos_;
        } else if (double_quoted && c == '\\') {
            ++pos_;
            c = at(0);
            // A non-negative result is the code point of a one-letter escape.
            const long named = yaml::unescape_named(static_cast<unsigned char>(c));
            if (named >= 0) {
                yaml::append_utf8(out, static_cast<Py_UCS4>(named));
                ++pos_;
            } else if (const int digits = yaml::hex_escape_digits(static_cast<unsigned char>(c))) {
                ++pos_;
                std::uint32_t code = 0;
                for (int k = 0; k < digits; ++k) {
                    int value = yaml::hex_digit_value(static_cast<unsigned char>(at(k)));
                    if (value < 0) throw Unsupported{};
                    code = code * 16 + static_cast<std::uint32_t>(value);
                }
                // Lone surrogates make a str that UTF-8 cannot carry; past U+10FFFF PyYAML fails.
                if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) throw Unsupported{};
                yaml::append_utf8(out, code);
                pos_ += digits;
            } else if (c == '\n') {
                scan_line_break();
                out.append(scan_flow_scalar_breaks(), '\n');
            } else {
                throw Unsupported{};  // unknown escape character
            }
        } else {
            // A blank, a break, the end or the closing quote returns control to the caller.
            return;
        }
    }
}

void Scanner::scan_flow_scalar_spaces() {
    std::string &out = owned_;
    std::size_t start = pos_;
    while (at(0) == ' ' || at(0) == '\t') ++pos_;
    char c = at(0);
    if (c == '\0') throw Unsupported{};  // unexpected end of stream
    // Blanks before a line break are dropped; blanks elsewhere are kept as they are.
    if (c == '\n') {
        scan_line_break();
        std::size_t breaks = scan_flow_scalar_breaks();
        // The first break folds into a space when no empty line follows; otherwise only the
        // following lines' breaks remain. "a", an empty line, then "b" gives "a\nb".
        if (breaks == 0) out.push_back(' ');
        out.append(breaks, '\n');
    } else {
        out.append(buffer_, start, pos_ - start);
    }
}

std::size_t Scanner::scan_flow_scalar_breaks() {
    std::size_t breaks = 0;
    for (;;) {
        // A document marker at the start of a line inside quotes is left to PyYAML to report.
        if (at_document_separator()) throw Unsupported{};
        while (at(0) == ' ' || at(0) == '\t') ++pos_;
        if (!scan_line_break()) return breaks;
        ++breaks;
    }
}

void Scanner::scan_plain(Token &token) {
    // A single-chunk scalar stays a slice of buffer_, given by offset and length. Only a second
    // chunk makes the token hold text of its own.
    token.offset = pos_;
    // In block context, a continuation line must be indented past the parent's indent.
    long indent = indent_ + 1;
    std::string spaces;
    bool first_chunk = true;
    for (;;) {
        // A '#' that starts a chunk, after white space, begins a comment.
        if (at(0) == '#') break;
        const std::size_t length = flow_level_ ? flow_plain_chunk(buffer_.data() + pos_) : block_plain_chunk(buffer_.data() + pos_);
        if (length == 0) break;
        allow_simple_key_ = false;
        if (first_chunk) {
            token.offset = pos_;
            token.length = length;
            first_chunk = false;
        } else {
            // On the second chunk, the first chunk is copied in first; then the folded white space
            // and the new chunk are appended.
            if (!token.owned) {
                std::size_t first = token.offset;
                begin_owned(token);
                owned_.append(buffer_, first, token.length);
            }
            owned_ += spaces;
            owned_.append(buffer_, pos_, length);
            end_owned(token);
        }
        pos_ += length;
        spaces.clear();
        // Stops at a tab or a stop character right after a chunk (no white space read), at a
        // comment, at a dedent in block context, or at a document marker. "a b" followed by "  c"
        // on the next line reads as "a b c" at top level.
        if (!scan_plain_spaces(spaces) || spaces.empty() || at(0) == '#' || (!flow_level_ && column() < indent)) break;
    }
}

// Returns false where PyYAML's scan_plain_spaces returns None (a document separator follows).
bool Scanner::scan_plain_spaces(std::string &spaces) {
    std::size_t start = pos_;
    while (at(0) == ' ') ++pos_;
    // Only spaces count here; a tab leaves nothing read and ends the scalar.
    std::size_t whitespace = pos_ - start;
    if (at(0) == '\n') {
        scan_line_break();
        // After a line break inside a plain scalar, the next token may again be a simple key.
        allow_simple_key_ = true;
        if (at_document_separator()) return false;
        std::size_t breaks = 0;
        while (at(0) == ' ' || at(0) == '\n') {
            if (at(0) == ' ') {
                ++pos_;
            } else {
                ++breaks;
                scan_line_break();
                if (at_document_separator()) return false;
            }
        }
        // One break folds to a space; with more, every break after the first is kept as a line
        // feed, so two empty lines between "a" and "b" give "a\n\nb".
        if (breaks == 0) spaces.push_back(' ');
        else spaces.append(breaks, '\n');
    } else if (whitespace) {
        spaces.append(whitespace, ' ');
    }
    return true;
}

}  // namespace morvane::yaml_load
