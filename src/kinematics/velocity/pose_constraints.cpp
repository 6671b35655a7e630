// Caller linear velocity rows, tight point and tight frame pose rows, and the relative pose rows
// of the velocity solve, with their configuration operations.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "kinematics/velocity/pose_errors.hpp"
#include "soravel/kinematics_solver.hpp"
#include "soravel/rigid_body/lie.hpp"
#include "soravel/rigid_body/spatial.hpp"
#include "soravel/tasks.hpp"

namespace soravel {

namespace {

// Axes of one tight entry: (v, a, H) of the box rule for a position and for a rotation axis.
constexpr double kTightPositionVelocity = 0.5;
constexpr double kTightPositionAcceleration = 1.0;
constexpr double kTightPositionHeadroom = 0.025;
constexpr double kTightRotationVelocity = 1.0;
constexpr double kTightRotationAcceleration = 2.0;
constexpr double kTightRotationHeadroom = 0.05;
// How far past a bound the relative pose must lie before its row is tagged; smaller overshoots
// count as on the bound.
constexpr double kRelativePoseTagMargin = 1e-4;

using detail::axis_selected;
using detail::selected_axis_count;

// Rate matrix of a rotation vector: for E = exp([w]) moving as dE/dt = [omega] E, dw/dt equals
// this matrix times omega (the inverse left Jacobian of SO(3)). Bounded over [0, pi].
Eigen::Matrix3d rotation_vector_rate(const Eigen::Vector3d& w) {
  // The angle is the vector's length, so the zero rotation lands in the series branch below and
  // gives the identity matrix.
  const double theta = w.norm();
  const Eigen::Matrix3d W = rigid_body::skew(w);
  double c;
  if (theta < 1e-4) {
    // The first terms of the series of the exact coefficient. Near zero, that formula subtracts
    // two huge, almost equal numbers and would lose its digits, or divide by zero at zero itself.
    c = 1.0 / 12.0 + theta * theta / 720.0;
  } else {
    // The coefficient grows only from 1/12, about 0.083, near zero to 1/pi squared, about 0.101,
    // at pi, where the tangent term vanishes.
    c = 1.0 / (theta * theta) - 1.0 / (2.0 * theta * std::tan(0.5 * theta));
  }
  return Eigen::Matrix3d::Identity() - 0.5 * W + c * W * W;
}

// Starts with zero coefficients, bounds at the widest finite values and tags of 0, so a row that
// is not filled in restricts nothing.
VelocityConstraintRows empty_rows(int rows, int nv) {
  VelocityConstraintRows block;
  block.C = Eigen::MatrixXd::Zero(rows, nv);
  block.lower = Eigen::VectorXd::Constant(rows, -kFiniteBackendBound);
  block.upper = Eigen::VectorXd::Constant(rows, kFiniteBackendBound);
  block.row_tags.assign(static_cast<std::size_t>(rows), 0);
  return block;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Linear velocity rows
// ---------------------------------------------------------------------------------------------

bool validate_linear_velocity_constraints(const Eigen::MatrixXd& C, const Eigen::VectorXd& lower,
                                          const Eigen::VectorXd& upper, int nv,
                                          std::string* message) {
  // Writes the reason only when the caller passed a string, and returns false so that each check
  // can return it directly.
  const auto fail = [message](const std::string& text) {
    if (message != nullptr) *message = text;
    return false;
  };
  // The column count is checked even for a matrix without rows.
  if (C.cols() != nv)
    return fail("linear constraint matrix C must have " + std::to_string(nv) +
                " columns (nv); got " + std::to_string(C.cols()));
  if (lower.size() != C.rows() || upper.size() != C.rows())
    return fail("linear constraint bounds must match C rows; got C.rows=" +
                std::to_string(C.rows()) + ", lower.size=" + std::to_string(lower.size()) +
                ", upper.size=" + std::to_string(upper.size()));
  // Infinite bounds are refused here, so an open side has to be given as a large finite number.
  if (!C.allFinite() || !lower.allFinite() || !upper.allFinite())
    return fail("linear constraints require finite C/lower_bounds/upper_bounds");
  for (Eigen::Index i = 0; i < lower.size(); ++i) {
    // Equal bounds pass and make the row an equality.
    if (lower[i] > upper[i]) {
      const std::string index = std::to_string(i);
      return fail("linear constraint lower_bounds[" + index + "] > upper_bounds[" + index + "]");
    }
  }
  return true;
}

// Replaces whatever rows were stored and enables them. Validation comes first, so a rejected call
// leaves the old set in place.
void KinematicsSolver::set_linear_velocity_constraints(const Eigen::MatrixXd& C,
                                                       const Eigen::VectorXd& lower_bounds,
                                                       const Eigen::VectorXd& upper_bounds) {
  std::string message;
  if (!validate_linear_velocity_constraints(C, lower_bounds, upper_bounds, robot_->model.nv,
                                            &message))
    throw std::invalid_argument(message);
  linear_velocity_constraint = LinearVelocityConstraintConfig{true, C, lower_bounds, upper_bounds};
}

void KinematicsSolver::append_linear_velocity_constraints(const Eigen::MatrixXd& C,
                                                          const Eigen::VectorXd& lower_bounds,
                                                          const Eigen::VectorXd& upper_bounds) {
  // A missing, disabled or empty set counts as zero rows and is replaced, not extended; this also
  // guarantees that the stored optional holds a value further down.
  if (get_linear_velocity_constraint_rows() < 1) {
    set_linear_velocity_constraints(C, lower_bounds, upper_bounds);
    return;
  }
  std::string message;
  if (!validate_linear_velocity_constraints(C, lower_bounds, upper_bounds, robot_->model.nv,
                                            &message))
    throw std::invalid_argument(message);
  LinearVelocityConstraintConfig& stored = *linear_velocity_constraint;
  const Eigen::Index old_rows = stored.C.rows();
  const Eigen::Index rows = old_rows + C.rows();
  // The stacked copies are complete before the stored members are overwritten, since those members
  // are still being read as the first half. With 2 stored and 3 new rows, the new ones become rows
  // 2 to 4.
  Eigen::MatrixXd stacked_C(rows, stored.C.cols());
  stacked_C << stored.C, C;
  Eigen::VectorXd stacked_lower(rows), stacked_upper(rows);
  stacked_lower << stored.lower_bounds, lower_bounds;
  stacked_upper << stored.upper_bounds, upper_bounds;
  stored.C = std::move(stacked_C);
  stored.lower_bounds = std::move(stacked_lower);
  stored.upper_bounds = std::move(stacked_upper);
}

void KinematicsSolver::clear_linear_velocity_constraints() { linear_velocity_constraint.reset(); }

int KinematicsSolver::get_linear_velocity_constraint_rows() const {
  // A disabled set reports zero, which makes the append and compute methods treat it as absent.
  if (!linear_velocity_constraint || !linear_velocity_constraint->enabled) return 0;
  return static_cast<int>(linear_velocity_constraint->C.rows());
}

std::optional<VelocityConstraintRows> KinematicsSolver::compute_linear_velocity_constraints() const {
  if (get_linear_velocity_constraint_rows() < 1) return std::nullopt;
  const LinearVelocityConstraintConfig& stored = *linear_velocity_constraint;
  VelocityConstraintRows block;
  block.C = stored.C;
  block.lower = stored.lower_bounds;
  block.upper = stored.upper_bounds;
  // Caller rows carry tag 0, unlike the pose rows below, which can be tagged 1 when their bound is
  // violated.
  block.row_tags.assign(static_cast<std::size_t>(stored.C.rows()), 0);
  return block;
}

// ---------------------------------------------------------------------------------------------
// Tight point and tight frame pose rows
// ---------------------------------------------------------------------------------------------

void KinematicsSolver::add_tight_point_constraint(const std::string& frame_name,
                                                  const Eigen::Vector3d& target_point,
                                                  double position_epsilon,
                                                  const Eigen::Vector3d& axis_mask) {
  // Rejected at configuration time, because the frame's pose is looked up by this name when the
  // rows are built.
  if (!robot_->has_frame(frame_name))
    throw std::invalid_argument("unknown frame for tight point constraint: " + frame_name);
  if (!target_point.allFinite())
    throw std::invalid_argument("tight point constraint target must be finite");
  // The epsilon is the half width of the allowed range around the target, so zero or less would
  // leave no interior. The negated form catches NaN as well.
  if (!(std::isfinite(position_epsilon) && position_epsilon > 0.0))
    throw std::invalid_argument("tight point constraint position_epsilon must be finite and > 0");
  if (!axis_mask.allFinite())
    throw std::invalid_argument("tight point constraint axis_mask must be finite");
  // Entries accumulate: a second call for the same frame adds another set of rows beside the
  // first.
  tight_point_constraints.push_back(
      TightPointConstraint{frame_name, target_point, position_epsilon, axis_mask});
}

void KinematicsSolver::add_tight_frame_pose_constraint(const std::string& frame_name,
                                                       const Eigen::Matrix4d& target_pose,
                                                       double position_epsilon,
                                                       double orientation_epsilon,
                                                       const Eigen::VectorXd& axis_mask) {
  if (!robot_->has_frame(frame_name))
    throw std::invalid_argument("unknown frame for tight pose constraint: " + frame_name);
  const auto valid_epsilon = [](double e) { return std::isfinite(e) && e > 0.0; };
  if (!valid_epsilon(position_epsilon) || !valid_epsilon(orientation_epsilon))
    throw std::invalid_argument("tight pose constraint epsilons must be finite and > 0");
  // An empty mask means all six axes, positions first and then rotations; any other length is
  // refused.
  if (axis_mask.size() != 0 && !(axis_mask.size() == 6 && axis_mask.allFinite()))
    throw std::invalid_argument("tight pose constraint axis_mask must be empty or finite 6D");
  // A non-finite target would turn into open rows after sanitising: the frame would go unheld.
  if (!target_pose.topRows<3>().allFinite())
    throw std::invalid_argument("tight pose constraint target_pose must be finite");
  TightFramePoseConstraint entry;
  entry.frame_name = frame_name;
  // The pose is split into its rotation block and translation column; the bottom row of the matrix
  // is neither checked nor used.
  entry.target_rotation = target_pose.topLeftCorner<3, 3>();
  entry.target_translation = target_pose.topRightCorner<3, 1>();
  entry.position_epsilon = position_epsilon;
  entry.orientation_epsilon = orientation_epsilon;
  // Storing six ones for an empty mask lets the row-building code read one form only.
  entry.axis_mask = axis_mask.size() == 0 ? Eigen::VectorXd::Ones(6) : axis_mask;
  tight_frame_pose_constraints.push_back(std::move(entry));
}

namespace {

// Fills row i of a tight block for one axis with error e, epsilon eps and rate row J_row.
struct TightRowWriter {
  // Holds references to the solver and to the block being filled, so a writer must not outlive
  // either.
  const KinematicsSolver& solver;
  VelocityConstraintRows& block;
  double dt;
  double tag_tolerance;
  // The next row to fill, shared by all entries of a block, so that consecutive entries do not
  // overwrite each other.
  Eigen::Index row = 0;

  template <typename Row>
  void write(double e, double eps, double v, double a, double headroom, const Row& J_row) {
    // Room left before the error reaches -eps and +eps. With an error of 0.01 and an epsilon of
    // 0.03, the lower margin is 0.04 and the upper 0.02; a negative margin means the frame is
    // already outside on that side.
    const double margin_lower = e + eps;
    const double margin_upper = eps - e;
    // The headroom acts beyond half the epsilon: over one step it may cover no more than that
    // half, or a box narrower than two headroom steps lets the frame out.
    const double step_headroom = dt > 0.0 ? std::min(headroom, 0.5 * eps / dt) : headroom;
    // Turns the two margins into velocity limits for this axis. With an epsilon of 0.0002 and a
    // step of 0.01, the position headroom of 0.025 is first cut to 0.5 * 0.0002 / 0.01 = 0.01.
    const auto [lo, hi] = solver.calculate_velocity_box_constraint(
        margin_lower, margin_upper, v, a, dt, step_headroom, 0.5 * eps);
    block.C.row(row) = J_row;
    block.lower[row] = lo;
    block.upper[row] = hi;
    // Tagged 1 only when the error is outside the range by more than the tolerance, so rounding at
    // the edge does not count as a violation.
    block.row_tags[static_cast<std::size_t>(row)] =
        (margin_lower < -tag_tolerance || margin_upper < -tag_tolerance) ? 1 : 0;
    // Each call uses up exactly one row, so the number of calls must match the number of rows the
    // block was sized for.
    ++row;
  }

  // The selected world position axes of one entry.
  template <typename Mask>
  void write_positions(const Eigen::Vector3d& error, double eps, const Mask& mask,
                       const Eigen::MatrixXd& J) {
    // The error component, mask entry and Jacobian row share the index j, since the first three
    // Jacobian rows are the linear ones. The size test stops at a mask shorter than three.
    for (int j = 0; j < 3 && j < mask.size(); ++j)
      if (axis_selected(mask[j]))
        write(error[j], eps, kTightPositionVelocity, kTightPositionAcceleration,
              kTightPositionHeadroom, J.row(j));
  }
};

// One block over every entry with a selected axis; write_entry(writer, entry, pose, J) fills the
// entry's rows from its frame's pose and world-aligned Jacobian.
template <typename Entry, typename WriteEntry>
std::optional<VelocityConstraintRows> tight_block(const KinematicsSolver& solver,
                                                  const RobotModel& model,
                                                  const std::vector<Entry>& entries, double dt,
                                                  double tag_tolerance, WriteEntry write_entry) {
  // Rows are counted before anything is allocated, because the block has a fixed size and the
  // writer does no bounds check of its own.
  int rows = 0;
  for (const Entry& entry : entries) rows += selected_axis_count(entry.axis_mask);
  // With no entries, or none with a selected axis, the result is an absent block instead of one
  // with zero rows.
  if (rows == 0) return std::nullopt;
  VelocityConstraintRows block = empty_rows(rows, model.model.nv);
  TightRowWriter writer{solver, block, dt, tag_tolerance};
  for (const Entry& entry : entries) {
    // Such an entry added no rows to the count, so its pose and Jacobian need not be computed.
    if (selected_axis_count(entry.axis_mask) == 0) continue;
    const SE3 T = model.get_frame_pose(entry.frame_name);
    const Eigen::MatrixXd J =
        model.get_frame_jacobian(entry.frame_name, ReferenceFrame::LOCAL_WORLD_ALIGNED);
    write_entry(writer, entry, T, J);
  }
  return block;
}

}  // namespace

// Uses the solver's own time step; the overload with a step argument does the work.
std::optional<VelocityConstraintRows> KinematicsSolver::compute_tight_frame_pose_constraints() const {
  return compute_tight_frame_pose_constraints(dt_);
}

std::optional<VelocityConstraintRows> KinematicsSolver::compute_tight_point_constraints() const {
  return compute_tight_point_constraints(dt_);
}

std::optional<VelocityConstraintRows> KinematicsSolver::compute_tight_frame_pose_constraints(
    double step) const {
  return tight_block(
      *this, *robot_, tight_frame_pose_constraints, step, constraint_tolerance,
      [](TightRowWriter& writer, const TightFramePoseConstraint& entry, const SE3& T,
         const Eigen::MatrixXd& J) {
        // The error has the position part in its first three entries and the rotation part in its
        // last three, the same order as the mask.
        const rigid_body::Vector6d error =
            detail::pose_error(T, entry.target_rotation, entry.target_translation);
        // The rotation error lives in the target's axes: its rate is the world angular velocity
        // turned into those axes and mapped through the logarithm's derivative.
        const Eigen::MatrixXd rotation_rate = rotation_vector_rate(error.tail<3>()) *
                                              entry.target_rotation.transpose() * J.bottomRows<3>();
        // Position rows can use the Jacobian directly, because its linear part is already
        // expressed in world axes.
        writer.write_positions(error.head<3>(), entry.position_epsilon, entry.axis_mask, J);
        // Mask and error entries 3 to 5 are the rotation axes, hence the shift by 3 into the
        // three-row rate matrix.
        for (int j = 3; j < 6 && j < entry.axis_mask.size(); ++j)
          if (axis_selected(entry.axis_mask[j]))
            writer.write(error[j], entry.orientation_epsilon, kTightRotationVelocity,
                         kTightRotationAcceleration, kTightRotationHeadroom,
                         rotation_rate.row(j - 3));
      });
}

std::optional<VelocityConstraintRows> KinematicsSolver::compute_tight_point_constraints(
    double step) const {
  // Only the position is held, so no rotation rate is needed. The error is the frame's position
  // minus the target, and with a fixed target its rate is the frame's linear velocity.
  return tight_block(*this, *robot_, tight_point_constraints, step, constraint_tolerance,
                     [](TightRowWriter& writer, const TightPointConstraint& entry, const SE3& T,
                        const Eigen::MatrixXd& J) {
                       writer.write_positions(T.translation() - entry.target_point,
                                              entry.position_epsilon, entry.axis_mask, J);
                     });
}

// ---------------------------------------------------------------------------------------------
// Relative pose rows
// ---------------------------------------------------------------------------------------------

void KinematicsSolver::configure_relative_pose_constraint(const std::string& frame_a,
                                                          const std::string& frame_b,
                                                          const Eigen::VectorXd& lower_bounds,
                                                          const Eigen::VectorXd& upper_bounds,
                                                          const Eigen::VectorXd& axis_mask) {
  // Both bounds are needed in full even if the mask later selects fewer axes, since they are
  // indexed by axis and not by selected row.
  if (lower_bounds.size() != 6 || upper_bounds.size() != 6)
    throw std::invalid_argument("lower_bounds and upper_bounds must be 6D (pos xyz + ori xyz)");
  if (axis_mask.size() != 0 && axis_mask.size() != 6)
    throw std::invalid_argument("axis_mask must be empty or 6D");
  // An infinite bound leaves its side open; a NaN one would silently freeze the axis on that side.
  if (lower_bounds.hasNaN() || upper_bounds.hasNaN())
    throw std::invalid_argument("lower_bounds and upper_bounds must not contain NaN");
  // An unknown frame would make every later solve throw instead of report.
  for (const std::string* frame : {&frame_a, &frame_b})
    if (!robot_->has_frame(*frame))
      throw std::invalid_argument("relative pose frame '" + *frame + "' not found in robot model");
  // There is a single relative pose constraint, so a new call replaces the previous one; the
  // checks above run first and leave the old one intact when they throw.
  relative_pose_constraint = RelativePoseConstraintConfig{
      true,         frame_a,      frame_b,
      lower_bounds, upper_bounds, axis_mask.size() == 0 ? Eigen::VectorXd::Ones(6) : axis_mask};
}

std::optional<VelocityConstraintRows> KinematicsSolver::compute_relative_pose_constraint() const {
  return compute_relative_pose_constraint(dt_);
}

std::optional<VelocityConstraintRows> KinematicsSolver::compute_relative_pose_constraint(
    double step) const {
  // An absent or disabled constraint yields no block, the same result as a mask that selects
  // nothing.
  if (!relative_pose_constraint || !relative_pose_constraint->enabled) return std::nullopt;
  const RelativePoseConstraintConfig& config = *relative_pose_constraint;
  const int rows = selected_axis_count(config.axis_mask);
  if (rows == 0) return std::nullopt;
  const RobotModel& model = *robot_;
  const SE3 T_a = model.get_frame_pose(config.frame_a);
  const SE3 T_b = model.get_frame_pose(config.frame_b);
  // Position coordinates fill the first three entries and the rotation vector the last three,
  // matching the order of the bounds and the mask.
  const rigid_body::Vector6d x = detail::relative_pose_coordinates(T_a, T_b);
  const Eigen::MatrixXd J_a =
      model.get_frame_jacobian(config.frame_a, ReferenceFrame::LOCAL_WORLD_ALIGNED);
  const Eigen::MatrixXd J_b =
      model.get_frame_jacobian(config.frame_b, ReferenceFrame::LOCAL_WORLD_ALIGNED);
  // The relative position is passed in along with frame A's rotation, so both must come from the
  // same configuration as the two Jacobians.
  Eigen::MatrixXd J_rel = compute_relative_jacobian(J_a, J_b, T_a.rotation(), x.head<3>());

  // The relative angular velocity drives the rotation vector through the logarithm's derivative.
  J_rel.bottomRows<3>() = rotation_vector_rate(x.tail<3>()) * J_rel.bottomRows<3>();

  // Bounds are divided by this step, so it is kept at 1e-6 or more. NaN is handled separately
  // because std::max would return it when it is the first argument.
  const double tau = std::isnan(step) ? 1e-6 : std::max(step, 1e-6);
  VelocityConstraintRows block = empty_rows(rows, model.model.nv);
  Eigen::Index i = 0;
  for (int j = 0; j < 6 && j < config.axis_mask.size(); ++j) {
    if (!axis_selected(config.axis_mask[j])) continue;
    // Distances to the lower and upper bound, positive inside. At 0.12 with an upper bound of 0.1,
    // the distance above is -0.02, which closes that direction and also sets the tag.
    const double below = x[j] - config.lower_bounds[j];
    const double above = config.upper_bounds[j] - x[j];
    block.C.row(i) = J_rel.row(j);
    // An infinite bound leaves its side at the backend's finite stand-in.
    block.lower[i] = std::max(-kFiniteBackendBound, -std::max(0.0, below) / tau);
    // Limits the speed so that one step just reaches the bound: 0.05 of room with a step of 0.01
    // allows 5. Past the bound the limit is 0, which stops further drift outward but does not
    // demand a return.
    block.upper[i] = std::min(kFiniteBackendBound, std::max(0.0, above) / tau);
    block.row_tags[static_cast<std::size_t>(i)] =
        (below < -kRelativePoseTagMargin || above < -kRelativePoseTagMargin) ? 1 : 0;
    // Advances only for selected axes, so i counts packed rows while j counts pose axes. With only
    // axes 0 and 5 selected, axis 5 goes into row 1.
    ++i;
  }
  return block;
}

}  // namespace soravel
