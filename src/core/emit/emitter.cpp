// Native YAML emitter, Python-object front end: walks JSON-shaped interpreter data into the block writer.
#include "core/emit/emitter.h"

#include "core/emit/block_writer.h"
#include "core/function/recursion_guard.h"
#include "core/yaml/py_text.h"

namespace morvane::yaml {

namespace {

// Sets a TypeError naming the value's type and throws it as error_already_set; it never returns,
// so callers need no value after it.
[[noreturn]] void unsupported(const char *what, PyObject *value) {
    PyErr_Format(PyExc_TypeError, "cannot write a %s of type '%s' as YAML: expected dict (with str keys), list, str, "
                 "int, float, bool or None", what, Py_TYPE(value)->tp_name);
    throw py::error_already_set();
}

void write_node(BlockWriter &writer, PyObject *data) {
    // Only exact types are accepted, so a subclass of str, int, float, list or dict is refused as
    // unsupported. A bool reaches its own branch because PyLong_CheckExact excludes it.
    if (PyUnicode_CheckExact(data)) {
        visit_text(data, [&](const auto &text) { writer.string(text); });
    } else if (data == Py_None) {
        writer.plain("null");
    } else if (PyBool_Check(data)) {
        writer.plain(data == Py_True ? "true" : "false");
    } else if (PyLong_CheckExact(data)) {
        writer.plain(integer_text(data));
    } else if (PyFloat_CheckExact(data)) {
        writer.plain(float_text(PyFloat_AS_DOUBLE(data)));
    } else if (PyList_CheckExact(data)) {
        // An empty list or dict opens no level, so it is written before any guard is taken.
        if (PyList_GET_SIZE(data) == 0) return writer.empty_sequence();
        // One guard per non-empty list or dict, held until its end call.
        RecursionGuard guard(" while writing YAML");
        writer.begin_sequence();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data); ++i) {
            writer.item();
            write_node(writer, PyList_GET_ITEM(data, i));
        }
        writer.end_sequence();
    } else if (PyDict_CheckExact(data)) {
        if (PyDict_GET_SIZE(data) == 0) return writer.empty_mapping();
        RecursionGuard guard(" while writing YAML");
        writer.begin_mapping();
        Py_ssize_t position = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(data, &position, &key, &value)) {
            // A non-str key throws mid-walk, after earlier entries were already handed to the
            // writer.
            if (!PyUnicode_CheckExact(key)) unsupported("mapping key", key);
            visit_text(key, [&](const auto &text) { writer.key(text); });
            write_node(writer, value);
        }
        writer.end_mapping();
    } else {
        unsupported("value", data);
    }
}

}  // namespace

int emitter_indent(py::handle indent) {
    // A falsy indent such as None or 0 gives 2 without any comparison.
    if (!truthy(indent)) return 2;
    py::int_ one(1), ten(10);
    int above = PyObject_RichCompareBool(one.ptr(), indent.ptr(), Py_LT);
    if (above < 0) throw py::error_already_set();
    if (!above) return 2;
    int below = PyObject_RichCompareBool(indent.ptr(), ten.ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    if (!below) return 2;
    // The type is checked only after the range test. A float of 12.0 returns 2, while 4.0 raises
    // TypeError. True gives 2, because 1 < True is false.
    if (!PyLong_Check(indent.ptr())) {
        PyErr_Format(PyExc_TypeError, "indent must be an integer, not '%s'", Py_TYPE(indent.ptr())->tp_name);
        throw py::error_already_set();
    }
    // The value is known to lie in 2..9 here, so it fits in an int.
    return static_cast<int>(PyLong_AsLong(indent.ptr()));
}

EmittedYaml emit_yaml(py::handle data, int best_indent, bool record_places) {
    EmittedYaml result;
    result.record_places = record_places;
    BlockWriter writer(best_indent, result);
    write_node(writer, data.ptr());
    // finish() runs after the whole tree is written, completing `result` before it is returned.
    writer.finish();
    return result;
}

}  // namespace morvane::yaml
