// Steps every scalar geometric family (tight point, fixed frame pose, relative pose) takes the
// same way: its status helpers, and the checks of an accepted step that evaluate the robot away
// from the current state (the workspace they share and the braking support at the predicted next
// state).
#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "detail/constraints/scalar_geometric_constraint.hpp"
#include "soravel/model.hpp"
#include "soravel/rigid_body/model.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {

// Brought into each family's file by using-declarations, beside its own helpers.
namespace geometric_steps {

inline ScalarGeometricConstraintResult result(SolverStatus status, std::string message) {
  return {static_cast<int>(status), std::move(message)};
}

inline bool ok(const ScalarGeometricConstraintResult& r) {
  return r.status == static_cast<int>(SolverStatus::SUCCESS);
}

// Acceptance tolerance of a value against a bound.
inline double tol(double bound, double value) {
  return std::max((std::max(std::abs(bound), std::abs(value)) + 1.0) * 1e-12, 1e-8);
}

// A failed preparation, returned as the PreparationResult of whichever family returns it.
struct PreparationFailure {
  int status = 0;
  std::string message;

  template <typename T>
  operator PreparationResult<T>() && {
    PreparationResult<T> out;
    out.status = status;
    out.message = std::move(message);
    return out;
  }
};

inline PreparationFailure failed(int status, std::string message) {
  return {status, std::move(message)};
}

inline PreparationFailure failed(SolverStatus status, std::string message) {
  return failed(static_cast<int>(status), std::move(message));
}

}  // namespace geometric_steps

// q (+) displacement into out, as RobotModel::integrate(q, displacement, 1.0) computes it, without
// allocating once out has nq entries; sizes that do not fit raise the model's own exception.
void integrate_displacement(const RobotModel& model, const Eigen::VectorXd& q,
                            const Eigen::VectorXd& displacement, Eigen::VectorXd& out);

// A workspace of the model kept by the caller across checks: made when absent or not made for
// the model's sizes. Every check recomputes what it reads, so nothing carries over.
inline rigid_body::Data& reusable_workspace(const RobotModel& model,
                                            std::optional<rigid_body::Data>& workspace) {
  const rigid_body::Model& m = model.model;
  if (!workspace || workspace->oMi.size() != static_cast<std::size_t>(m.njoints) ||
      workspace->oMf.size() != static_cast<std::size_t>(m.nframes) || workspace->J.cols() != m.nv) {
    workspace.emplace(m);
  }
  return *workspace;
}

// The one workspace of an acceptance check (each evaluation recomputes it from its own state):
// the caller's, made ready for the model, when `kept`, else a fresh one. A failure is the
// accepted constraint's NUMERICAL_ERROR.
inline ScalarGeometricConstraintResult acceptance_workspace(
    const ScalarGeometricConstraintSpecification& specification, const RobotModel& model, bool kept,
    std::optional<rigid_body::Data>& workspace) {
  try {
    if (kept) {
      reusable_workspace(model, workspace);
    } else {
      workspace.emplace(model.model);
    }
  } catch (const std::exception& e) {
    return geometric_steps::result(SolverStatus::NUMERICAL_ERROR,
                                   format_accepted_constraint_label(specification) +
                                       " nonlinear path evaluation failed: " + e.what());
  }
  return {};
}

// One point of an accepted step's nonlinear path: q (+) displacement into q_s (its storage kept),
// then fill(q_s) writes the family's coordinates there. A failure is a NUMERICAL_ERROR after
// accepted(), the accepted constraint's label; with so3_chart a std::domain_error of the
// evaluation is named as the SO(3) near-pi chart guard.
template <typename Accepted, typename Fill>
ScalarGeometricConstraintResult evaluate_path_point(const RobotModel& model,
                                                    const Eigen::VectorXd& q,
                                                    const Eigen::VectorXd& displacement,
                                                    Eigen::VectorXd& q_s, bool so3_chart,
                                                    const Accepted& accepted, const Fill& fill) {
  using geometric_steps::result;
  try {
    integrate_displacement(model, q, displacement, q_s);
  } catch (const std::exception& e) {
    return result(SolverStatus::NUMERICAL_ERROR,
                  accepted() + " nonlinear path integration failed: " + e.what());
  }
  try {
    fill(q_s);
  } catch (const std::domain_error& e) {
    return result(SolverStatus::NUMERICAL_ERROR,
                  accepted() +
                      (so3_chart ? " nonlinear path entered the SO(3) near-pi chart guard: "
                                 : " nonlinear path evaluation failed: ") +
                      e.what());
  } catch (const std::exception& e) {
    return result(SolverStatus::NUMERICAL_ERROR,
                  accepted() + " nonlinear path evaluation failed: " + e.what());
  }
  return {};
}

// Braking support within the joint box [lower, upper] at the state the accepted step predicts,
// q (+) (dt dq + dt^2/2 ddq) and dq + dt ddq, where next(q_next, v_next) gives the family's
// ScalarGeometricDifferential. Every failure is a NUMERICAL_ERROR after the accepted
// constraint's label; with so3_chart a std::domain_error of the evaluation is named as the SO(3)
// near-pi chart guard. The step and the next state are written into the caller's storage; next
// may return a reference to a differential it keeps.
template <typename NextDifferential>
ScalarGeometricConstraintResult validate_predicted_next_state_support(
    const ScalarGeometricConstraintSpecification& specification, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq, double dt,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper, bool so3_chart,
    const NextDifferential& next, Eigen::VectorXd& step, Eigen::VectorXd& q_next,
    Eigen::VectorXd& v_next) {
  using geometric_steps::result;
  const auto accepted = [&] { return format_accepted_constraint_label(specification); };
  try {
    step = dt * dq + (0.5 * dt * dt) * ddq;
    integrate_displacement(model, q, step, q_next);
    v_next = dq + dt * ddq;
  } catch (const std::exception& e) {
    return result(SolverStatus::NUMERICAL_ERROR,
                  accepted() + " predicted support integration failed: " + e.what());
  }
  ScalarGeometricConstraintResult check;
  try {
    check = validate_scalar_geometric_joint_box_support(specification, next(q_next, v_next), lower,
                                                        upper, "predicted next-state");
  } catch (const std::domain_error& e) {
    return result(SolverStatus::NUMERICAL_ERROR,
                  accepted() +
                      (so3_chart ? " predicted next-state entered the SO(3) near-pi chart guard: "
                                 : " predicted support evaluation failed: ") +
                      e.what());
  } catch (const std::exception& e) {
    return result(SolverStatus::NUMERICAL_ERROR,
                  accepted() + " predicted support evaluation failed: " + e.what());
  }
  if (!geometric_steps::ok(check)) {
    ScalarGeometricConstraintResult failed = result(SolverStatus::NUMERICAL_ERROR, std::move(check.message));
    failed.lacks_braking_support = check.lacks_braking_support;
    return failed;
  }
  return {};
}

// The same with the step and the next state in storage of its own.
template <typename NextDifferential>
ScalarGeometricConstraintResult validate_predicted_next_state_support(
    const ScalarGeometricConstraintSpecification& specification, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq, double dt,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper, bool so3_chart,
    const NextDifferential& next) {
  Eigen::VectorXd step, q_next, v_next;
  return validate_predicted_next_state_support(specification, model, q, dq, ddq, dt, lower, upper,
                                               so3_chart, next, step, q_next, v_next);
}

}  // namespace soravel::detail
