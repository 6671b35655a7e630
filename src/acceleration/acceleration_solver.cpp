/*
 * Builds an acceleration solver for fixed-base models with scalar joints and keeps its register of
 * tasks and their references. The add methods go through one helper that checks the name, builds
 * the task on the solver's model and enters it in an ordered list and a name index, which share
 * ownership. A reference is stored by name and needs its task registered first, since its vectors
 * are checked against the task's dimension. Removing a task drops its reference too, and a change
 * to the register empties the active list.
 */
#include "soravel/acceleration_solver.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "acceleration/task_levels.hpp"

namespace soravel {

namespace {

constexpr const char* kScalarJointsOnly =
    "AccelerationSolver v1 requires fixed-base joints with nq == nv == 1";

}  // namespace

AccelerationSolver::AccelerationSolver(std::shared_ptr<RobotModel> robot)
    : model(std::move(robot)), task_levels(std::make_unique<AccelerationTaskLevels>()) {
  // The null test comes first because the checks after it dereference the model.
  if (!model) throw std::invalid_argument("AccelerationSolver requires a RobotModel");
  if (model->is_floating_base) {
    throw std::invalid_argument("AccelerationSolver v1 does not support floating-base models");
  }
  if (model->nq() != model->nv()) throw std::invalid_argument(kScalarJointsOnly);
  // Equal totals do not prove scalar joints: one joint with three configuration and three velocity
  // entries passes the test above and is refused here.
  for (const std::string& joint : model->get_joint_names()) {
    if (model->get_joint_config_size(joint) != 1 || model->get_joint_velocity_size(joint) != 1) {
      throw std::invalid_argument(kScalarJointsOnly);
    }
  }
}

// Defined here, where AccelerationTaskLevels is a complete type, because destroying or
// move-assigning the unique_ptr has to delete it.
AccelerationSolver::~AccelerationSolver() = default;
AccelerationSolver::AccelerationSolver(AccelerationSolver&&) noexcept = default;
AccelerationSolver& AccelerationSolver::operator=(AccelerationSolver&&) noexcept = default;

AccelerationSolverCapabilities AccelerationSolver::capabilities() { return {}; }

void AccelerationSolver::ensure_unique_task_name(const std::string& name) const {
  if (name.empty()) throw std::invalid_argument("Task name must not be empty");
  if (task_index.count(name) != 0) throw std::invalid_argument("Duplicate task name: " + name);
}

template <typename TaskT, typename... Args>
std::shared_ptr<TaskT> AccelerationSolver::register_task(const std::string& name, Args&&... args) {
  // The name check and the construction both come before the first change, so an exception from
  // either leaves the register as it was.
  ensure_unique_task_name(name);
  auto task = std::make_shared<TaskT>(name, model, std::forward<Args>(args)...);
  tasks.push_back(task);
  active_tasks.clear();
  task_index[name] = task;
  return task;
}

std::shared_ptr<FrameTask> AccelerationSolver::add_frame_task(const std::string& name,
                                                              const std::string& frame_name,
                                                              TaskType task_type) {
  return register_task<FrameTask>(name, frame_name, task_type, 0, 1.0);
}

std::shared_ptr<COMTask> AccelerationSolver::add_com_task(const std::string& name) {
  return register_task<COMTask>(name, 0, 1.0);
}

std::shared_ptr<PostureTask> AccelerationSolver::add_posture_task(
    const std::string& name, const std::vector<int>& controlled_joints) {
  // An empty list selects the constructor without indices; [0, 2] would go to the one below.
  if (controlled_joints.empty()) return register_task<PostureTask>(name, 10, 0.1);
  return register_task<PostureTask>(name, controlled_joints, 10, 0.1);
}

std::shared_ptr<JointTask> AccelerationSolver::add_joint_task(const std::string& name,
                                                              const std::string& joint_name,
                                                              double target_value) {
  return register_task<JointTask>(name, joint_name, target_value, 0, 1.0);
}

std::shared_ptr<Task> AccelerationSolver::get_task(const std::string& name) const {
  const auto found = task_index.find(name);
  return found == task_index.end() ? nullptr : found->second;
}

void AccelerationSolver::remove_task(const std::string& name) {
  const auto found = task_index.find(name);
  if (found == task_index.end()) return;
  // The index entry still owns the task while the list is filtered, so this pointer stays valid
  // for the comparison.
  const Task* target = found->second.get();
  tasks.erase(std::remove_if(tasks.begin(), tasks.end(),
                             [target](const std::shared_ptr<Task>& t) { return t.get() == target; }),
              tasks.end());
  active_tasks.clear();
  task_index.erase(found);
  references.erase(name);
}

void AccelerationSolver::clear_tasks() {
  tasks.clear();
  active_tasks.clear();
  task_index.clear();
  references.clear();
}

void AccelerationSolver::set_task_reference(const std::string& name,
                                            const AccelerationTaskReference& reference) {
  const auto found = task_index.find(name);
  if (found == task_index.end()) {
    throw std::invalid_argument("Unknown acceleration task: " + name);
  }
  const Eigen::Index d = found->second->getDimension();
  // An empty vector counts as not given. For a task of dimension 6, sizes 0 and 6 pass and 3
  // throws.
  if ((reference.desired_velocity.size() != 0 && reference.desired_velocity.size() != d) ||
      (reference.desired_acceleration.size() != 0 && reference.desired_acceleration.size() != d)) {
    throw std::invalid_argument("AccelerationTaskReference dimension must match task dimension");
  }
  const double kp = reference.proportional_gain;
  const double kd = reference.derivative_gain;
  // NaN compares false with 0.0, so the sign tests alone would let it through. A gain of zero is
  // accepted.
  if (!reference.desired_velocity.allFinite() || !reference.desired_acceleration.allFinite() ||
      !std::isfinite(kp) || !std::isfinite(kd) || kp < 0.0 || kd < 0.0) {
    throw std::invalid_argument("AccelerationTaskReference values and gains must be finite");
  }
  // Replaces the earlier reference as a whole; a rejected one never gets here, so the old one
  // stays.
  references[name] = reference;
}

}  // namespace soravel
