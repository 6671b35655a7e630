// Level starts and Phase I searches of one thread, on problems of several shapes in turn,
// allocate nothing once their shapes were met, and give the answer of their first call bit for
// bit. Eigen allocates through malloc, so this executable counts the C entry points too.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include <Eigen/QR>

#include "backend/feasibility.hpp"
#include "backend/level_start.hpp"
#include "support/allocation_counter.hpp"

SORAVEL_TEST_DEFINE_C_ALLOCATION_COUNTER()

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using soravel::PrioritizedSolveOptions;
using soravel::detail::LevelStart;
using soravel::detail::LevelStartKind;

bool same_bits(const VectorXd& a, const VectorXd& b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

// A first level's rows: a joint box whose first window excludes rest, optionally an equality
// row (a contact), and the level's row space Vr of the given rank.
struct StartProblem {
  MatrixXd C;
  VectorXd lo, hi;
  MatrixXd Vr;
  VectorXd full_step;
  bool scaled;
};

StartProblem start_problem(Index n, Index rank, bool equality, double reach, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  StartProblem p;
  const Index r = n + (equality ? 1 : 0);
  p.C = MatrixXd::Zero(r, n);
  p.C.topRows(n).setIdentity();
  p.lo = VectorXd::Constant(r, -1.0);
  p.hi = VectorXd::Constant(r, 1.0);
  p.lo(0) = 0.2;
  p.hi(0) = 0.5;
  if (equality) {
    p.C(n, 1) = 1.0;
    p.C(n, 2) = 1.0;
    p.lo(n) = p.hi(n) = 0.1;
  }
  MatrixXd J(rank, n);
  for (Index i = 0; i < J.size(); ++i) J.data()[i] = normal(rng);
  Eigen::HouseholderQR<MatrixXd> qr(J.transpose());
  p.Vr = qr.householderQ() * MatrixXd::Identity(n, rank);
  p.full_step = reach * (p.Vr * VectorXd::Ones(rank));
  p.scaled = true;
  return p;
}

TEST(BackendAllocations, LevelStartsOfSeveralShapesAllocateNothingOnceMet) {
  // Full steps the rows hold, ones they hold only scaled, ranks that change, with and without an
  // equality row: every road of the search, on two row counts and two variable counts.
  std::vector<StartProblem> problems;
  for (const bool equality : {false, true}) {
    for (const Index n : {Index{5}, Index{7}}) {
      for (const Index rank : {Index{1}, Index{2}, Index{3}}) {
        for (const double reach : {0.3, 4.0}) {
          problems.push_back(start_problem(n, rank, equality, reach,
                                           static_cast<unsigned>(problems.size() + 1)));
        }
      }
    }
  }
  PrioritizedSolveOptions options;
  std::vector<LevelStart> first(problems.size());
  std::vector<bool> kinds_met(5, false);
  for (std::size_t i = 0; i < problems.size(); ++i) {
    const StartProblem& p = problems[i];
    soravel::detail::reserve_level_start(p.C, p.lo, p.hi);
    soravel::detail::find_level_start(p.C, p.lo, p.hi, p.Vr, p.full_step, p.scaled, options,
                                      first[i]);
    kinds_met[static_cast<std::size_t>(first[i].kind)] = true;
  }
  EXPECT_TRUE(kinds_met[static_cast<std::size_t>(LevelStartKind::REACHED)]);
  EXPECT_TRUE(kinds_met[static_cast<std::size_t>(LevelStartKind::PARTIAL)]);
  LevelStart kept;
  kept.point = VectorXd::Zero(7);
  for (int pass = 0; pass < 3; ++pass) {
    for (std::size_t i = 0; i < problems.size(); ++i) {
      const StartProblem& p = problems[i];
      if (kept.point.size() != p.C.cols()) kept.point.resize(p.C.cols());
      soravel::test::AllocationCounter counter;
      soravel::detail::reserve_level_start(p.C, p.lo, p.hi);
      soravel::detail::find_level_start(p.C, p.lo, p.hi, p.Vr, p.full_step, p.scaled, options,
                                        kept);
      EXPECT_EQ(counter.count(), 0) << "problem " << i << ", pass " << pass;
      EXPECT_EQ(kept.kind, first[i].kind) << "problem " << i;
      EXPECT_EQ(kept.scale, first[i].scale) << "problem " << i;
      if (kept.kind != LevelStartKind::NONE) {
        EXPECT_TRUE(same_bits(kept.point, first[i].point)) << "problem " << i;
      }
    }
  }
}

TEST(BackendAllocations, PhaseOneSearchesOfSeveralRowCountsAllocateNothingOnceReserved) {
  // Boxes that exclude rest, with a growing number of general rows; the infeasible ones also
  // hold x0 at 5, outside its box.
  struct Rows {
    MatrixXd C;
    VectorXd lo, hi;
  };
  std::mt19937 rng(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  const Index n = 6;
  std::vector<Rows> cases;
  for (const Index general : {Index{0}, Index{2}, Index{4}}) {
    for (const bool feasible : {true, false}) {
      const Index m = n + general + (feasible ? 0 : 1);
      Rows c;
      c.C = MatrixXd::Zero(m, n);
      c.C.topRows(n).setIdentity();
      for (Index i = n; i < n + general; ++i) {
        for (Index j = 0; j < n; ++j) c.C(i, j) = normal(rng);
      }
      c.lo = VectorXd::Constant(m, -10.0);
      c.hi = VectorXd::Constant(m, 10.0);
      c.lo.head(n).setConstant(0.1);
      c.hi.head(n).setConstant(0.2);
      if (!feasible) {
        c.C(m - 1, 0) = 1.0;
        c.lo(m - 1) = c.hi(m - 1) = 5.0;
      }
      cases.push_back(c);
    }
  }
  PrioritizedSolveOptions options;
  soravel::detail::reserve_hard_constraint_feasibility(n, n + 5);
  std::vector<int> verdicts;
  std::vector<VectorXd> points(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    verdicts.push_back(soravel::detail::certify_hard_constraint_feasibility(
        cases[i].C, cases[i].lo, cases[i].hi, options, points[i], nullptr, true));
  }
  VectorXd x = VectorXd::Zero(n);
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      soravel::test::AllocationCounter counter;
      const int verdict = soravel::detail::certify_hard_constraint_feasibility(
          cases[i].C, cases[i].lo, cases[i].hi, options, x, nullptr, true);
      EXPECT_EQ(counter.count(), 0) << "case " << i << ", pass " << pass;
      EXPECT_EQ(verdict, verdicts[i]) << "case " << i;
      if (verdict == 0) {
        EXPECT_TRUE(same_bits(x, points[i])) << "case " << i;
      }
    }
  }
}

}  // namespace
