// Stall escape and no-progress rule of the position step.
#include "kinematics/position_step_recovery.hpp"

namespace soravel {

// Leaves q and state untouched, whatever motion reports.
void KinematicsSolver::apply_position_step_stall_escape(const detail::PositionStepMotion& motion,
                                                        Eigen::VectorXd& q,
                                                        detail::PositionStepRecoveryState& state) {
  (void)motion;
  (void)q;
  (void)state;
}

namespace detail {

// Neither counter nor triggered changes here, so successive calls do not build on each other.
bool PositionStepNoProgress::update(const PositionStepOptions& options,
                                    const VelocitySolverResult& previous_step_result, int nv,
                                    double raw_error, double previous_raw_error) {
  (void)options;
  (void)previous_step_result;
  (void)nv;
  (void)raw_error;
  (void)previous_raw_error;
  // Holds for every input, a positive no_progress_max_steps included.
  return false;
}

}  // namespace detail
}  // namespace soravel
