// Shortcuts of the backend kernels that must give the general kernels' answers bit for bit.
#include <gtest/gtest.h>

#include <Eigen/SVD>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "backend/kernels.hpp"

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using soravel::detail::LinearAlgebraWorkspace;

// The general product the kernels take for these sizes.
MatrixXd general_product(const MatrixXd& a, const MatrixXd& b) {
  MatrixXd out;
  if (a.rows() * a.cols() * b.cols() <= 4096) {
    out.noalias() = a.lazyProduct(b);
  } else {
    out.noalias() = a * b;
  }
  return out;
}

bool same_bits(const MatrixXd& x, const MatrixXd& y) {
  return x.rows() == y.rows() && x.cols() == y.cols() &&
         std::memcmp(x.data(), y.data(), sizeof(double) * static_cast<std::size_t>(x.size())) == 0;
}

// Selections (identities, a posture's rows over a free base's columns, permutations, with -0
// among their zeros) times matrices with +0, -0, repeated and non-finite entries, in both size
// regimes of the product.
TEST(KernelShortcuts, SelectionProductsAreTheGeneralProductBitForBit) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> value(-2.0, 2.0);
  std::uniform_int_distribution<int> pick(0, 9);
  for (int trial = 0; trial < 400; ++trial) {
    const Index m = 1 + trial % 37;
    const Index inner = m + (trial % 3 == 0 ? 6 : 0);
    const Index n = 1 + (trial * 7) % 41;
    MatrixXd a = MatrixXd::Zero(m, inner);
    for (Index i = 0; i < m; ++i) {
      const Index c = trial % 2 == 0 ? i + inner - m : (i * 5 + trial) % inner;
      a(i, c) = 1.0;
      if (trial % 5 == 0) a(i, (c + 1) % inner) = -0.0;
    }
    if (trial % 11 == 0) a(m / 2, 0) = 0.5;  // not a selection: the general product
    MatrixXd b(inner, n);
    for (Index k = 0; k < inner; ++k) {
      for (Index j = 0; j < n; ++j) {
        const int kind = pick(rng);
        b(k, j) = kind == 0 ? 0.0 : kind == 1 ? -0.0 : kind == 2 ? 1.0 : value(rng);
      }
    }
    if (trial % 13 == 0) b(0, 0) = std::numeric_limits<double>::infinity();
    if (trial % 17 == 0) b(inner - 1, n - 1) = std::numeric_limits<double>::quiet_NaN();
    MatrixXd out;
    LinearAlgebraWorkspace::multiply(a, b, out);
    const MatrixXd expected = general_product(a, b);
    if (expected.allFinite()) {
      EXPECT_TRUE(same_bits(out, expected)) << "trial " << trial << ": " << m << " x " << inner << " x " << n;
    } else {
      // NaN payloads aside, the same entries are not finite.
      ASSERT_EQ(out.rows(), expected.rows());
      ASSERT_EQ(out.cols(), expected.cols());
      for (Index i = 0; i < out.size(); ++i) {
        EXPECT_EQ(std::isnan(out.data()[i]), std::isnan(expected.data()[i])) << "trial " << trial;
      }
    }
  }
}

// The small products written out for two-lane vectors against Eigen's lazy product, on every
// shape up to 13 x 13 x 13 (odd and even column lengths, so that the columns start on and off a
// pair), with +0, -0, tiny, huge and non-finite entries: the same bits (a sum of zeros reads -0
// only where Eigen's summation order makes it so).
TEST(KernelShortcuts, SmallProductsAreTheLazyProductBitForBit) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> value(-2.0, 2.0);
  std::uniform_int_distribution<int> pick(0, 11);
  const auto entry = [&](int kind) {
    switch (kind) {
      case 0: return 0.0;
      case 1: return -0.0;
      case 2: return 1e-310;
      case 3: return -1e300;
      default: return value(rng);
    }
  };
  for (int round = 0; round < 4; ++round) {
    for (Index m = 1; m <= 13; ++m) {
      for (Index inner = 1; inner <= 13; ++inner) {
        for (Index n = 1; n <= 13; ++n) {
          MatrixXd a(m, inner), b(inner, n);
          for (Index i = 0; i < a.size(); ++i) a.data()[i] = entry(round == 0 ? pick(rng) % 2 : pick(rng));
          for (Index i = 0; i < b.size(); ++i) b.data()[i] = entry(pick(rng));
          if (round == 3 && (m + inner + n) % 7 == 0) a(m - 1, 0) = std::numeric_limits<double>::infinity();
          if (round == 3 && (m + inner + n) % 5 == 0) b(0, n - 1) = std::numeric_limits<double>::quiet_NaN();
          MatrixXd out;
          LinearAlgebraWorkspace::multiply(a, b, out);
          MatrixXd expected;
          expected.noalias() = a.lazyProduct(b);
          EXPECT_TRUE(same_bits(out, expected)) << m << " x " << inner << " x " << n << ", round " << round;
        }
      }
    }
  }
}

// The rotations on 24 to 31 columns where many pairs stay orthogonal sweep after sweep (a
// projector with untouched joints): the values are those of a dense reference and the vectors
// of the nonzero ones hold to rounding.
TEST(KernelShortcuts, RotationsOnManyMostlyOrthogonalColumns) {
  std::mt19937 rng(11);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (Index n = 24; n < 32; ++n) {
    // N = I - A^+ A for a few rows A over part of the columns: the others are unit columns.
    const Index coupled = n / 2;
    MatrixXd A = MatrixXd::Zero(6, n);
    for (Index i = 0; i < 6; ++i)
      for (Index j = 0; j < coupled; ++j) A(i, j + (n - coupled) / 2) = normal(rng);
    const MatrixXd pinv = A.completeOrthogonalDecomposition().pseudoInverse();
    const MatrixXd N = MatrixXd::Identity(n, n) - pinv * A;
    LinearAlgebraWorkspace la;
    la.singular_decomposition(N);
    const Eigen::VectorXd& s = la.last_singular_values();
    const MatrixXd& U = la.last_left_singular_vectors();
    const MatrixXd& V = la.last_right_singular_vectors();
    const Eigen::JacobiSVD<MatrixXd> reference(N);
    ASSERT_EQ(s.size(), n);
    EXPECT_LT((s - reference.singularValues()).cwiseAbs().maxCoeff(), 1e-13) << n;
    // The vectors of the values above the rounding level (those the levels use).
    Index r = 0;
    while (r < n && s(r) > 1e-8) ++r;
    EXPECT_EQ(r, n - 6);
    const MatrixXd Vr = V.leftCols(r);
    EXPECT_LT((N * Vr - U.leftCols(r) * s.head(r).asDiagonal()).cwiseAbs().maxCoeff(), 1e-13) << n;
    EXPECT_LT((Vr.transpose() * Vr - MatrixXd::Identity(r, r)).cwiseAbs().maxCoeff(), 1e-13) << n;
  }
}

// A decomposition with a carried right-hand side, asked again for the same matrix with another
// one (as a release step does), answers as a fresh workspace does, bit for bit: after the same
// matrix, after another matrix, after another kind of decomposition in between, and where the
// rotations are more than the kernel keeps a log of.
TEST(KernelShortcuts, SameMatrixAgainAnswersAsAFreshDecomposition) {
  std::mt19937 rng(41);
  std::normal_distribution<double> normal(0.0, 1.0);
  const auto random = [&](Index rows, Index cols) {
    MatrixXd m(rows, cols);
    for (Index j = 0; j < cols; ++j) {
      for (Index i = 0; i < rows; ++i) m(i, j) = normal(rng);
    }
    return m;
  };
  for (const auto& [rows, cols] : {std::pair<Index, Index>{1, 4}, {3, 7}, {6, 7}, {7, 7}, {12, 19},
                                   {25, 30}, {31, 40}}) {
    const MatrixXd M = random(rows, cols);
    // A projected matrix of lower rank, whose rotations settle at rounding level; from step 3
    // on, with another decomposition in this workspace before step 4.
    const MatrixXd low = random(rows, 2) * random(2, cols);
    LinearAlgebraWorkspace w;
    w.reserve_decompositions(rows, cols);
    for (int step = 0; step < 6; ++step) {
      const MatrixXd& m = step >= 3 ? low : M;
      const Eigen::VectorXd b = random(rows, 1);
      if (step == 4) {
        MatrixXd inverse;
        w.damped_inverse(random(rows, cols), 1e-3, 1e-2, nullptr, false, inverse);
      }
      w.singular_decomposition(m, b);
      LinearAlgebraWorkspace reference;
      reference.singular_decomposition(m, b);
      const std::string where = std::to_string(rows) + " x " + std::to_string(cols) + " step " +
                                std::to_string(step);
      EXPECT_TRUE(same_bits(w.last_coefficients(), reference.last_coefficients())) << where;
      EXPECT_TRUE(same_bits(w.last_singular_values(), reference.last_singular_values())) << where;
      EXPECT_TRUE(same_bits(w.last_right_singular_vectors(), reference.last_right_singular_vectors()))
          << where;
    }
  }
}

}  // namespace
