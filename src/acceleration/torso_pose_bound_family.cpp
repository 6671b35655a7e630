#include "acceleration/torso_pose_bound_family.hpp"

#include <utility>

#include "acceleration/affine_rows.hpp"

namespace soravel::detail {

PreparedFixedFramePoseFamily prepare_torso_pose_bound_family(
    const RobotModel& model, const std::vector<TorsoPoseBoundAccelerationConstraint>& constraints,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    std::unordered_set<std::string>& source_ids, double dt) {
  PreparedFixedFramePoseFamily family;
  family.rows.reserve(constraints.size());
  family.constraints.reserve(constraints.size());
  for (const TorsoPoseBoundAccelerationConstraint& constraint : constraints) {
    if (!register_source_id(kTorsoPoseBoundLabel, constraint.source_id, source_ids,
                            family.status, family.message)) {
      return family;
    }
    FixedFramePoseConstraintRecord record;
    ScalarGeometricConstraintResult made = make_torso_pose_bound_record(constraint, &record);
    if (made.status != static_cast<int>(SolverStatus::SUCCESS)) {
      family.status = made.status;
      family.message = std::move(made.message);
      return family;
    }
    PreparationResult<PreparedFixedFramePoseConstraint> prepared =
        prepare_fixed_frame_pose_constraint(record, model, dt, lower, upper);
    if (prepared.status != static_cast<int>(SolverStatus::SUCCESS)) {
      family.status = prepared.status;
      family.message = std::move(prepared.message);
      return family;
    }
    const AffineAccelerationConstraint& rows =
        prepared.prepared->scalar_constraint.state_box.constraint;
    family.row_count += rows.coefficient_matrix.rows();
    family.rows.push_back(rows);
    family.constraints.push_back(std::move(*prepared.prepared));
  }
  return family;
}

}  // namespace soravel::detail
