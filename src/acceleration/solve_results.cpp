/*
 * Builds and recycles the results of the acceleration solve, so that a failure hands out no motion
 * and a repeated solve reuses memory. An accepted answer has its weighted distance from the
 * allocation's reference recorded. A failed one is emptied in place, its motion vectors parked in
 * storage the caller keeps, and a later reset swaps them back, so both calls need the same storage
 * object. Failures returned by value are emptied the same way, then take the collision figures of
 * another result.
 */
#include "acceleration/solve_results.hpp"

#include <cmath>
#include <utility>

#include "acceleration/allocation_transform.hpp"

namespace soravel::detail {

// Works in locals and writes `diagnostics` only after every check has passed, so a false return
// leaves the earlier record intact.
bool fill_allocation_diagnostics(AccelerationAllocationDiagnostics& diagnostics,
                                 const PreparedAccelerationAllocationTransform& allocation,
                                 const Eigen::VectorXd& ddq) {
  const Eigen::VectorXd& w = allocation.metric_diagonal;
  const Eigen::VectorXd& r = allocation.reference_acceleration;
  // Eigen's coefficient-wise arithmetic below needs equal lengths and does not report a mismatch
  // as an error value.
  if (w.size() != r.size() || ddq.size() != r.size()) return false;
  // With weight 4, reference 1 and answer 3 the entry is 2 * (3 - 1) = 4, which adds 8 to the
  // objective.
  Eigen::VectorXd residual = w.array().sqrt() * (ddq - r).array();
  const double objective = 0.5 * residual.squaredNorm();
  // A negative weight shows up here as NaN from the square root. The objective has its own check
  // because finite entries can overflow when squared, as 1e200 does.
  if (!residual.allFinite() || !std::isfinite(objective)) return false;
  diagnostics.applied = true;
  diagnostics.physical_metric_diagonal = w;
  diagnostics.reference_acceleration = r;
  diagnostics.weighted_physical_residual = std::move(residual);
  diagnostics.objective_value = objective;
  return true;
}

// Status, message and the other lists stay, so the failure can still be explained.
void clear_failed_acceleration_result(AccelerationSolverResult& result, FailedResultStorage* kept) {
  result.solution.clear();
  if (kept != nullptr) {
    const auto set_aside = [](Eigen::VectorXd& from, Eigen::VectorXd& to) {
      // Clearing an already emptied result must not swap its empty vector in, or the parked
      // storage would come back here and be freed by the resize below.
      if (from.size() > 0) to.swap(from);
    };
    set_aside(result.joint_accelerations, kept->joint_accelerations);
    set_aside(result.joint_velocities_next, kept->joint_velocities_next);
    set_aside(result.q_solution, kept->q_solution);
    set_aside(result.predicted_torques, kept->predicted_torques);
  }
  result.joint_accelerations.resize(0);
  result.joint_velocities_next.resize(0);
  result.q_solution.resize(0);
  result.predicted_torques.resize(0);
  result.saturated_effort_indices.clear();
  result.allocation_diagnostics = AccelerationAllocationDiagnostics{};
}

void reset_acceleration_result(AccelerationSolverResult& result, bool keep_torques,
                               bool keep_allocation, FailedResultStorage* kept) {
  if (kept != nullptr) {
    // Every solve writes these over in full before it reports them.
    const auto take_back = [](Eigen::VectorXd& to, Eigen::VectorXd& from) {
      // A vector the result still holds wins over the parked one.
      if (to.size() == 0 && from.size() > 0) to.swap(from);
    };
    take_back(result.joint_accelerations, kept->joint_accelerations);
    take_back(result.joint_velocities_next, kept->joint_velocities_next);
    take_back(result.q_solution, kept->q_solution);
    if (keep_torques) {
      take_back(result.predicted_torques, kept->predicted_torques);
    } else if (result.predicted_torques.size() > 0) {
      // Parked before the final assignment, which would otherwise drop this memory.
      kept->predicted_torques.swap(result.predicted_torques);
    }
  }
  AccelerationSolverResult fresh;  // allocates nothing
  // Clearing a vector keeps its capacity, and the swap carries that capacity into `fresh`; memory
  // owned by the elements themselves is released.
  const auto keep = [](auto& from, auto& to) {
    from.clear();
    std::swap(from, to);
  };
  keep(result.solution, fresh.solution);
  keep(result.task_scales, fresh.task_scales);
  keep(result.task_errors, fresh.task_errors);
  keep(result.task_modes_effective, fresh.task_modes_effective);
  keep(result.task_used_fallback, fresh.task_used_fallback);
  // Cleared in place: a success that says what held it back writes there without allocating.
  result.status_message.clear();
  keep(result.saturated_acceleration_indices, fresh.saturated_acceleration_indices);
  keep(result.saturated_velocity_indices, fresh.saturated_velocity_indices);
  keep(result.saturated_position_indices, fresh.saturated_position_indices);
  keep(result.saturated_effort_indices, fresh.saturated_effort_indices);
  keep(result.task_diagnostics, fresh.task_diagnostics);
  keep(result.centroidal_momentum_rate_diagnostics, fresh.centroidal_momentum_rate_diagnostics);
  keep(result.capture_point_diagnostics, fresh.capture_point_diagnostics);
  keep(result.zmp_diagnostics, fresh.zmp_diagnostics);
  keep(result.native_collision_diagnostics, fresh.native_collision_diagnostics);
  fresh.joint_accelerations.swap(result.joint_accelerations);
  fresh.joint_velocities_next.swap(result.joint_velocities_next);
  fresh.q_solution.swap(result.q_solution);
  if (keep_torques) fresh.predicted_torques.swap(result.predicted_torques);
  if (keep_allocation) std::swap(fresh.allocation_diagnostics, result.allocation_diagnostics);
  // Whatever was not carried into `fresh` falls back to its default here, so a new list needs a
  // line above only to keep its storage.
  result = std::move(fresh);
}

void move_failed_acceleration_result(AccelerationSolverResult& out,
                                     AccelerationSolverResult& result) {
  clear_failed_acceleration_result(result);
  out = std::move(result);
}

AccelerationSolverResult make_failed_acceleration_result(SolverStatus status,
                                                         const std::string& message,
                                                         const AccelerationSolverResult& lift) {
  AccelerationSolverResult fresh;
  fresh.status = status;
  fresh.status_message = message;
  AccelerationSolverResult out;
  move_failed_acceleration_result(out, fresh);
  // Copied after the move, which replaces `out` as a whole.
  out.velocity_collision_lift_applied = lift.velocity_collision_lift_applied;
  out.collision_endpoint_validated = lift.collision_endpoint_validated;
  out.collision_validation_samples = lift.collision_validation_samples;
  out.collision_validation_allowed_pairs = lift.collision_validation_allowed_pairs;
  out.collision_validation_pairs_checked = lift.collision_validation_pairs_checked;
  out.collision_validation_exact_queries = lift.collision_validation_exact_queries;
  out.collision_validation_initial_exact_queries = lift.collision_validation_initial_exact_queries;
  out.collision_validation_sample_exact_queries = lift.collision_validation_sample_exact_queries;
  out.collision_validation_conservative_checks = lift.collision_validation_conservative_checks;
  out.collision_validation_conservative_certified_pairs =
      lift.collision_validation_conservative_certified_pairs;
  out.collision_validation_kinematics_updates = lift.collision_validation_kinematics_updates;
  out.collision_validation_geometry_updates = lift.collision_validation_geometry_updates;
  out.collision_validation_initial_certificate_reused =
      lift.collision_validation_initial_certificate_reused;
  out.collision_lift_pairs_considered = lift.collision_lift_pairs_considered;
  out.collision_lift_row_pairs = lift.collision_lift_row_pairs;
  out.collision_lift_row_exact_queries = lift.collision_lift_row_exact_queries;
  // Set outright rather than copied, since `lift` may hold true.
  out.collision_step_certified = false;
  return out;
}

}  // namespace soravel::detail
