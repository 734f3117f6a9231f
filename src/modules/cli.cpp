// `morvane.cli`: Markdown printing and list/checkbox prompts with a random fallback.
#include "core/function/native_function.h"

using namespace morvane;

namespace {

// Every function and the class built here take this name as `__module__`, so they report
// themselves as part of `morvane.cli`.
constexpr const char *MODULE = "morvane.cli";
// This message is printed in red when a required checkbox prompt comes back empty, just before the
// prompt is shown again.
constexpr const char *EMPTY_SELECTION_MESSAGE = "[x] 您没有选择任何选项，请重试（按空格选择选项，按回车确认）";

// The qualname `UserSelect.<name>` makes each built function read as a method of the class that
// `make_user_select` creates.
FunctionBuilder user_select_method(const std::string &name) {
    return FunctionBuilder(name, "UserSelect." + name, MODULE);
}

/// A prompt failure that the random fallback absorbs: anything derived from Exception.
bool absorbed(const py::error_already_set &error) { return error.matches(PyExc_Exception); }

/// The warning logged before a random answer: what failed, the options and the error text.
void warn_random_selection(const py::dict &globals, const char *prefix, py::handle options, py::handle error) {
    // The message joins the prefix, the formatted options, ", exception: " and the formatted error
    // as Python strings.
    py::object message = py::str(prefix) + format_text(options);
    message = message + py::str(", exception: ");
    message = message + format_text(error);
    module_global(globals, "logger").attr("warning")(message);
}

py::object make_print_md(const py::dict &globals) {
    return FunctionBuilder("print_md", "print_md", MODULE)
        .doc("Print Markdown text to console.")
        .param("md", py::module_::import("builtins").attr("str"))
        .body([globals](const Args &a) -> py::object {
            py::object console = module_global(globals, "Console")();
            py::object markdown = module_global(globals, "Markdown")(a["md"]);
            console.attr("print")(markdown);
            return py::none();
        })
        .build();
}

// The dataclass-generated initializer calls this after setting the fields. It turns each option
// into a `Choice` whose data is the option's position, so both prompts return indexes: `["a",
// "b"]` gives `Choice(name="a", data=0)` and `Choice(name="b", data=1)`.
py::object make_post_init(const py::dict &globals) {
    return user_select_method("__post_init__")
        .param("self")
        .body([globals](const Args &a) -> py::object {
            const py::object &self = a["self"];
            py::object desc = self.attr("desc");
            // With the default empty `desc` the value is falsy, so nothing is printed.
            if (truthy(desc)) module_global(globals, "print_md")(desc);
            py::object choice = module_global(globals, "Choice");
            py::object options = self.attr("options");
            py::list choices;
            Py_ssize_t index = 0;
            for (py::handle option : options) choices.append(choice("name"_a = option, "data"_a = index++));
            // `choices` is not a dataclass field, so both select methods depend on `__post_init__`
            // having stored it.
            self.attr("choices") = choices;
            return py::none();
        })
        .build();
}

py::object make_single_select(const py::dict &globals) {
    return user_select_method("single_select")
        .doc("Return the index of the selected option.")
        .param("self")
        .returns(py::module_::import("builtins").attr("int"))
        .body([globals](const Args &a) -> py::object {
            const py::object &self = a["self"];
            py::object options = self.attr("options");
            // With one option (or none), no prompt is shown and index 0 is returned directly.
            if (py::len(options) <= 1) return py::int_(0);
            try {
                py::object prompt = module_global(globals, "ListPrompt")(self.attr("title"), self.attr("choices"));
                return prompt.attr("prompt")().attr("data");
            } catch (py::error_already_set &error) {
                if (!absorbed(error)) throw;
                warn_random_selection(globals, "Single selector loading error, system made random selection. Options: ",
                                      options, error.value());
                // `randint` includes both ends, so the upper bound is the last index: with 3
                // options, this is `randint(0, 2)`.
                auto last = static_cast<Py_ssize_t>(py::len(options)) - 1;
                return module_global(globals, "random").attr("randint")(0, last);
            }
        })
        .build();
}

py::object make_multiple_select(const py::dict &globals, const py::module_ &m) {
    py::object int_type = py::module_::import("builtins").attr("int");
    return user_select_method("multiple_select")
        .doc("Return the indexes of the selected options.")
        .param("self")
        .returns(m.attr("List")[int_type])
        .body([globals](const Args &a) -> py::object {
            const py::object &self = a["self"];
            py::object options = self.attr("options");
            // With one option (or none), no prompt is shown and the result is `[0]`.
            if (py::len(options) <= 1) return py::list(py::make_tuple(0));
            try {
                while (true) {
                    py::object prompt = module_global(globals, "CheckboxPrompt")(self.attr("title"), self.attr("choices"));
                    py::object answers = prompt.attr("prompt")();
                    py::list indexes;
                    for (py::handle choice : answers) indexes.append(choice.attr("data"));
                    // `required` defaults to true, so by default an empty answer is refused.
                    if (truthy(self.attr("required")) && indexes.size() == 0) {
                        py::object text = module_global(globals, "Text")(EMPTY_SELECTION_MESSAGE, "style"_a = "red");
                        module_global(globals, "Console")().attr("print")(text);
                        // `continue` builds a new prompt, so the loop ends only on a non-empty
                        // answer or when `required` is false.
                        continue;
                    }
                    return indexes;
                }
            } catch (py::error_already_set &error) {
                if (!absorbed(error)) throw;
                warn_random_selection(globals, "Multiple selector loading error, system made random selection. Options: ",
                                      options, error.value());
                auto length = static_cast<Py_ssize_t>(py::len(options));
                py::object random = module_global(globals, "random");
                // The random fallback always picks at least one option. With 4 options, `count` is
                // 1 to 4 and `sample` draws that many distinct indexes from `range(0, 4)`, in
                // random order.
                py::object count = random.attr("randint")(1, length);
                py::object indexes = py::module_::import("builtins").attr("range")(0, length);
                return random.attr("sample")(indexes, count);
            }
        })
        .build();
}

/// A plain class run through `dataclass`, which generates the initializer, repr and equality.
py::object make_user_select(const py::module_ &m, const py::dict &globals) {
    py::module_ builtins = py::module_::import("builtins");
    py::object str_type = builtins.attr("str");

    // `options` comes first because it has no default: `dataclass` rejects a field without a
    // default placed after fields that have one.
    py::dict annotations;
    annotations["options"] = m.attr("List")[str_type];
    annotations["title"] = str_type;
    annotations["desc"] = str_type;
    annotations["required"] = builtins.attr("bool");

    py::dict ns;
    ns["__module__"] = MODULE;
    ns["__qualname__"] = "UserSelect";
    ns["__doc__"] = "A class to help user select from a list of options.";
    ns["__annotations__"] = annotations;
    // These class attributes become the dataclass defaults for `title`, `desc` and `required`.
    ns["title"] = "";
    ns["desc"] = "";
    ns["required"] = true;
    ns["__post_init__"] = make_post_init(globals);
    ns["single_select"] = make_single_select(globals);
    ns["multiple_select"] = make_multiple_select(globals, m);

    // `type(name, bases, namespace)` creates the plain class; `dataclass` then adds `__init__`,
    // `__repr__` and `__eq__`, and its `__init__` calls `__post_init__`.
    py::object cls = builtins.attr("type")("UserSelect", py::make_tuple(builtins.attr("object")), ns);
    return m.attr("dataclass")(cls);
}

}  // namespace

// Every dependency is imported when the extension module loads and is stored as a module
// attribute. The built functions look these up through the module's globals dict.
PYBIND11_MODULE(cli, m, py::mod_gil_used()) {
    m.attr("random") = py::module_::import("random");
    m.attr("dataclass") = import_from("dataclasses", "dataclass");
    m.attr("List") = import_from("typing", "List");
    m.attr("logger") = import_from("loguru", "logger");
    py::module_ noneprompt = py::module_::import("noneprompt");
    for (const char *name : {"CheckboxPrompt", "ListPrompt", "Choice"}) m.attr(name) = noneprompt.attr(name);
    m.attr("Console") = import_from("rich.console", "Console");
    m.attr("Markdown") = import_from("rich.markdown", "Markdown");
    m.attr("Text") = import_from("rich.text", "Text");

    // `List` and `dataclass` are read from `m` while the functions and class are built, so they
    // must be set before `make_user_select` runs.
    py::dict globals = m.attr("__dict__");
    m.attr("print_md") = make_print_md(globals);
    m.attr("UserSelect") = make_user_select(m, globals);
}
