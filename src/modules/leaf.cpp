// `morvane.leaf`: ConfigLeaf, a configuration node holding one whole value.
#include "core/function/py.h"

using namespace morvane;

PYBIND11_MODULE(leaf, m, py::mod_gil_used()) {
    // Both bases are stored on the module first, then read back from it as the bases of the new
    // class.
    m.attr("RootModel") = import_from("pydantic.root_model", "RootModel");
    m.attr("ConfigNode") = import_from("morvane.node", "ConfigNode");

    py::object root_model = m.attr("RootModel");
    py::object config_node = m.attr("ConfigNode");
    py::dict ns;
    ns["__module__"] = "morvane.leaf";
    ns["__qualname__"] = "ConfigLeaf";
    // Calling RootModel's own metaclass, not builtins.type, lets pydantic build ConfigLeaf as a
    // model with both RootModel and ConfigNode as bases.
    py::object metaclass = py::type::of(root_model);
    m.attr("ConfigLeaf") = metaclass("ConfigLeaf", py::make_tuple(root_model, config_node), ns,
                                     "__pydantic_reset_parent_namespace__"_a = false);
}
