// The torso pose bound family of the acceleration solve: each entry's source_id checked against
// the solve's registry, turned into a fixed frame pose record (which requires its reference
// pose) and prepared with the solve's step and joint acceleration box.
#pragma once

#include <Eigen/Core>

#include <string>
#include <unordered_set>
#include <vector>

#include "detail/constraints/affine_rows.hpp"
#include "detail/constraints/fixed_frame_pose_constraint.hpp"
#include "soravel/acceleration_records.hpp"
#include "soravel/model.hpp"

namespace soravel::detail {

// Entry j of `rows` and of `constraints` belongs to input entry j; the first failure stops the
// family, and the registry keeps every identifier inserted before it (the failing one included).
// `constraints` are re-validated with validate_fixed_frame_pose_constraint_acceptance once the
// accepted step has been integrated.
PreparedFixedFramePoseFamily prepare_torso_pose_bound_family(
    const RobotModel& model, const std::vector<TorsoPoseBoundAccelerationConstraint>& constraints,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    SourceIdRegistry& source_ids, double dt);
// The same into a family kept by the caller, whose storage it reuses.
void prepare_torso_pose_bound_family(
    const RobotModel& model, const std::vector<TorsoPoseBoundAccelerationConstraint>& constraints,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper, SourceIdRegistry& source_ids,
    double dt, PreparedFixedFramePoseFamily& family, FixedFramePosePreparationScratch& scratch);

}  // namespace soravel::detail
