// The native collision constraint: the acceleration solver's members that configure, store and
// lend it to a solve, its rows at the current state on the solve's road, and the certificate of
// the accepted step against the predicted next state.
#include "acceleration/native_collision_road.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "acceleration/solve_road.hpp"
#include "detail/collision/analytic_collision.hpp"
#include "soravel/acceleration_solver.hpp"
#include "soravel/model.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {

CompiledAnalyticCollisionConstraint compile_native_collision_constraint(
    const RobotModel& model, const CollisionConstraintDefinition& definition,
    const CollisionConstraintAccelerationPolicy& policy) {
  return compile_analytic_collision_constraint(model, definition, policy);
}

// Returns nothing only for status 0, at least one pair and three lists of equal length. Otherwise
// the compilation's own message, where it has one, wins over the texts made here.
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
  // Left for a non-zero status that came without a message, and for status 0 with pairs but lists
  // of unequal length.
  return "native collision compilation returned an inconsistent pair selection";
}

// The step certificate is given the joint box of the next state and no other family's rows, so a
// single entry in one of these options, or rows added by the solver itself, rules the native
// constraint out. A new hard family has to be added to this test, or a solve carrying it would
// pass as supported. The message is written only on refusal, and only where a pointer is given.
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

// Copies the lists so that the rows and the later certificate of a solve work from the same
// selection. Status 0 is set without looking at them; the caller checks their lengths.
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

// Without a selection this succeeds and adds no rows. Otherwise it leaves the snapshot, policy,
// scratch and prepared rows in the native family, where certify_native_collision reads them after
// the solve, so the two must run in this order on the same road.
bool prepare_native_collision_rows(AccelerationSolveRoad& road) {
  NativeCollisionFamily& native = road.kept.native;
  if (!native.selection) return true;
  std::string message;
  if (!native_collision_certification_supported(road.options, &message, road.kept.adds_rows())) {
    return road.fail_fresh(SolverStatus::INVALID_INPUT, std::move(message));
  }
  const NativeCollisionSelection& selection = *native.selection;
  native.snapshot = snapshot_native_collision_configuration(
      *selection.pairs, *selection.minimum_distances, *selection.pair_indices);
  const CompiledAnalyticCollisionConstraint& snapshot = native.snapshot;
  // Checked again here because the selection only points at lists held by the solver, not at a
  // compilation result that was just tested.
  if (snapshot.status != 0 || snapshot.pair_indices.empty() ||
      snapshot.minimum_distances.size() != snapshot.pair_indices.size() ||
      snapshot.pairs.size() != snapshot.pair_indices.size()) {
    return road.fail_fresh(SolverStatus::NUMERICAL_ERROR,
                           "stored native collision configuration is inconsistent");
  }
  native.policy = *selection.policy;
  // The rows at (q, dq) from the snapshot and the policy.
  native.scratch.emplace(road.model);
  // The road's joint interval goes into the rows' preparation, so it must already hold this
  // solve's ends.
  native.prepared = prepare_analytic_collision_constraint(
      road.model, *native.scratch, native.snapshot, native.policy, road.q, road.dq,
      road.dt, road.joint_interval.lower, road.joint_interval.upper, "current-state");
  if (native.prepared.status != 0) {
    road.fail_fresh(static_cast<SolverStatus>(native.prepared.status), native.prepared.message);
    // The constraint counts as applied although the solve fails, and its evaluation count and
    // diagnostics go out with the failure. The diagnostics are moved, so native.prepared no longer
    // holds them afterwards.
    road.out.native_collision_constraint_applied = true;
    road.out.native_collision_diagnostics = std::move(native.prepared.diagnostics);
    road.out.native_collision_pair_evaluations = native.prepared.pair_evaluations;
    return false;
  }
  native.in_force = true;
  // A copy, so that a tightening after a refused certificate can raise these rows while
  // native.prepared keeps them as first shaped. The slot below points at this vector, not at a
  // copy of it.
  native.rows.assign(1, native.prepared.rows);
  road.row_families[kNativeCollisionSlot] =
      RowFamilySlot{&native.rows, native.prepared.rows.coefficient_matrix.rows()};
  return true;
}

// Certifies the step from (q, dq) under ddq to the next state already written in road.working,
// with next_box as the joint interval there. A refusal fails the working result and may also ask
// for another solve.
bool certify_native_collision(AccelerationSolveRoad& road,
                              const JointAccelerationInterval& next_box) {
  NativeCollisionFamily& native = road.kept.native;
  AccelerationSolverResult& w = road.working;
  AnalyticCollisionStepCertificate c = certify_analytic_collision_step(
      road.model, *native.scratch, native.snapshot, native.policy, native.prepared,
      road.q, road.dq, road.ddq, road.dt, w.q_solution, w.joint_velocities_next, next_box.lower,
      next_box.upper);
  // Added to the evaluations already counted in the result, whereas the path figures and the two
  // flags below overwrite theirs.
  w.native_collision_pair_evaluations += c.pair_evaluations;
  w.native_collision_path_visited_nodes = c.path_visited_nodes;
  w.native_collision_certified_intervals = c.certified_intervals;
  w.collision_endpoint_validated = c.endpoint_validated;
  w.collision_step_certified = c.step_certified;
  // With no new diagnostics the result keeps those it already has.
  if (!c.diagnostics.empty()) w.native_collision_diagnostics = std::move(c.diagnostics);
  SolverStatus status = SolverStatus::SUCCESS;
  std::string message;
  native_certification_outcome(c.status, c.message, c.endpoint_validated, c.step_certified, status,
                               message);
  if (status != SolverStatus::SUCCESS) {
    // A long step's true motion took a pair where its rows did not: again with those rows
    // raised by what the motion fell short, as the geometric families re-solve.
    if (road.geometric.resolves < kGeometricResolveLimit && !native.rows.empty() &&
        tighten_analytic_collision_rows_by_true_end(native.snapshot, native.prepared, road.ddq,
                                                    road.dt, native.rows[0])) {
      // The tightening stands last in the condition because it changes the rows, which must not
      // happen once the resolve limit is reached. This only requests the new solve: the present
      // attempt still fails below.
      road.geometric.resolve_requested = true;
    }
    return road.fail_working(status, std::move(message));
  }
  return true;
}

// Success takes status 0 and both flags. A non-zero status passes through with its own message
// whatever the flags say. Status 0 with an endpoint validated but the step not certified becomes a
// numerical error, with any message appended to the fixed text.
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

namespace soravel {

// Compiles into a local first, so a definition refused here or in install_collision_constraint
// throws while the constraint configured before is still whole.
void AccelerationSolver::configure_collision_constraint(
    const CollisionConstraintDefinition& definition,
    const CollisionConstraintAccelerationPolicy& policy) {
  detail::CompiledAnalyticCollisionConstraint compiled =
      detail::compile_native_collision_constraint(*model, definition, policy);
  // A robot or shapes the native rows cannot take: say which road does take them.
  if (compiled.unsupported_model) {
    throw std::invalid_argument(
        compiled.message + "; for this robot use solve_with_velocity_collision with a "
                           "KinematicsSolver on the same model whose configure_collision_constraint "
                           "is set");
  }
  install_collision_constraint(std::move(compiled), definition, policy);
}

// The check precedes the first assignment for the same reason. The five members are then replaced
// together, since has_collision_constraint and lend_collision_constraint read them as one setting.
void AccelerationSolver::install_collision_constraint(
    detail::CompiledAnalyticCollisionConstraint compiled,
    const CollisionConstraintDefinition& definition,
    const CollisionConstraintAccelerationPolicy& policy) {
  if (const std::optional<std::string> failure = detail::collision_compilation_failure(compiled))
    throw std::invalid_argument(*failure);
  collision_definition = definition;
  collision_policy = policy;
  collision_pairs = std::move(compiled.pairs);
  collision_pair_indices = std::move(compiled.pair_indices);
  collision_pair_min_distances = std::move(compiled.minimum_distances);
}

// Resets the members that install_collision_constraint sets. A selection lent earlier points into
// them, so it must not be used after this.
void AccelerationSolver::clear_collision_constraint() {
  collision_definition.reset();
  collision_policy.reset();
  collision_pairs.clear();
  collision_pair_indices.clear();
  collision_pair_min_distances.clear();
}

// The test of the policy also covers its dereference in lend_collision_constraint.
bool AccelerationSolver::has_collision_constraint() const {
  return collision_definition.has_value() && collision_policy.has_value() &&
         !collision_pairs.empty();
}

// Gives the one distance of the definition, not the distances stored per pair; -1 means that no
// constraint is configured.
double AccelerationSolver::get_collision_min_distance() const {
  return collision_definition ? collision_definition->min_distance : -1.0;
}

std::optional<CollisionConstraintDefinition>
AccelerationSolver::get_collision_constraint_definition() const {
  return collision_definition;
}

std::optional<CollisionConstraintAccelerationPolicy>
AccelerationSolver::get_collision_constraint_policy() const {
  return collision_policy;
}

// Returned by value, so the caller's list stays as it was when the constraint is later replaced or
// cleared.
std::vector<CollisionGeometryPair> AccelerationSolver::get_active_collision_pairs() const {
  return collision_pairs;
}

// Lends pointers rather than copies: the solver and its collision members must stay unchanged
// until prepare_native_collision_rows has taken its snapshot and copied the policy. Without a
// constraint the levels are left untouched.
void AccelerationSolver::lend_collision_constraint(AccelerationTaskLevels& levels) const {
  if (!has_collision_constraint()) return;
  levels.kept_families.native.selection =
      detail::NativeCollisionSelection{&collision_pairs, &collision_pair_min_distances,
                                       &collision_pair_indices, &*collision_policy};
}

}  // namespace soravel
