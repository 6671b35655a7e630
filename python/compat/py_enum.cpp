/*
 * Builds Python enum classes and converts between their members and integer values. Registration
 * fills an EnumInfo table of value and member pairs, and both conversion directions scan that
 * table linearly, so registration has to come before any conversion of that type.
 */
#include "compat/compat.h"

namespace py = pybind11;

namespace soravel::pycompat {

py::object make_enum_from(py::module_& m, EnumInfo& info, const char* name, const char* doc,
                          const std::vector<std::pair<const char*, long long>>& members, bool export_members) {
  py::list pairs;
  for (const auto& [member, value] : members) {
    pairs.append(py::make_tuple(member, value));
  }
  py::object module_name = m.attr("__name__");
  py::object cls = py::module_::import("enum").attr("Enum")(name, pairs, py::arg("module") = module_name,
                                                            py::arg("qualname") = name);
  if (doc != nullptr) {
    cls.attr("__doc__") = doc;
  }
  std::vector<std::pair<long long, PyObject*>> objects;
  objects.reserve(members.size());
  for (const auto& [member, value] : members) {
    // Names that share a value are aliases in enum.Enum, so both lookups return the same member
    // object.
    py::object obj = cls.attr(member);
    if (export_members) {
      m.attr(member) = obj;
    }
    // The table keeps this reference for good, which keeps the pointers valid for the identity
    // test in enum_load.
    objects.emplace_back(value, obj.release().ptr());
  }
  m.attr(name) = cls;
  info.cls = cls.release().ptr();
  info.members = std::move(objects);
  return py::reinterpret_borrow<py::object>(info.cls);
}

bool enum_load(const EnumInfo& info, py::handle src, bool convert, long long& out) {
  PyObject* o = src.ptr();
  if (o == nullptr || info.cls == nullptr) {
    return false;
  }
  // Enum members are singletons, so comparing pointers is enough, and it works in both the
  // converting and non-converting pass.
  for (const auto& [value, member] : info.members) {
    if (member == o) {
      out = value;
      return true;
    }
  }
  // bool is a subclass of int, so without the extra test True would load as the member with value
  // 1.
  if (!convert || !PyLong_Check(o) || PyBool_Check(o)) {
    return false;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  // -1 is both a legal value and the error marker; only a pending error tells them apart.
  if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  // An int must equal a registered value: with members 0 to 6, 7 is refused.
  for (const auto& member : info.members) {
    if (member.first == v) {
      out = v;
      return true;
    }
  }
  return false;
}

py::handle enum_cast(const EnumInfo& info, long long value) {
  for (const auto& [v, member] : info.members) {
    if (v == value) {
      // The caller receives its own reference, leaving the table's untouched.
      return py::handle(member).inc_ref();
    }
  }
  // A null result makes the caller raise pybind11's return-conversion TypeError, with this cause.
  PyErr_Format(PyExc_ValueError, "%lld is not a valid enum value", value);
  return py::handle();
}

}  // namespace soravel::pycompat
