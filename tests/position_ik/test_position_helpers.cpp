// The joint-limit helpers and the post-step collision rule of the position solvers.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "kinematics/position_ik/position_collision.hpp"
#include "kinematics/position_ik/position_limits.hpp"
#include "support/eigen_literals.hpp"

namespace soravel::detail {
namespace {

// Checks small numeric helpers of the position solvers with hand-worked values. The limit helpers
// change their vectors in place: they clamp a step or a configuration, widen limits by a band, or
// narrow velocity bounds around a seed. An index map links each joint to its entry, and -1 leaves
// the joint alone. The collision rule takes distances and margins from before and after a step and
// answers with two flags, reject and stop.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using test::vec;

TEST(PositionLimitHelpers, StepClampKeepsTheMarginAndAimsMidwayBetweenCloseLimits) {
  // Joint 0 free, joint 1 pushed past its upper limit, joint 2 between limits 1e-4 apart,
  // joint 3 unmapped, joint 4 with an infinite limit.
  const Eigen::VectorXd q = vec({0.0, 0.9, 0.5, 0.0, 0.0});
  const Eigen::VectorXd lower = vec({-1.0, -1.0, 0.5, -1.0, -kInf});
  const Eigen::VectorXd upper = vec({1.0, 1.0, 0.5001, 1.0, 1.0});
  const std::vector<int> map = {0, 1, 2, -1, 4};
  Eigen::VectorXd dq = vec({1.0, 5.0, 3.0, 100.0, 100.0});
  clamp_step_to_position_limits(dq, q, lower, upper, map, 0.1, 5);
  EXPECT_DOUBLE_EQ(dq[0], 1.0);
  // Joint 1 may move from 0.9 to 0.9999, which is the limit less a margin of 1e-4. Over a step of
  // 0.1 that cuts its velocity from 5.0 to 0.999.
  EXPECT_NEAR(q[1] + dq[1] * 0.1, 1.0 - 1e-4, 1e-12);
  // With limits only 1e-4 apart the margins cross: lo is 0.001 and hi is 0. The helper then aims
  // for the midpoint, 0.0005.
  const double lo = (0.5 + 1e-4 - 0.5) / 0.1;
  const double hi = (0.5001 - 1e-4 - 0.5) / 0.1;
  EXPECT_NEAR(dq[2], 0.5 * (lo + hi), 1e-12);
  EXPECT_EQ(dq[3], 100.0);
  EXPECT_EQ(dq[4], 100.0);

  // No step to clamp against: untouched.
  Eigen::VectorXd same = vec({5.0, 5.0, 5.0, 5.0, 5.0});
  clamp_step_to_position_limits(same, q, lower, upper, map, 0.0, 5);
  EXPECT_EQ(same[1], 5.0);
}

TEST(PositionLimitHelpers, ConfigurationClampAndBandWidening) {
  Eigen::VectorXd q = vec({2.0, -3.0, kNaN, 7.0});
  const std::vector<int> map = {0, 1, 2, -1};
  Eigen::VectorXd lower = vec({-1.0, -1.0, -1.0, -1.0});
  Eigen::VectorXd upper = vec({1.0, 1.0, 1.0, 1.0});
  clamp_configuration_to_limits(q, lower, upper, map, 4);
  EXPECT_EQ(q[0], 1.0);
  EXPECT_EQ(q[1], -1.0);
  // A NaN compares false with both limits, so the clamp passes it through.
  EXPECT_TRUE(std::isnan(q[2]));
  EXPECT_EQ(q[3], 7.0);

  lower[1] = -kInf;
  // Each mapped joint with two finite limits grows by its own band on both sides, so joint 0 goes
  // from [-1, 1] to [-1.1, 1.1]. Joint 3 is unmapped and keeps its limit despite a band of 0.4.
  widen_limits_by_elastic_band(lower, upper, vec({0.1, 0.2, 0.3, 0.4}), map, 4);
  EXPECT_DOUBLE_EQ(lower[0], -1.1);
  EXPECT_DOUBLE_EQ(upper[0], 1.1);
  EXPECT_EQ(upper[1], 1.0);  // one infinite limit: the joint is left alone
  EXPECT_DOUBLE_EQ(upper[2], 1.3);
  EXPECT_EQ(upper[3], 1.0);
}

TEST(PositionLimitHelpers, SeedBandPinsAZeroVelocityJoint) {
  const Eigen::VectorXd seed = vec({0.0, 0.0, 0.0});
  const Eigen::VectorXd q = vec({0.05, 0.3, 0.0});
  const Eigen::VectorXd vmax = vec({1.0, 1.0, 0.0});
  Eigen::VectorXd lower = Eigen::VectorXd::Constant(3, -10.0);
  Eigen::VectorXd upper = Eigen::VectorXd::Constant(3, 10.0);
  lower[1] = 0.0;  // joint 1 may not move back toward the seed
  // An empty map means that joint and entry indices agree. The bounds keep the next position
  // within vmax * dt of the seed: joint 0 sits at 0.05 and may reach -0.1 to 0.1, which gives
  // velocities from -1.5 to 0.5.
  apply_limit_change_from_seed(lower, upper, seed, q, vmax, {}, 0.1, 3);
  EXPECT_NEAR(lower[0], (0.0 - 0.1 - 0.05) / 0.1, 1e-12);
  EXPECT_NEAR(upper[0], (0.0 + 0.1 - 0.05) / 0.1, 1e-12);
  // Crossed bounds meet in the middle.
  EXPECT_DOUBLE_EQ(lower[1], upper[1]);
  // Joint 1 is 0.3 from the seed with a reach of 0.1, so its upper bound becomes -2 while the
  // lower one stays at 0. The midpoint is -1.
  EXPECT_NEAR(lower[1], 0.5 * (0.0 + (0.1 - 0.3) / 0.1), 1e-12);
  EXPECT_EQ(lower[2], 0.0);
  EXPECT_EQ(upper[2], 0.0);

  // An unmapped index is left alone.
  Eigen::VectorXd lo = Eigen::VectorXd::Constant(3, -10.0), hi = Eigen::VectorXd::Constant(3, 10.0);
  apply_limit_change_from_seed(lo, hi, seed, q, vmax, {0, -1, 2}, 0.1, 3);
  EXPECT_EQ(lo[1], -10.0);
  EXPECT_EQ(hi[1], 10.0);
}

TEST(PostStepCollision, DecisionTable) {
  struct Case {
    const char* label;
    // An empty optional means that no active pair gave a distance.
    std::optional<double> before, after;
    std::vector<double> margins_before, margins_after;
    bool reject, stop;
  };
  const double D = 0.05;
  const std::optional<double> none;
  // From a distance of at least D, a step may end exactly at D but not below it. From below D, a
  // small loss is tolerated: 0.03 to 0.0296 passes and 0.0294 is rejected. A reject comes without
  // a stop only where the start was already violated, judged by a negative margin or, with no
  // margins listed, by a distance below D.
  const Case cases[] = {
      // No active pair at all (an include filter that matches nothing): nothing to reject.
      {"no pair", none, none, {}, {}, false, false},
      {"safe stays safe", 0.2, 0.06, {}, {}, false, false},
      {"safe to exactly the minimum", 0.2, 0.05, {}, {}, false, false},
      {"safe enters the minimum", 0.2, 0.049, {}, {}, true, true},
      {"pair appears inside the minimum", none, 0.01, {}, {}, true, true},
      {"pair disappears", 0.2, none, {}, {}, false, false},
      {"NaN after reads as far", 0.2, kNaN, {}, {}, false, false},
      {"violated loses a little", 0.03, 0.03 - 4e-4, {}, {}, false, false},
      {"violated loses too much", 0.03, 0.03 - 6e-4, {-0.02}, {-0.02}, true, false},
      {"violated loses too much with safe margins", 0.03, 0.02, {0.01, kInf}, {0.01, kInf}, true, true},
      {"deep penetration deepens", -0.01, -0.035, {}, {}, true, false},
      {"pair margin worsens", 0.2, 0.1, {0.0, 0.1}, {-0.01, 0.1}, true, true},
      {"pair margin improves inside", 0.2, 0.1, {-0.01}, {-0.005}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const PostStepCollisionDecision d =
        decide_post_step_collision(D, c.before, c.after, c.margins_before, c.margins_after);
    EXPECT_EQ(d.reject, c.reject);
    EXPECT_EQ(d.stop, c.stop);
  }
}

}  // namespace
}  // namespace soravel::detail
