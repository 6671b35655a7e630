// Joint-limit avoidance task and the joint-limit metrics.
#include <cmath>
#include <stdexcept>

#include "soravel/metrics.hpp"
#include "soravel/tasks.hpp"
#include "tasks/task_support.hpp"

namespace soravel {

namespace {

// Shared by the metric and its gradient: the normalised position d and D = (1+e-d)(1+e+d) of
// joint i, or false where the value is 0 by rule.
bool normalised_position(const Eigen::VectorXd& q, const Eigen::VectorXd& lower,
                         const Eigen::VectorXd& upper, double epsilon, Eigen::Index i,
                         double& range, double& d, double& D) {
  if (i >= lower.size() || i >= upper.size()) return false;
  // One infinite or NaN bound is enough to drop the joint, because the normalised position needs
  // both.
  if (!std::isfinite(lower[i]) || !std::isfinite(upper[i])) return false;
  range = upper[i] - lower[i];
  // Bounds at the "no limit" magnitude (+-DBL_MAX) overflow the range: no limit either.
  if (!(range >= 1e-6) || !std::isfinite(range)) return false;
  // Maps the lower bound to -1, the middle to 0 and the upper bound to 1. With limits 0 and 1 and
  // q = 0.75, d is 0.5, and epsilon 0 gives D = 0.5 * 1.5 = 0.75.
  d = 2.0 * (q[i] - lower[i]) / range - 1.0;
  D = (1.0 + epsilon - d) * (1.0 + epsilon + d);
  // D reaches zero at |d| = 1 + epsilon and is negative beyond it; the cutoff keeps the callers
  // from dividing by such a value.
  return !(D < 1e-12);
}

// Cubic smoothstep of the penetration into the margin, clamped to [0, 1].
double smoothstep_into_margin(double distance_to_limit, double margin) {
  // Outside the margin t is negative and clamps to 0; past the limit it exceeds 1 and clamps to 1.
  // A margin of 0.1 and a distance of 0.025 give t = 0.75 and a result of about 0.844.
  double t = (margin - distance_to_limit) / margin;
  t = std::min(1.0, std::max(0.0, t));
  return t * t * (3.0 - 2.0 * t);
}

}  // namespace

// Returns d^2 / D per configuration entry, plus the sum: 0 at mid-range and growing steeply toward
// the bounds. d = 0.5 with D = 0.75 gives 0.333.
std::pair<Eigen::VectorXd, double> joint_limit_distance(const Eigen::VectorXd& q,
                                                        const Eigen::VectorXd& q_lower,
                                                        const Eigen::VectorXd& q_upper,
                                                        double epsilon) {
  Eigen::VectorXd values = Eigen::VectorXd::Zero(q.size());
  double total = 0.0;
  for (Eigen::Index i = 0; i < q.size(); ++i) {
    double range = 0.0, d = 0.0, D = 0.0;
    if (normalised_position(q, q_lower, q_upper, epsilon, i, range, d, D)) values[i] = d * d / D;
    total += values[i];
  }
  return {values, total};
}

Eigen::VectorXd joint_limit_distance_gradient(const Eigen::VectorXd& q,
                                              const Eigen::VectorXd& q_lower,
                                              const Eigen::VectorXd& q_upper, double epsilon) {
  Eigen::VectorXd gradient = Eigen::VectorXd::Zero(q.size());
  for (Eigen::Index i = 0; i < q.size(); ++i) {
    double range = 0.0, d = 0.0, D = 0.0;
    if (!normalised_position(q, q_lower, q_upper, epsilon, i, range, d, D)) continue;
    // Quotient rule on d^2 / D with dD/dd = -2d. The chain factor 2 / range and a sign flip
    // follow, so the result points downhill, away from the nearer limit: d = 0.5, D = 0.75 and
    // range 1 give 1.778 here and then -3.556.
    const double derivative = (2.0 * d * D + 2.0 * d * d * d) / (D * D);
    gradient[i] = -(2.0 / range) * derivative;
  }
  return gradient;
}

// ---------------------------------------------------------------------------------------------
// JointLimitAvoidanceTask
// ---------------------------------------------------------------------------------------------

JointLimitAvoidanceTask::JointLimitAvoidanceTask(const std::string& name,
                                                 std::shared_ptr<RobotModel> robot_model,
                                                 const std::vector<int>& indices, int priority,
                                                 double weight)
    : Task(name, priority, weight), robot(std::move(robot_model)) {
  detail::require_model(robot);
  rebuildVelocityToConfigIndex();
  repulsion = Eigen::VectorXd::Zero(getDimension());
  updateJacobian();
  setControlledJointIndices(indices);
}

void JointLimitAvoidanceTask::rebuildVelocityToConfigIndex() {
  velocity_to_config_index = detail::make_scalar_velocity_to_config_index(*robot);
}

int JointLimitAvoidanceTask::getDimension() const {
  return controlled_joint_indices.empty() ? robot->model.nv
                                          : static_cast<int>(controlled_joint_indices.size());
}

std::vector<int> JointLimitAvoidanceTask::taskVelocityIndices() const {
  return detail::task_velocity_indices(controlled_joint_indices, robot->model.nv);
}

void JointLimitAvoidanceTask::setControlledJointIndices(const std::vector<int>& indices) {
  const int nv = robot->model.nv;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (indices[i] < 0 || indices[i] >= nv) {
      throw std::invalid_argument("Controlled joint index out of bounds");
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (indices[j] == indices[i]) {
        throw std::invalid_argument("Controlled joint indices must be unique");
      }
    }
  }
  if (detail::exactly_changed(controlled_joint_indices, indices)) {
    controlled_joint_indices = indices;
    ++revision;
  }
  // The old repulsion belongs to the old rows. Zeroing it makes updateJacobian produce an all-zero
  // Jacobian, so the task asks for nothing until the next update().
  repulsion = Eigen::VectorXd::Zero(getDimension());
  updateJacobian();
}

void JointLimitAvoidanceTask::setActivationMargin(double margin) {
  // The negated comparison refuses NaN too; smoothstep_into_margin divides by the margin.
  if (!(margin > 0.0) || !std::isfinite(margin)) {
    throw std::invalid_argument("Joint-limit activation margin must be > 0");
  }
  detail::store_if_changed(activation_margin, margin, revision);
}

// Fills repulsion with a signed push per row: positive near the lower limit, negative near the
// upper, 0 in between. Rows that are skipped keep the 0 from the reset.
void JointLimitAvoidanceTask::update(const RobotModel& model) {
  const std::vector<int> rows = taskVelocityIndices();
  repulsion = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(rows.size()));
  // The limits in place: get_joint_limits would copy both vectors every cycle.
  const Eigen::VectorXd& lower = model.model.lower_position_limit;
  const Eigen::VectorXd& upper = model.model.upper_position_limit;
  const Eigen::VectorXd& q = model.current_configuration;
  const double m = activation_margin;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const int v = rows[i];
    if (v < 0 || detail::is_excluded(excluded_joint_indices, v)) continue;
    if (v >= static_cast<int>(velocity_to_config_index.size())) continue;
    // Limits and q are indexed by configuration, rows by velocity, and the two differ once a joint
    // uses more configuration than velocity entries.
    const int c = velocity_to_config_index[v];
    if (c < 0 || c >= q.size() || c >= lower.size() || c >= upper.size()) continue;
    if (!std::isfinite(q[c])) continue;
    double s = 0.0;
    if (std::isfinite(lower[c])) s = smoothstep_into_margin(q[c] - lower[c], m);
    // Subtracting lets the two pushes cancel when the range is narrower than two margins; at the
    // exact middle the sum is 0.
    if (std::isfinite(upper[c])) s -= smoothstep_into_margin(upper[c] - q[c], m);
    repulsion[static_cast<Eigen::Index>(i)] = s;
  }
  updateJacobian();
}

void JointLimitAvoidanceTask::updateJacobian() {
  const std::vector<int> rows = taskVelocityIndices();
  const int nv = robot->model.nv;
  jacobian = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(rows.size()), nv);
  const std::size_t count = std::min(rows.size(), static_cast<std::size_t>(repulsion.size()));
  for (std::size_t i = 0; i < count; ++i) {
    const int v = rows[i];
    if (v < 0 || v >= nv || detail::is_excluded(excluded_joint_indices, v)) continue;
    // A joint outside its margins gets a zero row, so the task does not hold it still with a
    // zero-velocity request.
    if (repulsion[static_cast<Eigen::Index>(i)] != 0.0)
      jacobian(static_cast<Eigen::Index>(i), v) = 1.0;
  }
}

void JointLimitAvoidanceTask::set_excluded_joint_indices(const std::vector<int>& indices) {
  Task::set_excluded_joint_indices(indices);
  updateJacobian();
}

void JointLimitAvoidanceTask::clear_excluded_joint_indices() {
  Task::clear_excluded_joint_indices();
  updateJacobian();
}

}  // namespace soravel
