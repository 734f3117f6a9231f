// Small value classes (a few read-only-by-convention fields, equality and hashing by those fields,
// a repr that reads like the call that made the value), built as plain Python classes with
// `__slots__` so that `Annotated` metadata and records can hold them.
#pragma once

#include "core/function/py.h"

#include <string>
#include <vector>

namespace morvane {

class ValueClass {
public:
    enum class Kind { text, optional_int };

    ValueClass(std::string name, std::string module, std::string doc);

    /// A field given to `__init__` in this order; `message` is the TypeError's text for a value of
    /// another kind. A field with `optional` defaults to None.
    ValueClass &field(std::string name, Kind kind, std::string message);
    /// The repr names each field (`Origin(kind='file', ...)`) rather than giving the values alone
    /// (`MergeByKey('name')`).
    ValueClass &keyword_repr();
    /// Extra members of the class namespace (methods such as `__str__`).
    ValueClass &member(const char *name, py::object value);

    py::object build() const;

private:
    struct Field {
        std::string name;
        Kind kind;
        std::string message;
    };
    std::string name_, module_, doc_;
    std::vector<Field> fields_;
    bool keyword_repr_ = false;
    py::dict extra_;
};

}  // namespace morvane
