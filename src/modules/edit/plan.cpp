// What a save of the page's data would write: the page's own changes (from the data it started
// from to the data it holds) applied to the file as it is now, validated and rendered, but not
// written. Saving writes it; the preview shows it as a diff with the secrets masked.
#include "modules/edit/edit.h"

namespace morvane::edit {
namespace {

/// Validates as the model; refuses with the error records (no inputs: they may be secrets).
/// With the file's body, keys that YAML 1.1 read as other than text get the hint to quote them.
py::object validated(const py::object &model, py::handle data, const py::str *body = nullptr) {
    try {
        return model.attr("model_validate")(data);
    } catch (py::error_already_set &error) {
        if (!error.matches(import_from("pydantic", "ValidationError"))) throw;
        py::list errors = error.value().attr("errors")("include_url"_a = false, "include_context"_a = false);
        if (body) add_key_hints(model, *body, errors);
        for (py::handle record : errors) py::reinterpret_borrow<py::dict>(record).attr("pop")("input", py::none());
        throw Refusal{422, json_data(errors), py::dict()};
    }
}

std::string changed_text(const FileContent &content, const std::string &name) {
    return name + (content.exists ? " changed on disk" : " was removed") +
           " since this page loaded it; nothing was written. Reload it, or overwrite it with this page's changes.";
}

/// The diff of two texts as `diff -u` shows it, or "" when they are the same.
py::str unified_diff(const py::str &before, const py::str &after, const std::string &name) {
    py::list lines = import_from("difflib", "unified_diff")(before.attr("splitlines")(), after.attr("splitlines")(),
                                                             "fromfile"_a = name, "tofile"_a = name + " after Save",
                                                             "lineterm"_a = "");
    return py::str("\n").attr("join")(lines);
}

}  // namespace

bool file_keys_are_aliases(const py::object &model) {
    py::object by_alias = model.attr("model_config").attr("get")("validate_by_alias", true);
    return by_alias.is_none() || truthy(by_alias);
}

SavePlan plan_save(const py::object &state, const py::dict &payload) {
    py::object model = state.attr("model");
    py::str path = state.attr("path");
    std::string name = state.attr("name").cast<std::string>();
    if (!payload.contains("data") || !payload.contains("version") || !PyUnicode_Check(py::object(payload["version"]).ptr()))
        refuse(400, "A save needs the data and the version of the file it was loaded from.");
    py::object data = payload["data"];
    std::string loaded_version = payload["version"].cast<std::string>();
    bool force = payload.contains("force") && truthy(payload["force"]);
    py::object base = payload.contains("base") ? py::object(payload["base"]) : py::object(py::none());

    SavePlan plan;
    plan.content = read_file(path);
    const FileContent &content = plan.content;
    if (!force && loaded_version != content.version) {
        py::dict extra;
        extra["version"] = content.version;
        throw Refusal{409, py::str(changed_text(content, name)), extra};
    }
    std::string existing_text;
    Document doc;
    bool fresh = true;
    if (content.exists) {
        py::str text = decode_text(content, name);
        doc = parse_document(text, name);
        plan.original = doc.raw;
        fresh = doc.raw.is_none();
        existing_text = text.cast<std::string>();
    }
    if (fresh) {
        // A new (or empty) file gets the model's commented YAML, after any comments it had.
        py::object instance = validated(model, data);
        std::string generated =
            instance.attr("model_dump_yaml")("comment"_a = true, "by_alias"_a = file_keys_are_aliases(model)).cast<std::string>();
        if (generated.empty() || generated.back() != '\n') generated += '\n';
        size_t kept = existing_text.find_last_not_of(" \t\r\n");
        std::string lead = kept == std::string::npos ? "" : existing_text.substr(0, kept + 1) + "\n\n";
        doc = parse_document(py::str(lead + generated), name);
        base = json_data(doc.raw);
    } else if (base.is_none() || loaded_version == "missing") {
        // Without the data it started from (or when it started from no file at all), all of the
        // page's data is its change. Otherwise only what the page changed is applied, also when
        // overwriting a file that another writer changed meanwhile: their changes stay.
        base = shown_data(model, json_data(doc.raw), doc.body).data;
    }
    py::object expected;
    try {
        expected = apply_changes(doc, base, data);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        // Neither the exception's text (it may quote a value of the file) nor its name (it
        // tells the user nothing).
        refuse(422, name + " cannot take this change in place, so nothing was written.");
    }
    validated(model, expected, &doc.body);
    check_no_mask_written(model, expected, plan.original);
    plan.text = render(doc, expected);
    return plan;
}

py::dict preview_of(const py::object &state, const SavePlan &plan) {
    py::object model = state.attr("model");
    py::str path = state.attr("path");
    std::string name = state.attr("name").cast<std::string>();
    py::str before = plan.content.exists ? decode_text(plan.content, name) : py::str("");
    py::dict answer;
    answer["version"] = plan.content.version;
    answer["changed"] = !plan.content.exists || !same_data(plan.text.attr("encode")("utf-8"), plan.content.bytes);
    answer["read_only"] = plan.content.exists && read_only(path);
    answer["diff"] = py::none();
    answer["download"] = py::none();
    py::object old_spans = secret_spans(model, before), new_spans = secret_spans(model, plan.text);
    if (old_spans.is_none() || new_spans.is_none()) return answer;  // a secret could not be located
    py::dict old_values;
    py::list old_masks, new_masks, left_out;
    for (auto span : old_spans) {
        old_values[span[py::int_(2)]] = span[py::int_(3)];
        old_masks.append(MASK);
    }
    for (auto span : new_spans) {
        py::object path_key = span[py::int_(2)];
        bool kept = old_values.contains(path_key) && same_data(old_values[path_key], span[py::int_(3)]);
        new_masks.append(kept ? std::string(MASK) : std::string(MASK) + " (changed)");
        left_out.append("null");
    }
    answer["diff"] = unified_diff(replace_spans(before, old_spans, old_masks), replace_spans(plan.text, new_spans, new_masks), name);
    // A copy to keep or share: without the secrets, which read as null rather than as the mask.
    answer["download"] = replace_spans(plan.text, new_spans, left_out);
    answer["secrets_left_out"] = py::len(new_spans);
    return answer;
}

}  // namespace morvane::edit
