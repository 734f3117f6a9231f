// Which YAML styles can write a scalar: indicators, line breaks, special characters and
// significant spaces decide, exactly as in PyYAML's Emitter.analyze_scalar. ASCII characters
// are classified through a table, as nearly every scalar is mostly ASCII.
#include "core/emit/scalar_analysis.h"

#include <array>
#include <string_view>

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

inline unsigned char classify(Py_UCS4 ch) {
    if (ch < 256) return LATIN1_CLASSES[ch];
    if (ch == 0x2028 || ch == 0x2029) return BLANK | BREAK | PAIRED;
    return is_writable_unicode(ch) ? 0 : SPECIAL;
}

template <typename Char>
bool starts_with(const Text<Char> &text, const char *prefix) {
    Py_ssize_t i = 0;
    for (; prefix[i]; ++i)
        if (i >= text.size || text[i] != static_cast<unsigned char>(prefix[i])) return false;
    return true;
}

}  // namespace

template <typename Char>
ScalarAnalysis analyze_scalar(const Text<Char> &text) {
    const Py_ssize_t n = text.size;
    if (n == 0) return ScalarAnalysis{ScalarAnalysis::EMPTY | ScalarAnalysis::BLOCK_PLAIN | ScalarAnalysis::SINGLE_QUOTED};

    bool block_indicators = false, flow_indicators = false;
    bool break_space = false, space_break = false;
    // The first character: leading indicators.
    const Py_UCS4 first = text[0];
    if ((first == '-' && starts_with(text, "---")) || (first == '.' && starts_with(text, "...")))
        block_indicators = flow_indicators = true;
    const unsigned char first_class = classify(first);
    const bool second_is_blank = n == 1 || (classify(text[1]) & BLANK);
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
    for (Py_ssize_t index = 1; index < n; ++index) {
        const Py_UCS4 ch = text[index];
        const unsigned char cls = classify(ch);
        inner |= cls;
        if (!(cls & PAIRED)) continue;
        const Py_UCS4 previous = text[index - 1];
        if (ch == ':') {
            if (index + 1 == n || (classify(text[index + 1]) & BLANK)) block_indicators = true;
        } else if (ch == '#') {
            if (classify(previous) & BLANK) flow_indicators = block_indicators = true;
        } else if (ch == ' ') {
            if (is_yaml_break(previous)) break_space = true;
        } else if (previous == ' ') {  // a line break after a space
            space_break = true;
        }
    }
    seen |= inner;
    if (inner & INNER_FLOW) flow_indicators = true;

    const Py_UCS4 last = text[n - 1];
    const bool leading_space = first == ' ', leading_break = is_yaml_break(first);
    const bool trailing_space = last == ' ', trailing_break = is_yaml_break(last);
    const bool line_breaks = (seen & BREAK) != 0;
    const bool special_characters = (seen & SPECIAL) != 0;
    bool has_next_line = false;
    if (line_breaks)
        for (Py_ssize_t index = 0; index < n && !has_next_line; ++index) has_next_line = text[index] == 0x85;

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

template ScalarAnalysis analyze_scalar(const Text<Py_UCS1> &);
template ScalarAnalysis analyze_scalar(const Text<Py_UCS2> &);
template ScalarAnalysis analyze_scalar(const Text<Py_UCS4> &);

}  // namespace morvane::yaml
