// Values that the file writes once and uses in several places (an anchor and its aliases, the
// entries a merge key brings in): the page marks each place with the others, so that a change
// that cannot be made to one copy alone does not come as a surprise.
#include "modules/edit/edit.h"

#include <map>
#include <vector>

namespace morvane::edit {

py::str page_path(const py::tuple &path) {
    py::list steps;
    for (py::handle step : path) steps.append(py::str(PyLong_CheckExact(step.ptr()) ? py::object(py::reinterpret_borrow<py::object>(step)) : json_key(step)));
    return py::str(".").attr("join")(steps);
}

namespace {

/// Beyond this many places the file is a nest of aliases; marking stops rather than walking it all.
constexpr size_t MOST_PLACES = 20000;

class SharedFinder {
public:
    SharedFinder() {
        loader_ = import_from("yaml", "SafeLoader")("");
        scalar_ = import_from("yaml.nodes", "ScalarNode");
        mapping_ = import_from("yaml.nodes", "MappingNode");
        sequence_ = import_from("yaml.nodes", "SequenceNode");
    }

    /// False when the walk stopped early.
    bool walk(const py::object &node, py::list &path) {
        if (++visits_ > MOST_PLACES) return false;
        places_[node.ptr()].push_back(py::tuple(path));
        through_merge_[node.ptr()].push_back(merging_ > 0);
        nodes_.push_back(node);  // keeps the node alive while its address is a key
        if (is_instance(node, sequence_)) {
            py::list items = node.attr("value");
            for (size_t i = 0; i < py::len(items); ++i)
                if (!step(items[i], path, py::int_(i))) return false;
        } else if (is_instance(node, mapping_)) {
            py::dict own;
            std::vector<py::object> merged;
            for (py::handle pair : py::list(node.attr("value"))) {
                py::object key = pair[py::int_(0)], value = pair[py::int_(1)];
                if (key.attr("tag").cast<std::string>() == "tag:yaml.org,2002:merge") {
                    collect_merged(value, merged);
                    continue;
                }
                py::object built = key_of(key);
                if (!built) continue;
                own[built] = value;
            }
            for (auto item : own)
                if (!step(py::reinterpret_borrow<py::object>(item.second), path, item.first)) return false;
            // Entries a merge key brings in, where the mapping does not set them itself; the
            // first merged mapping that has a key wins.
            py::dict taken(own);
            for (const py::object &source : merged)
                for (py::handle pair : py::list(source.attr("value"))) {
                    py::object built = key_of(pair[py::int_(0)]);
                    if (!built || taken.contains(built)) continue;
                    taken[built] = py::none();
                    ++merging_;
                    bool going = step(pair[py::int_(1)], path, built);
                    --merging_;
                    if (!going) return false;
                }
        }
        return true;
    }

    /// Each place (as the page or as messages write it) -> the other places of the same value
    /// (as messages write them), for every value written once and used more often.
    py::dict shared(bool page_keys) const {
        py::dict out;
        for (const auto &[node, paths] : places_) {
            if (paths.size() < 2) continue;
            for (size_t i = 0; i < paths.size(); ++i) {
                py::list others;
                for (size_t j = 0; j < paths.size(); ++j)
                    if (j != i) others.append(yaml::DataPath::text_of(paths[j]));
                py::str key = page_keys ? page_path(paths[i]) : py::str(yaml::DataPath::text_of(paths[i]));
                out[key] = others;
            }
        }
        return out;
    }

    /// Every place of each value written once and used more often, where one of its places lies
    /// at or below one of `paths` (data paths as JSON writes them: keys as text).
    void add_places_sharing(const py::set &paths, py::set &out) const {
        for (const auto &[node, places] : places_) {
            if (places.size() < 2) continue;
            std::vector<py::tuple> written;
            bool reaches = false;
            for (const py::tuple &place : places) {
                written.push_back(json_path(place));
                for (size_t length = 0; length <= written.back().size() && !reaches; ++length)
                    reaches = paths.contains(written.back()[py::slice(0, length, 1)]);
            }
            if (reaches)
                for (const py::tuple &place : written) out.add(place);
        }
    }

    /// Every scalar written once and used more often, with its places in the order of the text.
    std::vector<SharedScalar> scalars() const {
        py::dict anchored_section;  // each place of a shared section -> the section's first place
        for (const auto &[node, places] : places_)
            if (places.size() > 1 && !is_instance(node, scalar_))
                for (const py::tuple &place : places) anchored_section[place] = py::str(yaml::DataPath::text_of(places.front()));
        std::vector<SharedScalar> out;
        for (const auto &[node, places] : places_) {
            if (places.size() < 2 || !is_instance(node, scalar_)) continue;
            SharedScalar shared;
            const std::vector<bool> &merged = through_merge_.at(node);
            for (size_t i = 0; i < places.size(); ++i) {
                shared.places.push_back(places[i]);
                shared.json_places.append(json_path(places[i]));
                shared.through_merge = shared.through_merge || merged[i];
                for (size_t length = 0; length < places[i].size(); ++length) {
                    py::tuple above = places[i][py::slice(0, length, 1)];
                    if (anchored_section.contains(above)) shared.in_section = anchored_section[above];
                }
            }
            out.push_back(std::move(shared));
        }
        return out;
    }

private:
    static py::tuple json_path(const py::tuple &path) {
        py::list steps;
        for (py::handle step : path) steps.append(PyLong_CheckExact(step.ptr()) ? py::reinterpret_borrow<py::object>(step) : json_key(step));
        return py::tuple(steps);
    }

    bool step(py::handle child, py::list &path, py::handle key) {
        path.append(key);
        bool going = walk(py::reinterpret_borrow<py::object>(child), path);
        path.attr("pop")();
        return going;
    }

    void collect_merged(const py::object &value, std::vector<py::object> &merged) {
        if (is_instance(value, mapping_)) merged.push_back(value);
        else if (is_instance(value, sequence_))
            for (py::handle item : py::list(value.attr("value")))
                if (is_instance(item, mapping_)) merged.push_back(py::reinterpret_borrow<py::object>(item));
    }

    py::object key_of(py::handle key) {
        if (!is_instance(key, scalar_)) return py::object();
        try {
            return loader_.attr("construct_object")(key);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_Exception)) throw;
            return py::object();
        }
    }

    py::object loader_, scalar_, mapping_, sequence_;
    size_t visits_ = 0;
    int merging_ = 0;  ///< how many merge keys the walk is inside
    std::map<PyObject *, std::vector<py::tuple>> places_;
    std::map<PyObject *, std::vector<bool>> through_merge_;  ///< per place: reached through a merge key
    std::vector<py::object> nodes_;
};

}  // namespace

py::object composed(const py::str &text) {
    try {
        return import_from("yaml", "compose")(text, "Loader"_a = import_from("yaml", "SafeLoader"));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

void add_places_sharing(const py::str &text, const py::set &paths, py::set &out) {
    if (!py::len(paths) || !truthy(text.attr("__contains__")("&"))) return;
    py::object root = composed(text);
    if (root.is_none()) return;
    SharedFinder finder;
    py::list path;
    // A walk stopped early still names the places it reached; texts equal to a secret are masked anyway.
    finder.walk(root, path);
    finder.add_places_sharing(paths, out);
}

py::dict shared_values(const py::str &body, bool page_keys) {
    // Without an anchor nothing is shared, and the text need not be composed.
    if (!truthy(body.attr("__contains__")("&"))) return py::dict();
    py::object root = composed(body);
    if (root.is_none()) return py::dict();
    SharedFinder finder;
    py::list path;
    if (!finder.walk(root, path)) return py::dict();
    return finder.shared(page_keys);
}

std::vector<SharedScalar> shared_scalars(const py::str &body) {
    if (!truthy(body.attr("__contains__")("&"))) return {};
    py::object root = composed(body);
    if (root.is_none()) return {};
    SharedFinder finder;
    py::list path;
    if (!finder.walk(root, path)) return {};
    return finder.scalars();
}

}  // namespace morvane::edit
