// The style a string scalar is written in: PyYAML's choice, made in one place for the emitter and
// for the editor, which spells new values in a file.
#pragma once

#include "core/emit/scalar_analysis.h"

namespace morvane::yaml {

/// What decides how a string is written: worked out once for a text that repeats, such as a key.
struct StringFacts {
    ScalarAnalysis analysis;
    bool implicit;  ///< written plain, it would still read as a string
};

enum class StringStyle { plain, single_quoted, double_quoted };

/// Where a scalar stands, which the choice depends on.
enum class StringPlace {
    block,       ///< a value in a block collection, or a key written after "? "
    simple_key,  ///< a key written on its own line before its ':'
    flow,        ///< inside a flow collection
};

/// PyYAML's choose_string_style for a string; `requested` is the style asked for, where plain
/// stands for none (then plain is taken where the text allows it).
inline StringStyle choose_string_style(const StringFacts &facts, StringPlace place,
                                       StringStyle requested = StringStyle::plain) {
    const ScalarAnalysis &analysis = facts.analysis;
    const bool simple_key = place == StringPlace::simple_key;
    const bool plain_allowed = place == StringPlace::flow ? analysis.allow_flow_plain() : analysis.allow_block_plain();
    if (requested == StringStyle::plain && facts.implicit && !(simple_key && (analysis.empty() || analysis.multiline())) &&
        plain_allowed)
        return StringStyle::plain;
    if (requested != StringStyle::double_quoted && analysis.allow_single_quoted() && !(simple_key && analysis.multiline()))
        return analysis.has_next_line() ? StringStyle::double_quoted : StringStyle::single_quoted;
    return StringStyle::double_quoted;
}

/// Length of the tag "!!str" that PyYAML counts against the simple key limit of 128.
constexpr Py_ssize_t STR_TAG_LENGTH = 5;

/// PyYAML's check_simple_key for a string key of `characters` code points: a key that fails it
/// is written after "? ", its ':' on a line of its own.
inline bool fits_simple_key(Py_ssize_t characters, const StringFacts &facts) {
    return STR_TAG_LENGTH + characters < 128 && !facts.analysis.empty() && !facts.analysis.multiline();
}

}  // namespace morvane::yaml
