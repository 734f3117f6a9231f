// How the page may edit a scalar that an anchor shares: every copy (the anchored value changes and
// the aliases follow) or this copy only (this place gets its own value, the others keep theirs).
// Each choice is offered where the file's text takes it in place; trial splices with stand-in
// values tell, so the page does not offer an edit that a save would refuse or write elsewhere.
#include "modules/edit/edit.h"

#include <algorithm>
#include <optional>

namespace morvane::edit {
namespace {

/// Past this many trial splices, or this many characters spliced in all, the rest of the shared
/// places are only marked: reading the file stays quick however many aliases it has.
constexpr size_t MOST_TRIALS = 64;
constexpr size_t MOST_TRIAL_CHARACTERS = 300000;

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

/// One place of a shared scalar to change in a trial: the scalar and which of its places.
struct Change {
    const SharedScalar *shared;
    size_t place;
};

/// Trial splices, within the budget: a batch of changes that splices as a whole is taken to splice
/// one by one too, so a file whose shared values all take both edits needs few trials.
class Trials {
public:
    explicit Trials(const Document &doc) : doc_(doc), left_(std::min(MOST_TRIALS, MOST_TRIAL_CHARACTERS / std::max<size_t>(py::len(doc.body), 1))) {}

    /// Which of the batches splice (each batch's changes together), or nothing once out of budget.
    std::optional<std::vector<bool>> run(const std::vector<std::vector<Change>> &batches) {
        std::vector<bool> out(batches.size(), false);
        if (batches.empty()) return out;
        std::vector<Change> all;
        for (const auto &batch : batches) all.insert(all.end(), batch.begin(), batch.end());
        std::optional<bool> together = splices(all);
        if (!together) return std::nullopt;
        if (*together || batches.size() == 1) return std::vector<bool>(batches.size(), *together);
        for (size_t i = 0; i < batches.size(); ++i) {
            std::optional<bool> alone = splices(batches[i]);
            if (!alone) return std::nullopt;
            out[i] = *alone;
        }
        return out;
    }

    size_t left() const { return left_; }

private:
    std::optional<bool> splices(const std::vector<Change> &changes) {
        if (!left_) return std::nullopt;
        --left_;
        py::object data = copy_data(doc_.raw);
        for (const Change &change : changes)
            set_at(data, change.shared->places[change.place], stand_in(value_at(doc_.raw, change.shared->places.front())));
        return !spliced_body(doc_, data).is_none();
    }

    const Document &doc_;
    size_t left_;
};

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
    Trials trials(doc);
    // A value with more places than trials left cannot be decided: its places are only marked.
    std::vector<SharedScalar> scalars;
    for (SharedScalar &shared : shared_scalars(doc.body))
        if (shared.places.size() < trials.left()) scalars.push_back(std::move(shared));
    // Every copy of each value changed alike.
    std::vector<std::vector<Change>> every_batches;
    for (const SharedScalar &shared : scalars) {
        every_batches.emplace_back();
        for (size_t i = 0; i < shared.places.size(); ++i) every_batches.back().push_back(Change{&shared, i});
    }
    std::optional<std::vector<bool>> every = trials.run(every_batches);
    if (!every) return py::dict();
    // This copy only: the first place of each value, then the second, and so on.
    std::vector<std::vector<bool>> this_copy(scalars.size());
    std::vector<bool> decided(scalars.size(), true);
    for (size_t place = 0;; ++place) {
        std::vector<std::vector<Change>> batches;
        std::vector<size_t> owners;
        for (size_t s = 0; s < scalars.size(); ++s)
            if (place < scalars[s].places.size()) batches.push_back({Change{&scalars[s], place}}), owners.push_back(s);
        if (batches.empty()) break;
        std::optional<std::vector<bool>> taken = trials.run(batches);
        for (size_t b = 0; b < owners.size(); ++b) {
            if (taken) this_copy[owners[b]].push_back((*taken)[b]);
            else decided[owners[b]] = false;
        }
    }
    py::dict out;
    for (size_t s = 0; s < scalars.size(); ++s) {
        if (!decided[s]) continue;  // out of budget: the page marks the places only
        const SharedScalar &shared = scalars[s];
        for (size_t i = 0; i < shared.places.size(); ++i) {
            py::dict choice;
            choice["copies"] = shared.json_places;
            choice["every_copy"] = (*every)[s] ? py::object(py::none()) : why_not(shared, true);
            choice["this_copy"] = this_copy[s][i] ? py::object(py::none()) : why_not(shared, false);
            out[page_path(shared.places[i])] = choice;
        }
    }
    return out;
}

}  // namespace morvane::edit
