// Self-collision avoidance on panda (meshes): from collision-free starts toward random reachable
// targets, no pair lies below the minimum distance after any successful cycle of a velocity run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "soravel/kinematics_solver.hpp"
#include "support/reference.hpp"

namespace soravel::test {
namespace {

constexpr double kMinDistance = 0.02;
// Distances are compared with the solver's own exact ones; rows are linear in dq, so a cycle
// may end a little inside the row's target band.
constexpr double kTolerance = 1e-4;

class PandaSelfCollision : public ::testing::Test {
 protected:
  void SetUp() override {
    robot = std::make_shared<RobotModel>(reference_robot_urdf("panda"));
    ASSERT_TRUE(robot->has_collision_geometry());
    std::tie(lower, upper) = robot->get_joint_limits();
    // Neighbouring links (sharing a joint) and the links of the compact wrist (link5 to the
    // fingers) touch at every configuration, and so do pairs that lie within the minimum
    // distance at every sampled one: leave them out.
    const auto names = robot->get_collision_pair_names();
    const auto chain_index = [](const std::string& object) {
      const std::vector<std::string> chain = {"panda_link0", "panda_link1", "panda_link2",
                                              "panda_link3", "panda_link4", "panda_link5",
                                              "panda_link6", "panda_link7", "panda_hand",
                                              "panda_leftfinger", "panda_rightfinger"};
      for (std::size_t k = 0; k < chain.size(); ++k)
        if (object.rfind(chain[k] + "_", 0) == 0) return std::min<int>(static_cast<int>(k), 9);
      return -10;
    };
    std::vector<bool> touching(names.size(), true);
    for (int k = 0; k < 12; ++k) {
      robot->update_kinematics(k == 0 ? robot->neutral_configuration() : draw());
      const std::vector<double> d = robot->compute_collision_distances();
      for (std::size_t i = 0; i < d.size(); ++i) touching[i] = touching[i] && d[i] <= kMinDistance;
    }
    std::vector<std::pair<std::string, std::string>> excluded;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const int a = chain_index(names[i].first), b = chain_index(names[i].second);
      if (touching[i] || std::abs(a - b) <= 1 || (a >= 5 && b >= 5)) excluded.push_back(names[i]);
    }
    ASSERT_FALSE(excluded.empty());
    robot->apply_collision_exclusions(excluded);
    ASSERT_GT(robot->get_collision_pair_names().size(), 10u);
  }

  Eigen::VectorXd draw() {
    Eigen::VectorXd q(robot->nq());
    for (int i = 0; i < robot->nq(); ++i)
      q[i] = std::uniform_real_distribution<double>(lower[i], upper[i])(rng);
    return q;
  }

  // A configuration whose every remaining pair keeps `clearance` (the neutral one when a few
  // draws find none).
  Eigen::VectorXd draw_clear(double clearance) {
    for (int k = 0; k < 50; ++k) {
      const Eigen::VectorXd q = draw();
      robot->update_kinematics(q);
      if (robot->compute_min_collision_distance() >= clearance) return q;
    }
    ADD_FAILURE() << "no configuration clear of self-collision drawn";
    return robot->neutral_configuration();
  }

  double smallest_at(const Eigen::VectorXd& q) {
    robot->update_kinematics(q);
    return robot->compute_min_collision_distance();
  }

  std::shared_ptr<RobotModel> robot;
  Eigen::VectorXd lower, upper;
  std::mt19937 rng{20};
};

TEST_F(PandaSelfCollision, VelocityRunsKeepTheMinimumDistanceEveryCycle) {
  KinematicsSolver solver(robot);
  solver.configure_collision_constraint(kMinDistance, {}, {}, true, 6);
  auto task = solver.add_frame_task("hand", "panda_hand", TaskType::FRAME_POSITION);
  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE(trial);
    robot->update_kinematics(draw());
    task->setTargetPosition(robot->get_frame_pose("panda_hand").translation());
    Eigen::VectorXd q = draw_clear(kMinDistance + 0.01);
    robot->update_kinematics(q);
    double smallest = std::numeric_limits<double>::infinity();
    for (int k = 0; k < 100; ++k) {
      const VelocitySolverResult r = solver.solve_velocity(q);
      ASSERT_EQ(r.joint_velocities.size(), robot->nv()) << r.status_message;
      q = robot->integrate(q, r.joint_velocities, solver.dt());
      if (r.status == SolverStatus::SUCCESS) smallest = std::min(smallest, smallest_at(q));
      robot->update_kinematics(q);
    }
    EXPECT_GE(smallest, kMinDistance - kTolerance);
  }
}

// The hand is driven into the arm's own base and shoulder and across the body, with one row
// and with eight: under SUCCESS no active pair ends a cycle more than 1e-4 below the minimum,
// measured by the model's own distance query where the cycle ended.
TEST_F(PandaSelfCollision, SuccessfulCyclesEndAboveTheMinimumWithOneRowOrEight) {
  const std::vector<Eigen::Vector3d> body = {{0.05, 0.0, 0.25}, {0.0, 0.15, 0.45}, {0.1, -0.1, 0.6}};
  for (const int max_constraints : {1, 8}) {
    SCOPED_TRACE(max_constraints);
    KinematicsSolver solver(robot);
    solver.set_damping(0.1);
    solver.configure_collision_constraint(kMinDistance, {}, {}, true, max_constraints);
    auto task = solver.add_frame_task("hand", "panda_hand", TaskType::FRAME_POSITION);
    int successes = 0;
    double worst = std::numeric_limits<double>::infinity();
    for (int trial = 0; trial < 6; ++trial) {
      SCOPED_TRACE(trial);
      Eigen::VectorXd q = draw_clear(kMinDistance + 0.01);
      for (int k = 0; k < 120; ++k) {
        task->setTargetPosition(body[static_cast<std::size_t>((trial + k / 40) % 3)]);
        const VelocitySolverResult r = solver.solve_velocity(q);
        ASSERT_EQ(r.joint_velocities.size(), robot->nv()) << r.status_message;
        q = robot->integrate(q, r.joint_velocities, solver.dt());
        if (r.status != SolverStatus::SUCCESS) continue;
        ++successes;
        worst = std::min(worst, smallest_at(q));
      }
    }
    EXPECT_GT(successes, 300);
    EXPECT_GE(worst, kMinDistance - kTolerance);
  }
}

}  // namespace
}  // namespace soravel::test
