// The allocation-free pivoted QR solve against Eigen's own solve: the same bits, on square,
// tall and wide systems, full rank and rank deficient, and with a scratch of the wrong size.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "backend/qr_solve.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

bool same_bits(const VectorXd& a, const VectorXd& b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

TEST(ColPivHouseholderSolve, MatchesEigenBitForBit) {
  struct Case {
    int rows, cols, rank;
  };
  const Case cases[] = {{1, 1, 1},   {2, 2, 2},   {5, 5, 5},   {8, 8, 5},   {17, 17, 17},
                        {31, 31, 20}, {30, 12, 12}, {12, 30, 12}, {40, 40, 39}, {60, 60, 60},
                        {6, 6, 0}};
  std::mt19937 rng(11);
  std::normal_distribution<double> normal(0.0, 1.0);
  const auto random = [&](int r, int c) {
    MatrixXd m(r, c);
    for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = normal(rng);
    return m;
  };
  VectorXd scratch(3);  // the wrong size on purpose: the solve resizes it
  VectorXd mine;
  for (const Case& k : cases) {
    for (int trial = 0; trial < 20; ++trial) {
      MatrixXd A = k.rank == 0 ? MatrixXd::Zero(k.rows, k.cols)
                               : MatrixXd(random(k.rows, k.rank) * random(k.rank, k.cols));
      // KKT-like systems of the certifier: exact zeros and unit entries mixed in.
      if (trial % 2 == 1 && k.rows == k.cols) {
        A.topLeftCorner(k.rows / 2, k.cols / 2).setZero();
        A(k.rows - 1, k.cols - 1) = 1.0;
      }
      const VectorXd rhs = random(k.rows, 1);
      Eigen::ColPivHouseholderQR<MatrixXd> qr(A);
      if (trial % 3 == 0) qr.setThreshold(1e-10);
      qr.compute(A);
      const VectorXd eigen = qr.solve(rhs);
      soravel::detail::solve_col_piv_householder(qr, rhs, scratch, mine);
      EXPECT_TRUE(same_bits(eigen, mine))
          << k.rows << "x" << k.cols << " rank " << k.rank << " trial " << trial << "\n"
          << (eigen - mine).transpose();
    }
  }
}

}  // namespace

namespace {

// The allocation-free complete orthogonal solve against Eigen's: the same bits on full-rank,
// rank-deficient, tall and wide systems (the equality rows of a level start, stacked on its
// level's rows), and a zero matrix.
TEST(CompleteOrthogonalSolve, MatchesEigenBitForBit) {
  struct Case {
    int rows, cols, rank;
  };
  const Case cases[] = {{1, 1, 1},  {1, 7, 1},   {3, 7, 3},    {6, 7, 6},   {9, 7, 7},
                        {9, 7, 5},  {7, 7, 4},   {12, 15, 12}, {20, 15, 15}, {15, 17, 14},
                        {4, 4, 0},  {40, 31, 30}};
  std::mt19937 rng(23);
  std::normal_distribution<double> normal(0.0, 1.0);
  const auto random = [&](int r, int c) {
    MatrixXd m(r, c);
    for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = normal(rng);
    return m;
  };
  VectorXd c(2), y(5), mine;  // wrong sizes on purpose: the solve resizes them
  for (const Case& k : cases) {
    for (int trial = 0; trial < 20; ++trial) {
      const MatrixXd A = k.rank == 0 ? MatrixXd::Zero(k.rows, k.cols)
                                     : MatrixXd(random(k.rows, k.rank) * random(k.rank, k.cols));
      const VectorXd rhs = random(k.rows, 1);
      Eigen::CompleteOrthogonalDecomposition<MatrixXd> cod(k.rows, k.cols);
      cod.compute(A);
      const VectorXd eigen = cod.solve(rhs);
      soravel::detail::solve_complete_orthogonal(cod, rhs, c, y, mine);
      EXPECT_TRUE(same_bits(eigen, mine))
          << k.rows << "x" << k.cols << " rank " << k.rank << " trial " << trial << "\n"
          << (eigen - mine).transpose();
    }
  }
}

}  // namespace

namespace {

template <typename A, typename B>
bool same_matrix_bits(const A& a, const B& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

// The column-by-column factorisation against Eigen's: every bit of the factors, reflectors,
// pivots and rank, on square, tall and wide matrices, full rank and rank deficient, with exact
// zeros and unit entries as in the certifier's KKT systems, zero columns and one row or column.
TEST(ColPivHouseholderFactorisation, MatchesEigenBitForBit) {
  struct Case {
    int rows, cols, rank;
  };
  const Case cases[] = {{1, 1, 1},   {1, 6, 1},   {6, 1, 1},   {2, 2, 2},   {3, 3, 3},  {5, 5, 5},
                        {8, 8, 5},   {17, 17, 17}, {24, 24, 24}, {31, 31, 20}, {30, 12, 12},
                        {12, 30, 12}, {9, 16, 9},  {40, 40, 39}, {60, 60, 60}, {6, 6, 0}};
  std::mt19937 rng(29);
  std::normal_distribution<double> normal(0.0, 1.0);
  const auto random = [&](int r, int c) {
    MatrixXd m(r, c);
    for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = normal(rng);
    return m;
  };
  soravel::detail::ColPivHouseholderQr reused;  // one object over every shape, as a cache slot is not
  for (const Case& k : cases) {
    soravel::detail::ColPivHouseholderQr sized(k.rows, k.cols);
    for (int trial = 0; trial < 24; ++trial) {
      MatrixXd A = k.rank == 0 ? MatrixXd::Zero(k.rows, k.cols)
                               : MatrixXd(random(k.rows, k.rank) * random(k.rank, k.cols));
      if (trial % 4 == 1 && k.rows == k.cols) {
        // [e e^T, R^T; R, 0]: the certifier's KKT system.
        const int n = (k.rows + 1) / 2;
        A.setZero();
        A(n - 1, n - 1) = 1.0;
        const MatrixXd R = random(k.rows - n, n);
        A.bottomLeftCorner(k.rows - n, n) = R;
        A.topRightCorner(n, k.rows - n) = R.transpose();
      }
      if (trial % 4 == 2) A.col(A.cols() / 2).setZero();
      if (trial % 4 == 3) A *= 1e-9;
      Eigen::ColPivHouseholderQR<MatrixXd> eigen(k.rows, k.cols);
      soravel::detail::ColPivHouseholderQr& mine = trial % 2 ? reused : sized;
      if (trial % 3 == 0) {
        eigen.setThreshold(1e-10);
        mine.setThreshold(1e-10);
      } else {
        eigen.setThreshold(Eigen::Default);
        mine.setThreshold(Eigen::Default);
      }
      eigen.compute(A);
      mine.compute(A);
      const std::string where = std::to_string(k.rows) + "x" + std::to_string(k.cols) + " rank " +
                                std::to_string(k.rank) + " trial " + std::to_string(trial);
      EXPECT_TRUE(same_matrix_bits(eigen.matrixQR(), mine.matrixQR())) << where;
      EXPECT_TRUE(same_matrix_bits(eigen.hCoeffs(), mine.hCoeffs())) << where;
      EXPECT_EQ(eigen.colsPermutation().indices(), mine.colsPermutation().indices()) << where;
      EXPECT_EQ(eigen.nonzeroPivots(), mine.nonzeroPivots()) << where;
      EXPECT_EQ(eigen.rank(), mine.rank()) << where;
      EXPECT_EQ(eigen.maxPivot(), mine.maxPivot()) << where;
    }
  }
}

}  // namespace
