// Which YAML styles can write a scalar: PyYAML's scalar analysis, for allow_unicode=True.
#pragma once

#include "core/yaml_text.h"

namespace morvane::yaml {

struct ScalarAnalysis {
    bool empty = false;
    bool multiline = false;
    bool allow_flow_plain = true;
    bool allow_block_plain = true;
    bool allow_single_quoted = true;
    bool allow_double_quoted = true;
    bool allow_block = true;
    /// Holds U+0085, which a single-quoted scalar would fold into a space on loading.
    bool has_next_line = false;
    /// Holds a single quote (doubled when single-quoted).
    bool has_single_quote = false;
};

template <typename Char>
ScalarAnalysis analyze_scalar(const Text<Char> &text);

}  // namespace morvane::yaml
