// Data that the three stages of one velocity solve hand on to each other.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <vector>

#include "soravel/kinematics_solver.hpp"

namespace soravel {

struct KinematicsSolver::VelocitySolveFrame {
  // Inputs of the cycle.
  Eigen::VectorXd q;
  std::optional<Eigen::VectorXd> dq;
  bool apply_limits = true;
  bool timing = false;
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

  // Level copies for the weighted advisor, taken where preconditioning changed a level.
  std::vector<Eigen::VectorXd> goal_copies;
  std::vector<Eigen::MatrixXd> jacobian_copies;
  bool copies_in_use = false;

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

  // Scratch of the row assembly, kept for its storage only.
  Eigen::VectorXd identity_lower;
  Eigen::VectorXd identity_upper;
  Eigen::VectorXd near_lower;
  Eigen::VectorXd near_upper;
  std::vector<bool> locked;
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
    cut_columns.clear();
    goal_copies.clear();
    jacobian_copies.clear();
    copies_in_use = false;
    softening.reset();
    max_zero_scale_iters = 0;
    constraint_setup_time_ms = 0.0;
    inter_tick = false;
    previous_velocities.resize(0);
    position_limited.clear();
  }
};

}  // namespace soravel
