// Comment text helpers, written against the interpreter's own str methods so that
// Unicode whitespace and line boundaries are exactly the interpreter's.
#include "core/comment_text.h"

namespace morvane {

py::str convert_text_to_comment(py::handle comment_text, py::handle indent, py::handle indent_level) {
    py::object stripped = comment_text.attr("strip")();
    if (!truthy(stripped)) return py::str("");
    // Negative levels count as zero: level -2 with indent 4 gives no prefix, while level 2 with
    // indent 4 gives eight spaces.
    py::object level = py::module_::import("builtins").attr("max")(0, indent_level);
    py::object prefix = py::str(" ") * (level * py::reinterpret_borrow<py::object>(indent));
    py::list lines;
    // The whole text is stripped before splitting on "\n", so only inner lines can be blank, and
    // each becomes a bare "# " after the prefix.
    for (py::handle line : stripped.attr("split")("\n")) lines.append(prefix + py::str("# ") + line.attr("strip")());
    return py::str("\n").attr("join")(lines);
}

py::str remove_intent_of_text(py::handle text) {
    py::list kept;
    for (py::handle line : text.attr("splitlines")("keepends"_a = false))
        if (truthy(line.attr("strip")())) kept.append(line);
    // With zero or one non-blank line, the text is only stripped.
    if (kept.size() <= 1) return text.attr("strip")();
    // The first kept line is never blank, so a match always exists; its column is cut from every
    // kept line.
    py::object match = py::module_::import("re").attr("search")("\\S", kept[0]);
    py::object start = match.attr("start")();
    py::list cut;
    for (py::handle line : kept) {
        py::object rest = line[py::slice(start, py::none(), py::none())];
        // Lines that this cut leaves empty are dropped.
        if (truthy(rest)) cut.append(rest);
    }
    return py::str("\n").attr("join")(cut).attr("strip")();
}

}  // namespace morvane
