// Joint velocity box: the braking bound, the per-coordinate box and the joint-limit
// non-worsening rows.
#include <cmath>
#include <limits>

#include "kinematics/solver_test_support.hpp"

namespace soravel::test {
namespace {

// Checks three layers of joint-limit protection, from a scalar bound up to constraint rows. The
// first tests pin the highest speed from which a joint can still stop within a given distance. The
// next feed distances to both limits into the solver's per-coordinate box and integrate its edges
// to see where the coordinate ends up. The last place an arm near its limits and inspect the rows
// that forbid moving closer. Those rows depend on per-joint states kept in vectors between calls,
// so the order of placements within a test matters.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(LimitBrakingBound, Table) {
  struct Case {
    double d, a, dt, expected;
  };
  // The first row can be summed by hand: speeds 0.95, 0.85, down to 0.05 are ten steps totalling
  // 5.0, and times dt 0.1 that is exactly the distance 0.5. With a zero, negative, NaN or infinite
  // acceleration the result falls back to d / dt, so 0.3 / 0.1 gives 3.0, while a NaN or
  // non-positive distance gives 0.
  const Case cases[] = {
      {0.5, 1.0, 0.1, 0.95},     // ten braking steps
      {0.001, 1.0, 0.1, 0.01},   // one step, capped by d / dt
      {0.0, 1.0, 0.1, 0.0},      {-1.0, 1.0, 0.1, 0.0},  {kNaN, 1.0, 0.1, 0.0},
      {0.3, 0.0, 0.1, 3.0},      {0.3, kNaN, 0.1, 3.0},  {0.3, -2.0, 0.1, 3.0},
      {0.3, kInf, 0.1, 3.0},     {1e-9, 0.0, 0.0, 1.0},  // dt 0 counts as 1e-9
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(limit_braking_bound(c.d, c.a, c.dt), c.expected, 1e-9)
        << "d=" << c.d << " a=" << c.a << " dt=" << c.dt;
  }
}

// Stepping at the bound and then braking with the acceleration stops before the limit.
TEST(LimitBrakingBound, StopsBeforeTheLimit) {
  for (double d : {1e-4, 0.003, 0.07, 0.5, 2.0}) {
    for (double a : {0.5, 2.0, 10.0}) {
      const double dt = 0.01;
      double v = limit_braking_bound(d, a, dt);
      double travelled = 0.0;
      // Each pass moves a full step at the current speed before slowing down, as a discrete
      // controller would. The continuous formula v * v / (2 * a) would undercount this distance.
      while (v > 0.0) {
        travelled += v * dt;
        v -= a * dt;
      }
      EXPECT_LE(travelled, d + 1e-12) << "d=" << d << " a=" << a;
    }
  }
}

class VelocityBox : public ::testing::Test {
 protected:
  KinematicsSolver solver{make_arm()};
  // `a` is the distance to the lower limit and `b` the distance to the upper one; a negative value
  // means that limit is already passed. The result is the pair of lowest and highest allowed
  // velocity.
  std::pair<double, double> box(double a, double b, double v = 1.0, double acc = 1.0,
                                double dt = 0.1, double headroom = 0.0, double activation = 0.0) {
    return solver.calculate_velocity_box_constraint(a, b, v, acc, dt, headroom, activation);
  }
};

TEST_F(VelocityBox, CasesTable) {
  struct Case {
    const char* name;
    double a, b, v, acc, dt, headroom, activation;
    bool acceleration_limits, saturation_exit;
    double lo, hi;
  };
  // With acceleration limits enabled the box must use the discrete bound, so the expected value
  // comes from that function instead of the square root used by the other rows.
  const double braked = limit_braking_bound(0.05, 1.0, 0.1);
  // In the headroom row, braking alone would allow sqrt(2 * 0.1 * 0.05) = 0.1 toward the lower
  // limit, and the headroom of 0.2 raises that to 0.2. In the row with negative acceleration only
  // distance over dt counts: 0.3 / 0.1 = 3, below the velocity limit of 5. Zero acceleration, in
  // contrast, closes the box to 0.
  const Case cases[] = {
      {"both violated", -1, -1, 0.7, 1, 0.1, 0, 0, false, false, -0.7, 0.7},
      {"far from both", 1, 1, 1, 1, 0.1, 0, 0, false, false, -1, 1},
      {"close lower, sqrt braking", 0.02, 1, 1, 1, 0.1, 0, 0, false, false, -0.2, 1},
      {"zero acceleration closes both", 0.3, 0.3, 1, 0, 0.1, 0, 0, false, false, 0, 0},
      {"negative acceleration no bound", 0.3, 0.3, 5, -1, 0.1, 0, 0, false, false, -3, 3},
      {"discrete braking", 0.05, 1, 1, 1, 0.1, 0, 0, true, false, -braked, 1},
      {"headroom widens lower", 0.05, 100, 1, 0.1, 0.1, 0.2, 0.01, false, false, -0.2, 1},
      {"no headroom at activation margin", 0.01, 1, 1, 0.5, 0.1, 0.2, 0.01, false, false, -0.1, 1},
      {"saturation exit headroom", 0.05, 100, 1, 0.01, 0.1, -1, 0, false, true, -0.1, 1},
      {"negative headroom without exit", 0.05, 100, 1, 0.01, 0.1, -1, 0, false, false,
       -std::sqrt(0.001), 1},
  };
  for (const auto& c : cases) {
    // All cases share one solver, so both switches are set every time; otherwise a case would
    // inherit the settings of the previous one.
    Access::acceleration_limits_enabled(solver) = c.acceleration_limits;
    solver.enable_saturation_exit_behavior(c.saturation_exit);
    const auto [lo, hi] = box(c.a, c.b, c.v, c.acc, c.dt, c.headroom, c.activation);
    EXPECT_NEAR(lo, c.lo, 1e-9) << c.name;
    EXPECT_NEAR(hi, c.hi, 1e-9) << c.name;
  }
}

TEST_F(VelocityBox, ViolatedLimitDrivesBackInside) {
  solver.set_limit_recovery_gain(0.5);
  solver.set_limit_recovery_hysteresis(1e-4, 1e-4);
  solver.set_limit_exit_release_margin(0.0);
  // Being 0.01 outside with gain 0.5 and dt 0.1 asks for a return speed of at least 0.5 * 0.01 /
  // 0.1 = 0.05, so even the lowest allowed velocity points inward.
  const auto [lo, hi] = box(-0.01, 1.0);
  EXPECT_GE(lo, 0.05 - 1e-12);
  EXPECT_GE(hi, lo);
  const auto [ulo, uhi] = box(1.0, -0.01);
  EXPECT_LE(uhi, -0.05 + 1e-12);
  EXPECT_LE(ulo, uhi);
}

// Integrating any velocity inside the box, the coordinate never passes its limits, and a
// coordinate started beyond a limit comes back.
TEST_F(VelocityBox, IntegratedMotionStaysWithinLimits) {
  const double lower = -1.0, upper = 0.5, v = 2.0, acc = 4.0, dt = 0.01;
  for (bool discrete : {false, true}) {
    Access::acceleration_limits_enabled(solver) = discrete;
    for (double q0 : {0.0, -0.999, 0.4999}) {
      for (bool push_up : {true, false}) {
        double q = q0;
        for (int k = 0; k < 400; ++k) {
          // The box is recomputed from the current distances at every step, and the coordinate
          // then rides one edge of it, which is the hardest case for the limit ahead.
          const auto [lo, hi] = box(q - lower, upper - q, v, acc, dt);
          ASSERT_LE(lo, hi);
          ASSERT_LE(hi, v + 1e-12);
          ASSERT_GE(lo, -v - 1e-12);
          q += (push_up ? hi : lo) * dt;
          ASSERT_GE(q, lower - 1e-12) << "q0=" << q0 << " step " << k;
          ASSERT_LE(q, upper + 1e-12) << "q0=" << q0 << " step " << k;
        }
      }
    }
    double q = upper + 0.05;
    // Taking the upper edge picks the slowest return the box permits, so any other allowed
    // velocity would come back at least as fast.
    for (int k = 0; k < 400; ++k) q += box(q - lower, upper - q, v, acc, dt).second * dt;
    EXPECT_LE(q, upper + 1e-3) << "recovery, discrete=" << discrete;
  }
}

class NonWorseningRows : public ::testing::Test {
 protected:
  void SetUp() override {
    robot = make_arm();
    std::tie(lower, upper) = robot->get_joint_limits();
    solver = std::make_unique<KinematicsSolver>(robot);
    // The map goes from velocity index to configuration index, and `place` needs it because limits
    // and configurations are addressed by the latter.
    map = solver->velocity_to_config_index_cache();
    nv = robot->nv();
  }
  // Places joint 0 at `from_lower` above its lower limit and joint 1 at `from_upper` below its
  // upper limit; the other joints sit mid-range.
  void place(double from_lower, double from_upper) {
    Eigen::VectorXd q = 0.5 * (lower + upper);
    q[map[0]] = lower[map[0]] + from_lower;
    q[map[1]] = upper[map[1]] - from_upper;
    robot->update_configuration(q);
  }
  // The state vectors are fixture members passed in on every call, so what one call records is
  // seen by the next one in the same test.
  std::optional<JointLimitNonWorseningRows> rows(double margin = 0.04, bool acc = false,
                                                 std::vector<int> excluded = {}) {
    return clamp_velocity_box_near_limits(*robot, map, excluded, acc,
                                          Eigen::VectorXd::Constant(nv, 1.0), margin, 0.01,
                                          lower_states, upper_states);
  }
  std::shared_ptr<RobotModel> robot;
  std::unique_ptr<KinematicsSolver> solver;
  Eigen::VectorXd lower, upper;
  std::vector<int> map;
  std::vector<int> lower_states, upper_states;
  int nv = 0;
};

TEST_F(NonWorseningRows, NoJointNearALimitGivesNoRows) {
  place(0.5, 0.5);
  EXPECT_FALSE(rows().has_value());
  EXPECT_EQ(lower_states, std::vector<int>(nv, 0));
  place(0.01, 0.01);
  // A zero or NaN margin yields no rows even with both joints only 0.01 from a limit.
  EXPECT_FALSE(rows(0.0).has_value());
  EXPECT_FALSE(rows(kNaN).has_value());
}

TEST_F(NonWorseningRows, RowsSignsBoundsAndLatchedRepairable) {
  struct Step {
    double from_lower;
    int state;
    bool row;
    bool repairable;
  };
  // The joint approaches its lower limit, touches it and leaves the margin again.
  const Step steps[] = {{0.02, 1, true, false},   {5e-5, 2, true, true}, {0.03, 2, true, true},
                        {0.05, 0, false, false},  {0.02, 1, true, false}};
  for (const auto& s : steps) {
    place(s.from_lower, 0.5);
    const auto out = rows();
    EXPECT_EQ(lower_states[0], s.state) << s.from_lower;
    ASSERT_EQ(out.has_value(), s.row) << s.from_lower;
    if (!out) continue;
    ASSERT_EQ(out->C.rows(), 1);
    EXPECT_EQ(out->C(0, 0), 1.0);
    // Together with the 1.0 checked above, an absolute sum of 1 proves that every other entry of
    // the row is zero.
    EXPECT_EQ(out->C.row(0).cwiseAbs().sum(), 1.0);
    // A lower bound of 0 on the joint's own velocity blocks motion toward the lower limit and
    // leaves motion away from it open.
    EXPECT_EQ(out->lower[0], 0.0);
    EXPECT_EQ(out->upper[0], kFiniteBackendBound);
    EXPECT_EQ(out->repairable[0], s.repairable) << s.from_lower;
  }
}

TEST_F(NonWorseningRows, UpperRowsExclusionAndBrakingRows) {
  place(0.02, 0.01);
  auto out = rows();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->C.rows(), 2);
  EXPECT_EQ(out->C(0, 0), 1.0);  // lower row of joint 0 first
  // The upper row has its sign flipped, so the joint's velocity enters negated.
  EXPECT_EQ(out->C(1, 1), -1.0);
  EXPECT_EQ(upper_states[1], 1);

  // Excluding joint 1 removes its row and also clears the state 1 it had from the previous call.
  out = rows(0.04, false, {1});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->C.rows(), 1);
  EXPECT_EQ(upper_states[1], 0);

  // Outside the margin with acceleration limits: a braking row where the braking speed is
  // below the velocity limit, allowing approach at that speed only.
  place(0.045, 0.5);
  out = rows(0.04, true);
  ASSERT_TRUE(out);
  const Eigen::VectorXd vmax = robot->get_velocity_limits();
  // The braking distance is measured to the edge of the margin, not to the limit: 0.045 - 0.04 =
  // 0.005.
  const double beta = limit_braking_bound(0.005, 1.0, 0.01);
  ASSERT_LT(beta, vmax[0]);
  bool found = false;
  // The row is searched by its coefficient because its position is not assumed; other joints may
  // add braking rows too.
  for (int r = 0; r < out->C.rows(); ++r) {
    if (out->C(r, 0) == 1.0) {
      EXPECT_NEAR(out->lower[r], -beta, 1e-12);
      EXPECT_FALSE(out->repairable[r]);
      found = true;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(lower_states[0], 0);
}

TEST_F(NonWorseningRows, StatesResizeAndClearOnReset) {
  // Starts from vectors of the wrong size, one too short or stale and one empty, to check that the
  // call resizes both to nv.
  lower_states = {2, 2};
  upper_states.clear();
  place(0.5, 0.5);
  rows();
  EXPECT_EQ(lower_states.size(), static_cast<std::size_t>(nv));
  EXPECT_EQ(upper_states.size(), static_cast<std::size_t>(nv));

  place(5e-5, 0.5);
  // Here the solver's own state vectors are passed by reference, so the reset below can be seen to
  // empty them.
  auto& states = Access::non_worsening_lower_states(*solver);
  clamp_velocity_box_near_limits(*robot, map, {}, false, Eigen::VectorXd(), 0.04, 0.01, states,
                                 Access::non_worsening_upper_states(*solver));
  EXPECT_EQ(states[0], 2);
  solver->reset_adaptive_state();
  EXPECT_TRUE(Access::non_worsening_lower_states(*solver).empty());
}

}  // namespace
}  // namespace soravel::test
