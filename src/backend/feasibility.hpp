// Phase I certifier with access to its Farkas certificate.
#pragma once

#include <Eigen/Core>

#include <vector>

#include "soravel/solver_records.hpp"

namespace soravel::detail {

// Non-negative weights on normalised rows (side * C_k / |C_k| <= bound_k / |C_k|, where the
// bound is upper_k on side +1 and -lower_k on side -1) that cancel in x, sum to 1 and combine the
// bounds to a negative number.
struct FarkasCertificate {
  std::vector<Eigen::Index> rows;
  std::vector<int> sides;
  Eigen::VectorXd weights;
  // The x of the search's optimum: no point has a smaller largest violation of the normalised
  // rows. Empty when the verdict came without a search (a zero row).
  Eigen::VectorXd least_violating;
};

// As certify_hard_constraint_feasibility; on verdict 1 from the search, certificate (may be null)
// receives the certificate that was checked and the least-violating point. accept_fewer_rows
// also checks a certificate on fewer than n + 1 binding rows (an optimum that is not a vertex),
// which the plain certifier leaves without a verdict. A caller that needs only whether the rows
// admit a point passes prove_infeasible false: an optimum that shows none then returns 2 at once,
// without checking the certificate for 1.
int certify_hard_constraint_feasibility(const Eigen::Ref<const Eigen::MatrixXd>& C,
                                        const Eigen::Ref<const Eigen::VectorXd>& lower,
                                        const Eigen::Ref<const Eigen::VectorXd>& upper,
                                        const PrioritizedSolveOptions& options, Eigen::VectorXd& x,
                                        FarkasCertificate* certificate,
                                        bool accept_fewer_rows = false,
                                        bool prove_infeasible = true);

// max_hard_row_violation over rows given as views (the first rows of a kept stack).
double max_hard_row_violation(const Eigen::Ref<const Eigen::MatrixXd>& A,
                              const Eigen::Ref<const Eigen::VectorXd>& lower,
                              const Eigen::Ref<const Eigen::VectorXd>& upper,
                              const Eigen::VectorXd& x);

// After certify_hard_constraint_feasibility on these rows returned 1 on this thread: whether its
// certificate also shows that no finite x meets every row as a solver checks it, y = C x in
// double, then lo - tol <= y <= hi + tol. The certificate's rows weighted and summed bound R x
// from above, the unit rows of C (one entry +-1, the rest zero) bound each x_j, and the bounds
// cannot meet, the roundings of both checks and of this one counted. False where that is not
// shown (a verdict that came without a search, a variable no unit row bounds).
bool last_certificate_excludes_rows(const Eigen::MatrixXd& C, const Eigen::VectorXd& lo,
                                    const Eigen::VectorXd& hi, double tol);

// The rows of C (with their sides: +1 upper, -1 lower) of the certificate the thread's last
// certify_hard_constraint_feasibility accepted (see last_certificate_excludes_rows); empty
// where it accepted none.
void last_certificate_rows(std::vector<Eigen::Index>& rows, std::vector<int>& sides);

// The rows of C (with their sides: +1 upper, -1 lower) that bound the optimum of the thread's
// last certify_hard_constraint_feasibility, where that search ended at an optimum that leaves the
// rows (no point); empty otherwise.
void last_optimum_rows(std::vector<Eigen::Index>& rows, std::vector<int>& sides);

// Whether certify_hard_constraint_feasibility(C, lower, upper, options, ...) cannot return 0 (a
// point): weights on the given rows (at most one more than the variables; sides as above) that
// cancel on the variables show that no finite x meets every row to within the search's
// acceptance (100 times its tolerance at unit row norm), and rest fails the search's quick
// test. Where rows near the optimum of a like search are given, a search that finds no point
// need not run.
bool rows_exclude_search_point(const Eigen::Ref<const Eigen::MatrixXd>& C,
                               const Eigen::Ref<const Eigen::VectorXd>& lower,
                               const Eigen::Ref<const Eigen::VectorXd>& upper,
                               const PrioritizedSolveOptions& options,
                               const std::vector<Eigen::Index>& rows,
                               const std::vector<int>& sides);

// Every buffer a search on this many variables and up to this many rows can use, so that a
// later search within that size allocates nothing.
void reserve_hard_constraint_feasibility(Eigen::Index variables, Eigen::Index rows);

}  // namespace soravel::detail
