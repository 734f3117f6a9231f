// The one builder of the package's small value classes.
#include "core/function/value_class.h"
#include "core/function/native_function.h"

namespace morvane {
namespace {

// Uses the generic attribute setter rather than the type's own setattr slot, so a `__setattr__`
// given through member() is not called. The value lands in the slot named after the field.
void set_attribute(py::handle object, const std::string &name, py::handle value) {
    if (PyObject_GenericSetAttr(object.ptr(), py::str(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

ValueClass::ValueClass(std::string name, std::string module, std::string doc)
    : name_(std::move(name)), module_(std::move(module)), doc_(std::move(doc)) {}

// Fields keep the order of these calls. That one order is the `__init__` parameter order, the
// repr's order and the order of the tuple that is compared and hashed.
ValueClass &ValueClass::field(std::string name, Kind kind, std::string message) {
    fields_.push_back({std::move(name), kind, std::move(message)});
    return *this;
}

ValueClass &ValueClass::keyword_repr() {
    keyword_repr_ = true;
    return *this;
}

ValueClass &ValueClass::member(const char *name, py::object value) {
    extra_[name] = std::move(value);
    return *this;
}

// Each call makes a new class. The fields and the name are copied into locals, so the method
// bodies capture them by value and need nothing from this builder afterwards.
py::object ValueClass::build() const {
    py::object builtins = py::module_::import("builtins");
    py::object str_type = builtins.attr("str");
    py::object optional_int = py::module_::import("typing").attr("Optional")[builtins.attr("int")];
    auto method = [&](const char *name) { return FunctionBuilder(name, name_ + "." + name, module_); };
    std::vector<Field> fields = fields_;
    std::string class_name = name_;

    FunctionBuilder init = method("__init__");
    init.param("self");
    for (const Field &f : fields) {
        // A text field is a required str parameter. An optional_int field is annotated
        // `Optional[int]` and defaults to None.
        if (f.kind == Kind::text) init.param(f.name, str_type);
        else init.param(f.name, optional_int, py::none());
    }
    py::dict ns;
    ns["__init__"] = init.returns(py::none())
                         .body([fields](const Args &a) -> py::object {
                             for (const Field &f : fields) {
                                 const py::object &value = a[f.name.c_str()];
                                 // The checks accept subclasses: a str subclass passes as text,
                                 // and True passes as an int. Given `kind=3` for a text field,
                                 // `fits` is false and that field's own message becomes the
                                 // TypeError.
                                 bool fits = f.kind == Kind::text ? PyUnicode_Check(value.ptr())
                                                                  : value.is_none() || PyLong_Check(value.ptr());
                                 if (!fits) throw py::type_error(f.message);
                                 set_attribute(a["self"], f.name, value);
                             }
                             return py::none();
                         })
                         .build();
    // The fields' values as one tuple: what equality, hashing and the repr are made of.
    auto values = [fields](py::handle self) {
        py::tuple out(fields.size());
        for (std::size_t i = 0; i < fields.size(); ++i) out[i] = self.attr(fields[i].name.c_str());
        return out;
    };
    bool keywords = keyword_repr_;
    ns["__repr__"] = method("__repr__")
                         .param("self")
                         .body([fields, values, keywords, class_name](const Args &a) -> py::object {
                             py::tuple held = values(a["self"]);
                             std::string text = class_name + "(";
                             for (std::size_t i = 0; i < fields.size(); ++i) {
                                 if (i) text += ", ";
                                 // With fields `kind='file'` and `line=None`, a class named Origin
                                 // gives `Origin(kind='file', line=None)` with keyword_repr and
                                 // `Origin('file', None)` without it.
                                 if (keywords) text += fields[i].name + "=";
                                 text += py::repr(held[i]).cast<std::string>();
                             }
                             return py::str(text + ")");
                         })
                         .build();
    ns["__eq__"] = method("__eq__")
                       .param("self")
                       .param("other")
                       .body([values](const Args &a) -> py::object {
                           // Only the exact same class compares by values. A subclass instance or
                           // any other object gets NotImplemented, so Python tries the other side
                           // and then falls back to identity.
                           if (!py::type::of(a["other"]).is(py::type::of(a["self"])))
                               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                           return py::bool_(values(a["self"]).equal(values(a["other"])));
                       })
                       .build();
    ns["__hash__"] = method("__hash__")
                         .param("self")
                         .body([values, class_name](const Args &a) -> py::object {
                             // Equal instances share the class name and have equal value tuples,
                             // so they hash alike. The name keeps two value classes that hold the
                             // same values from sharing a hash.
                             return py::int_(py::hash(py::make_tuple(py::str(class_name), values(a["self"]))));
                         })
                         .build();
    // Extra members go in after the generated methods, so a member named `__repr__` or `__eq__`
    // replaces the generated one. The four keys set below override any member of the same name.
    for (auto item : extra_) ns[item.first] = item.second;
    py::list slots;
    for (const Field &f : fields) slots.append(py::str(f.name));
    ns["__module__"] = module_;
    ns["__qualname__"] = name_;
    ns["__doc__"] = doc_;
    ns["__slots__"] = py::tuple(slots);
    return builtins.attr("type")(name_, py::make_tuple(builtins.attr("object")), ns);
}

}  // namespace morvane
