// The comment walk: from the dumped node down through its fields, each node's get_comment() as a
// block above the key that holds it. Blocks attach to the key lines that the emitter recorded and
// are merged in a single rendering pass. A node class that overrides _add_comment_in_yaml still
// gets the whole text in and gives it back: the walk renders the text for that call and scans what
// comes back.
#include "modules/node/comment_walk.h"

#include "core/comments/comment_text.h"
#include "core/emit/indent_option.h"
#include "core/function/recursion_guard.h"
#include "core/yaml/py_text.h"
#include "modules/node/comment_facts.h"
#include "modules/node/node.h"

#include <structmember.h>

#include <iterator>
#include <memory>
#include <unordered_map>

namespace morvane::node {

namespace {

using yaml::KeyTree;
using yaml::YamlDocument;

/// The path of keys from the document root to the node being walked: the names, for calls into
/// Python, and where each prefix of the path stands among the keys of the document.
struct Trace {
    std::vector<py::object> names;
    std::vector<size_t> keys;  ///< the document's key for each prefix, KeyTree::NONE where it has none

    void push(const py::object &name, const YamlDocument &document) {
        size_t parent = keys.empty() ? KeyTree::ROOT : keys.back();
        keys.push_back(document.key_below(parent, yaml::utf8_view(name)));
        names.push_back(name);
    }
    void pop() {
        keys.pop_back();
        names.pop_back();
    }
    /// Finds the keys again in a document that took the place of the one they were found in.
    void find_again(const YamlDocument &document) {
        size_t parent = KeyTree::ROOT;
        for (size_t i = 0; i < names.size(); ++i) parent = keys[i] = document.key_below(parent, yaml::utf8_view(names[i]));
    }
    py::list to_list() const {
        py::list list;
        for (const py::object &name : names) list.append(name);
        return list;
    }
};

using Block = CommentBlock;

/// A class as one walk sees it: its facts (kept between dumps, see comment_facts.h) and the
/// comment blocks built from them in this walk.
struct ClassPlan {
    py::object cls;
    ClassFactsPtr facts;
    py::object inherited_comment;  ///< get_comment() of a class that inherits it, once asked
    std::vector<Block> blocks;     ///< the block of the inherited comment at each depth, once built
};

/// The attribute `name` as the class's MRO holds it (no descriptor binding), or nullptr.
PyObject *class_attribute(py::handle cls, py::handle name) {
    return mro_attribute(reinterpret_cast<PyTypeObject *>(cls.ptr()), name.ptr());
}

struct BlockKeyHash {
    size_t operator()(const std::pair<PyObject *, long> &key) const {
        return std::hash<PyObject *>()(key.first) ^ (static_cast<size_t>(key.second) * 0x9E3779B97F4A7C15ull);
    }
};

/// The names the walk looks up, interned once for the life of the process (see interned_name), as
/// the interpreter's own names are: lookups of such names hit the type attribute cache.
struct WalkNames {
    PyObject *add_comment = interned_name("_add_comment_in_yaml");
    PyObject *get_comment = interned_name("get_comment");
    PyObject *get_title = interned_name("get_title");
    PyObject *get_doc = interned_name("get_doc");
    PyObject *title = interned_name("title");
    PyObject *getattribute = interned_name("__getattribute__");
    PyObject *model_fields = interned_name("model_fields");
    PyObject *root_model = interned_name("__pydantic_root_model__");
    PyObject *discriminator = interned_name("discriminator");
    PyObject *annotation = interned_name("annotation");
    PyObject *origin = interned_name("__origin__");
    PyObject *model_config = interned_name("model_config");
    PyObject *name = interned_name("__name__");
    PyObject *doc = interned_name("__doc__");
    PyObject *doc_property = interned_name("doc");
    PyObject *pydantic_fields = interned_name("__pydantic_fields__");
};

/// pydantic's FieldInfo.discriminator, read from the slot where the class keeps it: the check
/// that a class's fields still hold reads it for every field of every class on every dump.
class DiscriminatorSlot {
public:
    DiscriminatorSlot() {
        py::object field_info = import_from("pydantic.fields", "FieldInfo");
        PyObject *member = PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(field_info.ptr())->tp_dict, "discriminator");
        if (member && Py_IS_TYPE(member, &PyMemberDescr_Type)) {
            const PyMemberDef *definition = reinterpret_cast<PyMemberDescrObject *>(member)->d_member;
            if (definition->type == T_OBJECT_EX || definition->type == T_OBJECT) {
                type_ = reinterpret_cast<PyTypeObject *>(field_info.release().ptr());  // kept for the process
                offset_ = definition->offset;
            }
        }
    }

    /// info.discriminator, borrowed; null where it is not in the slot (then getattr reads it).
    PyObject *peek(PyObject *info) const {
        if (!type_ || Py_TYPE(info) != type_) return nullptr;
        return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(info) + offset_);
    }

private:
    PyTypeObject *type_ = nullptr;
    Py_ssize_t offset_ = 0;
};

const DiscriminatorSlot &discriminator_slot() {
    static const DiscriminatorSlot *const slot = new DiscriminatorSlot();
    return *slot;
}

/// typing.Union, looked up once and kept, as the typing module is, for the life of the process.
PyObject *typing_union() {
    static PyObject *const union_type = import_from("typing", "Union").release().ptr();
    return union_type;
}

const WalkNames &walk_names() {
    static const WalkNames *const names = new WalkNames();
    return *names;
}

/// The indentation of comment blocks: the emitter's own (`emitted_indent`, what it made of an
/// integer `indent`), so that a block stands at its key's column also where the emitter sets an
/// indent outside 2..9 back to 2, and a client's huge indent never becomes a huge run of spaces.
/// Other types pass unchanged and fail where the first comment block is built.
CommentIndent comment_indent(const yaml::IndentOption &indent, int emitted_indent) {
    if (!indent.integer) return CommentIndent{std::nullopt, indent.given};
    return CommentIndent{emitted_indent, py::int_(emitted_indent)};
}

/// One comment walk: the placement walk of a dump or of one _add_comment_in_yaml call.
/// Facts about classes and comment blocks are kept for the duration of the walk only.
class CommentWalk {
public:
    explicit CommentWalk(CommentIndent indent)
        : indent_(std::move(indent)), kept_indent_(indent_.width.value_or(-1)), config_node_(config_node_class()) {
        object_getattribute_ = class_attribute(reinterpret_cast<PyObject *>(&PyBaseObject_Type), names_.getattribute);
        base_model_fields_ = class_attribute(config_node_, names_.model_fields);
    }

    bool overrides_add_comment(py::handle cls) { return plan_of(cls).facts->overrides_add_comment; }

    /// The header of a dump of `node`: its `doc` as comment lines; null where it has none. Where
    /// that reads the class's __doc__ (a str or None) and nothing else, it is kept with the class's facts.
    CommentBlock header(py::handle node) {
        ClassPlan &plan = plan_of(py::type::of(node));
        const ClassFactsPtr facts = plan.facts;
        if (facts->header_from_class && !own_attribute(node, names_.get_doc)) {
            if (facts->header_known) return facts->header;
            py::object doc = attribute(plan.cls, names_.doc);  // what get_doc reads
            if (doc.is_none() || PyUnicode_CheckExact(doc.ptr())) {
                CommentBlock made = header_block(doc);
                if (!facts->header_known) {  // the first one made stays, should another walk have come first
                    facts->header = std::move(made);
                    facts->header_known = true;
                }
                return facts->header;
            }
        }
        return header_block(attribute(node, names_.doc_property));
    }

    /// Places the comments of the fields of `node` and of the nodes below it; `path` leads to
    /// `node` and is the same again on return.
    void walk(py::handle node, Trace &path, YamlDocument &document) { walk(node, plan_of(py::type::of(node)), path, document); }

private:
    /// walk() for a node whose class has the plan `plan`.
    void walk(py::handle node, ClassPlan &plan, Trace &path, YamlDocument &document) {
        RecursionGuard guard(" while placing YAML comments");
        if (!plan.facts->fields_known) learn_fields(plan);
        ClassFactsPtr facts = plan.facts;  // the same facts throughout, whatever the calls below do
        py::object dict;
        if (facts->fields_in_dict) {
            dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(node.ptr(), nullptr));
            if (!dict) PyErr_Clear();  // no __dict__: every field through getattr
        }
        Py_ssize_t position = 0;
        for (const FieldFacts &field : facts->fields) {
            py::object value = field_value(node, dict, position, field);
            if (!is_config_node(value)) continue;
            // The single field of a root model is no key of the text: its value keeps the node's path.
            if (!facts->root_model) path.push(field.name, document);
            ClassPlan &value_plan = plan_of(py::type::of(value));
            if (value_plan.facts->overrides_add_comment) {
                document = call_override(value, path, document);
                path.find_again(document);
            } else {
                walk(value, value_plan, path, document);
            }
            place(field, value, value_plan, path, document);
            if (!facts->root_model) path.pop();
        }
    }

    /// The plan of `cls` in this walk; its facts are those kept from an earlier dump while the class
    /// is unchanged, else worked out now and kept.
    ClassPlan &plan_of(py::handle cls) {
        auto found = plans_.find(cls.ptr());
        if (found != plans_.end()) return found->second;
        ClassFactsPtr facts = kept_facts(cls);
        if (facts && facts->fields_known && !fields_hold(cls, *facts)) {
            auto relearn = std::make_shared<ClassFacts>(*facts);
            relearn->fields_known = false;  // the walk learns them again and keeps them
            facts = std::move(relearn);
        }
        if (!facts) {
            unsigned int version = type_version(cls);
            facts = std::make_shared<const ClassFacts>(class_facts(cls));
            keep_facts(cls, version, facts);
        }
        ClassPlan &plan = plans_[cls.ptr()];  // element references stay valid as the map grows
        if (!plan.facts) {  // the facts above may have called out and come back here for this class
            plan.cls = py::reinterpret_borrow<py::object>(cls);
            plan.facts = std::move(facts);
        }
        return plan;
    }

    ClassFacts class_facts(py::handle cls) const {
        ClassFacts facts;
        facts.root_model = truthy(py::getattr(cls, names_.root_model, py::bool_(false)));
        facts.overrides_add_comment = class_attribute(cls, names_.add_comment) != base_members_[0];
        facts.inherits_comment = class_attribute(cls, names_.get_comment) == base_members_[1] &&
                                 class_attribute(cls, names_.get_title) == base_members_[2] &&
                                 class_attribute(cls, names_.get_doc) == base_members_[3];
        facts.header_from_class = class_attribute(cls, names_.doc_property) == base_members_[4] &&
                                  class_attribute(cls, names_.get_doc) == base_members_[3] &&
                                  class_attribute(cls, names_.getattribute) == object_getattribute_;
        if (PyType_GetFlags(reinterpret_cast<PyTypeObject *>(cls.ptr())) & Py_TPFLAGS_HEAPTYPE)
            facts.name = py::reinterpret_borrow<py::object>(reinterpret_cast<PyHeapTypeObject *>(cls.ptr())->ht_name);
        py::object title;
        // A comment is kept only where it is made of strings alone: a str title or none at all.
        if (facts.inherits_comment && comment_title(cls, title) && (!title || PyUnicode_CheckExact(title.ptr()))) {
            facts.comment = inherited_comment(py::reinterpret_borrow<py::object>(cls));
            facts.title = title;
            if (!PyUnicode_CheckExact(facts.comment.ptr())) facts.comment = py::object();
        }
        return facts;
    }

    /// isinstance(value, ConfigNode), without the metaclass's instance check for plain values.
    bool is_config_node(const py::object &value) const {
        PyTypeObject *type = Py_TYPE(value.ptr());
        if (type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type ||
            value.is_none() || type == &PyList_Type || type == &PyDict_Type || type == &PyTuple_Type)
            return false;
        if (PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(config_node_.ptr()))) return true;
        return is_instance(value, config_node_);  // a class registered as a virtual subclass counts too
    }

    /// Puts the comment block of the node `value` of `field` above the field's key, or for a union
    /// with a discriminator above the discriminator's key inside the field's mapping.
    void place(const FieldFacts &field, py::handle value, ClassPlan &value_plan, Trace &path,
               YamlDocument &document) {
        py::object comment = comment_of(value, value_plan);
        if (!truthy(comment)) return;
        bool below = static_cast<bool>(field.discriminator_key);
        if (below) path.push(field.discriminator_key, document);
        long depth = static_cast<long>(path.names.size()) - 1;
        Block block = block_for(comment, value_plan, depth);
        document.mark_placement_tried();
        // A root-model node at the top of the dump has no key for its value's comment.
        if (depth >= 0 && !block->empty()) {
            size_t line = document.key_line(path.keys.back());
            if (line != KeyTree::NONE) document.place_above(line, std::move(block), depth >= 1);
        }
        if (below) path.pop();
    }

    /// Adds the fields to the facts of the class of `plan`, and keeps them with the rest.
    void learn_fields(ClassPlan &plan) const {
        unsigned int version = type_version(plan.cls);
        ClassFacts facts = *plan.facts;
        bool pydantic = false;
        py::dict fields = fields_table(plan.cls, pydantic);
        facts.fields_table = pydantic ? fields.ptr() : nullptr;
        facts.fields_in_dict = class_attribute(plan.cls, names_.getattribute) == object_getattribute_;
        facts.fields.clear();
        for (auto [name, info] : fields) {
            // Field names that are not str fail where they are looked up, as getattr would.
            FieldFacts field{py::reinterpret_borrow<py::str>(name), discriminator_key(info)};
            if (!PyUnicode_Check(name.ptr()) || class_attribute(plan.cls, field.name)) facts.fields_in_dict = false;
            facts.fields.push_back(std::move(field));
        }
        facts.fields_known = true;
        plan.facts = std::make_shared<const ClassFacts>(std::move(facts));
        keep_facts(plan.cls, version, plan.facts);
    }

    /// model_fields of `cls`. The one that ConfigNode inherits from pydantic is a property over
    /// __pydantic_fields__, run as Python code: that dict is read instead (`pydantic` says so).
    py::dict fields_table(py::handle cls, bool &pydantic) const {
        pydantic = false;
        if (class_attribute(cls, names_.model_fields) == base_model_fields_) {
            auto table = py::reinterpret_steal<py::object>(PyObject_GetAttr(cls.ptr(), names_.pydantic_fields));
            if (table && PyDict_Check(table.ptr())) {
                pydantic = true;
                return py::reinterpret_steal<py::dict>(table.release());
            }
            PyErr_Clear();
        }
        return cls.attr(names_.model_fields);
    }

    /// Whether model_fields still gives the fields kept in `facts`, with their discriminators. The
    /// table and its entries can be changed in place (a field deleted, a discriminator set to None),
    /// which leaves the class's version as it was. Runs on every dump for every class: a field
    /// under its kept name, without a discriminator before or now, costs a few reads.
    bool fields_hold(py::handle cls, const ClassFacts &facts) const {
        py::dict table;
        if (facts.fields_table) {
            table = py::reinterpret_borrow<py::dict>(facts.fields_table);
        } else {
            bool pydantic = false;
            table = fields_table(cls, pydantic);
        }
        if (static_cast<size_t>(PyDict_Size(table.ptr())) != facts.fields.size()) return false;
        const DiscriminatorSlot &slot = discriminator_slot();
        Py_ssize_t position = 0;
        PyObject *name = nullptr, *info = nullptr;
        for (const FieldFacts &field : facts.fields) {
            if (!PyDict_Next(table.ptr(), &position, &name, &info)) return false;
            if (name == field.name.ptr() && !field.discriminator_key && slot.peek(info) == Py_None) continue;
            // Held: what is called below could change the table.
            const auto held_name = py::reinterpret_borrow<py::object>(name), held_info = py::reinterpret_borrow<py::object>(info);
            if (name != field.name.ptr() && !held_name.equal(field.name)) return false;
            py::object key = discriminator_key(held_info);
            if (static_cast<bool>(key) != static_cast<bool>(field.discriminator_key) ||
                (key && !key.equal(field.discriminator_key)))
                return false;
        }
        return true;
    }

    /// `doc` (get_doc's result) as the header's comment lines; null where it is empty.
    static CommentBlock header_block(const py::object &doc) {
        if (!truthy(doc)) return nullptr;
        return std::make_shared<const std::string>(comment_block(doc, CommentIndent{0, py::int_(0)}, 0));
    }

    /// Whether `node`'s instance __dict__ holds `name`, which then hides the class's attribute.
    static bool own_attribute(py::handle node, PyObject *name) {
        auto dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(node.ptr(), nullptr));
        if (!dict) {
            PyErr_Clear();
            return false;
        }
        PyObject *found = PyDict_GetItemWithError(dict.ptr(), name);
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        return found != nullptr;
    }

    /// getattr(node, field.name), read from the instance's `dict` where that gives the same. The
    /// dict usually holds the fields in their order under the class's own name objects: the entry
    /// after `position` is tried first, and `position` moves past it when it is the field's.
    static py::object field_value(py::handle node, const py::object &dict, Py_ssize_t &position, const FieldFacts &field) {
        if (dict) {
            Py_ssize_t next = position;
            PyObject *key = nullptr, *found = nullptr;
            if (PyDict_Next(dict.ptr(), &next, &key, &found) && key == field.name.ptr()) {
                position = next;
                return py::reinterpret_borrow<py::object>(found);
            }
            found = PyDict_GetItemWithError(dict.ptr(), field.name.ptr());
            if (found) return py::reinterpret_borrow<py::object>(found);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        return py::getattr(node, field.name);
    }

    /// The discriminator of a field declared as a union with a discriminator given as a name; else
    /// empty. One given as a callable names no key: the comment stays on the field's key.
    py::object discriminator_key(py::handle info) const {
        // Both conditions are plain reads; the cheap one goes first.
        py::object discriminator = info.attr(names_.discriminator);
        if (discriminator.is_none()) return py::object();
        py::object origin = py::getattr(info.attr(names_.annotation), names_.origin, py::none());
        int is_union = PyObject_RichCompareBool(origin.ptr(), typing_union(), Py_EQ);
        if (is_union < 0) throw py::error_already_set();
        if (!is_union || !PyUnicode_Check(discriminator.ptr())) return py::object();
        // A str subclass could carry anything: keep its plain text only.
        return PyUnicode_CheckExact(discriminator.ptr()) ? discriminator
                                                         : py::reinterpret_steal<py::object>(PyUnicode_FromObject(discriminator.ptr()));
    }

    /// get_comment() of `value`. A class that keeps ConfigNode's own get_comment, get_title and
    /// get_doc has a comment that depends on the class alone: it is worked out once, with the
    /// reads and operations of those methods but without calling them.
    py::object comment_of(py::handle value, ClassPlan &plan) {
        if (!plan.facts->inherits_comment) return value.attr(names_.get_comment)();
        if (plan.facts->comment) return plan.facts->comment;
        if (!plan.inherited_comment) plan.inherited_comment = inherited_comment(plan.cls);
        return plan.inherited_comment;
    }

    /// ConfigNode.get_comment(cls): (get_title() + "\n" + get_doc()).strip().
    py::object inherited_comment(const py::object &cls) const {
        py::object config = cls.attr(names_.model_config);
        py::object title;
        if (PyDict_CheckExact(config.ptr())) {
            PyObject *found = PyDict_GetItemWithError(config.ptr(), names_.title);
            if (!found && PyErr_Occurred()) throw py::error_already_set();
            title = found ? py::reinterpret_borrow<py::object>(found) : cls.attr(names_.name);
        } else {
            title = config.attr("get")(py::handle(names_.title), cls.attr(names_.name));
        }
        if (!truthy(title)) title = py::str("");
        py::object doc = cls.attr(names_.doc);
        if (!truthy(doc)) doc = py::str("");
        return (title + py::str("\n") + doc).attr("strip")();
    }

    /// The comment block of `comment` at `depth`, built once per walk; for a comment kept with its
    /// class's facts, once while the facts hold.
    Block block_for(const py::object &comment, ClassPlan &plan, long depth) {
        if (plan.facts->inherits_comment && depth >= 0) {
            const ClassFactsPtr facts = plan.facts;  // kept alive whatever a call-out does
            auto slot = [&]() -> Block & {
                std::vector<Block> &blocks = facts->comment && kept_indent_ >= 0 ? kept_blocks(*facts) : plan.blocks;
                if (blocks.size() <= static_cast<size_t>(depth)) blocks.resize(static_cast<size_t>(depth) + 1);
                return blocks[static_cast<size_t>(depth)];
            };
            if (const Block &found = slot()) return found;
            // Building a block may call out (a long indentation goes through str methods), and
            // another walk may meanwhile add blocks to the same facts: its place is found again.
            Block made = std::make_shared<const std::string>(comment_block(comment, indent_, depth));
            Block &block = slot();
            if (!block) block = std::move(made);
            return block;
        }
        Block &block = blocks_[{comment.ptr(), depth}];
        if (!block) {
            block = std::make_shared<const std::string>(comment_block(comment, indent_, depth));
            comments_kept_.push_back(comment);  // keeps the cache key's address in use
        }
        return block;
    }

    /// The blocks kept with `facts` at this walk's indentation.
    std::vector<Block> &kept_blocks(const ClassFacts &facts) const {
        for (KeptBlocks &kept : facts.blocks)
            if (kept.indent == kept_indent_) return kept.by_depth;
        return facts.blocks.emplace_back(KeptBlocks{kept_indent_, {}}).by_depth;
    }

    YamlDocument call_override(const py::handle &value, const Trace &path, const YamlDocument &document) {
        py::object text = value.attr("_add_comment_in_yaml")("yaml_text"_a = document.render(false),
                                                              "intent"_a = indent_.object, "base_traces"_a = path.to_list());
        return YamlDocument::verbatim(yaml::utf8_of(text));
    }

    const CommentIndent indent_;
    /// The indentation of indent_ where it is an int (blocks are kept by it), else -1.
    const long kept_indent_;
    py::object config_node_;
    const WalkNames &names_ = walk_names();
    /// _add_comment_in_yaml, get_comment, get_title, get_doc and doc as ConfigNode was defined
    /// with them (COMMENT_MEMBERS): a member patched on ConfigNode is followed as an override is.
    const std::vector<PyObject *> &base_members_ = defined_comment_members();
    PyObject *object_getattribute_ = nullptr;  // borrowed from object, which outlives every walk
    PyObject *base_model_fields_ = nullptr;    // borrowed: the model_fields that ConfigNode inherits
    std::unordered_map<PyObject *, ClassPlan> plans_;  // element references stay valid as it grows
    std::unordered_map<std::pair<PyObject *, long>, Block, BlockKeyHash> blocks_;
    std::vector<py::object> comments_kept_;
};

}  // namespace

YamlDocument commented_dump(py::handle node, yaml::EmittedYaml emitted, const yaml::IndentOption &indent) {
    CommentWalk walk(comment_indent(indent, emitted.indent));
    const CommentBlock header = walk.header(node);
    YamlDocument document = YamlDocument::spaced(std::move(emitted), header);
    if (walk.overrides_add_comment(py::type::of(node))) {
        py::object text =
            node.attr("_add_comment_in_yaml")("yaml_text"_a = document.render(false), "intent"_a = indent.given);
        document = YamlDocument::verbatim(yaml::utf8_of(text));
    } else {
        Trace root;
        walk.walk(node, root, document);
    }
    return document;
}

void add_comments_below(py::handle node, const py::object &base_traces, YamlDocument &document,
                        const py::object &intent) {
    Trace base;
    if (!base_traces.is_none())
        for (py::handle name : base_traces) base.push(py::reinterpret_borrow<py::object>(name), document);
    const yaml::IndentOption indent = yaml::IndentOption::read(intent);
    CommentWalk walk(comment_indent(indent, indent.integer ? indent.emitter_indent() : 0));
    walk.walk(node, base, document);
}

}  // namespace morvane::node
