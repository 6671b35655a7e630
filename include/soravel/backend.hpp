// Prioritized solver backend: least-squares kernels, bound tests and the Phase I certifier.
// None of these routines throws for bad input; only memory exhaustion escapes.
#pragma once

#include <Eigen/Core>

#include <vector>

#include "soravel/solver_records.hpp"

namespace soravel {

// Damped least-squares inverse J# (n x m) of J (m x n). sr_tolerance is the singularity threshold,
// sr_damping the selective damping gain. condition_number_out (may be null) receives the condition
// number of J. robust adds the singular-value shortcuts, an accuracy check and an SVD fallback.
Eigen::MatrixXd damped_least_squares_solve(const Eigen::MatrixXd& J, double sr_tolerance,
                                           double sr_damping, double* condition_number_out,
                                           bool robust);

// Form on a projected Jacobian M = J N: returns M# at the velocity level, N M# (robust) otherwise.
Eigen::MatrixXd damped_least_squares_solve(const Eigen::MatrixXd& J, const Eigen::MatrixXd& N,
                                           bool velocity_level, double sr_tolerance,
                                           double sr_damping, double* condition_number_out);

// Moore-Penrose pseudo-inverse through a complete orthogonal decomposition with the given rank
// threshold (relative to the largest pivot).
Eigen::MatrixXd cod_pseudo_inverse(const Eigen::MatrixXd& M, double threshold);

template <typename Derived>
Eigen::MatrixXd cod_pseudo_inverse(const Eigen::MatrixBase<Derived>& M, double threshold) {
  return cod_pseudo_inverse(Eigen::MatrixXd(M), threshold);
}

// Strict bound tests; a comparison with NaN never counts as a violation.
bool exceeds_upper_bounds(const Eigen::VectorXd& values, const Eigen::VectorXd& upper, double eps);
bool any_row_below_lower(const Eigen::MatrixXd& C, const Eigen::VectorXd& x,
                         const Eigen::VectorXd& lower, double eps);
bool any_row_above_upper(const Eigen::MatrixXd& C, const Eigen::VectorXd& x,
                         const Eigen::VectorXd& upper, double eps);

// Largest amount by which x leaves any row of lower <= A x <= upper; 0 inside or without rows.
// NaN differences are skipped.
double max_hard_row_violation(const Eigen::MatrixXd& A, const Eigen::VectorXd& lower,
                              const Eigen::VectorXd& upper, const Eigen::VectorXd& x);

// Phase I: decides whether lower <= C x <= upper has a solution. Returns 0 (feasible, x holds a
// point), 1 (certified infeasible) or 2 (no verdict). Reads only options.solver_tolerance.
int certify_hard_constraint_feasibility(const Eigen::MatrixXd& C, const Eigen::VectorXd& lower,
                                        const Eigen::VectorXd& upper,
                                        const PrioritizedSolveOptions& options, Eigen::VectorXd& x);

// Prioritized least-squares solve: meets the objective levels (J_i x = goal_i, or goal_i - bias_i
// at the acceleration level) in priority order without leaving lower <= C x <= upper.
// affine_biases may be empty at the velocity level; objective_configs may be shorter than the
// levels (missing levels are SCALE without fallback); softening_factors may be null.
SolverResult computeMultiObjectiveVelocitySolutionEigen(
    const std::vector<Eigen::VectorXd>& goals, const std::vector<Eigen::VectorXd>& affine_biases,
    const std::vector<Eigen::MatrixXd>& jacobians, const Eigen::MatrixXd& C,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    const PrioritizedSolveOptions& options,
    const std::vector<ObjectiveSolveConfig>& objective_configs,
    const Eigen::VectorXd* softening_factors, const PrioritizedSolveProfile& profile);

// Acceleration-level entry: scales every hard row to unit norm (unless skip_row_normalisation)
// and solves with the acceleration-level profile.
SolverResult normalize_hard_rows_and_solve(const std::vector<Eigen::VectorXd>& goals,
                                           const std::vector<Eigen::VectorXd>& affine_biases,
                                           const std::vector<Eigen::MatrixXd>& jacobians,
                                           const Eigen::MatrixXd& C, const Eigen::VectorXd& lower,
                                           const Eigen::VectorXd& upper,
                                           const PrioritizedSolveOptions& options,
                                           const std::vector<ObjectiveSolveConfig>& objective_configs,
                                           bool skip_row_normalisation, bool skip_phase_one);

// Non-prioritized alternative: one weighted, regularised least-squares objective under the hard
// rows, solved by a primal active-set method. Reports one MIN_ERROR level.
SolverResult computeConstrainedWeightedVelocitySolutionEigen(
    const std::vector<Eigen::VectorXd>& goals, const std::vector<Eigen::MatrixXd>& jacobians,
    const Eigen::MatrixXd& C, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    const std::vector<double>& objective_weights, const PrioritizedSolveOptions& options,
    const std::vector<Eigen::VectorXd>& objective_row_weights = {});

}  // namespace soravel
