// Reading a model's core schema: error locations mapped to the document, and where secrets stand.
#include "core/validation/model_structure.h"

#include <cstdint>
#include <unordered_set>
#include <utility>

namespace morvane::validation {
// Returns an owned reference to the entry, or None when the schema is not a dict or lacks the key.
// Because a non-dict gives None, lookups can be chained without checks: `get(get(schema,
// "function"), "function")` yields None when any step is missing.
py::object schema_entry(py::handle schema, const char *key) {
    if (!PyDict_Check(schema.ptr())) return py::none();
    PyObject *value = PyDict_GetItemString(schema.ptr(), key);
    return value ? py::reinterpret_borrow<py::object>(value) : py::none();
}

namespace {

// A short local name for `schema_entry`, used throughout the readings below.
py::object get(py::handle schema, const char *key) { return schema_entry(schema, key); }

// An empty string when `type` is absent or not a str. `read_view` then leaves the kind at leaf.
std::string type_of(py::handle schema) {
    py::object type = get(schema, "type");
    return PyUnicode_Check(type.ptr()) ? type.cast<std::string>() : std::string();
}

// False unless both are str, so a None label never matches an item of a location.
bool same_text(py::handle a, py::handle b) {
    return PyUnicode_Check(a.ptr()) && PyUnicode_Check(b.ptr()) && PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
}

/// Collects every schema that carries a `ref`, wherever it stands, for `definition-ref` to find.
void collect_definitions(py::handle node, py::dict &definitions, int depth) {
    // The depth bound ends the walk on very deep nesting, or on a structure that holds itself.
    if (depth > 400) return;
    if (PyDict_Check(node.ptr())) {
        py::object ref = get(node, "ref");
        // The first schema met for a ref, depth-first in dict order, is kept; later schemas with
        // the same ref are ignored.
        if (PyUnicode_Check(ref.ptr()) && !definitions.contains(ref)) definitions[ref] = node;
        for (auto item : py::reinterpret_borrow<py::dict>(node)) {
            if (PyDict_Check(item.second.ptr()) || PyList_Check(item.second.ptr()) || PyTuple_Check(item.second.ptr()))
                collect_definitions(item.second, definitions, depth + 1);
        }
    } else if (PyList_Check(node.ptr()) || PyTuple_Check(node.ptr())) {
        for (py::handle item : node) collect_definitions(item, definitions, depth + 1);
    }
}

/// The union choice's schema: choices are schemas or (schema, label) pairs.
py::object choice_schema(py::handle choice) {
    // A pair gives its element 0; a bare schema is returned as it is.
    if (PyTuple_Check(choice.ptr()) || PyList_Check(choice.ptr())) return py::reinterpret_borrow<py::object>(choice[py::int_(0)]);
    return py::reinterpret_borrow<py::object>(choice);
}

py::object choice_label(py::handle choice) {
    // Only a pair with a second element has a label. A bare schema gets None, and `follow` then
    // matches it by the label derived in `label`.
    if ((PyTuple_Check(choice.ptr()) || PyList_Check(choice.ptr())) && py::len(choice) > 1)
        return py::reinterpret_borrow<py::object>(choice[py::int_(1)]);
    return py::none();
}

std::string function_name(py::handle schema) {
    // Missing parts become None through `get` and the `getattr` default, so the name falls back to
    // "function".
    py::object function = get(get(schema, "function"), "function");
    py::object name = py::getattr(function, "__name__", py::none());
    return PyUnicode_Check(name.ptr()) ? name.cast<std::string>() : std::string("function");
}

std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

/// The key under which a field's value may stand besides its name: its validation alias, the
/// first choice's first key where the alias is a path or a list of choices.
py::object field_alias(py::handle field) {
    // Examples: `"x"` gives `"x"`; `["a", "b"]` (a path) gives `"a"`; `[["a", "b"], ["c"]]`
    // (choices of paths) gives `"a"`. A non-str result is later skipped by the `PyUnicode_Check`
    // of the callers.
    py::object alias = get(field, "validation_alias");
    if (PyList_Check(alias.ptr()) && py::len(alias) && PyList_Check(alias[py::int_(0)].ptr()))
        return alias[py::int_(0)][py::int_(0)];
    if (PyList_Check(alias.ptr()) && py::len(alias)) return alias[py::int_(0)];
    return alias;
}

/// Calls `visit(name, alias, field schema)` for each field of a fields schema, in order.
template <typename Visit>
void for_each_field(py::handle schema, Visit &&visit) {
    // Fields come either as a dict of name to field, or as a list of fields that each carry a
    // `name`. A visit that returns false stops the iteration, which `holds_secret` uses to stop at
    // the first secret.
    py::object fields = get(schema, "fields");
    if (PyDict_Check(fields.ptr())) {
        for (auto entry : py::reinterpret_borrow<py::dict>(fields))
            if (!visit(entry.first, field_alias(entry.second), get(entry.second, "schema"))) return;
    } else if (!fields.is_none()) {
        for (py::handle field : fields)
            if (!visit(get(field, "name"), field_alias(field), get(field, "schema"))) return;
    }
}

}  // namespace

// `root_` is None when the model has no core schema. Every public reading checks for this and then
// does nothing or keeps the location as given.
ModelStructure::ModelStructure(py::handle model) {
    root_ = py::getattr(model, "__pydantic_core_schema__", py::none());
    // The definitions are gathered once here, so that every later `definition-ref` lookup in
    // `read_view` is a plain dict lookup.
    collect_definitions(root_, definitions_, 0);
    py::module_ types = py::module_::import("pydantic.types");
    py::list secret_types;
    // Only the names that `pydantic.types` actually has are kept. The tuple is passed whole to
    // `PyObject_IsSubclass`, which matches any of its classes.
    for (const char *name : {"_SecretBase", "SecretStr", "SecretBytes", "Secret"})
        if (py::hasattr(types, name)) secret_types.append(types.attr(name));
    secret_types_ = py::tuple(secret_types);
}

// The cache is keyed by object address. Only dict schemas are stored, and their `inner` is a
// borrowed pointer, which stays valid because the schemas live inside `root_`.
SchemaView ModelStructure::view(py::handle schema) const {
    auto known = kinds_.find(schema.ptr());
    if (known != kinds_.end()) {
        SchemaView view;
        view.schema = py::reinterpret_borrow<py::object>(schema);
        view.kind = known->second.kind;
        view.type = known->second.type;
        if (known->second.inner) view.inner = py::reinterpret_borrow<py::object>(known->second.inner);
        return view;
    }
    SchemaView view = read_view(schema);
    // `view.inner.ptr()` is null when there is no inner schema; the cached entry keeps that null,
    // so a cache hit leaves `inner` empty too.
    if (PyDict_Check(schema.ptr())) kinds_.emplace(schema.ptr(), KindOf{view.kind, view.inner.ptr(), view.type});
    return view;
}

SchemaView ModelStructure::read_view(py::handle schema) const {
    using Kind = SchemaView::Kind;
    SchemaView view;
    view.schema = py::reinterpret_borrow<py::object>(schema);
    view.type = type_of(schema);
    const std::string &type = view.type;
    // Every kind in this group wraps its single child under the key "schema".
    if (type == "definitions" || type == "default" || type == "nullable" || type == "function-before" ||
        type == "function-after" || type == "function-wrap" || type == "custom-error" || type == "dataclass") {
        view.kind = Kind::wrapper;
        view.inner = get(schema, "schema");
    } else if (type == "definition-ref") {
        view.kind = Kind::wrapper;
        py::object ref = get(schema, "schema_ref");
        PyObject *found = PyUnicode_Check(ref.ptr()) ? PyDict_GetItemWithError(definitions_.ptr(), ref.ptr()) : nullptr;
        // `PyDict_GetItemWithError` returns null both when the key is missing and on error; only
        // the error case is raised.
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (found) view.inner = py::reinterpret_borrow<py::object>(found);
    } else if (type == "lax-or-strict") {
        view.kind = Kind::wrapper;
        view.inner = get(schema, "lax_schema");
    } else if (type == "json-or-python") {
        view.kind = Kind::wrapper;
        view.inner = get(schema, "python_schema");
    } else if (type == "chain") {
        view.kind = Kind::wrapper;
        py::object steps = get(schema, "steps");
        if (PyList_Check(steps.ptr()) && PyList_GET_SIZE(steps.ptr()))
            view.inner = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(steps.ptr(), 0));
    } else if (type == "model") {
        view.kind = Kind::model;
        view.inner = get(schema, "schema");
    } else if (type == "model-fields" || type == "typed-dict" || type == "dataclass-args") {
        view.kind = Kind::fields;
    } else if (type == "list" || type == "set" || type == "frozenset" || type == "generator") {
        view.kind = Kind::sequence;
    } else if (type == "tuple") {
        view.kind = Kind::tuple;
    } else if (type == "dict") {
        view.kind = Kind::mapping;
    } else if (type == "union") {
        view.kind = Kind::any_of;
    } else if (type == "tagged-union") {
        view.kind = Kind::tagged;
    }
    // An inner schema that is not a dict is cleared, so callers can test `if (inner)` alone.
    if (view.inner && !PyDict_Check(view.inner.ptr())) view.inner = py::object();
    return view;
}

// Each member comes with its label. For a tagged union the label is the tag key; for a union it is
// the pair's label, or None.
std::vector<std::pair<py::object, py::object>> ModelStructure::members(const SchemaView &view) const {
    std::vector<std::pair<py::object, py::object>> out;
    py::object choices = get(view.schema, "choices");
    if (view.kind == SchemaView::Kind::tagged && PyDict_Check(choices.ptr())) {
        // A choice that is not a schema is a tag standing for another tag: its member is listed there.
        for (auto entry : py::reinterpret_borrow<py::dict>(choices))
            if (PyDict_Check(entry.second.ptr()))
                out.emplace_back(py::reinterpret_borrow<py::object>(entry.second), py::reinterpret_borrow<py::object>(entry.first));
    } else if (view.kind == SchemaView::Kind::any_of && !choices.is_none()) {
        // A choice whose schema is not a dict is dropped, so every member returned can be viewed.
        for (py::handle choice : choices)
            if (PyDict_Check(choice_schema(choice).ptr())) out.emplace_back(choice_schema(choice), choice_label(choice));
    }
    return out;
}

// A tuple's items are positional, with at most one variadic item; the items after the variadic
// one are counted from the end, where the length is known.
py::object ModelStructure::item_schema(const SchemaView &view, Py_ssize_t position, Py_ssize_t length) const {
    // For every kind but a list-shaped tuple, `items_schema` is returned as it is: None when
    // absent, which means any item goes.
    py::object items = get(view.schema, "items_schema");
    if (view.kind != SchemaView::Kind::tuple || !PyList_Check(items.ptr())) return items;
    Py_ssize_t count = PyList_GET_SIZE(items.ptr());
    auto item = [&](Py_ssize_t at) {
        // Out-of-range or negative positions give a null object, meaning the tuple has no such
        // item.
        return at >= 0 && at < count ? py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), at)) : py::object();
    };
    py::object variadic = get(view.schema, "variadic_item_index");
    if (variadic.is_none() || position < 0) return item(position);
    // Worked example: items [A, B, C, D] with variadic index 1, so count 4 and trailing 2. For
    // length 6, position 0 gives A, positions 1 to 3 give B, position 4 gives item(4-(6-4)) = C,
    // and position 5 gives D. With the length unknown, every position from 1 on gives B.
    Py_ssize_t at = variadic.cast<Py_ssize_t>();
    if (position < at) return item(position);
    Py_ssize_t trailing = count - at - 1;
    if (length >= 0 && trailing > 0 && position >= length - trailing) return item(count - (length - position));
    return item(at);
}

// Returns the field's schema, the extras schema for an undeclared key, or a null object when
// neither applies. This keeps "no such key" apart from None, which means "any value".
py::object ModelStructure::field_schema(py::handle fields_schema, py::handle key) const {
    // The keys of a fields schema are indexed once: paths are followed through it again and again.
    auto indexed = field_keys_.find(fields_schema.ptr());
    if (indexed == field_keys_.end()) {
        py::dict keys;
        // Aliases go in before names, and `PyDict_SetDefault` keeps the first entry. A key
        // therefore resolves to the first field, in field order, whose alias or name it is.
        for_each_field(fields_schema, [&](py::handle name, py::handle alias, py::handle schema) {
            for (py::handle each : {alias, name})
                if (PyUnicode_Check(each.ptr()) && PyDict_SetDefault(keys.ptr(), each.ptr(), schema.ptr()) == nullptr)
                    throw py::error_already_set();
            return true;
        });
        indexed = field_keys_.emplace(fields_schema.ptr(), std::move(keys)).first;
    }
    PyObject *index = indexed->second.ptr();
    // A non-str key is never a field and falls through to the extras schema.
    PyObject *found = PyUnicode_Check(key.ptr()) ? PyDict_GetItemWithError(index, key.ptr()) : nullptr;
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    if (found) return py::reinterpret_borrow<py::object>(found);
    py::object extras = get(fields_schema, "extras_schema");
    return extras.is_none() ? py::object() : extras;
}

// The garbage collector is shown only the owned references. The cache maps (`kinds_`, `resolved_`,
// `secrets_`, `holds_secrets_`) hold borrowed pointers into `root_` and are not visited.
int ModelStructure::traverse(visitproc visit, void *arg) const {
    Py_VISIT(root_.ptr());
    Py_VISIT(definitions_.ptr());
    Py_VISIT(secret_types_.ptr());
    for (const auto &entry : field_keys_) Py_VISIT(entry.second.ptr());
    return 0;
}

// A root model's own schema and every wrapper add no item to a location.
py::object ModelStructure::resolve(py::handle schema, bool into_models) const {
    // Only the reading with models opened is cached, keyed by address and storing a borrowed
    // result. The reading without models is recomputed on each call.
    if (into_models) {
        // Every location starts at the root: its reading is kept.
        auto known = resolved_.find(schema.ptr());
        if (known != resolved_.end()) return py::reinterpret_borrow<py::object>(known->second);
        py::object result = resolve_uncached(schema, into_models);
        if (PyDict_Check(schema.ptr())) resolved_.emplace(schema.ptr(), result.ptr());
        return result;
    }
    return resolve_uncached(schema, into_models);
}

py::object ModelStructure::resolve_uncached(py::handle schema, bool into_models) const {
    py::object current = py::reinterpret_borrow<py::object>(schema);
    // Each step removes one wrapper (or model). The bound of 64 ends a chain of references that
    // leads back into itself, returning whatever schema was reached.
    for (int step = 0; step < 64; ++step) {
        SchemaView seen = view(current);
        bool unwrap = seen.kind == SchemaView::Kind::wrapper || (seen.kind == SchemaView::Kind::model && into_models);
        if (!unwrap || !seen.inner) return current;
        current = seen.inner;
    }
    return current;
}

// pydantic's label of a union member, for the members whose label it derives from their type.
std::string ModelStructure::label(py::handle schema) const {
    using Kind = SchemaView::Kind;
    SchemaView seen = view(schema);
    const std::string &type = seen.type;
    // Examples: a list of int gives "list[int]", a dict of str to int gives "dict[str,int]" with
    // no space, and a `function-after` validator `f` on str gives "function-after[f(), str]".
    if (seen.kind == Kind::model) return text_of(get(schema, "cls").attr("__name__"));
    if (type == "function-after" || type == "function-before")
        return type + "[" + function_name(schema) + "(), " + label(get(schema, "schema")) + "]";
    if (type == "function-wrap" || type == "function-plain") return type + "[" + function_name(schema) + "()]";
    if (type == "definition-ref") return "...";
    // A generator is left out here and falls through to its bare type name.
    if (seen.kind == Kind::sequence && type != "generator") {
        py::object items = item_schema(seen, 0);
        return type + "[" + (items.is_none() ? std::string("any") : label(items)) + "]";
    }
    if (seen.kind == Kind::mapping) {
        py::object keys = get(schema, "keys_schema"), values = get(schema, "values_schema");
        return "dict[" + (keys.is_none() ? std::string("any") : label(keys)) + "," +
               (values.is_none() ? std::string("any") : label(values)) + "]";
    }
    if (type == "enum") return "enum[" + text_of(get(schema, "cls").attr("__name__")) + "]";
    // Only the wrappers that add nothing to pydantic's label are seen through, and models are not
    // opened, so their class names stay.
    if (type == "default" || type == "lax-or-strict" || type == "json-or-python") return label(resolve(schema, false));
    return type;
}

std::string ModelStructure::describe(py::handle schema, int depth) const {
    // Beyond depth 8 the nesting is cut to "..." to bound the text and any self-referencing
    // schema.
    if (depth > 8) return "...";
    py::object current = resolve(schema, false);
    std::string type = type_of(current);
    auto inner = [&](const char *key) {
        // A missing part is written as "Any", e.g. a dict with no value schema gives "dict[str,
        // Any]".
        py::object part = get(current, key);
        return part.is_none() ? std::string("Any") : describe(part, depth + 1);
    };
    if (type == "model" || type == "model-fields") {
        py::object cls = get(current, "cls");
        if (!cls.is_none()) return text_of(cls.attr("__name__"));
        py::object name = get(current, "model_name");
        return name.is_none() ? std::string("model") : text_of(name);
    }
    if (type == "dataclass-args") return text_of(get(current, "dataclass_name"));
    if (type == "typed-dict") {
        py::object cls = get(current, "cls");
        return cls.is_none() ? std::string("dict") : text_of(py::getattr(cls, "__name__", py::str("dict")));
    }
    if (type == "enum") return text_of(get(current, "cls").attr("__name__"));
    if (type == "list" || type == "set" || type == "frozenset") return type + "[" + inner("items_schema") + "]";
    if (type == "dict") return "dict[" + inner("keys_schema") + ", " + inner("values_schema") + "]";
    if (type == "literal") {
        std::string text;
        // Each expected value is written with `repr`, so ['a', 1] gives "Literal['a', 1]".
        for (py::handle value : get(current, "expected")) text += (text.empty() ? "" : ", ") + text_of(py::repr(value));
        return "Literal[" + text + "]";
    }
    if (type == "tuple") {
        std::string text;
        for (py::handle item : get(current, "items_schema")) text += (text.empty() ? "" : ", ") + describe(item, depth + 1);
        return "tuple[" + text + "]";
    }
    if (type == "union" || type == "tagged-union") {
        std::string text;
        py::object choices = get(current, "choices");
        // A tagged union's choices are a dict of tag to schema, so its values are described.
        // Values that are tags of other tags describe to their empty type.
        if (PyDict_Check(choices.ptr())) choices = choices.attr("values")();
        for (py::handle choice : choices) text += (text.empty() ? "" : " | ") + describe(choice_schema(choice), depth + 1);
        return text;
    }
    if (type == "is-instance") return text_of(get(current, "cls").attr("__name__"));
    if (type == "none") return "None";
    if (type == "any") return "Any";
    return type;
}

// One step of a location at a time; false when the rest of the location could not be read from
// the schema, in which case its items are kept as they are.
bool ModelStructure::follow(py::handle schema, py::handle loc, Py_ssize_t index, ReadLocation &out) const {
    // `loc` must be a tuple here; `read` converts it before the first call.
    Py_ssize_t size = PyTuple_GET_SIZE(loc.ptr());
    // Copies the remaining location items as they stand, marks the end schema unknown and reports
    // failure.
    auto keep_rest = [&](Py_ssize_t from) {
        for (Py_ssize_t i = from; i < size; ++i) out.path.append(PyTuple_GET_ITEM(loc.ptr(), i));
        out.schema = py::none();
        return false;
    };
    // Models are opened here, so a model's fields or root schema is what the next item steps into.
    py::object current = resolve(schema);
    if (index == size) {
        out.schema = current;
        // Secrecy is judged on the unresolved schema, so a secret that sits inside a wrapper is
        // still seen.
        out.secret = is_secret(schema);
        return true;
    }
    py::handle item = PyTuple_GET_ITEM(loc.ptr(), index);
    using Kind = SchemaView::Kind;
    SchemaView seen = view(current);
    if (seen.kind == Kind::fields) {
        out.path.append(item);
        py::object found = field_schema(current, item);
        if (found) return follow(found, loc, index + 1, out);
        // An unknown key as the very last item is still a readable location, e.g. a missing or
        // extra field. Beyond it nothing can be read.
        if (index + 1 == size) {
            out.schema = py::none();
            return true;  // an unknown or missing key
        }
        return keep_rest(index + 1);
    }
    if (seen.kind == Kind::sequence || seen.kind == Kind::tuple) {
        // The item itself is kept unread (from `index`), because a sequence step must be an
        // integer.
        if (!PyLong_Check(item.ptr())) return keep_rest(index);
        out.path.append(item);
        Py_ssize_t position = PyLong_AsSsize_t(item.ptr());
        // An index too large for `Py_ssize_t` becomes -1 with the error cleared. A tuple then has
        // no item for it, while a list still uses its items schema.
        if (position == -1 && PyErr_Occurred()) PyErr_Clear();
        py::object items = item_schema(seen, position);
        if (!items) return keep_rest(index + 1);
        // A None items schema takes any value; it can end a location but cannot be stepped into.
        if (items.is_none()) return index + 1 == size ? (out.schema = py::none(), true) : keep_rest(index + 1);
        return follow(items, loc, index + 1, out);
    }
    if (seen.kind == Kind::mapping) {
        out.path.append(item);
        // "[key]" after a key means the key itself failed. Example: ("deps", "x", "[key]") keeps
        // deps, x and [key] in the path and then follows the keys schema.
        if (index + 1 < size && PyUnicode_Check(PyTuple_GET_ITEM(loc.ptr(), index + 1)) &&
            PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(loc.ptr(), index + 1), "[key]") == 0) {
            out.path.append(PyTuple_GET_ITEM(loc.ptr(), index + 1));
            py::object keys = get(current, "keys_schema");
            return keys.is_none() ? keep_rest(index + 2) : follow(keys, loc, index + 2, out);
        }
        py::object values = get(current, "values_schema");
        if (values.is_none()) return index + 1 == size ? (out.schema = py::none(), true) : keep_rest(index + 1);
        return follow(values, loc, index + 1, out);
    }
    if (seen.kind == Kind::tagged) {
        py::object choices = get(current, "choices");
        // The item is the tag. A tag mapped to another tag's name is chased for at most 8 hops.
        py::object choice = PyDict_Check(choices.ptr()) && choices.contains(item) ? py::object(choices[item]) : py::none();
        for (int hops = 0; hops < 8 && !choice.is_none() && !PyDict_Check(choice.ptr()); ++hops)  // a tag naming another tag
            choice = choices.contains(choice) ? py::object(choices[choice]) : py::none();
        if (choice.is_none()) return keep_rest(index + 1);
        // Each union passed overwrites `member`, so the innermost one remains.
        out.member = describe(choice);
        return follow(choice, loc, index + 1, out);
    }
    // A union with a custom error type is not stepped into; its items are kept from here on.
    if (seen.kind == Kind::any_of && get(current, "custom_error_type").is_none()) {
        // The item is the tag of the member tried: its label, or pydantic's name for the member.
        auto choices = members(seen);
        for (const auto &[member, tag] : choices) {
            // An untagged member matches when the item equals its derived label, e.g. "list[int]".
            bool match = tag.is_none() ? text_of(item) == this->label(member) : same_text(tag, item);
            if (!match) continue;
            out.member = describe(member);
            return follow(member, loc, index + 1, out);
        }
        // A label that is not derived here: the first member whose structure takes the rest.
        for (const auto &choice : choices) {
            // Each trial starts from a copy of the path so far, so a failed trial leaves `out`
            // untouched.
            ReadLocation trial;
            trial.path = py::reinterpret_steal<py::list>(PyList_GetSlice(out.path.ptr(), 0, PY_SSIZE_T_MAX));
            if (!follow(choice.first, loc, index + 1, trial)) continue;
            trial.member = describe(choice.first);
            out = std::move(trial);
            return true;
        }
        return keep_rest(index + 1);
    }
    // Leaves, and wrappers whose inner schema could not be found, cannot take a step; the item and
    // the rest are kept.
    return keep_rest(index);
}

ReadLocation ModelStructure::read(py::handle loc) const {
    ReadLocation out;
    // Any iterable location is accepted and turned into a tuple.
    py::tuple items = py::tuple(py::reinterpret_borrow<py::object>(loc));
    if (root_.is_none()) {
        for (py::handle item : items) out.path.append(item);
        return out;
    }
    follow(root_, items, 0, out);
    return out;
}

bool ModelStructure::is_secret(py::handle schema) const {
    // Results are cached by address, and only for dict schemas, as with `view`.
    auto known = secrets_.find(schema.ptr());
    if (known != secrets_.end()) return known->second;
    bool secret = is_secret_within(schema, 0);
    if (PyDict_Check(schema.ptr())) secrets_.emplace(schema.ptr(), secret);
    return secret;
}

bool ModelStructure::is_secret_within(py::handle schema, int depth) const {
    if (depth > 64) return false;
    SchemaView seen = view(schema);
    // A secret class, or any subclass of one, that is checked by instance.
    if (seen.type == "is-instance") {
        py::object cls = get(schema, "cls");
        return PyType_Check(cls.ptr()) && secret_types_.size() &&
               PyObject_IsSubclass(cls.ptr(), secret_types_.ptr()) == 1;
    }
    // Recognised by its serializer: a function from `pydantic.types` whose name starts with
    // "_serialize_secret". When it does not match, the schema is read on as a wrapper of its
    // Python branch.
    if (seen.type == "json-or-python") {
        // A generic Secret[T] wraps its value's schema; its serializer names it.
        py::object function = get(get(schema, "serialization"), "function");
        py::object name = py::getattr(function, "__name__", py::none());
        py::object module = py::getattr(function, "__module__", py::none());
        if (same_text(module, py::str("pydantic.types")) && PyUnicode_Check(name.ptr()) &&
            text_of(name).rfind("_serialize_secret", 0) == 0)
            return true;
    }
    // A model is not a wrapper here, so a model with secret fields is not itself a secret;
    // `holds_secret` covers that case.
    if (seen.kind == SchemaView::Kind::wrapper) return seen.inner && is_secret_within(seen.inner, depth + 1);
    if (seen.kind == SchemaView::Kind::any_of || seen.kind == SchemaView::Kind::tagged) {
        for (const auto &member : members(seen))
            if (is_secret_within(member.first, depth + 1)) return true;
    }
    return false;
}

template <typename Reached>
bool ModelStructure::along(py::handle schema, py::handle path, Py_ssize_t index, int depth, Reached &reached) const {
    // Returns true as soon as the way passes a secret. Otherwise `reached` receives the schema at
    // the end of each way that completes.
    if (depth > 200 || schema.is_none()) return false;
    if (is_secret(schema)) return true;
    py::object current = resolve(schema);
    if (is_secret(current)) return true;
    if (index == PyTuple_GET_SIZE(path.ptr())) {
        reached(current);
        return false;
    }
    py::handle item = PyTuple_GET_ITEM(path.ptr(), index);
    using Kind = SchemaView::Kind;
    SchemaView seen = view(current);
    py::object next;
    if (seen.kind == Kind::fields) {
        next = field_schema(current, item);
    } else if (seen.kind == Kind::sequence || seen.kind == Kind::tuple) {
        // A non-integer step into a sequence ends this way with nothing reached.
        if (!PyLong_Check(item.ptr())) return false;
        Py_ssize_t position = PyLong_AsSsize_t(item.ptr());
        if (position == -1 && PyErr_Occurred()) PyErr_Clear();
        next = item_schema(seen, position);
    } else if (seen.kind == Kind::mapping) {
        // The key of a mapping step is not checked; every key leads to the values schema.
        next = get(current, "values_schema");
    } else if (seen.kind == Kind::any_of || seen.kind == Kind::tagged) {
        // Whichever member would take the value, a secret in any of them is a secret.
        bool secret = false;
        // The recursive call stands before `||` so that every member is walked and reports its end
        // schema, even after a secret has been found.
        for (const auto &member : members(seen)) secret = along(member.first, path, index, depth + 1, reached) || secret;
        return secret;
    }
    if (!next || next.is_none()) return false;
    return along(next, path, index + 1, depth + 1, reached);
}

// A schema met again (a recursive model) adds nothing that its first visit did not find.
bool ModelStructure::holds_secret(py::handle schema, std::unordered_set<PyObject *> &seen_schemas) const {
    if (schema.is_none()) return false;
    if (is_secret(schema)) return true;
    py::object current = resolve(schema);
    if (is_secret(current)) return true;
    // The resolved schema is recorded before its children are read, so a recursive model met again
    // returns false instead of recursing.
    if (!seen_schemas.insert(current.ptr()).second) return false;
    using Kind = SchemaView::Kind;
    SchemaView seen = view(current);
    bool found = false;
    if (seen.kind == Kind::fields) {
        for_each_field(current, [&](py::handle, py::handle, py::handle field_schema) {
            found = holds_secret(field_schema, seen_schemas);
            // Returning false once a field holds a secret stops `for_each_field` early.
            return !found;
        });
        return found || holds_secret(get(current, "extras_schema"), seen_schemas);
    }
    if (seen.kind == Kind::sequence || seen.kind == Kind::mapping) {
        // Only the values of a mapping are checked, not its keys.
        return holds_secret(get(current, seen.kind == Kind::mapping ? "values_schema" : "items_schema"), seen_schemas);
    }
    if (seen.kind == Kind::tuple) {
        py::object items = get(current, "items_schema");
        if (!PyList_Check(items.ptr())) return holds_secret(items, seen_schemas);
        for (py::handle item : items)
            if (holds_secret(item, seen_schemas)) return true;
        return false;
    }
    if (seen.kind == Kind::any_of || seen.kind == Kind::tagged) {
        for (const auto &member : members(seen))
            if (holds_secret(member.first, seen_schemas)) return true;
    }
    return false;
}

// Example: for a `tokens: list[SecretStr]` field, the path ("tokens",) ends at the list; the list
// is not secret but holds one, so the result is true. The path ("tokens", 0) passes the secret
// itself, so it is true as well.
bool ModelStructure::may_hold_secret_at(py::handle path) const {
    if (root_.is_none()) return false;
    bool holds = false;
    auto reached = [&](py::handle schema) {
        // Whether a secret is held below is computed once per end schema and kept in
        // `holds_secrets_`.
        auto known = holds_secrets_.find(schema.ptr());
        if (known == holds_secrets_.end()) {
            std::unordered_set<PyObject *> seen_schemas;
            known = holds_secrets_.emplace(schema.ptr(), holds_secret(schema, seen_schemas)).first;
        }
        holds = holds || known->second;
    };
    py::tuple steps = py::tuple(py::reinterpret_borrow<py::object>(path));
    return along(root_, steps, 0, 0, reached) || holds;
}

struct ModelStructure::Reading {
    const ModelStructure &structure;
    // Exactly one of `secrets` and `paths` is set, and that choice selects the mode of the whole
    // reading.
    py::list *secrets;  // the values found, each shared value once
    py::set *paths;     // or the path of each value found, every path of a shared value
    // Holds two kinds of entries: "in:<address>" for containers taken in by `add_secret`, and
    // "<data address>:<schema address>" for pairs in `walk`. The different prefixes let both share
    // one set.
    std::unordered_set<std::string> seen;  // (data, schema) pairs already walked, for `secrets`

    void found(py::handle data, const py::tuple &path) {
        if (paths) paths->add(path);
        else add_secret(data, 0);
    }

    /// A secret written as a list or mapping: each value in it is secret too, wherever else it stands.
    void add_secret(py::handle data, int depth) {
        // The container itself is appended first, then everything inside it. Example: the secret
        // {"a": ["x"]} appends the dict, the list and "x".
        secrets->append(data);
        bool container = PyDict_Check(data.ptr()) || PyList_Check(data.ptr());
        // Each list or mapping once: one that holds itself through an alias is not followed round.
        if (!container || depth > 200 || !seen.insert("in:" + std::to_string(reinterpret_cast<std::uintptr_t>(data.ptr()))).second)
            return;
        if (PyDict_Check(data.ptr()))
            for (auto entry : py::reinterpret_borrow<py::dict>(data)) add_secret(entry.second, depth + 1);
        else if (PyList_Check(data.ptr()))
            for (py::handle item : py::reinterpret_borrow<py::list>(data)) add_secret(item, depth + 1);
    }

    /// `path` with `step` appended, where paths are kept.
    py::tuple below(const py::tuple &path, py::handle step) const {
        // Without paths the empty tuple is passed along unchanged, so no tuples are built in the
        // secrets mode.
        if (!paths) return path;
        py::list items(path);
        items.append(step);
        return py::tuple(items);
    }

    void walk(py::handle data, py::handle schema, int depth, const py::tuple &path) {
        if (depth > 200 || schema.is_none()) return;
        // The schema is checked before it is resolved, so a secret inside a wrapper is found even
        // where only a container check would follow.
        if (structure.is_secret(schema)) {
            found(data, path);
            return;
        }
        bool container = PyDict_Check(data.ptr()) || PyList_Check(data.ptr());
        // Below a schema that is not itself secret, only a dict or list can hold a secret; scalars
        // end the walk here.
        if (!container) return;
        std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(data.ptr())) + ":" +
                          std::to_string(reinterpret_cast<std::uintptr_t>(schema.ptr()));
        // Pairs are skipped only when collecting values. In the paths mode a shared value is
        // walked again at each path, and only the depth bound limits a value that holds itself.
        if (!paths && !seen.insert(key).second) return;
        py::object current = structure.resolve(schema);
        if (structure.is_secret(current)) {
            found(data, path);
            return;
        }
        using Kind = SchemaView::Kind;
        // From here on, `seen` names this view; the member set of the same name was used above.
        SchemaView seen = structure.view(current);
        if (seen.kind == Kind::fields) {
            if (!PyDict_Check(data.ptr())) return;
            for_each_field(current, [&](py::handle name, py::handle alias, py::handle field_schema) {
                // A value is looked up under both the alias and the name, and each one present is
                // walked.
                for (py::handle key : {alias, name}) {
                    if (!PyUnicode_Check(key.ptr())) continue;
                    PyObject *value = PyDict_GetItemWithError(data.ptr(), key.ptr());
                    if (!value && PyErr_Occurred()) throw py::error_already_set();
                    if (value) walk(value, field_schema, depth + 1, below(path, key));
                }
                return true;
            });
            py::object extras = get(current, "extras_schema");
            if (!extras.is_none())
                for (auto entry : py::reinterpret_borrow<py::dict>(data))
                    walk(entry.second, extras, depth + 1, below(path, entry.first));
        } else if (seen.kind == Kind::sequence || seen.kind == Kind::tuple) {
            // Only lists are walked as sequences. A null item schema (no such tuple position) is
            // skipped, and a None one ends at `walk`'s first check.
            if (!PyList_Check(data.ptr())) return;
            Py_ssize_t length = PyList_GET_SIZE(data.ptr());
            for (Py_ssize_t i = 0; i < length; ++i) {
                py::object schema_of_item = structure.item_schema(seen, i, length);
                if (schema_of_item) walk(PyList_GET_ITEM(data.ptr(), i), schema_of_item, depth + 1, below(path, py::int_(i)));
            }
        } else if (seen.kind == Kind::mapping) {
            if (!PyDict_Check(data.ptr())) return;
            py::object values = get(current, "values_schema");
            // Mapping keys are not walked, only the values under their keys.
            for (auto entry : py::reinterpret_borrow<py::dict>(data))
                walk(entry.second, values, depth + 1, below(path, entry.first));
        } else if (seen.kind == Kind::any_of || seen.kind == Kind::tagged) {
            // Whichever member would take the value, a secret in any of them is a secret.
            for (const auto &member : structure.members(seen)) walk(data, member.first, depth + 1, path);
        }
    }
};

void ModelStructure::find_secrets(py::handle data, py::list &secrets) const {
    if (root_.is_none()) return;
    // Walks from the root with an empty path, which the secrets mode never grows.
    Reading reading{*this, &secrets, nullptr, {}};
    reading.walk(data, root_, 0, py::tuple());
}

void ModelStructure::find_secret_paths(py::handle data, py::set &paths) const {
    if (root_.is_none()) return;
    Reading reading{*this, nullptr, &paths, {}};
    reading.walk(data, root_, 0, py::tuple());
}

void ModelStructure::find_secret_paths_at(py::handle at, py::handle value, py::set &paths) const {
    if (root_.is_none()) return;
    Reading reading{*this, nullptr, &paths, {}};
    walk_at(at, value, reading);
}

void ModelStructure::find_secrets_at(py::handle at, py::handle value, py::list &secrets) const {
    if (root_.is_none()) return;
    Reading reading{*this, &secrets, nullptr, {}};
    walk_at(at, value, reading);
}

void ModelStructure::walk_at(py::handle at, py::handle value, Reading &reading) const {
    std::vector<py::object> schemas;
    auto reached = [&](py::handle schema) { schemas.push_back(py::reinterpret_borrow<py::object>(schema)); };
    // Paths found here are relative to `at`. When the way to `at` passes a secret, the whole value
    // is the secret at ().
    if (along(root_, py::tuple(py::reinterpret_borrow<py::object>(at)), 0, 0, reached)) {
        reading.found(value, py::tuple());
        return;
    }
    // Otherwise the value is walked from each end schema the path reached, once per union member
    // where the path crossed a union.
    for (const py::object &schema : schemas) reading.walk(value, schema, 0, py::tuple());
}

}  // namespace morvane::validation
