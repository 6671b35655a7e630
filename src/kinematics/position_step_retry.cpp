// Minimum-error retry of a position step.
#include "soravel/kinematics_solver.hpp"

namespace soravel {

// Neither promote nor rerun is called and allowed is not consulted, so a call has no side effects
// whatever its arguments.
std::optional<PositionIKResult> KinematicsSolver::attempt_min_error_position_step_retry(
    const Eigen::VectorXd& q, const PositionStepOptions& options, double dt, bool allowed,
    const VelocitySolverResult& velocity_result, const Eigen::VectorXd& q_candidate,
    const std::function<bool(PositionStepPromotionRecords*)>& promote,
    const std::function<PositionIKResult()>& rerun) {
  (void)q;
  (void)options;
  (void)dt;
  (void)allowed;
  (void)velocity_result;
  (void)q_candidate;
  (void)promote;
  (void)rerun;
  // The empty optional is the only outcome; a caller has to go on without a retry result.
  return std::nullopt;
}

}  // namespace soravel
