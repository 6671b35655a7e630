// The joint state box of an acceleration solve (one acceleration interval per joint that keeps the
// joint inside its acceleration, velocity and position limits over the step and able to brake
// before its position limits after it).
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "acceleration/joint_queries.hpp"
#include "acceleration/prepared_records.hpp"
#include "detail/constraints/state_box_rows.hpp"
#include "soravel/acceleration_records.hpp"
#include "soravel/collision_records.hpp"

namespace soravel {
class RobotModel;
}

namespace soravel::detail {

// The joint acceleration interval of the step with the reason bits of each end (1 acceleration
// limit, 2 velocity limit, 4 to 32 position limit).
struct PreparedJointStateBox {
  int status = 0;
  std::string message;
  bool braking_gave_way = false;  // braked at the acceleration limits (the message says so)
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  std::vector<std::uint32_t> lower_reasons;
  std::vector<std::uint32_t> upper_reasons;
  // 1 for a joint past a position limit or its braking envelope, brought back by its row.
  std::vector<std::uint8_t> recovering;
  // What each joint reaches alone within the torque limits, where they bound its braking: written
  // by the caller before the box is prepared (effort_reach), kept for its storage.
  Eigen::VectorXd reach_up, reach_down;
  // What each joint reaches with the contact frames held, and its workings, kept for their storage.
  Eigen::VectorXd coupled_reach, coupled_column, coupled_solved;
  Eigen::MatrixXd coupled_rows, coupled_normal, coupled_jacobian;
};

// The joint box of the state, and of the predicted next state an accepted step is checked at.
struct JointStateBoxFamily {
  PreparedJointStateBox state, next_state;
};

// With torque limits, a joint's braking toward a position limit is this share of what it reaches
// alone within the torque limits at the state, and at least this share of its braking without.
inline constexpr double kEffortBrakingShare = 0.7;
inline constexpr double kEffortBrakingFloor = 0.05;

// The braking toward a limit at `distance`, approached at `approach_rate` (> 0 toward it), when
// the joint alone reaches `effort_reach` toward braking within the torque limits: the shares
// above, raised to what the state needs to stop before the limit, never above `braking`.
double effort_limited_braking(double braking, double effort_reach, double distance,
                              double approach_rate);

// The state-box row of one joint: position limits [lower, upper] with their braking, rates within
// +-velocity_limit, accelerations within +-acceleration_limit; each switch off drops its bounds.
StateBoxRowInput joint_state_box_row(double q, double dq, double lower, double upper,
                                     double velocity_limit, double acceleration_limit,
                                     bool position_limits, bool velocity_limits, double dt);

// The row with its band past the limits widened to take in a joint past a position limit, or
// unable to stop short of it at its braking, so that it is brought back; otherwise the row.
StateBoxRowInput joint_row_past_its_limit(const StateBoxRowInput& row);

// shape_state_box_row on that row, then each side with a position limit kept inside the envelope of braking
// in whole steps (a joint near its limit is never asked to turn there and go on back).
ShapedStateBoxRow shape_joint_state_box_row(const StateBoxRowInput& row, double dt);

// Shapes one state-box row per joint at (q, dq); the first failing row's status and message end it.
// Each joint brakes toward its position limits at its acceleration limit.
PreparedJointStateBox prepare_joint_state_box(const RobotModel& model, const Eigen::VectorXd& q,
                                              const Eigen::VectorXd& dq,
                                              const Eigen::VectorXd& acceleration_limits,
                                              const AccelerationSolveOptions& options, double dt);
// The same box written into `box`, whose storage is reused. With `effort_reach`, box.reach_up
// and box.reach_down hold what each joint reaches alone within the torque limits at (q, dq),
// which then bounds its braking toward its position limits (effort_limited_braking).
void prepare_joint_state_box(PreparedJointStateBox& box, const RobotModel& model,
                             const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                             const Eigen::VectorXd& acceleration_limits,
                             const AccelerationSolveOptions& options, double dt,
                             bool effort_reach = false);

// Zero acceleration lies outside the box by more than the acceptance band: braking is unavoidable.
bool state_box_excludes_zero(const Eigen::VectorXd& lower, const Eigen::VectorXd& upper);

}  // namespace soravel::detail
