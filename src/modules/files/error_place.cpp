// Where in the data a YAML error lies: followed along PyYAML's events up to the error.
#include "modules/files/located_load.h"

#include "core/validation/secrets.h"

#include <vector>

namespace morvane::files {
namespace {

/// An open collection: its path and where its next node goes.
struct OpenCollection {
    bool mapping = false;
    bool expecting_value = false;
    py::object key = py::none();  // a mapping's key whose value comes next; None for a merge
    Py_ssize_t index = 0;         // a sequence's next item
    py::tuple path;
};

class PlaceTracker {
public:
    /// Where the next node goes: a mapping's key stands for the mapping itself, as does a merge.
    py::tuple next_place() const {
        if (open_.empty()) return py::tuple();
        const OpenCollection &top = open_.back();
        if (top.mapping && (!top.expecting_value || top.key.is_none())) return top.path;
        py::list path(top.path);
        if (top.mapping) path.append(top.key);
        else path.append(py::int_(top.index));
        return py::tuple(path);
    }

    void open(bool mapping, const py::tuple &place) {
        OpenCollection collection;
        collection.mapping = mapping;
        collection.path = place;
        open_.push_back(std::move(collection));
    }

    void close() {
        if (!open_.empty()) open_.pop_back();
        node_done(py::none());
    }

    /// A node ended; `key_text` is a scalar's text, kept when the node was a mapping's key.
    void node_done(py::handle key_text) {
        if (open_.empty()) return;
        OpenCollection &top = open_.back();
        if (!top.mapping) {
            ++top.index;
        } else if (top.expecting_value) {
            top.expecting_value = false;
        } else {
            top.expecting_value = true;
            bool merge = PyUnicode_Check(key_text.ptr()) && PyUnicode_CompareWithASCIIString(key_text.ptr(), "<<") == 0;
            top.key = merge ? py::none() : py::reinterpret_borrow<py::object>(key_text);
            if (!merge && !PyUnicode_Check(key_text.ptr())) top.key = py::str("?");  // a complex key
        }
    }

private:
    std::vector<OpenCollection> open_;
};

}  // namespace

py::object yaml_error_place(py::handle text, long line, long column) {
    if (!PyUnicode_Check(text.ptr())) return py::none();
    py::object events = import_from("yaml", "parse")(text, "Loader"_a = import_from("yaml", "SafeLoader"));
    PlaceTracker tracker;
    py::object exact;
    try {
        for (py::handle event : events) {
            std::string kind = py::str(py::type::of(event).attr("__name__")).cast<std::string>();
            bool node = kind == "ScalarEvent" || kind == "AliasEvent" || kind == "MappingStartEvent" ||
                        kind == "SequenceStartEvent";
            if (node) {
                py::tuple place = tracker.next_place();
                py::object mark = event.attr("start_mark");
                if (!exact && mark.attr("line").cast<long>() + 1 == line && mark.attr("column").cast<long>() + 1 == column)
                    exact = place;
                if (kind == "MappingStartEvent" || kind == "SequenceStartEvent") tracker.open(kind == "MappingStartEvent", place);
                else tracker.node_done(kind == "ScalarEvent" ? py::object(event.attr("value")) : py::object(py::none()));
            } else if (kind == "MappingEndEvent" || kind == "SequenceEndEvent") {
                tracker.close();
            }
        }
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
    return exact ? exact : py::object(tracker.next_place());
}

void keep_secret_text_out(LocatedDocument &document, const validation::ModelStructure &structure) {
    if (!document.problem || document.text.is_none()) return;
    py::dict problem = py::reinterpret_borrow<py::dict>(document.problem);
    if (problem["line"].is_none() || problem["column"].is_none()) return;
    py::object place = yaml_error_place(document.text, problem["line"].cast<long>(), problem["column"].cast<long>());
    if (place.is_none() || !structure.may_hold_secret_at(place)) return;
    problem["msg"] = validation::without_quoted_text(py::str(problem["msg"]).cast<std::string>());
}

}  // namespace morvane::files
