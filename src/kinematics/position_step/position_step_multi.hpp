// The state of one multi-target position step: the targets bound to their tasks, the priority
// levels whose tolerances every motion must respect, and the working configuration and flags
// that the step loop hands to the finish.
#pragma once

#include <Eigen/Core>

#include <climits>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kinematics/position_step/position_step_recovery.hpp"
#include "kinematics/position_step/position_step_support.hpp"
#include "soravel/kinematics_solver.hpp"

namespace soravel {

namespace detail {

enum class PositionStepTargetKind { FRAME_TASK = 0, ABSOLUTE_FRAME_TASK = 1, RELATIVE_FRAME_TASK = 2 };

// One target's registered task and how its target is given to it.
struct PositionStepTargetBinding {
  std::shared_ptr<Task> task;
  PositionStepTargetKind kind = PositionStepTargetKind::FRAME_TASK;
  // The error type of the evaluations: a frame task's own type, FRAME_POSE for the others.
  TaskType error_type() const {
    return kind == PositionStepTargetKind::FRAME_TASK && task ? task->getType() : TaskType::FRAME_POSE;
  }
};

// A part tolerance that is not finite and > 0 counts as this default in the level test.
constexpr double kDefaultPriorityTolerance = 0.002;

// Priority tolerance of a spec: the value when finite and > 0, else -1 (no bound).
inline double priority_spec_tolerance(double value) {
  return std::isfinite(value) && value > 0.0 ? value : -1.0;
}

// solution := joint_velocities.
inline void copy_velocities_to_solution(VelocitySolverResult& r) {
  r.solution.assign(r.joint_velocities.data(), r.joint_velocities.data() + r.joint_velocities.size());
}

}  // namespace detail

struct KinematicsSolver::MultiTargetPositionStep {
  // (position part, orientation part) of the gated error of every target, in target order.
  using ErrorPairs = std::vector<std::pair<double, double>>;

  MultiTargetPositionStep(KinematicsSolver& solver, const Eigen::VectorXd& current_q,
                          const std::vector<TaskTarget>& targets, const PositionStepOptions& options);

  KinematicsSolver& solver;
  RobotModel& robot;
  const Eigen::VectorXd& current_q;
  const std::vector<TaskTarget>& targets;
  const PositionStepOptions& options;
  int nv = 0;
  double dt = 0.01;
  Eigen::VectorXd entry_previous_velocity;

  std::vector<detail::PositionStepTargetBinding> bindings;
  int primary_level = INT_MAX;
  std::vector<int> constrained_levels;
  bool plain_problem = true;

  // --- targets (position_step_multi.cpp) ---
  // Binds every target to its registered task; the message of the first target that fails.
  std::optional<std::string> resolve_targets();
  // The primary level, the constrained levels and the plain-problem flag.
  void compute_priority_levels();
  // Gives target i its target pose.
  void apply_target(std::size_t i) const;

  // --- priority constraints (position_step_priority.cpp) ---
  std::vector<PositionStepPriorityConstraintSpec> priority_specs(double dt_s) const;
  bool is_constrained_level(int priority) const;
  // Gated error pairs of every target at q; leaves the model at q.
  ErrorPairs target_errors_at(const Eigen::VectorXd& q) const;
  // No constrained level lets the candidate's error sum exceed the sum of max(tolerance,
  // baseline) of its targets.
  bool level_test(const ErrorPairs& baseline, const ErrorPairs& candidate) const;
  // Largest fraction of the step from q_from to q_to that passes the level test against q_from
  // (12 halvings); leaves the model at q_to.
  double priority_safe_fraction(const Eigen::VectorXd& q_from, const Eigen::VectorXd& q_to) const;
  // Level test against entry, and the unconstrained targets' error falls below reference.
  bool priority_safe_improvement(const Eigen::VectorXd& c, const ErrorPairs& entry,
                                 const ErrorPairs& reference) const;
  // No target's error grows beyond reference and the total falls.
  bool non_worsening_improvement(const Eigen::VectorXd& c, const ErrorPairs& reference) const;
  // Replaces a step from q_prev that is not priority-safe (the loop's reduced-step search);
  // false when the step ends in a priority hold.
  bool select_priority_safe_step(const Eigen::VectorXd& q_prev, double dt_k);
  // The whole call's motion from current_q (the finish's final search); false on a hold.
  bool final_priority_safe_search();

  // --- loop state ---
  Eigen::VectorXd q_work;
  Eigen::VectorXd q_seed;
  std::vector<int> locked;
  std::optional<TorsoPoseConstraintOptions> torso;
  Eigen::VectorXd velocity_limits;
  int steps = 1;
  int steps_run = 0;
  int k = 0;
  bool acceleration_anchor = false;
  std::vector<Eigen::VectorXd> commands;
  double raw_total = 0.0;
  double previous_raw_total = 0.0;
  double largest_position_norm = 0.0;
  std::vector<double> entry_sums;
  ErrorPairs entry_pairs;
  double entry_primary_maximum = std::numeric_limits<double>::quiet_NaN();
  Eigen::VectorXd first_step_velocity;
  // Time the motion from current_q to q_work covers: the loop's steps, or one nominal step once
  // the finish replaces them by one.
  double elapsed = 0.0;
  VelocitySolverResult last_result;
  bool step_executed = false;
  bool no_progress = false;
  bool priority_hold = false;
  // The final search's hold braked at the acceleration limits, not shown to keep collision
  // distance.
  bool priority_brake_uncertified = false;
  bool bookkeeping = false;
  bool continuity_hold = false;
  bool inside_margin_mark = false;
  // Collision rejections, stall escapes and the flags of the post-step phases.
  detail::PositionStepRecoveryState recovery;
  PositionIKResult result;
  bool refused = false;  // result holds a refusal of the targets

  // --- loop pieces (position_step_multi.cpp) ---
  // Targets, errors and commands of the step at the model's configuration; false on an error of
  // unusable size (the result then holds the message).
  bool command_targets(bool entry);
  // The commanded task velocity of target i for its error e (gains and speed caps); empty for
  // an error of unusable size.
  std::optional<Eigen::VectorXd> command_for(std::size_t i, const Eigen::VectorXd& e) const;
  void set_commands(double scale) const;
  // One velocity solve (with the layout retry) at q under the step's context for dt_s.
  VelocitySolverResult solve_at(const Eigen::VectorXd& q, double dt_s);
  // Shapes r's velocity (zeroed indices, seed box, position limits) and integrates it from
  // q_from for dt_s with the configuration clamps; moves the model there.
  Eigen::VectorXd integrate_step(const Eigen::VectorXd& q_from, VelocitySolverResult& r,
                                 double dt_s);

  // --- finish (position_step_multi_finish.cpp) ---
  PositionIKResult finish();
  // The result replaced by the least-error step (PositionStepSingleCall::least_error_step) where
  // that ends the primary targets nearer than entry (their error sum at the start), SUCCESS;
  // `cause`: what it replaces (the message says so).
  bool take_least_error_step(double entry,
                             detail::LeastErrorCause cause = detail::LeastErrorCause::ENDED_FARTHER);
  // Continuation of a call whose targets moved.
  void continue_moving_targets();
  // q_solution, position and orientation errors and achieved_pose from the first target at the
  // model's configuration.
  void describe_first_target();
};

}  // namespace soravel
