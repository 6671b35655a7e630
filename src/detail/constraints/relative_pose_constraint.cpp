/*
 * Keeps the pose of one frame seen from another within bounds on chosen axes. Preparation checks
 * the definition, evaluates the pose differential and hands it to the shared scalar geometric
 * code, which builds the acceleration rows. Once a ddq is chosen, acceptance checks those rows,
 * then the nonlinear path of the step, then the braking support at the predicted next state.
 * Translation-only constraints take a separate evaluation throughout, chosen by the angular flag
 * stored at preparation.
 */
#include "detail/constraints/relative_pose_constraint.hpp"

#include <optional>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "detail/constraints/scalar_geometric_steps.hpp"
#include "soravel/rigid_body/model.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {

namespace {

using geometric_steps::failed;
using geometric_steps::ok;

std::string relative_pose_label(const std::string& source_id) {
  return std::string(kRelativePoseLabel) + " '" + source_id + "'";
}

// Evaluates at a given q and v, overwriting the workspace. Without an active rotational axis the
// translation alone is evaluated and promoted to the pose layout, so axis numbers, bounds and
// policy entries index the same way in both cases.
GeometricCoordinateDifferential relative_pose_at_state(
    const PreparedRelativePoseConstraint& prepared, const RobotModel& model,
    rigid_body::Data& workspace, const Eigen::VectorXd& q, const Eigen::VectorXd& v) {
  if (prepared.angular_axes_active) {
    return evaluate_relative_pose_differential_at_state(model, workspace, prepared.frame_a,
                                                        prepared.frame_b, q, v);
  }
  return promote_translation_to_pose_differential(
      evaluate_relative_pose_translation_differential_at_state(model, workspace, prepared.frame_a,
                                                               prepared.frame_b, q, v),
      model.nv());
}

// Joints from a frame's parent joint to the root, the root joint 0 left out.
void mark_chain(const rigid_body::Model& model, rigid_body::JointIndex joint,
                std::vector<unsigned char>& in_chain, unsigned char bit) {
  // The size test also covers the starting joint, so an index beyond the vector marks nothing.
  // Or-ing the bit in keeps the mark of the other frame's chain, which is how a shared joint ends
  // up with both.
  while (joint != 0 && joint < in_chain.size()) {
    in_chain[joint] |= bit;
    joint = model.parents[joint];
  }
}

ScalarGeometricConstraintResult validate_nonlinear_path(
    const PreparedRelativePoseConstraint& prepared, const RobotModel& model,
    rigid_body::Data& workspace, const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
    const Eigen::VectorXd& ddq, double dt) {
  // A callable, so the text is put together only when it is asked for.
  const auto accepted = [&] { return "accepted " + relative_pose_label(prepared.source_id); };
  // Scratch configuration shared by the path points; the evaluator captures it by reference, so it
  // has to outlive the validation call below.
  Eigen::VectorXd q_s(model.nq());
  const PathPointEvaluator evaluator = [&](const ScalarGeometricPathPoint& point,
                                           ScalarGeometricCoordinateSample* sample) {
    return evaluate_path_point(model, q, point.displacement, q_s, true, accepted,
                               [&](const Eigen::VectorXd& at) {
                                 // Each point brings its own position and velocity, while ddq
                                 // stays the one chosen for the whole step.
                                 fill_coordinate_sample(
                                     relative_pose_at_state(prepared, model, workspace, at,
                                                            point.velocity),
                                     ddq, sample);
                               });
  };
  const SegmentGuard guard = [&](const ScalarGeometricPathSegment& segment) {
    // Translation alone uses no rotation log, so there is no chart to leave and the segment
    // passes. Otherwise the support mask limits the rotation check to joints that turn one frame
    // relative to the other.
    if (!prepared.angular_axes_active) return ScalarGeometricConstraintResult{};
    ScalarGeometricConstraintResult check =
        validate_so3_log_rotation_segment(segment, prepared.angular_path_support_mask);
    if (!ok(check)) {
      check.message = accepted() + " nonlinear path segment failed SO(3) chart guard: " + check.message;
    }
    return check;
  };
  return validate_scalar_geometric_path(prepared.scalar_constraint.specification, dq, ddq, dt,
                                        geometric_family_path_options(), evaluator, guard);
}

}  // namespace

Eigen::VectorXd relative_pose_angular_path_support_mask(const RobotModel& robot,
                                                        const std::string& frame_a,
                                                        const std::string& frame_b) {
  const rigid_body::Model& model = robot.model;
  Eigen::VectorXd mask = Eigen::VectorXd::Zero(model.nv);
  // An unknown frame gives a zero mask and no error. prepare_relative_pose_constraint has already
  // refused unknown names by the time it calls this.
  if (!robot.has_frame(frame_a) || !robot.has_frame(frame_b)) return mask;
  const auto frame_a_index = robot.get_frame_id(frame_a);
  const auto frame_b_index = robot.get_frame_id(frame_b);
  if (frame_a_index >= model.frames.size() || frame_b_index >= model.frames.size()) return mask;

  std::vector<unsigned char> in_chain(static_cast<std::size_t>(model.njoints), 0);
  mark_chain(model, model.frames[frame_a_index].parent_joint, in_chain, 1);
  mark_chain(model, model.frames[frame_b_index].parent_joint, in_chain, 2);
  for (std::size_t j = 1; j < in_chain.size() && j < model.joints.size(); ++j) {
    // A joint on both chains carries both frames along and leaves their relative rotation
    // unchanged. With chains 5-3-1 and 4-3-1, joint 5 holds 1, joint 4 holds 2, and joints 3 and 1
    // hold 3 and are skipped.
    if (in_chain[j] != 1 && in_chain[j] != 2) continue;  // on both chains or on neither
    const rigid_body::JointModel& joint = model.joints[j];
    // The mask is indexed by velocity coordinate, not by joint: a joint with idx_v 6 and nv 3 sets
    // entries 6, 7 and 8.
    for (int i = joint.idx_v; i < joint.idx_v + joint.nv; ++i) {
      if (i >= 0 && i < model.nv) mask[i] = 1.0;
    }
  }
  return mask;
}

PreparationResult<PreparedRelativePoseConstraint> prepare_relative_pose_constraint(
    const RelativePoseAccelerationConstraint& constraint, const RobotModel& model, double dt,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper) {
  if (constraint.source_id.empty()) {
    return failed(SolverStatus::INVALID_INPUT,
                  "relative pose constraint source_id must not be empty");
  }
  const RelativePoseConstraintDefinition& definition = constraint.definition;
  const auto r = [&] { return relative_pose_label(constraint.source_id); };
  if (definition.frame_a.empty() || definition.frame_b.empty()) {
    return failed(SolverStatus::INVALID_INPUT, r() + " frame_a and frame_b must not be empty");
  }
  if (definition.frame_a == definition.frame_b) {
    return failed(SolverStatus::INVALID_INPUT, r() + " frame_a and frame_b must be distinct");
  }
  if (!model.has_frame(definition.frame_a) || !model.has_frame(definition.frame_b)) {
    return failed(SolverStatus::INVALID_INPUT, r() + " frame_a and frame_b must identify robot frames");
  }
  const PoseVector lo = definition.lower_bounds;
  const PoseVector hi = definition.upper_bounds;
  // Bounds are checked on all six axes, so an axis the mask leaves out still needs finite, ordered
  // bounds. The policy check below likewise covers six entries.
  if (!lo.allFinite() || !hi.allFinite()) {
    return failed(SolverStatus::NON_FINITE_INPUT, r() + " bounds must contain only finite values");
  }
  if ((lo.array() > hi.array()).any()) {
    return failed(SolverStatus::INVALID_INPUT, r() + " lower bounds exceed upper bounds");
  }
  const PoseVector mask = definition.axis_mask;
  AxisSelection axes =
      validate_geometric_constraint_axis_mask(kRelativePoseLabel, constraint.source_id, mask, 6);
  if (axes.status != static_cast<int>(SolverStatus::SUCCESS)) {
    return failed(axes.status, std::move(axes.message));
  }
  ScalarGeometricConstraintResult check =
      validate_geometric_constraint_policy(kRelativePoseLabel, constraint.source_id,
                                           constraint.policy, 6);
  if (!ok(check)) return failed(check.status, std::move(check.message));
  // Axes 0 to 2 are the translation, 3 to 5 the rotation log. A mask of (1, 0, 0, 0, 0, 1) selects
  // axes 0 and 5 and so needs the full pose evaluation.
  const bool angular = std::any_of(axes.axes.begin(), axes.axes.end(), [](int k) { return k > 2; });
  const int nv = model.nv();

  GeometricCoordinateDifferential differential;
  Eigen::VectorXd support_mask;
  // std::domain_error derives from std::exception, so its handler must come first; in the other
  // order a rotation near pi would be reported as a numerical error instead of an invalid input.
  try {
    if (angular) {
      differential =
          evaluate_relative_pose_differential(model, definition.frame_a, definition.frame_b);
      support_mask =
          relative_pose_angular_path_support_mask(model, definition.frame_a, definition.frame_b);
    } else {
      differential = promote_translation_to_pose_differential(
          evaluate_relative_pose_translation_differential(model, definition.frame_a,
                                                          definition.frame_b),
          nv);
      support_mask = Eigen::VectorXd::Zero(nv);
    }
  } catch (const std::domain_error& e) {
    return failed(SolverStatus::INVALID_INPUT,
                  r() + " is inside the SO(3) near-pi chart guard: " + e.what());
  } catch (const std::exception& e) {
    return failed(SolverStatus::NUMERICAL_ERROR, r() + " evaluation failed: " + e.what());
  }
  const GeometricCoordinateDifferential& d = differential;
  // Six rows are required even when translation alone is active, because the axis numbers index
  // value, rate, drift and Jacobian directly.
  if (d.value.size() != 6 || d.rate.size() != 6 || d.drift.size() != 6 || d.jacobian.rows() != 6 ||
      d.jacobian.cols() != nv || !d.value.allFinite() || !d.rate.allFinite() ||
      !d.jacobian.allFinite() || !d.drift.allFinite()) {
    return failed(SolverStatus::NUMERICAL_ERROR, r() + " differential was non-finite or inconsistent");
  }

  // differential is moved from here, so d must not be read afterwards. axes.axes is copied because
  // active_axes is filled from it below. The ddq passed is zero, as no joint acceleration has been
  // chosen yet.
  PreparationResult<PreparedScalarGeometricConstraint> scalar = prepare_scalar_geometric_constraint(
      ScalarGeometricConstraintSpecification{kRelativePoseLabel, constraint.source_id, 6, axes.axes,
                                             lo, hi, constraint.policy},
      differential_to_scalar_geometric(std::move(differential), Eigen::VectorXd::Zero(nv)), dt,
      nv, lower, upper);
  if (scalar.status != static_cast<int>(SolverStatus::SUCCESS)) {
    return failed(scalar.status, std::move(scalar.message));
  }

  // The record is created after the last check that can refuse the constraint, so none of the
  // early returns has a half-filled one to discard.
  PreparationResult<PreparedRelativePoseConstraint> out;
  PreparedRelativePoseConstraint& prepared = out.prepared.emplace();
  prepared.source_id = constraint.source_id;
  prepared.frame_a = definition.frame_a;
  prepared.frame_b = definition.frame_b;
  prepared.lower_bounds = lo;
  prepared.upper_bounds = hi;
  prepared.axis_mask = mask;
  prepared.policy = constraint.policy;
  prepared.active_axes.assign(axes.axes.begin(), axes.axes.end());
  prepared.angular_axes_active = angular;
  prepared.angular_path_support_mask = std::move(support_mask);
  prepared.scalar_constraint = std::move(*scalar.prepared);
  return out;
}

ScalarGeometricConstraintResult validate_relative_pose_constraint_acceptance(
    const PreparedRelativePoseConstraint& prepared, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq, double dt,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    std::optional<rigid_body::Data>* kept_workspace) {
  // The linearized check comes first: it needs just the prepared rows and ddq, so a step that
  // breaks them is refused before any workspace is made or kinematics evaluated.
  ScalarGeometricConstraintResult check =
      validate_scalar_geometric_linearized_acceptance(prepared.scalar_constraint, ddq, dt);
  if (!ok(check)) return check;
  const ScalarGeometricConstraintSpecification& specification =
      prepared.scalar_constraint.specification;
  std::optional<rigid_body::Data> own;
  // Refers to the caller's workspace or to the local one, which lives until the function returns
  // and so outlasts the lambda below. It must not be dereferenced before acceptance_workspace has
  // reported success.
  std::optional<rigid_body::Data>& workspace = kept_workspace != nullptr ? *kept_workspace : own;
  check = acceptance_workspace(specification, model, kept_workspace != nullptr, workspace);
  if (!ok(check)) return check;
  check = validate_nonlinear_path(prepared, model, *workspace, q, dq, ddq, dt);
  if (!ok(check)) return check;
  // Evaluates the predicted next state in the workspace the path check used, overwriting its
  // contents. The same ddq is used, so the differential's acceleration belongs to the step being
  // accepted.
  return validate_predicted_next_state_support(
      specification, model, q, dq, ddq, dt, lower, upper, true,
      [&](const Eigen::VectorXd& q_next, const Eigen::VectorXd& v_next) {
        return differential_to_scalar_geometric(
            relative_pose_at_state(prepared, model, *workspace, q_next, v_next), ddq);
      });
}

RowPathExcess measure_relative_pose_path_excess(const PreparedRelativePoseConstraint& prepared,
                                                const RobotModel& model, const Eigen::VectorXd& q,
                                                const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq,
                                                double dt) {
  // Uses a workspace of its own on each call, so a caller's kept workspace is left untouched.
  // Evaluation goes through relative_pose_at_state, so it measures the same coordinates that
  // acceptance checks.
  rigid_body::Data workspace(model.model);
  return measure_scalar_geometric_path_excess(
      prepared.scalar_constraint.specification, model, q, dq, ddq, dt,
      [&](const Eigen::VectorXd& q_s, const Eigen::VectorXd& velocity,
          ScalarGeometricCoordinateSample* sample) {
        fill_coordinate_sample(relative_pose_at_state(prepared, model, workspace, q_s, velocity),
                               ddq, sample);
      });
}

}  // namespace soravel::detail
