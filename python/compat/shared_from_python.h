// std::shared_ptr<T> for a class whose Python instances own their object by unique_ptr.
//
// Loading gives a shared_ptr to the native object that owns a new reference to the Python object,
// so the object lives as long as either side holds it. Casting such a pointer back gives that
// very Python object (solver.robot is model).
#pragma once
#ifndef SORAVEL_PYCOMPAT_H
#error "include compat/compat.h instead"
#endif

#include <memory>
#include <type_traits>

namespace soravel::pycompat {

struct PythonOwnerDeleter {
  PyObject* owner = nullptr;

  template <typename U>
  void operator()(U* /*object: owned by the Python instance*/) const noexcept {
    if (Py_IsInitialized() == 0) {
      return;
    }
#if PY_VERSION_HEX >= 0x030D0000
    const bool finalizing = Py_IsFinalizing() != 0;
#else
    const bool finalizing = _Py_IsFinalizing() != 0;
#endif
    if (finalizing && PyGILState_Check() == 0) {
      return;  // cannot take the lock any more: leak the reference rather than crash
    }
    const PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(owner);
    PyGILState_Release(state);
  }
};

}  // namespace soravel::pycompat

PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)
PYBIND11_NAMESPACE_BEGIN(detail)

template <typename T>
class shared_from_python_caster {
  using Plain = std::remove_const_t<T>;
  using Holder = std::shared_ptr<T>;

 public:
  PYBIND11_TYPE_CASTER(Holder, const_name<Plain>());

  bool load(handle src, bool /*convert*/) {
    const type_info* tinfo = get_type_info(typeid(Plain));
    if (!src || src.is_none() || tinfo == nullptr || PyObject_TypeCheck(src.ptr(), tinfo->type) == 0 ||
        soravel::pycompat::is_uninitialised_instance(src, typeid(Plain))) {
      return false;
    }
    type_caster_base<Plain> base;
    if (!base.load(src, false)) {
      return false;
    }
    Plain& object = base;
    value = Holder(&object, soravel::pycompat::PythonOwnerDeleter{src.inc_ref().ptr()});
    return true;
  }

  static handle cast(const Holder& src, return_value_policy, handle) {
    if (!src) {
      return none().release();
    }
    if (const auto* d = std::get_deleter<soravel::pycompat::PythonOwnerDeleter>(src)) {
      return handle(d->owner).inc_ref();
    }
    throw cast_error("shared pointer was not created from a Python object");
  }
};

PYBIND11_NAMESPACE_END(detail)
PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)

// At global scope, for each class handed to the core as a std::shared_ptr.
#define SORAVEL_SHARED_FROM_PYTHON(T)                                                        \
  PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)                                               \
  PYBIND11_NAMESPACE_BEGIN(detail)                                                           \
  template <>                                                                                \
  class type_caster<std::shared_ptr<T>, void> : public shared_from_python_caster<T> {};      \
  template <>                                                                                \
  class type_caster<std::shared_ptr<const T>, void> : public shared_from_python_caster<const T> {}; \
  PYBIND11_NAMESPACE_END(detail)                                                             \
  PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)
