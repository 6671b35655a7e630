// AccelerationSolver::solve_with_velocity_collision: a kinematics solver's velocity collision rows
// lifted onto the acceleration step, and the step's samples validated by that solver.
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "acceleration/solve_results.hpp"
#include "soravel/acceleration_solver.hpp"
#include "soravel/kinematics_solver.hpp"

namespace soravel {

namespace {

using Clock = std::chrono::steady_clock;

void copy_validation_counts(AccelerationSolverResult& r, const CollisionSampleValidationResult& v) {
  r.collision_validation_samples = v.samples;
  r.collision_validation_allowed_pairs = v.allowed_pairs;
  r.collision_validation_pairs_checked = v.pairs_checked;
  r.collision_validation_exact_queries = v.exact_queries;
  r.collision_validation_initial_exact_queries = v.initial_exact_queries;
  r.collision_validation_sample_exact_queries = v.sample_exact_queries;
  r.collision_validation_conservative_checks = v.conservative_checks;
  r.collision_validation_conservative_certified_pairs = v.conservative_certified_pairs;
  r.collision_validation_kinematics_updates = v.kinematics_updates;
  r.collision_validation_geometry_updates = v.geometry_updates;
  r.collision_validation_initial_certificate_reused = v.initial_certificate_reused;
}

void clear_validation_counts(AccelerationSolverResult& r) {
  copy_validation_counts(r, CollisionSampleValidationResult{});
}

bool valid_rows(const LinearizedCollisionConstraint& rows, Eigen::Index nv) {
  return rows.C.rows() > 0 && rows.C.cols() == nv && rows.lower.size() == rows.C.rows() &&
         rows.upper.size() == rows.C.rows() && rows.C.allFinite() && rows.lower.allFinite() &&
         rows.upper.allFinite();
}

}  // namespace

AccelerationSolverResult AccelerationSolver::solve_with_velocity_collision(
    KinematicsSolver& collision_solver, const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
    double dt, const AccelerationSolveOptions& options,
    const VelocityCollisionLiftOptions& lift_options) {
  const Clock::time_point t0 = Clock::now();
  // The lift's fields as far as they are set; every failure result carries them.
  AccelerationSolverResult lift;
  const auto stamp = [t0](AccelerationSolverResult r) {
    r.computation_time_ms =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()) /
        1e6;
    return r;
  };
  const auto fail = [&](SolverStatus status, const std::string& message) {
    return stamp(detail::make_failed_acceleration_result(status, message, lift));
  };

  if (lift_options.validation_substeps < 1 ||
      lift_options.validation_substeps > kVelocityCollisionLiftMaxSubsteps) {
    return fail(SolverStatus::INVALID_INPUT,
                "velocity collision lift validation_substeps must be in [1, 1024]");
  }
  if (collision_solver.robot().get() != model.get()) {
    return fail(SolverStatus::INVALID_INPUT,
                "velocity collision lift requires a KinematicsSolver sharing the same RobotModel");
  }
  if (q.size() != model->nq() || dq.size() != model->nv()) {
    return fail(SolverStatus::SHAPE_MISMATCH, "q and dq must match robot nq/nv");
  }
  if (!q.allFinite() || !dq.allFinite() || !std::isfinite(dt)) {
    return fail(SolverStatus::NON_FINITE_INPUT, "q, dq, and dt must be finite");
  }
  if (dt <= 0.0) return fail(SolverStatus::INVALID_INPUT, "dt must be positive");
  if (collision_solver.get_collision_min_distance() < 0.0) {
    return fail(SolverStatus::INVALID_INPUT,
                "velocity collision lift requires a configured collision constraint");
  }
  lift.velocity_collision_lift_applied = true;

  try {
    model->update_kinematics(q, dq);
  } catch (const std::exception& e) {
    return fail(SolverStatus::NUMERICAL_ERROR,
                std::string("velocity collision lift kinematics update failed: ") + e.what());
  }
  std::optional<LinearizedCollisionConstraint> linearized;
  try {
    linearized = collision_solver.linearize_collision_velocity_constraint(dt);
  } catch (const std::invalid_argument& e) {
    return fail(SolverStatus::INVALID_INPUT,
                std::string("velocity collision lift row construction failed: ") + e.what());
  } catch (const std::exception& e) {
    return fail(SolverStatus::NUMERICAL_ERROR,
                std::string("velocity collision lift row construction failed: ") + e.what());
  }
  lift.collision_lift_pairs_considered = collision_solver.collision_pairs_considered;
  lift.collision_lift_row_exact_queries = collision_solver.collision_exact_distance_queries;

  AccelerationSolveOptions lifted = options;
  if (linearized) {
    if (!valid_rows(*linearized, model->nv())) {
      return fail(SolverStatus::NUMERICAL_ERROR,
                  "velocity collision lift row construction returned invalid rows");
    }
    // One frozen next-velocity record: lower <= C (dq + dt ddq) <= upper, the rows as the
    // kinematics solver built them. Rows for a velocity kept over dt, applied to the next velocity
    // alone, leave the step's end up to dt^2 ddq / 2 short of what they allow, so the record also
    // bounds the step's mean velocity dq + dt ddq / 2 (whose dt multiple is the displacement),
    // written on the next velocity: C (dq + dt ddq / 2) = (C / 2)(dq + dt ddq) + dt (C dq / 2dt).
    const Eigen::Index r = linearized->C.rows();
    FrozenNextVelocityConstraint block;
    block.source_id = "velocity_collision_lift";
    block.coefficient_matrix.resize(2 * r, linearized->C.cols());
    block.coefficient_matrix.topRows(r) = linearized->C;
    block.coefficient_matrix.bottomRows(r) = 0.5 * linearized->C;
    block.affine_bias.resize(2 * r);
    block.affine_bias.head(r).setZero();
    block.affine_bias.tail(r).noalias() = linearized->C * dq;
    block.affine_bias.tail(r) /= 2.0 * dt;
    block.lower_bounds.resize(2 * r);
    block.lower_bounds << linearized->lower, linearized->lower;
    block.upper_bounds.resize(2 * r);
    block.upper_bounds << linearized->upper, linearized->upper;
    lifted.frozen_next_velocity_constraints.push_back(std::move(block));
    lift.collision_lift_row_pairs = static_cast<std::uint64_t>(r);
  }

  AccelerationSolverResult solved = solve(q, dq, dt, lifted);
  const auto carry_lift_counts = [&lift](AccelerationSolverResult& r) {
    r.velocity_collision_lift_applied = true;
    r.collision_lift_pairs_considered = lift.collision_lift_pairs_considered;
    r.collision_lift_row_pairs = lift.collision_lift_row_pairs;
    r.collision_lift_row_exact_queries = lift.collision_lift_row_exact_queries;
  };
  if (solved.status != SolverStatus::SUCCESS) {
    carry_lift_counts(solved);
    solved.collision_endpoint_validated = false;
    solved.collision_step_certified = false;
    clear_validation_counts(solved);
    return stamp(std::move(solved));
  }

  const int n = lift_options.validation_substeps;
  const Eigen::VectorXd& ddq = solved.joint_accelerations;
  std::vector<Eigen::VectorXd> samples;
  samples.reserve(static_cast<std::size_t>(n));
  for (int k = 1; k <= n; ++k) {
    const double t = (static_cast<double>(k) * dt) / static_cast<double>(n);
    const Eigen::VectorXd v = t * dq + (0.5 * t * t) * ddq;
    Eigen::VectorXd sample;
    try {
      sample = model->integrate(q, v, 1.0);
    } catch (const std::exception& e) {
      lift.collision_validation_samples = static_cast<std::uint64_t>(k);
      return fail(SolverStatus::NUMERICAL_ERROR,
                  std::string("velocity collision lift sample integration failed: ") + e.what());
    }
    if (!sample.allFinite()) {
      lift.collision_validation_samples = static_cast<std::uint64_t>(k);
      return fail(SolverStatus::NUMERICAL_ERROR,
                  "velocity collision lift generated a non-finite sample");
    }
    samples.push_back(std::move(sample));
  }

  const CollisionSampleValidationResult validation =
      collision_solver.validate_collision_samples(q, samples);
  copy_validation_counts(lift, validation);
  if (validation.status != SolverStatus::SUCCESS || !validation.valid) {
    lift.collision_endpoint_validated = false;
    // A refusal is never reported as a success, whatever the validation's status says.
    const SolverStatus status = validation.status != SolverStatus::SUCCESS
                                    ? validation.status
                                    : SolverStatus::NUMERICAL_ERROR;
    return fail(status, validation.message.empty() ? "collision sample validation failed"
                                                   : validation.message);
  }
  carry_lift_counts(solved);
  copy_validation_counts(solved, validation);
  solved.collision_endpoint_validated = true;
  solved.collision_step_certified = false;
  return stamp(std::move(solved));
}

}  // namespace soravel
