// Steps of bind_acceleration_solver and the property helpers of the acceleration records.
//
// These records hold values: a read returns a copy (a new array, list, str or record) that shares
// nothing with the record, a write converts the whole value before it replaces the field. Only
// list fields of records hand out items that refer into the record (see item_list).
#pragma once

#include "common.h"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace soravel::python {

// Steps of bind_acceleration_solver, each registering the named classes in this order.
void bind_constraint_definitions(py::module_& m);  // CollisionGeometryPair .. TorsoPoseBoundDefinition
void bind_acceleration_enums(py::module_& m);      // the two outside policies, AccelerationCollisionRegime
void bind_row_form_records(py::module_& m);        // AffineAccelerationConstraint .. ContactAccelerationConstraint
void bind_geometric_records(py::module_& m);       // GeometricConstraintAccelerationPolicy .. TorsoPoseBound...
void bind_collision_acceleration_policy(py::module_& m);  // CollisionConstraintAccelerationPolicy
void bind_task_reference(py::module_& m);          // AccelerationTaskReference
void bind_acceleration_options(py::module_& m);    // AccelerationSolveOptions, VelocityCollisionLiftOptions
void bind_acceleration_results(py::module_& m);    // AccelerationTaskDiagnostics .. AccelerationSolverCapabilities
void bind_acceleration_solver_class(py::module_& m);  // AccelerationSolver

// A record class with its only constructor, which takes no arguments.
template <typename T>
py::class_<T> value_record(py::module_& m, const char* name, const char* doc = nullptr) {
  py::class_<T> cls = doc != nullptr ? py::class_<T>(m, name, doc) : py::class_<T>(m, name);
  cls.def(py::init<>());
  return cls;
}

// The docstring of a field that holds a nested record: a read gives a copy.
inline constexpr const char* kNestedRecordCopyDoc =
    "A copy: changing the record read here changes nothing; read it, change it and assign it back.";

// A read-write property on a value field. Bools take True or False only; nested records come
// back as new objects holding a copy (never a reference into the owner).
template <typename Cls, typename C, typename F>
void value_field(Cls& cls, const char* name, F C::*field, const char* doc = nullptr) {
  if constexpr (std::is_same_v<F, bool>) {
    cls.def_property(
        name, [field](const C& r) { return r.*field; }, [field](C& r, StrictBool v) { r.*field = v; }, doc);
  } else {
    cls.def_property(
        name, [field](const C& r) { return F(r.*field); }, [field](C& r, F v) { r.*field = std::move(v); },
        doc);
  }
}

// A list of records: a read gives a new list whose items are the stored elements themselves, each
// keeping the owner alive; a write converts every item first, then replaces the list, and elements
// that items of earlier reads still refer to stay alive (detached) until those items go.
template <typename Cls, typename C, typename Item>
void item_list(Cls& cls, const char* name, std::vector<Item> C::*field, const std::string& doc = {}) {
  cls.def_property(
      name,
      [field](const py::object& self) { return pycompat::item_views(self, pycompat::checked_self<C>(self).*field); },
      [field](C& r, std::vector<Item> items) { pycompat::assign_items(r.*field, std::move(items)); },
      doc.empty() ? nullptr : doc.c_str());
}

// A read-only property of an output record: a copy of the field (arrays, lists, records).
template <typename Cls, typename C, typename F>
void output_field(Cls& cls, const char* name, F C::*field, const char* doc = nullptr) {
  cls.def_property_readonly(name, [field](const C& r) { return F(r.*field); }, doc);
}

// A read-only list of output records: items refer to the stored records and keep the owner
// alive; the owner has no setters, so the items stay valid while they exist.
template <typename Cls, typename C, typename Item>
void output_items(Cls& cls, const char* name, std::vector<Item> C::*field, const char* doc = nullptr) {
  cls.def_property_readonly(
      name,
      [field](const py::object& self) { return pycompat::item_views(self, pycompat::checked_self<C>(self).*field); },
      doc);
}

}  // namespace soravel::python
