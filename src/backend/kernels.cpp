// Damped least-squares and pseudo-inverse kernels. This is the only translation unit of the
// backend that instantiates Eigen's SVD and complete orthogonal decomposition.
#include "backend/kernels.hpp"

#include <Eigen/LU>
#include <Eigen/QR>
#include <Eigen/SVD>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "backend/qr_solve.hpp"
#include "soravel/backend.hpp"

namespace soravel::detail {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Below this size a one-sided Jacobi SVD is about as fast as the divide-and-conquer BDCSVD (faster
// on the projected Jacobians of a hierarchy), at least as accurate, and allocates nothing once its
// buffers have the shape; BDCSVD allocates on every call.
constexpr Index kBdcSwitchColumns = 32;
// From this many columns the rotations remember which pairs they found orthogonal.
constexpr Index kRememberColumns = 24;
// Room of the rotation log and of the copy of its matrix, held in the workspace itself so that
// they add no allocation: a carrying decomposition with more rotations, or of a larger matrix,
// is not replayed.
constexpr std::size_t kLoggedRotations = 512;
constexpr Index kReplayedEntries = 2048;
constexpr double kWellConditionedRatio = 4503599627370496.0;   // 2^52
constexpr double kInverseAccuracy = 1.4901161193847656e-08;    // 2^-26
constexpr double kDecompositionAccuracy = 1e-10;
// Rows of the pivoted QR below this many roundings of the largest are noise of the products that
// built the matrix (a projector formed from a few products carries such a tail).
constexpr double kReductionFloor = 64.0;
// Products up to this many multiplications are summed coefficient by coefficient (Eigen's lazy
// product); larger ones take the blocked general product.
constexpr Index kLazyProductSize = 4096;

// min(s / p0, 1); a threshold that is not positive damps nothing.
double damping_ratio(double s, double p0) {
  if (!(p0 > 0.0)) return 1.0;
  return std::min(s / p0, 1.0);
}

double selective_damping(double s, double p0, double p1) {
  const double ratio = damping_ratio(s, p0);
  const double lam = (1.0 - ratio * ratio) * p1;
  return lam > 0.0 ? lam : 0.0;
}

// s / (s^2 + c), written so that s^2 cannot overflow for a huge singular value.
double damped_gain(double s, double c) {
  if (!(s > 0.0)) return 0.0;
  return 1.0 / (s + c / s);
}

// A clone for processors with 256-bit vectors beside the plain one, where the toolchain makes
// clones (x86-64 ELF); the targets leave fused multiply-adds out.
#if defined(__x86_64__) && defined(__linux__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define SORAVEL_WIDE_VECTOR_CLONES __attribute__((target_clones("avx", "default")))
#endif
#endif
#ifndef SORAVEL_WIDE_VECTOR_CLONES
#define SORAVEL_WIDE_VECTOR_CLONES
#endif

// (a, b) <- (c a - s b, s a + c b) over n entries: products and sums taken one by one, so every
// instruction set gives the same bits.
SORAVEL_WIDE_VECTOR_CLONES void rotate_columns(double* __restrict a, double* __restrict b, Index n,
                                               double c, double s) {
  for (Index e = 0; e < n; ++e) {
    const double x = a[e];
    const double y = b[e];
    a[e] = c * x - s * y;
    b[e] = s * x + c * y;
  }
}

// Sum of a[i] b[i] in two partial sums, the even entries' and the odd ones' (halving the
// dependent chain of additions), added at the end. The two sums are the two lanes of one vector
// where there are two-lane vectors: the same products and additions, unfused, in the same order.
inline double paired_dot(const double* a, const double* b, Index len) {
  double even = 0.0;
  double odd = 0.0;
  Index i = 0;
#if defined(EIGEN_VECTORIZE_SSE2)
  namespace ei = Eigen::internal;
  ei::Packet2d lanes = ei::pset1<ei::Packet2d>(0.0);
  for (; i + 1 < len; i += 2)
    lanes = ei::padd(lanes, ei::pmul(ei::ploadu<ei::Packet2d>(a + i), ei::ploadu<ei::Packet2d>(b + i)));
  even = ei::pfirst(lanes);
  odd = ei::pfirst(ei::preverse(lanes));
#else
  for (; i + 1 < len; i += 2) {
    even += a[i] * b[i];
    odd += a[i + 1] * b[i + 1];
  }
#endif
  if (i < len) even += a[i] * b[i];
  return even + odd;
}

}  // namespace

// Singular values (descending) and thin singular vectors by one-sided Jacobi rotations, for
// matrices whose smaller side is below kBdcSwitchColumns. It orthogonalises the columns of W, the
// matrix or its transpose, whichever has fewer columns; Q accumulates the rotations. Its singular
// values carry high relative accuracy, which the thresholds on small values rely on.
class OneSidedJacobi {
 public:
  // With carry (as many entries as M has rows), carried receives U^T carry. For M no taller
  // than wide U is then not formed at all (U is left as it was): the rotations that would build
  // it act on carry alone.
  void compute(const MatrixXd& M, bool vectors, VectorXd& s, MatrixXd& U, MatrixXd& V,
               const VectorXd* carry = nullptr, VectorXd* carried = nullptr) {
    const Index m = M.rows();
    const Index n = M.cols();
    wide_ = m <= n;
    len_ = wide_ ? n : m;
    k_ = wide_ ? m : n;
    const bool carrying = vectors && carry != nullptr && carried != nullptr && wide_;
    if (norms_.capacity() == 0) {
      // Room for every column count the rotations take, so that a new one allocates nothing.
      const auto most = static_cast<std::size_t>(kBdcSwitchColumns);
      norms_.reserve(most);
      order_.reserve(most);
      round_.reserve(most / 2 + 1);
      version_.reserve(most);
      settled_.reserve(most * (most - 1) / 2);
    }
    log_size_ = 0;
    logged_ = false;
    // Column j of the stack is column j of W over column j of Q (or entry j of the carried
    // vector), so that one loop rotates both.
    ld_ = len_ + (carrying ? 1 : (vectors ? k_ : 0));
    // Rotations on the matrix scaled to a largest entry of 1: squared column norms of a tiny
    // (or huge) matrix would underflow (overflow) and lose the matrix.
    double scale = M.size() > 0 ? M.cwiseAbs().maxCoeff() : 0.0;
    if (!(scale > 0.0) || !std::isfinite(scale)) scale = 1.0;
    Stack& stack = stack_.shape(ld_, k_);
    if (wide_) {
      stack.topRows(len_) = M.transpose() / scale;
    } else {
      stack.topRows(len_) = M / scale;
    }
    if (carrying) {
      stack.row(len_) = carry->transpose();
    } else if (vectors) {
      stack.bottomRows(k_).setIdentity();
    }
    rotate_to_convergence(carrying);

    norms_.resize(static_cast<std::size_t>(k_));
    for (Index j = 0; j < k_; ++j) norms_[static_cast<std::size_t>(j)] = column(j).norm();
    order_.resize(static_cast<std::size_t>(k_));
    for (Index j = 0; j < k_; ++j) order_[static_cast<std::size_t>(j)] = j;
    // Ties keep their column order; std::sort with the index as tie-break does not allocate as
    // std::stable_sort does.
    std::sort(order_.begin(), order_.end(), [&](Index a, Index b) {
      const double na = norms_[static_cast<std::size_t>(a)];
      const double nb = norms_[static_cast<std::size_t>(b)];
      return na > nb || (!(nb > na) && !(na > nb) && a < b);
    });
    s.resize(k_);
    for (Index j = 0; j < k_; ++j) s(j) = norms_[static_cast<std::size_t>(order_[static_cast<std::size_t>(j)])];
    if (!vectors) {
      s *= scale;
      return;
    }

    // wide: M^T Q = W, so U = Q and V = W / s; tall: M Q = W, so V = Q and U = W / s.
    MatrixXd& rotations = wide_ ? U : V;
    MatrixXd& scaled = wide_ ? V : U;
    if (carrying) {
      carried->resize(k_);
    } else {
      rotations.resize(k_, k_);
    }
    scaled.resize(len_, k_);
    for (Index j = 0; j < k_; ++j) {
      const Index src = order_[static_cast<std::size_t>(j)];
      if (carrying) {
        (*carried)(j) = stack(len_, src);
      } else {
        rotations.col(j) = stack.col(src).tail(k_);
      }
      if (s(j) > 0.0) {
        scaled.col(j) = column(src) / s(j);
      } else {
        scaled.col(j).setZero();
      }
    }
    s *= scale;
    if (!carrying && carry != nullptr && carried != nullptr) carried->noalias() = U.transpose() * *carry;
    if (carrying && !log_overflow_) {
      std::copy(order_.begin(), order_.end(), logged_order_.begin());
      logged_ = true;
    }
  }

  // carried = U^T carry for the matrix of the last carrying compute, which logged its rotations
  // (false where it did not): the same rotations on carry's entries, each product and sum as the
  // rotation of the columns takes it, so the answer is that compute's for this carry, bit for
  // bit. The values and vectors of that compute are left as they are.
  bool replay(const VectorXd& carry, VectorXd& carried) const {
    if (!logged_ || carry.size() != k_ || k_ > kBdcSwitchColumns) return false;
    double entries[kBdcSwitchColumns];
    for (Index j = 0; j < k_; ++j) entries[j] = carry[j];
    for (std::size_t e = 0; e < log_size_; ++e) {
      const Logged& g = log_[e];
      const double x = entries[g.p];
      const double y = entries[g.r];
      entries[g.p] = g.c * x - g.s * y;
      entries[g.r] = g.s * x + g.c * y;
    }
    carried.resize(k_);
    for (Index j = 0; j < k_; ++j) carried(j) = entries[logged_order_[static_cast<std::size_t>(j)]];
    return true;
  }

 private:
  using Stack = Eigen::Map<MatrixXd>;

  Eigen::Map<const VectorXd> column(Index j) const {
    return Eigen::Map<const VectorXd>(stack_.view().data() + j * ld_, len_);
  }

  // The pairs of one sweep in round-robin order: each round pairs every column with one other (a
  // spare slot pads an odd count). Built once for each column count.
  void build_schedule() {
    if (schedule_k_ == k_) return;
    if (schedule_k_ < 0) {
      // Room for every column count the rotations take, so that a new one allocates nothing.
      const auto most = static_cast<std::size_t>(kBdcSwitchColumns);
      schedule_.reserve(most * (most - 1) / 2);
      round_starts_.reserve(most + 1);
      ring_.reserve(most + 1);
    }
    schedule_k_ = k_;
    schedule_.clear();
    round_starts_.clear();
    const Index slots = k_ + (k_ & 1);
    std::vector<Index>& ring = ring_;
    ring.resize(static_cast<std::size_t>(slots));
    for (Index i = 0; i < slots; ++i) ring[static_cast<std::size_t>(i)] = i;
    for (Index r = 0; r + 1 < slots; ++r) {
      round_starts_.push_back(schedule_.size());
      for (Index i = 0; i < slots / 2; ++i) {
        Index p = ring[static_cast<std::size_t>(i)];
        Index o = ring[static_cast<std::size_t>(slots - 1 - i)];
        if (p >= k_ || o >= k_) continue;
        if (o < p) std::swap(p, o);
        schedule_.emplace_back(p, o);
      }
      // Next round: the first slot stays, the others move one place round the ring.
      const Index last = ring[static_cast<std::size_t>(slots - 1)];
      for (Index i = slots - 1; i > 1; --i)
        ring[static_cast<std::size_t>(i)] = ring[static_cast<std::size_t>(i - 1)];
      if (slots > 1) ring[1] = last;
    }
    round_starts_.push_back(schedule_.size());
  }

  // Cyclic sweeps in round-robin order: the pairs of a round touch disjoint columns, so their
  // inner products and rotation angles are formed side by side before any column changes; the
  // divide and square-root chains of one pair then overlap those of the others.
  void rotate_to_convergence(bool log) {
    log_overflow_ = false;
    // Worth its bookkeeping only where many pairs stay orthogonal sweep after sweep.
    if (k_ >= kRememberColumns) {
      if (log) {
        rotate_sweeps<true, true>();
      } else {
        rotate_sweeps<true, false>();
      }
    } else if (log) {
      rotate_sweeps<false, true>();
    } else {
      rotate_sweeps<false, false>();
    }
  }

  template <bool remember, bool log>
  void rotate_sweeps() {
    const double tol = std::numeric_limits<double>::epsilon() * static_cast<double>(len_);
    const double tol2 = tol * tol;
    double* w = stack_.view().data();
    const Index ld = ld_;
    const Index len = len_;
    norms_.resize(static_cast<std::size_t>(k_));
    double* norms = norms_.data();
    double total = 0.0;
    for (Index j = 0; j < k_; ++j) total += column(j).squaredNorm();
    // Columns at the rounding level of the matrix are left alone: rotating noise against noise
    // never settles, and their norms stay below what the matrix can resolve either way.
    const double negligible =
        std::pow(std::numeric_limits<double>::epsilon(), 2) * static_cast<double>(len) * total;
    build_schedule();
    round_.resize(static_cast<std::size_t>(k_ / 2 + 1));
    const std::size_t rounds = round_starts_.size() - 1;
    // A pair found orthogonal is found so again while neither column has turned since and their
    // norms read the same: its inner product is then skipped (the decision is the same bits).
    if constexpr (remember) {
      version_.assign(static_cast<std::size_t>(k_), 0);
      settled_.resize(schedule_.size());
      for (Settled& e : settled_) e.valid = false;
    }
    // The schedule and the round through plain pointers: the stores into the round would
    // otherwise make the compiler read the vectors' bounds again for every pair.
    const std::pair<Index, Index>* const schedule = schedule_.data();
    const std::size_t* const round_starts = round_starts_.data();
    Rotation* const round = round_.data();
    for (int sweep = 0; sweep < 60; ++sweep) {
      for (Index j = 0; j < k_; ++j) norms[j] = column(j).squaredNorm();
      bool rotated = false;
      for (std::size_t r = 0; r < rounds; ++r) {
        std::size_t count = 0;
        const std::size_t round_end = round_starts[r + 1];
        for (std::size_t e = round_starts[r]; e < round_end; ++e) {
          const Index p = schedule[e].first;
          const Index o = schedule[e].second;
          const double alpha = norms[p];
          const double beta = norms[o];
          if (alpha <= negligible || beta <= negligible) continue;
          std::uint32_t vp = 0, vo = 0;
          if constexpr (remember) {
            const Settled& seen = settled_[e];
            vp = version_[static_cast<std::size_t>(p)];
            vo = version_[static_cast<std::size_t>(o)];
            if (seen.valid && seen.vp == vp && seen.vo == vo && seen.alpha == alpha && seen.beta == beta)
              continue;
          }
          const double* a = w + p * ld;
          const double* b = w + o * ld;
          const double gamma = paired_dot(a, b, len);
          if (!(gamma * gamma > tol2 * (alpha * beta))) {
            if constexpr (remember) settled_[e] = Settled{alpha, beta, vp, vo, true};
            continue;
          }
          round[count++] = Rotation{p, o, alpha, beta, gamma, 0.0, 0.0, 0.0};
        }
        for (std::size_t i = 0; i < count; ++i) {
          // The rotation that zeroes gamma: t = tan solves t^2 + 2 zeta t = 1 with zeta =
          // (beta - alpha) / (2 gamma); from h = |(beta - alpha, 2 gamma)| the smaller root is
          // a quotient of non-negative sums, two square roots and two quotients in all.
          Rotation& g = round[i];
          const double d = g.beta - g.alpha;
          const double f = 2.0 * g.gamma;
          if (f * f < 1e-8 * (d * d)) {
            // A small angle (the late sweeps): with r = f / d below 1e-4 the series
            // t = r / 2 (1 - r^2 / 4) and c = 1 - t^2 / 2 + 3 t^4 / 8 are exact to rounding,
            // one quotient instead of two square roots and two quotients.
            const double r = f / d;
            g.t = 0.5 * r * (1.0 - 0.25 * (r * r));
            const double t2 = g.t * g.t;
            g.c = 1.0 - t2 * (0.5 - 0.375 * t2);
          } else {
            const double h = std::sqrt(d * d + f * f);
            const double u = h + std::fabs(d);
            g.t = (d >= 0.0 ? f : -f) / u;
            g.c = 1.0 / std::sqrt(1.0 + g.t * g.t);
          }
          g.s = g.c * g.t;
        }
        for (std::size_t i = 0; i < count; ++i) {
          const Rotation& g = round[i];
          double* a = w + g.p * ld;
          double* b = w + g.r * ld;
          rotate_columns(a, b, ld, g.c, g.s);
          if constexpr (log) {
            if (log_size_ < kLoggedRotations) {
              log_[log_size_++] = Logged{g.p, g.r, g.c, g.s};
            } else {
              log_overflow_ = true;
            }
          }
          norms[g.p] = g.alpha - g.t * g.gamma;
          norms[g.r] = g.beta + g.t * g.gamma;
          if constexpr (remember) {
            ++version_[static_cast<std::size_t>(g.p)];
            ++version_[static_cast<std::size_t>(g.r)];
          }
        }
        rotated = rotated || count > 0;
      }
      if (!rotated) break;
    }
  }

  struct Rotation {
    Index p, r;
    double alpha, beta, gamma, t, c, s;
  };
  // A rotation as applied, for replay.
  struct Logged {
    Index p, r;
    double c, s;
  };
  // A pair's last check that left it alone: the norms and column versions it saw.
  struct Settled {
    double alpha = 0.0, beta = 0.0;
    std::uint32_t vp = 0, vo = 0;
    bool valid = false;
  };

  bool wide_ = true;
  Index len_ = 0;
  Index k_ = 0;
  Index ld_ = 0;
  GrowingMatrix<MatrixXd> stack_;
  std::vector<double> norms_;
  std::vector<Index> order_;
  std::vector<Index> ring_;
  Index schedule_k_ = -1;
  std::vector<std::pair<Index, Index>> schedule_;
  std::vector<std::size_t> round_starts_;
  std::vector<Rotation> round_;
  std::vector<std::uint32_t> version_;
  std::vector<Settled> settled_;
  // The rotations of the last carrying compute, in order, and its column order; logged_ where
  // all of them fitted in the log's fixed room.
  std::array<Logged, kLoggedRotations> log_;
  std::size_t log_size_ = 0;
  std::array<Index, kBdcSwitchColumns> logged_order_;
  bool logged_ = false;
  bool log_overflow_ = false;
};

struct LinearAlgebraWorkspace::Impl {
  MatrixXd G, A, Ainv, R, X, JN, M_tmp, U, V, VG, check, R1, U1, V1, Qk;
  VectorXd sv, gains, s1, coefficients, q_workspace;
  // block_svd: the union-find forest over rows and columns, their entry counts, each row
  // root's block, the blocks, their rows and columns, values and vectors, one after another,
  // a block's matrix and the merged order of the values.
  struct Block {
    Index rows = 0, cols = 0, row_at = 0, col_at = 0, value_at = 0, u_at = 0, v_at = 0;
  };
  std::vector<Index> parent, count, block_of, block_rows, block_cols;
  std::vector<Block> blocks;
  std::vector<double> block_values, block_u, block_v;
  MatrixXd block_matrix;
  std::vector<std::pair<Index, Index>> order;
  OneSidedJacobi jacobi;
  Eigen::BDCSVD<MatrixXd> bdc_values;
  Eigen::BDCSVD<MatrixXd> bdc_vectors;
  Eigen::PartialPivLU<MatrixXd> lu;
  Eigen::CompleteOrthogonalDecomposition<MatrixXd> cod;
  // cod_pinv's right-hand side, reflector workspace, scratch and the answer before its rows
  // are permuted.
  mutable MatrixXd pinv_c, pinv_unpermuted;
  mutable Eigen::RowVectorXd pinv_workspace;
  mutable VectorXd pinv_temp;
  bool cod_empty = true;
  Index cod_rows = 0;
  Index cod_cols = 0;
  Eigen::ColPivHouseholderQR<MatrixXd> qr;
  Eigen::ColPivHouseholderQR<MatrixXd> reduce_qr;
  Eigen::HouseholderQR<MatrixXd> complete_qr;
  // least_squares: the factors, reflector coefficients, scratch and right-hand side, grown to
  // the largest problem met and never shrunk, so that problems of changing shape reuse them.
  VectorXd ls_qr, ls_h, ls_temp, ls_c;
  // The input of the last svd_with_coefficients by rotations, whose values, vectors and logged
  // rotations stand while replayable (every other writer of sv, U, V clears it).
  std::array<double, kReplayedEntries> replayed_input;
  Index replayed_rows = 0, replayed_cols = 0;
  bool replayable = false;
  // The shape reserve_decompositions last sized for.
  Index reserved_rows = -1;
  Index reserved_cols = -1;

  // Singular values into sv and, on request, the thin U and V. A matrix with non-finite entries
  // has NaN singular values and vectors, so that the NaN reaches the caller's finiteness checks.
  void svd(const MatrixXd& J, bool vectors) {
    replayable = false;
    const Index k = std::min(J.rows(), J.cols());
    if (!J.allFinite()) {
      sv.setConstant(k, kNaN);
      U.setConstant(J.rows(), k, kNaN);
      V.setConstant(J.cols(), k, kNaN);
      return;
    }
    if (k < kBdcSwitchColumns) {
      jacobi.compute(J, vectors, sv, U, V);
      return;
    }
    if (block_svd(J, vectors)) return;
    if (reduced_svd(J, vectors)) return;
    auto& dec = vectors ? bdc_vectors : bdc_values;
    dec.compute(J, vectors ? (Eigen::ComputeThinU | Eigen::ComputeThinV) : 0u);
    sv = dec.singularValues();
    if (vectors) {
      U = dec.matrixU();
      V = dec.matrixV();
      // Divide and conquer can lose a singular pair on clustered values (a projector is all
      // ones and zeros): J V = U S is checked and a decomposition that fails it is redone by
      // Jacobi rotations.
      check.noalias() = J * V;
      check -= U * sv.asDiagonal();
      const double size = sv.size() > 0 ? sv(0) : 0.0;
      if (!(check.norm() <= kDecompositionAccuracy * static_cast<double>(k) * size)) {
        jacobi.compute(J, true, sv, U, V);
      }
    }
  }

  // Singular values, V and U^T b into coefficients; U is formed only where the decomposition
  // needs it anyway.
  void svd_with_coefficients(const MatrixXd& J, const VectorXd& b) {
    const Index k = std::min(J.rows(), J.cols());
    if (!J.allFinite() || !b.allFinite()) {
      svd(J, true);
      coefficients.setConstant(k, kNaN);
      return;
    }
    if (k < kBdcSwitchColumns) {
      // The same matrix again (a release step's J F while only its residual moved): its values
      // and vectors stand, and the logged rotations carry the new b.
      if (replayable && same_input(J) && jacobi.replay(b, coefficients)) return;
      jacobi.compute(J, true, sv, U, V, &b, &coefficients);
      replayable = J.size() <= kReplayedEntries;
      if (replayable) {
        replayed_rows = J.rows();
        replayed_cols = J.cols();
        std::copy(J.data(), J.data() + J.size(), replayed_input.begin());
      }
      return;
    }
    svd(J, true);
    coefficients.noalias() = U.transpose() * b;
  }

  bool same_input(const MatrixXd& J) const {
    return J.rows() == replayed_rows && J.cols() == replayed_cols &&
           std::memcmp(replayed_input.data(), J.data(),
                       sizeof(double) * static_cast<std::size_t>(J.size())) == 0;
  }

  // A matrix whose rows and columns fall apart into small independent blocks (a posture level
  // that no level above projects: one entry a joint, a 3 x 3 block for a free base's
  // translation) is the sum of its blocks' decompositions: each block is decomposed alone (an
  // entry is its own singular value, with unit vectors), the values are merged in descending
  // order and the rows without entries take the zero values with columns without entries. False
  // where that does not hold: more rows than columns, a block taller than wide or as large as
  // the rotations' limit, fewer empty columns than empty rows.
  bool block_svd(const MatrixXd& J, bool vectors) {
    const Index m = J.rows();
    const Index n = J.cols();
    if (m > n || m == 0) return false;
    // Union-find over rows (0 .. m-1) and columns (m .. m+n-1), joined by every nonzero entry.
    parent.resize(static_cast<std::size_t>(m + n));
    for (Index i = 0; i < m + n; ++i) parent[static_cast<std::size_t>(i)] = i;
    const auto root = [&](Index x) {
      while (parent[static_cast<std::size_t>(x)] != x) {
        parent[static_cast<std::size_t>(x)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(x)])];
        x = parent[static_cast<std::size_t>(x)];
      }
      return x;
    };
    count.assign(static_cast<std::size_t>(m + n), 0);
    for (Index j = 0; j < n; ++j) {
      for (Index i = 0; i < m; ++i) {
        if (J(i, j) == 0.0) continue;
        ++count[static_cast<std::size_t>(i)];
        ++count[static_cast<std::size_t>(m + j)];
        const Index a = root(i);
        const Index b = root(m + j);
        if (a != b) parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
      }
    }
    // Blocks by their root (the first row of the block), rows and columns in order.
    block_rows.clear();
    block_cols.clear();
    block_of.assign(static_cast<std::size_t>(m), -1);
    blocks.clear();
    Index empty_rows = 0;
    Index empty_cols = 0;
    for (Index i = 0; i < m; ++i) {
      if (count[static_cast<std::size_t>(i)] == 0) {
        ++empty_rows;
        continue;
      }
      const Index r = root(i);
      if (block_of[static_cast<std::size_t>(r)] < 0) {
        block_of[static_cast<std::size_t>(r)] = static_cast<Index>(blocks.size());
        blocks.push_back(Block{});
      }
      ++blocks[static_cast<std::size_t>(block_of[static_cast<std::size_t>(r)])].rows;
    }
    for (Index j = 0; j < n; ++j) {
      if (count[static_cast<std::size_t>(m + j)] == 0) {
        ++empty_cols;
        continue;
      }
      ++blocks[static_cast<std::size_t>(block_of[static_cast<std::size_t>(root(m + j))])].cols;
    }
    if (empty_cols < empty_rows) return false;
    // Offsets of each block's rows, columns, values and vectors in the shared buffers.
    Index row_at = 0, col_at = 0, value_at = 0, u_at = 0, v_at = 0;
    for (Block& blk : blocks) {
      if (blk.rows > blk.cols || blk.rows >= kBdcSwitchColumns) return false;
      blk.row_at = row_at;
      blk.col_at = col_at;
      blk.value_at = value_at;
      blk.u_at = u_at;
      blk.v_at = v_at;
      row_at += blk.rows;
      col_at += blk.cols;
      value_at += blk.rows;
      u_at += blk.rows * blk.rows;
      v_at += blk.cols * blk.rows;
      blk.rows = 0;  // counted again as the rows are filled in
      blk.cols = 0;
    }
    block_rows.resize(static_cast<std::size_t>(row_at));
    block_cols.resize(static_cast<std::size_t>(col_at));
    for (Index i = 0; i < m; ++i) {
      if (count[static_cast<std::size_t>(i)] == 0) continue;
      Block& blk = blocks[static_cast<std::size_t>(block_of[static_cast<std::size_t>(root(i))])];
      block_rows[static_cast<std::size_t>(blk.row_at + blk.rows++)] = i;
    }
    for (Index j = 0; j < n; ++j) {
      if (count[static_cast<std::size_t>(m + j)] == 0) continue;
      Block& blk = blocks[static_cast<std::size_t>(block_of[static_cast<std::size_t>(root(m + j))])];
      block_cols[static_cast<std::size_t>(blk.col_at + blk.cols++)] = j;
    }
    block_values.resize(static_cast<std::size_t>(value_at));
    block_u.resize(static_cast<std::size_t>(u_at));
    block_v.resize(static_cast<std::size_t>(v_at));
    for (const Block& blk : blocks) {
      double* value = block_values.data() + blk.value_at;
      if (blk.rows == 1 && blk.cols == 1) {
        const double a = J(block_rows[static_cast<std::size_t>(blk.row_at)], block_cols[static_cast<std::size_t>(blk.col_at)]);
        value[0] = std::fabs(a);
        block_u[static_cast<std::size_t>(blk.u_at)] = a < 0.0 ? -1.0 : 1.0;
        block_v[static_cast<std::size_t>(blk.v_at)] = 1.0;
        continue;
      }
      MatrixXd& sub = block_matrix;
      sub.resize(blk.rows, blk.cols);
      for (Index c = 0; c < blk.cols; ++c)
        for (Index r = 0; r < blk.rows; ++r)
          sub(r, c) = J(block_rows[static_cast<std::size_t>(blk.row_at + r)], block_cols[static_cast<std::size_t>(blk.col_at + c)]);
      jacobi.compute(sub, vectors, s1, U1, V1);
      Eigen::Map<VectorXd>(value, blk.rows) = s1;
      if (vectors) {
        Eigen::Map<MatrixXd>(block_u.data() + blk.u_at, blk.rows, blk.rows) = U1;
        Eigen::Map<MatrixXd>(block_v.data() + blk.v_at, blk.cols, blk.rows) = V1;
      }
    }
    // Every block's values in descending order; ties by block, then by place in the block.
    order.clear();
    for (Index b = 0; b < static_cast<Index>(blocks.size()); ++b)
      for (Index l = 0; l < blocks[static_cast<std::size_t>(b)].rows; ++l) order.emplace_back(b, l);
    const auto value_of = [&](const std::pair<Index, Index>& e) {
      return block_values[static_cast<std::size_t>(blocks[static_cast<std::size_t>(e.first)].value_at + e.second)];
    };
    std::sort(order.begin(), order.end(), [&](const std::pair<Index, Index>& a, const std::pair<Index, Index>& b) {
      const double va = value_of(a);
      const double vb = value_of(b);
      return va > vb || (!(vb > va) && a < b);
    });
    const Index k = m;
    sv.setZero(k);
    for (Index t = 0; t < static_cast<Index>(order.size()); ++t) sv(t) = value_of(order[static_cast<std::size_t>(t)]);
    if (!vectors) return true;
    U.setZero(m, k);
    V.setZero(n, k);
    for (Index t = 0; t < static_cast<Index>(order.size()); ++t) {
      const auto [b, l] = order[static_cast<std::size_t>(t)];
      const Block& blk = blocks[static_cast<std::size_t>(b)];
      for (Index r = 0; r < blk.rows; ++r)
        U(block_rows[static_cast<std::size_t>(blk.row_at + r)], t) =
            block_u[static_cast<std::size_t>(blk.u_at + l * blk.rows + r)];
      for (Index c = 0; c < blk.cols; ++c)
        V(block_cols[static_cast<std::size_t>(blk.col_at + c)], t) =
            block_v[static_cast<std::size_t>(blk.v_at + l * blk.cols + c)];
    }
    Index next_row = 0;
    Index next_col = 0;
    for (Index t = static_cast<Index>(order.size()); t < k; ++t) {
      while (count[static_cast<std::size_t>(next_row)] != 0) ++next_row;
      while (count[static_cast<std::size_t>(m + next_col)] != 0) ++next_col;
      U(next_row++, t) = 1.0;
      V(next_col++, t) = 1.0;
    }
    return true;
  }

  // A large matrix of low rank (a level under many levels above) is first reduced by a pivoted
  // QR, J P = Q R; rows of R at the rounding level are dropped and Jacobi rotations
  // decompose the few rows left, R1 = U1 S V1^T. Then U = Q [U1 0; 0 I] and V = P V1, completed
  // to k orthonormal columns; the dropped singular values are 0. False when the rank is too high
  // for the rotations to pay.
  bool reduced_svd(const MatrixXd& J, bool vectors) {
    const Index m = J.rows();
    const Index n = J.cols();
    const Index k = std::min(m, n);
    reduce_qr.compute(J);
    const MatrixXd& QR = reduce_qr.matrixQR();
    const double first = std::fabs(QR(0, 0));
    const double floor = kReductionFloor * std::numeric_limits<double>::epsilon() *
                         static_cast<double>(std::max(m, n)) * first;
    Index rank = 0;
    while (rank < k && std::fabs(QR(rank, rank)) > floor) ++rank;
    if (rank >= kBdcSwitchColumns) return false;
    if (rank == 0) {
      sv.setZero(k);
      if (vectors) {
        U = MatrixXd::Identity(m, k);
        V = MatrixXd::Identity(n, k);
      }
      return true;
    }
    R1 = QR.topRows(rank).triangularView<Eigen::Upper>();
    jacobi.compute(R1, vectors, s1, U1, V1);
    sv.setZero(k);
    sv.head(rank) = s1;
    if (!vectors) return true;
    reduce_qr.householderQ().evalTo(Qk, q_workspace);
    U.resize(m, k);
    U.leftCols(rank).noalias() = Qk.leftCols(rank) * U1;
    U.rightCols(k - rank) = Qk.middleCols(rank, k - rank);
    V.resize(n, k);
    V.leftCols(rank) = reduce_qr.colsPermutation() * V1;
    if (rank < k) {
      complete_qr.compute(V.leftCols(rank));
      complete_qr.householderQ().evalTo(Qk, q_workspace);
      V.rightCols(k - rank) = Qk.middleCols(rank, k - rank);
    }
    return true;
  }

  double condition_from_values(Index k, double p0) const {
    if (k == 0) return 1.0;
    const double smallest = sv(k - 1);
    if (smallest <= 1e-4 * p0) return kInf;
    return sv(0) / smallest;
  }

  void damped_inverse(const MatrixXd& J, double p0, double p1, double* cond_out, bool robust,
                      MatrixXd& out) {
    replayable = false;
    const Index m = J.rows();
    const Index n = J.cols();
    const Index k = std::min(m, n);
    if (k == 0) {
      if (cond_out != nullptr) *cond_out = 1.0;
      sv.resize(0);
      V.resize(n, 0);
      out.setZero(n, m);
      return;
    }

    if (is_zero(J)) {
      // Nothing to invert (a task with no freedom left): the inverse is zero and the smallest
      // singular value is 0.
      if (cond_out != nullptr) *cond_out = kInf;
      sv.setZero(k);
      V.setZero(n, k);
      out.setZero(n, m);
      return;
    }
    svd(J, true);
    if (cond_out != nullptr) *cond_out = condition_from_values(k, p0);

    // Global damping grows from 0 to p0^2 as det(J J^T) falls from p0^2 to 0. The determinant
    // is the product of the squared singular values (0 when J has more rows than columns); the
    // robust path, which works on J J^T itself, takes it from the LU factors.
    const bool lu_path = robust && p1 != 0.0 && m <= n;
    double w = 0.0;
    if (lu_path) {
      multiply(J, J.transpose(), G);
      lu.compute(G);
      w = lu.determinant();
    } else if (m <= n) {
      w = 1.0;
      for (Index i = 0; i < k; ++i) w *= sv(i) * sv(i);
    }
    const double t = p0 * p0;
    double lambda2 = 0.0;
    if (w < t) {
      double r = w / t;
      if (!(r > 0.0)) r = 0.0;
      if (r > 1.0) r = 1.0;
      lambda2 = (1.0 - r * r) * t;
    }

    gains.resize(k);
    if (robust && p1 == 0.0) {
      // Truncated pseudo-inverse.
      for (Index i = 0; i < k; ++i) gains(i) = sv(i) > p0 ? 1.0 / sv(i) : 0.0;
      apply_gains(out);
      return;
    }
    if (!robust || m > n) {
      // J^T (J J^T + lambda2 I + sum lam_i u_i u_i^T)^-1 in the singular basis of J, where it
      // is V diag(s_i / (s_i^2 + lambda2 + lam_i)) U^T; directions with nothing to invert get 0.
      for (Index i = 0; i < k; ++i) {
        gains(i) = damped_gain(sv(i), lambda2 + selective_damping(sv(i), p0, p1));
      }
      apply_gains(out);
      return;
    }

    double d_min = kInf;
    double d_max = 0.0;
    A = G;
    A.diagonal().array() += lambda2;
    for (Index i = 0; i < k; ++i) {
      const double lam = selective_damping(sv(i), p0, p1);
      if (lam > 0.0) A.noalias() += lam * U.col(i) * U.col(i).transpose();
      const double d = sv(i) * sv(i) + lambda2 + lam;
      d_min = std::min(d_min, d);
      d_max = std::max(d_max, d);
    }
    const bool well_conditioned = d_min > 0.0 && d_max / d_min <= kWellConditionedRatio;
    lu.compute(A);
    Ainv = lu.inverse();
    X.noalias() = J.transpose() * Ainv;
    R.noalias() = A * Ainv;
    R.diagonal().array() -= 1.0;
    const double e = R.norm();
    if (well_conditioned && X.allFinite() && R.allFinite() &&
        e <= static_cast<double>(std::max<Index>(m, 1)) * kInverseAccuracy) {
      out.swap(X);
      return;
    }
    // Fallback through the SVD with the damping applied per singular value.
    for (Index i = 0; i < k; ++i) {
      gains(i) = damped_gain(sv(i), selective_damping(sv(i), p0, p1) + lambda2);
    }
    apply_gains(out);
  }

  static bool is_zero(const MatrixXd& J) {
    const double* d = J.data();
    for (Index i = 0; i < J.size(); ++i) {
      if (d[i] != 0.0) return false;
    }
    return true;
  }

  // out = V diag(gains) U^T.
  void apply_gains(MatrixXd& out) {
    VG = V * gains.asDiagonal();
    if (VG.rows() * VG.cols() * U.rows() <= kLazyProductSize && VG.cols() == U.cols() &&
        lazy_product(VG, U.data(), U.rows(), 1, U.rows(), out)) {
      return;
    }
    multiply(VG, U.transpose(), out);
  }

  // Small products without the blocking overhead of the general product.
  template <typename Lhs, typename Rhs>
  static void multiply(const Lhs& a, const Rhs& b, MatrixXd& out) {
    if (a.rows() * a.cols() * b.cols() <= kLazyProductSize) {
      out.noalias() = a.lazyProduct(b);
    } else {
      out.noalias() = a * b;
    }
  }

  static void multiply(const MatrixXd& a, const MatrixXd& b, MatrixXd& out) {
    if (a.rows() * a.cols() * b.cols() <= kLazyProductSize && a.cols() == b.rows() &&
        lazy_product(a, b.data(), 1, b.rows(), b.cols(), out)) {
      return;
    }
    multiply<MatrixXd, MatrixXd>(a, b, out);
  }

  // out = a b with b(k, j) = b[k * row_step + j * col_step], summed as Eigen's lazy product
  // sums it on two-lane vectors: each column of out in its slice-vectorised order (entries
  // before the column's first aligned pair and after its last one one by one, the pairs between
  // as packets), a packet's lanes summed from zero over k, a single entry from its first product
  // on. The same operations in the same order: Eigen's answer bit for bit, without its
  // evaluators' overhead. False (out untouched) where the vectors are not two lanes wide or a
  // size is zero, for Eigen's own product.
  static bool lazy_product(const MatrixXd& a, const double* b, Index row_step, Index col_step,
                           Index cols, MatrixXd& out) {
#if defined(EIGEN_VECTORIZE_SSE2) && !defined(EIGEN_VECTORIZE_AVX)
    namespace ei = Eigen::internal;
    using Packet = ei::packet_traits<double>::type;
    static_assert(sizeof(Packet) == 2 * sizeof(double), "two-lane packets");
    const Index m = a.rows();
    const Index inner = a.cols();
    if (m == 0 || inner == 0 || cols == 0) return false;
    out.resize(m, cols);
    const double* lhs = a.data();
    double* dst = out.data();
    // Eigen's dense storage is 16-byte aligned: the first column starts on a pair, and each
    // next one an odd column length further on.
    const Index step = m % 2;
    Index start = 0;
    for (Index j = 0; j < cols; ++j) {
      const double* rhs = b + j * col_step;
      double* column = dst + j * m;
      const Index end = start + ((m - start) & ~Index(1));
      const auto single = [&](Index i) {
        double sum = lhs[i] * rhs[0];
        for (Index k = 1; k < inner; ++k) sum = sum + lhs[i + k * m] * rhs[k * row_step];
        column[i] = sum;
      };
      for (Index i = 0; i < start; ++i) single(i);
      for (Index i = start; i < end; i += 2) {
        Packet sum = ei::pset1<Packet>(0.0);
        for (Index k = 0; k < inner; ++k)
          sum = ei::pmadd(ei::ploadu<Packet>(lhs + i + k * m), ei::pset1<Packet>(rhs[k * row_step]), sum);
        ei::pstoreu(column + i, sum);
      }
      for (Index i = end; i < m; ++i) single(i);
      start = std::min<Index>((start + step) % 2, m);
    }
    return true;
#else
    (void)a;
    (void)b;
    (void)row_step;
    (void)col_step;
    (void)cols;
    (void)out;
    return false;
#endif
  }
};

LinearAlgebraWorkspace::LinearAlgebraWorkspace() : impl_(std::make_unique<Impl>()) {}
LinearAlgebraWorkspace::~LinearAlgebraWorkspace() = default;

void LinearAlgebraWorkspace::damped_inverse(const MatrixXd& J, double sr_tolerance,
                                            double sr_damping, double* condition_number_out,
                                            bool robust, MatrixXd& out) {
  impl_->damped_inverse(J, sr_tolerance, sr_damping, condition_number_out, robust, out);
}

void LinearAlgebraWorkspace::projected_damped_inverse(const MatrixXd& J, const MatrixXd& N,
                                                      bool velocity_level, double sr_tolerance,
                                                      double sr_damping,
                                                      double* condition_number_out,
                                                      MatrixXd& out) {
  Impl& w = *impl_;
  Impl::multiply(J, N, w.JN);
  if (velocity_level) {
    w.damped_inverse(w.JN, sr_tolerance, sr_damping, condition_number_out, false, out);
    return;
  }
  // Multiplying by N keeps the step in the range of N even when the inverse is inexact.
  w.damped_inverse(w.JN, sr_tolerance, sr_damping, condition_number_out, true, w.M_tmp);
  Impl::multiply(N, w.M_tmp, out);
}

const VectorXd& LinearAlgebraWorkspace::last_singular_values() const { return impl_->sv; }
const MatrixXd& LinearAlgebraWorkspace::last_right_singular_vectors() const { return impl_->V; }
const MatrixXd& LinearAlgebraWorkspace::last_left_singular_vectors() const { return impl_->U; }

void LinearAlgebraWorkspace::restore_decomposition(const VectorXd& values,
                                                   const MatrixXd& right_vectors) {
  impl_->replayable = false;
  impl_->sv = values;
  impl_->V = right_vectors;
}

void LinearAlgebraWorkspace::singular_decomposition(const MatrixXd& M) {
  impl_->replayable = false;
  if (M.size() == 0) {
    impl_->sv.resize(0);
    impl_->U.resize(M.rows(), 0);
    impl_->V.resize(M.cols(), 0);
    return;
  }
  impl_->svd(M, true);
}

void LinearAlgebraWorkspace::singular_decomposition(const MatrixXd& M, const VectorXd& b) {
  if (M.size() == 0) {
    impl_->replayable = false;
    impl_->sv.resize(0);
    impl_->V.resize(M.cols(), 0);
    impl_->coefficients.resize(0);
    return;
  }
  impl_->svd_with_coefficients(M, b);
}

const VectorXd& LinearAlgebraWorkspace::last_coefficients() const { return impl_->coefficients; }

void LinearAlgebraWorkspace::singular_values(const MatrixXd& M) {
  impl_->replayable = false;
  if (M.size() == 0) {
    impl_->sv.resize(0);
    return;
  }
  impl_->svd(M, false);
}

namespace {

// out = a b where every row of a is one 1 among zeros (an identity, a posture's selection of
// joints): the rows of b it picks. Both product kernels sum one exact term with signed zeros, so
// this is their answer bit for bit wherever b is finite and the picked rows hold no -0 (a sum of
// zeros only reads -0 when every term is -0, which the kernels decide differently). False, with
// out untouched, where a is not of that form or b breaks those conditions.
bool multiply_selection(const MatrixXd& a, const MatrixXd& b, MatrixXd& out) {
  const Index m = a.rows();
  const Index inner = a.cols();
  if (m == 0 || inner != b.rows()) return false;
  const auto picked = [&](Index i) {
    Index c = -1;
    for (Index k = 0; k < inner; ++k) {
      const double x = a(i, k);
      if (x == 0.0) continue;
      if (x != 1.0 || c >= 0) return Index(-1);
      c = k;
    }
    return c;
  };
  // The picked rows of up to this many rows are kept for the copy, not searched again.
  constexpr Index kKept = 64;
  Index kept[kKept];
  for (Index i = 0; i < m; ++i) {
    const Index c = picked(i);
    if (c < 0) return false;
    if (i < kKept) kept[i] = c;
    for (Index j = 0; j < b.cols(); ++j) {
      const double y = b(c, j);
      if (y == 0.0 && std::signbit(y)) return false;
    }
  }
  if (!b.allFinite()) return false;
  out.resize(m, b.cols());
  for (Index i = 0; i < m; ++i) out.row(i) = b.row(i < kKept ? kept[i] : picked(i));
  return true;
}

}  // namespace

void LinearAlgebraWorkspace::multiply(const MatrixXd& a, const MatrixXd& b, MatrixXd& out) {
  if (multiply_selection(a, b, out)) return;
  Impl::multiply(a, b, out);
}

double LinearAlgebraWorkspace::condition_number(const MatrixXd& J, double sr_tolerance) {
  const Index k = std::min(J.rows(), J.cols());
  if (k == 0) return 1.0;
  impl_->svd(J, false);
  return impl_->condition_from_values(k, sr_tolerance);
}

void LinearAlgebraWorkspace::cod_compute(const MatrixXd& M, double threshold) {
  Impl& w = *impl_;
  w.cod_rows = M.rows();
  w.cod_cols = M.cols();
  w.cod_empty = M.size() == 0;
  if (w.cod_empty) return;
  w.cod.setThreshold(threshold);
  w.cod.compute(M);
}

Index LinearAlgebraWorkspace::cod_rank() const {
  return impl_->cod_empty ? 0 : impl_->cod.rank();
}

void LinearAlgebraWorkspace::cod_apply_pinv(const MatrixXd& rhs, MatrixXd& out) const {
  const Impl& w = *impl_;
  if (w.cod_empty) {
    out.setZero(w.cod_cols, rhs.cols());
    return;
  }
  out = w.cod.solve(rhs);
}

void LinearAlgebraWorkspace::cod_apply_pinv(const VectorXd& rhs, VectorXd& out) const {
  const Impl& w = *impl_;
  if (w.cod_empty) {
    out.setZero(w.cod_cols);
    return;
  }
  out = w.cod.solve(rhs);
}

void LinearAlgebraWorkspace::cod_pinv(MatrixXd& out) const {
  const Impl& w = *impl_;
  if (w.cod_empty) {
    out.setZero(w.cod_cols, w.cod_rows);
    return;
  }
  const Eigen::CompleteOrthogonalDecomposition<MatrixXd>& cod = w.cod;
  const Index rows = w.cod_rows;
  const Index cols = w.cod_cols;
  const Index rank = cod.rank();
  if (rows != 1 || rank >= 48) {
    out = cod.pseudoInverse();
    return;
  }
  // Eigen's pseudoInverse of one row, without its copy of the decomposition and its
  // temporaries: its solve on the identity, step by step on kept storage (the reflector of a
  // one-column block as in qr_solve.hpp), so the answer is Eigen's bit for bit.
  out.resize(cols, rows);
  if (rank == 0) {
    out.setZero();
    return;
  }
  MatrixXd& c = w.pinv_c;
  c.setIdentity(rows, rows);
  cod.matrixQ().setLength(rank).adjoint().applyThisOnTheLeft(c, w.pinv_workspace);
  out.topRows(rank) =
      cod.matrixT().topLeftCorner(rank, rank).triangularView<Eigen::Upper>().solve(c.topRows(rank));
  if (rank < cols) {
    out.bottomRows(cols - rank).setZero();
    VectorXd& temp = w.pinv_temp;
    temp.resize(std::max(cols, rows));
    for (Index k = 0; k < rank; ++k) {
      if (k != rank - 1) out.row(k).swap(out.row(rank - 1));
      auto sub = out.middleRows(rank - 1, cols - rank + 1);
      detail::apply_householder_on_the_left_column(
          sub, cod.matrixQTZ().row(k).tail(cols - rank).adjoint(), cod.zCoeffs()(k), &temp(0));
      if (k != rank - 1) out.row(k).swap(out.row(rank - 1));
    }
  }
  MatrixXd& y = w.pinv_unpermuted;
  y = out;
  const auto& indices = cod.colsPermutation().indices();
  for (Index i = 0; i < cols; ++i) out.row(indices.coeff(i)) = y.row(i);
}

void LinearAlgebraWorkspace::reserve_least_squares(Index rows, Index cols) {
  Impl& w = *impl_;
  const auto grow = [](VectorXd& v, Index need) {
    if (v.size() < need) v.resize(need);
  };
  grow(w.ls_qr, rows * cols);
  grow(w.ls_h, std::min(rows, cols));
  grow(w.ls_temp, cols);
  grow(w.ls_c, rows);
}

void LinearAlgebraWorkspace::least_squares(const Eigen::Ref<const MatrixXd>& A,
                                           const Eigen::Ref<const VectorXd>& b,
                                           Eigen::Ref<VectorXd> out) {
  if (A.size() == 0) {
    out.setZero();
    return;
  }
  // Eigen's HouseholderQR compute and solve, on storage kept between calls: the same blocked
  // factorisation on a map of the same shape and alignment, and the same reflectors applied to
  // the right-hand side in the same order, so the answer is bit for bit Eigen's.
  Impl& w = *impl_;
  const Index m = A.rows();
  const Index n = A.cols();
  const Index size = std::min(m, n);
  const auto grow = [](VectorXd& v, Index need) {
    if (v.size() < need) v.resize(need);
  };
  grow(w.ls_qr, m * n);
  grow(w.ls_h, size);
  grow(w.ls_temp, n);
  grow(w.ls_c, m);
  Eigen::Map<MatrixXd> qr(w.ls_qr.data(), m, n);
  Eigen::Map<VectorXd> h(w.ls_h.data(), size);
  qr = A;
  Eigen::internal::householder_qr_inplace_blocked<Eigen::Map<MatrixXd>, Eigen::Map<VectorXd>>::run(
      qr, h, 48, w.ls_temp.data());
  Eigen::Map<VectorXd> c(w.ls_c.data(), m);
  c = b;
  double workspace = 0.0;
  for (Index k = 0; k < size; ++k) {
    Eigen::Block<Eigen::Map<VectorXd>, Eigen::Dynamic, 1> sub(c, k, 0, m - k, 1);
    const Eigen::Block<const Eigen::Map<MatrixXd>, Eigen::Dynamic, 1> essential(qr, k + 1, k,
                                                                                m - k - 1, 1);
    apply_householder_on_the_left_column(sub, essential, h.coeff(k), &workspace);
  }
  qr.topLeftCorner(size, size).triangularView<Eigen::Upper>().solveInPlace(c.head(size));
  out.head(size) = c.head(size);
  out.tail(n - size).setZero();
}

void LinearAlgebraWorkspace::reserve_decompositions(Index rows, Index cols) {
  Impl& w = *impl_;
  w.replayable = false;
  if (w.reserved_rows == rows && w.reserved_cols == cols) return;
  w.reserved_rows = rows;
  w.reserved_cols = cols;
  if (rows == 0 || cols == 0) return;
  if (w.qr.rows() != rows || w.qr.cols() != cols) {
    w.qr = Eigen::ColPivHouseholderQR<MatrixXd>(rows, cols);
  }
  // The rotations size their buffers on a zero matrix of the shape (larger ones take the
  // divide-and-conquer road, which allocates whatever it is given).
  if (std::min(rows, cols) < kBdcSwitchColumns) {
    const MatrixXd zero = MatrixXd::Zero(rows, cols);
    const VectorXd b = VectorXd::Zero(rows);
    w.jacobi.compute(zero, true, w.sv, w.U, w.V, &b, &w.coefficients);
  }
}

Index LinearAlgebraWorkspace::colpiv_rank(const MatrixXd& M, double threshold) {
  if (M.size() == 0) return 0;
  Impl& w = *impl_;
  w.qr.setThreshold(threshold);
  w.qr.compute(M);
  return w.qr.rank();
}

}  // namespace soravel::detail

namespace soravel {

Eigen::MatrixXd damped_least_squares_solve(const Eigen::MatrixXd& J, double sr_tolerance,
                                           double sr_damping, double* condition_number_out,
                                           bool robust) {
  detail::LinearAlgebraWorkspace workspace;
  Eigen::MatrixXd out;
  workspace.damped_inverse(J, sr_tolerance, sr_damping, condition_number_out, robust, out);
  return out;
}

Eigen::MatrixXd damped_least_squares_solve(const Eigen::MatrixXd& J, const Eigen::MatrixXd& N,
                                           bool velocity_level, double sr_tolerance,
                                           double sr_damping, double* condition_number_out) {
  detail::LinearAlgebraWorkspace workspace;
  Eigen::MatrixXd out;
  if (J.cols() != N.rows()) {
    // A projector that does not fit J leaves nothing to invert.
    if (condition_number_out != nullptr) *condition_number_out = 1.0;
    out.setZero(N.cols(), J.rows());
    return out;
  }
  workspace.projected_damped_inverse(J, N, velocity_level, sr_tolerance, sr_damping,
                                     condition_number_out, out);
  return out;
}

Eigen::MatrixXd cod_pseudo_inverse(const Eigen::MatrixXd& M, double threshold) {
  detail::LinearAlgebraWorkspace workspace;
  workspace.cod_compute(M, threshold);
  Eigen::MatrixXd out;
  workspace.cod_pinv(out);
  return out;
}

}  // namespace soravel
