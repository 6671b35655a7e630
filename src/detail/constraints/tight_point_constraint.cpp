/*
 * Holds the origin of a robot frame within position_epsilon of a target point along the selected
 * axes. Preparation validates the definition, reads the frame's kinematics at the model's stored
 * state and hands value, rate, Jacobian and drift to the shared scalar geometric code, with bounds
 * of plus and minus epsilon. Once an acceleration is known, acceptance tests it against the
 * linearized rows, then along the path of the step, then at the predicted next state. All of these
 * stages compute the coordinates through fill_sample, so preparation and checks share one formula.
 * The nonlinear checks overwrite a rigid-body workspace at each evaluation, so a result must be
 * used before the next one.
 */
#include "detail/constraints/tight_point_constraint.hpp"

#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "detail/constraints/fixed_frame_pose_constraint.hpp"
#include "detail/constraints/scalar_geometric_steps.hpp"
#include "soravel/rigid_body/model.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {

namespace {

using geometric_steps::failed;
using geometric_steps::ok;
using geometric_steps::result;

std::string tight_point_label(const std::string& source_id) {
  return std::string(kTightPointLabel) + " '" + source_id + "'";
}

// Throws instead of returning a status, and runs before the Eigen products, whose own size checks
// are assertions that release builds usually drop.
void require_fit(const FrameKinematicDifferential& frame, const Eigen::VectorXd& v,
                 const Eigen::VectorXd& a) {
  if (frame.jacobian.rows() != 6 || frame.jacobian.cols() != v.size() || a.size() != v.size()) {
    throw std::invalid_argument("tight point differential dimensions are inconsistent");
  }
}

// Value is position minus target, rate is J * v and acceleration is J * a plus the bias, each from
// the three translational rows. A frame at x = 1.002 with a target at x = 1 has the value 0.002 on
// that axis.
void fill_sample(const TightPointAccelerationConstraint& constraint,
                 const FrameKinematicDifferential& frame, const Eigen::VectorXd& v,
                 const Eigen::VectorXd& a, ScalarGeometricCoordinateSample* sample) {
  require_fit(frame, v, a);
  const Eigen::Vector3d target = constraint.definition.target_point;
  sample->values = frame.placement.translation() - target;
  sample->rates.noalias() = frame.jacobian.topRows(3) * v;
  // The bias is assigned first because the next statement adds to it; in the other order the
  // product would be lost.
  sample->accelerations = frame.jacobian_bias.head<3>();
  sample->accelerations.noalias() += frame.jacobian.topRows(3) * a;
  // A point has no rotation, so one left in a reused sample must not survive.
  sample->rotation.reset();
}

}  // namespace

ScalarGeometricCoordinateSample tight_point_coordinate_sample(
    const TightPointAccelerationConstraint& constraint, const FrameKinematicDifferential& frame,
    const Eigen::VectorXd& v, const Eigen::VectorXd& a) {
  ScalarGeometricCoordinateSample sample;
  sample.rates.resize(3);
  fill_sample(constraint, frame, v, a, &sample);
  return sample;
}

// Keeps jacobian and drift apart so that a solver can treat the acceleration as jacobian * ddq +
// drift. The acceleration field is that sum for the given a, and equals the drift when a is zero.
ScalarGeometricDifferential tight_point_differential(
    const TightPointAccelerationConstraint& constraint, const FrameKinematicDifferential& frame,
    const Eigen::VectorXd& v, const Eigen::VectorXd& a) {
  // Comes first because it checks the dimensions, so the rows read below are known to exist.
  ScalarGeometricCoordinateSample sample = tight_point_coordinate_sample(constraint, frame, v, a);
  ScalarGeometricDifferential out;
  out.jacobian = frame.jacobian.topRows(3);
  out.drift = frame.jacobian_bias.head<3>();
  out.value = std::move(sample.values);
  out.rate = std::move(sample.rates);
  out.acceleration = std::move(sample.accelerations);
  return out;
}

// The source_id is tested first because later messages quote it. Checks stop at the first failure,
// and the policy check supplies the final result.
ScalarGeometricConstraintResult validate_tight_point_constraint(
    const TightPointAccelerationConstraint& constraint, const RobotModel& model) {
  if (constraint.source_id.empty()) {
    return result(SolverStatus::INVALID_INPUT, "tight point constraint source_id must not be empty");
  }
  const TightPointConstraintDefinition& definition = constraint.definition;
  const auto l = [&] { return tight_point_label(constraint.source_id); };
  if (definition.frame_name.empty() || !model.has_frame(definition.frame_name)) {
    return result(SolverStatus::INVALID_INPUT, l() + " frame_name must identify a robot frame");
  }
  // Has to come before the sign test: a NaN epsilon compares false with <= 0 and would get past
  // it.
  if (!definition.target_point.allFinite() || !std::isfinite(definition.position_epsilon)) {
    return result(SolverStatus::NON_FINITE_INPUT, l() + " definition must contain only finite values");
  }
  if (definition.position_epsilon <= 0.0) {
    return result(SolverStatus::INVALID_INPUT, l() + " position_epsilon must be greater than zero");
  }
  AxisSelection axes = validate_geometric_constraint_axis_mask(kTightPointLabel, constraint.source_id,
                                                               definition.axis_mask, 3);
  if (axes.status != static_cast<int>(SolverStatus::SUCCESS)) {
    return {axes.status, std::move(axes.message)};
  }
  return validate_geometric_constraint_policy(kTightPointLabel, constraint.source_id,
                                              constraint.policy, 3);
}

// The returned evaluator holds references to constraint, model, q, ddq and workspace, so all of
// them must outlive it. Only the configuration buffer q_s belongs to it, sized once and reused
// between calls, which is why the lambda is mutable.
PathPointEvaluator make_tight_point_path_point(const TightPointAccelerationConstraint& constraint,
                                               const RobotModel& model, const Eigen::VectorXd& q,
                                               const Eigen::VectorXd& ddq,
                                               rigid_body::Data& workspace) {
  return [&constraint, &model, &q, &ddq, &workspace, q_s = Eigen::VectorXd(model.nq())](
             const ScalarGeometricPathPoint& point, ScalarGeometricCoordinateSample* sample) mutable {
    const auto accepted = [&] { return "accepted " + tight_point_label(constraint.source_id); };
    return evaluate_path_point(model, q, point.displacement, q_s, false, accepted,
                               [&](const Eigen::VectorXd& at) {
                                 // The velocity is that of the path point, but ddq is the same at
                                 // each point: the step is taken as one of constant joint
                                 // acceleration.
                                 fill_sample(constraint,
                                             evaluate_frame_kinematic_differential_at_state(
                                                 model, workspace, constraint.definition.frame_name,
                                                 at, point.velocity),
                                             point.velocity, ddq, sample);
                               });
  };
}

// Takes position and velocity from the model itself, so the model must already hold the state at
// the start of the step. Failures in its own checks come back as a status with a message.
PreparationResult<PreparedTightPointConstraint> prepare_tight_point_constraint(
    const TightPointAccelerationConstraint& constraint, const RobotModel& model, double dt,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper) {
  ScalarGeometricConstraintResult check = validate_tight_point_constraint(constraint, model);
  if (!ok(check)) return failed(check.status, std::move(check.message));
  const TightPointConstraintDefinition& definition = constraint.definition;
  // Validation has already passed this mask but returns no axes, so the call is repeated to obtain
  // them.
  AxisSelection axes = validate_geometric_constraint_axis_mask(kTightPointLabel, constraint.source_id,
                                                               definition.axis_mask, 3);
  if (axes.status != static_cast<int>(SolverStatus::SUCCESS)) {
    return failed(axes.status, std::move(axes.message));
  }
  const auto l = [&] { return tight_point_label(constraint.source_id); };
  const int nv = model.nv();

  FrameKinematicDifferential frame;
  try {
    frame = evaluate_frame_kinematic_differential(model, definition.frame_name);
  } catch (const std::exception& e) {
    return failed(SolverStatus::NUMERICAL_ERROR, l() + " evaluation failed: " + e.what());
  }
  // Checking the shape here, and the velocity size below, means require_fit cannot throw from the
  // differential call, which stands outside the try block.
  if (frame.jacobian.rows() != 6 || frame.jacobian.cols() != nv ||
      !frame.placement.translation().allFinite() || !frame.jacobian.allFinite() ||
      !frame.jacobian_bias.allFinite()) {
    return failed(SolverStatus::NUMERICAL_ERROR, l() + " differential was non-finite or inconsistent");
  }
  const Eigen::VectorXd& v = model.get_current_velocity();
  if (v.size() != nv) {
    return failed(SolverStatus::NUMERICAL_ERROR,
                  l() + " evaluation failed: stored joint velocity does not have nv entries");
  }
  // The joint acceleration is still unknown at this point, so zero is passed and the acceleration
  // field reduces to the drift.
  ScalarGeometricDifferential differential =
      tight_point_differential(constraint, frame, v, Eigen::VectorXd::Zero(nv));
  // The stored velocity was checked only for size, and finite factors can still overflow in the
  // product.
  if (!differential.value.allFinite() || !differential.rate.allFinite()) {
    return failed(SolverStatus::NUMERICAL_ERROR, l() + " state or rate was non-finite");
  }

  // The same bound applies to each axis separately, so the region is a box, not a ball. With e =
  // 0.01 the offset (0.009, 0.009, 0) is within bounds although its length is about 0.0127.
  const double e = definition.position_epsilon;
  PreparationResult<PreparedScalarGeometricConstraint> scalar = prepare_scalar_geometric_constraint(
      ScalarGeometricConstraintSpecification{kTightPointLabel, constraint.source_id, 3, axes.axes,
                                             Eigen::Vector3d::Constant(-e),
                                             Eigen::Vector3d::Constant(e), constraint.policy},
      differential, dt, nv, lower, upper);
  if (scalar.status != static_cast<int>(SolverStatus::SUCCESS)) {
    return failed(scalar.status, std::move(scalar.message));
  }
  PreparationResult<PreparedTightPointConstraint> out;
  PreparedTightPointConstraint& prepared = out.prepared.emplace();
  // The result keeps its own copy of the constraint, so acceptance does not depend on the caller's
  // object staying alive.
  prepared.constraint = constraint;
  prepared.active_axes.assign(axes.axes.begin(), axes.axes.end());
  prepared.scalar_constraint = std::move(*scalar.prepared);
  return out;
}

ScalarGeometricConstraintResult validate_tight_point_constraint_acceptance(
    const PreparedTightPointConstraint& prepared, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq, double dt,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    std::optional<rigid_body::Data>* kept_workspace) {
  // Needs neither the model nor a workspace, so an acceleration that fails here is refused before
  // any kinematics are evaluated.
  ScalarGeometricConstraintResult check =
      validate_scalar_geometric_linearized_acceptance(prepared.scalar_constraint, ddq, dt);
  if (!ok(check)) return check;
  const ScalarGeometricConstraintSpecification& specification =
      prepared.scalar_constraint.specification;
  std::optional<rigid_body::Data> own;
  // With a kept workspace the data stays with the caller after the return; otherwise it lives in
  // own and ends with this call. It may be dereferenced only once acceptance_workspace has
  // succeeded.
  std::optional<rigid_body::Data>& workspace = kept_workspace != nullptr ? *kept_workspace : own;
  check = acceptance_workspace(specification, model, kept_workspace != nullptr, workspace);
  if (!ok(check)) return check;
  check = validate_scalar_geometric_path(
      specification, dq, ddq, dt, geometric_family_path_options(),
      make_tight_point_path_point(prepared.constraint, model, q, ddq, *workspace), SegmentGuard());
  if (!ok(check)) return check;
  // Evaluates the coordinates afresh at the predicted position and velocity. This reuses the path
  // check's workspace, whose contents are no longer needed.
  return validate_predicted_next_state_support(
      specification, model, q, dq, ddq, dt, lower, upper, false,
      [&](const Eigen::VectorXd& q_next, const Eigen::VectorXd& v_next) {
        return tight_point_differential(
            prepared.constraint,
            evaluate_frame_kinematic_differential_at_state(
                model, *workspace, prepared.constraint.definition.frame_name, q_next, v_next),
            v_next, ddq);
      });
}

// Returns a measured excess where acceptance returns a status, using the same sample formula, so
// both see the same coordinates. The workspace is local to the call and shared by its evaluations.
RowPathExcess measure_tight_point_path_excess(const PreparedTightPointConstraint& prepared,
                                              const RobotModel& model, const Eigen::VectorXd& q,
                                              const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq,
                                              double dt) {
  rigid_body::Data workspace(model.model);
  return measure_scalar_geometric_path_excess(
      prepared.scalar_constraint.specification, model, q, dq, ddq, dt,
      [&](const Eigen::VectorXd& q_s, const Eigen::VectorXd& velocity,
          ScalarGeometricCoordinateSample* sample) {
        fill_sample(prepared.constraint,
                    evaluate_frame_kinematic_differential_at_state(
                        model, workspace, prepared.constraint.definition.frame_name, q_s, velocity),
                    velocity, ddq, sample);
      });
}

}  // namespace soravel::detail
