// An exact linear programme for the tests' independent searches: the most c . x over
// A x = b, lo <= x <= hi (every bound finite), by a bounded-variable primal simplex (two phases,
// Bland's rule). It returns a feasible point's value and an upper bound from the final duals that
// holds whatever the simplex did: for any y, c . x <= y . b + sum_i max(lo_i r_i, hi_i r_i) with
// r = c - A^T y on the whole box. A refusal is checked against the bound, an answer against the point.
#pragma once

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace soravel::test {

struct BoxProgrammeResult {
  bool feasible = false;  // a point meeting every row and bound (within 1e-9) was found
  double value = -std::numeric_limits<double>::infinity();  // c . point
  double bound = std::numeric_limits<double>::infinity();   // no point of the set does better
  Eigen::VectorXd point;
};

inline BoxProgrammeResult maximise_over_box(const Eigen::VectorXd& c, const Eigen::MatrixXd& A_in,
                                            const Eigen::VectorXd& b_in, const Eigen::VectorXd& lo,
                                            const Eigen::VectorXd& hi) {
  BoxProgrammeResult out;
  const Eigen::Index n = c.size();
  for (Eigen::Index i = 0; i < n; ++i)
    if (!(lo[i] <= hi[i])) {
      out.bound = -std::numeric_limits<double>::infinity();
      return out;
    }
  // Independent rows only: an orthonormal basis of A's row space.
  Eigen::MatrixXd A(0, n);
  Eigen::VectorXd b(0);
  if (A_in.rows() > 0) {
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(A_in, Eigen::ComputeThinU);
    const auto& s = svd.singularValues();
    Eigen::Index r = 0;
    while (r < s.size() && s[r] > 1e-10 * std::max(1.0, s[0])) ++r;
    A = svd.matrixU().leftCols(r).transpose() * A_in;
    b = svd.matrixU().leftCols(r).transpose() * b_in;
  }
  const Eigen::Index m = A.rows();
  // Variables: the n of x, then m artificials (column sign_i e_i, 0 <= a_i).
  const Eigen::Index total = n + m;
  Eigen::MatrixXd M(m, total);
  M.leftCols(n) = A;
  M.rightCols(m).setZero();
  Eigen::VectorXd l(total), u(total), x(total);
  l.head(n) = lo;
  u.head(n) = hi;
  x.head(n) = lo;
  const Eigen::VectorXd residual = b - A * lo;
  for (Eigen::Index i = 0; i < m; ++i) {
    M(i, n + i) = residual[i] >= 0.0 ? 1.0 : -1.0;
    l[n + i] = 0.0;
    u[n + i] = std::numeric_limits<double>::infinity();
    x[n + i] = std::abs(residual[i]);
  }
  std::vector<Eigen::Index> basis(static_cast<std::size_t>(m));
  std::vector<bool> is_basic(static_cast<std::size_t>(total), false);
  for (Eigen::Index i = 0; i < m; ++i) {
    basis[static_cast<std::size_t>(i)] = n + i;
    is_basic[static_cast<std::size_t>(n + i)] = true;
  }
  Eigen::VectorXd y(m);
  const auto run = [&](const Eigen::VectorXd& cost) {
    for (int iteration = 0; iteration < 20000; ++iteration) {
      Eigen::MatrixXd B(m, m);
      Eigen::VectorXd cb(m);
      for (Eigen::Index i = 0; i < m; ++i) {
        B.col(i) = M.col(basis[static_cast<std::size_t>(i)]);
        cb[i] = cost[basis[static_cast<std::size_t>(i)]];
      }
      const Eigen::PartialPivLU<Eigen::MatrixXd> lu(B);
      // Basic values from the nonbasic ones (refreshed each pass against drift).
      if (m > 0) {
        Eigen::VectorXd rhs = b;
        for (Eigen::Index j = 0; j < total; ++j)
          if (!is_basic[static_cast<std::size_t>(j)]) rhs -= M.col(j) * x[j];
        const Eigen::VectorXd xb = lu.solve(rhs);
        for (Eigen::Index i = 0; i < m; ++i) x[basis[static_cast<std::size_t>(i)]] = xb[i];
        y = lu.transpose().solve(cb);
      }
      Eigen::Index entering = -1;
      double sigma = 0.0;
      for (Eigen::Index j = 0; j < total && entering < 0; ++j) {
        if (is_basic[static_cast<std::size_t>(j)] || l[j] == u[j]) continue;
        const double d = cost[j] - (m > 0 ? y.dot(M.col(j)) : 0.0);
        const double tol = 1e-12 * std::max(1.0, std::abs(cost[j]));
        if (d > tol && x[j] < u[j]) entering = j, sigma = 1.0;
        else if (d < -tol && x[j] > l[j]) entering = j, sigma = -1.0;
      }
      if (entering < 0) return true;
      const Eigen::VectorXd w = m > 0 ? Eigen::VectorXd(lu.solve(M.col(entering))) : Eigen::VectorXd(0);
      // From where the variable stands: a bound flip leaves it at rounding of the other bound.
      double theta = sigma > 0.0 ? u[entering] - x[entering] : x[entering] - l[entering];
      Eigen::Index leaving = -1;
      bool leaves_up = false;
      for (Eigen::Index i = 0; i < m; ++i) {
        const double delta = -sigma * w[i];
        const Eigen::Index k = basis[static_cast<std::size_t>(i)];
        double t = std::numeric_limits<double>::infinity();
        bool up = false;
        if (delta > 1e-12) t = (u[k] - x[k]) / delta, up = true;
        else if (delta < -1e-12) t = (l[k] - x[k]) / delta;
        t = std::max(t, 0.0);
        if (t < theta || (t == theta && leaving >= 0 && k < basis[static_cast<std::size_t>(leaving)])) {
          theta = t;
          leaving = i;
          leaves_up = up;
        }
      }
      if (!std::isfinite(theta)) return false;  // unbounded: not with a finite box
      x[entering] += sigma * theta;
      if (leaving < 0) continue;  // a bound flip
      const Eigen::Index k = basis[static_cast<std::size_t>(leaving)];
      x[k] = leaves_up ? u[k] : l[k];
      is_basic[static_cast<std::size_t>(k)] = false;
      is_basic[static_cast<std::size_t>(entering)] = true;
      basis[static_cast<std::size_t>(leaving)] = entering;
    }
    return false;
  };
  Eigen::VectorXd phase_one = Eigen::VectorXd::Zero(total);
  phase_one.tail(m).setConstant(-1.0);
  run(phase_one);
  for (Eigen::Index i = 0; i < m; ++i) u[n + i] = 0.0;  // artificials fixed at 0 from here
  Eigen::VectorXd cost = Eigen::VectorXd::Zero(total);
  cost.head(n) = c;
  const bool optimal = run(cost);
  out.point = x.head(n);
  const double worst_row = m > 0 ? (A * out.point - b).cwiseAbs().maxCoeff() : 0.0;
  const bool inside = ((out.point - lo).array() >= -1e-12).all() && ((hi - out.point).array() >= -1e-12).all();
  out.feasible = worst_row <= 1e-9 && inside;
  if (out.feasible) out.value = c.dot(out.point);
  // The dual bound holds for any y; the final one makes it tight at an optimum.
  (void)optimal;
  if (m == 0) y.setZero(0);
  const Eigen::VectorXd r = c - A.transpose() * y;
  double bound = m > 0 ? y.dot(b) : 0.0;
  for (Eigen::Index i = 0; i < n; ++i) bound += std::max(lo[i] * r[i], hi[i] * r[i]);
  out.bound = bound;
  return out;
}

}  // namespace soravel::test
