// Floating-base position and orientation bounds, read by the joint box of the velocity solve.
#include <stdexcept>
#include <string>

#include "soravel/kinematics_solver.hpp"

namespace soravel {

namespace {

// A NaN bound would silently close one side of the coordinate; infinities just leave it open.
void check_no_nan(const Eigen::Vector3d& lower, const Eigen::Vector3d& upper, const char* message) {
  if (lower.hasNaN() || upper.hasNaN()) throw std::invalid_argument(message);
}

// A fixed base has no base coordinates: the bounds would bound nothing.
void check_floating_base(const RobotModel& robot, const char* what) {
  if (!robot.is_floating_base)
    throw std::invalid_argument(std::string(what) + " need a floating-base model; this one has a fixed base");
}

}  // namespace

void KinematicsSolver::set_base_position_bounds(const Eigen::Vector3d& lower,
                                                const Eigen::Vector3d& upper) {
  check_floating_base(*robot_, "base position bounds");
  check_no_nan(lower, upper, "base position bounds must not contain NaN");
  base_position_lower = lower;
  base_position_upper = upper;
}

void KinematicsSolver::set_base_orientation_bounds(const Eigen::Vector3d& lower,
                                                   const Eigen::Vector3d& upper) {
  check_floating_base(*robot_, "base orientation bounds");
  check_no_nan(lower, upper, "base orientation bounds must not contain NaN");
  base_orientation_lower = lower;
  base_orientation_upper = upper;
}

void KinematicsSolver::clear_base_bounds() {
  base_position_lower.reset();
  base_position_upper.reset();
  base_orientation_lower.reset();
  base_orientation_upper.reset();
}

std::optional<std::pair<Eigen::Vector3d, Eigen::Vector3d>>
KinematicsSolver::get_base_position_bounds() const {
  if (!base_position_lower || !base_position_upper) return std::nullopt;
  return std::make_pair(*base_position_lower, *base_position_upper);
}

std::optional<std::pair<Eigen::Vector3d, Eigen::Vector3d>>
KinematicsSolver::get_base_orientation_bounds() const {
  if (!base_orientation_lower || !base_orientation_upper) return std::nullopt;
  return std::make_pair(*base_orientation_lower, *base_orientation_upper);
}

}  // namespace soravel
