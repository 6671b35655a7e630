// Module-level functions: pose_error_norm, the two backend entries and the metric functions.
#include "common.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "soravel/backend.hpp"
#include "soravel/metrics.hpp"

namespace soravel::python {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Takes the Euclidean length of the element-wise difference. For [1, 2] and [4, 6] the squares 9
// and 16 add up to 25, giving 5. Unusable input gives infinity instead of an exception, so a test
// such as error < tolerance fails for it.
double pose_error_norm(const std::vector<double>& current, const std::vector<double>& target) {
  // Two empty vectors have equal sizes, yet they are refused too: their sum would be 0 and read as
  // a perfect match.
  if (current.size() != target.size() || current.empty()) {
    return std::numeric_limits<double>::infinity();
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < current.size(); ++i) {
    const double d = current[i] - target[i];
    sum += d * d;
  }
  return std::sqrt(sum);
}

// The backend counts iterations unsigned: a negative count would turn into billions of passes.
bool make_options(double solver_tolerance, double solver_tight_tolerance, int max_iters,
                  double norm_threshold, int max_zero_scale_iters, double sr_tolerance,
                  double sr_damping, PrioritizedSolveOptions& options, std::string& message) {
  // Both counts are checked before any option is written, so a failed call leaves options
  // untouched. Zero is accepted. When both are negative the message names max_iters. Without this
  // check, -1 cast to 32 unsigned bits would become 4294967295.
  if (max_iters < 0 || max_zero_scale_iters < 0) {
    message = max_iters < 0 ? "max_iters must be >= 0" : "max_zero_scale_iters must be >= 0";
    return false;
  }
  options.solver_tolerance = solver_tolerance;
  options.solver_tight_tolerance = solver_tight_tolerance;
  // The cast keeps the value, since negatives have been turned away above.
  options.max_iters = static_cast<std::uint32_t>(max_iters);
  options.norm_threshold = norm_threshold;
  options.max_zero_scale_iters = static_cast<std::uint32_t>(max_zero_scale_iters);
  options.sr_tolerance = sr_tolerance;
  options.sr_damping = sr_damping;
  return true;
}

// Adapter between the Python call and the prioritized backend solve. It packs the loose numeric
// arguments into one options struct through make_options, then hands over the goals, Jacobians and
// limits unchanged.
SolverResult multi_objective(const std::vector<VectorXd>& goals, const std::vector<MatrixXd>& jacobians,
                             const MatrixXd& C, const VectorXd& lower_limits, const VectorXd& upper_limits,
                             double solver_tolerance, double solver_tight_tolerance, int max_iters,
                             double norm_threshold, int max_zero_scale_iters, double sr_tolerance,
                             double sr_damping) {
  PrioritizedSolveOptions options;
  std::string message;
  if (!make_options(solver_tolerance, solver_tight_tolerance, max_iters, norm_threshold,
                    max_zero_scale_iters, sr_tolerance, sr_damping, options, message)) {
    // A bad count comes back as an INVALID_INPUT result, so Python callers check the status of the
    // same return type here as for a solve and need no separate exception path.
    return make_solver_result(SolverStatus::INVALID_INPUT, message);
  }
  // These three values are fixed and have no Python argument, so each call through this binding
  // solves under the same profile.
  const PrioritizedSolveProfile profile{1, 0.0, false};
  // The empty braces and nullptr fill backend parameters that the Python signature does not offer.
  // They are matched by position, so a change to the backend's parameter list has to be followed
  // here.
  return computeMultiObjectiveVelocitySolutionEigen(goals, {}, jacobians, C, lower_limits, upper_limits,
                                                    options, {}, nullptr, profile);
}

// Shares the option checks with multi_objective but calls the weighted backend, which takes
// objective_weights and no profile. An empty weight list, the Python default, is passed on as it
// is.
SolverResult constrained_weighted(const std::vector<VectorXd>& goals, const std::vector<MatrixXd>& jacobians,
                                  const MatrixXd& C, const VectorXd& lower_limits,
                                  const VectorXd& upper_limits, const std::vector<double>& objective_weights,
                                  double solver_tolerance, double solver_tight_tolerance, int max_iters,
                                  double norm_threshold, int max_zero_scale_iters, double sr_tolerance,
                                  double sr_damping) {
  PrioritizedSolveOptions options;
  std::string message;
  if (!make_options(solver_tolerance, solver_tight_tolerance, max_iters, norm_threshold,
                    max_zero_scale_iters, sr_tolerance, sr_damping, options, message)) {
    return make_solver_result(SolverStatus::INVALID_INPUT, message);
  }
  return computeConstrainedWeightedVelocitySolutionEigen(goals, jacobians, C, lower_limits, upper_limits,
                                                         objective_weights, options, {});
}

// The core metrics read q_lower and q_upper at every index of q.
void check_limit_lengths(const VectorXd& q, const VectorXd& q_lower, const VectorXd& q_upper) {
  // Either mismatch is enough to throw, and pybind11 turns invalid_argument into a Python
  // ValueError. With 7 joints, 7 lower limits and 6 upper limits, the message ends in "(got 7, 7
  // and 6)". Three empty vectors agree in length and pass.
  if (q_lower.size() != q.size() || q_upper.size() != q.size()) {
    throw std::invalid_argument("q, q_lower and q_upper must have the same length (got " +
                                std::to_string(q.size()) + ", " + std::to_string(q_lower.size()) + " and " +
                                std::to_string(q_upper.size()) + ")");
  }
}

}  // namespace

// Publishes the pose norm and the two solves. The Python names are those of the backend functions,
// but the calls go through the local wrappers, so the count checks run first.
void bind_module_functions(py::module_& m) {
  m.def("pose_error_norm", &pose_error_norm, py::arg("current"), py::arg("target"),
        "\n          Compute L2 norm between two pose vectors.\n"
        "          Returns inf for invalid inputs.\n          ");
  // The defaults live in this list and not in the C++ wrapper. pybind11 pairs names with
  // parameters by position, so the order has to follow multi_objective exactly; swapping two
  // doubles would compile and mislabel them.
  m.def("computeMultiObjectiveVelocitySolutionEigen", &multi_objective, py::arg("goals"), py::arg("jacobians"),
        py::arg("C"), py::arg("lower_limits"), py::arg("upper_limits"), py::arg("solver_tolerance") = 1e-6,
        py::arg("solver_tight_tolerance") = 1e-10, py::arg("max_iters") = 20, py::arg("norm_threshold") = 1e10,
        py::arg("max_zero_scale_iters") = 2, py::arg("sr_tolerance") = 1e-6, py::arg("sr_damping") = 0.1,
        "\n          Full multi-task velocity IK using Eigen types. Preferred API.\n          ");
  // objective_weights sits before the tolerances, which makes the sixth positional argument a
  // weight list here and solver_tolerance in the function above.
  m.def("computeConstrainedWeightedVelocitySolutionEigen", &constrained_weighted, py::arg("goals"),
        py::arg("jacobians"), py::arg("C"), py::arg("lower_limits"), py::arg("upper_limits"),
        py::arg("objective_weights") = std::vector<double>{}, py::arg("solver_tolerance") = 1e-6,
        py::arg("solver_tight_tolerance") = 1e-10, py::arg("max_iters") = 20, py::arg("norm_threshold") = 1e10,
        py::arg("max_zero_scale_iters") = 2, py::arg("sr_tolerance") = 1e-6, py::arg("sr_damping") = 0.1,
        "\n          Constrained weighted velocity IK. Stacks all objectives with\n"
        "          sqrt(weight) row scaling and solves one hard-constrained MIN_ERROR\n"
        "          objective against C/lower/upper.\n          ");
}

// Publishes the core metrics as module functions. The three that take joint limits run
// check_limit_lengths before the core call and share an epsilon default of 0.04, which should stay
// equal so that the distance and its gradient describe the same function by default.
void bind_metric_functions(py::module_& m) {
  m.def(
      "joint_limit_distance",
      [](const VectorXd& q, const VectorXd& q_lower, const VectorXd& q_upper, double epsilon) {
        // Has to come before the core call, which indexes both limit vectors with the positions of
        // q and would read past the end of a shorter one.
        check_limit_lengths(q, q_lower, q_upper);
        return joint_limit_distance(q, q_lower, q_upper, epsilon);
      },
      py::arg("q"), py::arg("q_lower"), py::arg("q_upper"), py::arg("epsilon") = 0.04,
      "Per-joint and aggregate joint-limit distance metric.");
  m.def(
      "joint_limit_distance_gradient",
      [](const VectorXd& q, const VectorXd& q_lower, const VectorXd& q_upper, double epsilon) {
        // The gradient walks the same three vectors, so it needs the same check as the distance.
        check_limit_lengths(q, q_lower, q_upper);
        return joint_limit_distance_gradient(q, q_lower, q_upper, epsilon);
      },
      py::arg("q"), py::arg("q_lower"), py::arg("q_upper"), py::arg("epsilon") = 0.04,
      "Analytical gradient of joint-limit distance (descent direction).");
  // No limit vectors are involved, so there are no lengths to compare. For a Jacobian with
  // diagonal 2 and 3, J * J^T has diagonal 4 and 9, the determinant is 36 and the result is 6.
  m.def(
      "velocity_manipulability", [](const MatrixXd& jacobian) { return velocity_manipulability(jacobian); },
      py::arg("jacobian"), "Velocity manipulability: sqrt(det(J * J^T)).");
  m.def(
      "singularity_joint_limit_metric",
      [](const VectorXd& q, const MatrixXd& jacobian, const VectorXd& q_lower, const VectorXd& q_upper,
         double epsilon) {
        // The Jacobian stands between q and the limits in the argument list; the check compares
        // just the three joint vectors.
        check_limit_lengths(q, q_lower, q_upper);
        return singularity_joint_limit_metric(q, jacobian, q_lower, q_upper, epsilon);
      },
      py::arg("q"), py::arg("jacobian"), py::arg("q_lower"), py::arg("q_upper"), py::arg("epsilon") = 0.04,
      "Combined singularity + joint-limit metric.");
}

}  // namespace soravel::python
