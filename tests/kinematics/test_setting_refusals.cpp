// Bad settings are refused where they enter: each setter throws std::invalid_argument naming the
// argument and the value, and the value set before stays. Taken, each of these gave plainly wrong
// answers under SUCCESS (a NaN damping or tolerance ends in the fallback, a negative velocity
// limit froze the joint, one on an index the robot lacks did nothing, all-zero metric weights
// read as none, a NaN joint limit as no limit, a typo in a collision pair name switches
// avoidance off, a NaN or negative collision floor read as 0, a NaN gravity ends the next
// acceleration solve in non-finite torques, a negative iteration limit ended the next solve at
// "iteration limit reached" with half the motion, zero or NaN model acceleration
// limits, a negative task priority, base bounds on a
// fixed base that bound nothing).
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "kinematics/solver_test_support.hpp"

namespace soravel::test {
namespace {

// NaN makes every ordered comparison false, so a check written as "value < 0" would let it
// through. That is why NaN has cases of its own next to the negative ones.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinity stands on both sides of the test: refused as damping, tolerance, acceleration limit or
// gravity, taken as velocity limit, upper joint limit or recovery gain.
constexpr double kInf = std::numeric_limits<double>::infinity();

const std::string kSpheres = std::string(SORAVEL_TEST_DATA_DIR) + "/model/spheres.urdf";

// One bad call and the text its exception must carry. The call is stored rather than made, so it
// throws inside the check in the loop and not while the table is built. The stored lambdas capture
// the test's locals by reference, so a Refusal must not outlive them.
struct Refusal {
  const char* label;
  std::function<void()> call;
  // An owning string and not a const char*, because the index messages are put together at run
  // time from nv.
  std::string message;
};

// Every refusal, with the state that must not change; `kept` is checked after each call.
TEST(SettingRefusals, EachSetterRefusesAndKeepsTheOldValue) {
  // The arm is shared with solver s and is also called directly, since joint limits, acceleration
  // limits and gravity are set on the model. The collision cases run on the second model through
  // solver c.
  auto robot = make_arm();
  auto spheres = std::make_shared<RobotModel>(kSpheres);
  KinematicsSolver s(robot);
  KinematicsSolver c(spheres);
  const int nv = robot->nv();
  // From here to the posture task, valid values are put in place for kept() to compare with. A
  // setter that stored its argument first and threw afterwards would show up as a changed value.
  s.set_damping(0.05);
  s.set_tolerance(1e-5);
  s.set_constraint_tolerance(1e-7);
  // Index 1 is also the target of the NaN velocity limit case, so an overwrite shows in the value
  // at 1. The negative limit goes to index 2, where a stored entry would show in the number of
  // overrides instead.
  s.set_joint_velocity_limit(1, 0.4);
  Eigen::VectorXd weights = Eigen::VectorXd::Ones(nv);
  weights[0] = 4.0;
  s.set_joint_metric_weights(weights);
  // The weights are read back from the solver rather than compared with the vector passed in, so
  // the check does not depend on the form in which the solver keeps them.
  const Eigen::VectorXd metric = Access::joint_metric_weights(s);
  const auto [lower, upper] = robot->get_joint_limits();
  // Only one pair is included, so a refused reconfiguration that had already replaced the pair
  // list would be visible in the active pairs.
  c.configure_collision_constraint(0.02, {{"a_0", "base_0"}}, {}, true, 1);
  // This setter takes parts of link names ("a", "base"), while the include and exclude lists above
  // take geometry names ("a_0", "base_0"). The pair's 0.03 is kept apart from the global 0.02, and
  // kept() checks both.
  c.set_collision_pair_min_distance("a", "base", 0.03, false);
  s.set_max_iterations(25);
  s.set_limit_recovery_gain(0.25);
  Eigen::VectorXd q0 = robot->neutral_configuration();
  // One joint is moved off the neutral configuration, so a refused call that reset the model to
  // neutral would change the configuration.
  q0[1] = 0.3;
  robot->update_configuration(q0);
  // Read after update_configuration, because the frame pose follows from the configuration set
  // there. The Vector3d is a copy, so it remains a fixed reference for later checks.
  const Eigen::Vector3d tool0 = robot->get_frame_pose("tool").translation();
  const Eigen::VectorXd acceleration0 = Eigen::VectorXd::Constant(nv, 7.0);
  robot->set_acceleration_limits(acceleration0);
  const auto posture = s.add_posture_task("posture");
  posture->setPriority(3);

  // Reads the live solvers and model again and compares them exactly, with no margin, since a
  // refused call has no reason to recompute a value. EXPECT is used rather than ASSERT, so one run
  // lists all the settings that moved, not just the first.
  const auto kept = [&] {
    EXPECT_EQ(Access::max_iterations(s), 25);
    EXPECT_EQ(Access::limit_recovery_gain(s), 0.25);
    EXPECT_EQ(robot->get_current_configuration(), q0);
    EXPECT_EQ(robot->get_frame_pose("tool").translation(), tool0);
    EXPECT_EQ(robot->get_acceleration_limits(), acceleration0);
    EXPECT_EQ(posture->getPriority(), 3);
    EXPECT_FALSE(s.get_base_position_bounds());
    EXPECT_FALSE(s.get_base_orientation_bounds());
    EXPECT_EQ(Access::damping(s), 0.05);
    // Damping can be set through set_damping or configure_runtime, so it is checked in the solver
    // and in the reported runtime configuration.
    EXPECT_EQ(s.runtime_config().damping, 0.05);
    EXPECT_EQ(Access::tolerance(s), 1e-5);
    EXPECT_EQ(Access::constraint_tolerance(s), 1e-7);
    // The size catches an entry added at another index, the next line a changed value at index 1.
    EXPECT_EQ(Access::joint_velocity_limit_overrides(s).size(), 1u);
    EXPECT_EQ(Access::joint_velocity_limit_overrides(s).at(1), 0.4);
    EXPECT_EQ(Access::joint_metric_weights(s), metric);
    EXPECT_EQ(robot->get_joint_limits().first, lower);
    EXPECT_EQ(robot->get_joint_limits().second, upper);
    // The pair was passed as a_0, base_0 and is expected back as base_0, a_0: the names come back
    // in the solver's order, not the caller's.
    EXPECT_EQ(c.get_active_collision_pairs(),
              (KinematicsSolver::CollisionPairNames{{"base_0", "a_0"}}));
    EXPECT_EQ(c.get_collision_min_distance(), 0.02);
    EXPECT_EQ(c.get_collision_pair_min_distance_overrides().size(), 1u);
    EXPECT_EQ(c.get_collision_pair_min_distance_overrides().front().second, 0.03);
    // Gravity is not set before the loop, so this is the value the model starts with.
    EXPECT_EQ(robot->get_gravity(), Eigen::Vector3d(0.0, 0.0, -9.81));
  };

  // Valid limits except for entry 2, which the message must name as upper[2].
  Eigen::VectorXd nan_limits = upper;
  nan_limits[2] = kNaN;
  Eigen::VectorXd negative_weights = Eigen::VectorXd::Ones(nv);
  negative_weights[4] = -1.0;
  // The other fields keep their defaults, so damping alone is the reason for the refusal.
  SolverRuntimeConfig nan_damping;
  nan_damping.damping = kNaN;
  // Shared start of the index messages. With nv = 7 it reads "[0, 6]; got ", and the cases append
  // 7 or -1, the nearest values outside the range.
  const std::string last_index = "[0, " + std::to_string(nv - 1) + "]; got ";
  // Builds a fresh copy of the accepted vector with only entry 3 replaced, so the message has to
  // find index 3 among valid neighbours.
  const auto acceleration_with = [&](double value) {
    Eigen::VectorXd a = acceleration0;
    a[3] = value;
    return a;
  };
  // Whether 0 is refused depends on the setting: iteration limits and acceleration limits must be
  // above it, damping and tolerances may equal it. The expected texts also fix how numbers are
  // printed: -1e-9 appears as -1e-09, where fixed six-decimal output would give -0.000000.
  const std::vector<Refusal> refusals = {
      {"negative iteration limit", [&] { s.set_max_iterations(-1); }, "max_iterations must be >= 1; got -1"},
      {"zero iteration limit", [&] { s.set_max_iterations(0); }, "max_iterations must be >= 1; got 0"},
      {"NaN limit recovery gain", [&] { s.set_limit_recovery_gain(kNaN); },
       "limit recovery gain must be a number; got nan"},
      {"NaN model acceleration limit", [&] { robot->set_acceleration_limits(acceleration_with(kNaN)); },
       "acceleration limit 3 must be finite and > 0; got nan"},
      {"negative model acceleration limit", [&] { robot->set_acceleration_limits(acceleration_with(-1.0)); },
       "acceleration limit 3 must be finite and > 0; got -1"},
      {"infinite model acceleration limit", [&] { robot->set_acceleration_limits(acceleration_with(kInf)); },
       "acceleration limit 3 must be finite and > 0; got inf"},
      {"zero model acceleration limit", [&] { robot->set_acceleration_limits(acceleration_with(0.0)); },
       "acceleration limit 3 must be finite and > 0; got 0"},
      {"negative task priority", [&] { posture->setPriority(-1); }, "Task priority must be >= 0; got -1"},
      {"base position bounds on a fixed base",
       [&] { s.set_base_position_bounds(-Eigen::Vector3d::Ones(), Eigen::Vector3d::Ones()); },
       "base position bounds need a floating-base model; this one has a fixed base"},
      {"base orientation bounds on a fixed base",
       [&] { s.set_base_orientation_bounds(-Eigen::Vector3d::Ones(), Eigen::Vector3d::Ones()); },
       "base orientation bounds need a floating-base model; this one has a fixed base"},
      {"NaN damping", [&] { s.set_damping(kNaN); }, "damping must be finite and >= 0; got nan"},
      {"negative damping", [&] { s.set_damping(-1.0); }, "damping must be finite and >= 0; got -1"},
      {"infinite damping", [&] { s.set_damping(kInf); }, "damping must be finite and >= 0; got inf"},
      {"NaN tolerance", [&] { s.set_tolerance(kNaN); }, "tolerance must be finite and >= 0; got nan"},
      {"negative tolerance", [&] { s.set_tolerance(-5.0); }, "tolerance must be finite and >= 0; got -5"},
      {"infinite tolerance", [&] { s.set_tolerance(kInf); }, "tolerance must be finite and >= 0; got inf"},
      {"negative regularization epsilon", [&] { s.set_regularization_epsilon(-1e-3); },
       "epsilon must be finite and >= 0; got -0.001"},
      {"NaN regularization epsilon", [&] { s.set_regularization_epsilon(kNaN); },
       "epsilon must be finite and >= 0; got nan"},
      {"NaN constraint tolerance", [&] { s.set_constraint_tolerance(kNaN); },
       "constraint tolerance must be finite and >= 0; got nan"},
      {"negative constraint tolerance", [&] { s.set_constraint_tolerance(-1e-9); },
       "constraint tolerance must be finite and >= 0; got -1e-09"},
      {"velocity limit index nv", [&] { s.set_joint_velocity_limit(nv, 0.5); },
       "nv_idx must be a valid nv index in " + last_index + std::to_string(nv)},
      {"velocity limit index -1", [&] { s.set_joint_velocity_limit(-1, 0.5); },
       "nv_idx must be a valid nv index in " + last_index + "-1"},
      {"negative velocity limit", [&] { s.set_joint_velocity_limit(2, -1.0); },
       "joint velocity limit must be >= 0; got -1"},
      {"NaN velocity limit", [&] { s.set_joint_velocity_limit(1, kNaN); },
       "joint velocity limit must be >= 0; got nan"},
      {"NaN damping in the runtime configuration", [&] { s.configure_runtime(nan_damping); },
       "damping must be finite and >= 0; got nan"},
      {"negative metric weight", [&] { s.set_joint_metric_weights(negative_weights); },
       "joint metric weight 4 must be >= 0; got -1"},
      {"all-zero metric weights", [&] { s.set_joint_metric_weights(Eigen::VectorXd::Zero(nv)); },
       "joint metric weights must not all be 0"},
      {"NaN joint limit", [&] { robot->set_joint_limits(lower, nan_limits); },
       "Joint limit upper[2] must not be NaN"},
      {"link name as include pair", [&] { c.configure_collision_constraint(0.02, {{"a", "base_0"}}, {}, true, 1); },
       "include_pairs names 'a', which is no collision geometry object (geometry names are the "
       "link's name and an index, e.g. '<link>_0'; RobotModel::get_collision_geometry_names lists "
       "them)"},
      {"typo in an exclude pair", [&] { c.configure_collision_constraint(0.02, {}, {{"a_0", "bsae_0"}}, true, 1); },
       "exclude_pairs names 'bsae_0', which is no collision geometry object (geometry names are the "
       "link's name and an index, e.g. '<link>_0'; RobotModel::get_collision_geometry_names lists "
       "them)"},
      {"link names in add_collision_constraint", [&] { c.add_collision_constraint({{"a", "b"}}, 0.05); },
       "include_pairs names 'a', which is no collision geometry object (geometry names are the "
       "link's name and an index, e.g. '<link>_0'; RobotModel::get_collision_geometry_names lists "
       "them)"},
      {"pair override on no geometry", [&] { c.set_collision_pair_min_distance("a", "wrist", 0.1, true); },
       "link_b 'wrist' matches no collision geometry (no geometry object's link name contains it)"},
      {"pair override cleared on no geometry", [&] { c.clear_collision_pair_min_distance("arm", "base"); },
       "link_a 'arm' matches no collision geometry (no geometry object's link name contains it)"},
      {"NaN minimum distance", [&] { c.configure_collision_constraint(kNaN, {}, {}, true, 1); },
       "min_distance must be finite and >= 0; got nan"},
      {"negative minimum distance", [&] { c.configure_collision_constraint(-5.0, {}, {}, true, 1); },
       "min_distance must be finite and >= 0; got -5"},
      {"negative minimum distance in add_collision_constraint",
       [&] { c.add_collision_constraint({{"a_0", "base_0"}}, -0.01); },
       "min_distance must be finite and >= 0; got -0.01"},
      {"NaN minimum distance set later", [&] { c.set_collision_min_distance(kNaN); },
       "min_distance must be finite and >= 0; got nan"},
      {"negative minimum distance set later", [&] { c.set_collision_min_distance(-5.0); },
       "min_distance must be finite and >= 0; got -5"},
      {"NaN pair minimum distance", [&] { c.set_collision_pair_min_distance("a", "base", kNaN, false); },
       "min_distance must be a number; got nan"},
      {"NaN gravity", [&] { robot->set_gravity(Eigen::Vector3d(0.0, kNaN, -9.81)); },
       "gravity must be finite; got (0, nan, -9.81)"},
      {"infinite gravity", [&] { robot->set_gravity(Eigen::Vector3d(0.0, 0.0, -kInf)); },
       "gravity must be finite; got (0, 0, -inf)"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.label);
    expect_throw_message<std::invalid_argument>(r.call, r.message);
    // Run after each call, under that call's label, so a changed setting is reported with the
    // first case that changed it. Nothing is reset between cases, so the later ones would then
    // fail as well.
    kept();
  }

  // What the refusals leave open is still taken: zero damping and tolerances, an infinite
  // velocity limit (no limit), a zero metric weight beside positive ones, an open joint limit,
  // "" and substrings of link names, geometry names.
  EXPECT_NO_THROW(s.set_damping(0.0));
  // Zero is the inclusive edge of ">= 0". The accepted calls come after the loop because they
  // change the very values kept() compares.
  EXPECT_NO_THROW(s.set_tolerance(0.0));
  EXPECT_NO_THROW(s.set_constraint_tolerance(0.0));
  // nv - 1 is the last valid index, right beside the refused nv.
  EXPECT_NO_THROW(s.set_joint_velocity_limit(nv - 1, kInf));
  EXPECT_NO_THROW(s.set_joint_velocity_limit(0, 0.0));
  // Three entries: index 1 from the setup, nv - 1 and 0. The infinite limit is stored as an
  // override too, and a limit of 0 counts as a setting rather than as a removal.
  EXPECT_EQ(Access::joint_velocity_limit_overrides(s).size(), 3u);
  Eigen::VectorXd one_zero = Eigen::VectorXd::Ones(nv);
  one_zero[1] = 0.0;
  EXPECT_NO_THROW(s.set_joint_metric_weights(one_zero));
  Eigen::VectorXd open = upper;
  open[0] = kInf;
  EXPECT_NO_THROW(robot->set_joint_limits(lower, open));
  // Names match by containment, so "b" fits the link names b and base alike.
  EXPECT_NO_THROW(c.set_collision_pair_min_distance("", "b", 0.04, true));
  EXPECT_NO_THROW(c.configure_collision_constraint(0.02, {}, {{"b_0", "a_0"}}, true, 1));
  // Two active pairs where the setup had one: the accepted call replaces the earlier include list
  // instead of adding to it.
  EXPECT_EQ(c.get_active_collision_pairs().size(), 2u);
  // A pair's own floor may lie below 0 (the pair may overlap); a zero global floor and zero
  // gravity are settings too.
  EXPECT_NO_THROW(c.set_collision_pair_min_distance("a", "base", -0.01, false));
  EXPECT_NO_THROW(c.set_collision_min_distance(0.0));
  EXPECT_NO_THROW(robot->set_gravity(Eigen::Vector3d::Zero()));
  // 1 is the smallest accepted count here, while solve_position's own option also takes 0.
  EXPECT_NO_THROW(s.set_max_iterations(1));
  EXPECT_NO_THROW(posture->setPriority(0));
  EXPECT_NO_THROW(s.set_limit_recovery_gain(kInf));
  // Infinity is accepted but stored as 1.0, so the gain is capped from above. NaN has no place in
  // that order and is refused instead.
  EXPECT_EQ(Access::limit_recovery_gain(s), 1.0);
}

// A negative iteration count in solve_position's options is refused in its status, before any
// pass runs; 0 passes still report the seed as it stands.
TEST(SettingRefusals, PositionIKRefusesANegativeIterationCount) {
  auto robot = make_arm();
  KinematicsSolver s(robot);
  const Eigen::VectorXd q = robot->neutral_configuration();
  robot->update_configuration(q);
  Eigen::Matrix4d target = robot->get_frame_pose("tool").toHomogeneousMatrix();
  // Moves the target 0.05 along x (column 3 holds the translation), so the seed does not already
  // reach it. Without this shift, zero passes could rightly end in SUCCESS.
  target(0, 3) += 0.05;
  PositionIKOptions options;
  options.max_iterations = -5;
  const PositionIKResult refused = s.solve_position(q, target, "tool", options);
  // The refusal arrives as a status and a message in the result, not as an exception like the
  // setters' refusals above.
  EXPECT_EQ(refused.status, SolverStatus::INVALID_INPUT);
  EXPECT_EQ(refused.status_message, "max_iterations must be >= 0 in solve_position; got -5");
  options.max_iterations = 0;
  const PositionIKResult none = s.solve_position(q, target, "tool", options);
  // The exact status is left open. It must not be SUCCESS, as the seed is 0.05 off the target, nor
  // INVALID_INPUT, as 0 is a valid count.
  EXPECT_NE(none.status, SolverStatus::SUCCESS) << none.status_message;
  EXPECT_NE(none.status, SolverStatus::INVALID_INPUT) << none.status_message;
}

}  // namespace
}  // namespace soravel::test
