// Data that the three stages of one velocity solve hand on to each other.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <vector>

#include "kinematics/velocity/solver_rows.hpp"
#include "soravel/kinematics_solver.hpp"

namespace soravel {

struct KinematicsSolver::VelocitySolveFrame {
  // Inputs of the cycle.
  Eigen::VectorXd q;
  std::optional<Eigen::VectorXd> dq;
  bool apply_limits = true;
  bool timing = false;
  // What the answer is integrated over: the step a position step installed for this solve,
  // else the solver's period. Every row that bounds a motion over time is built for it.
  double step = 0.0;
  const std::vector<int>* velocity_to_config = nullptr;
  // Engaged while contact frames are configured: every Jacobian and row block is taken times P
  // and the answer is P times the backend's.
  std::optional<Eigen::MatrixXd> projector;

  // Row families, in stacking order.
  std::optional<JointLimitNonWorseningRows> near_limit_rows;
  std::optional<CollisionConstraintRows> collision_rows;
  std::optional<VelocityConstraintRows> com_rows;
  std::optional<VelocityConstraintRows> momentum_rows;
  std::optional<VelocityConstraintRows> capture_rows;
  std::optional<VelocityConstraintRows> zmp_rows;
  std::optional<VelocityConstraintRows> relative_rows;
  std::optional<JointLimitNonWorseningRows> torso_rows;
  std::optional<JointLimitNonWorseningRows> priority_rows;
  std::optional<VelocityConstraintRows> linear_rows;
  std::optional<VelocityConstraintRows> tight_frame_rows;
  std::optional<VelocityConstraintRows> tight_point_rows;

  // Each level's Jacobian as the tasks gave it (locked columns and contact projection applied),
  // taken before the clamp near joint limits, and per level the columns that clamp cut. A level
  // that conditioning changed is solved as changed, but the levels below must keep its rate.
  std::vector<Eigen::MatrixXd> unconditioned_jacobians;
  std::vector<std::vector<int>> cut_columns;

  // Level copies for the weighted advisor, taken where preconditioning changed a level. They are
  // refilled in place each cycle and only read while copies_in_use is set.
  std::vector<Eigen::VectorXd> goal_copies;
  std::vector<Eigen::MatrixXd> jacobian_copies;
  bool copies_in_use = false;

  // The levels as they stand before a family that may project them.
  void take_level_copies(const std::vector<Eigen::VectorXd>& goals,
                         const std::vector<Eigen::MatrixXd>& jacobians) {
    goal_copies.resize(goals.size());
    jacobian_copies.resize(jacobians.size());
    for (std::size_t i = 0; i < goals.size(); ++i) goal_copies[i] = goals[i];
    for (std::size_t i = 0; i < jacobians.size(); ++i) jacobian_copies[i] = jacobians[i];
  }

  // The stacked problem: nv identity rows, then the joint box rows, then the families.
  Eigen::MatrixXd C;
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  // Per-row widening allowed when the rows cannot all hold inside the joint box; engaged only
  // when some factor exceeds 1.
  std::optional<Eigen::VectorXd> softening;
  // Per-joint box of the position limits; +inf / -inf where a joint has no box row.
  Eigen::VectorXd box_lower;
  Eigen::VectorXd box_upper;
  std::uint32_t max_zero_scale_iters = 0;
  double constraint_setup_time_ms = 0.0;

  // The one set of acceleration limits (nv entries) that every row of this solve reads: the
  // model's, replaced by the solver's own while acceleration limits are on (the smaller of the
  // two where the caller set both). inter_tick: the identity rows were bounded around
  // previous_velocities by acceleration_limits x dt.
  Eigen::VectorXd acceleration_limits;
  bool inter_tick = false;
  Eigen::VectorXd previous_velocities;
  // What the final answer is checked against, per velocity index: the velocity limit of the
  // identity rows (+inf where none), and while the joint box is built the joint's position, its
  // limits as the box read them (the elastic band included) and whether it has them.
  Eigen::VectorXd velocity_limits;
  Eigen::VectorXd joint_position;
  Eigen::VectorXd joint_lower;
  Eigen::VectorXd joint_upper;
  std::vector<bool> position_limited;

  // Joint box row lower <= dq[index] <= upper, or, for a bounded floating base, a row on the
  // world rate of one base coordinate: coefficients on the three velocity columns from first.
  struct BoxRow {
    int index;
    double lower;
    double upper;
    bool world_rate = false;
    int first = 0;
    Eigen::RowVector3d coefficients = Eigen::RowVector3d::Zero();
  };

  // Scratch of the stages, kept for its storage only: every cycle writes what it reads.
  std::vector<int> exclusion_count;
  std::vector<int> counted_by;
  std::vector<detail::NearLimitRow> near_limit_entries;
  // The last cycle's non-worsening rows, moved here while unused.
  JointLimitNonWorseningRows spare_near_limit_rows;
  std::vector<BoxRow> box_rows;
  Eigen::VectorXd position_lower;
  Eigen::VectorXd position_upper;
  Eigen::VectorXd saved_lower;
  Eigen::VectorXd saved_upper;
  // Per level the rows it holds for the levels below (0 x 0 where it holds none), and the
  // storage of those rows between cycles.
  std::vector<Eigen::MatrixXd> held_rows;
  std::vector<Eigen::MatrixXd> held_storage;
  Eigen::VectorXd level_rate;
  // The problem about the middle of the joint box (box_middle_origin in velocity_result.cpp): that
  // point, the goals and the row bounds measured from it.
  Eigen::VectorXd origin;
  std::vector<Eigen::VectorXd> origin_goals;
  Eigen::VectorXd origin_lower;
  Eigen::VectorXd origin_upper;
  std::vector<ObjectiveSolveConfig> origin_configs;
  // Posed about a joint's recovery (not the acceleration window): the first SCALE level then
  // asks its own goal on top of what the recovery moves it by; its goal measured from that point
  // (the goal less that rate) is kept for the least-error retries.
  bool recovery_posed = false;
  Eigen::VectorXd recovery_first_goal;
  // Scratch of the recovery's compensation and of the retries' extra row.
  Eigen::VectorXd compensation;
  Eigen::VectorXd compensation_metric;
  Eigen::MatrixXd compensation_gram;
  Eigen::VectorXd compensation_rows;
  Eigen::MatrixXd progress_C;
  Eigen::VectorXd progress_lower;
  Eigen::VectorXd progress_upper;
  Eigen::VectorXd progress_softening;
  // The levels' configurations of a first SCALE level's least-error retry (velocity_result.cpp),
  // a retry's answer as the final answer would be, and an answer taken onto the contacts.
  std::vector<ObjectiveSolveConfig> retry_configs;
  Eigen::VectorXd retry_velocity;
  Eigen::VectorXd projected_velocity;
  // The backend's answer before the fit into the joint box, and a level's rate under it.
  Eigen::VectorXd backend_answer;
  Eigen::VectorXd backend_level_rate;
  Eigen::VectorXd identity_lower;
  Eigen::VectorXd identity_upper;
  Eigen::VectorXd near_lower;
  Eigen::VectorXd near_upper;
  std::vector<bool> locked;
  // Levels a constraint family may precondition.
  std::vector<bool> level_selection;
  Eigen::VectorXd interval_lower;
  Eigen::VectorXd interval_upper;

  // Back to the state of a fresh frame, keeping the storage of the buffers that every cycle
  // writes in full before reading.
  void begin_cycle() {
    dq.reset();
    apply_limits = true;
    timing = false;
    velocity_to_config = nullptr;
    projector.reset();
    if (near_limit_rows) spare_near_limit_rows = std::move(*near_limit_rows);
    near_limit_rows.reset();
    collision_rows.reset();
    com_rows.reset();
    momentum_rows.reset();
    capture_rows.reset();
    zmp_rows.reset();
    relative_rows.reset();
    torso_rows.reset();
    priority_rows.reset();
    linear_rows.reset();
    tight_frame_rows.reset();
    tight_point_rows.reset();
    // Emptied, not dropped: an empty list reads like a missing one.
    for (auto& cut : cut_columns) cut.clear();
    copies_in_use = false;
    softening.reset();
    max_zero_scale_iters = 0;
    constraint_setup_time_ms = 0.0;
    inter_tick = false;
    previous_velocities.resize(0);
    position_limited.clear();
  }
};

namespace detail {

// clamp_velocity_box_near_limits into storage the caller keeps: rows holds the rows when the
// answer is true (none exist when it is false); entries is scratch.
bool near_limit_rows_into(const RobotModel& robot, const std::vector<int>& velocity_to_config,
                          const std::vector<int>& excluded_indices, bool use_acceleration_limits,
                          const Eigen::VectorXd& acceleration_limits, double margin, double dt,
                          std::vector<int>& lower_states, std::vector<int>& upper_states,
                          std::vector<NearLimitRow>& entries, JointLimitNonWorseningRows& rows);

}  // namespace detail

}  // namespace soravel
