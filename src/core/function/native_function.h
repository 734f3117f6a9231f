// The native function type: a C++ callable that the interpreter, inspect, pydantic
// and FastAPI see as an ordinary function with a real signature.
#pragma once

#include "core/function/py.h"

#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

/// Parameter kinds, numbered as inspect.Parameter numbers them.
enum class ParamKind { positional_only = 0, positional_or_keyword = 1, var_positional = 2,
                       keyword_only = 3, var_keyword = 4 };

/// One parameter: an empty `annotation` or `default_value` handle means "none".
struct Param {
    std::string name;
    ParamKind kind = ParamKind::positional_or_keyword;
    py::object annotation;
    py::object default_value;
};

/// Arguments bound to the parameters, read by parameter name; `*args` arrive as a tuple,
/// `**kwargs` as a dict. `captured(i)` is the i-th object the function closes over.
class Args {
public:
    /// `values` in the order of `params`, which outlive the Args.
    Args(std::vector<py::object> values, const std::vector<Param> &params, py::tuple closure)
        : values_(std::move(values)), params_(params), closure_(std::move(closure)) {}

    /// The argument of the parameter `name`; a name the function does not declare is a fault of its body.
    const py::object &operator[](std::string_view name) const {
        for (size_t i = 0; i < params_.size(); ++i)
            if (params_[i].name == name) return values_[i];
        throw std::logic_error("no parameter named '" + std::string(name) + "'");
    }
    py::object captured(size_t index) const { return closure_[index]; }

private:
    std::vector<py::object> values_;
    const std::vector<Param> &params_;
    py::tuple closure_;
};

using Body = std::function<py::object(const Args &)>;

/// Everything that describes one function; `build()` turns it into a callable object.
class FunctionBuilder {
public:
    FunctionBuilder(std::string name, std::string qualname, std::string module);

    FunctionBuilder &doc(std::string text);
    FunctionBuilder &param(std::string name, py::object annotation = {}, py::object default_value = {});
    FunctionBuilder &keyword_only(std::string name, py::object annotation = {}, py::object default_value = {});
    FunctionBuilder &var_positional(std::string name);
    FunctionBuilder &var_keyword(std::string name);
    FunctionBuilder &returns(py::object annotation);
    FunctionBuilder &body(Body body);
    /// Keeps `value` in the function object, where the garbage collector sees it; the body reads
    /// it as `captured(i)`, i counting the capture() calls from 0. A body must reach Python
    /// objects only this way or through its arguments, never through its own C++ captures.
    FunctionBuilder &capture(py::object value);
    /// Lets a shared helper add a group of parameters in the middle of a chain.
    FunctionBuilder &apply(void (*add)(FunctionBuilder &)) {
        add(*this);
        return *this;
    }

    /// A new function object; the builder can be reused afterwards.
    py::object build() const;

private:
    std::string name_, qualname_, module_;
    py::object doc_ = py::none();
    std::vector<Param> params_;
    py::object return_annotation_;
    Body body_;
    std::vector<py::object> captures_;
};

/// A method docstring in the indented form used across the package: a line break,
/// each line indented by eight spaces (blank lines stay empty), then eight spaces.
std::string indented_doc(const std::vector<std::string_view> &lines);

/// The type object of native functions (created on first use).
PyTypeObject *function_type();

/// True for objects of the native function type.
bool is_native_function(py::handle obj);

}  // namespace morvane
