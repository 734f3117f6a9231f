// The fill-in placeholders of blank examples: written by `get_blank_repr_for_field`, and found
// again by `check_yaml_file` in a file whose blanks were never filled in.
#pragma once

namespace morvane::blanks {

// One per scalar kind: the kind's placeholder, and what it asks for in the problem a check reports.
inline constexpr const char *BOOL = "____在此填写`true`或`false`____";
inline constexpr const char *INT = "____在此填写整数____";
inline constexpr const char *FLOAT = "____在此填写小数____";
inline constexpr const char *STR = "____在此填写字符串____";

struct Placeholder {
    const char *text;
    const char *request;
};
inline constexpr Placeholder PLACEHOLDERS[] = {
    {BOOL, "fill in `true` or `false` here"},
    {INT, "fill in an integer here"},
    {FLOAT, "fill in a decimal number here"},
    {STR, "fill in a string here"},
};

}  // namespace morvane::blanks
