// Which YAML styles can write a scalar: PyYAML's scalar analysis, for allow_unicode=True.
#pragma once

#include "core/yaml/text.h"

namespace morvane::yaml {

/// What the analysis found, as flags in one word (returned in a register).
struct ScalarAnalysis {
    enum : unsigned {
        EMPTY = 1,
        MULTILINE = 2,
        FLOW_PLAIN = 4,      ///< allowed plain in flow context
        BLOCK_PLAIN = 8,     ///< allowed plain in block context
        SINGLE_QUOTED = 16,  ///< allowed single-quoted
        NEXT_LINE = 32,      ///< holds U+0085, which a single-quoted scalar would fold into a space on loading
        SINGLE_QUOTE = 64,   ///< holds a single quote (doubled when single-quoted)
    };
    unsigned flags;

    bool empty() const { return flags & EMPTY; }
    bool multiline() const { return flags & MULTILINE; }
    bool allow_flow_plain() const { return flags & FLOW_PLAIN; }
    bool allow_block_plain() const { return flags & BLOCK_PLAIN; }
    bool allow_single_quoted() const { return flags & SINGLE_QUOTED; }
    bool has_next_line() const { return flags & NEXT_LINE; }
    bool has_single_quote() const { return flags & SINGLE_QUOTE; }
};

template <typename Char>
ScalarAnalysis analyze_scalar(const Text<Char> &text);
/// The same for a text given as its UTF-8 bytes, read in one pass.
ScalarAnalysis analyze_scalar(const Utf8Text &text);

}  // namespace morvane::yaml
