// A place in configuration data, and the one way it is written as text and read back.
#pragma once

#include "core/function/py.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::yaml {

/// The keys and list indexes from the document's root to a value, as the data holds them.
///
/// Written as `workers[1].port`: names joined by dots, list indexes (and int keys) in brackets; a
/// key that would not read back as a name is quoted in brackets (`flags["a.b"]`); a True, False or
/// None key is written in brackets as Python writes it (`[True]`); `<root>` is the empty path.
/// "[key]", the step that stands for a dict key itself, is written as it is (`limits.three[key]`).
class DataPath {
public:
    static constexpr std::string_view ROOT_TEXT = "<root>";
    static constexpr std::string_view KEY_STEP = "[key]";

    DataPath() = default;
    /// The steps of a tuple, a list or any iterable.
    static DataPath of(py::handle steps);
    /// The path that `text` writes; nothing when it is malformed.
    static std::optional<DataPath> parse(std::string_view text);
    /// A path given by a caller: its text (KeyError "malformed path '...'" when it is malformed) or its steps.
    static DataPath from_argument(py::handle path);
    /// The text of the first `count` steps of a tuple, a list or any iterable.
    static std::string text_of(py::handle steps, std::size_t count = static_cast<std::size_t>(-1));
    /// Where in `text` (`PATH=VALUE`) the first `separator` that no quoted key holds stands; npos for none.
    static std::size_t find_outside_quotes(std::string_view text, char separator);

    std::string text() const;
    py::tuple tuple() const;

    bool empty() const { return steps_.empty(); }
    std::size_t size() const { return steps_.size(); }
    const py::object &operator[](std::size_t i) const { return steps_[i]; }
    auto begin() const { return steps_.begin(); }
    auto end() const { return steps_.end(); }
    void push(py::object step) { steps_.push_back(std::move(step)); }
    void pop() { steps_.pop_back(); }

    /// The value of `data` at this path (dict keys, list indexes), or a null object when it has none.
    py::object value_in(py::handle data) const;

    /// Calls `visit(path, value)` for every leaf of `data` (scalars and empty collections), in order.
    template <typename Visit>
    static void for_each_leaf(py::handle data, Visit &&visit) {
        DataPath path;
        path.visit_leaves(data, visit);
    }

private:
    template <typename Visit>
    void visit_leaves(py::handle value, Visit &visit) {
        if (PyDict_Check(value.ptr()) && PyDict_GET_SIZE(value.ptr())) {
            for (auto item : py::reinterpret_borrow<py::dict>(value)) {
                push(py::reinterpret_borrow<py::object>(item.first));
                visit_leaves(item.second, visit);
                pop();
            }
        } else if (PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
                push(py::int_(i));
                visit_leaves(PyList_GET_ITEM(value.ptr(), i), visit);
                pop();
            }
        } else {
            visit(static_cast<const DataPath &>(*this), value);
        }
    }

    std::vector<py::object> steps_;
};

}  // namespace morvane::yaml
