// The collision floor under SUCCESS and the row it rests on: at penetration the row of every
// shape pair kind is the rate of the model's own signed distance (a table of overlaps up to
// 40 mm against central secants), and a randomized run of the
// dual arm, both hands driven into each other and the body, ends no successful cycle with a
// pair below its minimum distance.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "collision/collision_test_support.hpp"

namespace soravel::test {
namespace {

namespace rb = rigid_body;

const std::string kPair = std::string(SORAVEL_TEST_DATA_DIR) + "/collision/penetration_pair.urdf";
const std::string kMeshes = std::string(SORAVEL_TEST_DATA_DIR) + "/collision/dual_mesh_arms/meshes/";
const std::string kDual = std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_dual/sora_dual.urdf";

std::shared_ptr<rb::CollisionShape> shape_of(const std::string& kind) {
  if (kind == "box") return rb::CollisionShape::box(0.12, 0.08, 0.1);
  if (kind == "plate") return rb::CollisionShape::box(0.3, 0.2, 0.03);
  if (kind == "cylinder") return rb::CollisionShape::cylinder(0.05, 0.12);
  if (kind == "long cylinder") return rb::CollisionShape::cylinder(0.04, 0.3);
  if (kind == "flat cylinder") return rb::CollisionShape::cylinder(0.08, 0.06);
  if (kind == "capsule") return rb::CollisionShape::capsule(0.04, 0.1);
  if (kind == "sphere") return rb::CollisionShape::sphere(0.06);
  if (kind == "mesh") return rb::load_mesh(kMeshes + "link_body.stl", Eigen::Vector3d::Constant(0.6));
  if (kind == "torso mesh") return rb::load_mesh(kMeshes + "torso.stl", Eigen::Vector3d::Constant(0.4));
  if (kind == "bracket") return rb::load_mesh(kMeshes + "bracket.stl", Eigen::Vector3d::Constant(1.2));
  throw std::invalid_argument("unknown shape kind " + kind);
}

// Overlaps of 1 to 40 mm in drawn poses of a and b. Where the model's own signed distance is
// smooth (its central secants along a random joint direction agree from h = 1e-3 to 1e-5: the
// query carries about 1e-10 of noise, so no smaller h), the row along that direction is its
// rate. Cylinders touch with their rims, sides and caps; the bracket is a non-convex mesh.
TEST(CollisionFloor, RowIsTheSignedDistanceRateInPenetrationForEveryShapeKind) {
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"box", "box"},         {"cylinder", "box"},    {"cylinder", "cylinder"}, {"long cylinder", "long cylinder"},
      {"long cylinder", "flat cylinder"}, {"flat cylinder", "flat cylinder"}, {"plate", "long cylinder"},
      {"capsule", "box"},     {"capsule", "cylinder"}, {"capsule", "capsule"}, {"sphere", "box"},
      {"sphere", "cylinder"}, {"sphere", "sphere"},   {"mesh", "box"},         {"torso mesh", "box"},
      {"torso mesh", "plate"}, {"mesh", "cylinder"},  {"torso mesh", "long cylinder"}, {"mesh", "sphere"},
      {"mesh", "mesh"},       {"bracket", "box"},     {"bracket", "cylinder"}, {"bracket", "mesh"},
      {"bracket", "bracket"}};
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> angle(-3.0, 3.0), tilt(-0.6, 0.6), unit(-1.0, 1.0);
  for (const auto& [kind_a, kind_b] : kinds) {
    SCOPED_TRACE(kind_a + " against " + kind_b);
    auto robot = std::make_shared<RobotModel>(kPair);
    auto& objects = robot->collision_model->objects;
    objects[robot->collision_model->find_object("a_link_0")].shape = shape_of(kind_a);
    objects[robot->collision_model->find_object("b_link_0")].shape = shape_of(kind_b);
    KinematicsSolver solver(robot);
    solver.configure_collision_constraint(0.05, {}, {}, true, 1);
    solver.set_proximity_gated_collision_activation_enabled(false);
    const auto distance_at = [&](const Eigen::VectorXd& q) {
      robot->update_kinematics(q);
      return robot->compute_collision_distances().at(0);
    };
    int checked = 0;
    double deepest = 0.0;
    for (int attempt = 0; attempt < 200 && checked < 12; ++attempt) {
      Eigen::VectorXd q(5);
      q << tilt(rng), tilt(rng), 0.0, angle(rng), angle(rng);
      // Slide b in until the pair overlaps as drawn (apart at +0.3, deep at -0.15).
      double apart = 0.3, deep = -0.15;
      q[2] = apart;
      if (!(distance_at(q) > 0.0)) continue;
      const double target = -0.001 - 0.039 * (0.5 + 0.5 * unit(rng));
      for (int k = 0; k < 50; ++k) {
        q[2] = 0.5 * (apart + deep);
        (distance_at(q) > target ? apart : deep) = q[2];
      }
      q[2] = apart;
      const double d = distance_at(q);
      if (!(d < -0.0005 && d > -0.045)) continue;
      Eigen::VectorXd dq(5);
      for (int j = 0; j < 5; ++j) dq[j] = unit(rng);
      dq.normalize();
      const auto secant = [&](double h) { return (distance_at(q + h * dq) - distance_at(q - h * dq)) / (2.0 * h); };
      const double fd = secant(1e-5), coarse = secant(1e-3), middle = secant(1e-4);
      const double scale = std::max(std::abs(fd), 0.05);
      // A kink (the nearest features change nearby): no rate to compare with.
      if (std::abs(coarse - fd) > 5e-3 * scale || std::abs(middle - fd) > 2e-3 * scale) continue;
      robot->update_kinematics(q);
      const auto rows = solver.compute_collision_constraint();
      ASSERT_TRUE(rows.has_value());
      ASSERT_EQ(rows->C.rows(), 1);
      EXPECT_NEAR(rows->closest_distance, d, 1e-12);
      EXPECT_NEAR(rows->C.row(0).dot(dq), fd, 0.01 * scale) << "d = " << d << " at q = " << q.transpose();
      deepest = std::min(deepest, d);
      ++checked;
    }
    EXPECT_GE(checked, 8) << "too few smooth overlapping configurations drawn";
    EXPECT_LT(deepest, -0.005) << "no overlap deeper than 5 mm among them";
  }
}

// Overlapping states where the row once missed the rate by up to a fifth (cylinders meeting rim
// to side, a convex mesh against a plate or a cylinder): the whole row against central
// secants of each joint where the distance is smooth along it.
TEST(CollisionFloor, RowsOfOverlapsThatOnceMissedTheRate) {
  struct Case {
    const char* a;
    const char* b;
    std::array<double, 5> q;
  };
  const std::vector<Case> cases = {
      {"cylinder", "cylinder", {0.57044646073944716, 0.58527696353277958, -0.14388123822083621, 0.38300533712436113, 0.65053508061782361}},
      {"long cylinder", "flat cylinder", {-0.58062768075664783, 0.032075309892054871, -0.1333229747620005, -0.27692553372065642, -2.8453254352708024}},
      {"long cylinder", "flat cylinder", {-0.46867819547112699, 0.093627161211866095, -0.13023885236433713, -1.9842548792470951, -1.9574400017978355}},
      {"long cylinder", "flat cylinder", {0.25635294573426481, -0.02440619882326367, -0.040575494019234874, -0.47045526586206865, 1.4655638592209312}},
      {"torso mesh", "plate", {0.11317603443141877, -0.40831987811554993, -0.0051077633989444777, 0.57208796446082921, 1.9189002924042029}},
      {"mesh", "cylinder", {-0.43839914273628955, 0.50806910838935371, -0.14999999999999958, -0.95610290917923502, 0.72809347159509841}},
      {"torso mesh", "long cylinder", {0.21473121792631156, -0.24085227713280938, -0.1001926354551835, -1.7871327767265068, 2.3106781955076627}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " against " + c.b);
    auto robot = std::make_shared<RobotModel>(kPair);
    auto& objects = robot->collision_model->objects;
    objects[robot->collision_model->find_object("a_link_0")].shape = shape_of(c.a);
    objects[robot->collision_model->find_object("b_link_0")].shape = shape_of(c.b);
    KinematicsSolver solver(robot);
    solver.configure_collision_constraint(0.05, {}, {}, true, 1);
    solver.set_proximity_gated_collision_activation_enabled(false);
    const Eigen::VectorXd q = Eigen::Map<const Eigen::VectorXd>(c.q.data(), 5);
    const auto distance_at = [&](const Eigen::VectorXd& x) {
      robot->update_kinematics(x);
      return robot->compute_collision_distances().at(0);
    };
    const double d = distance_at(q);
    EXPECT_LT(d, -0.001);
    robot->update_kinematics(q);
    const auto rows = solver.compute_collision_constraint();
    ASSERT_TRUE(rows.has_value());
    int smooth = 0;
    for (int j = 0; j < 5; ++j) {
      const Eigen::VectorXd e = Eigen::VectorXd::Unit(5, j);
      const auto secant = [&](double h) { return (distance_at(q + h * e) - distance_at(q - h * e)) / (2.0 * h); };
      const double fd = secant(1e-5);
      const double scale = std::max(std::abs(fd), 0.05);
      if (std::abs(secant(1e-3) - fd) > 5e-3 * scale || std::abs(secant(1e-4) - fd) > 2e-3 * scale) continue;
      ++smooth;
      EXPECT_NEAR(rows->C(0, j), fd, 0.01 * scale) << "joint " << j << ", d = " << d;
    }
    EXPECT_GE(smooth, 3);
  }
}

// With one row the nearer pair takes it; the other, 2 mm above its floor and closing at 2 mm
// and more a step, would end the step below its floor: the step is cut so that it ends on it,
// and once both pairs sit on their floors each keeps a row, the cut one beyond the budget.
TEST(CollisionFloor, AStepThatWouldTakeARowlessPairBelowItsFloorIsCut) {
  auto robot = make_spheres(-0.248, -0.05);  // (base, a) 0.052, (base, b) 0.05
  KinematicsSolver solver(robot);
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  solver.add_posture_task("posture")->setTargetConfiguration(Eigen::Vector2d(-4.0, -0.3));
  const std::uint64_t a = pair_index(*robot, "base_0", "a_0");
  Eigen::VectorXd q = Eigen::Vector2d(-0.248, -0.05);
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    const VelocitySolverResult r = solver.solve_velocity(q);
    ASSERT_EQ(r.joint_velocities.size(), 2);
    if (k == 0) {
      EXPECT_EQ(solver.get_last_collision_debug_list().size(), 1u);
      // Cut to the 2 mm that leave a on its floor.
      EXPECT_LT(std::abs(r.joint_velocities[0]) * solver.dt(), 0.0021);
      EXPECT_GT(std::abs(r.joint_velocities[0]) * solver.dt(), 0.0019);
    }
    // Then both pairs sit on their floor and each keeps a row, one beyond the budget.
    if (k >= 2) {
      EXPECT_EQ(solver.get_last_collision_debug_list().size(), 2u);
    }
    q = robot->integrate(q, r.joint_velocities, solver.dt());
    robot->update_kinematics(q);
    if (r.status == SolverStatus::SUCCESS) {
      EXPECT_GE(robot->compute_collision_distances()[a], 0.05 - 1e-4);
    }
  }
}


// Both hands of a dual arm are driven into each other and toward the chest, with one row and
// with eight: under SUCCESS no active pair may end a cycle more than 1e-4 below its minimum,
// measured by the model's own distance query at the configuration the cycle reached. The
// bundled dual arm has one sphere pair; the mesh fixture has 783 pairs, mesh against mesh; the
// humanoid-like upper body (16 joints) has boxes, spheres, cylinders and meshes, its hands
// driven into each other and into its chest.
TEST(CollisionFloor, RandomizedRunsHoldTheMinimumUnderSuccess) {
  constexpr double kMinDistance = 0.02;
  const std::string mesh_arms =
      std::string(SORAVEL_TEST_DATA_DIR) + "/collision/dual_mesh_arms/dual_mesh_arms.urdf";
  struct Case {
    std::string urdf, left, right;
    int trials, cycles;
  };
  const std::string humanoid = std::string(SORAVEL_TEST_DATA_DIR) + "/collision/humanoid_upper.urdf";
  const std::vector<Case> cases = {{kDual, "l_tcp", "r_tcp", 12, 150},
                                   {mesh_arms, "l_tcp", "r_tcp", 3, 150},
                                   {humanoid, "l_tcp", "r_tcp", 8, 200}};
  for (const Case& c : cases) {
    for (const int max_constraints : {1, 8}) {
      SCOPED_TRACE(c.urdf + ", rows " + std::to_string(max_constraints));
      auto robot = std::make_shared<RobotModel>(c.urdf);
      exclude_adjacent_pairs(*robot);
      KinematicsSolver solver(robot);
      solver.set_damping(0.1);
      solver.configure_collision_constraint(kMinDistance, {}, {}, true, max_constraints);
      auto left = solver.add_frame_task("left", c.left, TaskType::FRAME_POSITION);
      auto right = solver.add_frame_task("right", c.right, TaskType::FRAME_POSITION);
      std::mt19937 rng(11);
      std::uniform_real_distribution<double> unit(-1.0, 1.0);
      const auto [lower, upper] = robot->get_joint_limits();
      int successes = 0, started = 0;
      double worst = std::numeric_limits<double>::infinity();
      for (int trial = 0; started < c.trials && trial < 20 * c.trials; ++trial) {
        Eigen::VectorXd q = robot->neutral_configuration();
        for (int i = 0; i < robot->nq(); ++i) q[i] = 0.6 * unit(rng) * std::min(1.0, upper[i]);
        robot->update_kinematics(q);
        if (robot->compute_min_collision_distance() < kMinDistance + 0.01) continue;
        ++started;
        const Eigen::Vector3d chest(0.15 + 0.1 * unit(rng), 0.0, 0.45 + 0.1 * unit(rng));
        for (int k = 0; k < c.cycles; ++k) {
          robot->update_kinematics(q);
          // First each hand aims at the other one, then both at the chest.
          const Eigen::Vector3d l = robot->get_frame_pose(c.left).translation();
          const Eigen::Vector3d r = robot->get_frame_pose(c.right).translation();
          left->setTargetPosition(k < c.cycles / 2 ? r : chest);
          right->setTargetPosition(k < c.cycles / 2 ? l : chest);
          const VelocitySolverResult result = solver.solve_velocity(q);
          ASSERT_EQ(result.joint_velocities.size(), robot->nv()) << result.status_message;
          q = robot->integrate(q, result.joint_velocities, solver.dt());
          if (result.status != SolverStatus::SUCCESS) continue;
          ++successes;
          robot->update_kinematics(q);
          worst = std::min(worst, robot->compute_min_collision_distance());
        }
      }
      EXPECT_EQ(started, c.trials);
      EXPECT_GT(successes, c.trials * c.cycles / 2);
      EXPECT_GE(worst, kMinDistance - 1e-4);
    }
  }
}

// The same on the humanoid-like fixture with the multi-target position step, whose post-step
// check measures every step it keeps: no SUCCESS ends a pair more than 1e-4 below its minimum.
TEST(CollisionFloor, HumanoidPositionStepsHoldTheMinimumUnderSuccess) {
  constexpr double kMinDistance = 0.02;
  for (const int max_constraints : {1, 8}) {
    SCOPED_TRACE("rows " + std::to_string(max_constraints));
    auto robot = std::make_shared<RobotModel>(std::string(SORAVEL_TEST_DATA_DIR) + "/collision/humanoid_upper.urdf");
    exclude_adjacent_pairs(*robot);
    KinematicsSolver solver(robot);
    solver.set_damping(0.1);
    solver.configure_collision_constraint(kMinDistance, {}, {}, true, max_constraints);
    solver.add_frame_task("left", "l_tcp", TaskType::FRAME_POSITION);
    solver.add_frame_task("right", "r_tcp", TaskType::FRAME_POSITION);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const auto [lower, upper] = robot->get_joint_limits();
    int successes = 0, started = 0;
    double worst = std::numeric_limits<double>::infinity();
    const PositionStepOptions options;
    for (int trial = 0; started < 6 && trial < 120; ++trial) {
      Eigen::VectorXd q(robot->nq());
      for (int i = 0; i < q.size(); ++i) q[i] = 0.5 * (lower[i] + upper[i]) + 0.3 * unit(rng) * (upper[i] - lower[i]);
      robot->update_kinematics(q);
      if (robot->compute_min_collision_distance() < kMinDistance + 0.01) continue;
      ++started;
      solver.reset_position_step_continuity_state();
      const Eigen::Vector3d chest(0.15 + 0.05 * unit(rng), 0.05 * unit(rng), 0.35 + 0.1 * unit(rng));
      for (int k = 0; k < 150; ++k) {
        robot->update_kinematics(q);
        Eigen::Matrix4d left = Eigen::Matrix4d::Identity(), right = Eigen::Matrix4d::Identity();
        left.block<3, 1>(0, 3) = k < 75 ? robot->get_frame_pose("r_tcp").translation() : chest;
        right.block<3, 1>(0, 3) = k < 75 ? robot->get_frame_pose("l_tcp").translation() : chest;
        const PositionIKResult r = solver.solve_position_step(
            q, {TaskTarget("left", left, 10.0, 10.0), TaskTarget("right", right, 10.0, 10.0)}, options);
        ASSERT_EQ(r.q_solution.size(), robot->nq()) << r.status_message;
        q = r.q_solution;
        if (r.status != SolverStatus::SUCCESS) continue;
        ++successes;
        robot->update_kinematics(q);
        worst = std::min(worst, robot->compute_min_collision_distance());
      }
    }
    EXPECT_EQ(started, 6);
    EXPECT_GT(successes, 6 * 150 / 4);  // enough SUCCESS cycles to measure
    EXPECT_GE(worst, kMinDistance - 1e-4);
  }
}

}  // namespace
}  // namespace soravel::test
