// PyYAML's safe setup as PyYAML defines it, and a cheap check that it is still so.
//
// The check runs before every native load and dump. The loader and dumper classes are watched
// through the interpreter's type version tags, which change whenever an attribute of a class or of
// one of its bases is set or deleted; only then are the class dictionaries compared entry by entry.
// The tables that PyYAML changes in place (add_constructor on a class that owns its table, the lists
// of add_implicit_resolver), and those an application could (the boolean words, the escape names),
// are compared on every call: a few dozen pointer comparisons, fewer
// where the interpreter versions its dictionaries (up to 3.11 every change of a dict gives it a
// new, never reused version). Every object whose address is compared is kept alive, so an address
// is never reused by another object.
#include "core/yaml/pyyaml_setup.h"

#include "core/function/type_version.h"
#include "core/yaml/escapes.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace morvane::pyyaml {
namespace {

/// What yaml.safe_load and yaml.safe_dump find by name in the yaml module when they run.
constexpr const char *MODULE_NAMES[] = {"safe_load", "load", "SafeLoader", "safe_dump", "dump_all", "SafeDumper"};

/// The implicit resolvers PyYAML defines, by first character: the tags, in order (YAML 1.1 types).
const std::map<std::string, std::vector<std::string>> &expected_resolvers() {
    static const auto *table = [] {
        auto *t = new std::map<std::string, std::vector<std::string>>;
        for (const char *c : {"y", "Y", "t", "T", "f", "F", "o", "O"}) (*t)[c] = {"bool"};
        for (const char *c : {"n", "N"}) (*t)[c] = {"bool", "null"};
        for (const char *c : {"-", "+"}) (*t)[c] = {"float", "int"};
        for (char c = '0'; c <= '9'; ++c) (*t)[std::string(1, c)] = {"float", "int", "timestamp"};
        (*t)["."] = {"float"};
        (*t)["<"] = {"merge"};
        (*t)["~"] = {"null"};
        (*t)[""] = {"null"};
        (*t)["="] = {"value"};
        for (const char *c : {"!", "&", "*"}) (*t)[c] = {"yaml"};
        return t;
    }();
    return *table;
}

struct Watched {
    PyTypeObject *type;
    unsigned int armed_tag = 0;     ///< the tag at which the classes were last found unchanged
    unsigned int rejected_tag = 0;  ///< the tag at which they were last found changed
};

struct ClassState {
    PyObject *dict;  ///< the class's own attribute dictionary
    std::vector<std::pair<PyObject *, PyObject *>> entries;
};

/// The version of a dictionary, which changes with every change made to it; 0 where the
/// interpreter keeps none that the check may rely on.
std::uint64_t dict_version(PyObject *dict) {
#if PY_VERSION_HEX < 0x030C0000
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#else
    (void)dict;
    return 0;
#endif
}

struct Table {
    PyObject *dict;
    bool lists;  ///< values are lists whose items count too (implicit resolvers)
    std::vector<std::uintptr_t> fingerprint;
    std::uint64_t version = 0;  ///< the dict's version when last found unchanged
};

struct Setup {
    bool pristine_at_import = false;
    PyObject *module_dict = nullptr;
    std::vector<std::pair<PyObject *, PyObject *>> module_entries;
    std::uint64_t module_version = 0;  ///< the module dict's version when last found unchanged
    std::vector<Watched> watched;
    std::vector<std::pair<PyTypeObject *, std::vector<PyObject *>>> mros;
    std::vector<ClassState> classes;
    std::vector<Table> tables;
    std::vector<py::object> kept;  ///< every object whose address is compared
};

/// Made once under the GIL and never freed: the process may end before the interpreter does.
Setup *state = nullptr;

void add_fingerprint(Table &table, PyObject *dict) {
    table.fingerprint.push_back(static_cast<std::uintptr_t>(PyDict_Size(dict)));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        table.fingerprint.push_back(reinterpret_cast<std::uintptr_t>(key));
        table.fingerprint.push_back(reinterpret_cast<std::uintptr_t>(value));
        if (table.lists && PyList_Check(value)) {
            table.fingerprint.push_back(static_cast<std::uintptr_t>(PyList_GET_SIZE(value)));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i)
                table.fingerprint.push_back(reinterpret_cast<std::uintptr_t>(PyList_GET_ITEM(value, i)));
        }
    }
}

bool list_unchanged(PyObject *list, const std::uintptr_t *&expected, const std::uintptr_t *end) {
    auto size = static_cast<std::uintptr_t>(PyList_GET_SIZE(list));
    if (expected == end || *expected++ != size || static_cast<std::uintptr_t>(end - expected) < size) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
        if (reinterpret_cast<std::uintptr_t>(PyList_GET_ITEM(list, i)) != *expected++) return false;
    return true;
}

/// The same entries in another order: PyYAML reads its tables by key only, and a key taken out and
/// put back comes last.
bool same_entries_in_any_order(const Table &table) {
    const std::uintptr_t *expected = table.fingerprint.data() + 1;
    const std::uintptr_t *end = table.fingerprint.data() + table.fingerprint.size();
    while (expected != end) {
        auto *key = reinterpret_cast<PyObject *>(expected[0]);
        PyObject *value = PyDict_GetItem(table.dict, key);
        if (reinterpret_cast<std::uintptr_t>(value) != expected[1]) return false;
        expected += 2;
        if (table.lists && PyList_Check(value) && !list_unchanged(value, expected, end)) return false;
    }
    return true;
}

/// The lists of a table whose dictionary has not changed since its fingerprint was taken.
bool lists_unchanged(const Table &table) {
    const std::uintptr_t *expected = table.fingerprint.data() + 1;
    const std::uintptr_t *end = table.fingerprint.data() + table.fingerprint.size();
    while (expected != end) {
        auto *value = reinterpret_cast<PyObject *>(expected[1]);
        expected += 2;
        if (PyList_Check(value) && !list_unchanged(value, expected, end)) return false;
    }
    return true;
}

bool entries_unchanged(const Table &table) {
    const std::uintptr_t *expected = table.fingerprint.data();
    const std::uintptr_t *end = expected + table.fingerprint.size();
    if (static_cast<std::uintptr_t>(PyDict_Size(table.dict)) != *expected++) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(table.dict, &pos, &key, &value)) {
        if (end - expected < 2 || reinterpret_cast<std::uintptr_t>(key) != expected[0] ||
            reinterpret_cast<std::uintptr_t>(value) != expected[1])
            return same_entries_in_any_order(table);
        expected += 2;
        if (table.lists && PyList_Check(value) && !list_unchanged(value, expected, end)) return same_entries_in_any_order(table);
    }
    return expected == end;
}

bool table_unchanged(Table &table) {
    std::uint64_t version = dict_version(table.dict);
    if (version != 0 && version == table.version) return !table.lists || lists_unchanged(table);
    if (!entries_unchanged(table)) return false;
    table.version = version;
    return true;
}

bool classes_unchanged(const Setup &s) {
    for (const auto &[type, mro] : s.mros) {
        PyObject *current = type->tp_mro;
        if (!current || PyTuple_GET_SIZE(current) != static_cast<Py_ssize_t>(mro.size())) return false;
        for (size_t i = 0; i < mro.size(); ++i)
            if (PyTuple_GET_ITEM(current, static_cast<Py_ssize_t>(i)) != mro[i]) return false;
    }
    for (const ClassState &cls : s.classes) {
        if (PyDict_Size(cls.dict) != static_cast<Py_ssize_t>(cls.entries.size())) return false;
        for (const auto &[key, value] : cls.entries)
            if (PyDict_GetItem(cls.dict, key) != value) return false;
    }
    return true;
}

// ---- what PyYAML defines -----------------------------------------------------------------------

bool is_pyyaml_module_name(const std::string &name) { return name == "yaml" || name.rfind("yaml.", 0) == 0; }

/// The same test on a str object, without converting it.
bool is_pyyaml_module_name(PyObject *name) {
    if (!PyUnicode_Check(name)) return false;
    if (PyUnicode_CompareWithASCIIString(name, "yaml") == 0) return true;
    py::str prefix("yaml.");
    Py_ssize_t found = PyUnicode_Tailmatch(name, prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

/// The namespaces already found to be those of PyYAML's loaded modules while remember_setup
/// runs: its classes hold hundreds of functions from a handful of modules, so each module is
/// looked up once. Null outside remember_setup.
std::vector<py::object> *pyyaml_namespaces = nullptr;

/// A plain function whose globals are the namespace of one of PyYAML's loaded modules.
bool is_pyyaml_function_object(PyObject *function) {
    if (!PyFunction_Check(function)) return false;
    PyObject *globals = PyFunction_GET_GLOBALS(function);
    if (pyyaml_namespaces)
        for (const py::object &known : *pyyaml_namespaces)
            if (known.ptr() == globals) return true;
    PyObject *name = PyDict_GetItemString(globals, "__name__");
    if (!name || !is_pyyaml_module_name(name)) return false;
    py::object module = loaded_module(name);
    if (!module) return false;
    if (py::getattr(module, "__dict__", py::none()).ptr() != globals) return false;
    if (pyyaml_namespaces) pyyaml_namespaces->push_back(py::reinterpret_borrow<py::object>(globals));
    return true;
}

/// A function (or a class or static method over one) defined in one of PyYAML's own modules.
bool is_pyyaml_function(py::handle value) {
    if (PyObject_TypeCheck(value.ptr(), &PyClassMethod_Type) || PyObject_TypeCheck(value.ptr(), &PyStaticMethod_Type)) {
        py::object function = value.attr("__func__");
        return is_pyyaml_function_object(function.ptr());
    }
    return is_pyyaml_function_object(value.ptr());
}

bool named(py::handle function, const std::string &name) {
    return is_pyyaml_function(function) && py::cast<std::string>(py::getattr(function, "__name__", py::str(""))) == name;
}

bool class_is_pyyaml_own(py::handle cls) {
    if (!is_pyyaml_module_name(py::cast<std::string>(py::str(cls.attr("__module__"))))) return false;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict)) {
        bool function_like = PyFunction_Check(value.ptr()) || PyObject_TypeCheck(value.ptr(), &PyClassMethod_Type) ||
                             PyObject_TypeCheck(value.ptr(), &PyStaticMethod_Type);
        if (function_like && !is_pyyaml_function(value)) return false;
    }
    return true;
}

bool all_pyyaml_functions(const py::dict &table) {
    for (auto [key, value] : table)
        if (!is_pyyaml_function(value)) return false;
    return true;
}

bool constructors_are_pyyaml_own(const py::object &loader) {
    py::dict constructors = loader.attr("yaml_constructors");
    if (!all_pyyaml_functions(constructors) || !all_pyyaml_functions(loader.attr("yaml_multi_constructors")))
        return false;
    for (const char *type : {"null", "bool", "int", "float", "timestamp", "str", "seq", "map"}) {
        py::str tag(std::string("tag:yaml.org,2002:") + type);
        if (!constructors.contains(tag) || !named(constructors[tag], std::string("construct_yaml_") + type)) return false;
    }
    return true;
}

bool representers_are_pyyaml_own(const py::object &dumper) {
    py::dict representers = dumper.attr("yaml_representers");
    if (!all_pyyaml_functions(representers) || !all_pyyaml_functions(dumper.attr("yaml_multi_representers")))
        return false;
    py::object builtins = py::module_::import("builtins");
    std::pair<py::object, const char *> expected[] = {
        {py::type::of(py::none()), "represent_none"}, {builtins.attr("str"), "represent_str"},
        {builtins.attr("bool"), "represent_bool"},   {builtins.attr("int"), "represent_int"},
        {builtins.attr("float"), "represent_float"}, {builtins.attr("list"), "represent_list"},
        {builtins.attr("dict"), "represent_dict"},
    };
    for (const auto &[type, name] : expected)
        if (!representers.contains(type) || !named(representers[type], name)) return false;
    return true;
}

bool resolvers_are_pyyaml_own(const py::object &cls) {
    if (py::len(cls.attr("yaml_path_resolvers")) != 0) return false;
    py::dict resolvers = cls.attr("yaml_implicit_resolvers");
    const auto &expected = expected_resolvers();
    if (py::len(resolvers) != expected.size()) return false;
    std::map<std::string, PyObject *> expression_of_tag;  // one expression per tag, shared by its characters
    for (auto [key, value] : resolvers) {
        if (!PyUnicode_Check(key.ptr()) || !PyList_Check(value.ptr())) return false;
        auto found = expected.find(py::cast<std::string>(key));
        if (found == expected.end() || py::len(value) != found->second.size()) return false;
        size_t i = 0;
        for (py::handle entry : value) {
            if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 2) return false;
            py::object tag = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 0));
            if (!PyUnicode_Check(tag.ptr()) || py::cast<std::string>(tag) != "tag:yaml.org,2002:" + found->second[i++])
                return false;
            PyObject *expression = PyTuple_GET_ITEM(entry.ptr(), 1);
            auto [known, inserted] = expression_of_tag.emplace(py::cast<std::string>(tag), expression);
            if (!inserted && known->second != expression) return false;
        }
    }
    return true;
}

/// SafeConstructor's words for the booleans, which construct_yaml_bool looks up.
bool booleans_are_pyyaml_own(const py::object &loader) {
    py::object words = loader.attr("bool_values");
    if (!PyDict_CheckExact(words.ptr()) || PyDict_Size(words.ptr()) != 6) return false;
    for (const auto &[word, value] : {std::pair{"yes", Py_True}, {"no", Py_False}, {"true", Py_True},
                                      {"false", Py_False}, {"on", Py_True}, {"off", Py_False}}) {
        PyObject *found = PyDict_GetItemString(words.ptr(), word);
        if (found != value) return false;
    }
    return true;
}

/// The Emitter's names for escaped characters, which write_double_quoted looks up: the written
/// escapes of the shared table.
bool escapes_are_pyyaml_own(const py::object &dumper) {
    py::object table = dumper.attr("ESCAPE_REPLACEMENTS");
    if (!PyDict_CheckExact(table.ptr())) return false;
    Py_ssize_t written = 0;
    for (const yaml::NamedEscape &escape : yaml::NAMED_ESCAPES) {
        if (!escape.written) continue;
        ++written;
        py::str character(py::reinterpret_steal<py::object>(PyUnicode_FromOrdinal(static_cast<int>(escape.code))));
        PyObject *name = PyDict_GetItemWithError(table.ptr(), character.ptr());
        if (!name) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
        if (!PyUnicode_CheckExact(name) || PyUnicode_GET_LENGTH(name) != 1 ||
            PyUnicode_READ_CHAR(name, 0) != static_cast<Py_UCS4>(static_cast<unsigned char>(escape.name)))
            return false;
    }
    return PyDict_Size(table.ptr()) == written;
}

bool module_function_is_pyyaml_own(const py::dict &module_dict, const char *name) {
    py::str key(name);
    return module_dict.contains(key) && named(module_dict[key], name) &&
           PyFunction_GET_GLOBALS(module_dict[key].ptr()) == module_dict.ptr();
}

bool class_is_the_one_of(const py::dict &module_dict, const char *name, const char *home) {
    py::object cls = module_dict.contains(name) ? py::object(module_dict[name]) : py::object(py::none());
    py::object defined = py::getattr(py::module_::import(home), name, py::none());
    return PyType_Check(cls.ptr()) && cls.is(defined);
}

/// True when what the module names and the classes hold is PyYAML's own definition.
bool is_pyyaml_own(const py::module_ &yaml, const py::object &loader, const py::object &dumper) {
    py::dict module_dict = yaml.attr("__dict__");
    for (const char *name : {"safe_load", "load", "safe_dump", "dump_all"})
        if (!module_function_is_pyyaml_own(module_dict, name)) return false;
    if (!class_is_the_one_of(module_dict, "SafeLoader", "yaml.loader") ||
        !class_is_the_one_of(module_dict, "SafeDumper", "yaml.dumper"))
        return false;
    for (const py::object &cls : {loader, dumper})
        for (py::handle base : cls.attr("__mro__"))
            if (base.ptr() != reinterpret_cast<PyObject *>(&PyBaseObject_Type) && !class_is_pyyaml_own(base)) return false;
    return constructors_are_pyyaml_own(loader) && representers_are_pyyaml_own(dumper) &&
           booleans_are_pyyaml_own(loader) && escapes_are_pyyaml_own(dumper) &&
           resolvers_are_pyyaml_own(loader) && resolvers_are_pyyaml_own(dumper);
}

void keep(Setup &s, PyObject *object) { s.kept.push_back(py::reinterpret_borrow<py::object>(object)); }

void add_table(Setup &s, const py::object &cls, const char *name, bool lists) {
    py::object dict = cls.attr(name);
    for (const Table &table : s.tables)
        if (table.dict == dict.ptr()) return;
    Table table{dict.ptr(), lists, {}};
    keep(s, dict.ptr());
    add_fingerprint(table, dict.ptr());
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
        keep(s, key);
        keep(s, value);
        if (lists && PyList_Check(value))
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) keep(s, PyList_GET_ITEM(value, i));
    }
    s.tables.push_back(std::move(table));
}

void snapshot(Setup &s, const py::module_ &yaml, const py::object &loader, const py::object &dumper) {
    s.module_dict = yaml.attr("__dict__").ptr();
    keep(s, s.module_dict);
    for (const char *name : MODULE_NAMES) {
        py::str key(name);
        PyObject *value = PyDict_GetItem(s.module_dict, key.ptr());
        keep(s, key.ptr());
        keep(s, value);
        s.module_entries.emplace_back(key.ptr(), value);
    }
    for (const py::object &cls : {loader, dumper}) {
        auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
        keep(s, cls.ptr());
        s.watched.push_back(Watched{type});
        std::vector<PyObject *> mro;
        for (py::handle base : cls.attr("__mro__")) {
            mro.push_back(base.ptr());
            keep(s, base.ptr());
            PyObject *dict = reinterpret_cast<PyTypeObject *>(base.ptr())->tp_dict;
            bool seen = false;
            for (const ClassState &known : s.classes) seen = seen || known.dict == dict;
            if (seen || base.ptr() == reinterpret_cast<PyObject *>(&PyBaseObject_Type)) continue;
            ClassState state{dict, {}};
            keep(s, dict);
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(dict, &pos, &key, &value)) {
                keep(s, key);
                keep(s, value);
                state.entries.emplace_back(key, value);
            }
            s.classes.push_back(std::move(state));
        }
        s.mros.emplace_back(type, std::move(mro));
    }
    add_table(s, loader, "yaml_constructors", false);
    add_table(s, loader, "yaml_multi_constructors", false);
    add_table(s, dumper, "yaml_representers", false);
    add_table(s, dumper, "yaml_multi_representers", false);
    // Tables that the loader and the emitter read by key, which an application could change in place.
    add_table(s, loader, "bool_values", false);
    add_table(s, dumper, "ESCAPE_REPLACEMENTS", false);
    for (const py::object &cls : {loader, dumper}) {
        add_table(s, cls, "yaml_implicit_resolvers", true);
        add_table(s, cls, "yaml_path_resolvers", false);
    }
    for (Watched &w : s.watched) w.armed_tag = assigned_version_tag(w.type);
}

}  // namespace

void remember_setup() {
    if (state) return;
    auto *s = new Setup;
    py::module_ yaml = py::module_::import("yaml");
    py::object loader = import_from("yaml.loader", "SafeLoader");
    py::object dumper = import_from("yaml.dumper", "SafeDumper");
    std::vector<py::object> namespaces;
    pyyaml_namespaces = &namespaces;
    try {
        s->pristine_at_import = is_pyyaml_own(yaml, loader, dumper);
    } catch (...) {
        pyyaml_namespaces = nullptr;
        throw;
    }
    pyyaml_namespaces = nullptr;
    if (s->pristine_at_import) snapshot(*s, yaml, loader, dumper);
    state = s;
}

bool setup_is_pristine() {
    Setup *s = state;
    if (!s || !s->pristine_at_import) return false;
    std::uint64_t module_version = dict_version(s->module_dict);
    if (module_version == 0 || module_version != s->module_version) {
        for (const auto &[key, value] : s->module_entries)
            if (PyDict_GetItem(s->module_dict, key) != value) return false;
        s->module_version = module_version;
    }
    for (Watched &w : s->watched) {
        if (version_tag_valid(w.type) && w.type->tp_version_tag == w.armed_tag) continue;
        // A class along the MROs had an attribute set or deleted: compare, then watch the new tags.
        unsigned int tag = assigned_version_tag(w.type);
        if (tag != 0 && tag == w.rejected_tag) return false;
        if (!classes_unchanged(*s)) {
            w.rejected_tag = tag;
            return false;
        }
        for (Watched &other : s->watched) other.armed_tag = assigned_version_tag(other.type);
        break;
    }
    for (Table &table : s->tables)
        if (!table_unchanged(table)) return false;
    return true;
}

}  // namespace morvane::pyyaml
