// Title, documentation and comment of a node class, and the constraint hook.
#include "modules/node/node.h"

namespace morvane::node {

py::object make_get_title(const py::module_ &) {
    return method("get_title")
        .doc("Get the title of the class from the model_config attribute.")
        .param("cls")
        .returns(py::type::of(py::str()))
        .body([](const Args &a) -> py::object {
            const py::object &cls = a["cls"];
            // When model_config has no "title" key the class's __name__ is used; a title that is
            // present but None or empty becomes "" on the next line.
            py::object title = cls.attr("model_config").attr("get")("title", cls.attr("__name__"));
            return truthy(title) ? title : py::str("");
        })
        .build();
}

py::object make_get_doc(const py::module_ &) {
    return method("get_doc")
        .param("cls")
        .returns(py::type::of(py::str()))
        .body([](const Args &a) -> py::object {
            py::object doc = a["cls"].attr("__doc__");
            // A class without a docstring has __doc__ None, so this returns "" rather than None.
            return truthy(doc) ? doc : py::str("");
        })
        .build();
}

py::object make_get_comment(const py::module_ &) {
    return method("get_comment")
        .param("cls")
        .returns(py::type::of(py::str()))
        .body([](const Args &a) -> py::object {
            // Title and doc are joined by a newline and the result stripped, so an empty doc
            // leaves no trailing newline: title "Server" with doc "" gives "Server\n", then
            // "Server".
            py::object text = a["cls"].attr("get_title")() + py::str("\n");
            text = text + a["cls"].attr("get_doc")();
            return text.attr("strip")();
        })
        .build();
}

py::object make_doc_getter(const py::module_ &) {
    // Goes through self.get_doc, so a class that overrides get_doc changes this alias too.
    return method("doc")
        .doc("alias of get_doc()")
        .param("self")
        .body([](const Args &a) -> py::object { return a["self"].attr("get_doc")(); })
        .build();
}

py::object make_title_getter(const py::module_ &) {
    // Goes through self.title's get_title lookup on self, so an override of get_title applies here
    // as well.
    return method("title")
        .doc("alias of get_title()")
        .param("self")
        .body([](const Args &a) -> py::object { return a["self"].attr("get_title")(); })
        .build();
}

py::object make_verify_constraints(const py::module_ &) {
    return method("verify_constraints")
        .doc(indented_doc({"验证约束条件。如需定义，请覆写该方法；", "本方法会在实例化时自动调用；若验证不通过，请抛出异常；",
                           "如果需要表示跨节点的约束条件，请在其最近的共同父节点中定义。"}))
        .param("self")
        .returns(py::none())
        .body([](const Args &) -> py::object { return py::none(); })
        .build();
}

py::object make_node_validator(const py::module_ &) {
    return method("_node_validator")
        .param("self")
        .body([](const Args &a) -> py::object {
            // Any exception raised by verify_constraints propagates out of the validator; on
            // success the instance is returned unchanged.
            a["self"].attr("verify_constraints")();
            return a["self"];
        })
        .build();
}

}  // namespace morvane::node
