// Multi-phase module initialisation for pybind11 2.10 (which only has single-phase).
//
// SORAVEL_PY_MODULE(name, init) defines PyInit_<name> returning one static definition: no
// docstring, one pointer of module state, one exec step that runs `init` through run_exec.
#pragma once
#ifndef SORAVEL_PYCOMPAT_H
#error "include compat/compat.h instead"
#endif

namespace soravel::pycompat {

using ModuleInit = void (*)(pybind11::module_&);

// The exec step: refuses sub-interpreters, readies pybind11's internals (their address goes to
// the module state), runs `init`, and turns its failures into ImportError. 0 or -1.
int run_exec(PyObject* module, ModuleInit init) noexcept;

}  // namespace soravel::pycompat

#if PY_VERSION_HEX >= 0x030C0000
#define SORAVEL_PY_MODULE_INTERPRETER_SLOT {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define SORAVEL_PY_MODULE_INTERPRETER_SLOT
#endif

#define SORAVEL_PY_MODULE(name, init)                                                                 \
  static int soravel_exec_##name(PyObject* module) { return ::soravel::pycompat::run_exec(module, init); } \
  static PyModuleDef_Slot soravel_slots_##name[] = {                                                  \
      {Py_mod_exec, reinterpret_cast<void*>(&soravel_exec_##name)},                                   \
      SORAVEL_PY_MODULE_INTERPRETER_SLOT{0, nullptr}};                                                \
  static PyModuleDef soravel_def_##name = {PyModuleDef_HEAD_INIT,                                     \
                                           #name,                                                     \
                                           nullptr,                                                   \
                                           static_cast<Py_ssize_t>(sizeof(void*)),                    \
                                           nullptr,                                                   \
                                           soravel_slots_##name,                                      \
                                           nullptr,                                                   \
                                           nullptr,                                                   \
                                           nullptr};                                                  \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() { return PyModuleDef_Init(&soravel_def_##name); }
