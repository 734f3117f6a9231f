// The shared resolver, or PyYAML's where an application has changed PyYAML's safe setup: the same
// choice that the loader makes between itself and yaml.safe_load.
#include "core/yaml/loaded_plain_type.h"

#include "core/yaml/py_text.h"
#include "core/yaml/pyyaml_setup.h"

#include <cstring>

namespace morvane::yaml {

namespace {

/// The type of one of the tags that PyYAML's own implicit resolvers give.
std::optional<ImplicitType> type_of_tag(const std::string &tag) {
    static constexpr const char PREFIX[] = "tag:yaml.org,2002:";
    static constexpr std::pair<const char *, ImplicitType> TYPES[] = {
        {"str", ImplicitType::string},     {"null", ImplicitType::null},   {"bool", ImplicitType::boolean},
        {"int", ImplicitType::integer},    {"float", ImplicitType::real},  {"timestamp", ImplicitType::timestamp},
        {"merge", ImplicitType::merge},    {"value", ImplicitType::value}, {"yaml", ImplicitType::yaml},
    };
    if (tag.rfind(PREFIX, 0) != 0) return std::nullopt;
    const char *name = tag.c_str() + std::strlen(PREFIX);
    for (const auto &[known, type] : TYPES)
        if (std::strcmp(name, known) == 0) return type;
    return std::nullopt;
}

}  // namespace

std::optional<ImplicitType> loaded_plain_type(py::handle text) {
    if (pyyaml::setup_is_pristine())
        return visit_text(text.ptr(), [](const auto &view) { return resolve_plain(view); });
    // yaml.safe_load reads with the yaml module's SafeLoader of the moment.
    py::object tag;
    try {
        py::object loader = py::module_::import("yaml").attr("SafeLoader")(py::str(""));
        tag = loader.attr("resolve")(import_from("yaml.nodes", "ScalarNode"), text, py::make_tuple(true, false));
        loader.attr("dispose")();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return std::nullopt;  // a loader that cannot say: the text is taken for one that needs quotes
    }
    if (!PyUnicode_Check(tag.ptr())) return std::nullopt;
    return type_of_tag(tag.cast<std::string>());
}

}  // namespace morvane::yaml
