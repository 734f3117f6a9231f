// YAML dumping with comments: model_dump_yaml, model_dump_mock_yaml and _add_comment_in_yaml.
//
// The text is emitted once, straight from pydantic's JSON text (model_json.h); the comment walk
// (comment_walk.h) then places the comment blocks in it.
#include "modules/node/node.h"

#include "core/comments/commented_document.h"
#include "core/comments/layout_scanner.h"
#include "core/emit/emitter.h"
#include "core/emit/json_to_yaml.h"
#include "core/yaml/py_text.h"
#include "core/yaml/pyyaml_setup.h"
#include "modules/node/comment_walk.h"
#include "modules/node/model_json.h"

#include <iterator>

namespace morvane::node {

namespace {

using yaml::YamlDocument;

/// A keyword-only flag that both dump methods pass on to `model_dump_json` unchanged.
struct SerializationFlag {
    // Both the keyword-only parameter name and the keyword passed on to model_dump_json.
    const char *name;
    bool default_value;
    const char *doc;  ///< its line in the docstrings' "Args:" list
};

// The order here sets the parameter order and the order of the docstring lines; `warnings` is the
// only flag that defaults to true.
constexpr SerializationFlag SERIALIZATION_FLAGS[] = {
    {"by_alias", false, "- by_alias: Whether to write the fields under their aliases."},
    {"exclude_unset", false, "- exclude_unset: Whether to leave out the fields that were not set."},
    {"exclude_defaults", false, "- exclude_defaults: Whether to leave out the fields that hold their default."},
    {"exclude_none", false, "- exclude_none: Whether to leave out the fields whose value is None."},
    {"round_trip", false, "- round_trip: Whether to dump in a form that validates back to the same model."},
    {"warnings", true, "- warnings: Whether to show serialization warnings."},
};

/// The docstring of a dump method: its summary, the "Args:" list of its own parameters followed by
/// the serialization flags, and its "Returns:" line.
std::string dump_method_doc(std::string_view summary, std::initializer_list<std::string_view> own_args,
                            std::string_view returns) {
    // The result is laid out as summary, blank line, "Args:", own arguments, flag lines, blank
    // line, "Returns:", return line. For example, model_dump_mock_yaml gets 2 own lines plus 6
    // flag lines.
    std::vector<std::string_view> lines{summary, "", "Args:"};
    lines.insert(lines.end(), own_args);
    for (const SerializationFlag &flag : SERIALIZATION_FLAGS) lines.emplace_back(flag.doc);
    lines.insert(lines.end(), {"", "Returns:", returns});
    return indented_doc(lines);
}

/// `yaml.safe_dump(json.loads(json_text), ...)` with the arguments of model_dump_yaml.
py::object dump_with_pyyaml(const py::object &json_text, const py::object &indent) {
    // sort_keys=False keeps the field order of the JSON, allow_unicode=True writes non-ASCII
    // characters as they are, and default_flow_style=False forces block style.
    py::object dictionary = py::module_::import("json").attr("loads")(json_text);
    return py::module_::import("yaml").attr("safe_dump")(dictionary, "indent"_a = indent, "sort_keys"_a = false,
                                                         "allow_unicode"_a = true, "default_flow_style"_a = false);
}

/// Declares the serialization flags as parameters.
void serialization_flags(FunctionBuilder &builder) {
    // Each flag is declared keyword-only with a bool annotation and its default from the table.
    py::object boolean = builtin("bool");
    for (const SerializationFlag &flag : SERIALIZATION_FLAGS)
        builder.keyword_only(flag.name, boolean, py::bool_(flag.default_value));
}

/// Adds the serialization flags of a call to the keyword arguments passed on.
void pass_serialization_flags(const Args &a, py::dict &keywords) {
    // The names are interned once, on first use, at the same indices as SERIALIZATION_FLAGS, so
    // names[i] is the key for flag i.
    static PyObject *const *const names = [] {
        auto *made = new PyObject *[std::size(SERIALIZATION_FLAGS)];
        for (size_t i = 0; i < std::size(SERIALIZATION_FLAGS); ++i) made[i] = interned_name(SERIALIZATION_FLAGS[i].name);
        return made;
    }();
    // PyDict_SetItem replaces a key that is already present. A failure is raised as the pending
    // Python error.
    for (size_t i = 0; i < std::size(SERIALIZATION_FLAGS); ++i)
        if (PyDict_SetItem(keywords.ptr(), names[i], a[SERIALIZATION_FLAGS[i].name].ptr()) < 0) throw py::error_already_set();
}

}  // namespace

py::object make_model_dump_yaml(const py::module_ &m) {
    // include and exclude are annotated List[str] and default to None.
    py::object list_of_str = m.attr("List")[builtin("str")];
    py::object boolean = builtin("bool");
    return method("model_dump_yaml")
        .doc(dump_method_doc("Dump the model instance to yaml.",
                             {"- comment: Whether to add the documentation of the models as comments.",
                              "- indent: The number of spaces per indentation level.",
                              "- include: The fields to include, as `model_dump_json` takes them.",
                              "- exclude: The fields to exclude, as `model_dump_json` takes them."},
                             "- The yaml string."))
        .param("self")
        .keyword_only("comment", boolean, py::bool_(false))
        .keyword_only("indent", builtin("int"), py::int_(2))
        .keyword_only("include", list_of_str, py::none())
        .keyword_only("exclude", list_of_str, py::none())
        .apply(serialization_flags)
        .returns(builtin("str"))
        .body([](const Args &a) -> py::object {
            const py::object &self = a["self"], &comment = a["comment"];
            const yaml::IndentOption indent = yaml::IndentOption::read(a["indent"]);
            yaml::EmittedYaml emitted;
            {
                static PyObject *const include_name = interned_name("include");
                static PyObject *const exclude_name = interned_name("exclude");
                py::dict options;
                // include and exclude are always passed, even as None, and then the six flags are
                // added, which gives 8 keywords for model_json.
                if (PyDict_SetItem(options.ptr(), include_name, a["include"].ptr()) < 0 ||
                    PyDict_SetItem(options.ptr(), exclude_name, a["exclude"].ptr()) < 0)
                    throw py::error_already_set();
                pass_serialization_flags(a, options);
                py::object json_text = model_json(self, options);
                // With PyYAML's setup untouched, the emitter writes YAML straight from the JSON
                // text. Otherwise PyYAML's dumper writes it, so any representers the application
                // registered take effect.
                if (pyyaml::setup_is_pristine()) {
                    emitted = yaml::emit_yaml_from_json(json_text, indent);
                } else {
                    // An application's own PyYAML setup: its dumper writes the text, whose layout is then read.
                    py::object text = dump_with_pyyaml(decoded_json(json_text), indent.given);
                    if (!truthy(comment)) return text;
                    // The PyYAML text is scanned for its layout so that the comment walk can place
                    // blocks in it, just as it does in emitted text.
                    emitted = yaml::scan_yaml_layout(yaml::utf8_of(text));
                    emitted.indent = indent.emitter_indent();
                }
            }  // the JSON text goes before the result is built: the two are never held at once
            // Without comments, the emitted text is returned as a str and the comment walk is
            // never run.
            if (!truthy(comment)) return yaml::str_of(emitted.text);

            return commented_dump(self, std::move(emitted), indent).render_last(true);
        })
        .build();
}

// Here `comment` defaults to true, unlike model_dump_yaml.
py::object make_model_dump_mock_yaml(const py::module_ &) {
    py::object boolean = builtin("bool");
    return method("model_dump_mock_yaml")
        .doc(dump_method_doc("Mock a model instance and dump it to yaml.",
                             {"- comment: Whether to add the documentation of the models as comments.",
                              "- indent: The number of spaces per indentation level."},
                             "- The yaml string of a mocked model instance."))
        .param("cls")
        .keyword_only("comment", boolean, py::bool_(true))
        .keyword_only("indent", builtin("int"), py::int_(2))
        .apply(serialization_flags)
        .returns(builtin("str"))
        .body([](const Args &a) -> py::object {
            // The instance comes from the class's mock, and model_dump_yaml is looked up on it, so
            // a subclass override of either is the one called.
            py::object instance = a["cls"].attr("mock")();
            // comment, indent and the six flags are forwarded; include and exclude are not, so
            // they stay None.
            py::dict options("comment"_a = a["comment"], "indent"_a = a["indent"]);
            pass_serialization_flags(a, options);
            return call_with_keywords(instance.attr("model_dump_yaml"), options);
        })
        .build();
}

py::object make_add_comment_in_yaml(const py::module_ &m) {
    return method("_add_comment_in_yaml")
        .doc(indented_doc({"Add comments to a YAML string based on the fields of the ConfigNode.", "", "Args:",
                           "- yaml_text: The whole yaml text to add the comments to.",
                           "- intent: The number of spaces per indentation level.",
                           "- base_traces: The keys that lead from the document root to this node.", "",
                           "Returns:", "- The yaml text with the comments of this node and its sub-nodes."}))
        .param("self")
        .param("yaml_text", builtin("str"))
        .param("intent", builtin("int"))
        .param("base_traces", m.attr("List")[builtin("str")], py::none())
        .returns(builtin("str"))
        .body([](const Args &a) -> py::object {
            const py::object &self = a["self"], &yaml_text = a["yaml_text"], &intent = a["intent"], &base_traces = a["base_traces"];
            // The given text is taken as it stands, and add_comments_below places this node's
            // comment blocks at the position reached through base_traces, with `intent` as the
            // indentation step.
            YamlDocument document = YamlDocument::verbatim(yaml::utf8_of(yaml_text));
            add_comments_below(self, base_traces, document, intent);
            return document.render(false);
        })
        .build();
}

}  // namespace morvane::node
