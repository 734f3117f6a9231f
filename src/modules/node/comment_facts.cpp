// What the comment walk learns about a node class, kept from one dump to the next while the class is unchanged.
//
// A class's version tag (type_version.h) changes with every change to the class or its bases: a
// method overridden or replaced later, a docstring set, a model rebuilt. Two things change without
// touching the class: its __name__, and its model_config dictionary changed in place (as the title
// decorator does); both are compared by identity. Entries go when their class goes.
#include "modules/node/comment_facts.h"

#include "core/function/type_version.h"

#include <unordered_map>

namespace morvane::node {

namespace {

struct Kept {
    unsigned int version;
    ClassFactsPtr facts;
    py::object weakref;  ///< drops the entry when the class goes; refers to nothing of the class
};

/// By class address. Allocated once and never freed: its strings must not be released after the
/// interpreter has finalised. Only touched with the GIL held, and without calls into Python
/// between a look-up and the use of what it found.
std::unordered_map<PyObject *, Kept> &kept_by_class() {
    static auto *kept = new std::unordered_map<PyObject *, Kept>();
    return *kept;
}

/// model_config's "title" entry (borrowed, null if absent); false when model_config is no plain dict.
bool title_entry(py::handle cls, PyObject *&title) {
    static PyObject *config_name = PyUnicode_InternFromString("model_config");
    static PyObject *title_name = PyUnicode_InternFromString("title");
    PyObject *config = mro_attribute(reinterpret_cast<PyTypeObject *>(cls.ptr()), config_name);
    if (!config || !PyDict_CheckExact(config)) return false;
    title = PyDict_GetItemWithError(config, title_name);
    if (!title && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

/// Strong references, never released: ConfigNode's definition lives as long as the process.
std::vector<PyObject *> &comment_members() {
    static auto *members = new std::vector<PyObject *>();
    return *members;
}

}  // namespace

void remember_comment_members(py::handle config_node) {
    auto &members = comment_members();
    if (!members.empty()) return;
    for (const char *name : COMMENT_MEMBERS) {
        py::str key(name);
        PyObject *member = mro_attribute(reinterpret_cast<PyTypeObject *>(config_node.ptr()), key.ptr());
        Py_XINCREF(member);
        members.push_back(member);
    }
}

const std::vector<PyObject *> &defined_comment_members() { return comment_members(); }

unsigned int type_version(py::handle cls) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    if (!PyType_Check(cls.ptr()) || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return 0;
    return assigned_version_tag(type);
}

ClassFactsPtr kept_facts(py::handle cls) {
    auto &kept = kept_by_class();
    auto found = kept.find(cls.ptr());
    if (found == kept.end()) return nullptr;
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    const ClassFacts &facts = *found->second.facts;
    if (!version_tag_valid(type) || type->tp_version_tag != found->second.version) return nullptr;
    if (facts.name.ptr() != reinterpret_cast<PyHeapTypeObject *>(type)->ht_name) return nullptr;
    if (facts.comment) {
        PyObject *title = nullptr;
        if (!title_entry(cls, title) || title != (facts.title ? facts.title.ptr() : nullptr)) return nullptr;
    }
    return found->second.facts;
}

void keep_facts(py::handle cls, unsigned int version, ClassFactsPtr facts) {
    if (version == 0) return;
    auto &kept = kept_by_class();
    auto found = kept.find(cls.ptr());
    if (found != kept.end()) {
        found->second.version = version;
        found->second.facts = std::move(facts);
        return;
    }
    PyObject *address = cls.ptr();
    py::cpp_function drop([address](py::handle) { kept_by_class().erase(address); });
    PyObject *weakref = PyWeakref_NewRef(cls.ptr(), drop.ptr());
    if (!weakref) {
        PyErr_Clear();  // a class without weak references is simply not kept
        return;
    }
    kept.emplace(address, Kept{version, std::move(facts), py::reinterpret_steal<py::object>(weakref)});
}

bool comment_title(py::handle cls, py::object &title) {
    PyObject *entry = nullptr;
    if (!title_entry(cls, entry)) return false;
    title = entry ? py::reinterpret_borrow<py::object>(entry) : py::object();
    return true;
}

}  // namespace morvane::node
