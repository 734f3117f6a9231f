// The package `morvane` itself: re-exports the public names of its submodules.
#include "core/function/py.h"
#include "core/function/module_init.h"

using namespace morvane;

MORVANE_MODULE(morvane, m) {
    // The package is already in sys.modules with its __path__ here, so `morvane.node`
    // can import it back while this body runs.
    m.attr("ConfigNode") = py::module_::import("morvane.node").attr("ConfigNode");
    m.attr("ConfigLeaf") = py::module_::import("morvane.leaf").attr("ConfigLeaf");
    py::module_ cli = py::module_::import("morvane.cli");
    m.attr("UserSelect") = cli.attr("UserSelect");
    m.attr("print_md") = cli.attr("print_md");
    py::module_ decorators = py::module_::import("morvane.decorators");
    for (const char *name : {"set_title", "set_doc", "set_discriminator", "add_multi_type_field", "add_union_field"})
        m.attr(name) = decorators.attr(name);
    // Bound last, after every re-exported name; a dunder name is not public, so `from morvane import *`
    // does not bind it.
    m.attr("__version__") = MORVANE_VERSION;
}
