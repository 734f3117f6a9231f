// The native function type: argument binding with Python's rules and messages,
// descriptor binding like a Python function, and an inspect-readable signature.
#include "core/function/native_function.h"
#include "core/function/cpp_exceptions.h"
#include "core/function/recursion_guard.h"

#include <structmember.h>

namespace morvane {
namespace {

/// What a function object owns besides its __dict__.
struct Spec {
    // Names the function in every TypeError that bind raises, and is the fallback for repr and
    // pickling when __dict__ has no usable __qualname__.
    std::string qualname;
    std::vector<Param> params;
    py::object return_annotation;  ///< empty for none
    /// The inspect.Signature is made from the parameters when it is first asked for (by attribute
    /// or through __dict__) and kept in __dict__ from then on; few functions are ever inspected.
    bool signature_pending = true;
    Body body;
    // bind fills bound[0..positional_count) by index, so positional parameters must come before
    // all other kinds in params.
    size_t positional_count = 0;  // parameters that can be filled by position
    // One past the last positional parameter without a default: for a, b=1 it is 1, giving "takes
    // from 1 to 2 positional arguments"; it is read only by raise_too_many.
    size_t required_positional = 0;
    // Index of the *args parameter in params, or -1 when there is none; var_keyword is the same
    // for **kwargs.
    long var_positional = -1;
    long var_keyword = -1;
};

struct FunctionObject {
    PyObject_HEAD
    Spec *spec;
    PyObject *closure;  ///< tuple of the captured objects; null once cleared by the collector
    // The object's attribute dictionary, reached through the __dictoffset__ member; null after
    // function_clear.
    PyObject *dict;
    PyObject *weakrefs;
    // Set by build to function_vectorcall; __vectorcalloffset__ points the interpreter at it.
    vectorcallfunc vectorcall;
};

// error_already_set takes the error just set, and run_at_boundary puts it back when the call
// returns.
[[noreturn]] void raise_type_error(const std::string &message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw py::error_already_set();
}


/// 'a', 'a' and 'b', 'a', 'b', and 'c': the way the interpreter lists missing names.
std::string name_list(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // Two names are joined by " and "; with three or more, the last one gets ", and ": 'a',
        // 'b', and 'c'.
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

void raise_missing(const Spec &spec, const std::vector<std::string> &names, const char *kind) {
    // For one missing name x: "f() missing 1 required positional argument: 'x'".
    raise_type_error(spec.qualname + "() missing " + std::to_string(names.size()) + " required " + kind +
                     (names.size() == 1 ? " argument: " : " arguments: ") + name_list(names));
}

void raise_too_many(const Spec &spec, size_t given) {
    // With positional_count 3 and required_positional 1, four arguments give "f() takes from 1 to
    // 3 positional arguments but 4 were given".
    std::string takes = spec.required_positional == spec.positional_count
                            ? std::to_string(spec.positional_count)
                            : "from " + std::to_string(spec.required_positional) + " to " +
                                  std::to_string(spec.positional_count);
    bool one = spec.positional_count == 1 && spec.required_positional == 1;
    raise_type_error(spec.qualname + "() takes " + takes + " positional argument" + (one ? "" : "s") + " but " +
                     std::to_string(given) + (given == 1 ? " was" : " were") + " given");
}

/// Binds vectorcall arguments to the parameters, in parameter order.
std::vector<py::object> bind(const Spec &spec, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // An empty handle marks a parameter that is still unfilled; the duplicate check and the
    // default pass both test for it.
    std::vector<py::object> bound(spec.params.size());
    size_t given = static_cast<size_t>(nargs);
    // Surplus positional arguments are an error only when there is no *args to take them.
    if (given > spec.positional_count && spec.var_positional < 0) raise_too_many(spec, given);
    size_t filled = std::min(given, spec.positional_count);
    for (size_t i = 0; i < filled; ++i) bound[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (spec.var_positional >= 0) {
        // *args is always bound, to an empty tuple when no positional argument is left over.
        py::tuple rest(given - filled);
        for (size_t i = filled; i < given; ++i) rest[i - filled] = py::reinterpret_borrow<py::object>(args[i]);
        bound[spec.var_positional] = std::move(rest);
    }
    py::dict extra;
    // bound shares this dict object, so keywords added to extra further down reach **kwargs.
    if (spec.var_keyword >= 0) bound[spec.var_keyword] = extra;

    // In vectorcall, keyword values follow the positional ones, so the k-th name's value is at
    // args[nargs + k].
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t length = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(key, &length);
        if (!utf8) throw py::error_already_set();
        std::string_view name(utf8, static_cast<size_t>(length));
        auto value = py::reinterpret_borrow<py::object>(args[nargs + k]);
        long index = -1;
        // Parameter names are searched one by one; the names of *args and **kwargs never match, so
        // such a keyword goes into **kwargs or is unexpected.
        for (size_t i = 0; i < spec.params.size(); ++i) {
            const Param &p = spec.params[i];
            if (p.name == name && p.kind != ParamKind::var_positional && p.kind != ParamKind::var_keyword) {
                index = static_cast<long>(i);
                break;
            }
        }
        // As in Python, a positional-only name passed by keyword is an error without **kwargs, and
        // is collected into **kwargs when there is one.
        if (index >= 0 && spec.params[index].kind == ParamKind::positional_only) {
            if (spec.var_keyword < 0)
                raise_type_error(spec.qualname + "() got some positional-only arguments passed as keyword arguments: '" +
                                 std::string(name) + "'");
            index = -1;
        }
        if (index < 0) {
            if (spec.var_keyword < 0)
                raise_type_error(spec.qualname + "() got an unexpected keyword argument '" + std::string(name) + "'");
            extra[py::reinterpret_borrow<py::object>(key)] = value;
            continue;
        }
        // Fires when the slot was already filled by position or by an earlier keyword.
        if (bound[index]) raise_type_error(spec.qualname + "() got multiple values for argument '" + std::string(name) + "'");
        bound[index] = std::move(value);
    }

    // Only after every argument is placed do defaults and missing names count; if both kinds are
    // missing, only the positional ones are reported.
    std::vector<std::string> missing_positional, missing_keyword;
    for (size_t i = 0; i < spec.params.size(); ++i) {
        if (bound[i]) continue;
        const Param &p = spec.params[i];
        // Every call binds the same default object, as a Python default is shared between calls.
        if (p.default_value) {
            bound[i] = p.default_value;
        } else if (p.kind == ParamKind::keyword_only) {
            missing_keyword.push_back(p.name);
        } else {
            missing_positional.push_back(p.name);
        }
    }
    if (!missing_positional.empty()) raise_missing(spec, missing_positional, "positional");
    if (!missing_keyword.empty()) raise_missing(spec, missing_keyword, "keyword-only");
    return bound;
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const Spec *described = reinterpret_cast<FunctionObject *>(self)->spec;
    if (!described) {
        PyErr_SetString(PyExc_SystemError, "a morvane function without a body was called");
        return nullptr;
    }
    const Spec &spec = *described;
    PyObject *closure = reinterpret_cast<FunctionObject *>(self)->closure;
    // function_clear nulls the closure; a later call gets ReferenceError instead of running the
    // body without its captures.
    if (!closure) {
        PyErr_SetString(PyExc_ReferenceError, "a morvane function cleared by the garbage collector was called");
        return nullptr;
    }
    // Stays null when the body throws, so the interpreter receives null with the translated error
    // already set.
    PyObject *result = nullptr;
    // C++ exceptions never reach the interpreter untranslated.
    run_at_boundary([&] {
        // A call of a native function counts against the recursion limit like a Python call,
        // so self-referencing data ends in RecursionError rather than a C stack overflow.
        RecursionGuard guard(" while calling a Python object");
        // Args holds spec.params by reference; the spec lives as long as self, which the caller
        // keeps alive during the call.
        Args bound(bind(spec, args, PyVectorcall_NARGS(nargsf), kwnames), spec.params,
                   py::reinterpret_borrow<py::tuple>(closure));
        result = spec.body(bound).release().ptr();
    });
    return result;
}

PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // Looked up on the class, the function comes back as itself; looked up on an instance, it
    // becomes a bound method, as a Python function does.
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    // __qualname__ in __dict__ can be reassigned from Python, so it takes priority over the spec's
    // name; %S formats it with str().
    PyObject *qualname = f->dict ? PyDict_GetItemString(f->dict, "__qualname__") : nullptr;
    if (qualname) return PyUnicode_FromFormat("<function %S at %p>", qualname, self);
    if (f->spec) return PyUnicode_FromFormat("<function %s at %p>", f->spec->qualname.c_str(), self);
    return PyUnicode_FromFormat("<function at %p>", self);
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    // Instances of a heap type hold a reference to their type and must visit it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->closure);
    Py_VISIT(f->dict);
    // Annotations and defaults are also held by the C++ spec, outside any Python container, so the
    // collector sees them only through these visits.
    if (f->spec) {
        for (const Param &p : f->spec->params) {
            Py_VISIT(p.annotation.ptr());
            Py_VISIT(p.default_value.ptr());
        }
        Py_VISIT(f->spec->return_annotation.ptr());
    }
    return 0;
}

int function_clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    // Py_CLEAR nulls each field before the decrement, so code run by that decrement sees the field
    // already empty.
    Py_CLEAR(f->closure);
    Py_CLEAR(f->dict);
    if (f->spec) {
        // Assigning an empty handle lets go of the object after the slot no longer names it.
        for (Param &p : f->spec->params) {
            p.annotation = py::object();
            p.default_value = py::object();
        }
        f->spec->return_annotation = py::object();
    }
    return 0;
}

void function_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyTypeObject *type = Py_TYPE(self);
    // Untracked first, so no collection can reach the object while it is being torn down.
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    // function_clear drops every Python reference; the spec, which is plain C++, is deleted next.
    function_clear(self);
    delete f->spec;
    type->tp_free(self);
    // The type is released last, because tp_free was read from it and it had to stay alive until
    // then.
    Py_DECREF(type);
}

/// Pickled by qualified name, as Python functions are: the unpickler finds the function again
/// through its module. copy.copy and copy.deepcopy then give the function itself.
PyObject *function_reduce(PyObject *self, PyObject *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyObject *qualname = f->dict ? PyDict_GetItemString(f->dict, "__qualname__") : nullptr;
    // Returning a string from __reduce__ makes pickle store the object as a global found by that
    // name; a non-str __qualname__ falls through to the spec's name.
    if (qualname && PyUnicode_Check(qualname)) {
        Py_INCREF(qualname);
        return qualname;
    }
    if (f->spec) return PyUnicode_FromStringAndSize(f->spec->qualname.data(), static_cast<Py_ssize_t>(f->spec->qualname.size()));
    PyErr_SetString(PyExc_TypeError, "cannot pickle a morvane function without a name");
    return nullptr;
}

// Maps the "none" empty handle to inspect.Parameter.empty.
py::object or_empty(const py::object &value, const py::object &empty) { return value ? value : empty; }

py::object make_signature(const Spec &spec) {
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object empty = parameter.attr("empty");
    py::list parameters;
    for (const Param &p : spec.params)
        parameters.append(parameter(p.name, static_cast<int>(p.kind), "default"_a = or_empty(p.default_value, empty),
                                    "annotation"_a = or_empty(p.annotation, empty)));
    return inspect.attr("Signature")(parameters, "return_annotation"_a = or_empty(spec.return_annotation, empty));
}

/// Puts the signature into __dict__ unless it was made, set or deleted before. Two threads may
/// both make one; the first stored is the one every caller sees.
int materialize_signature(FunctionObject *f) {
    // Nothing is done when the signature is already stored, was set or deleted, or when the dict
    // was cleared.
    if (!f->spec || !f->spec->signature_pending || !f->dict) return 0;
    bool stored = false;
    const bool ran = run_at_boundary([&] {
        py::object signature = make_signature(*f->spec);
        // pending is checked again because make_signature runs Python code and another caller may
        // have stored a signature meanwhile; SetDefault keeps a __signature__ that is already
        // there.
        stored = !f->spec->signature_pending ||
                 PyDict_SetDefault(f->dict, py::str("__signature__").ptr(), signature.ptr()) != nullptr;
        if (stored) f->spec->signature_pending = false;
    });
    // -1 only when making the signature threw or SetDefault failed, with the error set in either
    // case.
    return ran && stored ? 0 : -1;
}

PyObject *function_get_dict(PyObject *self, void *context) {
    // Building the signature first means that anything reading __dict__ directly, such as vars(),
    // finds __signature__ in it.
    if (materialize_signature(reinterpret_cast<FunctionObject *>(self)) < 0) return nullptr;
    return PyObject_GenericGetDict(self, context);
}

PyObject *function_get_signature(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (materialize_signature(f) < 0) return nullptr;
    // Null without an error means the key is absent, for instance after del f.__signature__, and
    // this is reported as AttributeError.
    PyObject *signature = f->dict ? PyDict_GetItemWithError(f->dict, py::str("__signature__").ptr()) : nullptr;
    if (signature) {
        Py_INCREF(signature);
        return signature;
    }
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "__signature__");
    return nullptr;
}

/// A replaced __dict__ holds what it was given; no signature is added to it afterwards.
int function_set_dict(PyObject *self, PyObject *value, void *context) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (PyObject_GenericSetDict(self, value, context) < 0) return -1;
    // Clearing pending stops materialize_signature from adding a signature to a dict that was
    // assigned from outside.
    if (f->spec) f->spec->signature_pending = false;
    return 0;
}

/// Setting or deleting __signature__ acts on __dict__, as for any other attribute.
int function_set_signature(PyObject *self, PyObject *value, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    // Building first makes del remove the generated signature and clears pending, so the signature
    // does not come back afterwards.
    if (materialize_signature(f) < 0) return -1;
    if (!f->dict) {
        // The dict is null only after function_clear; a fresh one receives the value.
        f->dict = PyDict_New();
        if (!f->dict) return -1;
    }
    py::str key("__signature__");
    if (value) return PyDict_SetItem(f->dict, key.ptr(), value);
    if (PyDict_DelItem(f->dict, key.ptr()) == 0) return 0;
    // A missing key becomes AttributeError, as deleting an absent attribute raises.
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_AttributeError, "__signature__");
    }
    return -1;
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", function_get_dict, function_set_dict, nullptr, nullptr},
    {"__signature__", function_get_signature, function_set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec reads these three members to set tp_dictoffset, tp_weaklistoffset and
// tp_vectorcall_offset.
PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// METHOD_DESCRIPTOR lets obj.f() call the function with obj first instead of making a bound
// method; without BASETYPE, the type cannot be subclassed.
PyType_Spec function_spec = {
    "morvane.native_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR
#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
        | Py_TPFLAGS_DISALLOW_INSTANTIATION
#endif
    ,
    function_slots,
};

}  // namespace

PyTypeObject *function_type() {
    // Created once per process under the GIL and never freed: it outlives every function.
    static PyTypeObject *type = [] {
        PyObject *created = PyType_FromSpec(&function_spec);
        if (!created) throw py::error_already_set();
        auto *type = reinterpret_cast<PyTypeObject *>(created);
        // Functions are made by FunctionBuilder only: an instance made from Python would have no
        // body. Without the flag (before 3.10), no tp_new refuses instantiation the same way.
        type->tp_new = nullptr;
        // Needed after writing a slot directly, so the type's caches do not keep the old tp_new.
        PyType_Modified(type);
        return type;
    }();
    return type;
}

// An exact type comparison is enough because the type has no subclasses.
bool is_native_function(py::handle obj) { return Py_TYPE(obj.ptr()) == function_type(); }

FunctionBuilder::FunctionBuilder(std::string name, std::string qualname, std::string module)
    : name_(std::move(name)), qualname_(std::move(qualname)), module_(std::move(module)) {}

FunctionBuilder &FunctionBuilder::doc(std::string text) {
    doc_ = py::str(text);
    return *this;
}

// Parameters keep the order of the builder calls, and bind assumes positional ones come first.
FunctionBuilder &FunctionBuilder::param(std::string name, py::object annotation, py::object default_value) {
    params_.push_back({std::move(name), ParamKind::positional_or_keyword, std::move(annotation), std::move(default_value)});
    return *this;
}

FunctionBuilder &FunctionBuilder::keyword_only(std::string name, py::object annotation, py::object default_value) {
    params_.push_back({std::move(name), ParamKind::keyword_only, std::move(annotation), std::move(default_value)});
    return *this;
}

FunctionBuilder &FunctionBuilder::var_positional(std::string name) {
    params_.push_back({std::move(name), ParamKind::var_positional, {}, {}});
    return *this;
}

FunctionBuilder &FunctionBuilder::var_keyword(std::string name) {
    params_.push_back({std::move(name), ParamKind::var_keyword, {}, {}});
    return *this;
}

FunctionBuilder &FunctionBuilder::returns(py::object annotation) {
    return_annotation_ = std::move(annotation);
    return *this;
}

FunctionBuilder &FunctionBuilder::body(Body body) {
    body_ = std::move(body);
    return *this;
}

FunctionBuilder &FunctionBuilder::capture(py::object value) {
    captures_.push_back(std::move(value));
    return *this;
}

py::object FunctionBuilder::build() const {
    auto spec = std::make_unique<Spec>();
    spec->qualname = qualname_;
    spec->params = params_;
    spec->return_annotation = return_annotation_;
    spec->body = body_;
    for (size_t i = 0; i < params_.size(); ++i) {
        const Param &p = params_[i];
        if (p.kind == ParamKind::positional_only || p.kind == ParamKind::positional_or_keyword) {
            ++spec->positional_count;
            // For a, b=1, c: a sets 1 and c sets 3, so required_positional is 3 because a default
            // before c does not make c optional.
            if (!p.default_value) spec->required_positional = spec->positional_count;
        } else if (p.kind == ParamKind::var_positional) {
            spec->var_positional = static_cast<long>(i);
        } else if (p.kind == ParamKind::var_keyword) {
            spec->var_keyword = static_cast<long>(i);
        }
    }

    py::dict annotations;
    py::list defaults;
    py::dict kwdefaults;
    for (const Param &p : params_) {
        if (p.annotation) annotations[py::str(p.name)] = p.annotation;
        // Keyword-only defaults go by name into __kwdefaults__, and the others go in order into
        // __defaults__, as a Python function lays them out.
        if (p.default_value && p.kind == ParamKind::keyword_only) kwdefaults[py::str(p.name)] = p.default_value;
        else if (p.default_value) defaults.append(p.default_value);
    }
    if (return_annotation_) annotations["return"] = return_annotation_;

    py::tuple closure(captures_.size());
    // The tuple's order is the order of the capture() calls, which is how captured(i) indexes it.
    for (size_t i = 0; i < captures_.size(); ++i) closure[i] = captures_[i];

    PyTypeObject *type = function_type();
    // tp_alloc returns zeroed memory, so spec, closure, dict and weakrefs are null until they are
    // set below.
    PyObject *raw = type->tp_alloc(type, 0);
    if (!raw) throw py::error_already_set();
    auto *f = reinterpret_cast<FunctionObject *>(raw);
    f->spec = spec.release();
    f->closure = closure.release().ptr();
    f->vectorcall = function_vectorcall;
    // Owned from here on: if building the dict throws, dealloc frees the object with whichever
    // fields are already set.
    auto result = py::reinterpret_steal<py::object>(raw);

    py::dict dict;
    dict["__name__"] = py::str(name_);
    dict["__qualname__"] = py::str(qualname_);
    dict["__module__"] = py::str(module_);
    dict["__doc__"] = doc_;
    dict["__annotations__"] = annotations;
    // None rather than an empty tuple when there are no defaults, as for a Python function.
    dict["__defaults__"] = defaults.empty() ? py::object(py::none()) : py::object(py::tuple(defaults));
    dict["__kwdefaults__"] = kwdefaults.empty() ? py::object(py::none()) : py::object(kwdefaults);
    f->dict = dict.release().ptr();
    return result;
}

std::string indented_doc(const std::vector<std::string_view> &lines) {
    std::string out = "\n";
    for (std::string_view line : lines) {
        // For lines "Sum." and "": "\n        Sum.\n\n        ", with each non-empty line after
        // eight spaces and eight trailing spaces at the end.
        if (!line.empty()) out.append(8, ' ').append(line);
        out += '\n';
    }
    out.append(8, ' ');
    return out;
}

}  // namespace morvane
