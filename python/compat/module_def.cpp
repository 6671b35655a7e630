/*
 * Runs a module's exec step in a fixed order: interpreter check, pybind11 internals, then the
 * binding function. C++ exceptions from the binding function become Python errors here, because
 * the import machinery calling this understands only a return code and the error indicator.
 */
#include "compat/compat.h"

#include <exception>

namespace py = pybind11;

namespace soravel::pycompat {

int run_exec(PyObject* module, ModuleInit init) noexcept {
  // pybind11's internals are per process, so a second interpreter must not touch them.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    const char* name = PyModule_GetName(module);
    if (name == nullptr) {
      return -1;
    }
    PyErr_Format(PyExc_ImportError, "module %s does not support loading in subinterpreters", name);
    return -1;
  }
  try {
    void* state = PyModule_GetState(module);
    if (state == nullptr) {
      // PyModule_GetState can return null without setting an error, and returning -1 with none set
      // would itself be a protocol violation.
      if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "extension module has no state");
      }
      return -1;
    }
    *static_cast<void**>(state) = &py::detail::get_internals();
  } catch (py::error_already_set& e) {
    e.restore();
    return -1;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return -1;
  }
  try {
    auto m = py::reinterpret_borrow<py::module_>(module);
    init(m);
  } catch (py::error_already_set& e) {
    // The original Python error is kept as the cause of the ImportError, so its traceback is still
    // shown.
    py::raise_from(e, PyExc_ImportError, "Encountered an error while initializing the extension.");
    return -1;
  } catch (const std::exception& e) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ImportError, e.what());
    return -1;
  } catch (...) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ImportError, "Unknown error while initializing the extension.");
    return -1;
  }
  // `init` can return normally with an error left set by a C API call; reporting success then
  // would break the exec slot's contract.
  if (PyErr_Occurred()) {
    py::raise_from(PyExc_ImportError, "Encountered an error while initializing the extension.");
    return -1;
  }
  return 0;
}

}  // namespace soravel::pycompat
