// Defaults and value semantics of the public records of the acceleration level.
#include <gtest/gtest.h>

#include <cmath>

#include "soravel/acceleration_records.hpp"
#include "soravel/collision_records.hpp"
#include "soravel/constraint_definitions.hpp"

using namespace soravel;

// Pins the values a caller gets without setting a field. The numbers are compared exactly, so a
// default that is merely close to the expected literal fails.
TEST(ConstraintDefinitionRecords, DefaultsAreTheDocumentedOnes) {
  const GeometricConstraintAccelerationPolicy policy;
  for (const Eigen::VectorXd* v : {&policy.rate_limits, &policy.acceleration_limits,
                                   &policy.lower_braking_accelerations,
                                   &policy.upper_braking_accelerations}) {
    // The size is checked on its own because Eigen's isOnes is also true for an empty vector.
    EXPECT_EQ(v->size(), 3);
    EXPECT_TRUE(v->isOnes());
  }
  // The polygon and the source id start empty, so a default record names no region yet, while the
  // policy numbers below are already filled in.
  const ComSupportPolygonAccelerationConstraint com;
  EXPECT_TRUE(com.source_id.empty());
  EXPECT_EQ(com.definition.support_polygon.size(), 0);
  EXPECT_EQ(com.definition.frame_name, "world");
  EXPECT_EQ(com.definition.margin, 0.0);
  EXPECT_EQ(com.definition.proximity_fraction, 0.0);
  EXPECT_EQ(com.policy.rate_limit, 0.4);
  EXPECT_EQ(com.policy.acceleration_limit, 0.1);
  EXPECT_EQ(com.policy.braking_acceleration, 0.1);
  EXPECT_EQ(com.policy.boundary_epsilon, 1e-4);
  EXPECT_EQ(com.policy.outside_recovery_scale, 0.2);
  EXPECT_EQ(com.policy.outside_min_recovery_speed, 0.01);
  EXPECT_EQ(com.policy.outside_policy, ComSupportPolygonOutsidePolicy::RECOVER_NON_WORSENING);

  // An absent omega can be told apart from a given one, which a plain number with a default of
  // zero could not do.
  EXPECT_FALSE(CapturePointAccelerationConstraint{}.omega.has_value());
  EXPECT_EQ(ZmpAccelerationConstraint{}.fz_min, 1.0);
  const CapturePointAccelerationDiagnostics cp;
  // NaN marks a quantity that has not been computed; a default of 0 could be read as a real point
  // or as a slack exactly on the boundary. The test needs isnan because NaN compares unequal even
  // to itself.
  EXPECT_TRUE(std::isnan(cp.predicted_point_xy.x()) && std::isnan(cp.predicted_point_xy.y()));
  EXPECT_TRUE(std::isnan(cp.min_slack) && std::isnan(cp.frozen_omega));
  EXPECT_FALSE(cp.postvalidated);
  const ZmpAccelerationDiagnostics zmp;
  EXPECT_TRUE(std::isnan(zmp.force_z) && std::isnan(zmp.min_slack));
  // For a vector the unset state is size 0, the counterpart of NaN in the scalar fields.
  EXPECT_EQ(zmp.half_plane_slacks.size(), 0);

  const TightFramePoseAccelerationConstraint pose;
  // Eigen's isIdentity, isOnes and isZero compare within a small tolerance, unlike the exact
  // comparisons of the epsilons.
  EXPECT_TRUE(pose.definition.target_pose.isIdentity());
  EXPECT_EQ(pose.definition.position_epsilon, 1e-5);
  EXPECT_EQ(pose.definition.orientation_epsilon, 1e-4);
  EXPECT_TRUE(pose.definition.axis_mask.isOnes());
  // The pose families start with six-entry policies (a point's has three), so defaults solve.
  const TorsoPoseBoundAccelerationConstraint default_torso;
  const RelativePoseAccelerationConstraint default_relative;
  // These three members have the same type as the plain policy at the top of the test, which has
  // three entries. The six entries therefore come from the enclosing records, and a policy
  // assigned from a fresh GeometricConstraintAccelerationPolicy would bring the size back to
  // three.
  for (const GeometricConstraintAccelerationPolicy* p :
       {&pose.policy, &default_torso.policy, &default_relative.policy}) {
    EXPECT_TRUE(p->rate_limits.isOnes() && p->rate_limits.size() == 6);
    EXPECT_TRUE(p->acceleration_limits.isOnes() && p->acceleration_limits.size() == 6);
    EXPECT_TRUE(p->lower_braking_accelerations.isOnes() && p->lower_braking_accelerations.size() == 6);
    EXPECT_TRUE(p->upper_braking_accelerations.isOnes() && p->upper_braking_accelerations.size() == 6);
  }
  // The point record keeps the plain three-entry policy, so code that handles both kinds cannot
  // assume one size.
  EXPECT_EQ(TightPointAccelerationConstraint{}.policy.rate_limits.size(), 3);

  const TorsoPoseBoundAccelerationConstraint torso;
  // The reference pose is absent rather than identity, so code can tell whether the caller gave
  // one.
  EXPECT_FALSE(torso.definition.reference_pose.has_value());
  // Lower and upper bounds are both zero, a box of zero width; a caller who wants room for motion
  // has to set them.
  EXPECT_TRUE(torso.definition.lower_bounds.isZero() && torso.definition.upper_bounds.isZero());
  const RelativePoseAccelerationConstraint relative;
  EXPECT_TRUE(relative.definition.frame_a.empty() && relative.definition.frame_b.empty());
  EXPECT_TRUE(relative.definition.axis_mask.isOnes());
  const TightPointAccelerationConstraint point;
  EXPECT_TRUE(point.definition.target_point.isZero());
  EXPECT_EQ(point.definition.position_epsilon, 1e-5);
  EXPECT_TRUE(point.definition.axis_mask.isOnes());
}

// Checks the definition, which says what distance to keep, apart from the policy, which holds the
// rates and accelerations.
TEST(CollisionRecords, DefaultsAreTheDocumentedOnes) {
  const CollisionConstraintDefinition definition;
  EXPECT_EQ(definition.min_distance, 0.05);
  EXPECT_TRUE(definition.include_pairs.empty() && definition.exclude_pairs.empty() &&
              definition.pair_minimum_distances.empty());
  // A pair entry starts at 0.0 and not at the definition's 0.05: the record does not take over the
  // general distance by itself.
  EXPECT_EQ(CollisionPairMinimumDistance{}.min_distance, 0.0);
  const CollisionConstraintAccelerationPolicy policy;
  EXPECT_TRUE(policy.proximity_activation_enabled);
  EXPECT_EQ(policy.activation_margin, 0.05);
  EXPECT_EQ(policy.maximum_approach_rate, 0.4);
  EXPECT_EQ(policy.maximum_inward_acceleration, 0.1);
  EXPECT_EQ(policy.minimum_braking_acceleration, 0.1);
  EXPECT_EQ(policy.outside_policy, CollisionConstraintOutsidePolicy::RECOVER_NON_WORSENING);
  // The defaults are ordered: the minimum recovery rate 0.01 lies below the maximum 0.15. Changing
  // one of them must keep that order, or the range between them is empty.
  EXPECT_EQ(policy.recovery_scale, 0.2);
  EXPECT_EQ(policy.minimum_recovery_rate, 0.01);
  EXPECT_EQ(policy.maximum_recovery_rate, 0.15);
  const detail::CompiledAnalyticCollisionConstraint compiled;
  // Status 0 is also the state of a record that nothing has filled, so the status alone does not
  // show that any pair was selected; the pair list has to be looked at too.
  EXPECT_EQ(compiled.status, 0);
  EXPECT_TRUE(compiled.pairs.empty() && compiled.pair_indices.empty());
}

// The records have value semantics: matrices, flag lists and optional poses own their data. A
// member that merely refers to outside storage, such as an Eigen::Map or a pointer, would let a
// change in the copy reach the source.
TEST(AffineAccelerationRecords, CopiesAreIndependent) {
  AffineAccelerationConstraint source;
  EXPECT_TRUE(source.source_id.empty() && source.coefficient_matrix.size() == 0 &&
              source.lower_bound_active.empty());
  source.source_id = "rows";
  source.coefficient_matrix = Eigen::MatrixXd::Ones(2, 3);
  // One flag per row, here for two rows. The list of lower flags is left empty, which is a valid
  // state of its own.
  source.upper_bound_active = {true, false};
  AffineAccelerationConstraint copy = source;
  copy.coefficient_matrix(0, 0) = 5.0;
  copy.upper_bound_active[0] = false;
  // Reads the source after the copy was changed to 5.0 and false; with shared storage those values
  // would appear here.
  EXPECT_EQ(source.coefficient_matrix(0, 0), 1.0);
  EXPECT_TRUE(source.upper_bound_active[0]);

  FrozenNextVelocityConstraint frozen;
  frozen.affine_bias = Eigen::VectorXd::Zero(2);
  FrozenNextVelocityConstraint moved = std::move(frozen);
  // Just the target is read, since the test relies on no particular contents in an object that was
  // moved from.
  EXPECT_EQ(moved.affine_bias.size(), 2);

  TorsoPoseBoundDefinition torso;
  // The optional holds the matrix itself, so copying the record copies all 16 entries. Entry (0,
  // 3) is the x translation of the pose.
  torso.reference_pose = Eigen::Matrix4d::Identity();
  TorsoPoseBoundDefinition torso_copy = torso;
  (*torso_copy.reference_pose)(0, 3) = 1.0;
  EXPECT_EQ((*torso.reference_pose)(0, 3), 0.0);
}

// Fixes what a solve is asked to do when the caller sets nothing, and what a result says before a
// solver has filled it.
TEST(AccelerationSolveRecords, DefaultOptionsAndResult) {
  const AccelerationSolveOptions options;
  EXPECT_TRUE(options.apply_velocity_limits && options.apply_position_limits &&
              options.allow_state_box_task_fallback && options.collect_task_diagnostics);
  EXPECT_FALSE(options.acceleration_limits_override || options.generalized_acceleration_allocation ||
               options.effort_constraints);
  // Joined into one condition, a failure shows that some list is not empty but not which one. A
  // new constraint list in the options belongs in this condition as well.
  EXPECT_TRUE(options.affine_constraints.empty() && options.frozen_next_velocity_constraints.empty() &&
              options.task_acceleration_bounds.empty() &&
              options.centroidal_momentum_rate_objectives.empty() &&
              options.centroidal_momentum_rate_bounds.empty() &&
              options.contact_acceleration_constraints.empty() &&
              options.tight_point_constraints.empty() && options.tight_frame_pose_constraints.empty() &&
              options.relative_pose_constraints.empty() && options.torso_pose_bound_constraints.empty() &&
              options.com_support_polygon_constraints.empty() &&
              options.capture_point_constraints.empty() && options.zmp_constraints.empty() &&
              options.zero_acceleration_joint_indices.empty() &&
              options.zero_next_velocity_joint_indices.empty() &&
              options.fixed_current_position_joint_indices.empty());
  EXPECT_EQ(EffortConstraintOptions{}.margin_fraction, 0.0);
  EXPECT_EQ(ContactAccelerationConstraint{}.type, ContactType::RIGID_CONTACT);
  const CentroidalMomentumRateObjective objective;
  // The feedforward has its six zeros from the start, whereas h_target is empty: size 0 means that
  // no target was given, which differs from a target of zero momentum.
  EXPECT_EQ(objective.hdot_feedforward, Eigen::VectorXd::Zero(6));
  EXPECT_EQ(objective.h_target.size(), 0);
  EXPECT_EQ(objective.solve_mode, TaskSolveMode::SCALE);

  const AccelerationSolverResult result;
  // A result that is returned before its status is set reads as a failure and cannot be taken for
  // a solution.
  EXPECT_EQ(result.status, SolverStatus::INVALID_INPUT);
  EXPECT_TRUE(result.status_message.empty());
  // 1.0 is the smallest value a condition number can have, that of a perfectly conditioned matrix.
  EXPECT_EQ(result.condition_number, 1.0);
  EXPECT_EQ(result.iterations, 0u);
  EXPECT_TRUE(result.solution.empty() && result.joint_accelerations.size() == 0 &&
              result.task_diagnostics.empty() && result.native_collision_diagnostics.empty());
  EXPECT_FALSE(result.acceleration_limits_applied || result.allocation_diagnostics.applied ||
               result.collision_step_certified || result.native_collision_constraint_applied);
  // Both counters are unsigned, so a sum of zero stands for two zeros.
  EXPECT_EQ(result.collision_validation_samples + result.native_collision_pair_evaluations, 0u);
  EXPECT_EQ(AccelerationTaskDiagnostics{}.scale, 1.0);
  EXPECT_EQ(AccelerationAnalyticCollisionPairDiagnostics{}.regime, AccelerationCollisionRegime::UNKNOWN);
}

// Repeats the copy check one level deeper, for records held in the lists of the options, with
// strings, matrices and an optional pose inside them.
TEST(AccelerationSolveRecords, OptionCopiesAreIndependent) {
  AccelerationSolveOptions source;
  TorsoPoseBoundAccelerationConstraint torso;
  torso.source_id = "torso";
  torso.definition.reference_pose = Eigen::Matrix4d::Identity();
  source.torso_pose_bound_constraints.push_back(torso);
  CapturePointAccelerationConstraint capture;
  capture.source_id = "cp";
  capture.definition.support_polygon = Eigen::MatrixXd::Ones(3, 2);
  source.capture_point_constraints.push_back(capture);
  AffineAccelerationConstraint rows;
  rows.coefficient_matrix = Eigen::MatrixXd::Ones(1, 2);
  source.affine_constraints.push_back(rows);

  AccelerationSolveOptions copy = source;
  copy.torso_pose_bound_constraints[0].source_id = "changed";
  (*copy.torso_pose_bound_constraints[0].definition.reference_pose)(0, 3) = 2.0;
  copy.capture_point_constraints[0].definition.support_polygon(0, 0) = 5.0;
  copy.affine_constraints[0].coefficient_matrix(0, 1) = 3.0;
  // The list grows in the copy alone: it holds two entries there and must still hold one in the
  // source.
  copy.affine_constraints.push_back(rows);
  // Sharing at any of these levels would show up as "changed", 2.0, 5.0, 3.0 or a size of 2 in the
  // source.
  EXPECT_EQ(source.torso_pose_bound_constraints[0].source_id, "torso");
  EXPECT_EQ((*source.torso_pose_bound_constraints[0].definition.reference_pose)(0, 3), 0.0);
  EXPECT_EQ(source.capture_point_constraints[0].definition.support_polygon(0, 0), 1.0);
  EXPECT_EQ(source.affine_constraints[0].coefficient_matrix(0, 1), 1.0);
  EXPECT_EQ(source.affine_constraints.size(), 1u);

  AccelerationSolverResult result;
  result.joint_accelerations = Eigen::VectorXd::Ones(3);
  result.task_scales = {1.0};
  // The move has to carry over both the Eigen vector and the list of scales.
  AccelerationSolverResult moved = std::move(result);
  EXPECT_EQ(moved.joint_accelerations.size(), 3);
  EXPECT_EQ(moved.task_scales.size(), 1u);
}
