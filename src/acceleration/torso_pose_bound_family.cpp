#include "acceleration/torso_pose_bound_family.hpp"

#include <utility>

namespace soravel::detail {

PreparedFixedFramePoseFamily prepare_torso_pose_bound_family(
    const RobotModel& model, const std::vector<TorsoPoseBoundAccelerationConstraint>& constraints,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    SourceIdRegistry& source_ids, double dt) {
  return prepare_geometric_family<PreparedFixedFramePoseConstraint>(
      constraints, kTorsoPoseBoundLabel, source_ids,
      [&](const TorsoPoseBoundAccelerationConstraint& c) {
        // The record step comes after the identifier: it needs the reference pose.
        FixedFramePoseConstraintRecord record;
        ScalarGeometricConstraintResult made = make_torso_pose_bound_record(c, &record);
        if (made.status != static_cast<int>(SolverStatus::SUCCESS)) {
          return PreparationResult<PreparedFixedFramePoseConstraint>{made.status,
                                                                     std::move(made.message), {}};
        }
        return prepare_fixed_frame_pose_constraint(record, model, dt, lower, upper);
      },
      fixed_frame_pose_rows);
}

void prepare_torso_pose_bound_family(
    const RobotModel& model, const std::vector<TorsoPoseBoundAccelerationConstraint>& constraints,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper, SourceIdRegistry& source_ids,
    double dt, PreparedFixedFramePoseFamily& family, FixedFramePosePreparationScratch& scratch) {
  // The record step comes after the identifier: it needs the reference pose.
  static const std::string kLabel = kTorsoPoseBoundLabel;  // built once, not at every solve
  prepare_fixed_frame_pose_family(
      constraints, kLabel, source_ids, model, dt, lower, upper,
      [](const TorsoPoseBoundAccelerationConstraint& c, FixedFramePoseConstraintRecord& record) {
        return make_torso_pose_bound_record(c, &record);
      },
      family, scratch);
}

}  // namespace soravel::detail
