// Preconditioning of objective levels against one-sided row families: levels are left alone,
// repaired in their null space or replaced by their projection off the violated rows.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "soravel/kinematics_solver.hpp"
#include "support/eigen_literals.hpp"

namespace soravel {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

using test::mat;
using test::vec;

struct Family {
  MatrixXd C;
  VectorXd lower;
  std::vector<bool> repairable;
};

bool precondition(std::vector<VectorXd>& goals, std::vector<MatrixXd>& jacobians,
                  const Family& family, double epsilon = 1e-6, double limit = 0.0,
                  bool project_goal = true, std::vector<bool> selection = {},
                  std::vector<VectorXd>* goal_copies = nullptr,
                  std::vector<MatrixXd>* jacobian_copies = nullptr) {
  if (selection.empty()) selection.assign(goals.size(), true);
  return KinematicsSolver::precondition_constraint_family(
      goals, jacobians, selection, family.C, family.lower, family.repairable, epsilon, limit,
      project_goal, goal_copies, jacobian_copies);
}

// Cases that leave every level exactly as it was and report no projection.
TEST(Preconditioning, LevelsLeftUnchanged) {
  struct Case {
    const char* name;
    MatrixXd J;
    VectorXd g;
    Family family;
    double epsilon;
    double limit;
    std::vector<bool> selection;
  };
  // J = e1 asks for x = e1; the row x2 >= 0.5 is violated but can be met along e2.
  const MatrixXd J1 = mat(1, 3, {1, 0, 0});
  const VectorXd g1 = vec({1});
  const Case cases[] = {
      {"lower of another length", J1, g1, {mat(1, 3, {-1, 0, 0}), vec({0, 0}), {}}, 1e-6, 0.0, {}},
      {"own velocity satisfies the rows", J1, g1, {mat(2, 3, {1, 0, 0, 0, 0, 1}), vec({0.5, -1}), {}},
       1e-6, 0.1, {}},
      {"violation within epsilon", J1, g1, {mat(1, 3, {-1, 0, 0}), vec({-1 + 5e-7}), {}}, 1e-6, 0.0,
       {}},
      {"epsilon 0 acts as 1e-10", J1, g1, {mat(1, 3, {-1, 0, 0}), vec({-1 + 5e-11}), {}}, 0.0, 0.0,
       {}},
      {"repairable in the null space", J1, g1, {mat(1, 3, {0, 1, 0}), vec({0.5}), {true}}, 1e-6, 0.0,
       {}},
      {"level not selected", J1, g1, {mat(1, 3, {-1, 0, 0}), vec({0}), {}}, 1e-6, 0.0, {false}},
      {"Jacobian of another column count", mat(1, 2, {1, 0}), g1, {mat(1, 3, {-1, 0, 0}), vec({0}), {}},
       1e-6, 0.0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<VectorXd> goals{c.g};
    std::vector<MatrixXd> jacobians{c.J};
    EXPECT_FALSE(precondition(goals, jacobians, c.family, c.epsilon, c.limit, true, c.selection));
    EXPECT_EQ(goals[0], c.g);
    EXPECT_EQ(jacobians[0], c.J);
  }
}

TEST(Preconditioning, EpsilonZeroStillCatchesViolationsAboveTheFloor) {
  std::vector<VectorXd> goals{vec({1})};
  std::vector<MatrixXd> jacobians{mat(1, 3, {1, 0, 0})};
  EXPECT_TRUE(precondition(goals, jacobians, {mat(1, 3, {-1, 0, 0}), vec({-1 + 2e-10}), {}}, 0.0));
}

TEST(Preconditioning, OneRowPushingIntoTheRowKeepsItsEntriesWhenNothingRemains) {
  // x1 <= 0 against a level that only moves x1: nothing of the level survives the projection.
  const MatrixXd J = mat(1, 3, {1, 0, 0});
  std::vector<VectorXd> goals{vec({1})};
  std::vector<MatrixXd> jacobians{J};
  EXPECT_TRUE(precondition(goals, jacobians, {mat(1, 3, {-1, 0, 0}), vec({0}), {}}));
  EXPECT_EQ(jacobians[0], J);
  EXPECT_EQ(goals[0], vec({1}));
}

TEST(Preconditioning, ProjectedGoalKeepsWhatTheProjectedLevelCanProduce) {
  // J = (1 1 0), g = 2: x = (1, 1, 0) breaks x1 <= 0. Projected off e1 the level is (0 1 0); it
  // can still produce the whole goal (2), while its own velocity gives only 1.
  for (const bool project_goal : {true, false}) {
    SCOPED_TRACE(project_goal);
    std::vector<VectorXd> goals{vec({2})};
    std::vector<MatrixXd> jacobians{mat(1, 3, {1, 1, 0})};
    EXPECT_TRUE(precondition(goals, jacobians, {mat(1, 3, {-1, 0, 0}), vec({0}), {}}, 1e-6, 0.0,
                             project_goal));
    ASSERT_EQ(jacobians[0].rows(), 1);
    // The row's sign is the decomposition's choice; J^T J and J^T g are not.
    EXPECT_TRUE((jacobians[0].transpose() * jacobians[0]).isApprox(mat(3, 3, {0, 0, 0, 0, 1, 0, 0, 0, 0})));
    const double expected = project_goal ? 2.0 : 1.0;
    EXPECT_TRUE((jacobians[0].transpose() * goals[0]).isApprox(vec({0, expected, 0})));
  }
}

TEST(Preconditioning, ConditioningLimitRepairsIllConditionedLevelsFirst) {
  // Two rows, diag(1, s) on (x1, x2); the level's velocity e1 breaks x3 >= x1, which x3 (in the
  // null space) can mend, but the row is not flagged repairable.
  const Family family{mat(1, 3, {-1, 0, 1}), vec({0}), {false}};
  struct Case {
    double s;
    double limit;
    bool projected;
  };
  const Case cases[] = {{0.5, 0.1, true}, {0.05, 0.1, false}, {0.05, 0.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "s " << c.s << " limit " << c.limit);
    const MatrixXd J = mat(2, 3, {1, 0, 0, 0, c.s, 0});
    std::vector<VectorXd> goals{vec({1, 0})};
    std::vector<MatrixXd> jacobians{J};
    EXPECT_EQ(precondition(goals, jacobians, family, 1e-6, c.limit), c.projected);
    if (!c.projected) {
      EXPECT_EQ(jacobians[0], J);
      continue;
    }
    // J P with P removing (-1, 0, 1)/sqrt(2): rows (0.5, 0, 0.5) and (0, s, 0); full rank, so the
    // goal stays (1, 0).
    const MatrixXd JP = mat(2, 3, {0.5, 0, 0.5, 0, c.s, 0});
    ASSERT_EQ(jacobians[0].rows(), 2);
    EXPECT_LT((jacobians[0] * family.C.transpose()).norm(), 1e-12);
    EXPECT_TRUE((jacobians[0].transpose() * jacobians[0]).isApprox(JP.transpose() * JP));
    EXPECT_TRUE((jacobians[0].transpose() * goals[0]).isApprox(JP.transpose() * vec({1, 0})));
  }
}

TEST(Preconditioning, IllConditionedLevelWithoutNullSpaceIsProjected) {
  std::vector<VectorXd> goals{vec({1, 0})};
  std::vector<MatrixXd> jacobians{mat(2, 2, {1, 0, 0, 0.05})};
  EXPECT_TRUE(precondition(goals, jacobians, {mat(1, 2, {-1, 0}), vec({0}), {false}}, 1e-6, 0.1));
  ASSERT_EQ(jacobians[0].rows(), 1);
  EXPECT_NEAR(std::abs(jacobians[0](0, 1)), 0.05, 1e-12);
  EXPECT_NEAR(jacobians[0](0, 0), 0.0, 1e-12);
}

TEST(Preconditioning, CopiesHoldOriginalGoalsAndProjectedJacobiansAcrossFamilies) {
  // Level 0 is compatible; level 1 = I3 with goal (1, 1, 1) breaks x1 <= 0, then (second family)
  // x2 <= 0.
  const MatrixXd J0 = mat(1, 3, {0, 0, 1});
  const VectorXd g0 = vec({-1});
  const VectorXd g1 = vec({1, 1, 1});
  std::vector<VectorXd> goals{g0, g1};
  std::vector<MatrixXd> jacobians{J0, MatrixXd::Identity(3, 3)};
  std::vector<VectorXd> goal_copies;
  std::vector<MatrixXd> jacobian_copies;
  EXPECT_TRUE(precondition(goals, jacobians, {mat(1, 3, {-1, 0, 0}), vec({0}), {}}, 1e-6, 0.0, true,
                           {}, &goal_copies, &jacobian_copies));
  ASSERT_EQ(goal_copies.size(), 2u);
  ASSERT_EQ(jacobian_copies.size(), 2u);
  EXPECT_EQ(goal_copies[0], g0);
  EXPECT_EQ(goal_copies[1], g1);
  EXPECT_EQ(jacobian_copies[0], J0);
  EXPECT_TRUE(jacobian_copies[1].isApprox(mat(3, 3, {0, 0, 0, 0, 1, 0, 0, 0, 1})));
  EXPECT_EQ(jacobians[1].rows(), 2);

  // The reduced level is projected again; its copy stays paired with the three-row goal copy.
  EXPECT_TRUE(precondition(goals, jacobians, {mat(1, 3, {0, -1, 0}), vec({0}), {}}, 1e-6, 0.0, true,
                           {}, &goal_copies, &jacobian_copies));
  EXPECT_EQ(goal_copies[1], g1);
  ASSERT_EQ(jacobian_copies[1].rows(), 3);
  EXPECT_TRUE(jacobian_copies[1].isApprox(mat(3, 3, {0, 0, 0, 0, 0, 0, 0, 0, 1})));
  ASSERT_EQ(jacobians[1].rows(), 1);
  EXPECT_TRUE((jacobians[1].transpose() * goals[1]).isApprox(vec({0, 0, 1})));

  // Without goal copies the empty Jacobian copies are not filled.
  std::vector<MatrixXd> lone_copies;
  std::vector<VectorXd> goals2{g1};
  std::vector<MatrixXd> jacobians2{MatrixXd::Identity(3, 3)};
  EXPECT_TRUE(precondition(goals2, jacobians2, {mat(1, 3, {-1, 0, 0}), vec({0}), {}}, 1e-6, 0.0,
                           true, {}, nullptr, &lone_copies));
  EXPECT_TRUE(lone_copies.empty());
}

}  // namespace
}  // namespace soravel
