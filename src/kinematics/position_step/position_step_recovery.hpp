// Records the position step hands to its post-step phases: the collision acceptance, the
// recovery motion, the stall escape and the no-progress rule. The single- and multi-target steps
// fill them with their own step quantities and call the same routines.
#pragma once

#include <Eigen/Core>

#include <functional>
#include <string>

#include "soravel/kinematics_solver.hpp"

namespace soravel::detail {

// What one integrated step hands to the collision acceptance, the recovery motion and the stall escape.
struct PositionStepMotion {
  Eigen::VectorXd q_before;      // configuration at the start of the step
  Eigen::VectorXd displacement;  // tangent step the backtracking shortens: dt_k * v (single target)
                                 // or difference(q_prev, q_work) (multi target)
  Eigen::VectorXd velocity;      // the step's joint velocity after shaping and the limit clamp (nv or empty)
  double dt_step = 0.0;          // dt_k, the step's (possibly adaptive) time step
  double dt = 0.0;               // the call's resolved dt
  double raw_error = 0.0;        // raw task error r (single) or the raw total over targets (multi)
  const VelocitySolverResult* step_result = nullptr;  // the step's velocity result
};

// Counters and flags of one call that these phases update.
struct PositionStepRecoveryState {
  int collision_rejection_count = 0;
  int stall_escape_count = 0;
  bool rejected_this_step = false;   // cleared by the caller at the start of each step
  bool collision_violated = false;   // set when the loop must end (COLLISION_VIOLATED)
  std::string violated_pair;         // then: the pair the undone step took deepest below its floor
  bool inside_margin_recovery = false;
};

// No-progress counter of one call.
struct PositionStepNoProgress {
  int counter = 0;
  bool triggered = false;
  // Run at the start of step k >= 1 after the command; true when the loop must end now.
  bool update(const PositionStepOptions& options, const VelocitySolverResult& previous_step_result,
              int nv, double raw_error, double previous_raw_error);
};

}  // namespace soravel::detail
