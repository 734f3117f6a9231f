// How the page may edit a scalar that an anchor shares: every copy (the anchored value changes and
// the aliases follow) or this copy only (this place gets its own value, the others keep theirs).
// Each choice is offered where the file's text takes it in place; a trial splice with a stand-in
// value tells, so the page never offers an edit that a save would refuse or write elsewhere.
#include "modules/edit/edit.h"

#include <algorithm>

namespace morvane::edit {
namespace {

/// Past this many trial splices, or this many characters spliced in all, the rest of the shared
/// places are only marked: reading the file stays quick however many aliases it has.
constexpr size_t MOST_TRIALS = 64;
constexpr size_t MOST_TRIAL_CHARACTERS = 1000000;

/// A value of the same kind as `value` that differs from it.
py::object stand_in(py::handle value) {
    if (PyBool_Check(value.ptr())) return py::bool_(!truthy(value));
    if (PyLong_CheckExact(value.ptr())) return value.attr("__add__")(1);
    if (PyFloat_CheckExact(value.ptr())) return py::float_(value.cast<double>() == 0.5 ? 1.5 : 0.5);
    py::str changed("changed");
    return PyUnicode_Check(value.ptr()) && py::str(value).equal(changed) ? py::str("changed again") : changed;
}

py::object value_at(py::object data, const py::tuple &place) {
    for (py::handle step : place) data = data[step];
    return data;
}

void set_at(py::object data, const py::tuple &place, py::handle value) {
    size_t last = py::len(place) - 1;
    for (size_t i = 0; i < last; ++i) data = data[place[i]];
    data[place[last]] = value;
}

bool splices(const Document &doc, const SharedScalar &shared, const std::vector<size_t> &changed) {
    py::object data = copy_data(doc.raw);
    py::object value = stand_in(value_at(doc.raw, shared.places[changed.front()]));
    for (size_t i : changed) set_at(data, shared.places[i], value);
    return !spliced_body(doc, data).is_none();
}

/// Why the file cannot take the edit: the structure that stands in its way.
py::object why_not(const SharedScalar &shared, bool every) {
    if (shared.through_merge)
        return py::str("a merge key (<<) brings this value into another section, so the file cannot change " +
                       std::string(every ? "it for every copy" : "this copy alone") + " in place");
    if (!shared.in_section.is_none())
        return py::str("the file writes the section " + py::str(shared.in_section).cast<std::string>() +
                       " once, through a YAML anchor, and cannot change " + (every ? "it" : "one copy of it") + " in place");
    return py::str(every ? "the file cannot change the anchored value in place"
                         : "the anchored value is written with a tag or over several lines, which its other copies cannot keep");
}

}  // namespace

py::dict anchor_choices(const Document &doc) {
    py::dict out;
    size_t trials = 0, length = std::max<size_t>(py::len(doc.body), 1);
    for (const SharedScalar &shared : shared_scalars(doc.body)) {
        size_t count = shared.places.size();
        if (trials + count + 1 > std::min(MOST_TRIALS, MOST_TRIAL_CHARACTERS / length)) break;
        trials += count + 1;
        std::vector<size_t> all(count);
        for (size_t i = 0; i < count; ++i) all[i] = i;
        py::object every = splices(doc, shared, all) ? py::none() : why_not(shared, true);
        for (size_t i = 0; i < count; ++i) {
            py::dict choice;
            choice["copies"] = shared.json_places;
            choice["every_copy"] = every;
            choice["this_copy"] = splices(doc, shared, {i}) ? py::none() : why_not(shared, false);
            out[page_path(shared.places[i])] = choice;
        }
    }
    return out;
}

}  // namespace morvane::edit
