// Class version tags: the interpreter gives a class a tag and clears it whenever the class or one
// of its bases is changed (an attribute set or deleted, new bases), so an unchanged tag says that
// nothing read from the class has changed since.
#pragma once

#include "core/function/py.h"

namespace morvane {

inline bool version_tag_valid(PyTypeObject *type) {
#ifdef Py_TPFLAGS_VALID_VERSION_TAG
    if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return false;
#endif
    return type->tp_version_tag != 0;
}

/// The class's version tag, assigned first where it has none; 0 where none can be assigned.
inline unsigned int assigned_version_tag(PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x030C0000
    PyUnstable_Type_AssignVersionTag(type);
#else
    // Before 3.12 a tag is assigned by the interpreter's cached attribute look-up on the class,
    // which an attribute read goes through (a miss included).
    static PyObject *const probe = PyUnicode_InternFromString("__morvane_version_probe__");
    PyObject *found = PyObject_GetAttr(reinterpret_cast<PyObject *>(type), probe);
    if (found) {
        Py_DECREF(found);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    } else {
        throw py::error_already_set();
    }
#endif
    return version_tag_valid(type) ? type->tp_version_tag : 0;
}

}  // namespace morvane
