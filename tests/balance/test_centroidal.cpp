// Centroidal momentum bounds, the final centroidal validation of solve answers and the
// position-step enforcement.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "balance/balance_test_support.hpp"
#include "model/model_test_support.hpp"
#include "support/eigen_literals.hpp"
#include "support/reference.hpp"
#include "support/solver_access.hpp"

namespace soravel::test {
namespace {

// Checks centroidal limits at three points: when they are configured, when a velocity candidate is
// validated, and when a finished position step is enforced. Most tests use a point mass on three
// sliders, where momentum along x is simply 2 dq_x and each expected verdict can be worked out by
// hand. Configured limits persist in the solver, so a test clears one family before it tries the
// next. The momentum rows themselves are compared with stored matrices of a quadruped, and a final
// test runs whole position steps through the enforcement.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each test gets its own robot and solver. robot must stay declared before solver, since members
// are initialised in that order and solver is built from it.
struct PointMassBounds : ::testing::Test {
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(kPointMass);
  KinematicsSolver solver{robot};
};

TEST_F(PointMassBounds, ConfigureTable) {
  // message also chooses the branch: empty means the call must succeed and stored_mask is
  // compared, otherwise the call must throw exactly that text.
  struct Case {
    const char* name;
    Eigen::VectorXd lower, upper, mask;
    std::string message;  // empty: accepted
    Eigen::VectorXd stored_mask;
  };
  const Eigen::VectorXd six = Eigen::VectorXd::Ones(6);
  // Bounds carry one entry per non-zero mask entry, in axis order: a mask with entries 0 and 4 set
  // takes two bounds.
  const std::vector<Case> cases{
      {"empty mask selects all six", -six, six, Eigen::VectorXd(), "", six},
      {"a non-zero entry selects", vec({-1}), vec({1}), vec({0, 0, 0, 0, 0, 2.5}), "",
       vec({0, 0, 0, 0, 0, 2.5})},
      {"negative entries select too", vec({-1, -2}), vec({1, 2}), vec({-1, 0, 0, 0, 0.1, 0}), "",
       vec({-1, 0, 0, 0, 0.1, 0})},
      {"equal bounds", vec({0.5}), vec({0.5}), vec({1, 0, 0, 0, 0, 0}), "",
       vec({1, 0, 0, 0, 0, 0})},
      {"bounds of six for one axis",
       -six,
       six,
       vec({0, 0, 0, 0, 0, 2.5}),
       "centroidal momentum bounds size must match selected axis count",
       {}},
      {"three-entry mask",
       vec({-1}),
       vec({1}),
       vec({1, 0, 0}),
       "centroidal momentum axis_mask must be empty or finite 6D",
       {}},
      {"NaN mask",
       -six,
       six,
       vec({1, 1, 1, 1, 1, kNaN}),
       "centroidal momentum axis_mask must be empty or finite 6D",
       {}},
      {"nothing selected",
       Eigen::VectorXd(),
       Eigen::VectorXd(),
       Eigen::VectorXd::Zero(6),
       "centroidal momentum bounds must select at least one axis",
       {}},
      {"infinite bound",
       vec({-1}),
       vec({std::numeric_limits<double>::infinity()}),
       vec({1, 0, 0, 0, 0, 0}),
       "centroidal momentum bounds must be finite",
       {}},
      {"crossed",
       vec({1}),
       vec({0}),
       vec({1, 0, 0, 0, 0, 0}),
       "centroidal momentum lower bound exceeds upper bound",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A known configuration goes in before every case, so that a rejected call can be shown to
    // leave it in place.
    solver.configure_centroidal_momentum_bounds(vec({-3}), vec({3}), vec({0, 1, 0, 0, 0, 0}));
    if (c.message.empty()) {
      solver.configure_centroidal_momentum_bounds(c.lower, c.upper, c.mask);
      EXPECT_EQ(solver.get_centroidal_momentum_bounds_lower(), c.lower);
      EXPECT_EQ(solver.get_centroidal_momentum_bounds_upper(), c.upper);
      // The mask is stored as given, with 2.5 staying 2.5, except that an empty one becomes six
      // ones.
      EXPECT_EQ(solver.get_centroidal_momentum_bounds_axis_mask(), c.stored_mask);
    } else {
      expect_throw_message<std::invalid_argument>(
          [&] { solver.configure_centroidal_momentum_bounds(c.lower, c.upper, c.mask); },
          c.message);
      EXPECT_EQ(solver.get_centroidal_momentum_bounds_lower(), vec({-3}));
      EXPECT_EQ(solver.get_centroidal_momentum_bounds_axis_mask(), vec({0, 1, 0, 0, 0, 0}));
    }
  }
  solver.clear_centroidal_momentum_bounds();
  EXPECT_EQ(solver.get_centroidal_momentum_bounds_lower().size(), 0);
  EXPECT_EQ(solver.get_centroidal_momentum_bounds_upper().size(), 0);
  EXPECT_EQ(solver.get_centroidal_momentum_bounds_axis_mask().size(), 0);
  EXPECT_FALSE(solver.compute_centroidal_momentum_bounds_constraint().has_value());
  EXPECT_FALSE(solver.has_active_velocity_centroidal_hard_constraints());
}

// Brackets the tolerance from both sides. Candidates are halved because the mass doubles them: (1
// + 5e-6) / 2 gives h_x = 1.000005, which passes, while an excess of 2e-5 is refused.
TEST_F(PointMassBounds, ValidationTolerance) {
  // h_x = 2 dq_x for the 2 kg mass.
  solver.configure_centroidal_momentum_bounds(vec({-1.0}), vec({1.0}), vec({1, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(solver.has_active_velocity_centroidal_hard_constraints());
  const Eigen::VectorXd q = vec({0.5, 0.5, 0.8});
  // Acceptance must not write to the message, which a preset text reveals.
  std::string message = "untouched";
  EXPECT_TRUE(solver.validate_centroidal_velocity_candidate(
      q, nullptr, vec({(1.0 + 5e-6) / 2, 0, 0}), &message));
  EXPECT_EQ(message, "untouched");
  EXPECT_FALSE(solver.validate_centroidal_velocity_candidate(
      q, nullptr, vec({(1.0 + 2e-5) / 2, 0, 0}), &message));
  EXPECT_EQ(message, "final centroidal momentum bound validation failed");
  // The NaN sits on y, an axis the mask leaves out, so the finiteness test has to cover the whole
  // velocity and not just the bounded momentum.
  EXPECT_FALSE(
      solver.validate_centroidal_velocity_candidate(q, nullptr, vec({0, kNaN, 0}), &message));
  EXPECT_EQ(message, "final centroidal validation found non-finite velocity");
  // Two entries for three joints are refused, and a null message pointer is allowed.
  EXPECT_FALSE(solver.validate_centroidal_velocity_candidate(q, nullptr, vec({0, 0}), nullptr));
  // The tolerance follows the constraint tolerance.
  solver.set_constraint_tolerance(1e-4);
  // An excess of 5e-4 passes here although 2e-5 was refused under the earlier tolerance.
  EXPECT_TRUE(solver.validate_centroidal_velocity_candidate(
      q, nullptr, vec({(1.0 + 5e-4) / 2, 0, 0}), nullptr));
  solver.set_constraint_tolerance(1e-6);

  // Capture point and ZMP.
  solver.clear_centroidal_momentum_bounds();
  // The momentum bound had to be cleared first: the speeds below, near 1.75 m/s, give h_x of about
  // 3.5 against a bound of 1.
  solver.configure_capture_point_constraint(unit_square());
  // The capture point lies at 0.5 + v / omega. A speed of 0.5 omega puts it on the square's edge
  // at x = 1, which is accepted; 0.51 omega puts it at 1.01, which is not.
  const double omega = std::sqrt(9.81 / 0.8);
  EXPECT_TRUE(solver.validate_centroidal_velocity_candidate(q, nullptr, vec({0.5 * omega, 0, 0}),
                                                            &message));
  EXPECT_FALSE(solver.validate_centroidal_velocity_candidate(q, nullptr, vec({0.51 * omega, 0, 0}),
                                                             &message));
  EXPECT_EQ(message, "final capture-point validation failed");
  solver.clear_capture_point_constraint();
  solver.configure_velocity_zmp_constraint(unit_square());
  const Eigen::VectorXd rest = Eigen::VectorXd::Zero(3);
  // The ZMP depends on acceleration, the change from the current velocity to the candidate, so
  // even a candidate at rest cannot be judged without the current one.
  EXPECT_FALSE(solver.validate_centroidal_velocity_candidate(q, nullptr, rest, &message));
  EXPECT_EQ(message, "final velocity-ZMP validation lacks current_dq");
  EXPECT_TRUE(solver.validate_centroidal_velocity_candidate(q, &rest, rest, &message));
  // Going from rest to 1 m/s downward within one step needs an acceleration of 1 / dt, more than
  // gravity for a dt below about 0.1 s, which would leave no upward ground force.
  EXPECT_FALSE(solver.validate_centroidal_velocity_candidate(q, &rest, vec({0, 0, -1}), &message));
  EXPECT_EQ(message, "final velocity-ZMP validation failed");
}

TEST_F(PointMassBounds, PositionStepEnforcement) {
  const Eigen::VectorXd start = vec({0.5, 0.5, 0.8});
  PositionIKResult untouched;
  untouched.q_solution = vec({0.6, 0.5, 0.8});
  untouched.status_message = "kept";
  // Nothing configured: nothing changes.
  PositionIKResult r = untouched;
  EXPECT_TRUE(
      solver.enforce_final_position_step_centroidal_candidate(start, Eigen::VectorXd(), 0.01, r));
  EXPECT_EQ(r.q_solution, untouched.q_solution);
  EXPECT_EQ(r.joint_velocities.size(), 0);
  EXPECT_EQ(r.status_message, "kept");

  solver.configure_centroidal_momentum_bounds(vec({-1.0}), vec({1.0}), vec({1, 0, 0, 0, 0, 0}));
  // 0.004 m over 0.01 s: h_x = 0.8, accepted; the result carries the realised velocity.
  r = untouched;
  r.q_solution = vec({0.504, 0.5, 0.8});
  EXPECT_TRUE(
      solver.enforce_final_position_step_centroidal_candidate(start, Eigen::VectorXd(), 0.01, r));
  EXPECT_TRUE(r.joint_velocities.isApprox(vec({0.4, 0, 0})));
  EXPECT_EQ(r.solution.size(), 3u);
  EXPECT_EQ(r.status, untouched.status);

  // 0.1 m over 0.01 s is rejected: the result and the model hold the start at rest. A dt of 0
  // divides by 1e-9.
  for (const double dt : {0.01, 0.0}) {
    SCOPED_TRACE(dt);
    // The model is placed away from the start so that the last check of this loop proves the call
    // moved it back.
    robot->update_configuration(vec({0.6, 0.5, 0.8}));
    r = untouched;
    // Both cases realise 10 m/s, far over the bound: 0.1 m over 0.01 s, and 1e-8 m over the
    // substitute 1e-9 s.
    r.q_solution = dt > 0 ? vec({0.6, 0.5, 0.8}) : vec({0.5 + 1e-8, 0.5, 0.8});
    // A non-default count shows that the rejection keeps the iterations already spent.
    r.iterations = 7;
    EXPECT_FALSE(
        solver.enforce_final_position_step_centroidal_candidate(start, Eigen::VectorXd(), dt, r));
    EXPECT_EQ(r.status, SolverStatus::INFEASIBLE);
    EXPECT_EQ(r.status_message, "final centroidal momentum bound validation failed");
    EXPECT_EQ(r.q_solution, start);
    EXPECT_EQ(r.joint_velocities, Eigen::VectorXd::Zero(3));
    EXPECT_EQ(r.solution, std::vector<double>(3, 0.0));
    EXPECT_TRUE(r.position_step_hold_active);
    EXPECT_EQ(r.iterations, 7);
    EXPECT_EQ(robot->get_current_configuration(), start);
  }
  // A current velocity of the wrong size is not handed on: a ZMP then lacks it.
  solver.clear_centroidal_momentum_bounds();
  solver.configure_velocity_zmp_constraint(unit_square());
  r = untouched;
  r.q_solution = start;
  // The step itself is at rest, so only the unusable two-entry velocity can cause the refusal,
  // with the same message as a null one.
  EXPECT_FALSE(
      solver.enforce_final_position_step_centroidal_candidate(start, vec({0, 0}), 0.01, r));
  EXPECT_EQ(r.status_message, "final velocity-ZMP validation lacks current_dq");
}

// The momentum rows are rows of the centroidal momentum matrix, checked against the reference
// quadruped's matrices.
TEST(CentroidalMomentumRows, MatchTheReferenceQuadruped) {
  const ReferenceRobot reference = load_reference_robot("anymal_b.jsonl");
  auto robot = std::make_shared<RobotModel>(reference.urdf, true);
  KinematicsSolver solver(robot);
  // Entries 0, 2 and 5 are selected. The -1 only selects its axis and does not flip the row's
  // sign, as the expected matrix below takes row 5 unchanged.
  solver.configure_centroidal_momentum_bounds(vec({-2, -3, -4}), vec({2, 3, 4}),
                                              vec({1, 0, 1, 0, 0, -1}));
  // Samples are read from index 1 on; the entry at index 0 is skipped.
  for (std::size_t s = 1; s < reference.lines.size(); ++s) {
    SCOPED_TRACE(s);
    const Json& sample = reference.lines[s];
    const Eigen::VectorXd q = sample["q"].as_vector();
    // The constraint call takes no configuration and works from the model's current kinematics, so
    // this must precede it.
    robot->update_kinematics(q);
    const auto rows = solver.compute_centroidal_momentum_bounds_constraint();
    ASSERT_TRUE(rows.has_value());
    const Eigen::MatrixXd Ag = sample["Ag"].as_matrix();
    Eigen::MatrixXd expected(3, Ag.cols());
    expected << Ag.row(0), Ag.row(2), Ag.row(5);
    EXPECT_LT(scaled_error(rows->C, expected), 1e-8);
    EXPECT_EQ(rows->row_tags, std::vector<int>(3, 0));
    for (int j = 0; j < 3; ++j) {
      EXPECT_LE(rows->lower[j], rows->upper[j]);
      // Row j pairs with the j-th selected axis, so j = 2 expects -4 and 4. The 1e-3 leaves room
      // for rows whose bounds differ slightly from the configured ones.
      EXPECT_NEAR(rows->lower[j], -2.0 - j, 1e-3);
      EXPECT_NEAR(rows->upper[j], 2.0 + j, 1e-3);
    }
  }
}

}  // namespace
}  // namespace soravel::test

namespace soravel::test {
namespace {

// A position step of several inner steps, or of one longer adaptive step, each at 0.8 of a
// momentum bound: the final check judges the velocity over the time the motion took.
TEST_F(PointMassBounds, PositionStepJudgesTheVelocityItRealised) {
  // With 2 kg the bound of 1 allows 0.5 m/s. Three steps cover 0.012 m at 0.4 m/s, thus 0.03 s;
  // dividing that travel by a single step of 0.01 s would read 1.2 m/s and h_x = 2.4, a false
  // refusal.
  solver.configure_centroidal_momentum_bounds(vec({-1.0}), vec({1.0}), vec({1, 0, 0, 0, 0, 0}));
  solver.add_frame_task("reach", "body", TaskType::FRAME_POSITION);
  const Eigen::VectorXd start = vec({0.0, 0.5, 0.8});
  SE3 target = SE3::Identity();
  // Only x differs from the start, and the target is 1 m away, so the speed cap rather than
  // arrival decides the travel.
  target.translation() = Eigen::Vector3d(1.0, 0.5, 0.8);
  struct Case {
    const char* name;
    int max_steps;
    bool adaptive;
    double travel;  // the motion the step makes at 0.4 m/s
  };
  for (const Case& c : {Case{"three steps", 3, false, 0.012}, Case{"adaptive step", 1, true, 0.02}}) {
    SCOPED_TRACE(c.name);
    // The solver is shared by both cases, and adaptive state left by one would otherwise carry
    // into the next.
    solver.reset_adaptive_state();
    PositionStepOptions options;
    options.max_steps = c.max_steps;
    options.max_linear_speed = 0.4;  // h_x = 0.8 of the bound 1
    options.adaptive_dt = c.adaptive;
    const PositionIKResult r =
        solver.solve_position_step(start, target.toHomogeneousMatrix(), "reach", options);
    EXPECT_NE(r.status_message, "final centroidal momentum bound validation failed");
    EXPECT_FALSE(r.position_step_hold_active) << r.status_message;
    ASSERT_EQ(r.q_solution.size(), 3);
    EXPECT_NEAR(r.q_solution[0], c.travel, 1e-6) << r.status_message;
    ASSERT_EQ(r.joint_velocities.size(), 3);
    // The reported velocity is the average over the whole motion, so it equals the speed cap in
    // both cases.
    EXPECT_NEAR(r.joint_velocities[0], 0.4, 1e-6);
  }
}

}  // namespace
}  // namespace soravel::test
