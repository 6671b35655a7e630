/*
 * Adapts torso pose bounds to the shared fixed frame pose preparation, giving it a label and two
 * callbacks: one fills an entry's record, the other combines its axis rows with shared braking
 * rows. The overload that returns a family runs the other one on storage of its own.
 */
#include "acceleration/torso_pose_bound_family.hpp"

#include <utility>

namespace soravel::detail {

PreparedFixedFramePoseFamily prepare_torso_pose_bound_family(
    const RobotModel& model, const std::vector<TorsoPoseBoundAccelerationConstraint>& constraints,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    SourceIdRegistry& source_ids, double dt) {
  PreparedFixedFramePoseFamily family;
  // Lives for this call alone, so a caller that solves repeatedly keeps its buffers only through
  // the other overload.
  FixedFramePosePreparationScratch scratch;
  prepare_torso_pose_bound_family(model, constraints, lower, upper, source_ids, dt, family,
                                  scratch);
  return family;
}

void prepare_torso_pose_bound_family(
    const RobotModel& model, const std::vector<TorsoPoseBoundAccelerationConstraint>& constraints,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper, SourceIdRegistry& source_ids,
    double dt, PreparedFixedFramePoseFamily& family, FixedFramePosePreparationScratch& scratch) {
  // The record step comes after the identifier: it needs the reference pose.
  static const std::string kLabel = kTorsoPoseBoundLabel;  // built once, not at every solve
  // The state comes from the model, not from an argument, so the model must already hold the
  // solve's q and dq.
  const Eigen::VectorXd& q = model.get_current_configuration();
  const Eigen::VectorXd& dq = model.get_current_velocity();
  prepare_fixed_frame_pose_family(
      constraints, kLabel, source_ids, model, dt, lower, upper,
      [](const TorsoPoseBoundAccelerationConstraint& c, FixedFramePoseConstraintRecord& record) {
        return make_torso_pose_bound_record(c, &record);
      },
      // Each entry's axis rows, then its stop rows of the joints braking together.
      [&](const PreparedFixedFramePoseConstraint& prepared,
          const AffineAccelerationConstraint& axis_rows, AffineAccelerationConstraint& out) {
        // Works in a part of the same scratch that the family routine receives below.
        return stack_shared_braking_rows(prepared, model, q, dq, dt, lower, upper,
                                         scratch.shared_braking, axis_rows, out);
      },
      family, scratch);
}

}  // namespace soravel::detail
