// Declines instances whose native object was never constructed (made by cls.__new__(cls)).
//
// pybind11 would otherwise allocate raw memory for such an instance and run the method on it.
// Reads pybind11's instance layout: pinned to pybind11 2.10.
#pragma once
#ifndef SORAVEL_PYCOMPAT_H
#error "include compat/compat.h instead"
#endif

#include <typeinfo>

#if PYBIND11_VERSION_MAJOR != 2 || PYBIND11_VERSION_MINOR != 10
#error "instance_guard.h reads pybind11 2.10's instance layout; check it against this version"
#endif

namespace soravel::pycompat {

// True when `src` is an instance of the class bound for `cpp_type` whose holder was never
// constructed. False for every other object (those are left to pybind11's own checks).
inline bool is_uninitialised_instance(pybind11::handle src, const std::type_info& cpp_type) {
  const pybind11::detail::type_info* tinfo = pybind11::detail::get_type_info(cpp_type);
  if (tinfo == nullptr || src.ptr() == nullptr || PyObject_TypeCheck(src.ptr(), tinfo->type) == 0) {
    return false;
  }
  // The instance's own layout: a subclass instance holds one value for its most-derived type.
  // A reference wrapper (a nested record returned by reference) owns nothing and never builds a
  // holder, but it has its value; only an owning instance without a holder was never made.
  auto* inst = reinterpret_cast<pybind11::detail::instance*>(src.ptr());
  for (const auto& vh : pybind11::detail::values_and_holders(inst)) {
    if (vh.value_ptr() == nullptr || (inst->owned && !vh.holder_constructed())) {
      return true;
    }
  }
  return false;
}

}  // namespace soravel::pycompat

PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)
PYBIND11_NAMESPACE_BEGIN(detail)

template <typename T>
class guarded_caster : public type_caster_base<T> {
 public:
  bool load(handle src, bool convert) {
    if (soravel::pycompat::is_uninitialised_instance(src, typeid(T))) {
      return false;
    }
    return type_caster_base<T>::load(src, convert);
  }
};

PYBIND11_NAMESPACE_END(detail)
PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)

// At global scope, for every bound class with a throwing (or no) constructor.
#define SORAVEL_GUARD_UNINITIALISED(T)                                   \
  PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)                           \
  PYBIND11_NAMESPACE_BEGIN(detail)                                       \
  template <>                                                            \
  class type_caster<T, void> : public guarded_caster<T> {};              \
  PYBIND11_NAMESPACE_END(detail)                                         \
  PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)
