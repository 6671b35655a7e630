// The geometric and balance families of the acceleration solve (tight point, tight frame pose,
// torso pose bound, relative pose, CoM support polygon, capture point, ZMP): their preparation in
// the solve's fixed order, their row slots, and their validation at the predicted next state.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

#include "detail/constraints/affine_rows.hpp"
#include "detail/constraints/geometric_family_layer.hpp"
#include "acceleration/give_way_ladder.hpp"
#include "acceleration/solver_options.hpp"
#include "detail/constraints/capture_point_zmp_constraints.hpp"
#include "detail/constraints/com_support_polygon_constraint.hpp"
#include "detail/constraints/fixed_frame_pose_constraint.hpp"
#include "detail/constraints/relative_pose_constraint.hpp"
#include "detail/constraints/scalar_geometric_constraint.hpp"
#include "detail/constraints/tight_point_constraint.hpp"
#include "soravel/acceleration_records.hpp"

namespace soravel::detail {

struct AccelerationSolveRoad;
struct JointAccelerationInterval;


using PreparedTightPointFamily = PreparedGeometricFamily<PreparedTightPointConstraint>;
using PreparedRelativePoseFamily = PreparedGeometricFamily<PreparedRelativePoseConstraint>;
using PreparedComSupportPolygonFamily =
    PreparedGeometricFamily<PreparedComSupportPolygonConstraint>;

// Identifier first, then the preparation; the first failure ends the family with its status and
// message. lower and upper are the solve's joint acceleration box.
PreparedTightPointFamily prepare_tight_point_family(
    const RobotModel& model, const std::vector<TightPointAccelerationConstraint>& constraints,
    double dt, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    SourceIdRegistry& registry);
PreparedRelativePoseFamily prepare_relative_pose_family(
    const RobotModel& model, const std::vector<RelativePoseAccelerationConstraint>& constraints,
    double dt, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    SourceIdRegistry& registry);
// Into a family kept by the caller: entry j is written over the kept entry j.
void prepare_com_support_polygon_family(
    const RobotModel& model, const std::vector<ComSupportPolygonAccelerationConstraint>& constraints,
    double dt, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    SourceIdRegistry& registry, PreparedComSupportPolygonFamily& family,
    ComSupportPolygonScratch& scratch);

// What one solve prepared of the seven families; a family whose list is empty stays unprepared.
struct GeometricBalanceFamilies {
  bool any = false;
  // A geometric or balance check failed by the curvature of the step alone: its rows were
  // tightened by what the check measured and the solve may run again, at most
  // kGeometricResolveLimit times. The tightenings add up: the answer of a re-solve may carry the
  // curvature onto another row, or grow the gap of the same one.
  bool resolve_requested = false;
  int resolves = 0;
  // The share of the joint box a re-solve searches, about the box's point nearest rest: halved
  // when a CoM support polygon step curved so much that an outside edge could not even rest.
  double box_share = 1.0;
  // The fixed frame pose families' stop rows of the joints braking together gave way this
  // solve (a rung of the ladder: with them no acceleration met the hard rows).
  bool stop_rows_gave_way = false;
  PreparedTightPointFamily tight_point;
  PreparedFixedFramePoseFamily tight_frame_pose;
  PreparedFixedFramePoseFamily torso_pose_bound;
  PreparedRelativePoseFamily relative_pose;
  PreparedComSupportPolygonFamily com_support_polygon;
  PreparedCapturePointConstraints capture_point;
  PreparedZmpConstraints zmp;
  // What the preparations build and the checks work in, kept for its storage: the fixed frame
  // pose families' preparation and checks (with what those found), the capture point's
  // preparation, the CoM support polygon's scratch (its checks share it), a family's row values
  // under a step that failed its check.
  FixedFramePosePreparationScratch fixed_frame_pose_preparation;
  FixedFramePoseCheckScratch fixed_frame_pose_scratch;
  ScalarGeometricConstraintResult fixed_frame_pose_check;
  CapturePointPreparationScratch capture_point_preparation;
  ComSupportPolygonScratch com_support_polygon_scratch;
  Eigen::VectorXd failed_row_values;

  // Fresh for the next solve, but for the storage kept between solves: the tight frame pose,
  // torso pose bound, CoM support polygon and capture point families and the scratch above (a
  // member added here is reset there or kept).
  void restart();
};

// Each family's rows of the road's solve into its slot (see RowFamilyEntry::prepare).
bool prepare_tight_point_rows(AccelerationSolveRoad& road);
bool prepare_tight_frame_pose_rows(AccelerationSolveRoad& road);
bool prepare_torso_pose_bound_rows(AccelerationSolveRoad& road);
bool prepare_relative_pose_rows(AccelerationSolveRoad& road);
bool prepare_com_support_polygon_rows(AccelerationSolveRoad& road);
bool prepare_capture_point_rows(AccelerationSolveRoad& road);
bool prepare_zmp_rows(AccelerationSolveRoad& road);

// The stop rows of the joints braking together (both fixed frame pose families') are the
// solver's assumption of how the frame brakes: where no acceleration meets them with the hard
// rows (the joint box, the torque limits), they give way for the solve, one rung of the ladder
// (row_families.hpp), the axis rows staying, and the answer says so.
bool stop_rows_may_give_way(const AccelerationSolveRoad& road, GiveWayReason reason);
GiveWayOutcome stop_rows_give_way(AccelerationSolveRoad& road, GiveWayReason reason);
// What an answer found after the stop rows gave way says.
inline constexpr const char* kStopRowsGaveWay =
    "the frame pose stop rows gave way: with the joints that move the frame braking together no "
    "acceleration met the hard rows";

// Each family's prepared constraints at the accepted step, within the predicted next state's
// joint box (see RowFamilyEntry::accepts_next_state), the capture-point and ZMP diagnostics into
// the working result. False after a failure, the family's rows tightened where a re-solve may
// meet the check.
bool accept_tight_point_next_state(AccelerationSolveRoad& road,
                                   const JointAccelerationInterval& next_box);
bool accept_tight_frame_pose_next_state(AccelerationSolveRoad& road,
                                        const JointAccelerationInterval& next_box);
bool accept_torso_pose_bound_next_state(AccelerationSolveRoad& road,
                                        const JointAccelerationInterval& next_box);
bool accept_relative_pose_next_state(AccelerationSolveRoad& road,
                                     const JointAccelerationInterval& next_box);
bool accept_com_support_polygon_next_state(AccelerationSolveRoad& road,
                                           const JointAccelerationInterval& next_box);
bool accept_capture_point_next_state(AccelerationSolveRoad& road,
                                     const JointAccelerationInterval& next_box);
bool accept_zmp_next_state(AccelerationSolveRoad& road, const JointAccelerationInterval& next_box);

}  // namespace soravel::detail
