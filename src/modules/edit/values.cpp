// Comparing, copying and converting the plain data that YAML files and the page hold.
#include "modules/edit/edit.h"

#include <algorithm>
#include <cmath>

namespace morvane::edit {

void refuse(int status, const std::string &message) { throw Refusal{status, py::str(message), py::dict()}; }

FunctionBuilder function(const std::string &name) { return FunctionBuilder(name, name, MODULE); }

namespace {

std::string difference(py::handle a, py::handle b, yaml::DataPath &path) {
    if (PyDict_Check(a.ptr()) && PyDict_Check(b.ptr())) {
        auto left = py::reinterpret_borrow<py::dict>(a);
        auto right = py::reinterpret_borrow<py::dict>(b);
        for (auto item : left) {
            path.push(py::reinterpret_borrow<py::object>(item.first));
            std::string found = !right.contains(item.first) ? path.text() + " (it would be missing)"
                                                            : difference(item.second, right[item.first], path);
            path.pop();
            if (!found.empty()) return found;
        }
        for (auto item : right) {
            if (left.contains(item.first)) continue;
            path.push(py::reinterpret_borrow<py::object>(item.first));
            return path.text() + " (it would be added)";
        }
        return "";
    }
    if (PyList_Check(a.ptr()) && PyList_Check(b.ptr()) && py::len(a) == py::len(b)) {
        for (size_t i = 0; i < py::len(a); ++i) {
            path.push(py::int_(i));
            std::string found = difference(a[py::int_(i)], b[py::int_(i)], path);
            path.pop();
            if (!found.empty()) return found;
        }
        return "";
    }
    // Only the place: the values may be secrets.
    return same_data(a, b) ? "" : path.text();
}

}  // namespace

bool same_data(py::handle a, py::handle b) {
    if (a.ptr() == b.ptr()) return true;
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) {
        // The round-trip library's scalar types subclass the builtin ones; compare as those.
        bool a_bool = PyBool_Check(a.ptr()), b_bool = PyBool_Check(b.ptr());
        if (a_bool || b_bool) return false;
        bool a_int = PyLong_Check(a.ptr()), b_int = PyLong_Check(b.ptr());
        bool a_float = PyFloat_Check(a.ptr()), b_float = PyFloat_Check(b.ptr());
        bool a_str = PyUnicode_Check(a.ptr()), b_str = PyUnicode_Check(b.ptr());
        bool a_map = PyDict_Check(a.ptr()), b_map = PyDict_Check(b.ptr());
        bool a_list = PyList_Check(a.ptr()), b_list = PyList_Check(b.ptr());
        if (a_int != b_int || a_float != b_float || a_str != b_str || a_map != b_map || a_list != b_list) return false;
        if (!(a_int || a_float || a_str || a_map || a_list)) return false;
    }
    if (PyFloat_Check(a.ptr())) {
        double x = PyFloat_AsDouble(a.ptr()), y = PyFloat_AsDouble(b.ptr());
        if (std::isnan(x) && std::isnan(y)) return true;
        return x == y && std::signbit(x) == std::signbit(y);
    }
    if (PyDict_Check(a.ptr())) {
        auto left = py::reinterpret_borrow<py::dict>(a);
        auto right = py::reinterpret_borrow<py::dict>(b);
        if (py::len(left) != py::len(right)) return false;
        for (auto item : left) {
            PyObject *other = PyDict_GetItemWithError(right.ptr(), item.first.ptr());
            if (!other) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return false;
            }
            if (!same_data(item.second, other)) return false;
        }
        return true;
    }
    if (PyList_Check(a.ptr()) || PyTuple_Check(a.ptr())) {
        size_t n = py::len(a);
        if (n != py::len(b)) return false;
        for (size_t i = 0; i < n; ++i)
            if (!same_data(a[py::int_(i)], b[py::int_(i)])) return false;
        return true;
    }
    int equal = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

std::string first_difference(py::handle expected, py::handle actual) {
    yaml::DataPath path;
    return difference(expected, actual, path);
}

py::object json_data(py::handle data) {
    // Infinities and NaN are not JSON; the page shows them as text ("Infinity", "NaN").
    py::object text = import_from("pydantic_core", "to_json")(data, "inf_nan_mode"_a = "strings");
    return py::module_::import("json").attr("loads")(text);
}

py::object json_key(py::handle key) {
    if (PyUnicode_Check(key.ptr())) return py::str(key);
    py::dict single;
    single[key] = py::none();
    py::dict converted = json_data(single);
    for (auto item : converted) return py::reinterpret_borrow<py::object>(item.first);
    return py::str(key);
}

py::object copy_data(py::handle data) {
    if (PyDict_Check(data.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(data)) out[item.first] = copy_data(item.second);
        return out;
    }
    if (PyList_Check(data.ptr())) {
        py::list out;
        for (auto item : data) out.append(copy_data(item));
        return out;
    }
    return py::reinterpret_borrow<py::object>(data);
}

namespace {

/// How alike two mappings are: two for each entry they share, one for each key whose value changed.
size_t likeness(py::handle a, py::handle b) {
    if (!PyDict_Check(a.ptr()) || !PyDict_Check(b.ptr())) return 0;
    auto left = py::reinterpret_borrow<py::dict>(a), right = py::reinterpret_borrow<py::dict>(b);
    size_t count = 0;
    for (auto item : left)
        if (right.contains(item.first)) count += same_data(item.second, right[item.first]) ? 2 : 1;
    return count;
}

/// Two mappings that keep at least half of their entries: one item, even where it moved.
bool mostly_same(py::handle a, py::handle b) {
    if (!PyDict_Check(a.ptr()) || !PyDict_Check(b.ptr())) return false;
    auto left = py::reinterpret_borrow<py::dict>(a), right = py::reinterpret_borrow<py::dict>(b);
    size_t kept = 0;
    for (auto item : left)
        if (right.contains(item.first) && same_data(item.second, right[item.first])) ++kept;
    return kept && 2 * kept >= std::max(py::len(left), py::len(right));
}

}  // namespace

ItemPairing pair_items(const py::list &old_items, const py::list &new_items) {
    size_t nb = py::len(old_items), nd = py::len(new_items);
    size_t p = 0;
    while (p < std::min(nb, nd) && same_data(old_items[p], new_items[p])) ++p;
    size_t s = 0;
    while (s < std::min(nb, nd) - p && same_data(old_items[nb - 1 - s], new_items[nd - 1 - s])) ++s;
    size_t mb = nb - p - s, md = nd - p - s;
    ItemPairing pairing{std::vector<long>(nd, -1), std::vector<bool>(nd, false)};
    std::vector<long> &source = pairing.source;
    std::vector<bool> used(nb, false);
    auto pair = [&](size_t i, size_t j, bool changed) {
        source[i] = static_cast<long>(j);
        used[j] = true;
        pairing.changed[i] = changed;
    };
    for (size_t i = 0; i < p; ++i) pair(i, i, false);
    for (size_t i = 0; i < s; ++i) pair(nd - 1 - i, nb - 1 - i, false);
    // Items that only moved keep their text, and with it their comments and styles.
    for (size_t i = 0; i < md; ++i)
        for (size_t pass = 0; pass < 2 && source[p + i] < 0; ++pass)
            for (size_t j = 0; j < mb; ++j) {
                if (used[p + j] || (pass == 0) != (j == i)) continue;
                if (same_data(old_items[p + j], new_items[p + i])) {
                    pair(p + i, p + j, false);
                    break;
                }
            }
    // An item edited in place keeps the order of the items around it.
    auto in_order = [&](size_t i, size_t j) {
        for (size_t k = 0; k < nd; ++k)
            if (source[k] >= 0 && ((k < i && source[k] > static_cast<long>(j)) || (k > i && source[k] < static_cast<long>(j))))
                return false;
        return true;
    };
    // Items swapped and one of them edited in one save: an item that kept half its entries is
    // the same item, also where it moved (where it did not, it is the one in order).
    for (size_t i = 0; i < md; ++i)
        for (size_t pass = 0; pass < 2 && source[p + i] < 0; ++pass)
            for (size_t j = 0; j < mb && source[p + i] < 0; ++j)
                if (!used[p + j] && (pass == 1 || in_order(p + i, p + j)) && mostly_same(old_items[p + j], new_items[p + i]))
                    pair(p + i, p + j, true);
    // The page may insert an item and change one after it in one save.
    for (size_t i = 0; i < md; ++i) {
        if (source[p + i] >= 0) continue;
        size_t best = 0, from = 0;
        for (size_t j = 0; j < mb; ++j) {
            size_t shared = used[p + j] || !in_order(p + i, p + j) ? 0 : likeness(old_items[p + j], new_items[p + i]);
            if (shared > best) best = shared, from = p + j;
        }
        if (best) pair(p + i, from, true);
    }
    for (size_t i = 0; i < md; ++i)
        if (source[p + i] < 0 && i < mb && !used[p + i] && in_order(p + i, p + i)) pair(p + i, p + i, true);
    return pairing;
}

}  // namespace morvane::edit
