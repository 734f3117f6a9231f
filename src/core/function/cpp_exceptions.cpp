// C++ exceptions turned into the interpreter's exceptions at the package's boundaries.
#include "core/function/cpp_exceptions.h"

#include <stdexcept>

namespace morvane {

// The bare throw rethrows the exception being handled, so the clauses below choose its interpreter
// error; called outside a catch block, there is nothing to rethrow and std::terminate runs.
void translate_cpp_exception() {
    try {
        throw;
    } catch (py::builtin_exception &error) {
        // pybind11's own exception types know their matching interpreter error and set it
        // themselves.
        error.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::out_of_range &error) {
        // Each standard type is caught before std::exception, which would otherwise take them all.
        PyErr_SetString(PyExc_IndexError, error.what());
    } catch (const std::overflow_error &error) {
        PyErr_SetString(PyExc_OverflowError, error.what());
    } catch (const std::invalid_argument &error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::length_error &error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::domain_error &error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::range_error &error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        // Only objects not derived from std::exception reach here.
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in a morvane function");
    }
}

}  // namespace morvane
