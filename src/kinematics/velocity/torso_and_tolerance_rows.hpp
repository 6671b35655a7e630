// Torso pose bound rows, shared by the velocity solve and the position solvers.
#pragma once

#include <optional>
#include <vector>

#include "soravel/kinematics_solver.hpp"

namespace soravel::detail {

// One row per torso pose axis selected by options.pose_axis_mask (> 0.5), in axis order, bounding
// the axis's rate by the braking-aware interval of solver.calculate_velocity_box_constraint for its
// current distances to the pose bounds. The pose error is (p - p_ref, log(R_ref^T R)); the
// rotation rows are expressed in the reference's axes so that they give that error's rate.
// Excluded columns are zeroed. Empty when the options are disabled or unusable (a bound absent,
// a bound, mask or limit vector without 6 entries), the frame does not exist or no axis is
// selected. The solver is used only for calculate_velocity_box_constraint.
// The torso option checks of the position solvers; nullptr when they pass, else the message.
const char* torso_option_fault(const TorsoPoseConstraintOptions& torso, const RobotModel& robot);

std::optional<JointLimitNonWorseningRows> build_torso_pose_rows(
    const KinematicsSolver& solver, const RobotModel& model,
    const TorsoPoseConstraintOptions& options, const SE3& reference,
    const std::vector<int>& excluded, double dt);

}  // namespace soravel::detail
