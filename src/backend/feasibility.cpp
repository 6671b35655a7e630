// Phase I feasibility certifier: answers "feasible" only with a point that satisfies the rows,
// "infeasible" only with a checked Farkas certificate, and "no verdict" otherwise.
#include <Eigen/QR>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "backend/feasibility.hpp"
#include "backend/kernels.hpp"
#include "backend/qr_solve.hpp"
#include "soravel/backend.hpp"

namespace soravel {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

static_assert(std::numeric_limits<long double>::digits == 64,
              "the Phase I certificate needs a 64-bit significand");

constexpr int kFeasible = 0;
constexpr int kInfeasible = 1;
constexpr int kNoVerdict = 2;
constexpr double kMaxFinite = std::numeric_limits<double>::max();
constexpr double kMaxCertificateCondition = 67108864.0;  // 2^26
constexpr double kCertificateEpsilon = 6.938893903907228e-18;  // 2^-57

// The pivoted QR of one matrix shape, kept with that shape so that computing it again allocates
// nothing; the KKT systems also keep their right-hand side, answer and residual.
struct ShapedQr {
  Index rows = 0;
  Index cols = 0;
  MatrixXd matrix;
  detail::ColPivHouseholderQr qr;
  VectorXd rhs, sol, product, scratch, multipliers;
  MatrixXd gram;  // the rows' Gram matrix and its Cholesky factor (rank checks)
  // A KKT system's factorisation stands for the rows of its problem's generation and this
  // working set: a search on the same rows that passes the same set again solves with it.
  long generation = -1;
  std::vector<Index> working;
};

// Shapes met so far by one Phase I problem; a few dozen for the problems of one solver.
class ShapedQrCache {
 public:
  ShapedQr& get(Index rows, Index cols) {
    for (const std::unique_ptr<ShapedQr>& slot : slots_) {
      if (slot->rows == rows && slot->cols == cols) return *slot;
    }
    if (slots_.size() >= kMaxSlots) slots_.clear();
    slots_.push_back(std::make_unique<ShapedQr>());
    ShapedQr& slot = *slots_.back();
    slot.rows = rows;
    slot.cols = cols;
    slot.matrix.resize(rows, cols);
    slot.qr = detail::ColPivHouseholderQr(rows, cols);
    slot.rhs.resize(rows);
    slot.sol.resize(cols);
    slot.product.resize(rows);
    slot.scratch.resize(rows);
    slot.gram.resize(rows, rows);
    return slot;
  }

 private:
  static constexpr std::size_t kMaxSlots = 512;
  std::vector<std::unique_ptr<ShapedQr>> slots_;
};

// Whether the rows of M (no more rows than columns) are so clearly independent that a
// column-pivoting QR at relative threshold t finds full rank for certain, shown by a Cholesky
// factorisation of M M^T less mu I. Every diagonal entry of that QR is at least
// sigma_min(M) / sqrt(cols) (the greedy pivot takes the largest residual column, and the
// residuals after k columns keep sigma_{k+1} in Frobenius norm), up to the QR's backward
// error; the largest is at most the largest column norm. mu covers the QR's threshold four
// times over, its backward error and the rounding of the Gram matrix and of the Cholesky
// factorisation. False leaves the question to the QR.
bool rows_clearly_independent(const MatrixXd& M, double t, MatrixXd& gram) {
  const Index r = M.rows();
  const Index c = M.cols();
  if (r == 0 || r > c || gram.rows() != r || gram.cols() != r) return false;
  double largest_column = 0.0;
  double frobenius = 0.0;
  for (Index j = 0; j < c; ++j) {
    double column = 0.0;
    for (Index i = 0; i < r; ++i) column += M(i, j) * M(i, j);
    largest_column = std::max(largest_column, column);
    frobenius += column;
  }
  if (!std::isfinite(frobenius) || !(frobenius > 0.0)) return false;
  const double eps = std::numeric_limits<double>::epsilon();
  const double qr_side = 4.0 * t * std::sqrt(largest_column) + 1e-10 * std::sqrt(frobenius);
  const double mu = static_cast<double>(c) * qr_side * qr_side + 100.0 * static_cast<double>(r + c) * eps * frobenius;
  // Lower triangle: Gram entries, then the factor in place.
  for (Index a = 0; a < r; ++a) {
    for (Index b = 0; b <= a; ++b) {
      double sum = 0.0;
      for (Index j = 0; j < c; ++j) sum += M(a, j) * M(b, j);
      gram(a, b) = sum;
    }
    gram(a, a) -= mu;
  }
  for (Index j = 0; j < r; ++j) {
    double pivot = gram(j, j);
    for (Index k = 0; k < j; ++k) pivot -= gram(j, k) * gram(j, k);
    if (!(pivot > 0.0) || !std::isfinite(pivot)) return false;
    const double root = std::sqrt(pivot);
    gram(j, j) = root;
    for (Index i = j + 1; i < r; ++i) {
      double sum = gram(i, j);
      for (Index k = 0; k < j; ++k) sum -= gram(i, k) * gram(j, k);
      gram(i, j) = sum / root;
    }
  }
  return true;
}

// Phase I problem: min s subject to A z <= b with z = (x, s). One per shape and thread, reused by
// every certification of that shape so that a solve after the first allocates nothing.
struct PhaseOneProblem {
  // The rows, sized by the problem at hand over storage that only grows.
  detail::GrowingMatrix<MatrixXd> A;
  detail::GrowingMatrix<VectorXd> b;
  std::vector<Index> source_row;  // row of C behind each Phase I row (-1: the s >= 0 row)
  std::vector<int> source_side;   // +1: upper side, -1: lower side
  Index n = 0;
  double t = 0.0;
  std::vector<Index> working;
  // The rows of the last search and their generation, new whenever a search's rows differ
  // from the last one's in any bit: a KKT system factorised for the same generation and
  // working set is the same matrix, and its factorisation is taken as it stands.
  detail::GrowingMatrix<MatrixXd> last_A;
  long generation = 0;
  ShapedQrCache rank_checks;  // by the working set's size
  ShapedQrCache kkt;          // by the KKT system's size
  ShapedQrCache fewer_rows;   // the certificate on fewer binding rows, by their count
  VectorXd z, d;
  // By the row count, over storage that only grows.
  detail::GrowingMatrix<VectorXd> slack, residual, y;
  // The certificate's square system, its singular values and the extended-precision solve.
  std::vector<Index> binding;
  MatrixXd B;
  Eigen::JacobiSVD<MatrixXd> svd;
  std::vector<long double> Bx, rhs, w;

  // Every system the search can meet: the working set keeps independent rows, so it never holds
  // more than the n + 1 variables.
  void prepare(Index variables) {
    for (Index count = 1; count <= variables + 2; ++count) rank_checks.get(count, variables + 1);
    for (Index w_count = 0; w_count <= variables + 1; ++w_count) {
      const Index size = variables + 1 + w_count;
      ShapedQr& system = kkt.get(size, size);
      system.multipliers.resize(w_count);
      system.working.reserve(static_cast<std::size_t>(w_count));
    }
    for (Index k = 1; k <= variables; ++k) fewer_rows.get(variables + 1, k);
    z.resize(variables + 1);
    d.resize(variables + 1);
    working.reserve(static_cast<std::size_t>(variables + 2));
    binding.reserve(static_cast<std::size_t>(variables + 2));
    B.resize(variables + 1, variables + 1);
    svd = Eigen::JacobiSVD<MatrixXd>(variables + 1, variables + 1, 0);
    const auto size = static_cast<std::size_t>(variables + 1);
    Bx.reserve(size * size);
    rhs.reserve(size);
    w.reserve(size);
  }

  bool in_working_set(Index k) const {
    return std::find(working.begin(), working.end(), k) != working.end();
  }

  // Joins row k to the working set when it keeps the set's rows linearly independent.
  bool active_row_keeps_full_rank(Index k) {
    if (in_working_set(k)) return false;
    const Index count = static_cast<Index>(working.size());
    ShapedQr& check = rank_checks.get(count + 1, n + 1);
    MatrixXd& stacked = check.matrix;
    const auto& rows = A.view();
    for (Index i = 0; i < count; ++i) stacked.row(i) = rows.row(working[static_cast<std::size_t>(i)]);
    stacked.row(count) = rows.row(k);
    // The QR's only answer here is its rank: rows far from dependent need no factorisation.
    if (rows_clearly_independent(stacked, t, check.gram)) {
      working.push_back(k);
      return true;
    }
    check.qr.setThreshold(t);
    check.qr.compute(stacked);
    if (check.qr.rank() > count) {
      working.push_back(k);
      return true;
    }
    return false;
  }
};

// The thread's Phase I problems by their variable count.
class PhaseOneProblems {
 public:
  PhaseOneProblem& get(Index variables) {
    for (const Slot& slot : slots_) {
      if (slot.variables == variables) return *slot.problem;
    }
    if (slots_.size() >= kMaxSlots) {
      slots_.clear();
      last_certified = nullptr;
      last_optimum = nullptr;
    }
    slots_.push_back(Slot{variables, std::make_unique<PhaseOneProblem>()});
    PhaseOneProblem& problem = *slots_.back().problem;
    problem.prepare(variables);
    return problem;
  }
  // Row norms of the matrix being checked.
  std::vector<double> row_norms;
  // The problem whose certificate the thread's last certification accepted, if it did: its
  // binding rows and weights are that certificate.
  const PhaseOneProblem* last_certified = nullptr;
  // The problem whose last search ended at an optimum outside the rows (s > 10 t), if it did:
  // its working set holds that optimum's binding rows.
  const PhaseOneProblem* last_optimum = nullptr;
  // certificate_excludes_rows: bounds on the variables, the certificate's weighted row sum and
  // the sum of its magnitudes, by variable.
  std::vector<long double> variable_bounds, row_sum, row_sum_magnitude;

 private:
  struct Slot {
    Index variables;
    std::unique_ptr<PhaseOneProblem> problem;
  };
  static constexpr std::size_t kMaxSlots = 64;
  std::vector<Slot> slots_;
};

PhaseOneProblems& thread_phase_one_problems() {
  thread_local PhaseOneProblems problems;
  return problems;
}

// Solves B w = rhs by Gaussian elimination with partial pivoting; false on an exactly zero pivot.
bool solve_extended(std::vector<long double>& B, std::vector<long double>& rhs, Index size,
                    std::vector<long double>& w) {
  auto at = [&](Index r, Index c) -> long double& { return B[static_cast<std::size_t>(r * size + c)]; };
  for (Index col = 0; col < size; ++col) {
    Index pivot = col;
    long double best = std::fabs(at(col, col));
    for (Index r = col + 1; r < size; ++r) {
      const long double mag = std::fabs(at(r, col));
      if (mag > best) {
        best = mag;
        pivot = r;
      }
    }
    if (best == 0.0L) return false;
    if (pivot != col) {
      for (Index c = 0; c < size; ++c) std::swap(at(col, c), at(pivot, c));
      std::swap(rhs[static_cast<std::size_t>(col)], rhs[static_cast<std::size_t>(pivot)]);
    }
    for (Index r = col + 1; r < size; ++r) {
      const long double factor = at(r, col) / at(col, col);
      if (factor == 0.0L) continue;
      for (Index c = col; c < size; ++c) at(r, c) -= factor * at(col, c);
      rhs[static_cast<std::size_t>(r)] -= factor * rhs[static_cast<std::size_t>(col)];
    }
  }
  w.assign(static_cast<std::size_t>(size), 0.0L);
  for (Index r = size - 1; r >= 0; --r) {
    long double acc = rhs[static_cast<std::size_t>(r)];
    for (Index c = r + 1; c < size; ++c) acc -= at(r, c) * w[static_cast<std::size_t>(c)];
    w[static_cast<std::size_t>(r)] = acc / at(r, r);
  }
  return true;
}

// Accepts the weights w over the binding rows as a proof of infeasibility: non-negative within
// tol (small negatives cleared), optionally summing to one, w^T A = 0 on the variables and
// w^T b clearly negative. Fills the certificate when accepted.
int accept_certificate(const PhaseOneProblem& P, const std::vector<Index>& rows,
                       std::vector<long double>& w, long double tol, bool require_unit_sum,
                       detail::FarkasCertificate* certificate) {
  const Index n = P.n;
  const Index k = static_cast<Index>(rows.size());
  for (long double& wi : w) {
    if (wi < -tol) return kNoVerdict;
    if (wi < 0.0L) wi = 0.0L;
  }
  if (require_unit_sum) {
    long double weight_sum = 0.0L;
    for (const long double wi : w) weight_sum += wi;
    if (std::fabs(weight_sum - 1.0L) > tol) return kNoVerdict;
  }
  for (Index j = 0; j < n; ++j) {
    long double sum = 0.0L;
    long double magnitude = 0.0L;
    for (Index i = 0; i < k; ++i) {
      const long double term = w[static_cast<std::size_t>(i)] *
                               static_cast<long double>(P.A.view()(rows[static_cast<std::size_t>(i)], j));
      sum += term;
      magnitude += std::fabs(term);
    }
    if (std::fabs(sum) > tol * std::max(1.0L, magnitude)) return kNoVerdict;
  }
  long double sigma = 0.0L;
  long double total = 0.0L;
  for (Index i = 0; i < k; ++i) {
    const long double term =
        w[static_cast<std::size_t>(i)] * static_cast<long double>(P.b.view()(rows[static_cast<std::size_t>(i)]));
    sigma += term;
    total += std::fabs(term);
  }
  if (!(sigma < -100.0L * static_cast<long double>(P.t) * std::max(1.0L, total))) return kNoVerdict;
  if (certificate != nullptr) {
    certificate->rows.clear();
    certificate->sides.clear();
    certificate->weights.resize(k);
    for (Index i = 0; i < k; ++i) {
      const Index row = rows[static_cast<std::size_t>(i)];
      certificate->rows.push_back(P.source_row[static_cast<std::size_t>(row)]);
      certificate->sides.push_back(P.source_side[static_cast<std::size_t>(row)]);
      certificate->weights(i) = static_cast<double>(w[static_cast<std::size_t>(i)]);
    }
  }
  return kInfeasible;
}

// The least-squares weights w of B w = (0, ..., 0, 1) for B = system.matrix, whose k columns
// are binding rows over a last row of ones (they cancel on the n variables and sum to one);
// null where B is not finite, its columns are dependent or w is not finite.
const VectorXd* unit_sum_weights(ShapedQr& system, Index n, Index k) {
  const MatrixXd& B = system.matrix;
  if (!B.allFinite()) return nullptr;
  system.qr.compute(B);
  if (system.qr.rank() < k) return nullptr;
  VectorXd& e = system.rhs;
  e.setZero(n + 1);
  e(n) = 1.0;
  VectorXd& w = system.sol;
  detail::solve_col_piv_householder(system.qr, e, system.scratch, w);
  return w.allFinite() ? &w : nullptr;
}

// Checks the Farkas certificate of an infeasible optimum (s > 10 t).
// Certificate on fewer than n + 1 rows (the slack's optimum is not a vertex, e.g. a variable no
// binding row involves): the weights solve B w = (0, ..., 0, 1) in the least-squares sense over
// the k independent binding rows, and the proof is checked with a fixed relative tolerance in
// place of the square system's condition-based one.
int certify_infeasible_on_fewer_rows(PhaseOneProblem& P, const std::vector<Index>& rows,
                                     detail::FarkasCertificate* certificate) {
  const Index n = P.n;
  const Index k = static_cast<Index>(rows.size());
  if (k == 0) return kNoVerdict;
  ShapedQr& system = P.fewer_rows.get(n + 1, k);
  MatrixXd& B = system.matrix;
  for (Index i = 0; i < k; ++i) {
    B.col(i).head(n) = P.A.view().row(rows[static_cast<std::size_t>(i)]).head(n).transpose();
    B(n, i) = 1.0;
  }
  const VectorXd* solved = unit_sum_weights(system, n, k);
  if (solved == nullptr) return kNoVerdict;
  const VectorXd& w = *solved;
  constexpr long double kRelative = 1e-10L;
  std::vector<long double>& weights = P.w;
  weights.assign(w.data(), w.data() + k);
  return accept_certificate(P, rows, weights, kRelative, /*require_unit_sum=*/true, certificate);
}

int certify_infeasible(PhaseOneProblem& P, const Eigen::Map<VectorXd>& multipliers,
                       detail::FarkasCertificate* certificate, bool fewer_rows) {
  const double t = P.t;
  const Index n = P.n;
  const Index p = P.A.view().rows();
  const Index slack_row = p - 1;
  for (Index j = 0; j < multipliers.size(); ++j) {
    if (multipliers(j) < -10.0 * t) return kNoVerdict;
  }
  std::vector<Index>& rows = P.binding;
  rows.clear();
  for (Index k : P.working) {
    if (k != slack_row) rows.push_back(k);
  }
  const Index size = n + 1;
  if (fewer_rows && static_cast<Index>(rows.size()) < size) {
    return certify_infeasible_on_fewer_rows(P, rows, certificate);
  }
  if (static_cast<Index>(rows.size()) != size) return kNoVerdict;

  MatrixXd& B = P.B;
  B.resize(size, size);
  for (Index i = 0; i < size; ++i) {
    B.col(i).head(n) = P.A.view().row(rows[static_cast<std::size_t>(i)]).head(n).transpose();
    B(n, i) = 1.0;
  }
  if (!B.allFinite()) return kNoVerdict;
  P.svd.compute(B, 0);
  const VectorXd& sv = P.svd.singularValues();
  if (sv.size() == 0) return kNoVerdict;
  const double smallest = sv(sv.size() - 1);
  if (!(smallest > 0.0)) return kNoVerdict;
  const double cond = sv(0) / smallest;
  if (!std::isfinite(cond) || cond > kMaxCertificateCondition) return kNoVerdict;

  std::vector<long double>& Bx = P.Bx;
  Bx.resize(static_cast<std::size_t>(size * size));
  for (Index r = 0; r < size; ++r) {
    for (Index c = 0; c < size; ++c) Bx[static_cast<std::size_t>(r * size + c)] = B(r, c);
  }
  std::vector<long double>& rhs = P.rhs;
  rhs.assign(static_cast<std::size_t>(size), 0.0L);
  rhs[static_cast<std::size_t>(n)] = 1.0L;
  std::vector<long double>& w = P.w;
  if (!solve_extended(Bx, rhs, size, w)) return kNoVerdict;

  const long double e = static_cast<long double>(cond) * kCertificateEpsilon;
  return accept_certificate(P, rows, w, e, /*require_unit_sum=*/false, certificate);
}

}  // namespace

namespace detail {

void reserve_hard_constraint_feasibility(Index variables, Index rows) {
  PhaseOneProblems& problems = thread_phase_one_problems();
  problems.row_norms.reserve(static_cast<std::size_t>(rows));
  for (std::vector<long double>* v :
       {&problems.variable_bounds, &problems.row_sum, &problems.row_sum_magnitude}) {
    v->reserve(static_cast<std::size_t>(variables));
  }
  PhaseOneProblem& P = problems.get(variables);
  const Index most = 2 * rows + 1;
  P.A.reserve(most * (variables + 1));
  P.last_A.reserve(most * (variables + 1));
  for (detail::GrowingMatrix<VectorXd>* v : {&P.b, &P.slack, &P.residual, &P.y}) v->reserve(most);
  P.source_row.reserve(static_cast<std::size_t>(most));
  P.source_side.reserve(static_cast<std::size_t>(most));
}

namespace {

// Whether nonnegative weights on rows of lo <= M x <= hi (row_at(i) gives the i-th row, its side,
// +1 upper or -1 lower, and its weight on the row scaled to unit norm) show that no finite x
// passes a check of every row to within tol of its bounds (tol times the row's norm where
// tol_by_norm says so), the check computing M x or the normalised row's product in double.
// The weighted sum R x of the rows stays below the sum of their checked bounds, and above
// -sum |R_j| X_j, X_j bounding |x_j| by the unit rows of M (one entry +-1, the rest zero,
// whose product is x_j exactly); the bounds cannot meet. Every rounding of the check (the
// product, the bound plus tol, a row scaled by its norm) and of this sum in long double is
// counted against the proof.
template <class RowAt>
bool weights_exclude_rows(const Eigen::Ref<const MatrixXd>& M,
                          const Eigen::Ref<const VectorXd>& lo,
                          const Eigen::Ref<const VectorXd>& hi, double tol, bool tol_by_norm,
                          std::size_t m, const RowAt& row_at) {
  using Real = long double;
  const Index n = M.cols();
  const Index r = M.rows();
  if (m == 0 || lo.size() != r || hi.size() != r || !(tol >= 0.0) || !std::isfinite(tol)) {
    return false;
  }
  const Real inf = std::numeric_limits<Real>::infinity();
  const Real u = static_cast<Real>(std::numeric_limits<double>::epsilon()) / 2;  // of a double
  const Real u_long = std::numeric_limits<Real>::epsilon();
  // A norm computed in any order is within (n + 2) u of the exact one.
  const Real norm_rounding = static_cast<Real>(n + 4) * u;
  PhaseOneProblems& problems = thread_phase_one_problems();
  std::vector<Real>& X = problems.variable_bounds;
  std::vector<Real>& R = problems.row_sum;
  std::vector<Real>& A = problems.row_sum_magnitude;
  const auto size = static_cast<std::size_t>(n);
  X.assign(size, inf);
  R.assign(size, 0.0L);
  A.assign(size, 0.0L);
  // A unit row has norm 1 exactly: a passed check bounds |x_j| by its larger bound and tol,
  // each side rounded once.
  for (Index k = 0; k < r; ++k) {
    Index at = -1;
    for (Index j = 0; j < n; ++j) {
      const double c = M(k, j);
      if (c == 0.0) continue;
      if (at >= 0 || std::fabs(c) != 1.0) {
        at = -2;
        break;
      }
      at = j;
    }
    if (at < 0 || !std::isfinite(lo(k)) || !std::isfinite(hi(k))) continue;
    const Real reach =
        (std::max(std::fabs(static_cast<Real>(lo(k))), std::fabs(static_cast<Real>(hi(k)))) + tol) *
        (1.0L + 4.0L * u);
    Real& bound = X[static_cast<std::size_t>(at)];
    bound = std::min(bound, reach);
  }
  // A product in double differs from the exact one by at most gamma sum |M_kj| |x_j|; a row
  // scaled by its norm first adds a rounding of each entry.
  const Real gamma = static_cast<Real>(n + 3) * u * 1.01L;
  // For every x the checks pass: side M_k x <= bound_k + tol_k + rounding, so the weighted sum
  // R x stays below `above`.
  Real above = 0.0L;
  Real above_magnitude = 0.0L;
  for (std::size_t i = 0; i < m; ++i) {
    Index k = -1;
    int side = 0;
    Real weight = 0.0L;
    row_at(i, k, side, weight);
    if (k < 0 || k >= r || (side != 1 && side != -1) || !(weight >= 0.0L) ||
        !std::isfinite(static_cast<double>(weight))) {
      return false;
    }
    if (weight == 0.0L) continue;
    const double norm = M.row(k).norm();
    if (!(norm > 0.0) || !std::isfinite(norm)) return false;
    const Real mu = weight / static_cast<Real>(norm);
    const Real bound = side > 0 ? static_cast<Real>(hi(k)) : -static_cast<Real>(lo(k));
    const Real row_tol =
        tol_by_norm ? static_cast<Real>(tol) * static_cast<Real>(norm) * (1.0L + norm_rounding)
                    : static_cast<Real>(tol);
    Real product_rounding = 0.0L;
    for (Index j = 0; j < n; ++j) {
      const double c = M(k, j);
      if (c == 0.0) continue;
      const Real X_j = X[static_cast<std::size_t>(j)];
      if (X_j == inf) return false;
      const Real term = mu * static_cast<Real>(side) * static_cast<Real>(c);
      R[static_cast<std::size_t>(j)] += term;
      A[static_cast<std::size_t>(j)] += std::fabs(term);
      product_rounding += std::fabs(static_cast<Real>(c)) * X_j;
    }
    const Real checked =
        bound + row_tol + 4.0L * u * (std::fabs(bound) + row_tol) + gamma * product_rounding;
    above += mu * checked;
    above_magnitude += std::fabs(mu * checked);
  }
  // And R x >= -sum_j |R_j| X_j, R_j as summed here give or take its rounding.
  Real below = 0.0L;
  for (std::size_t j = 0; j < size; ++j) {
    if (A[j] == 0.0L) continue;
    if (X[j] == inf) return false;
    below += (std::fabs(R[j]) + static_cast<Real>(m + 2) * u_long * A[j]) * X[j];
  }
  // The sums themselves are rounded far below this share of their magnitudes.
  const Real slack = 1e-15L * (below + above_magnitude);
  return std::isfinite(static_cast<double>(below + above_magnitude)) && above + below + slack < 0.0L;
}

}  // namespace

bool last_certificate_excludes_rows(const MatrixXd& C, const VectorXd& lo, const VectorXd& hi,
                                    double tol) {
  const PhaseOneProblem* P = thread_phase_one_problems().last_certified;
  if (P == nullptr || P->n != C.cols() || P->w.size() != P->binding.size()) return false;
  return weights_exclude_rows(
      C, lo, hi, tol, false, P->binding.size(),
      [P](std::size_t i, Index& k, int& side, long double& weight) {
        const auto row = static_cast<std::size_t>(P->binding[i]);
        if (row >= P->source_row.size()) return;
        k = P->source_row[row];
        side = P->source_side[row];
        weight = P->w[i];
      });
}

namespace {

// The source rows and sides behind the rows `list` of a kept problem (none where it is null).
void source_rows_of(const PhaseOneProblem* P, std::vector<Index> PhaseOneProblem::*list,
                    std::vector<Index>& rows, std::vector<int>& sides) {
  rows.clear();
  sides.clear();
  if (P == nullptr) return;
  for (const Index k : P->*list) {
    const auto row = static_cast<std::size_t>(k);
    if (row >= P->source_row.size() || P->source_row[row] < 0) continue;
    rows.push_back(P->source_row[row]);
    sides.push_back(P->source_side[row]);
  }
}

}  // namespace

void last_certificate_rows(std::vector<Index>& rows, std::vector<int>& sides) {
  source_rows_of(thread_phase_one_problems().last_certified, &PhaseOneProblem::binding, rows, sides);
}

void last_optimum_rows(std::vector<Index>& rows, std::vector<int>& sides) {
  source_rows_of(thread_phase_one_problems().last_optimum, &PhaseOneProblem::working, rows, sides);
}

bool rows_exclude_search_point(const Eigen::Ref<const MatrixXd>& C,
                               const Eigen::Ref<const VectorXd>& lower,
                               const Eigen::Ref<const VectorXd>& upper,
                               const PrioritizedSolveOptions& options,
                               const std::vector<Index>& rows, const std::vector<int>& sides) {
  const Index n = C.cols();
  const Index m = C.rows();
  const auto k = static_cast<Index>(rows.size());
  if (k == 0 || k > n + 1 || sides.size() != rows.size() || lower.size() != m ||
      upper.size() != m) {
    return false;
  }
  const double t = options.solver_tolerance > 1e-12 ? options.solver_tolerance : 1e-12;
  // The search's own quick test takes rest where every bound holds it to within t.
  double v = 0.0;
  for (Index i = 0; i < m; ++i) {
    if (std::isnan(lower(i)) || std::isnan(upper(i))) return false;
    v = std::max(v, std::max(lower(i), -upper(i)));
  }
  if (!(v > t)) return false;
  // Weights on the rows at unit norm that cancel on the variables and sum to one, as the
  // search's certificate on fewer rows finds them.
  PhaseOneProblem& P = thread_phase_one_problems().get(n);
  ShapedQr& system = P.fewer_rows.get(n + 1, k);
  MatrixXd& B = system.matrix;
  for (Index i = 0; i < k; ++i) {
    const Index row = rows[static_cast<std::size_t>(i)];
    const int side = sides[static_cast<std::size_t>(i)];
    if (row < 0 || row >= m || (side != 1 && side != -1)) return false;
    const double norm = C.row(row).norm();
    if (!(norm > 0.0) || !std::isfinite(norm)) return false;
    B.col(i).head(n) = (static_cast<double>(side) / norm) * C.row(row).transpose();
    B(n, i) = 1.0;
  }
  const VectorXd* solved = unit_sum_weights(system, n, k);
  if (solved == nullptr) return false;
  const VectorXd& w = *solved;
  // Clipped at zero: any nonnegative weights make a proof, or none.
  return weights_exclude_rows(C, lower, upper, 100.0 * t, true, rows.size(),
                              [&](std::size_t i, Index& row, int& side, long double& weight) {
                                row = rows[i];
                                side = sides[i];
                                weight = std::max(0.0L, static_cast<long double>(w(static_cast<Index>(i))));
                              });
}

int certify_hard_constraint_feasibility(const Eigen::Ref<const MatrixXd>& C,
                                        const Eigen::Ref<const VectorXd>& lower,
                                        const Eigen::Ref<const VectorXd>& upper,
                                        const PrioritizedSolveOptions& options, VectorXd& x,
                                        FarkasCertificate* certificate,
                                        bool accept_fewer_rows, bool prove_infeasible) {
  const Index m = C.rows();
  const Index n = C.cols();
  PhaseOneProblems& problems = thread_phase_one_problems();
  problems.last_certified = nullptr;
  problems.last_optimum = nullptr;
  if (certificate != nullptr) {
    // Emptied in place: its lists keep their storage for the next certificate.
    certificate->rows.clear();
    certificate->sides.clear();
    certificate->weights.resize(0);
    certificate->least_violating.resize(0);
  }
  if (lower.size() != m || upper.size() != m) return kNoVerdict;
  const double t = options.solver_tolerance > 1e-12 ? options.solver_tolerance : 1e-12;

  // Quick test at the origin. A NaN bound cannot be judged, so it never passes.
  double v = 0.0;
  for (Index k = 0; k < m; ++k) {
    if (std::isnan(lower(k)) || std::isnan(upper(k))) {
      v = std::numeric_limits<double>::infinity();
      break;
    }
    v = std::max(v, std::max(lower(k), -upper(k)));
  }
  if (v <= t) {
    x.setZero(n);
    return kFeasible;
  }

  // The rows' checks in row order first, so that the Phase I rows are sized once.
  std::vector<double>& row_norms = problems.row_norms;
  row_norms.resize(static_cast<std::size_t>(m));
  Index p = 1;
  for (Index k = 0; k < m; ++k) {
    const double norm = std::sqrt(C.row(k).squaredNorm());
    row_norms[static_cast<std::size_t>(k)] = norm;
    if (norm == 0.0) {
      if (std::isnan(lower(k)) || std::isnan(upper(k))) return kNoVerdict;
      if (lower(k) - t > 0.0 || upper(k) + t < 0.0) return kInfeasible;
      continue;
    }
    if (!std::isfinite(norm)) return kNoVerdict;
    if (!(C.row(k) / norm).allFinite()) return kNoVerdict;
    const double ub = upper(k) / norm;
    const double lb = lower(k) / norm;
    if (std::isnan(ub) || std::isnan(lb) || std::fabs(ub) > kMaxFinite || std::fabs(lb) > kMaxFinite) {
      return kNoVerdict;
    }
    p += 2;
  }
  PhaseOneProblem& P = problems.get(n);
  P.A.shape(p, n + 1);
  P.b.shape(p);
  P.n = n;
  P.t = t;
  P.working.clear();
  P.source_row.clear();
  P.source_side.clear();
  p = 0;
  for (Index k = 0; k < m; ++k) {
    const double norm = row_norms[static_cast<std::size_t>(k)];
    if (norm == 0.0) continue;
    P.A.view().row(p).head(n) = C.row(k) / norm;
    P.A.view()(p, n) = -1.0;
    P.b.view()(p) = upper(k) / norm;
    P.source_row.push_back(k);
    P.source_side.push_back(1);
    ++p;
    P.A.view().row(p).head(n) = -(C.row(k) / norm);
    P.A.view()(p, n) = -1.0;
    P.b.view()(p) = -(lower(k) / norm);
    P.source_row.push_back(k);
    P.source_side.push_back(-1);
    ++p;
  }
  P.A.view().row(p).setZero();
  P.A.view()(p, n) = -1.0;
  P.b.view()(p) = 0.0;
  P.source_row.push_back(-1);
  P.source_side.push_back(0);
  ++p;
  {
    const auto& rows = P.A.view();
    auto& last = P.last_A.view();
    const bool same = last.rows() == p && last.cols() == n + 1 &&
                      std::memcmp(last.data(), rows.data(),
                                  static_cast<std::size_t>(p * (n + 1)) * sizeof(double)) == 0;
    if (!same) {
      P.last_A.shape(p, n + 1) = rows;
      ++P.generation;
    }
  }

  // Strictly interior start: every row has a slack of at least 10 t.
  double a = 0.0;
  for (Index k = 0; k + 1 < p; ++k) a = std::max(a, -P.b.view()(k));
  if (!std::isfinite(a) || a > kMaxFinite - 10.0 * t) return kNoVerdict;
  VectorXd& z = P.z;
  z.setZero(n + 1);
  z(n) = a + 10.0 * t;
  {
    auto& slack = P.slack.shape(p);
    slack.noalias() = P.b.view() - P.A.view() * z;
    for (Index k = 0; k < p; ++k) {
      if (slack(k) <= 10.0 * t) P.active_row_keeps_full_rank(k);
    }
  }

  // Active-set search on 1/2 s^2 subject to A z <= b.
  const Index limit = std::min<Index>(2048, std::max<Index>(64, 4 * (n + 1 + p)));
  Index iterations = 0;
  VectorXd& d = P.d;
  const VectorXd* multipliers = nullptr;
  for (;;) {
    const Index w_count = static_cast<Index>(P.working.size());
    const Index size = n + 1 + w_count;
    ShapedQr& kkt = P.kkt.get(size, size);
    MatrixXd& K = kkt.matrix;
    const bool factored = kkt.generation == P.generation && kkt.working == P.working;
    if (!factored) {
      K.setZero();
      K(n, n) = 1.0;
      for (Index j = 0; j < w_count; ++j) {
        const Index row = P.working[static_cast<std::size_t>(j)];
        K.block(n + 1 + j, 0, 1, n + 1) = P.A.view().row(row);
        K.block(0, n + 1 + j, n + 1, 1) = P.A.view().row(row).transpose();
      }
    }
    VectorXd& rhs = kkt.rhs;
    rhs.setZero(size);
    rhs(n) = -z(n);
    if (!factored) {
      kkt.qr.compute(K);
      kkt.generation = P.generation;
      kkt.working = P.working;
    }
    VectorXd& sol = kkt.sol;
    detail::solve_col_piv_householder(kkt.qr, rhs, kkt.scratch, sol);
    if (!sol.allFinite()) return kNoVerdict;
    kkt.product.resize(size);
    kkt.product.noalias() = K * sol;
    if ((kkt.product - rhs).norm() > 100.0 * t * std::max(1.0, rhs.norm())) return kNoVerdict;
    d = sol.head(n + 1);
    kkt.multipliers = sol.tail(w_count);
    multipliers = &kkt.multipliers;

    bool optimum = false;
    // The objective is s alone: with fewer working rows than variables the KKT system leaves x
    // free, and its solve returns noise there. A step that does not lower s is no step (taken,
    // it left the search circling at one point until its iteration limit).
    if (d.norm() <= t * std::max(1.0, z.norm()) || std::fabs(d(n)) <= t * t) {
      if (w_count == 0) {
        optimum = true;
      } else {
        Index smallest = 0;
        for (Index j = 1; j < w_count; ++j) {
          if ((*multipliers)(j) < (*multipliers)(smallest)) smallest = j;
        }
        if (!((*multipliers)(smallest) < -10.0 * t)) {
          optimum = true;
        } else {
          P.working.erase(P.working.begin() + smallest);
        }
      }
    } else {
      double step = 1.0;
      Index blocking = -1;
      for (Index k = 0; k < p; ++k) {
        if (P.in_working_set(k)) continue;
        const double rate = P.A.view().row(k).dot(d);
        if (!(rate > t)) continue;
        double ratio = (P.b.view()(k) - P.A.view().row(k).dot(z)) / rate;
        ratio = std::min(1.0, std::max(0.0, ratio));
        if (ratio < step) {
          step = ratio;
          blocking = k;
        }
      }
      z += step * d;
      if (z(n) >= -10.0 * t && z(n) < 0.0) z(n) = 0.0;
      if (!z.allFinite()) return kNoVerdict;
      if (blocking >= 0 && step < 1.0 - t) {
        if (!P.active_row_keeps_full_rank(blocking)) return kNoVerdict;
      }
    }
    if (optimum) break;
    ++iterations;
    if (iterations >= limit) return kNoVerdict;
  }

  auto& residual = P.residual.shape(p);
  residual.noalias() = P.A.view() * z;
  residual -= P.b.view();
  if (residual.maxCoeff() > 10.0 * t) return kNoVerdict;
  const double s = z(n);
  if (std::max(0.0, s) <= 10.0 * t) {
    const auto point = z.head(n);
    double violation = -std::numeric_limits<double>::infinity();
    for (Index k = 0; k + 1 < p; ++k) {
      violation = std::max(violation, P.A.view().row(k).head(n).dot(point) - P.b.view()(k));
    }
    if (violation <= 100.0 * t) {
      x = point;
      return kFeasible;
    }
    return kNoVerdict;
  }
  problems.last_optimum = &P;
  if (!prove_infeasible) return kNoVerdict;
  auto& y = P.y.shape(p);
  y.setZero();
  for (Index j = 0; j < multipliers->size(); ++j) {
    y(P.working[static_cast<std::size_t>(j)]) = (*multipliers)(j);
  }
  const int verdict = certify_infeasible(P, y, certificate, accept_fewer_rows);
  if (verdict == kInfeasible) {
    problems.last_certified = &P;
    if (certificate != nullptr) certificate->least_violating = z.head(n);
  }
  return verdict;
}

}  // namespace detail

int certify_hard_constraint_feasibility(const MatrixXd& C, const VectorXd& lower,
                                        const VectorXd& upper,
                                        const PrioritizedSolveOptions& options, VectorXd& x) {
  return detail::certify_hard_constraint_feasibility(C, lower, upper, options, x, nullptr);
}

}  // namespace soravel
