// The acceleration solver's native collision constraint on sphere-sphere pairs of an
// all-prismatic fixed-base robot: compiled once from its definition, prepared into rows at every
// state, and certified over a whole accepted step. No function here throws for bad input.
//
// This folder owns that constraint (compile, prepare, certify). It calls the pair distance
// differential and the constraint rows' assembly and state box below it, never src/acceleration.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "detail/differential/collision_differential.hpp"
#include "detail/constraints/hard_row_assembly.hpp"
#include "soravel/acceleration_records.hpp"
#include "soravel/collision_records.hpp"

namespace soravel::detail {

// Status 0 with the selected pairs, or 1 with the reason and empty lists.
CompiledAnalyticCollisionConstraint compile_analytic_collision_constraint(
    const RobotModel& robot, const CollisionConstraintDefinition& definition,
    const CollisionConstraintAccelerationPolicy& policy);

// Every pair has two different non-empty names and a key not yet in keys (which it is added
// to); else false with label + " contains an invalid exact geometry pair" (or "... a duplicate
// exact geometry pair") in message.
bool validate_exact_pair_list(const std::vector<CollisionGeometryPair>& pairs,
                              const std::string& label, std::set<std::string>& keys,
                              std::string& message);

// The exact differential of one selected pair at a prepared state (the pair differential
// without its bounds).
struct PreparedAnalyticCollisionPair {
  std::size_t pair_index = 0;
  std::string pair_key;
  std::string object_a;
  std::string object_b;
  Eigen::Vector3d center_a = Eigen::Vector3d::Zero();
  Eigen::Vector3d center_b = Eigen::Vector3d::Zero();
  Eigen::Vector3d witness_point_a = Eigen::Vector3d::Zero();
  Eigen::Vector3d witness_point_b = Eigen::Vector3d::Zero();
  Eigen::Vector3d normal = Eigen::Vector3d::UnitX();
  Eigen::MatrixXd relative_center_jacobian;  // 3 x nv
  Eigen::Vector3d relative_center_velocity = Eigen::Vector3d::Zero();
  Eigen::Vector3d relative_center_drift = Eigen::Vector3d::Zero();
  double signed_distance = 0.0;
  Eigen::MatrixXd jacobian;  // 1 x nv
  double rate = 0.0;
  double drift = 0.0;
};

// The rows of one state: one per active pair, keeping its distance above its floor while it can
// still be braked. On a refusal, status and message say why and the other fields hold what was
// built before it.
struct PreparedAnalyticCollisionConstraint {
  int status = 0;
  std::string message;
  AffineAccelerationConstraint rows;  // source id "native_collision:" + label
  std::vector<AccelerationBrakingWitnessRow> braking_witness_rows;
  std::vector<AccelerationAnalyticCollisionPairDiagnostics> diagnostics;  // selection order
  std::vector<PreparedAnalyticCollisionPair> pairs;                       // selection order
  std::size_t pair_evaluations = 0;
  // Per row: the pair it bounds (index into pairs), the braking of its envelope and the share
  // of it the row aims inside.
  std::vector<std::size_t> row_pairs;
  std::vector<double> row_braking;
  double braking_reserve = 0.0;
};

// lo and up bound the joint accelerations of the step (the joint state box); label is
// "current-state" or "predicted-state" and starts every refusal message.
PreparedAnalyticCollisionConstraint prepare_analytic_collision_constraint(
    const RobotModel& robot, CollisionDifferentialScratch& scratch,
    const CompiledAnalyticCollisionConstraint& compiled,
    const CollisionConstraintAccelerationPolicy& policy, const Eigen::VectorXd& q,
    const Eigen::VectorXd& dq, double dt, const Eigen::VectorXd& lo, const Eigen::VectorXd& up,
    const std::string& label);

// For the one re-solve of a step refused for what its true motion did: the rows are linear in
// the step and a pair's distance is not, so over a long step a row's end state may lie well
// off the pair's. Each row whose pair's true end state (exact for the parabolic sphere centres)
// falls below its floor or outside the envelope the row aims at gets its lower bound raised
// from its value under ddq by that shortfall, half again, plus a hair. A bound that would pass
// the row's upper one is left alone. Returns whether a row changed.
bool tighten_analytic_collision_rows_by_true_end(const CompiledAnalyticCollisionConstraint& compiled,
                                                 const PreparedAnalyticCollisionConstraint& current,
                                                 const Eigen::VectorXd& ddq, double dt,
                                                 AffineAccelerationConstraint& rows);

// Proof that an accepted acceleration keeps every selected pair above its floor over the whole
// step. Accepted only with status 0 and both flags set.
struct AnalyticCollisionStepCertificate {
  int status = 0;
  std::string message;
  std::vector<AccelerationAnalyticCollisionPairDiagnostics> diagnostics;
  std::size_t pair_evaluations = 0;  // predicted preparation plus mid-step evaluation
  std::size_t path_visited_nodes = 0;
  std::size_t certified_intervals = 0;
  bool endpoint_validated = false;
  bool step_certified = false;
};

// current: the preparation at (q, dq) that constrained ddq; (q_next, dq_next) the integrated
// next state and [lo_next, up_next] its joint acceleration box.
AnalyticCollisionStepCertificate certify_analytic_collision_step(
    const RobotModel& robot, CollisionDifferentialScratch& scratch,
    const CompiledAnalyticCollisionConstraint& compiled,
    const CollisionConstraintAccelerationPolicy& policy,
    const PreparedAnalyticCollisionConstraint& current, const Eigen::VectorXd& q,
    const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq, double dt,
    const Eigen::VectorXd& q_next, const Eigen::VectorXd& dq_next, const Eigen::VectorXd& lo_next,
    const Eigen::VectorXd& up_next);

}  // namespace soravel::detail
