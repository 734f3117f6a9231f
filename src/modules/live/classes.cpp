// The plain classes of live configuration: the RestartRequired marker, a change and one changed value.
#include "modules/live/live.h"

#include "core/function/native_function.h"
#include "core/yaml/data_path.h"

namespace morvane::live {

// Builds a class whose only base is object. The four entries are written into the caller's `ns`
// dict, so that dict is changed as well.
py::object make_class(const char *name, const char *doc, py::tuple slots, py::dict ns) {
    ns["__module__"] = MODULE;
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    ns["__slots__"] = slots;
    // With `__slots__` in the namespace, instances have no `__dict__`. They can hold only the
    // named attributes, and an empty tuple leaves them none.
    return import_from("builtins", "type")(name, py::make_tuple(import_from("builtins", "object")), ns);
}

namespace {

// The short name is the text after the last dot: "ChangedValue.__str__" gives "__str__". Without a
// dot, rfind returns npos, npos + 1 wraps to 0, and the whole string is kept.
FunctionBuilder method(const std::string &qualname) {
    return FunctionBuilder(qualname.substr(qualname.rfind('.') + 1), qualname, MODULE);
}

/// A value as a change line writes it: JSON, anything JSON has no form for as its str().
std::string value_text(py::handle value) {
    // The JSON form tells types apart: the string "8080" is written with quotes, the integer 8080
    // without. `ensure_ascii=False` keeps non-ASCII characters as they are instead of escaping
    // them.
    return import_from("json", "dumps")(value, "ensure_ascii"_a = false, "default"_a = import_from("builtins", "str"))
        .cast<std::string>();
}

}  // namespace

py::object make_restart_required_class() {
    py::dict ns;
    // It takes no arguments and has no slots, so every instance is the same as any other.
    ns["__init__"] = method("RestartRequired.__init__").param("self").returns(py::none()).body([](const Args &) -> py::object {
        return py::none();
    }).build();
    ns["__repr__"] = method("RestartRequired.__repr__").param("self").body([](const Args &) -> py::object {
        return py::str("RestartRequired()");
    }).build();
    ns["__eq__"] = method("RestartRequired.__eq__").param("self").param("other").body([](const Args &a) -> py::object {
        // An object is equal only to an instance of exactly the same type, and a subclass instance
        // is not. Any other object gives False, not NotImplemented.
        return py::bool_(py::type::of(a["other"]).is(py::type::of(a["self"])));
    }).build();
    ns["__hash__"] = method("RestartRequired.__hash__").param("self").body([](const Args &) -> py::object {
        // Every instance hashes alike, which fits `__eq__` treating all instances as equal.
        return py::int_(py::hash(py::str("RestartRequired")));
    }).build();
    return make_class("RestartRequired",
                      "In Annotated[T, RestartRequired()]: a live configuration does not apply a change to this field "
                      "while it runs; the change waits in `pending_restart`.",
                      py::tuple(), ns);
}

py::object make_changed_value_class() {
    py::dict ns;
    // Instances are made with object.__new__ and their slots are set directly, as module.cpp does,
    // so this raise never runs for them.
    ns["__init__"] = method("ChangedValue.__init__").param("self").body([](const Args &) -> py::object {
        throw py::type_error("ChangedValue objects are made by a live configuration");
    }).build();
    ns["__str__"] = method("ChangedValue.__str__")
                        .doc("`server.port: 8080 -> 9000 (config.yaml:3:9)`")
                        .param("self")
                        .body([](const Args &a) -> py::object {
                            const py::object &self = a["self"];
                            // For path "server.port", old 8080 and new 9000, the text is
                            // "server.port: 8080 -> 9000".
                            std::string text = py::str(self.attr("path")).cast<std::string>() + ": " +
                                               value_text(self.attr("old")) + " -> " + value_text(self.attr("new"));
                            // A None origin adds no parenthesis. diff_of leaves the origin None
                            // for a leaf the new model no longer has.
                            if (!self.attr("origin").is_none()) text += " (" + py::str(self.attr("origin")).cast<std::string>() + ")";
                            return py::str(text);
                        })
                        .build();
    ns["__repr__"] = method("ChangedValue.__repr__").param("self").body([](const Args &a) -> py::object {
        const py::object &o = a["self"];
        // Reading a slot that was never set raises AttributeError.
        return py::str("ChangedValue(path={!r}, old={!r}, new={!r}, origin={!r})")
            .format(o.attr("path"), o.attr("old"), o.attr("new"), o.attr("origin"));
    }).build();
    return make_class("ChangedValue",
                      "One value that changed: its path (`server.port`), the old and the new value (secrets masked) "
                      "and the origin of the new value (None where no layer sets it any more).",
                      py::make_tuple("path", "old", "new", "origin"), ns);
}

py::object make_change_class() {
    py::dict ns;
    // Like ChangedValue, a Change is made by object.__new__ with its slots set directly.
    ns["__init__"] = method("Change.__init__").param("self").body([](const Args &) -> py::object {
        throw py::type_error("Change objects are made by a live configuration");
    }).build();
    ns["__repr__"] = method("Change.__repr__").param("self").body([](const Args &a) -> py::object {
        const py::object &o = a["self"];
        // The repr shows only version and diff; the LoadResult in `result` is left out.
        return py::str("Change(version={!r}, diff={!r})").format(o.attr("version"), o.attr("diff"));
    }).build();
    return make_class("Change",
                      "An accepted update of a live configuration: its version, its LoadResult and the diff, one "
                      "ChangedValue per leaf that changed.",
                      py::make_tuple("version", "result", "diff"), ns);
}

}  // namespace morvane::live
