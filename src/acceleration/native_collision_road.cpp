// The native collision constraint on the acceleration solve road: its rows at the current state,
// and the certificate of the accepted step against the predicted next state.
#include "acceleration/native_collision_road.hpp"

#include <string>
#include <utility>

#include "acceleration/solve_road.hpp"
#include "detail/collision/analytic_collision.hpp"
#include "soravel/model.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {

CompiledAnalyticCollisionConstraint compile_native_collision_constraint(
    const RobotModel& model, const CollisionConstraintDefinition& definition,
    const CollisionConstraintAccelerationPolicy& policy) {
  return compile_analytic_collision_constraint(model, definition, policy);
}

std::optional<std::string> collision_compilation_failure(
    const CompiledAnalyticCollisionConstraint& compiled) {
  const bool equal_lengths = compiled.pairs.size() == compiled.pair_indices.size() &&
                             compiled.pairs.size() == compiled.minimum_distances.size();
  if (compiled.status == 0 && !compiled.pairs.empty() && equal_lengths) return std::nullopt;
  if (!compiled.message.empty()) return compiled.message;
  // A compilation that selected nothing may say so without a message.
  if (compiled.status == 0 && compiled.pairs.empty()) {
    return "native collision filtering selected no sphere-sphere pairs";
  }
  return "native collision compilation returned an inconsistent pair selection";
}

bool native_collision_certification_supported(const AccelerationSolveOptions& options,
                                              std::string* message, bool added_rows) {
  const bool supported =
      !added_rows && !options.effort_constraints.has_value() && options.affine_constraints.empty() &&
      options.frozen_next_velocity_constraints.empty() &&
      options.task_acceleration_bounds.empty() &&
      options.centroidal_momentum_rate_bounds.empty() &&
      options.contact_acceleration_constraints.empty() &&
      options.tight_point_constraints.empty() && options.tight_frame_pose_constraints.empty() &&
      options.relative_pose_constraints.empty() && options.torso_pose_bound_constraints.empty() &&
      options.com_support_polygon_constraints.empty() &&
      options.capture_point_constraints.empty() && options.zmp_constraints.empty() &&
      options.zero_acceleration_joint_indices.empty() &&
      options.zero_next_velocity_joint_indices.empty() &&
      options.fixed_current_position_joint_indices.empty();
  if (!supported && message) {
    *message =
        "native collision certification currently permits joint state boxes, generalized "
        "allocation, and soft tasks only; another hard family lacks a predicted-state "
        "certificate provider";
  }
  return supported;
}

CompiledAnalyticCollisionConstraint snapshot_native_collision_configuration(
    const std::vector<CollisionGeometryPair>& pairs, const std::vector<double>& minimum_distances,
    const std::vector<std::size_t>& pair_indices) {
  CompiledAnalyticCollisionConstraint snapshot;
  snapshot.status = 0;
  snapshot.pair_indices = pair_indices;
  snapshot.minimum_distances = minimum_distances;
  snapshot.pairs = pairs;
  return snapshot;
}

bool prepare_native_collision_rows(AccelerationSolveRoad& road) {
  if (!road.native_selection) return true;
  std::string message;
  if (!native_collision_certification_supported(road.options, &message, road.kept.adds_rows())) {
    return road.fail_fresh(SolverStatus::INVALID_INPUT, std::move(message));
  }
  const NativeCollisionSelection& selection = *road.native_selection;
  road.native_snapshot = snapshot_native_collision_configuration(
      *selection.pairs, *selection.minimum_distances, *selection.pair_indices);
  const CompiledAnalyticCollisionConstraint& snapshot = road.native_snapshot;
  if (snapshot.status != 0 || snapshot.pair_indices.empty() ||
      snapshot.minimum_distances.size() != snapshot.pair_indices.size() ||
      snapshot.pairs.size() != snapshot.pair_indices.size()) {
    return road.fail_fresh(SolverStatus::NUMERICAL_ERROR,
                           "stored native collision configuration is inconsistent");
  }
  road.native_policy = *selection.policy;
  // The rows at (q, dq) from the snapshot and the policy.
  road.native_scratch.emplace(road.model);
  road.native = prepare_analytic_collision_constraint(
      road.model, *road.native_scratch, road.native_snapshot, road.native_policy, road.q, road.dq,
      road.dt, road.joint_interval.lower, road.joint_interval.upper, "current-state");
  if (road.native.status != 0) {
    road.fail_fresh(static_cast<SolverStatus>(road.native.status), road.native.message);
    road.out.native_collision_constraint_applied = true;
    road.out.native_collision_diagnostics = std::move(road.native.diagnostics);
    road.out.native_collision_pair_evaluations = road.native.pair_evaluations;
    return false;
  }
  road.native_in_force = true;
  road.native_rows.assign(1, road.native.rows);
  road.row_families[kNativeCollisionSlot] =
      RowFamilySlot{&road.native_rows, road.native.rows.coefficient_matrix.rows()};
  return true;
}

bool certify_native_collision(AccelerationSolveRoad& road,
                              const JointAccelerationInterval& next_box) {
  AccelerationSolverResult& w = road.working;
  AnalyticCollisionStepCertificate c = certify_analytic_collision_step(
      road.model, *road.native_scratch, road.native_snapshot, road.native_policy, road.native,
      road.q, road.dq, road.ddq, road.dt, w.q_solution, w.joint_velocities_next, next_box.lower,
      next_box.upper);
  w.native_collision_pair_evaluations += c.pair_evaluations;
  w.native_collision_path_visited_nodes = c.path_visited_nodes;
  w.native_collision_certified_intervals = c.certified_intervals;
  w.collision_endpoint_validated = c.endpoint_validated;
  w.collision_step_certified = c.step_certified;
  if (!c.diagnostics.empty()) w.native_collision_diagnostics = std::move(c.diagnostics);
  SolverStatus status = SolverStatus::SUCCESS;
  std::string message;
  native_certification_outcome(c.status, c.message, c.endpoint_validated, c.step_certified, status,
                               message);
  if (status != SolverStatus::SUCCESS) {
    // A long step's true motion took a pair where its rows did not: again with those rows
    // raised by what the motion fell short, as the geometric families re-solve.
    if (road.geometric.resolves < kGeometricResolveLimit && !road.native_rows.empty() &&
        tighten_analytic_collision_rows_by_true_end(road.native_snapshot, road.native, road.ddq,
                                                    road.dt, road.native_rows[0])) {
      road.geometric.resolve_requested = true;
    }
    return road.fail_working(status, std::move(message));
  }
  return true;
}

void native_certification_outcome(int status, const std::string& message, bool endpoint_validated,
                                  bool step_certified, SolverStatus& out_status,
                                  std::string& out_message) {
  if (status == 0 && endpoint_validated && step_certified) {
    out_status = SolverStatus::SUCCESS;
    out_message.clear();
    return;
  }
  if (status != 0) {
    out_status = static_cast<SolverStatus>(status);
    out_message = message;
    return;
  }
  out_status = SolverStatus::NUMERICAL_ERROR;
  out_message = "native collision certification did not certify the accepted step";
  if (!message.empty()) out_message += ": " + message;
}

}  // namespace soravel::detail
