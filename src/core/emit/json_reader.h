// JSON text read as a stream of values, each with what json.loads would make of it.
#pragma once

#include "core/yaml/escapes.h"
#include "core/yaml/text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace morvane::json {

enum class Kind : std::uint8_t {
    null, false_value, true_value,
    integer,  ///< digits as written, with an optional minus sign
    real,     ///< a number with a fraction or an exponent: a float for json.loads
    infinity, negative_infinity, not_a_number,
    string,
};

/// Where the characters of a string are.
enum class Storage : std::uint8_t {
    text,     ///< in the JSON text itself
    narrow,   ///< copied one byte a character: ASCII from a text of wider characters
    decoded,  ///< decoded from a string with escapes
    utf8,     ///< in a UTF-8 text, as its bytes: a string without escapes that is not all ASCII
};

/// A scalar just read. The characters of a string stay where they are until the reader reads on.
struct Scalar {
    Kind kind;
    Storage storage = Storage::text;
    std::size_t begin = 0;  ///< offset of a number or string in the text; of a string in its storage
    std::size_t size = 0;   ///< characters of a string (bytes in utf8 storage); characters of a number's text
    std::size_t characters = 0;  ///< utf8 storage: the string's characters
};

enum class Outcome : std::uint8_t {
    read,          ///< the whole text was read and handed on
    refused,       ///< a text that json.loads would refuse, or one nested deeper than allowed
    repeated_key,  ///< an object repeats a key: json.loads merges such members, which a stream cannot do
};

/// Reads the JSON text of one str, made of code units of type Char, exactly as json.loads with its
/// default settings reads it, and hands the values in order to a handler. With UTF8, the text is
/// UTF-8 bytes (Char is Py_UCS1), read as json.loads reads their strict decoding; bytes that do not
/// decode are refused.
///
///     handler.value(scalar)
///     handler.empty_sequence()   handler.begin_sequence()  handler.item()  handler.end_sequence()
///     handler.empty_mapping()    handler.begin_mapping()   handler.key(scalar, key_id)  handler.end_mapping()
///
/// item() comes before each array item and key() before each member's value. Equal keys have the
/// same id; ids count up from 0 in order of first appearance. The handler sees a prefix of the
/// document when the text is not read to its end.
template <typename Char, bool UTF8 = false>
class Reader {
    static_assert(!UTF8 || sizeof(Char) == 1, "UTF-8 text is read in bytes");

public:
    Reader(const Char *text, std::size_t size) : text_(text), size_(size) {
        // Room for what a usual document needs, so that its first keys and levels move nothing.
        frames_.reserve(16);
        undo_.reserve(64);
        keys_.reserve(32);
        key_chars_.reserve(256);
        known_.reserve(32);
        owner_.reserve(32);
    }

    template <typename Handler>
    Outcome read(Handler &handler, std::size_t max_depth);

    /// Calls `visit(yaml::Text<C>)` with the characters of a string just read, or, for a string of
    /// a UTF-8 text that holds characters beyond ASCII and no escape, `visit(yaml::Utf8Text)` with
    /// its bytes.
    template <typename Visit>
    decltype(auto) visit_string(const Scalar &string, Visit &&visit) const {
        if (string.storage == Storage::utf8)
            return visit(yaml::Utf8Text{reinterpret_cast<const char *>(text_ + string.begin), string.size, string.characters});
        return visit_key(string, visit);
    }

    /// Calls `visit(yaml::Text<C>)` with the characters of a key just read (keys are never kept
    /// as UTF-8: equal keys, escaped or not, have the same characters).
    template <typename Visit>
    decltype(auto) visit_key(const Scalar &string, Visit &&visit) const {
        const auto size = static_cast<Py_ssize_t>(string.size);
        switch (string.storage) {
            case Storage::narrow: return visit(yaml::Text<Py_UCS1>{narrow_.data(), size, true});
            case Storage::decoded: return visit(yaml::Text<Py_UCS4>{decoded_.data(), size, false});
            // A UTF-8 text keeps only its ASCII strings in place: the others are decoded.
            default: return visit(yaml::Text<Char>{text_ + string.begin, size, sizeof(Char) == 1 && (UTF8 || ascii_)});
        }
    }

    /// The ASCII text of a number just read.
    std::string_view number_text(const Scalar &number) {
        if constexpr (sizeof(Char) == 1) {
            return std::string_view(reinterpret_cast<const char *>(text_ + number.begin), number.size);
        } else {
            number_.resize(number.size);
            for (std::size_t i = 0; i < number.size; ++i) number_[i] = static_cast<char>(text_[number.begin + i]);
            return number_;
        }
    }

private:
    struct Frame {
        bool object;
        bool first;               ///< no member or item read yet
        std::uint32_t serial;     ///< objects: which object this is, to tell its keys
        std::size_t undo_begin;   ///< objects: its entries in undo_
        std::uint32_t last_key;   ///< objects: the id of the key read last, NO_ID before the first
        std::uint32_t under;      ///< the id of the key that the objects inside stand under; NO_ID at the top
    };
    /// What is known of a key by its id: where it stands raw (no escape; ASCII in a UTF-8 text) in
    /// a text of bytes, to be matched byte for byte where it is expected again, and which keys
    /// came after it.
    struct KnownKey {
        std::size_t begin;  ///< offset of its first occurrence in the text
        std::size_t size;
        bool raw;
        bool ascii;
        std::uint32_t after;        ///< the key read after it in an object last time
        std::uint32_t first_below;  ///< the first key of the last object found under it
    };
    struct Key {
        std::uint64_t hash;
        std::uint32_t id;
    };
    static constexpr std::uint32_t NO_ID = 0xFFFFFFFF;
    static constexpr std::uint64_t HASH_START = 1469598103934665603ull;  // FNV-1a
    static constexpr std::uint64_t HASH_FACTOR = 1099511628211ull;

    template <typename Handler>
    bool read_value(Handler &handler, std::size_t max_depth);
    template <typename Handler>
    bool read_word(const char *word, Kind kind, Handler &handler);
    template <typename Handler>
    bool read_number(Handler &handler);
    template <bool IS_KEY>
    bool read_string(Scalar &string, std::uint64_t &hash);
    bool read_escape();
    bool read_utf8_character();
    bool decode_run(std::size_t start, std::size_t end);
    bool checked_utf8(std::size_t start, std::size_t end, std::size_t &characters) const;
    std::uint32_t intern(const Scalar &key, std::uint64_t hash);
    /// Where the key expected at this point of `frame` is kept: the key that followed the same key
    /// last time, or for an object's first key, the first key of the last object found under the
    /// same key.
    std::uint32_t &expected_key(const Frame &frame) {
        if (frame.last_key != NO_ID) return known_[frame.last_key].after;
        return frame.under == NO_ID ? first_at_top_ : known_[frame.under].first_below;
    }
    std::uint32_t read_expected_key(Scalar &key, std::uint32_t expected);
    bool same_key(const Scalar &key, std::uint32_t id) const;
    /// Marks `id` as a key of the innermost object; false when it already is one.
    bool claim(std::uint32_t id);

    void skip_space() {
        while (at_ < size_ && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) ++at_;
    }
    static bool is_digit(Py_UCS4 ch) { return ch >= '0' && ch <= '9'; }
    /// memcmp for the few bytes of a key, eight at a time without a call into the C library.
    static bool same_bytes(const void *a, const void *b, std::size_t size) {
        const auto *x = static_cast<const unsigned char *>(a), *y = static_cast<const unsigned char *>(b);
        for (; size >= 8; size -= 8, x += 8, y += 8) {
            std::uint64_t u, v;
            std::memcpy(&u, x, 8);
            std::memcpy(&v, y, 8);
            if (u != v) return false;
        }
        for (; size > 0; --size)
            if (*x++ != *y++) return false;
        return true;
    }

    const Char *text_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool ascii_ = false;  // of the string just read from the text

    std::vector<Frame> frames_;
    std::uint32_t objects_ = 0;
    std::vector<Py_UCS1> narrow_;
    std::vector<Py_UCS4> decoded_;
    std::string number_;

    // Distinct keys: an open-addressing table over their characters, kept in key_chars_.
    std::vector<Key> table_;
    std::vector<std::pair<std::size_t, std::size_t>> keys_;  // offset and size in key_chars_, by id
    std::vector<Py_UCS4> key_chars_;
    // Objects of one kind repeat their keys in the same order (the items of a list of models): the
    // key expected next is compared byte for byte where it stands, without hashing or looking it up.
    std::vector<KnownKey> known_;  // by id
    std::uint32_t first_at_top_ = NO_ID;  // the first key of the last object that stands under no key
    std::vector<std::uint32_t> owner_;  // by id: the serial of the innermost open object holding it
    std::vector<std::pair<std::uint32_t, std::uint32_t>> undo_;  // (id, previous owner), to restore on closing
};

// ---- implementation ----------------------------------------------------------------------

template <typename Char, bool UTF8>
template <typename Handler>
Outcome Reader<Char, UTF8>::read(Handler &handler, std::size_t max_depth) {
    skip_space();
    if (!read_value(handler, max_depth)) return Outcome::refused;
    while (!frames_.empty()) {
        skip_space();
        if (at_ >= size_) return Outcome::refused;
        Frame &frame = frames_.back();
        const bool object = frame.object;
        if (frame.first) {
            frame.first = false;  // not empty: read_value looked
        } else {
            if (text_[at_] == (object ? '}' : ']')) {
                ++at_;
                if (object) {
                    for (std::size_t i = undo_.size(); i > frame.undo_begin; --i) owner_[undo_[i - 1].first] = undo_[i - 1].second;
                    undo_.resize(frame.undo_begin);
                }
                frames_.pop_back();
                if (object)
                    handler.end_mapping();
                else
                    handler.end_sequence();
                continue;
            }
            if (text_[at_] != ',') return Outcome::refused;
            ++at_;
            skip_space();
        }
        if (object) {
            if (at_ >= size_ || text_[at_] != '"') return Outcome::refused;
            Scalar key{Kind::string};
            std::uint32_t id = read_expected_key(key, expected_key(frame));
            if (id == NO_ID) {
                std::uint64_t hash = 0;
                if (!read_string<true>(key, hash)) return Outcome::refused;
                id = intern(key, hash);
            }
            if (!claim(id)) return Outcome::repeated_key;
            expected_key(frame) = id;
            frame.last_key = id;
            handler.key(key, id);
            skip_space();
            if (at_ >= size_ || text_[at_] != ':') return Outcome::refused;
            ++at_;
            skip_space();
        } else {
            handler.item();
        }
        if (!read_value(handler, max_depth)) return Outcome::refused;
    }
    skip_space();
    return at_ == size_ ? Outcome::read : Outcome::refused;
}

template <typename Char, bool UTF8>
template <typename Handler>
bool Reader<Char, UTF8>::read_value(Handler &handler, std::size_t max_depth) {
    if (at_ >= size_) return false;
    switch (text_[at_]) {
        case '"': {
            Scalar string{Kind::string};
            std::uint64_t hash = 0;
            if (!read_string<false>(string, hash)) return false;
            handler.value(string);
            return true;
        }
        case '[':
        case '{': {
            const bool object = text_[at_] == '{';
            ++at_;
            skip_space();
            if (at_ < size_ && text_[at_] == (object ? '}' : ']')) {
                ++at_;
                if (object)
                    handler.empty_mapping();
                else
                    handler.empty_sequence();
                return true;
            }
            if (frames_.size() >= max_depth) return false;
            // The objects inside take their expected first key from the key they stand under.
            std::uint32_t under = NO_ID;
            if (!frames_.empty()) under = frames_.back().object ? frames_.back().last_key : frames_.back().under;
            frames_.push_back(Frame{object, true, object ? ++objects_ : 0, undo_.size(), NO_ID, under});
            if (object)
                handler.begin_mapping();
            else
                handler.begin_sequence();
            return true;
        }
        case 't': return read_word("true", Kind::true_value, handler);
        case 'f': return read_word("false", Kind::false_value, handler);
        case 'n': return read_word("null", Kind::null, handler);
        case 'N': return read_word("NaN", Kind::not_a_number, handler);
        case 'I': return read_word("Infinity", Kind::infinity, handler);
        case '-':
            if (at_ + 1 < size_ && text_[at_ + 1] == 'I') return read_word("-Infinity", Kind::negative_infinity, handler);
            return read_number(handler);
        default: return read_number(handler);
    }
}

template <typename Char, bool UTF8>
template <typename Handler>
bool Reader<Char, UTF8>::read_word(const char *word, Kind kind, Handler &handler) {
    for (; *word; ++word, ++at_)
        if (at_ >= size_ || text_[at_] != static_cast<unsigned char>(*word)) return false;
    handler.value(Scalar{kind});
    return true;
}

/// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?, as json.loads matches it.
template <typename Char, bool UTF8>
template <typename Handler>
bool Reader<Char, UTF8>::read_number(Handler &handler) {
    const std::size_t start = at_;
    if (text_[at_] == '-') ++at_;
    if (at_ >= size_ || !is_digit(text_[at_])) return false;
    if (text_[at_++] != '0')
        while (at_ < size_ && is_digit(text_[at_])) ++at_;
    Kind kind = Kind::integer;
    if (at_ + 1 < size_ && text_[at_] == '.' && is_digit(text_[at_ + 1])) {
        kind = Kind::real;
        at_ += 2;
        while (at_ < size_ && is_digit(text_[at_])) ++at_;
    }
    if (at_ < size_ && (text_[at_] == 'e' || text_[at_] == 'E')) {
        std::size_t digits = at_ + 1;
        if (digits < size_ && (text_[digits] == '-' || text_[digits] == '+')) ++digits;
        if (digits < size_ && is_digit(text_[digits])) {
            kind = Kind::real;
            at_ = digits;
            while (at_ < size_ && is_digit(text_[at_])) ++at_;
        }
    }
    Scalar number{kind};
    number.begin = start;
    number.size = at_ - start;
    handler.value(number);
    return true;
}

template <typename Char, bool UTF8>
template <bool IS_KEY>
bool Reader<Char, UTF8>::read_string(Scalar &string, std::uint64_t &hash) {
    // Locals throughout: the stores through `narrow` could otherwise alias the members.
    const Char *const text = text_;
    const std::size_t size = size_, start = at_ + 1;  // after the opening quote
    std::size_t at = start;
    Py_UCS4 seen = 0;
    std::uint64_t running = HASH_START;
    // A text of wider characters: each character is also copied narrowed, used if all are ASCII.
    Py_UCS1 *narrow = nullptr;
    if constexpr (sizeof(Char) > 1) {
        if (narrow_.size() < size) narrow_.resize(size);
        narrow = narrow_.data();
    }
#ifdef __SSE2__
    if constexpr (sizeof(Char) == 1 && !IS_KEY) {
        // Sixteen bytes at a time up to the quote, an escape or a control character.
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
        int high = 0;
        while (size - at >= 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + at));
            const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                                               _mm_cmpeq_epi8(_mm_max_epu8(block, control), control));
            const int stop_bits = _mm_movemask_epi8(stops), high_bits = _mm_movemask_epi8(block);
            if (stop_bits != 0) {
                const int before = __builtin_ctz(static_cast<unsigned>(stop_bits));
                high |= high_bits & ((1 << before) - 1);
                at += static_cast<std::size_t>(before);
                break;
            }
            high |= high_bits;
            at += 16;
        }
        if (high) seen = 0x80;
    }
#endif
    for (; at < size; ++at) {
        const Char ch = text[at];
        if (ch == '"' || ch == '\\' || ch < 0x20) break;
        seen |= ch;
        if constexpr (IS_KEY) running = (running ^ ch) * HASH_FACTOR;
        if constexpr (sizeof(Char) > 1) *narrow++ = static_cast<Py_UCS1>(ch);
    }
    at_ = at;
    if (at >= size || text[at] < 0x20) return false;
    if (UTF8 && seen >= 0x80) {
        if (!IS_KEY && text[at] == '"') {  // a value without escapes stays UTF-8, for the writer to copy
            if (!checked_utf8(start, at, string.characters)) return false;
            string.storage = Storage::utf8;
            string.begin = start;
            string.size = at - start;
            ++at_;
            return true;
        }
        // Decoded, up to the quote or escape found (no byte of a multi-byte character is either).
        if (!decode_run(start, at)) return false;
    } else if (text[at] == '"') {
        string.begin = start;
        string.size = at - start;
        ascii_ = seen < 0x80;
        if (sizeof(Char) > 1 && ascii_) string.storage = Storage::narrow;
        hash = running;
        ++at_;
        return true;
    }

    // Escapes: the characters are decoded into a buffer of their own.
    if (!UTF8 || seen < 0x80) decoded_.assign(text + start, text + at);
    while (at_ < size_) {
        const Char ch = text_[at_];
        if (ch == '"') {
            string.storage = Storage::decoded;
            string.size = decoded_.size();
            if constexpr (IS_KEY) {
                running = HASH_START;
                for (Py_UCS4 unit : decoded_) running = (running ^ unit) * HASH_FACTOR;
            }
            hash = running;
            ++at_;
            return true;
        }
        if (ch == '\\') {
            if (!read_escape()) return false;
        } else if (UTF8 && ch >= 0x80) {
            if (!read_utf8_character()) return false;
        } else {
            if (ch < 0x20) return false;
            decoded_.push_back(ch);
            ++at_;
        }
    }
    return false;
}

/// One escape at the backslash. A high surrogate escape directly followed by a low surrogate
/// escape makes one character; any other surrogate stays alone, as json.loads reads them.
template <typename Char, bool UTF8>
bool Reader<Char, UTF8>::read_escape() {
    if (at_ + 1 >= size_) return false;
    auto hex4 = [&](std::size_t at) -> long {
        long value = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const int digit = yaml::hex_digit_value(text_[i]);
            if (digit < 0) return -1;
            value = (value << 4) | digit;
        }
        return value;
    };
    Py_UCS4 ch = 0;
    switch (text_[at_ + 1]) {
        case '"': ch = '"'; break;
        case '\\': ch = '\\'; break;
        case '/': ch = '/'; break;
        case 'b': ch = '\b'; break;
        case 'f': ch = '\f'; break;
        case 'n': ch = '\n'; break;
        case 'r': ch = '\r'; break;
        case 't': ch = '\t'; break;
        case 'u': {
            if (at_ + 6 >= size_) return false;
            long unit = hex4(at_ + 2);
            if (unit < 0) return false;
            at_ += 6;
            if (unit >= 0xD800 && unit <= 0xDBFF && at_ + 6 < size_ && text_[at_] == '\\' && text_[at_ + 1] == 'u') {
                long low = hex4(at_ + 2);
                if (low < 0) return false;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    unit = 0x10000 + (((unit - 0xD800) << 10) | (low - 0xDC00));
                    at_ += 6;
                }
            }
            decoded_.push_back(static_cast<Py_UCS4>(unit));
            return true;
        }
        default: return false;
    }
    decoded_.push_back(ch);
    at_ += 2;
    return true;
}

/// One multi-byte character of a UTF-8 text, decoded onto decoded_.
template <typename Char, bool UTF8>
bool Reader<Char, UTF8>::read_utf8_character() {
    if constexpr (UTF8) {
        Py_UCS4 ch = 0;
        const int length = yaml::decode_utf8_strict(text_ + at_, text_ + size_, ch);
        if (length == 0) return false;
        decoded_.push_back(ch);
        at_ += static_cast<std::size_t>(length);
        return true;
    }
    return false;
}

/// The characters of the UTF-8 bytes [start, end), which hold no escape, into decoded_ in place
/// of what it held.
template <typename Char, bool UTF8>
bool Reader<Char, UTF8>::decode_run(std::size_t start, std::size_t end) {
    if constexpr (UTF8) {
        decoded_.resize(end - start);
        Py_UCS4 *out = decoded_.data();
        const Char *at = text_ + start, *const stop = text_ + end;
        while (at < stop) {
            if (*at < 0x80) {
                *out++ = *at++;
                continue;
            }
            const int length = yaml::decode_utf8_strict(at, stop, *out++);
            if (length == 0) return false;
            at += length;
        }
        decoded_.resize(static_cast<std::size_t>(out - decoded_.data()));
        return true;
    }
    return false;
}

/// True when the bytes [start, end) are UTF-8 as a strict decoder takes it; counts their characters.
template <typename Char, bool UTF8>
bool Reader<Char, UTF8>::checked_utf8(std::size_t start, std::size_t end, std::size_t &characters) const {
    if constexpr (UTF8) {
        const Char *at = text_ + start, *const stop = text_ + end;
        std::size_t continuations = 0;
        while (at < stop) {
            // ASCII eight bytes at a time.
            while (stop - at >= 8) {
                std::uint64_t word;
                std::memcpy(&word, at, sizeof(word));
                if (word & 0x8080808080808080ULL) break;
                at += 8;
            }
            if (at >= stop) break;
            if (*at < 0x80) {
                ++at;
                continue;
            }
            // A run of characters beyond ASCII (a word of a script), without looking for ASCII words.
            do {
                const int length = yaml::strict_utf8_length(at, stop);
                if (length == 0) return false;
                at += length;
                continuations += static_cast<std::size_t>(length - 1);
            } while (at < stop && *at >= 0x80);
        }
        characters = end - start - continuations;
        return true;
    }
    return false;
}

template <typename Char, bool UTF8>
std::uint32_t Reader<Char, UTF8>::intern(const Scalar &key, std::uint64_t hash) {
    if (table_.empty()) table_.assign(64, Key{0, NO_ID});
    std::size_t mask = table_.size() - 1;
    std::size_t slot = static_cast<std::size_t>(hash ^ (hash >> 29)) & mask;
    for (; table_[slot].id != NO_ID; slot = (slot + 1) & mask)
        if (table_[slot].hash == hash && same_key(key, table_[slot].id)) return table_[slot].id;

    const auto id = static_cast<std::uint32_t>(keys_.size());
    keys_.emplace_back(key_chars_.size(), key.size);
    visit_key(key, [&](const auto &text) { key_chars_.insert(key_chars_.end(), text.data, text.data + text.size); });
    known_.push_back(KnownKey{key.begin, key.size, sizeof(Char) == 1 && key.storage == Storage::text, ascii_, NO_ID, NO_ID});
    owner_.push_back(0);
    table_[slot] = Key{hash, id};
    if (keys_.size() * 2 > table_.size()) {  // grow, placing the keys again
        std::vector<Key> old(table_.size() * 2, Key{0, NO_ID});
        old.swap(table_);
        mask = table_.size() - 1;
        for (const Key &entry : old) {
            if (entry.id == NO_ID) continue;
            std::size_t at = static_cast<std::size_t>(entry.hash ^ (entry.hash >> 29)) & mask;
            while (table_[at].id != NO_ID) at = (at + 1) & mask;
            table_[at] = entry;
        }
    }
    return id;
}

/// The key at the opening quote at_ when it is, byte for byte, the key `expected` as it stood raw
/// before: the same characters, so the same id. NO_ID otherwise, with nothing read.
template <typename Char, bool UTF8>
std::uint32_t Reader<Char, UTF8>::read_expected_key(Scalar &key, std::uint32_t expected) {
    if (expected == NO_ID) return NO_ID;
    const KnownKey &known = known_[expected];
    const std::size_t start = at_ + 1;
    if (!known.raw || size_ - start <= known.size || text_[start + known.size] != '"' ||
        !same_bytes(text_ + start, text_ + known.begin, known.size * sizeof(Char)))
        return NO_ID;
    key.storage = Storage::text;
    key.begin = start;
    key.size = known.size;
    ascii_ = known.ascii;
    at_ = start + known.size + 1;
    return expected;
}

template <typename Char, bool UTF8>
bool Reader<Char, UTF8>::same_key(const Scalar &key, std::uint32_t id) const {
    const auto [offset, size] = keys_[id];
    if (size != key.size) return false;
    const Py_UCS4 *known = key_chars_.data() + offset;
    return visit_key(key, [&](const auto &text) {
        for (Py_ssize_t i = 0; i < text.size; ++i)
            if (static_cast<Py_UCS4>(text.data[i]) != known[i]) return false;
        return true;
    });
}

template <typename Char, bool UTF8>
bool Reader<Char, UTF8>::claim(std::uint32_t id) {
    const std::uint32_t serial = frames_.back().serial;
    if (owner_[id] == serial) return false;
    undo_.emplace_back(id, owner_[id]);
    owner_[id] = serial;
    return true;
}

}  // namespace morvane::json
