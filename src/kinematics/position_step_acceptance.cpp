// Post-step collision acceptance and recovery motion of the position step.
#include "kinematics/position_step_recovery.hpp"

namespace soravel {

// Returns with q and state exactly as the caller passed them and never calls filter, so the
// candidate goes on unchanged by this method. The casts to void only keep the compiler from
// warning about unused parameters.
void KinematicsSolver::accept_position_step_collision(const detail::PositionStepMotion& motion,
                                                      const PositionStepOptions& options,
                                                      Eigen::VectorXd& q,
                                                      detail::PositionStepRecoveryState& state,
                                                      const detail::PositionStepCandidateFilter& filter) {
  (void)motion;
  (void)options;
  (void)q;
  (void)state;
  (void)filter;
}

// Neither q nor state is written, so the caller continues with the configuration it handed in.
void KinematicsSolver::apply_position_step_recovery_motion(const detail::PositionStepMotion& motion,
                                                           Eigen::VectorXd& q,
                                                           detail::PositionStepRecoveryState& state) {
  (void)motion;
  (void)q;
  (void)state;
}

}  // namespace soravel
