// The model's shape: which field, item or key a path step names, and what the field asks for.
#include "modules/layers/layers.h"

#include "core/function/type_version.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <unordered_map>

namespace morvane::layers {

/// The typing names the walk compares with and what it read from the model's classes and
/// annotations, kept for one load (no process-wide copies).
struct ShapeContext {
    // One field of a model as read from its `model_fields`. `names` holds the validation alias (a
    // string, or the string choices of an alias with choices), then the alias, then the field's
    // own name. `folded` holds `folded()` of each name at the same index, so `resolve_segment` can
    // search either list. `data_key` is `names.front()`.
    struct Field {
        std::vector<std::string> names, folded;  // as files may write them, the data's own first
        py::str data_key;
        py::object annotation;
        py::list metadata;
    };
    // What `collect` finds in one annotation; `members_of` keeps one of these per annotation
    // object.
    struct Members {
        std::vector<py::object> members;  // Annotated unwrapped, unions split, None left out
        py::list metadata;                // the Annotated metadata met on the way
    };

    /// Reads the typing names on first use: a load that merges no lists and names no paths never does.
    void ready();
    /// `typing.get_origin(annotation)`; None for a plain class without asking.
    py::object origin_of(py::handle annotation) {
        // For a plain class this skips a Python call, and `typing.get_origin` would give None
        // anyway.
        if (PyType_Check(annotation.ptr())) return py::none();
        return get_origin(annotation);
    }
    // Read from `model_fields` and kept per model object; it is read again when the class's
    // version tag no longer matches.
    const std::vector<Field> &fields(py::handle model);
    const Members &members_of(py::handle annotation);
    bool is_model(py::handle cls);
    bool container_item(py::handle annotation, bool index, py::object &item);
    int traverse(visitproc visit, void *arg) const;

    /// The model's structure, read once while its core schema stays the same object.
    const validation::ModelStructure &structure();

    // Set by `model_shape` each time a shape is made for this context, and read by `structure()`.
    py::object model = py::none();
    // Filled once by `ready()`; callers that compare with them call `ready()` first.
    py::object get_origin, get_args, annotated, base_model, mapping, sequence, none_type, union_type, new_union_type,
        list_type, dict_type, str_type, tuple_type, set_type, frozenset_type, any_type, object_type, append_type,
        merge_by_key_type, bytes_type, literal_type, secret_generic, enum_type, int_type, float_type;
    /// The secret types that hold text (`SecretStr`, `SecretBytes`): a value for one is taken as written.
    py::tuple text_secret_types;

    /// Whether any list below the model is marked MergeByKey; read once while the model's class is unchanged.
    bool holds_keyed_lists(py::handle model);

private:
    // Depth-first search for a MergeByKey marker, with `models` listing the model classes already
    // entered.
    bool keyed_below(py::handle annotation, py::list metadata, std::vector<PyObject *> &models, int depth);
    // With `keyed_version_` at 0, the first call to `holds_keyed_lists` always computes, so the
    // initial `keyed_` is never returned as it stands.
    unsigned int keyed_version_ = 0;
    bool keyed_ = true;
    void collect(py::handle annotation, Members &out, int depth);
    bool ready_ = false;
    // Kept together with the identity of the core schema it was built from; see `structure()`.
    std::unique_ptr<validation::ModelStructure> structure_;
    py::object structure_schema_ = py::none();

    // One model's field list, tagged with the class version it was read at.
    struct FieldTable {
        py::object model;
        unsigned int version = 0;  // the class's version tag when it was read; 0: read again each time
        std::vector<Field> fields;
    };
    // Deques: a table handed out stays where it is while others are added.
    std::unordered_map<PyObject *, std::size_t> field_index_, member_index_;
    // The indexes are keyed by raw object pointers; each table entry holds its own reference to
    // the model or annotation, so that address cannot be reused by another object while the entry
    // exists.
    std::deque<FieldTable> field_tables_;
    std::deque<std::pair<py::object, Members>> member_tables_;
};

namespace {

// Anything that is not a class gives false before `PyObject_IsSubclass` is asked. An error from
// that check becomes a C++ exception.
bool is_subclass(py::handle cls, py::handle base) {
    if (!PyType_Check(cls.ptr())) return false;
    int result = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

/// Whether `member` takes text as it is: strings, constrained strings, string enums and literals, secrets of text.
bool takes_text(ShapeContext &c, py::handle member) {
    // A class takes text when it is a str or bytes subclass, or a subclass of one of the secret
    // types found. The bare generic `Secret` class itself is left out.
    if (PyType_Check(member.ptr()))
        return is_subclass(member, c.str_type) || is_subclass(member, c.bytes_type) ||
               (!c.text_secret_types.empty() && is_subclass(member, c.text_secret_types) && !member.is(c.secret_generic));
    py::object origin = c.origin_of(member);
    // A Literal takes text only when every value is a string: `Literal["a", "b"]` gives true,
    // `Literal["a", 1]` gives false.
    if (origin.is(c.literal_type)) {
        for (py::handle value : c.get_args(member))
            if (!PyUnicode_Check(value.ptr())) return false;
        return true;
    }
    // A parametrised generic secret is judged by its one argument. With any other number of
    // arguments it takes no text.
    if (!c.secret_generic.is_none() && origin.is(c.secret_generic)) {
        py::tuple args = c.get_args(member);
        return args.size() == 1 && takes_text(c, args[0]);
    }
    return false;
}

/// Whether `member` is read from one YAML flow value: a collection, a model or anything, and the
/// choices that pydantic compares without converting text (enums and literals of other values than text).
bool reads_yaml(ShapeContext &c, py::handle member) {
    // These take a whole YAML value: Any, object and any pydantic model.
    if (member.is(c.any_type) || member.is(c.object_type) || c.is_model(member)) return true;
    // An Enum that derives from none of str, int or float is compared as a YAML value. A str, int
    // or float Enum returns false here without reaching the later checks.
    if (is_subclass(member, c.enum_type))
        return !is_subclass(member, c.str_type) && !is_subclass(member, c.int_type) && !is_subclass(member, c.float_type);
    // A Literal holding any value that is not a string, such as `Literal[1, 2]`, needs the parsed
    // value. `Literal["a"]` gives false.
    if (c.origin_of(member).is(c.literal_type)) {
        for (py::handle value : c.get_args(member))
            if (!PyUnicode_Check(value.ptr())) return true;
        return false;
    }
    // Any mapping, sequence or set annotation also takes a whole YAML value.
    py::object item;
    return c.container_item(member, false, item) || c.container_item(member, true, item);
}

// The child shares its parent's context pointer, so every shape of one load uses the same caches.
Shape with_context(const Shape &parent, py::object annotation, py::list metadata) {
    Shape shape;
    shape.annotation = std::move(annotation);
    shape.metadata = std::move(metadata);
    shape.context = parent.context;
    return shape;
}

}  // namespace

// The flag is set before the imports, so this runs at most once per context.
void ShapeContext::ready() {
    if (ready_) return;
    ready_ = true;
    py::module_ typing = py::module_::import("typing"), builtins = py::module_::import("builtins");
    get_origin = typing.attr("get_origin");
    get_args = typing.attr("get_args");
    annotated = typing.attr("Annotated");
    union_type = typing.attr("Union");
    any_type = typing.attr("Any");
    // The `X | Y` union type, or None when the `types` module has no `UnionType`.
    new_union_type = py::getattr(py::module_::import("types"), "UnionType", py::none());
    base_model = import_from("pydantic", "BaseModel");
    py::module_ abc = py::module_::import("collections.abc");
    mapping = abc.attr("Mapping");
    sequence = abc.attr("Sequence");
    // `type(None)`, which `collect` leaves out of unions so that `Optional[X]` yields just X.
    none_type = py::type::of(py::none());
    for (auto [target, name] : {std::pair<py::object *, const char *>{&list_type, "list"}, {&dict_type, "dict"},
                                {&str_type, "str"}, {&tuple_type, "tuple"}, {&set_type, "set"},
                                {&frozenset_type, "frozenset"}, {&object_type, "object"}, {&bytes_type, "bytes"},
                                {&int_type, "int"}, {&float_type, "float"}})
        *target = builtins.attr(name);
    literal_type = typing.attr("Literal");
    enum_type = import_from("enum", "Enum");
    py::module_ pydantic = py::module_::import("pydantic");
    py::list secrets;
    // Only the names this pydantic provides are added, so `text_secret_types` may be empty. That
    // is why `takes_text` checks for that.
    for (const char *name : {"SecretStr", "SecretBytes", "Secret"})
        if (py::hasattr(pydantic, name)) secrets.append(pydantic.attr(name));
    text_secret_types = py::tuple(secrets);
    // None when pydantic has no `Secret`; `takes_text` checks for this before comparing origins.
    secret_generic = py::getattr(pydantic, "Secret", py::none());
    append_type = import_from("morvane.layers", "Append");
    merge_by_key_type = import_from("morvane.layers", "MergeByKey");
}

// Rebuilt on the first call, and again whenever `__pydantic_core_schema__` is a different object
// from the one last seen. A model without that attribute caches None and keeps reusing the
// structure.
const validation::ModelStructure &ShapeContext::structure() {
    py::object schema = py::getattr(model, "__pydantic_core_schema__", py::none());
    if (!structure_ || !structure_schema_.is(schema)) {
        structure_ = std::make_unique<validation::ModelStructure>(model);
        structure_schema_ = schema;
    }
    return *structure_;
}

bool ShapeContext::is_model(py::handle cls) {
    ready();
    return is_subclass(cls, base_model);
}

// Unwraps Annotated, gathering its metadata in the order met, and splits Union and `X | Y` into
// members, dropping NoneType. For example, `Optional[Annotated[list[int], m]]` gives members
// `[list[int]]` and metadata `[m]`. Depth past 20 stops the walk.
void ShapeContext::collect(py::handle annotation, Members &out, int depth) {
    if (annotation.is_none() || depth > 20) return;
    py::object origin = origin_of(annotation);
    if (origin.is(annotated)) {
        py::tuple args = get_args(annotation);
        for (std::size_t i = 1; i < args.size(); ++i) out.metadata.append(args[i]);
        collect(args[0], out, depth + 1);
        return;
    }
    if (origin.is(union_type) || (!new_union_type.is_none() && origin.is(new_union_type))) {
        for (py::handle member : get_args(annotation)) collect(member, out, depth + 1);
        return;
    }
    if (annotation.is(none_type)) return;
    out.members.push_back(py::reinterpret_borrow<py::object>(annotation));
}

// A cache hit returns without calling `ready()`; a hit implies an earlier miss already called it.
// The reference stays valid because the deque keeps existing elements in place.
const ShapeContext::Members &ShapeContext::members_of(py::handle annotation) {
    auto found = member_index_.find(annotation.ptr());
    if (found != member_index_.end()) return member_tables_[found->second].second;
    ready();
    Members members;
    collect(annotation, members, 0);
    member_tables_.emplace_back(py::reinterpret_borrow<py::object>(annotation), std::move(members));
    member_index_[annotation.ptr()] = member_tables_.size() - 1;
    return member_tables_.back().second;
}

// A cached table is used only when its tag is nonzero, `version_tag_valid` accepts the type, and
// `tp_version_tag` still equals the stored tag. Otherwise the fields are read again.
const std::vector<ShapeContext::Field> &ShapeContext::fields(py::handle model) {
    auto *type = reinterpret_cast<PyTypeObject *>(model.ptr());
    auto found = field_index_.find(model.ptr());
    if (found != field_index_.end()) {
        FieldTable &table = field_tables_[found->second];
        if (table.version && version_tag_valid(type) && type->tp_version_tag == table.version) return table.fields;
    }
    ready();
    std::vector<Field> fields;
    for (auto item : py::reinterpret_borrow<py::dict>(model.attr("model_fields"))) {
        py::handle info = item.second;
        Field field;
        // Only string choices are taken from an alias with choices; any other choice is skipped.
        py::object validation_alias = info.attr("validation_alias"), alias = info.attr("alias");
        if (PyUnicode_Check(validation_alias.ptr())) field.names.push_back(validation_alias.cast<std::string>());
        else if (py::hasattr(validation_alias, "choices"))
            for (py::handle choice : validation_alias.attr("choices"))
                if (PyUnicode_Check(choice.ptr())) field.names.push_back(choice.cast<std::string>());
        if (PyUnicode_Check(alias.ptr())) field.names.push_back(alias.cast<std::string>());
        field.names.push_back(item.first.cast<std::string>());
        for (const std::string &name : field.names) field.folded.push_back(folded(name));
        // The first name: for a field `cpu_count` with alias `cpus` and no validation alias,
        // `names` is `["cpus", "cpu_count"]` and `data_key` is `"cpus"`.
        field.data_key = py::str(field.names.front());
        field.annotation = info.attr("annotation");
        for (py::handle entry : info.attr("metadata")) field.metadata.append(entry);
        fields.push_back(std::move(field));
    }
    // An object that is not a class gets tag 0. Such a table fails the tag check on every call, so
    // it is read again each time.
    unsigned int version = PyType_Check(model.ptr()) ? assigned_version_tag(type) : 0;
    // A stale table is refilled in place, so its index in `field_index_` stays correct.
    if (found != field_index_.end()) {
        FieldTable &table = field_tables_[found->second];
        table.version = version;
        table.fields = std::move(fields);
        return table.fields;
    }
    field_tables_.push_back(FieldTable{py::reinterpret_borrow<py::object>(model), version, std::move(fields)});
    field_index_[model.ptr()] = field_tables_.size() - 1;
    return field_tables_.back().fields;
}

/// The annotation of the items (`index` true) or values of a container annotation (None: anything).
bool ShapeContext::container_item(py::handle annotation, bool index, py::object &item) {
    // `item` is reset first, so a true result with `item` still None means the items may be
    // anything.
    ready();
    item = py::none();
    py::object origin = origin_of(annotation);
    // A bare class counts when it subclasses list (items) or dict (values), with no item
    // annotation.
    if (origin.is_none()) return is_subclass(annotation, index ? list_type : dict_type);
    py::tuple args = get_args(annotation);
    // Values need a Mapping origin: `dict[str, int]` gives int, while a mapping without two
    // arguments leaves None.
    if (!index) {
        if (!is_subclass(origin, mapping)) return false;
        if (args.size() == 2) item = args[1];
        return true;
    }
    // `list[int]` and `tuple[int, ...]` give int. `tuple[int, str]` is still a sequence but leaves
    // the item as None. str is excluded although it is a Sequence.
    bool tuple = is_subclass(origin, tuple_type);
    if (is_subclass(origin, sequence) && !is_subclass(origin, str_type)) {
        if (tuple && args.size() == 2 && py::object(args[1]).is(py::ellipsis())) item = args[0];
        else if (!tuple && args.size() == 1) item = args[0];
        return true;
    }
    if (is_subclass(origin, set_type) || is_subclass(origin, frozenset_type)) {
        if (args.size() == 1) item = args[0];
        return true;
    }
    // Any other generic, such as Literal, is neither mapping nor sequence nor set.
    return false;
}

// Checks the given metadata, then the annotation's Annotated metadata, then each member. Models
// are entered once each, which stops recursive models from looping. Depth past 32 gives false.
bool ShapeContext::keyed_below(py::handle annotation, py::list metadata, std::vector<PyObject *> &models, int depth) {
    for (py::handle marker : metadata)
        if (is_instance(marker, merge_by_key_type)) return true;
    if (annotation.is_none() || depth > 32) return false;
    const Members &found = members_of(annotation);
    for (py::handle marker : found.metadata)
        if (is_instance(marker, merge_by_key_type)) return true;
    for (const py::object &member : found.members) {
        if (is_model(member)) {
            if (std::find(models.begin(), models.end(), member.ptr()) != models.end()) continue;
            models.push_back(member.ptr());
            for (const Field &field : fields(member))
                if (keyed_below(field.annotation, field.metadata, models, depth + 1)) return true;
            continue;
        }
        // A container's items, or the arguments of another generic type.
        py::object item;
        for (bool index : {false, true})
            if (container_item(member, index, item) && !item.is_none() && keyed_below(item, py::list(), models, depth + 1))
                return true;
        // Literal arguments are values, not annotations, so they are not searched.
        if (!PyType_Check(member.ptr()) && !origin_of(member).is(literal_type))
            for (py::handle argument : get_args(member))
                if (keyed_below(argument, py::list(), models, depth + 1)) return true;
    }
    return false;
}

// Keeps one answer, tagged with the class version. A tag of 0 (not a class, or no tag) makes every
// call search again.
bool ShapeContext::holds_keyed_lists(py::handle model) {
    ready();
    unsigned int version = PyType_Check(model.ptr()) ? assigned_version_tag(reinterpret_cast<PyTypeObject *>(model.ptr())) : 0;
    if (!version || version != keyed_version_) {
        std::vector<PyObject *> models;
        keyed_ = keyed_below(model, py::list(), models, 0);
        keyed_version_ = version;
    }
    return keyed_;
}

// A shape without a context or an annotation holds no keyed lists.
bool holds_keyed_lists(const Shape &shape) {
    return shape.context && !shape.annotation.is_none() && shape.context->holds_keyed_lists(shape.annotation);
}

// Reports every Python object the context holds to the garbage collector; `Py_VISIT` returns at
// once on a nonzero result.
int ShapeContext::traverse(visitproc visit, void *arg) const {
    for (const py::object *held : {&get_origin, &get_args, &annotated, &base_model, &mapping, &sequence, &none_type,
                                   &union_type, &new_union_type, &list_type, &dict_type, &str_type, &tuple_type,
                                   &set_type, &frozenset_type, &any_type, &object_type, &append_type, &merge_by_key_type,
                                   &bytes_type, &literal_type, &secret_generic, &enum_type, &int_type, &float_type})
        Py_VISIT(held->ptr());
    Py_VISIT(text_secret_types.ptr());
    Py_VISIT(model.ptr());
    Py_VISIT(structure_schema_.ptr());
    if (structure_)
        if (int failed = structure_->traverse(visit, arg)) return failed;
    for (const FieldTable &table : field_tables_) {
        Py_VISIT(table.model.ptr());
        for (const Field &field : table.fields) {
            Py_VISIT(field.data_key.ptr());
            Py_VISIT(field.annotation.ptr());
            Py_VISIT(field.metadata.ptr());
        }
    }
    for (const auto &[annotation, members] : member_tables_) {
        Py_VISIT(annotation.ptr());
        for (const py::object &member : members.members) Py_VISIT(member.ptr());
        Py_VISIT(members.metadata.ptr());
    }
    return 0;
}

int Shape::traverse(visitproc visit, void *arg) const {
    Py_VISIT(annotation.ptr());
    Py_VISIT(metadata.ptr());
    return context ? context->traverse(visit, arg) : 0;
}

// Contexts are found by model identity, with at most 32 kept. When full, the oldest entry is
// dropped; shapes still holding it keep it alive through the shared pointer.
std::shared_ptr<ShapeContext> ShapeCache::context_for(py::handle model) {
    for (auto &entry : entries_)
        if (entry.first.is(model)) return entry.second;
    constexpr std::size_t KEPT = 32;
    if (entries_.size() >= KEPT) entries_.erase(entries_.begin());
    entries_.emplace_back(py::reinterpret_borrow<py::object>(model), std::make_shared<ShapeContext>());
    return entries_.back().second;
}

int ShapeCache::traverse(visitproc visit, void *arg) const {
    for (const auto &entry : entries_) {
        Py_VISIT(entry.first.ptr());
        if (int failed = entry.second->traverse(visit, arg)) return failed;
    }
    return 0;
}

// The root shape's annotation is the model class itself. Without a cache, each call makes a fresh
// context, so nothing is shared between loads.
Shape model_shape(py::handle model, ShapeCache *cache) {
    Shape shape;
    shape.annotation = py::reinterpret_borrow<py::object>(model);
    shape.context = cache ? cache->context_for(model) : std::make_shared<ShapeContext>();
    shape.context->model = py::reinterpret_borrow<py::object>(model);
    return shape;
}

// The first union member that accepts `key` decides: a model field whose names include the key
// exactly (no folding), or a container's item or value annotation. With no match, the child has no
// annotation, and the later queries treat it as anything.
Shape child_shape(const Shape &shape, py::handle key) {
    if (!shape.context || shape.annotation.is_none()) return with_context(shape, py::none(), py::list());
    ShapeContext &c = *shape.context;
    // bool is an int subclass, so without this `True` would be read as index 1.
    bool index = PyLong_Check(key.ptr()) && !PyBool_Check(key.ptr());
    for (const py::object &member : c.members_of(shape.annotation).members) {
        if (c.is_model(member)) {
            if (!PyUnicode_Check(key.ptr())) continue;
            std::string wanted = key.cast<std::string>();
            for (const auto &field : c.fields(member))
                if (std::find(field.names.begin(), field.names.end(), wanted) != field.names.end())
                    return with_context(shape, field.annotation, field.metadata);
            continue;
        }
        py::object item;
        if (c.container_item(member, index, item)) return with_context(shape, item, py::list());
    }
    return with_context(shape, py::none(), py::list());
}

// Needs a shape with a context; the pointer is used without a check.
const validation::ModelStructure &model_structure(const Shape &shape) { return shape.context->structure(); }

bool may_hold_secret(const Shape &shape, py::handle path) {
    return shape.context && shape.context->structure().may_hold_secret_at(path);
}

// The field's own metadata is searched before the annotation's Annotated metadata, and the first
// Append or MergeByKey marker wins. `key_field` is written only for MergeByKey: a marker whose
// `key` is `"name"` sets it to `"name"`.
ListRule list_rule(const Shape &shape, std::string &key_field) {
    if (!shape.context) return ListRule::replace;
    ShapeContext &c = *shape.context;
    c.ready();
    std::vector<py::handle> markers;
    for (py::handle item : shape.metadata) markers.push_back(item);
    if (!shape.annotation.is_none())
        for (py::handle item : c.members_of(shape.annotation).metadata) markers.push_back(item);
    for (py::handle marker : markers) {
        if (is_instance(marker, c.append_type)) return ListRule::append;
        if (is_instance(marker, c.merge_by_key_type)) {
            key_field = py::str(marker.attr("key")).cast<std::string>();
            return ListRule::merge_by_key;
        }
    }
    return ListRule::replace;
}

// Maps one path segment to a step. With no known members, or Any or object among them, the segment
// is a plain key. Otherwise members are tried in order: model fields by name, mapping keys, then
// sequence indexes.
Step resolve_segment(const Shape &shape, const std::string &segment, bool fold_case) {
    Step step;
    step.shape = with_context(shape, py::none(), py::list());
    std::vector<py::object> found;
    if (shape.context && !shape.annotation.is_none()) found = shape.context->members_of(shape.annotation).members;
    // `any_type` and `object_type` must be loaded before the lambda compares with them. A missing
    // context always leaves `found` empty, so the lambda never runs without one.
    if (shape.context) shape.context->ready();
    auto anything = [&](const py::object &m) {
        return m.is(shape.context->any_type) || m.is(shape.context->object_type);
    };
    if (found.empty() || std::any_of(found.begin(), found.end(), anything)) {
        step.kind = Step::key;
        step.data_key = py::str(fold_case ? folded(segment) : segment);
        return step;
    }
    ShapeContext &c = *shape.context;
    // Only ASCII digits count, so `"-1"` and `""` are not indexes and give `not_index` for a
    // sequence.
    bool digits = !segment.empty() && std::all_of(segment.begin(), segment.end(), [](unsigned char ch) { return std::isdigit(ch); });
    std::string wanted = fold_case ? folded(segment) : segment;
    bool any_model = false;
    for (const py::object &member : found) {
        if (c.is_model(member)) {
            any_model = true;
            for (const auto &field : c.fields(member)) {
                const std::vector<std::string> &names = fold_case ? field.folded : field.names;
                if (std::find(names.begin(), names.end(), wanted) == names.end()) continue;
                step.kind = Step::key;
                step.field = true;
                step.data_key = field.data_key;
                step.shape = with_context(shape, field.annotation, field.metadata);
                return step;
            }
            continue;
        }
        py::object item;
        if (c.container_item(member, false, item)) {
            step.kind = Step::key;
            // The mapping key is the folded segment when `fold_case` is set.
            step.data_key = py::str(wanted);
            step.shape = with_context(shape, item, py::list());
            return step;
        }
        if (c.container_item(member, true, item)) {
            if (!digits) {
                step.kind = Step::not_index;
                return step;
            }
            step.kind = Step::index;
            step.data_key = index_of(segment);
            step.shape = with_context(shape, item, py::list());
            return step;
        }
    }
    // Without a field match, `unknown` means a model was among the members, so the name may still
    // be an extra field, as `find` checks. `into_scalar` means the path goes below a plain value.
    step.kind = any_model ? Step::unknown : Step::into_scalar;
    return step;
}

// The number is parsed at any size; `find` treats a value too large for `Py_ssize_t` as past any
// list's end.
py::int_ index_of(const std::string &digits) {
    PyObject *number = PyLong_FromString(digits.c_str(), nullptr, 10);
    if (!number) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(number);
}

// With no annotation, or only None, the value is read as YAML. Any member that needs the parsed
// value gives `flow`. Otherwise `text` when every member takes text, else `coerced`: `str | None`
// gives text, `int | str` gives coerced, and `list[int] | str` gives flow.
ValueRule value_rule(const Shape &shape) {
    if (!shape.context || shape.annotation.is_none()) return ValueRule::flow;
    ShapeContext &c = *shape.context;
    c.ready();
    const auto &members = c.members_of(shape.annotation).members;
    if (members.empty()) return ValueRule::flow;  // only None
    bool all_text = true;
    for (const py::object &member : members) {
        if (reads_yaml(c, member)) return ValueRule::flow;
        all_text = all_text && takes_text(c, member);
    }
    return all_text ? ValueRule::text : ValueRule::coerced;
}

// A substring test over every name of every model member; empty text is always false.
bool field_names_hold(const Shape &shape, const std::string &text) {
    if (!shape.context || shape.annotation.is_none() || text.empty()) return false;
    ShapeContext &c = *shape.context;
    for (const py::object &member : c.members_of(shape.annotation).members) {
        if (!c.is_model(member)) continue;
        for (const auto &field : c.fields(member))
            for (const std::string &name : field.names)
                if (name.find(text) != std::string::npos) return true;
    }
    return false;
}

// True when any model member's `model_config` is a dict whose `"extra"` is the string `"forbid"`.
bool forbids_extra(const Shape &shape) {
    if (!shape.context || shape.annotation.is_none()) return false;
    ShapeContext &c = *shape.context;
    for (const py::object &member : c.members_of(shape.annotation).members) {
        if (!c.is_model(member)) continue;
        py::object config = member.attr("model_config");
        if (PyDict_Check(config.ptr())) {
            PyObject *extra = PyDict_GetItemString(config.ptr(), "extra");
            if (extra && PyUnicode_Check(extra) && PyUnicode_CompareWithASCIIString(extra, "forbid") == 0) return true;
        }
    }
    return false;
}

// Appends each field's path before its subfields' paths, using the first name of each field. For
// example, a field `limits` of a model with `cpu` gives `["limits"]` then `["limits", "cpu"]`.
// `prefix` is restored after each field, and depth past 8 stops.
void field_paths(const Shape &shape, std::vector<std::vector<std::string>> &out, std::vector<std::string> &prefix,
                 int depth) {
    if (depth > 8 || !shape.context || shape.annotation.is_none()) return;
    ShapeContext &c = *shape.context;
    for (const py::object &member : c.members_of(shape.annotation).members) {
        if (!c.is_model(member)) continue;
        for (const auto &field : c.fields(member)) {
            prefix.push_back(field.names.front());
            out.push_back(prefix);
            field_paths(with_context(shape, field.annotation, field.metadata), out, prefix, depth + 1);
            prefix.pop_back();
        }
    }
}

// Every field with more than one name, with all of its names in the order kept in `Field::names`.
std::vector<std::vector<std::string>> aliased_fields(const Shape &shape) {
    std::vector<std::vector<std::string>> out;
    if (!shape.context || shape.annotation.is_none()) return out;
    ShapeContext &c = *shape.context;
    for (const py::object &member : c.members_of(shape.annotation).members) {
        if (!c.is_model(member)) continue;
        for (const auto &field : c.fields(member))
            if (field.names.size() > 1) out.push_back(field.names);
    }
    return out;
}

// Uses difflib with one result and cutoff 0.6. For example, `"cpus"` against `["cpu", "memory"]`
// scores 6/7 with `"cpu"` and returns it. An empty string means nothing was close enough.
std::string nearest(const std::string &name, const std::vector<std::string> &candidates) {
    py::list choices;
    for (const std::string &candidate : candidates) choices.append(candidate);
    py::list close = import_from("difflib", "get_close_matches")(name, choices, "n"_a = 1, "cutoff"_a = 0.6);
    return close.empty() ? std::string() : close[0].cast<std::string>();
}

}  // namespace morvane::layers
