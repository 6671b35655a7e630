/*
 * Drives one joint, or a list of joints, toward target values. The constructors turn joint names
 * or velocity indices into checked velocity indices, and the finish_construction methods then look
 * up the matching coordinates and build unit-row Jacobians. update() copies the present joint
 * values from the model, and getError() compares them with the targets, taking the short way round
 * for continuous joints. The base coordinates of a floating base count as 0 here. MultiJointTask
 * also scales its error and Jacobian rows by joint weights.
 */
#include <stdexcept>

#include "soravel/tasks.hpp"
#include "tasks/task_support.hpp"

namespace soravel {

namespace {

constexpr int kBaseVelocitySize = 6;

bool is_base_coordinate(const RobotModel& model, int v) {
  return model.is_floating_base && v < kBaseVelocitySize;
}

// Velocity index of a named joint. The universe, a floating base's root and any joint with
// other than one velocity coordinate name no single coordinate: refused rather than read at a
// wrong (or negative) index.
int resolve_joint_velocity_index(const RobotModel& model, const std::string& joint_name) {
  const std::vector<std::string>& names = model.model.names;
  std::size_t position = 0;
  while (position < names.size() && names[position] != joint_name) ++position;
  // Covers both a missing name and a names list longer than joints, since position indexes joints
  // next.
  if (position >= names.size() || position >= model.model.joints.size()) {
    throw std::invalid_argument("Joint '" + joint_name + "' not found in robot model");
  }
  const rigid_body::JointModel& joint = model.model.joints[position];
  if (position == 0 || joint.nv != 1 || joint.idx_v < 0 || joint.idx_v >= model.model.nv) {
    throw std::invalid_argument("Joint '" + joint_name +
                                "' does not have a single velocity coordinate");
  }
  return joint.idx_v;
}

detail::VelocityCoordinate coordinate_of(const std::vector<detail::VelocityCoordinate>& map,
                                         int v) {
  if (v < 0 || v >= static_cast<int>(map.size())) return {};
  return map[v];
}

// Target minus current of one joint row; continuous joints take the short way round.
double joint_difference(double target, double current, const detail::VelocityCoordinate& c,
                        bool base) {
  const double difference = target - current;
  // A target of 3.0 and a current value of -3.0 differ by 6.0, which a continuous joint turns into
  // about -0.283, a short move through pi.
  return (!base && c.circle) ? detail::wrap_angle(difference) : difference;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// JointTask
// ---------------------------------------------------------------------------------------------

JointTask::JointTask(const std::string& name, std::shared_ptr<RobotModel> robot_model,
                     const std::string& joint_name, double target, int priority, double weight)
    : Task(name, priority, weight), robot(std::move(robot_model)), target_value(target) {
  // A name must belong to a joint with a single velocity coordinate. The index constructor below
  // is wider: it accepts any coordinate of the model, those of a floating base included.
  joint_index = resolve_joint_velocity_index(detail::require_model(robot), joint_name);
  finish_construction();
}

JointTask::JointTask(const std::string& name, std::shared_ptr<RobotModel> robot_model, int index,
                     double target, int priority, double weight)
    : Task(name, priority, weight),
      robot(std::move(robot_model)),
      joint_index(index),
      target_value(target) {
  const RobotModel& model = detail::require_model(robot);
  if (joint_index < 0 || joint_index >= model.model.nv) {
    throw std::invalid_argument("Joint index out of bounds");
  }
  finish_construction();
}

// Runs after joint_index is settled, because the coordinate lookup depends on it. The coordinate
// is resolved once here and reused by update() and getError().
void JointTask::finish_construction() {
  detail::require_finite(target_value, "Target value must be finite");
  jacobian = Eigen::MatrixXd::Zero(1, robot->model.nv);
  coordinate = coordinate_of(detail::make_velocity_coordinates(*robot), joint_index);
}

void JointTask::update(const RobotModel& model) {
  // Base coordinates and coordinates without a readable value count as 0, so the error of a base
  // row equals its target.
  if (is_base_coordinate(model, joint_index)) {
    current_value = 0.0;
  } else if (const auto value = detail::coordinate_value(model.current_configuration, coordinate)) {
    current_value = *value;
  } else {
    current_value = 0.0;
  }
  // Sized from the model passed in, which need not be the stored robot; the bounds check covers a
  // smaller one.
  jacobian = Eigen::MatrixXd::Zero(1, model.model.nv);
  if (joint_index < jacobian.cols()) jacobian(0, joint_index) = 1.0;
}

Eigen::VectorXd JointTask::getError() const {
  Eigen::VectorXd error(1);
  error[0] = joint_difference(target_value, current_value, coordinate,
                              is_base_coordinate(*robot, joint_index));
  return error;
}

// ---------------------------------------------------------------------------------------------
// MultiJointTask
// ---------------------------------------------------------------------------------------------

MultiJointTask::MultiJointTask(const std::string& name, std::shared_ptr<RobotModel> robot_model,
                               const std::vector<std::string>& joint_names,
                               const Eigen::VectorXd& targets, int priority, double weight)
    : Task(name, priority, weight), robot(std::move(robot_model)) {
  const RobotModel& model = detail::require_model(robot);
  for (const std::string& joint_name : joint_names) {
    joint_indices.push_back(resolve_joint_velocity_index(model, joint_name));
  }
  finish_construction(targets, "Target values size must match number of joint names");
}

MultiJointTask::MultiJointTask(const std::string& name, std::shared_ptr<RobotModel> robot_model,
                               const std::vector<int>& indices, const Eigen::VectorXd& targets,
                               int priority, double weight)
    : Task(name, priority, weight), robot(std::move(robot_model)), joint_indices(indices) {
  const RobotModel& model = detail::require_model(robot);
  for (int v : joint_indices) {
    if (v < 0 || v >= model.model.nv) {
      throw std::invalid_argument("Joint index " + std::to_string(v) + " out of bounds");
    }
  }
  finish_construction(targets, "Target values size must match number of joint indices");
}

// Both constructors end here with joint_indices validated; size_message lets the mismatch error
// name the kind of list the caller passed.
void MultiJointTask::finish_construction(const Eigen::VectorXd& targets, const char* size_message) {
  const RobotModel& model = *robot;
  const auto k = static_cast<Eigen::Index>(joint_indices.size());
  const std::vector<detail::VelocityCoordinate> map = detail::make_velocity_coordinates(model);
  for (int v : joint_indices) coordinates.push_back(coordinate_of(map, v));
  // An empty target vector means hold the present configuration, so no size error is raised for
  // it.
  if (targets.size() != 0) {
    if (targets.size() != k) throw std::invalid_argument(size_message);
    detail::require_finite(targets, "Target values must be finite");
    target_values = targets;
  } else {
    // The present configuration; base coordinates of a floating base target 0.
    target_values = Eigen::VectorXd::Zero(k);
    for (Eigen::Index i = 0; i < k; ++i) {
      if (is_base_coordinate(model, joint_indices[i])) continue;
      if (const auto value =
              detail::coordinate_value(model.current_configuration, coordinates[i])) {
        target_values[i] = *value;
      }
    }
  }
  // Current values start at 0, not at the configuration, so getError() is meaningful only after
  // update().
  current_values = Eigen::VectorXd::Zero(k);
  joint_weights = Eigen::VectorXd::Ones(k);
  jacobian = Eigen::MatrixXd::Zero(k, model.model.nv);
  // Row i selects one velocity coordinate. That choice is fixed for the task, so update() leaves
  // the Jacobian alone.
  for (Eigen::Index i = 0; i < k; ++i) jacobian(i, joint_indices[i]) = 1.0;
}

void MultiJointTask::update(const RobotModel& model) {
  for (std::size_t i = 0; i < joint_indices.size(); ++i) {
    // Entries skipped here keep their earlier value; for base coordinates that is the initial 0.
    if (is_base_coordinate(model, joint_indices[i])) continue;
    if (const auto value = detail::coordinate_value(model.current_configuration, coordinates[i])) {
      current_values[static_cast<Eigen::Index>(i)] = *value;
    }
  }
}

Eigen::VectorXd MultiJointTask::getError() const {
  const auto k = static_cast<Eigen::Index>(joint_indices.size());
  Eigen::VectorXd error(k);
  for (Eigen::Index i = 0; i < k; ++i) {
    // With weight 2, target 1.0 and current value 0.6 the error is 0.8. buildPhysicalJacobian
    // scales the matching row by the same 2, so the weight changes how much the row counts, not
    // the joint motion it asks for.
    error[i] =
        joint_weights[i] * joint_difference(target_values[i], current_values[i], coordinates[i],
                                            is_base_coordinate(*robot, joint_indices[i]));
  }
  return error;
}

Eigen::MatrixXd MultiJointTask::buildPhysicalJacobian() const {
  return detail::scale_rows(jacobian, joint_weights);
}

void MultiJointTask::setTargetValues(const Eigen::VectorXd& values) {
  if (values.size() != static_cast<Eigen::Index>(joint_indices.size())) {
    throw std::invalid_argument("Target values size must match number of controlled joints");
  }
  detail::require_finite(values, "Target values must be finite");
  detail::store_if_changed(target_values, values, revision);
}

void MultiJointTask::setTargetValue(int idx, double value) {
  // idx counts within this task's joint list; it is not a velocity index. With joints 7 and 9, idx
  // 1 sets the target of coordinate 9.
  if (idx < 0 || idx >= static_cast<int>(joint_indices.size())) {
    throw std::invalid_argument("Index out of bounds for controlled joints");
  }
  detail::require_finite(value, "Target value must be finite");
  detail::store_if_changed(target_values[idx], value, revision);
}

void MultiJointTask::setJointWeights(const Eigen::VectorXd& weights) {
  if (weights.size() != static_cast<Eigen::Index>(joint_indices.size())) {
    throw std::invalid_argument("Weights size must match number of controlled joints");
  }
  detail::require_finite(weights, "Weights must be finite");
  // A zero weight clears both the error entry and the Jacobian row, which takes that joint out of
  // the task while the dimension stays the same.
  detail::store_if_changed(joint_weights, weights, revision);
}

}  // namespace soravel
