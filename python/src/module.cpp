// Entry point and body of the extension module _soravel_impl.
#include "common.h"

namespace soravel::python {
namespace {

void register_shared_enums(py::module_& m) {
  pycompat::register_enum<SolverStatus>(m, "SolverStatus", "Status codes for soravel baseline",
                                        {{"SUCCESS", SolverStatus::SUCCESS},
                                         {"INVALID_INPUT", SolverStatus::INVALID_INPUT},
                                         {"NUMERICAL_ERROR", SolverStatus::NUMERICAL_ERROR},
                                         {"SHAPE_MISMATCH", SolverStatus::SHAPE_MISMATCH},
                                         {"EMPTY_PROBLEM", SolverStatus::EMPTY_PROBLEM},
                                         {"CONSTRAINT_BOUNDS_MISMATCH", SolverStatus::CONSTRAINT_BOUNDS_MISMATCH},
                                         {"NON_FINITE_INPUT", SolverStatus::NON_FINITE_INPUT},
                                         {"INFEASIBLE", SolverStatus::INFEASIBLE},
                                         {"NO_PROGRESS", SolverStatus::NO_PROGRESS},
                                         {"COLLISION_VIOLATED", SolverStatus::COLLISION_VIOLATED}});
  pycompat::register_enum<CollisionTuningMode>(
      m, "CollisionTuningMode", "High-level collision tuning presets for speed/accuracy tradeoffs",
      {{"PRECISE", CollisionTuningMode::PRECISE},
       {"BALANCED", CollisionTuningMode::BALANCED},
       {"SPEED", CollisionTuningMode::SPEED}});
  pycompat::register_enum<TaskLayout>(m, "TaskLayout", nullptr,
                                      {{"SPLIT", TaskLayout::SPLIT}, {"MERGED", TaskLayout::MERGED}},
                                      /*export_members=*/true);
  pycompat::register_enum<SolverRecoveryStage>(
      m, "SolverRecoveryStage", nullptr,
      {{"PRIORITIZED", SolverRecoveryStage::PRIORITIZED},
       {"WEIGHTED_FALLBACK", SolverRecoveryStage::WEIGHTED_FALLBACK}},
      /*export_members=*/true);
}

// No class of the module supports weak references. pybind11 gives every instance a weak
// reference list; with the type's offset cleared, weakref.ref raises TypeError, and the list,
// never filled, is left alone when the instance goes.
void refuse_weak_references(py::module_& m) {
  for (const auto& item : m.attr("__dict__").cast<py::dict>()) {
    PyObject* value = item.second.ptr();
    if (!PyType_Check(value)) continue;
    auto* type = reinterpret_cast<PyTypeObject*>(value);
    if (py::detail::get_type_info(type) == nullptr) continue;  // enums and other plain types
    type->tp_weaklistoffset = 0;
    PyType_Modified(type);
  }
}

// Strict order: later steps use earlier types in signatures and default arguments.
void module_init(py::module_& m) {
  m.attr("__doc__") = "soravel: High-performance inverse kinematics with Pinocchio";
  register_shared_enums(m);
  bind_records(m);
  bind_module_functions(m);
  m.attr("__version__") = "0.22.0";
  m.attr("DEFAULT_REGULARIZATION") = 0.1;
  bind_robot_model(m);
  bind_task_target_factories(m);
  bind_tasks(m);
  bind_kinematics_solver(m);
  bind_metric_functions(m);
  bind_acceleration_solver(m);
  refuse_weak_references(m);
}

}  // namespace
}  // namespace soravel::python

SORAVEL_PY_MODULE(_soravel_impl, soravel::python::module_init)
