// `morvane.utils`: comment text helpers, blank placeholders and the two result records.
#include "core/comments/comment_text.h"
#include "core/function/module_init.h"
#include "core/function/native_function.h"
#include "modules/blank_placeholders.h"

#include <memory>
#include <unordered_map>

using namespace morvane;

namespace {

py::handle type_handle(PyTypeObject &type) { return reinterpret_cast<PyObject *>(&type); }

enum class Build { now, on_first_use };

// ---- the signature of a class built on first use ------------------------------------

/// Stands for `__signature__` in a class whose build waits for its first use: pydantic sets the
/// class's signature only when it builds it, so reading it (as inspect and help do) builds the
/// class first, which puts pydantic's own signature in this descriptor's place.
struct SignatureOnRead {
    PyObject_HEAD
};

PyObject *signature_on_read(PyObject *self, PyObject *instance, PyObject *owner) {
    PyObject *result = nullptr;
    run_at_boundary([&] {
        static PyObject *const name = interned_name("__signature__");
        py::handle cls = owner ? owner : reinterpret_cast<PyObject *>(Py_TYPE(instance));
        cls.attr("model_rebuild")();
        // A pydantic that leaves the signature unset is answered as a class without one.
        if (mro_attribute(reinterpret_cast<PyTypeObject *>(cls.ptr()), name) == self) {
            PyErr_SetString(PyExc_AttributeError, "__signature__");
            throw py::error_already_set();
        }
        result = attribute(instance && instance != Py_None ? py::handle(instance) : cls, name).release().ptr();
    });
    return result;
}

PyType_Slot signature_on_read_slots[] = {
    {Py_tp_descr_get, reinterpret_cast<void *>(signature_on_read)},
    {0, nullptr},
};

PyType_Spec signature_on_read_spec = {"morvane.utils._SignatureOnRead", sizeof(SignatureOnRead), 0,
                                      Py_TPFLAGS_DEFAULT, signature_on_read_slots};

py::object signature_on_read_descriptor() {
    // Made once per process and never freed, like the classes that hold its instances.
    static PyTypeObject *type = [] {
        PyObject *made = PyType_FromSpec(&signature_on_read_spec);
        if (!made) throw py::error_already_set();
        return reinterpret_cast<PyTypeObject *>(made);
    }();
    PyObject *descriptor = PyType_GenericAlloc(type, 0);
    if (!descriptor) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(descriptor);
}

/// Creates a pydantic model class the way a class statement in `morvane.utils` would.
/// `Build::on_first_use` leaves its validator and serializer to be made when the class is first
/// used, through pydantic's own deferral; the class keeps the configuration a class statement
/// would give it.
py::object define_model(const py::module_ &m, const char *name, py::dict ns, Build build = Build::now) {
    ns["__module__"] = "morvane.utils";
    ns["__qualname__"] = name;
    if (build == Build::on_first_use) ns["model_config"] = py::dict("defer_build"_a = true);
    py::object base_model = m.attr("BaseModel");
    py::object cls = py::type::of(base_model)(name, py::make_tuple(base_model), ns,
                                              "__pydantic_reset_parent_namespace__"_a = false);
    // Read only while the class was made: without it the class and its subclasses build at once
    // again, as after a class statement.
    if (build == Build::on_first_use) {
        cls.attr("model_config").attr("pop")("defer_build");
        py::setattr(cls, "__signature__", signature_on_read_descriptor());
    }
    return cls;
}

// ---- comment text -----------------------------------------------------------------

/// Removes the indentation of the first non-blank line from every non-blank line.
py::str remove_intent_of_text(py::handle text) {
    py::list kept;
    for (py::handle line : text.attr("splitlines")("keepends"_a = false))
        if (truthy(line.attr("strip")())) kept.append(line);
    if (kept.size() <= 1) return text.attr("strip")();
    py::object match = py::module_::import("re").attr("search")("\\S", kept[0]);
    py::object start = match.attr("start")();
    py::list cut;
    for (py::handle line : kept) {
        py::object rest = line[py::slice(start, py::none(), py::none())];
        if (truthy(rest)) cut.append(rest);
    }
    return py::str("\n").attr("join")(cut).attr("strip")();
}

// ---- ValidationResult -------------------------------------------------------------

/// The documentation links of the error kinds "missing" and "greater_than", as the
/// installed validation library writes them into its error records.
std::pair<py::object, py::object> error_urls() {
    py::object validation_error = import_from("pydantic_core", "ValidationError");
    py::list line_errors;
    line_errors.append(py::dict("type"_a = "missing", "loc"_a = py::make_tuple("is_required"), "input"_a = py::none()));
    line_errors.append(py::dict("type"_a = "greater_than", "loc"_a = py::make_tuple("gt_int"), "input"_a = 21,
                                "ctx"_a = py::dict("gt"_a = 42)));
    py::list records = validation_error.attr("from_exception_data")("ValidationResult", line_errors).attr("errors")();
    return {records[0]["url"], records[1]["url"]};
}

/// The example that the JSON schema of ValidationResult shows.
py::dict validation_result_example() {
    auto [missing_url, greater_than_url] = error_urls();
    py::dict recursive_model("lat"_a = 4.2, "lng"_a = "New York");
    py::list list_of_ints;
    list_of_ints.append("1");
    list_of_ints.append(2);
    list_of_ints.append("bad");
    py::dict missing_input("list_of_ints"_a = list_of_ints, "a_float"_a = "not a float",
                           "recursive_model"_a = recursive_model, "gt_int"_a = 21);
    py::list detail;
    detail.append(py::dict("type"_a = "missing", "loc"_a = py::make_tuple("is_required"), "msg"_a = "Field required",
                           "input"_a = missing_input, "url"_a = missing_url));
    detail.append(py::dict("type"_a = "greater_than", "loc"_a = py::make_tuple("gt_int"),
                           "msg"_a = "Input should be greater than 42", "input"_a = 21, "ctx"_a = py::dict("gt"_a = 42),
                           "url"_a = greater_than_url));
    return py::dict("result"_a = false, "detail"_a = detail);
}

/// The schema hook: the base schema plus a fresh copy of the example. `defining_class` will
/// hold a weak reference to ValidationResult, the class that `super()` starts above. The example
/// asks the validation library for its error links, so it is made when a schema first needs it
/// and kept in `example_holder` from then on.
py::object make_json_schema_hook(const py::module_ &m, const py::list &defining_class) {
    py::list example_holder;
    return FunctionBuilder("__get_pydantic_json_schema__", "ValidationResult.__get_pydantic_json_schema__",
                           "morvane.utils")
        .param("cls")
        .var_positional("args")
        .var_keyword("kwargs")
        .returns(m.attr("JsonSchemaValue"))
        .capture(defining_class)
        .capture(example_holder)
        .body([](const Args &a) -> py::object {
            py::object owner = a.captured(0)[py::int_(0)]();
            py::list example_holder = a.captured(1);
            if (example_holder.size() == 0) {
                py::dict made = validation_result_example();
                if (example_holder.size() == 0) example_holder.append(made);  // a thread may have been first
            }
            py::object example = example_holder[0];
            py::object base_hook = builtin("super")(owner, a["cls"]).attr("__get_pydantic_json_schema__");
            py::object schema = base_hook(*py::tuple(a["args"]), **py::dict(a["kwargs"]));
            schema["example"] = py::module_::import("copy").attr("deepcopy")(example);
            return schema;
        })
        .build();
}

/// JSON form of an error record: context values that are exceptions (a value error
/// carries the exception itself) become their message text; everything else is kept.
py::object record_for_json(py::handle record) {
    if (!PyDict_Check(record.ptr())) return py::reinterpret_borrow<py::object>(record);
    py::dict fields = py::reinterpret_borrow<py::dict>(record);
    if (!fields.contains("ctx") || !PyDict_Check(fields["ctx"].ptr())) return fields;
    py::dict ctx = fields["ctx"];
    bool has_exception = false;
    for (auto item : ctx) has_exception |= PyExceptionInstance_Check(item.second.ptr()) != 0;
    if (!has_exception) return fields;

    py::dict rendered_ctx;
    for (auto item : ctx)
        rendered_ctx[item.first] = PyExceptionInstance_Check(item.second.ptr()) ? py::str(item.second) : item.second;
    py::dict rendered = fields.attr("copy")();
    rendered["ctx"] = rendered_ctx;
    return rendered;
}

// A record echoes the input that failed, which a client may nest as deep as its JSON parser
// allows; the validation library's serializer refuses to write more than 255 levels in all.
// Containers deeper than this inside a record are written as their JSON text instead.
constexpr int RECORD_DEPTH = 200;

bool is_container(py::handle value) {
    return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()) || PyDict_Check(value.ptr());
}

/// True when containers nest more than `levels` deep below `value`. `checked` remembers the
/// containers already found shallow enough, so that shared sub-structures are walked once.
bool nests_deeper_than(py::handle value, int levels, std::unordered_map<PyObject *, int> &checked) {
    if (!is_container(value)) return false;
    if (levels == 0) return true;
    auto seen = checked.find(value.ptr());
    if (seen != checked.end() && seen->second >= levels) return false;
    py::object items = PyDict_Check(value.ptr()) ? value.attr("values")() : py::reinterpret_borrow<py::object>(value);
    for (py::handle item : items)
        if (nests_deeper_than(item, levels - 1, checked)) return true;
    checked[value.ptr()] = levels;
    return false;
}

/// The JSON text of a value too deep to write as it is (or a fixed mark if it has none).
py::object json_text(py::handle value) {
    try {
        return import_from("json", "dumps")(value, "ensure_ascii"_a = false);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return py::str("...");
    }
}

/// A copy of `value` whose containers `levels` deep are replaced by their JSON text.
py::object cut_below(py::handle value, int levels) {
    if (!is_container(value)) return py::reinterpret_borrow<py::object>(value);
    if (levels == 0) return json_text(value);
    if (PyDict_Check(value.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) out[item.first] = cut_below(item.second, levels - 1);
        return out;
    }
    py::list out;
    for (py::handle item : value) out.append(cut_below(item, levels - 1));
    return PyTuple_Check(value.ptr()) ? py::object(py::tuple(out)) : py::object(out);
}

py::object within_json_depth(py::object record) {
    std::unordered_map<PyObject *, int> checked;
    return nests_deeper_than(record, RECORD_DEPTH, checked) ? cut_below(record, RECORD_DEPTH) : record;
}

/// Field serializer of `detail` for JSON output; Python dumps keep the records as they are.
py::object make_detail_serializer() {
    py::object list_type = py::type::of(py::list());
    return FunctionBuilder("_serialize_detail", "ValidationResult._serialize_detail", "morvane.utils")
        .param("self")
        .param("value")
        .returns(list_type)
        .body([](const Args &a) -> py::object {
            py::list out;
            for (auto record : a["value"]) out.append(within_json_depth(record_for_json(record)));
            return out;
        })
        .build();
}

py::object define_validation_result(const py::module_ &m) {
    py::object list_type = py::type::of(py::list());
    py::dict annotations;
    annotations["result"] = py::type::of(py::bool_());
    annotations["detail"] = list_type;

    py::list defining_class;
    py::dict ns;
    ns["__doc__"] = "The result of validating a model instance.";
    ns["__annotations__"] = annotations;
    ns["detail"] = m.attr("Field")("default_factory"_a = list_type);
    ns["__get_pydantic_json_schema__"] = builtin("classmethod")(make_json_schema_hook(m, defining_class));
    ns["_serialize_detail"] =
        import_from("pydantic", "field_serializer")("detail", "when_used"_a = "json")(make_detail_serializer());
    // Building the validator costs more than the rest of the module's import (the check of the
    // `list` default factory parses its text signature, the first such parse in most processes),
    // and many programs that import the package never make or check a ValidationResult.
    py::object cls = define_model(m, "ValidationResult", ns, Build::on_first_use);
    // A weak reference: the hook lives in the class, so a strong one would keep it alive forever.
    defining_class.append(py::weakref(cls));
    return cls;
}

// ---- get_blank_repr_for_field -------------------------------------------------------

/// The module-level function, looked up at call time so that nested values go through it.
py::object blank_repr_function() { return import_from("morvane.utils", "get_blank_repr_for_field"); }

py::object blank_repr_for_field(py::handle value) {
    if (is_instance(value, type_handle(PyBool_Type))) return py::str(blanks::BOOL);
    if (is_instance(value, type_handle(PyLong_Type))) return py::str(blanks::INT);
    if (is_instance(value, type_handle(PyFloat_Type))) return py::str(blanks::FLOAT);
    if (is_instance(value, type_handle(PyUnicode_Type))) return py::str(blanks::STR);
    if (is_instance(value, type_handle(PyList_Type))) {
        py::object convert = blank_repr_function();
        py::list out;
        for (auto item : py::iter(value)) out.append(convert(item));
        return out;
    }
    if (is_instance(value, type_handle(PyDict_Type))) {
        py::object convert = blank_repr_function();
        py::dict out;
        for (auto item : py::iter(value.attr("items")())) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            out[pair[0]] = convert(pair[1]);
        }
        return out;
    }
    return py::reinterpret_borrow<py::object>(value);
}

// ---- YamlResponse -------------------------------------------------------------------

py::object define_yaml_response(const py::module_ &m) {
    // `data` holds whatever `model_dump()` gives: a mapping for ordinary nodes, and for a
    // leaf its bare value, which a `dict` annotation would refuse with a server error.
    py::dict annotations;
    annotations["data"] = m.attr("Any");
    annotations["yaml"] = py::type::of(py::str());
    py::dict ns;
    ns["__doc__"] = py::none();  // as a class statement without docstring; not BaseModel's
    ns["__annotations__"] = annotations;
    // Made and checked only by the routes of `get_api_router`.
    return define_model(m, "YamlResponse", ns, Build::on_first_use);
}

}  // namespace

MORVANE_MODULE(utils, m) {
    m.attr("re") = py::module_::import("re");
    m.attr("Any") = import_from("typing", "Any");
    py::module_ pydantic = py::module_::import("pydantic");
    m.attr("BaseModel") = pydantic.attr("BaseModel");
    m.attr("Field") = pydantic.attr("Field");
    m.attr("JsonSchemaValue") = import_from("pydantic.json_schema", "JsonSchemaValue");
    m.attr("ValidationResult") = define_validation_result(m);

    py::object str_type = py::type::of(py::str());
    m.attr("convert_text_to_comment") =
        FunctionBuilder("convert_text_to_comment", "convert_text_to_comment", "morvane.utils")
            .doc("将普通文本转换为 yaml 文件中的注释")
            .param("comment_text", str_type)
            .param("indent", py::type::of(py::int_()))
            .param("indent_level", py::type::of(py::int_()), py::int_(0))
            .body([](const Args &a) -> py::object { return convert_text_to_comment(a["comment_text"], a["indent"], a["indent_level"]); })
            .build();
    m.attr("remove_intent_of_text") =
        FunctionBuilder("remove_intent_of_text", "remove_intent_of_text", "morvane.utils")
            .doc("Remove the intent of text based on first non-blank character of the first line.")
            .param("text", str_type)
            .returns(str_type)
            .body([](const Args &a) -> py::object { return remove_intent_of_text(a["text"]); })
            .build();

    m.attr("get_blank_repr_for_field") =
        FunctionBuilder("get_blank_repr_for_field", "get_blank_repr_for_field", "morvane.utils")
            .param("field_value", m.attr("Any"))
            .body([](const Args &a) -> py::object { return blank_repr_for_field(a["field_value"]); })
            .build();
    m.attr("YamlResponse") = define_yaml_response(m);
}
