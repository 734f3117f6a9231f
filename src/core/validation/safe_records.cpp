// Masking secrets and bounding inputs of problem records.
#include "core/validation/safe_records.h"

#include <algorithm>
#include <vector>

namespace morvane::validation {
namespace {

py::object id_of(py::handle value) { return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(value.ptr())); }

/// The text by which a secret value may show up inside other texts.
py::object text_of_secret(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (PyBytes_Check(value.ptr())) return py::bytes(py::reinterpret_borrow<py::bytes>(value)).attr("decode")("utf-8", "replace");
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return py::str(value);
    return py::none();
}

}  // namespace

RecordSafety::RecordSafety(const ModelStructure &structure, py::handle data, InputBounds bounds) : bounds_(bounds) {
    py::list secrets;
    structure.find_secrets(data, secrets);
    std::vector<py::object> texts;
    for (py::handle secret : secrets) {
        secret_ids_.add(id_of(secret));
        py::object text = text_of_secret(secret);
        if (!text.is_none() && PyUnicode_GET_LENGTH(text.ptr()) > 0) texts.push_back(text);
    }
    // Longer secrets first, so that one inside another is not left half shown.
    std::stable_sort(texts.begin(), texts.end(), [](const py::object &a, const py::object &b) {
        return PyUnicode_GET_LENGTH(a.ptr()) > PyUnicode_GET_LENGTH(b.ptr());
    });
    for (const py::object &text : texts) secret_texts_.append(text);
    secrets_ = !texts.empty() || py::len(secret_ids_) > 0;
}

bool RecordSafety::is_secret_value(py::handle value) const {
    if (!secrets_) return false;
    if (secret_ids_.contains(id_of(value))) return true;
    if (!PyUnicode_Check(value.ptr())) return false;
    for (py::handle text : secret_texts_)
        if (PyUnicode_Compare(value.ptr(), text.ptr()) == 0) return true;
    return false;
}

py::str RecordSafety::masked_text(py::handle text) const {
    py::str out = py::reinterpret_borrow<py::str>(text);
    for (py::handle secret : secret_texts_)
        if (PySequence_Contains(out.ptr(), secret.ptr()) == 1) out = out.attr("replace")(secret, MASKED);
    return out;
}

py::object RecordSafety::bounded(py::handle value, int depth, Py_ssize_t &budget, py::set &seen) const {
    if (is_secret_value(value)) return py::str(MASKED);
    --budget;
    if (PyUnicode_Check(value.ptr())) {
        py::str text = masked_text(value);
        Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
        if (length <= bounds_.characters) return std::move(text);
        py::object kept = text[py::slice(py::int_(0), py::int_(bounds_.characters), py::none())];
        return kept + py::str("… ({} more characters)").format(length - bounds_.characters);
    }
    if (PyBytes_Check(value.ptr())) {
        Py_ssize_t length = PyBytes_GET_SIZE(value.ptr());
        if (length <= bounds_.characters) return py::reinterpret_borrow<py::object>(value);
        return value[py::slice(py::int_(0), py::int_(bounds_.characters), py::none())];
    }
    bool mapping = PyDict_Check(value.ptr());
    bool sequence = PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
    if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) || value.is_none()) return py::reinterpret_borrow<py::object>(value);
    if (!mapping && !sequence) {
        // Other objects (an exception in ctx, an instance): shown by their text, when a secret is in it.
        if (!secrets_) return py::reinterpret_borrow<py::object>(value);
        py::str text = py::str(value);
        py::str masked = masked_text(text);
        return masked.equal(text) ? py::reinterpret_borrow<py::object>(value) : py::object(masked);
    }
    py::object id = id_of(value);
    Py_ssize_t size = py::len(value);
    if (seen.contains(id)) return py::str(mapping ? "{…} (the same mapping again)" : "[…] (the same list again)");
    if (depth >= bounds_.depth || budget <= 0) {
        return py::str(mapping ? "{{…}} ({} keys)" : "[…] ({} items)").format(size);
    }
    seen.add(id);
    Py_ssize_t shown = 0;
    if (mapping) {
        py::dict out;
        for (auto entry : py::reinterpret_borrow<py::dict>(value)) {
            if (shown == bounds_.items || budget <= 0) break;
            py::object key = bounded(entry.first, depth + 1, budget, seen);
            if (PyDict_SetItem(out.ptr(), key.ptr(), bounded(entry.second, depth + 1, budget, seen).ptr()) < 0)
                throw py::error_already_set();
            ++shown;
        }
        if (shown < size) out["…"] = py::str("{} more keys").format(size - shown);
        return std::move(out);
    }
    py::list out;
    for (py::handle item : value) {
        if (shown == bounds_.items || budget <= 0) break;
        out.append(bounded(item, depth + 1, budget, seen));
        ++shown;
    }
    if (shown < size) out.append(py::str("… {} more items").format(size - shown));
    return std::move(out);
}

py::dict RecordSafety::operator()(py::handle record) const {
    py::dict safe;
    for (auto entry : py::reinterpret_borrow<py::dict>(record)) {
        std::string key = py::str(entry.first).cast<std::string>();
        py::object value = py::reinterpret_borrow<py::object>(entry.second);
        if (key == "input" || key == "ctx") {
            Py_ssize_t budget = bounds_.values;
            py::set seen;
            value = bounded(value, 0, budget, seen);
        } else if (key == "msg" && PyUnicode_Check(value.ptr())) {
            value = masked_text(value);
        }
        safe[entry.first] = value;
    }
    return safe;
}

py::list safe_records(py::handle model, py::handle data, py::handle records, InputBounds bounds) {
    ModelStructure structure(model);
    RecordSafety safety(structure, data, bounds);
    py::list out;
    for (py::handle record : records) out.append(safety(record));
    return out;
}

}  // namespace morvane::validation
