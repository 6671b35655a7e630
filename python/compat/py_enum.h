// Core enums as real enum.Enum classes (not pybind11's enum_, whose members equal ints).
//
// SORAVEL_PY_ENUM(Type, "Name") at global scope declares the caster; register_enum<Type>() creates
// the class on the module. Loading accepts a member of the class and, when converting, a Python
// int (not bool) equal to a member's value; casting gives the member of that value.
#pragma once
#ifndef SORAVEL_PYCOMPAT_H
#error "include compat/compat.h instead"
#endif

#include <initializer_list>
#include <utility>
#include <vector>

namespace soravel::pycompat {

struct EnumInfo {
  PyObject* cls = nullptr;  // never released: casters may run during interpreter shutdown
  std::vector<std::pair<long long, PyObject*>> members;
};

// One record per enum type and extension module (hidden visibility keeps modules apart).
template <typename E>
EnumInfo& enum_info() {
  static EnumInfo info;
  return info;
}

// Creates enum.Enum(name, members) in `m`, with `doc` as its docstring when given (nullptr: none);
// members are also set as module attributes when `export_members`. Returns the class.
pybind11::object make_enum_from(pybind11::module_& m, EnumInfo& info, const char* name, const char* doc,
                                const std::vector<std::pair<const char*, long long>>& members,
                                bool export_members);

bool enum_load(const EnumInfo& info, pybind11::handle src, bool convert, long long& out);
pybind11::handle enum_cast(const EnumInfo& info, long long value);

template <typename E>
pybind11::object register_enum(pybind11::module_& m, const char* name, const char* doc,
                               std::initializer_list<std::pair<const char*, E>> members,
                               bool export_members = false) {
  std::vector<std::pair<const char*, long long>> raw;
  raw.reserve(members.size());
  for (const auto& [n, v] : members) {
    raw.emplace_back(n, static_cast<long long>(v));
  }
  return make_enum_from(m, enum_info<E>(), name, doc, raw, export_members);
}

}  // namespace soravel::pycompat

#define SORAVEL_PY_ENUM(Type, Name)                                                                   \
  PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)                                                        \
  PYBIND11_NAMESPACE_BEGIN(detail)                                                                    \
  template <>                                                                                         \
  class type_caster<Type, void> {                                                                     \
   public:                                                                                            \
    PYBIND11_TYPE_CASTER(Type, const_name("_soravel_impl." Name));                                    \
    bool load(handle src, bool convert) {                                                             \
      long long v = 0;                                                                                \
      if (!::soravel::pycompat::enum_load(::soravel::pycompat::enum_info<Type>(), src, convert, v)) { \
        return false;                                                                                 \
      }                                                                                               \
      value = static_cast<Type>(v);                                                                   \
      return true;                                                                                    \
    }                                                                                                 \
    static handle cast(Type src, return_value_policy, handle) {                                       \
      return ::soravel::pycompat::enum_cast(::soravel::pycompat::enum_info<Type>(),                   \
                                            static_cast<long long>(src));                             \
    }                                                                                                 \
  };                                                                                                  \
  PYBIND11_NAMESPACE_END(detail)                                                                      \
  PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)
