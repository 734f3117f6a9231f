// The model's shape: which field, item or key a path step names, and what the field asks for.
#include "modules/layers/layers.h"

#include <algorithm>
#include <cctype>

namespace morvane::layers {
namespace {

struct Typing {
    py::object get_origin, get_args, annotated, base_model, mapping, sequence, none_type;
    py::tuple secret_types;
    py::object union_type, new_union_type;
};

/// The typing names the walk compares with, looked up where the walk starts (no process-wide copies).
Typing typing_names() {
    Typing names;
    {
        Typing *t = &names;
        py::module_ typing = py::module_::import("typing");
        t->get_origin = typing.attr("get_origin");
        t->get_args = typing.attr("get_args");
        t->annotated = typing.attr("Annotated");
        t->base_model = import_from("pydantic", "BaseModel");
        py::module_ abc = py::module_::import("collections.abc");
        t->mapping = abc.attr("Mapping");
        t->sequence = abc.attr("Sequence");
        t->none_type = py::type::of(py::none());
        py::module_ pydantic = py::module_::import("pydantic");
        py::list secrets;
        for (const char *name : {"SecretStr", "SecretBytes", "Secret"})
            if (py::hasattr(pydantic, name)) secrets.append(pydantic.attr(name));
        t->secret_types = py::tuple(secrets);
        py::module_ types = py::module_::import("types");
        t->union_type = import_from("typing", "Union");
        t->new_union_type = py::getattr(types, "UnionType", py::none());
    }
    return names;
}

bool is_subclass(py::handle cls, py::handle base) {
    if (!PyType_Check(cls.ptr())) return false;
    int result = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

/// The members of an annotation: Annotated unwrapped (its metadata added to `metadata`), unions
/// split, None left out.
void members(const Typing &t, py::handle annotation, std::vector<py::object> &out, py::list *metadata, int depth = 0) {
    if (annotation.is_none() || depth > 20) return;
    py::object origin = t.get_origin(annotation);
    if (origin.is(t.annotated)) {
        py::tuple args = t.get_args(annotation);
        if (metadata)
            for (std::size_t i = 1; i < args.size(); ++i) metadata->append(args[i]);
        members(t, args[0], out, metadata, depth + 1);
        return;
    }
    bool is_union = origin.is(t.union_type) || (!t.new_union_type.is_none() && origin.is(t.new_union_type));
    if (is_union) {
        for (py::handle member : t.get_args(annotation)) members(t, member, out, metadata, depth + 1);
        return;
    }
    if (annotation.is(t.none_type)) return;
    out.push_back(py::reinterpret_borrow<py::object>(annotation));
}

bool is_model(const Typing &t, py::handle cls) { return is_subclass(cls, t.base_model); }

std::string folded(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

/// A field's names as files may write them, the one written into the data first.
std::vector<std::string> field_names(py::handle name, py::handle info) {
    std::vector<std::string> names;
    py::object validation_alias = info.attr("validation_alias"), alias = info.attr("alias");
    if (PyUnicode_Check(validation_alias.ptr())) names.push_back(validation_alias.cast<std::string>());
    else if (py::hasattr(validation_alias, "choices"))
        for (py::handle choice : validation_alias.attr("choices"))
            if (PyUnicode_Check(choice.ptr())) names.push_back(choice.cast<std::string>());
    if (PyUnicode_Check(alias.ptr())) names.push_back(alias.cast<std::string>());
    names.push_back(name.cast<std::string>());
    return names;
}

Shape field_shape(py::handle info) {
    Shape shape;
    shape.annotation = info.attr("annotation");
    for (py::handle item : info.attr("metadata")) shape.metadata.append(item);
    return shape;
}

/// The shape of the items (`index` true) or values of a container annotation; false when it is none.
bool container_item(const Typing &t, py::handle annotation, bool index, Shape &out) {
    py::object origin = t.get_origin(annotation);
    if (origin.is_none()) {
        if (index ? is_subclass(annotation, py::type::of(py::list())) : is_subclass(annotation, py::type::of(py::dict()))) {
            out = Shape{};
            return true;
        }
        return false;
    }
    py::tuple args = t.get_args(annotation);
    if (!index && is_subclass(origin, t.mapping)) {
        out = Shape{};
        if (args.size() == 2) out.annotation = args[1];
        return true;
    }
    if (index && is_subclass(origin, t.sequence) && !is_subclass(origin, py::type::of(py::str("")))) {
        out = Shape{};
        if (args.size() >= 1 && !(args.size() == 2 && py::object(args[1]).is(py::ellipsis()))) {
            if (args.size() == 1 || !is_subclass(origin, py::type::of(py::tuple()))) out.annotation = args[0];
        } else if (args.size() == 2) {
            out.annotation = args[0];
        }
        return true;
    }
    if (index && (is_subclass(origin, py::type::of(py::set())) || is_subclass(origin, import_from("builtins", "frozenset")))) {
        out = Shape{};
        if (args.size() == 1) out.annotation = args[0];
        return true;
    }
    return false;
}

bool is_anything(py::handle annotation) {
    return annotation.is_none() || annotation.is(import_from("typing", "Any")) || annotation.is(import_from("builtins", "object"));
}

}  // namespace

Shape model_shape(py::handle model) {
    Shape shape;
    shape.annotation = py::reinterpret_borrow<py::object>(model);
    return shape;
}

Shape child_shape(const Shape &shape, py::handle key) {
    Typing t = typing_names();
    std::vector<py::object> found;
    members(t, shape.annotation, found, nullptr);
    bool index = PyLong_Check(key.ptr()) && !PyBool_Check(key.ptr());
    for (const py::object &member : found) {
        if (is_model(t, member)) {
            if (!PyUnicode_Check(key.ptr())) continue;
            std::string wanted = key.cast<std::string>();
            for (auto field : py::reinterpret_borrow<py::dict>(member.attr("model_fields"))) {
                std::vector<std::string> names = field_names(field.first, field.second);
                if (std::find(names.begin(), names.end(), wanted) != names.end()) return field_shape(field.second);
            }
            continue;
        }
        Shape item;
        if (container_item(t, member, index, item)) {
            std::vector<py::object> nested;
            py::list metadata;
            members(t, item.annotation, nested, &metadata);
            item.metadata = metadata;
            return item;
        }
    }
    return Shape{};
}

bool is_secret(const Shape &shape) {
    Typing t = typing_names();
    if (t.secret_types.empty()) return false;
    std::vector<py::object> found;
    members(t, shape.annotation, found, nullptr);
    for (const py::object &member : found) {
        if (is_subclass(member, t.secret_types)) return true;
        py::object origin = t.get_origin(member);
        if (!origin.is_none() && is_subclass(origin, t.secret_types)) return true;
    }
    return false;
}

py::object masked(py::handle value, const Shape &shape) {
    if (value.is_none()) return py::none();
    if (is_secret(shape)) return py::str(MASK);
    if (PyDict_Check(value.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) out[item.first] = masked(item.second, child_shape(shape, item.first));
        return out;
    }
    if (PyList_Check(value.ptr())) {
        py::list out;
        Py_ssize_t index = 0;
        for (py::handle item : value) out.append(masked(item, child_shape(shape, py::int_(index++))));
        return out;
    }
    return py::reinterpret_borrow<py::object>(value);
}

ListRule list_rule(const Shape &shape, std::string &key_field) {
    Typing t = typing_names();
    py::list metadata;
    for (py::handle item : shape.metadata) metadata.append(item);
    std::vector<py::object> found;
    members(t, shape.annotation, found, &metadata);
    for (py::handle marker : metadata) {
        if (py::isinstance<Append>(marker)) return ListRule::append;
        if (py::isinstance<MergeByKey>(marker)) {
            key_field = marker.cast<const MergeByKey &>().key;
            return ListRule::merge_by_key;
        }
    }
    return ListRule::replace;
}

Step resolve_segment(const Shape &shape, const std::string &segment, bool fold_case) {
    Typing t = typing_names();
    std::vector<py::object> found;
    members(t, shape.annotation, found, nullptr);
    Step step;
    if (found.empty() || std::any_of(found.begin(), found.end(), [](const py::object &m) { return is_anything(m); })) {
        step.kind = Step::key;
        step.data_key = py::str(fold_case ? folded(segment) : segment);
        return step;
    }
    bool digits = !segment.empty() && std::all_of(segment.begin(), segment.end(), [](unsigned char c) { return std::isdigit(c); });
    bool any_model = false;
    for (const py::object &member : found) {
        if (is_model(t, member)) {
            any_model = true;
            for (auto field : py::reinterpret_borrow<py::dict>(member.attr("model_fields"))) {
                std::vector<std::string> names = field_names(field.first, field.second);
                for (const std::string &name : names) {
                    if (fold_case ? folded(name) == folded(segment) : name == segment) {
                        step.kind = Step::key;
                        step.data_key = py::str(names.front());
                        step.shape = field_shape(field.second);
                        return step;
                    }
                }
            }
            continue;
        }
        Shape item;
        if (container_item(t, member, false, item)) {
            step.kind = Step::key;
            step.data_key = py::str(fold_case ? folded(segment) : segment);
            step.shape = child_shape(shape, step.data_key);
            return step;
        }
        if (digits && container_item(t, member, true, item)) {
            step.kind = Step::index;
            step.data_key = py::int_(std::stol(segment.substr(0, 18)));
            step.shape = child_shape(shape, step.data_key);
            return step;
        }
    }
    step.kind = any_model ? Step::unknown : Step::into_scalar;
    return step;
}

bool forbids_extra(const Shape &shape) {
    Typing t = typing_names();
    std::vector<py::object> found;
    members(t, shape.annotation, found, nullptr);
    for (const py::object &member : found) {
        if (!is_model(t, member)) continue;
        py::object config = member.attr("model_config");
        if (PyDict_Check(config.ptr())) {
            PyObject *extra = PyDict_GetItemString(config.ptr(), "extra");
            if (extra && PyUnicode_Check(extra) && PyUnicode_CompareWithASCIIString(extra, "forbid") == 0) return true;
        }
    }
    return false;
}

void field_paths(const Shape &shape, std::vector<std::vector<std::string>> &out, std::vector<std::string> &prefix,
                 int depth) {
    if (depth > 8) return;
    Typing t = typing_names();
    std::vector<py::object> found;
    members(t, shape.annotation, found, nullptr);
    for (const py::object &member : found) {
        if (!is_model(t, member)) continue;
        for (auto field : py::reinterpret_borrow<py::dict>(member.attr("model_fields"))) {
            prefix.push_back(field_names(field.first, field.second).front());
            out.push_back(prefix);
            field_paths(field_shape(field.second), out, prefix, depth + 1);
            prefix.pop_back();
        }
    }
}

std::string nearest(const std::string &name, const std::vector<std::string> &candidates) {
    py::list choices;
    for (const std::string &candidate : candidates) choices.append(candidate);
    py::list close = import_from("difflib", "get_close_matches")(name, choices, "n"_a = 1, "cutoff"_a = 0.6);
    return close.empty() ? std::string() : close[0].cast<std::string>();
}

}  // namespace morvane::layers
