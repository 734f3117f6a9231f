// `morvane.decorators`: class decorators for titles, docs, discriminators and union fields.
#include "core/function/native_function.h"
#include "core/function/module_init.h"

using namespace morvane;

namespace {

// Name given as the module of every function built here, as the `__module__` of every model that
// `derive_model` creates, and as the module of the deprecation warning.
constexpr const char *MODULE = "morvane.decorators";
constexpr const char *DEPRECATED_ALIAS =
    "`add_multi_type_field` is deprecated, use `add_union_field` instead, and it will be removed in the v0.7.x";
/// Where the deprecation warning points: a name that linecache never tries to read.
constexpr const char *WARNING_FILENAME = "<morvane.decorators>";

// Name and qualified name are the same string, so each factory looks like a top-level function of
// `morvane.decorators`.
FunctionBuilder factory(const char *name) { return FunctionBuilder(name, name, MODULE); }

/// The function named `decorator` that every factory returns; its annotations are built
/// from the module's names when the factory runs. `body` reads the factory's arguments as
/// `captured(i)`, in the order of `captures`.
py::object make_decorator(const py::dict &globals, const std::string &factory_name,
                          std::initializer_list<py::object> captures, Body body) {
    py::object node_class = module_global(globals, "Type")[module_global(globals, "ConfigNode")];
    // The qualified name reads like a nested Python function, e.g. `set_title.<locals>.decorator`.
    FunctionBuilder builder("decorator", factory_name + ".<locals>.decorator", MODULE);
    builder.param("cls", node_class).returns(node_class).body(std::move(body));
    for (const py::object &value : captures) builder.capture(value);
    return builder.build();
}

/// `create_model(name, __base__=cls, **{field_name: (field_type, field_info)})`. The module
/// name is given so that pydantic does not look for a calling frame, which would be the
/// application's.
py::object derive_model(const py::dict &globals, py::handle name, py::handle cls, py::handle field_name,
                        py::handle field_type, py::handle field_info) {
    py::dict kwargs;
    // `__base__` and `__module__` are put in first, so a field named like either of them collides
    // at the check below instead of silently replacing them.
    kwargs["__base__"] = cls;
    kwargs["__module__"] = MODULE;
    // A non-string field name gets the same TypeError that Python raises for a non-string key
    // unpacked with `**`.
    if (!PyUnicode_Check(field_name.ptr())) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        throw py::error_already_set();
    }
    // A discriminator or union field named `__base__` or `__module__` fails here with the message
    // a real duplicate keyword would give.
    if (kwargs.contains(field_name)) {
        PyErr_Format(PyExc_TypeError, "create_model() got multiple values for keyword argument '%U'", field_name.ptr());
        throw py::error_already_set();
    }
    // Pydantic's field definition form: a `(type, FieldInfo)` pair.
    kwargs[field_name] = py::make_tuple(field_type, field_info);
    py::object create_model = module_global(globals, "create_model");
    // The model name is the only positional argument; `PyObject_Call` returns a new reference, or
    // null with the Python error already set.
    PyObject *created = PyObject_Call(create_model.ptr(), py::make_tuple(name).ptr(), kwargs.ptr());
    if (!created) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(created);
}

// The `json_schema_extra` of derived fields: `readOnly` is true for a discriminator tag and false
// for a union field.
py::dict read_only(bool value) {
    py::dict extra;
    extra["readOnly"] = py::bool_(value);
    return extra;
}

py::object make_set_title(const py::dict &globals) {
    return factory("set_title")
        .doc("\n    Set title for a model\n\n    :param title: The title\n    ")
        .param("title", builtin("str"))
        .capture(globals)
        .body([](const Args &a) -> py::object {
            py::dict globals = a.captured(0);
            // Collapses each run of whitespace, so "My\n    Title " becomes "My Title"; this runs
            // once, when the factory is called.
            py::object title = module_global(globals, "re").attr("sub")(R"(\s+)", " ", a["title"]).attr("strip")();
            return make_decorator(globals, "set_title", {title}, [](const Args &d) -> py::object {
                // The class itself is changed in place and returned; no new class is made.
                d["cls"].attr("model_config")["title"] = d.captured(0);
                return d["cls"];
            });
        })
        .build();
}

py::object make_set_doc(const py::dict &globals) {
    return factory("set_doc")
        .doc("\n    Set docstring for a model\n\n    :param doc: The docstring\n    ")
        .param("doc", builtin("str"))
        .capture(globals)
        .body([](const Args &a) -> py::object {
            py::dict globals = a.captured(0);
            py::object doc = a["doc"];
            // The raw doc is captured; `remove_intent_of_text` is looked up and applied only when
            // the decorator is applied to a class.
            return make_decorator(globals, "set_doc", {globals, doc}, [](const Args &d) -> py::object {
                py::dict globals = d.captured(0);
                d["cls"].attr("__doc__") = module_global(globals, "remove_intent_of_text")(d.captured(1));
                return d["cls"];
            });
        })
        .build();
}

py::object make_set_discriminator(const py::dict &globals) {
    return factory("set_discriminator")
        .doc("\n    Set discriminator for a model\n\n    :param discriminator: The discriminator field name\n    ")
        .param("discriminator", builtin("str"))
        .capture(globals)
        .body([](const Args &a) -> py::object {
            py::dict globals = a.captured(0);
            py::object discriminator = a["discriminator"];
            return make_decorator(globals, "set_discriminator", {globals, discriminator}, [](const Args &d) -> py::object {
                py::dict globals = d.captured(0);
                py::object discriminator = d.captured(1);
                const py::object &cls = d["cls"];
                // The tag value is the class name: for class `Dog` the new field has type
                // `Literal["Dog"]` and default "Dog".
                py::object literal = cls.attr("__name__");
                py::object name = format_text(cls.attr("__name__")) + py::str("WithDiscriminator");
                py::object field_type = module_global(globals, "Literal")[literal];
                // The tag field takes the class's own title and doc, so it carries the member's
                // description in the schema.
                py::object title = cls.attr("get_title")();
                py::object description = cls.attr("get_doc")();
                py::object field_info = module_global(globals, "Field")(
                    "default"_a = literal, "title"_a = title, "description"_a = description,
                    "json_schema_extra"_a = read_only(true));
                // Returns a new subclass of `cls` with the discriminator field added; `cls` itself
                // is unchanged.
                return derive_model(globals, name, cls, discriminator, field_type, field_info);
            });
        })
        .build();
}

/// Both union factories take the same parameters.
FunctionBuilder union_factory(const char *name, const py::dict &globals) {
    py::object node_class = module_global(globals, "Type")[module_global(globals, "ConfigNode")];
    return factory(name)
        .param("field_name", builtin("str"))
        .param("types", module_global(globals, "Iterable")[node_class])
        .param("discriminator", module_global(globals, "Optional")[builtin("str")], py::none())
        .param("field_title", {}, py::str(""))
        .param("field_doc", {}, py::str(""));
}

/// The member classes of the union: with a discriminator, each class tagged and given
/// back its own title.
py::object union_members(const py::dict &globals, const py::object &types, const py::object &discriminator) {
    // Without a discriminator (None or ""), `types` goes through untouched, whatever iterable it
    // is; it is turned into a tuple only once, by the caller.
    if (!truthy(discriminator)) return types;
    py::list members;
    for (py::handle member : types) {
        // The title is read from the member before tagging and then put back on the tagged
        // subclass. Both decorators are looked up through the module globals at each call.
        py::object title_decorator = module_global(globals, "set_title")(member.attr("get_title")());
        py::object tagged = module_global(globals, "set_discriminator")(discriminator)(member);
        members.append(title_decorator(tagged));
    }
    return members;
}

py::object make_add_union_field(const py::dict &globals) {
    return union_factory("add_union_field", globals)
        .doc("\n    Add a field with multiple types to a model\n\n    :param field_name: The field name\n"
             "    :param types: The types to be added\n    :param discriminator: The discriminator field name\n"
             "    :param field_title: The field title\n    :param field_doc: The field doc\n    ")
        .capture(globals)
        .body([](const Args &a) -> py::object {
            py::dict globals = a.captured(0);
            py::object field_name = a["field_name"], types = a["types"], discriminator = a["discriminator"], field_title = a["field_title"], field_doc = a["field_doc"];
            auto body = [](const Args &d) -> py::object {
                py::dict globals = d.captured(0);
                // Indices follow the order of the capture list passed to `make_decorator` below.
                py::object field_name = d.captured(1), types = d.captured(2), discriminator = d.captured(3),
                           field_title = d.captured(4), field_doc = d.captured(5);
                const py::object &cls = d["cls"];
                // Members are built each time the decorator is applied, so with a discriminator
                // every application makes new tagged subclasses.
                py::object members = union_members(globals, types, discriminator);
                py::object name = format_text(cls.attr("__name__"));
                // Any iterable or list becomes a tuple for `Union[...]`; a single member gives
                // `Union[X]`, which typing reduces to `X`.
                PyObject *member_tuple = PySequence_Tuple(members.ptr());
                if (!member_tuple) throw py::error_already_set();
                py::object field_type =
                    module_global(globals, "Union")[py::reinterpret_steal<py::object>(member_tuple)];
                py::object field_info = module_global(globals, "Field")(
                    "default"_a = py::ellipsis(), "title"_a = field_title, "description"_a = field_doc,
                    "discriminator"_a = discriminator, "json_schema_extra"_a = read_only(false));
                // The derived model is named from `cls` alone, with no suffix, and gets the union
                // field.
                return derive_model(globals, name, cls, field_name, field_type, field_info);
            };
            return make_decorator(globals, "add_union_field",
                                  {globals, field_name, types, discriminator, field_title, field_doc}, body);
        })
        .build();
}

/// The deprecation is reported as coming from this module, so the interpreter's default
/// filters (which show DeprecationWarning for __main__ only) keep it quiet.
void warn_deprecated_alias(const py::dict &globals) {
    // The module's own `__warningregistry__` is created on first use; `warn_explicit` records in
    // it the warnings it has already handled.
    py::object registry = globals.attr("setdefault")("__warningregistry__", py::dict());
    py::module_::import("warnings")
        .attr("warn_explicit")(DEPRECATED_ALIAS, py::handle(PyExc_DeprecationWarning), WARNING_FILENAME, 1,
                               "module"_a = MODULE, "registry"_a = registry);
}

py::object make_add_multi_type_field(const py::dict &globals) {
    return union_factory("add_multi_type_field", globals)
        .doc("deprecated, use `add_union_field` instead")
        .capture(globals)
        .body([](const Args &a) -> py::object {
            py::dict globals = a.captured(0);
            // Warns each time the factory is called, before any class is decorated.
            warn_deprecated_alias(globals);
            // `add_union_field` is looked up at call time and gets every argument by keyword, so
            // the alias returns exactly its decorator.
            return module_global(globals, "add_union_field")("field_name"_a = a["field_name"], "types"_a = a["types"],
                                                             "discriminator"_a = a["discriminator"], "field_title"_a = a["field_title"],
                                                             "field_doc"_a = a["field_doc"]);
        })
        .build();
}

}  // namespace

// Names are bound on the module first, because every factory reads them from the module dict when
// it runs.
MORVANE_MODULE(decorators, m) {
    m.attr("re") = py::module_::import("re");
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"Iterable", "Type", "Literal", "Union", "Optional"}) m.attr(name) = typing.attr(name);
    py::module_ pydantic = py::module_::import("pydantic");
    m.attr("Field") = pydantic.attr("Field");
    m.attr("create_model") = pydantic.attr("create_model");
    m.attr("ConfigNode") = import_from("morvane.node", "ConfigNode");
    m.attr("remove_intent_of_text") = import_from("morvane.utils", "remove_intent_of_text");

    // Every factory captures this live dict, so rebinding a module attribute later changes what
    // the factories use.
    py::dict globals = m.attr("__dict__");
    m.attr("set_title") = make_set_title(globals);
    m.attr("set_doc") = make_set_doc(globals);
    m.attr("set_discriminator") = make_set_discriminator(globals);
    // Although registered before `add_union_field`, the alias finds it only when called, so this
    // order is harmless.
    m.attr("add_multi_type_field") = make_add_multi_type_field(globals);
    m.attr("add_union_field") = make_add_union_field(globals);
}
