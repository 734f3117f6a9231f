// Implicit typing of plain YAML scalars, as PyYAML's safe loader resolves them: the one resolver
// that decides both which strings the emitter must quote and what the loader builds.
#pragma once

#include "core/yaml/text.h"

namespace morvane::yaml {

/// The tag that PyYAML's implicit resolvers give a plain scalar.
enum class ImplicitType : unsigned char {
    string,     ///< no resolver matches: a str
    null,       ///< `~`, `null`, `Null`, `NULL` or nothing
    boolean,    ///< yes/no, true/false, on/off in three spellings each
    integer,    ///< decimal, octal, binary, hexadecimal or sexagesimal, with `_` separators
    real,       ///< a float, including `.inf` and `.nan`
    timestamp,  ///< a date, or a date and time
    merge,      ///< `<<`
    value,      ///< `=`
    yaml,       ///< `!`, `&` or `*` alone
};

/// The type PyYAML resolves `text`, written as a plain scalar, to: the first of its resolvers for
/// the scalar's first character whose pattern matches the whole text.
template <typename Char>
ImplicitType resolve_plain(const Text<Char> &text);

/// True when `text` written plain would still be read as a string.
template <typename Char>
bool plain_reads_as_string(const Text<Char> &text) {
    return resolve_plain(text) == ImplicitType::string;
}

/// The value of a scalar that resolve_plain found to be a boolean.
template <typename Char>
bool boolean_value(const Text<Char> &text) {
    const Py_UCS4 first = text[0];
    return first == 'y' || first == 'Y' || first == 't' || first == 'T' || ((first == 'o' || first == 'O') && text.size == 2);
}

}  // namespace morvane::yaml
