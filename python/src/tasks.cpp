// bind_tasks: the task enums, the abstract Task and, in their order, the task classes, the pose
// task group and the dual-arm helpers.
#include "common.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace soravel::python {
namespace {

// The model a task was built on; null for a task kind this file does not know.
const RobotModel* own_model(const Task& task) {
  // Each cast gives null unless the task is of that class or derived from it, so the first match
  // ends the search. The pointer returned is borrowed from the task's own robot pointer and must
  // not be kept beyond it. A new task class needs its own line here, or update_task lets any model
  // through to it without comparing sizes.
  if (const auto* t = dynamic_cast<const FrameTask*>(&task)) return t->robot.get();
  if (const auto* t = dynamic_cast<const COMTask*>(&task)) return t->robot.get();
  if (const auto* t = dynamic_cast<const CentroidalMomentumTask*>(&task)) return t->robot.get();
  if (const auto* t = dynamic_cast<const PostureTask*>(&task)) return t->robot.get();
  if (const auto* t = dynamic_cast<const JointTask*>(&task)) return t->robot.get();
  if (const auto* t = dynamic_cast<const MultiJointTask*>(&task)) return t->robot.get();
  if (const auto* t = dynamic_cast<const ManipulabilityTask*>(&task)) return t->robot.get();
  if (const auto* t = dynamic_cast<const JointLimitAvoidanceTask*>(&task)) return t->robot.get();
  if (const auto* t = dynamic_cast<const RelativeFrameTask*>(&task)) return t->robot.get();
  if (const auto* t = dynamic_cast<const AbsoluteFrameTask*>(&task)) return t->robot.get();
  // Null says that the sizes are not known here, not that they are wrong: update_task then skips
  // its comparison and calls the task directly.
  return nullptr;
}

// A task sizes its buffers and index maps by its own model; another model's state of other
// sizes would be read out of those bounds.
void update_task(Task& task, const RobotModel& model) {
  const RobotModel* own = own_model(task);
  // Both sizes are compared because one alone can agree by chance: for a task with nq=8, nv=7, a
  // model with nq=7, nv=7 matches in nv and is still refused for nq. Only sizes count, so a
  // different model object with equal nq and nv goes on to the update.
  if (own != nullptr && (model.nq() != own->nq() || model.nv() != own->nv())) {
    // Thrown before the task is touched, so the results of its last update stay as they were.
    // pybind11 turns this exception into a Python ValueError.
    throw std::invalid_argument("Task '" + task.name + "' was built for a model with nq=" +
                                std::to_string(own->nq()) + ", nv=" + std::to_string(own->nv()) +
                                "; the given model has nq=" + std::to_string(model.nq()) +
                                ", nv=" + std::to_string(model.nv()));
  }
  task.update(model);
}

}  // namespace

// Registers the types that the other task bindings rely on, and so has to run before them: they
// name Task as their base class, and some use a TaskType value as a default argument.
void bind_task_base(py::module_& m) {
  pycompat::register_enum<TaskType>(m, "TaskType", nullptr,
                                    {{"FRAME_POSITION", TaskType::FRAME_POSITION},
                                     {"FRAME_ORIENTATION", TaskType::FRAME_ORIENTATION},
                                     {"FRAME_POSE", TaskType::FRAME_POSE},
                                     {"COM", TaskType::COM},
                                     {"CENTROIDAL_MOMENTUM", TaskType::CENTROIDAL_MOMENTUM},
                                     {"POSTURE", TaskType::POSTURE},
                                     {"JOINT", TaskType::JOINT}});
  pycompat::register_enum<TaskSolveMode>(m, "TaskSolveMode", nullptr,
                                         {{"SCALE", TaskSolveMode::SCALE},
                                          {"MIN_ERROR", TaskSolveMode::MIN_ERROR},
                                          {"SCALE_ELASTIC", TaskSolveMode::SCALE_ELASTIC}});

  // The shared_ptr holder lets Python and C++ own the same task together, and the derived classes
  // are bound with the same kind of holder. Methods bound here are inherited by them in Python.
  py::class_<Task, std::shared_ptr<Task>> cls(m, "Task");
  pycompat::no_ctor(cls);
  // Bound to the free function update_task rather than to Task::update, so that a call from Python
  // passes the size check first. The check covers the derived classes too, since they inherit this
  // binding.
  cls.def("update", &update_task, py::arg("model"), "Update task computations based on current robot state")
      .def("get_error", &Task::getError, "Get task error vector (desired - current)")
      .def("get_jacobian", &Task::getJacobian, "Get task Jacobian matrix")
      .def("get_velocity", &Task::getVelocity, "Get task velocity (typically -gain * error)")
      .def("set_target_velocity", &Task::setTargetVelocity, py::arg("velocity"), "Set target velocity directly")
      .def("clear_target_velocity", &Task::clearTargetVelocity,
           "Clear target velocity (revert to error-based velocity)")
      .def("get_dimension", &Task::getDimension, "Get task dimension")
      .def("get_type", &Task::getType, "Get task type")
      .def_property_readonly("name", [](const Task& t) { return t.getName(); })
      .def_property("priority", &Task::getPriority, &Task::setPriority)
      .def_property("weight", &Task::getWeight, &Task::setWeight)
      .def_property(
          "active", &Task::isActive, [](Task& t, StrictBool value) { t.setActive(value); })
      .def_property("solve_mode", &Task::getSolveMode, &Task::setSolveMode)
      .def_property(
          "allow_min_error_fallback", &Task::getAllowMinErrorFallback,
          [](Task& t, StrictBool value) { t.setAllowMinErrorFallback(value); })
      .def_property_readonly("last_effective_mode", &Task::getLastEffectiveMode)
      .def_property_readonly("used_min_error_fallback", &Task::getUsedMinErrorFallback)
      .def("set_excluded_joint_indices", &Task::set_excluded_joint_indices, py::arg("excluded_indices"),
           "Set excluded joint indices (velocity space indices to exclude from Jacobian)")
      .def("clear_excluded_joint_indices", &Task::clear_excluded_joint_indices, "Clear excluded joint indices")
      .def(
          "get_excluded_joint_indices", [](const Task& t) { return t.get_excluded_joint_indices(); },
          "Get excluded joint indices");
}

void bind_tasks(py::module_& m) {
  // Has to stay first: pybind11 needs a base class registered before a class derived from it, and
  // converts default arguments such as TaskType.FRAME_POSE while the method is being defined, not
  // when it is called.
  bind_task_base(m);
  bind_frame_task(m);
  bind_pose_task_group(m);
  bind_momentum_tasks(m);
  bind_posture_task(m);
  bind_gradient_tasks(m);
  bind_joint_tasks(m);
  bind_dual_arm(m);
}

}  // namespace soravel::python
