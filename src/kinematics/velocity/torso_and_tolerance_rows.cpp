// Torso pose bound rows and the position step's priority tolerance rows of the velocity solve.
#include "kinematics/velocity/torso_and_tolerance_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "kinematics/velocity/pose_errors.hpp"
#include "kinematics/velocity/solver_rows.hpp"

namespace soravel {

namespace detail {

// Builds two kinds of linear velocity rows, lower <= C dq <= upper, from state set up for one
// solve. The torso path measures a frame's pose error against a reference, passes each selected
// axis's distances to its bounds through calculate_velocity_box_constraint, and pairs the
// resulting interval with that axis's Jacobian row. The tolerance path reduces each three-entry
// error block of an active priority task to one row along its error direction, then stacks those
// rows. Both paths return nullopt when nothing can be constrained, so a result must be tested
// before use.
std::optional<JointLimitNonWorseningRows> build_torso_pose_rows(
    const KinematicsSolver& solver, const RobotModel& model,
    const TorsoPoseConstraintOptions& options, const SE3& reference,
    const std::vector<int>& excluded, double dt) {
  if (!options.enabled || !options.pose_lower_bounds || !options.pose_upper_bounds)
    return std::nullopt;
  // Shorter bound vectors would be read past their end.
  const Eigen::VectorXd& lower_bounds = *options.pose_lower_bounds;
  const Eigen::VectorXd& upper_bounds = *options.pose_upper_bounds;
  if (lower_bounds.size() != 6 || upper_bounds.size() != 6 || options.pose_axis_mask.size() != 6 ||
      options.velocity_limits.size() != 6 || options.acceleration_limits.size() != 6)
    return std::nullopt;
  if (!model.has_frame(options.frame_name)) return std::nullopt;

  // k sizes the rows filled below, so it must count exactly the axes that axis_selected accepts in
  // the loop; otherwise r would run past the allocation or leave rows at their wide defaults.
  const int k = selected_axis_count(options.pose_axis_mask);
  if (k == 0) return std::nullopt;

  const rigid_body::Vector6d e = pose_error(model.get_frame_pose(options.frame_name),
                                            reference.rotation(), reference.translation());
  Eigen::MatrixXd J = model.get_frame_jacobian(options.frame_name, ReferenceFrame::LOCAL_WORLD_ALIGNED);
  // The rotation error lives in the reference's axes; so must the angular velocity it bounds.
  J.bottomRows<3>() = reference.rotation().transpose() * J.bottomRows<3>();

  const Eigen::Index nv = J.cols();
  JointLimitNonWorseningRows rows;
  rows.C = Eigen::MatrixXd::Zero(k, nv);
  rows.lower = Eigen::VectorXd::Constant(k, -kFiniteBackendBound);
  rows.upper = Eigen::VectorXd::Constant(k, kFiniteBackendBound);
  const VelocityBoxHeadroomPolicy& policy = options.velocity_box_headroom;
  int r = 0;
  for (int i = 0; i < 6; ++i) {
    if (!axis_selected(options.pose_axis_mask[i])) continue;
    // Distances are positive inside the bounds: an error of 0.05 between -0.1 and 0.08 gives 0.15
    // to the lower bound and 0.03 to the upper.
    double to_lower = e[i] - lower_bounds[i];
    double to_upper = upper_bounds[i] - e[i];
    // A slight violation counts as lying on the bound.
    const double tolerance = i < 3 ? 1e-4 : 1e-3;
    // Only violations within the tolerance are snapped to zero. A larger one stays negative, which
    // is how the box method recognises an axis that has to recover.
    if (to_lower < 0.0 && to_lower >= -tolerance) to_lower = 0.0;
    if (to_upper < 0.0 && to_upper >= -tolerance) to_upper = 0.0;
    // A negative headroom leaves the choice to the box method, which then applies its own
    // saturation_exit_behavior rule. An enabled policy takes precedence over the softening
    // fraction.
    double headroom = -1.0;
    double activation = 0.01;
    if (policy.enabled) {
      headroom = policy.fraction * options.velocity_limits[i];
      activation = policy.activation_margin;
    } else if (options.pose_bound_softening_enabled) {
      headroom = options.pose_bound_softening_fraction * options.velocity_limits[i];
    }
    const auto [lo, hi] = solver.calculate_velocity_box_constraint(
        to_lower, to_upper, options.velocity_limits[i], options.acceleration_limits[i], dt,
        headroom, activation);
    rows.C.row(r) = J.row(i);
    rows.lower[r] = lo;
    rows.upper[r] = hi;
    ++r;
  }
  // The bounds are already set and stay as they are, so the joints that are left must satisfy them
  // alone.
  if (!excluded.empty()) zero_excluded_joint_columns(rows.C, excluded);
  return rows;
}

}  // namespace detail

std::optional<JointLimitNonWorseningRows> KinematicsSolver::compute_torso_pose_constraint() const {
  return compute_torso_pose_constraint(dt_);
}

std::optional<JointLimitNonWorseningRows> KinematicsSolver::compute_torso_pose_constraint(
    double step) const {
  if (!one_solve_torso_constraint) return std::nullopt;
  const TorsoPoseConstraintOptions& options = *one_solve_torso_constraint;
  if (!options.enabled || !robot_->has_frame(options.frame_name)) return std::nullopt;
  // Without a reference pose the current pose serves as one. The error is then zero and the bounds
  // limit motion relative to where the frame is now.
  const SE3 reference = options.pose_bounds_reference_pose
                            ? SE3(*options.pose_bounds_reference_pose)
                            : robot_->get_frame_pose(options.frame_name);
  return detail::build_torso_pose_rows(*this, *robot_, options, reference, jointly_excluded_joints,
                                       step);
}

// Appends at most one row, row . dq >= bound, where row . dq is taken as the rate at which the
// error norm shrinks. Unusable input adds nothing, except that a projector of the wrong shape
// throws.
void KinematicsSolver::priority_tolerance_rows(const Eigen::VectorXd& error,
                                               const Eigen::MatrixXd& jacobian, int block,
                                               double tolerance, double time_step,
                                               const std::optional<Eigen::MatrixXd>& projector,
                                               std::vector<PriorityToleranceRow>& rows) const {
  if (!(std::isfinite(tolerance) && tolerance > 0.0 && std::isfinite(time_step) && time_step > 0.0))
    return;
  if (block < 0 || error.size() < block + 3 || jacobian.rows() < block + 3) return;
  const Eigen::Index nv = robot_->nv();
  if (jacobian.cols() != nv) return;
  if (projector && (projector->rows() != nv || projector->cols() != nv))
    throw std::invalid_argument("contact projector must be nv x nv");

  const Eigen::Vector3d d = error.segment<3>(block);
  const double f = d.norm();
  // A vanishing error has no direction to divide out, so no row can be formed.
  if (!(std::isfinite(f) && f > 1e-12)) return;
  Eigen::VectorXd row = jacobian.middleRows<3>(block).transpose() * (d / f);
  // Locked joints are removed before the reach is summed, so their acceleration is not counted
  // directly.
  for (int index : one_solve_locked_indices)
    if (index >= 0 && index < nv) row[index] = 0.0;
  if (projector) row = projector->transpose() * row;
  // A row with almost no coefficients could not meet a positive bound whatever the joints do, so
  // it is dropped.
  if (!row.allFinite() || row.squaredNorm() <= 1e-24) return;

  // The largest acceleration the joints can produce along the row.
  double reach = 0.0;
  const Eigen::Index limited = std::min<Eigen::Index>(nv, acceleration_limits.size());
  for (Eigen::Index j = 0; j < limited; ++j) {
    const double a = acceleration_limits[j];
    if (std::isfinite(a) && a > 0.0) reach += a * std::abs(row[j]);
  }
  // limit_braking_bound reads a non-positive acceleration as no limit, so a row without reach has
  // to stop here.
  if (!(std::isfinite(reach) && reach > 0.0)) return;

  // The tolerance is first tightened by constraint_tolerance. With 0.01 and 0.001, an error of
  // 0.012 gives slack -0.003, and a step of 0.01 demands shrinking at 0.3. With slack 0.06, reach
  // 2 and step 0.1 the bound is -0.4, so the error may still grow, but only at a speed that can be
  // braked in time.
  const double slack = std::max(0.0, tolerance - constraint_tolerance) - f;
  const double bound =
      slack > 0.0 ? -limit_braking_bound(slack, reach, time_step) : -slack / time_step;
  rows.push_back({std::move(row), bound});
}

std::optional<JointLimitNonWorseningRows> KinematicsSolver::compute_priority_tolerance_constraint(
    const std::optional<Eigen::MatrixXd>& projector) const {
  const Eigen::Index nv = robot_->nv();
  // The reach of a row needs a limit for each joint, so without enabled, full-length acceleration
  // limits no row is built.
  if (!acceleration_limits_enabled || acceleration_limits.size() != nv ||
      one_solve_priority_specs.empty())
    return std::nullopt;
  std::vector<PriorityToleranceRow> entries;
  for (const auto& spec : one_solve_priority_specs) {
    if (!spec.task || !spec.task->isActive()) continue;
    const Eigen::VectorXd e = spec.task->getError();
    const Eigen::MatrixXd J = spec.task->getJacobian();
    if (J.cols() != nv || J.rows() != e.size()) continue;
    // Six or more entries are read as position followed by orientation, giving up to two rows.
    // Three to five entries give one block, whose tolerance depends on the task type, and shorter
    // errors give none.
    if (e.size() > 5) {
      priority_tolerance_rows(e, J, 0, spec.position_tolerance, spec.dt, projector, entries);
      priority_tolerance_rows(e, J, 3, spec.orientation_tolerance, spec.dt, projector, entries);
    } else if (e.size() >= 3) {
      const double tolerance = spec.task->getType() == TaskType::FRAME_ORIENTATION
                                   ? spec.orientation_tolerance
                                   : spec.position_tolerance;
      priority_tolerance_rows(e, J, 0, tolerance, spec.dt, projector, entries);
    }
  }
  if (entries.empty()) return std::nullopt;
  const Eigen::Index k = static_cast<Eigen::Index>(entries.size());
  JointLimitNonWorseningRows rows;
  rows.C.resize(k, nv);
  rows.lower.resize(k);
  // The rows are one-sided: only a too fast growth of the error is limited, never its decrease.
  rows.upper = Eigen::VectorXd::Constant(k, kFiniteBackendBound);
  for (Eigen::Index r = 0; r < k; ++r) {
    rows.C.row(r) = entries[static_cast<std::size_t>(r)].row.transpose();
    rows.lower[r] = entries[static_cast<std::size_t>(r)].bound;
  }
  return rows;
}

// Gives the largest int when no active task exists. It looks only at the specs, so a priority is
// returned even if that task yields no row.
int KinematicsSolver::priority_tolerance_min_priority() const {
  int smallest = std::numeric_limits<int>::max();
  for (const auto& spec : one_solve_priority_specs)
    if (spec.task && spec.task->isActive()) smallest = std::min(smallest, spec.task->priority);
  return smallest;
}

}  // namespace soravel
