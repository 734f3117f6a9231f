// Which YAML styles can write a scalar: indicators, line breaks, special characters and
// significant spaces decide, exactly as in PyYAML's Emitter.analyze_scalar. ASCII characters
// are classified through a table, as nearly every scalar is mostly ASCII.
#include "core/emit/scalar_analysis.h"

#include <array>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace morvane::yaml {

namespace {

enum : unsigned char {
    FIRST_INDICATOR = 1,  // an indicator at the start of a scalar: #,[]{}&*!|>'"%@`
    INNER_FLOW = 2,       // a flow indicator after the start: ,?[]{}:
    BLANK = 4,            // NUL, space, tab, CR or a line break
    SPECIAL = 8,          // not writable as it is (only double quotes can hold it)
    BREAK = 16,           // a line break
    PAIRED = 32,          // ':', '#', space or a line break: the neighbours matter
    QUOTE = 64,           // a single quote
};

constexpr bool is_writable_unicode(unsigned ch) {
    return (ch == 0x85 || (ch >= 0xA0 && ch <= 0xD7FF) || (ch >= 0xE000 && ch <= 0xFFFD) ||
            (ch >= 0x10000 && ch < 0x10FFFF)) && ch != 0xFEFF;
}

constexpr std::array<unsigned char, 256> make_latin1_classes() {
    std::array<unsigned char, 256> classes{};
    for (unsigned c = 0; c < 256; ++c)
        if (!(c == '\n' || (c >= 0x20 && c <= 0x7E)) && !is_writable_unicode(c)) classes[c] |= SPECIAL;
    for (char c : std::string_view("#,[]{}&*!|>'\"%@`")) classes[static_cast<unsigned char>(c)] |= FIRST_INDICATOR;
    for (char c : std::string_view(",?[]{}:")) classes[static_cast<unsigned char>(c)] |= INNER_FLOW;
    for (char c : std::string_view(" \t\r\n")) classes[static_cast<unsigned char>(c)] |= BLANK;
    classes[0] |= BLANK;
    classes['\n'] |= BREAK | PAIRED;
    classes[0x85] |= BLANK | BREAK | PAIRED;
    classes[':'] |= PAIRED;
    classes['#'] |= PAIRED;
    classes[' '] |= PAIRED;
    classes['\''] |= QUOTE;
    return classes;
}

constexpr std::array<unsigned char, 256> LATIN1_CLASSES = make_latin1_classes();

/// The bytes of a run that the analysis may pass over: those of characters without a class, and
/// spaces. Inside a run a space matters only next to a line break, a '#' or a ':', which all stop
/// the run and are judged with their neighbours; a space at either end is judged as the first or
/// the last character.
struct QuietBytes {
    std::array<bool, 256> quiet;  ///< exactly the bytes passed over
    bool utf8;                    ///< the bytes are UTF-8, else Latin-1 code units
};

/// Latin-1: ASCII and Latin-1 characters without a class, and spaces. In UTF-8, the bytes beyond
/// ASCII are continuation bytes and the lead bytes whose characters are all written as they are
/// and are no line break (two-byte: U+00C0..U+07FF; three-byte: U+0800..U+1FFF and U+3000..U+CFFF).
constexpr QuietBytes make_quiet_bytes(bool utf8) {
    QuietBytes bytes{{}, utf8};
    for (unsigned c = 0; c < (utf8 ? 0x80u : 0x100u); ++c) bytes.quiet[c] = LATIN1_CLASSES[c] == 0 || c == ' ';
    if (utf8) {
        for (unsigned c = 0x80; c < 0xC0; ++c) bytes.quiet[c] = true;
        for (unsigned c = 0xC3; c < 0xE2; ++c) bytes.quiet[c] = true;
        for (unsigned c = 0xE3; c < 0xED; ++c) bytes.quiet[c] = true;
    }
    return bytes;
}

constexpr QuietBytes QUIET_LATIN1 = make_quiet_bytes(false);
constexpr QuietBytes QUIET_UTF8 = make_quiet_bytes(true);

#ifdef __SSE2__
/// Bytes of `block` in [low, high], as a byte mask.
inline __m128i in_range(__m128i block, unsigned char low, unsigned char high) {
    const __m128i offset = _mm_sub_epi8(block, _mm_set1_epi8(static_cast<char>(low)));
    return _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(static_cast<char>(high - low))), offset);
}
#endif

/// Where the run of quiet bytes from `p` ends. Sixteen bytes at a time, a block stops at a byte of
/// a few wide ranges that hold every byte that is not quiet (and some that are); from there the
/// bytes are looked up one at a time.
const unsigned char *skip_bytes(const unsigned char *p, const unsigned char *end, const QuietBytes &bytes) {
#ifdef __SSE2__
    while (end - p >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        // Controls, the indicators and DEL among ASCII.
        __m128i stops = _mm_or_si128(in_range(block, 0x00, 0x1F), in_range(block, 0x21, 0x2C));
        stops = _mm_or_si128(stops, _mm_or_si128(in_range(block, 0x3A, 0x40), in_range(block, 0x5B, 0x5D)));
        stops = _mm_or_si128(stops, _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('`')), in_range(block, 0x7B, 0x7F)));
        if (bytes.utf8) {
            stops = _mm_or_si128(stops, _mm_or_si128(in_range(block, 0xC0, 0xC2), _mm_cmpeq_epi8(block, _mm_set1_epi8(static_cast<char>(0xE2)))));
            stops = _mm_or_si128(stops, in_range(block, 0xED, 0xFF));
        } else {
            stops = _mm_or_si128(stops, in_range(block, 0x80, 0xFF));
        }
        const auto stop_bits = static_cast<unsigned>(_mm_movemask_epi8(stops));
        if (stop_bits) {
            p += __builtin_ctz(stop_bits);
            break;
        }
        p += 16;
    }
#endif
    while (p < end && bytes.quiet[*p]) ++p;
    return p;
}

inline unsigned char classify(Py_UCS4 ch) {
    if (ch < 256) return LATIN1_CLASSES[ch];
    if (ch == 0x2028 || ch == 0x2029) return BLANK | BREAK | PAIRED;
    return is_writable_unicode(ch) ? 0 : SPECIAL;
}

constexpr Py_UCS4 END = 0xFFFFFFFF;

/// The code points of a Text<Char>, one after the other, then END.
template <typename Char>
struct CodeUnits {
    const Char *at, *end;
    Py_UCS4 next() { return at < end ? static_cast<Py_UCS4>(*at++) : END; }
    /// Reads on past the characters that change nothing inside a run (see QuietBytes) from the
    /// next one; when there are two or more, gives the last two and returns true.
    bool skip_quiet(Py_UCS4 &before_last, Py_UCS4 &last) {
        if (end - at < 2) return false;
        const Char *p = at;
        if constexpr (sizeof(Char) == 1) {
            p = skip_bytes(p, end, QUIET_LATIN1);
        } else {
            while (p < end && (classify(*p) == 0 || *p == ' ')) ++p;
        }
        if (p - at < 2) return false;
        before_last = p[-2];
        last = p[-1];
        at = p;
        return true;
    }
};

/// The code points of UTF-8 found well-formed, one after the other, then END, as the analysis sees
/// them: ASCII bytes stand for themselves, the others are decoded where their class may matter.
struct Utf8CodePoints {
    static constexpr Py_UCS4 WRITABLE = 0x3000;
    const unsigned char *at, *end;
    Py_UCS4 next() {
        if (at >= end) return END;
        const unsigned char lead = *at;
        if (lead < 0x80) return *at++;
        // The characters of these leads are all written as they are and are no line break: each
        // analyses as U+3000 does (two-byte: U+0100..U+07FF; three-byte: U+0800..U+1FFF and
        // U+3000..U+CFFF; U+2000..U+2FFF holds the line and paragraph separators).
        if (lead >= 0xC4 && lead < 0xE0) {
            at += 2;
            return WRITABLE;
        }
        if ((lead >= 0xE0 && lead < 0xE2) || (lead >= 0xE3 && lead < 0xED)) {
            at += 3;
            return WRITABLE;
        }
        Py_UCS4 ch = 0;
        at += decode_valid_utf8(at, ch);
        return ch;
    }
    /// As CodeUnits::skip_quiet, by bytes: the first byte that stops the run starts a character
    /// (continuation bytes never stop it).
    bool skip_quiet(Py_UCS4 &before_last, Py_UCS4 &last) {
        if (end - at < 2) return false;
        const unsigned char *p = skip_bytes(at, end, QUIET_UTF8);
        const unsigned char *last_start = p;
        do --last_start; while (last_start > at && is_utf8_continuation(*last_start));
        if (last_start <= at) return false;
        const unsigned char *before_start = last_start;
        do --before_start; while (before_start > at && is_utf8_continuation(*before_start));
        before_last = *before_start < 0x80 ? *before_start : WRITABLE;
        last = *last_start < 0x80 ? *last_start : WRITABLE;
        at = p;
        return true;
    }
};

/// The analysis over a text read once, front to back: each character is judged with the one
/// before it and the one after it.
template <typename Source>
ScalarAnalysis analyze(Source source) {
    const Py_UCS4 first = source.next();
    if (first == END) return ScalarAnalysis{ScalarAnalysis::EMPTY | ScalarAnalysis::BLOCK_PLAIN | ScalarAnalysis::SINGLE_QUOTED};
    Py_UCS4 current = source.next();
    Py_UCS4 following = current == END ? END : source.next();

    bool block_indicators = false, flow_indicators = false;
    bool break_space = false, space_break = false;
    // The first character: leading indicators.
    if ((first == '-' || first == '.') && current == first && following == first)  // "---" or "..."
        block_indicators = flow_indicators = true;
    const unsigned char first_class = classify(first);
    const bool second_is_blank = current == END || (classify(current) & BLANK);
    if (first_class & FIRST_INDICATOR) flow_indicators = block_indicators = true;
    if (first == '?' || first == ':') {
        flow_indicators = true;
        if (second_is_blank) block_indicators = true;
    }
    if (first == '-' && second_is_blank) flow_indicators = block_indicators = true;

    // The other characters: most have no class at all, so only the union of classes is kept
    // for them; characters whose neighbours matter are looked at in their context.
    unsigned char seen = first_class;
    unsigned char inner = 0;
    bool has_next_line = first == 0x85;
    Py_UCS4 previous = first, last = first;
    while (current != END) {
        const Py_UCS4 ch = current;
        const unsigned char cls = classify(ch);
        // A run of quiet characters (most of a text) changes nothing but who the neighbours are:
        // it is passed over up to its last character.
        if (cls == 0 && following != END && classify(following) == 0 && source.skip_quiet(previous, current)) {
            last = previous;
            following = source.next();
            continue;
        }
        inner |= cls;
        if (cls & PAIRED) {
            if (ch == ':') {
                if (following == END || (classify(following) & BLANK)) block_indicators = true;
            } else if (ch == '#') {
                if (classify(previous) & BLANK) flow_indicators = block_indicators = true;
            } else if (ch == ' ') {
                if (is_yaml_break(previous)) break_space = true;
            } else {  // a line break
                has_next_line = has_next_line || ch == 0x85;
                if (previous == ' ') space_break = true;
            }
        }
        previous = last = ch;
        current = following;
        if (current != END) following = source.next();
    }
    seen |= inner;
    if (inner & INNER_FLOW) flow_indicators = true;

    const bool leading_space = first == ' ', leading_break = is_yaml_break(first);
    const bool trailing_space = last == ' ', trailing_break = is_yaml_break(last);
    const bool line_breaks = (seen & BREAK) != 0;
    const bool special_characters = (seen & SPECIAL) != 0;

    bool flow_plain = true, block_plain = true, single_quoted = true;
    if (leading_space || leading_break || trailing_space || trailing_break) flow_plain = block_plain = false;
    if (break_space || space_break || special_characters) flow_plain = block_plain = single_quoted = false;
    if (line_breaks) flow_plain = block_plain = false;
    if (flow_indicators) flow_plain = false;
    if (block_indicators) block_plain = false;
    return ScalarAnalysis{(line_breaks ? ScalarAnalysis::MULTILINE : 0u) | (flow_plain ? ScalarAnalysis::FLOW_PLAIN : 0u) |
                          (block_plain ? ScalarAnalysis::BLOCK_PLAIN : 0u) |
                          (single_quoted ? ScalarAnalysis::SINGLE_QUOTED : 0u) |
                          (has_next_line ? ScalarAnalysis::NEXT_LINE : 0u) |
                          ((seen & QUOTE) ? ScalarAnalysis::SINGLE_QUOTE : 0u)};
}

}  // namespace

template <typename Char>
ScalarAnalysis analyze_scalar(const Text<Char> &text) {
    return analyze(CodeUnits<Char>{text.data, text.data + text.size});
}

ScalarAnalysis analyze_scalar(const Utf8Text &text) {
    const auto *begin = reinterpret_cast<const unsigned char *>(text.data);
    return analyze(Utf8CodePoints{begin, begin + text.size});
}

template ScalarAnalysis analyze_scalar(const Text<Py_UCS1> &);
template ScalarAnalysis analyze_scalar(const Text<Py_UCS2> &);
template ScalarAnalysis analyze_scalar(const Text<Py_UCS4> &);

}  // namespace morvane::yaml
