// Masking secrets and bounding inputs of problem records.
#include "core/validation/safe_records.h"

namespace morvane::validation {

// Finds the secret values of data from the model's structure once, here; every later call only
// reads them.
RecordSafety::RecordSafety(const ModelStructure &structure, py::handle data, InputBounds bounds)
    : bounds_(bounds), secrets_(structure, data) {}

RecordSafety::RecordSafety(SecretValues secrets, InputBounds bounds) : bounds_(bounds), secrets_(std::move(secrets)) {}

bool RecordSafety::is_secret_value(py::handle value) const { return secrets_.contains(value); }

py::str RecordSafety::masked_text(py::handle text) const { return secrets_.masked_text(text); }

// Copies value within bounds_. budget counts every value written under one top-level value, keys
// included. depth counts nesting. seen holds the address of each dict, list or tuple already
// entered, so a collection met again anywhere, not only in a cycle, is written as a note.
py::object RecordSafety::bounded(py::handle value, int depth, Py_ssize_t &budget, py::set &seen) const {
    // A secret is masked before any budget is spent, so masked values cost nothing.
    if (is_secret_value(value)) return py::str(MASK);
    --budget;
    if (PyUnicode_Check(value.ptr())) {
        // Masking comes before cutting, so the cut can only shorten the mask and never leaves part
        // of a secret.
        py::str text = masked_text(value);
        Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
        if (length <= bounds_.characters) return std::move(text);
        py::object kept = text[py::slice(py::int_(0), py::int_(bounds_.characters), py::none())];
        // With characters = 200, a 250-character text keeps its first 200 characters and gets "…
        // (50 more characters)" added.
        return kept + py::str("… ({} more characters)").format(length - bounds_.characters);
    }
    if (PyBytes_Check(value.ptr())) {
        Py_ssize_t length = PyBytes_GET_SIZE(value.ptr());
        if (length <= bounds_.characters) return py::reinterpret_borrow<py::object>(value);
        return value[py::slice(py::int_(0), py::int_(bounds_.characters), py::none())];
    }
    bool mapping = PyDict_Check(value.ptr());
    bool sequence = PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
    // bool passes PyLong_Check, so True and False are kept as they are too.
    if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) || value.is_none()) return py::reinterpret_borrow<py::object>(value);
    if (!mapping && !sequence) {
        // Other objects (an exception in ctx, an instance): shown by their text, when a secret is in it.
        if (secrets_.empty()) return py::reinterpret_borrow<py::object>(value);
        py::str text = py::str(value);
        py::str masked = masked_text(text);
        return masked.equal(text) ? py::reinterpret_borrow<py::object>(value) : py::object(masked);
    }
    // The object's address is its key in seen.
    py::object id = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(value.ptr()));
    Py_ssize_t size = py::len(value);
    if (seen.contains(id)) return py::str(mapping ? "{…} (the same mapping again)" : "[…] (the same list again)");
    if (depth >= bounds_.depth || budget <= 0) {
        // "{{" escapes a brace for format, so a dict of 7 keys past the bounds reads "{…} (7
        // keys)".
        return py::str(mapping ? "{{…}} ({} keys)" : "[…] ({} items)").format(size);
    }
    // The collection is added before its children are visited, so one that holds itself meets its
    // own id below and is written as the same-collection note.
    seen.add(id);
    Py_ssize_t shown = 0;
    if (mapping) {
        py::dict out;
        for (auto entry : py::reinterpret_borrow<py::dict>(value)) {
            // With items = 20, a dict of 25 keys gives 20 entries and "…": "5 more keys". A spent
            // budget stops early in the same way.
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

// input and ctx each get their own budget of bounds_.values and their own seen set. A missing key
// is skipped.
void RecordSafety::protect(py::dict &record) const {
    for (const char *key : {"input", "ctx"}) {
        PyObject *value = PyDict_GetItemString(record.ptr(), key);
        if (!value) continue;
        // Numbers and None hold nothing to mask or to shorten.
        if (secrets_.empty() && (PyLong_Check(value) || PyFloat_Check(value) || value == Py_None)) continue;
        Py_ssize_t budget = bounds_.values;
        py::set seen;
        record[key] = bounded(value, 0, budget, seen);
    }
    PyObject *message = PyDict_GetItemString(record.ptr(), "msg");
    // msg is only masked, never shortened, and only when it is text.
    if (!secrets_.empty() && message && PyUnicode_Check(message)) record["msg"] = masked_text(message);
}

py::dict RecordSafety::operator()(py::handle record) const {
    // This is a shallow copy: protect replaces the copy's top-level entries, so the caller's dict
    // keeps its own values.
    py::dict safe = py::reinterpret_steal<py::dict>(PyDict_Copy(record.ptr()));
    if (!safe) throw py::error_already_set();
    protect(safe);
    return safe;
}

py::list safe_records(py::handle model, py::handle data, py::handle records, InputBounds bounds) {
    // One RecordSafety serves every record, so the secrets are found only once.
    ModelStructure structure(model);
    RecordSafety safety(structure, data, bounds);
    py::list out;
    for (py::handle record : records) out.append(safety(record));
    return out;
}

}  // namespace morvane::validation
