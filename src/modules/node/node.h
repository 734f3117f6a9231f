// Shared declarations of `morvane.node`: each feature file makes the members of
// ConfigNode that it owns; module.cpp assembles the class in member order.
#pragma once

#include "core/function/native_function.h"

namespace morvane::node {

/// A builder for a member of ConfigNode: qualified name "ConfigNode.<name>", module "morvane.node".
FunctionBuilder method(const std::string &name);

/// The class ConfigNode (the module attribute), looked up at call time.
py::object config_node_class();

// Each factory returns the plain function; module.cpp wraps it as classmethod,
// property or validator. `m` is the module being initialised, for annotations.

// metadata.cpp
py::object make_get_title(const py::module_ &m);
py::object make_get_doc(const py::module_ &m);
py::object make_get_comment(const py::module_ &m);
py::object make_doc_getter(const py::module_ &m);
py::object make_title_getter(const py::module_ &m);
py::object make_verify_constraints(const py::module_ &m);
py::object make_node_validator(const py::module_ &m);

// yaml_load.cpp
py::object make_model_validate_yaml(const py::module_ &m);

// yaml_dump.cpp
py::object make_model_dump_yaml(const py::module_ &m);
py::object make_model_dump_mock_yaml(const py::module_ &m);
py::object make_add_comment_in_yaml(const py::module_ &m);

// mock.cpp
py::object make_mock(const py::module_ &m);
py::object make_mock_with_default(const py::module_ &m);
py::object make_mock_with_blank(const py::module_ &m);

// mock_cli.cpp
py::object make_mock_cli(const py::module_ &m);

// validation.cpp
py::object make_get_validate_result(const py::module_ &m);

// router.cpp
py::object make_get_api_router(const py::module_ &m);

// data_dict.cpp
py::object make_edit_data_dict(const py::module_ &m);
py::object make_get_data_dict(const py::module_ &m);

}  // namespace morvane::node
