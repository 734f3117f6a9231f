// `morvane.cli`: Markdown printing and list/checkbox prompts with a random fallback.
#include "core/native_function.h"

using namespace morvane;

PYBIND11_MODULE(cli, m) {
    m.attr("random") = py::module_::import("random");
    m.attr("dataclass") = import_from("dataclasses", "dataclass");
    m.attr("List") = import_from("typing", "List");
    m.attr("logger") = import_from("loguru", "logger");
    py::module_ noneprompt = py::module_::import("noneprompt");
    for (const char *name : {"CheckboxPrompt", "ListPrompt", "Choice"}) m.attr(name) = noneprompt.attr(name);
    m.attr("Console") = import_from("rich.console", "Console");
    m.attr("Markdown") = import_from("rich.markdown", "Markdown");
    m.attr("Text") = import_from("rich.text", "Text");
    // TODO(skeleton): definitions
    m.attr("print_md") = py::none();
    m.attr("UserSelect") = py::none();
}
