// The data dictionary walk: every node's hook, depth first, into one shared mapping.
#include "modules/node/node.h"

namespace morvane::node {

py::object make_edit_data_dict(const py::module_ &) {
    return method("edit_data_dict")
        .doc(indented_doc({"输入一个`data_dict`，调用该方法后，会向输入的 `data_dict`里添加元素", "若有需要，请覆写该方法。"}))
        .param("self")
        .param("data_dict", py::type::of(py::dict()))
        .returns(py::none())
        .body([](const Args &) -> py::object { return py::none(); })
        .build();
}

py::object make_get_data_dict(const py::module_ &) {
    return method("get_data_dict")
        .doc(indented_doc({"输入一个 `data_dict`，", "调用该方法后，会调用所有子节点的 `edit_data_dict` 方法向 `data_dict` 里添加元素"}))
        .param("self")
        .param("init_data_dict", py::type::of(py::dict()), py::none())
        .returns(py::type::of(py::dict()))
        .body([](const Args &a) -> py::object {
            // A node that refers to itself would otherwise recurse until the C stack overflows.
            const py::object &self = a["self"];
            py::object data_dict = a["init_data_dict"].is_none() ? py::dict() : a["init_data_dict"];
            self.attr("edit_data_dict")(data_dict);
            py::object config_node = config_node_class();
            // The class's field table: pydantic warns when it is read through an instance.
            for (auto item : py::type::of(self).attr("model_fields").attr("items")()) {
                py::object value = py::getattr(self, py::reinterpret_borrow<py::tuple>(item)[0]);
                if (is_instance(value, config_node)) value.attr("get_data_dict")(data_dict);
            }
            return data_dict;
        })
        .build();
}

}  // namespace morvane::node
