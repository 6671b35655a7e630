// Restarts of the iterative position IK from random configurations: a start caught at a joint
// limit is left for a fresh one, the draw is repeatable and within the limits, the pass counts
// and traces keep their meaning, the best start is kept, and the options that tie the answer to
// the seed switch restarts off.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "kinematics/solver_test_support.hpp"
#include "position_ik/arm_configuration.hpp"
#include "soravel/position_ik.hpp"

namespace soravel::test {
namespace {

const char* const kTool = "tool";

class SolvePositionRestarts : public ::testing::Test {
 protected:
  std::shared_ptr<RobotModel> robot = make_arm();
  KinematicsSolver solver{robot};
  Eigen::VectorXd lower, upper, middle;
  // From the middle of the joint ranges the plain loop ends with a joint held at its limit
  // margin, 0.7 m short of this pose.
  Eigen::VectorXd goal_q =
      arm_configuration(1.6698, 0.6028, -0.0332, 0.3846, 0.3852, -1.6612, -0.8829);

  void SetUp() override {
    solver.enable_velocity_limits(false);
    solver.set_tolerance(0.001);
    solver.set_damping(0.0001);
    std::tie(lower, upper) = robot->get_joint_limits();
    middle = 0.5 * (lower + upper);
  }
  Eigen::Matrix4d pose_at(const Eigen::VectorXd& q) {
    robot->update_configuration(q);
    return robot->get_frame_pose(kTool).toHomogeneousMatrix();
  }
  static PositionIKOptions options(int restarts) {
    PositionIKOptions o;
    o.position_tolerance = 1e-5;
    o.orientation_tolerance = 1e-4;
    o.dt = 0.1;
    o.max_iterations = 400;
    o.primary_solve_mode = TaskSolveMode::MIN_ERROR;
    o.random_restarts = restarts;
    o.random_restart_seed = 3;
    return o;
  }
  void expect_within_limits(const Eigen::VectorXd& q) {
    for (int i = 0; i < 7; ++i) {
      EXPECT_GE(q[i], lower[i]) << i;
      EXPECT_LE(q[i], upper[i]) << i;
    }
  }
};

TEST_F(SolvePositionRestarts, AStartCaughtAtALimitIsLeftForAFreshOne) {
  const Eigen::Matrix4d target = pose_at(goal_q);
  const PositionIKResult plain = solver.solve_position(middle, target, kTool, options(0));
  ASSERT_EQ(plain.status, SolverStatus::NO_PROGRESS) << plain.status_message;
  ASSERT_GT(plain.position_error, 0.1);

  const PositionIKResult r = solver.solve_position(middle, target, kTool, options(20));
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  EXPECT_LE(r.position_error, 1e-5);
  EXPECT_LE(r.orientation_error, 1e-4);
  // The first start runs as the plain loop, up to the pass that finds it stagnated; that pass
  // ends with the jump to the fresh start.
  EXPECT_GT(r.iterations_used, plain.iterations_used);
  for (int i = 0; i <= plain.iterations_used; ++i)
    EXPECT_EQ(r.position_error_trace[static_cast<std::size_t>(i)],
              plain.position_error_trace[static_cast<std::size_t>(i)]);
  EXPECT_EQ(r.position_error_trace.size(), static_cast<std::size_t>(r.iterations_used) + 1);
  EXPECT_EQ(r.orientation_error_trace.size(), r.position_error_trace.size());
  expect_within_limits(r.q_solution);
  EXPECT_TRUE(robot->get_current_configuration() == r.q_solution);

  // Repeatable: the same call gives the same answer; another generator seed may not.
  const PositionIKResult again = solver.solve_position(middle, target, kTool, options(20));
  EXPECT_TRUE(again.q_solution == r.q_solution);
  EXPECT_EQ(again.iterations_used, r.iterations_used);
}

TEST_F(SolvePositionRestarts, PassBudgetRestartsAndTheBestStartIsKept) {
  // Far target, two passes per start: no start can converge, every one is cut short.
  const Eigen::Matrix4d target = pose_at(goal_q);
  PositionIKOptions o = options(5);
  o.random_restart_after = 2;
  o.max_iterations = 14;
  o.max_linear_step = 0.02;
  o.max_angular_step = 0.02;
  o.excluded_joint_indices = {2};
  const PositionIKResult r = solver.solve_position(middle, target, kTool, o);
  // Every start takes two steps and a third pass that restarts; the fifth start runs out of
  // passes after its two steps, with a restart still left.
  EXPECT_EQ(r.status, SolverStatus::INFEASIBLE) << r.status_message;
  EXPECT_EQ(r.iterations_used, 14);
  EXPECT_EQ(r.position_error_trace.size(), 14u);
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < r.position_error_trace.size(); ++i)
    best = std::min(best, r.position_error_trace[i] + r.orientation_error_trace[i]);
  EXPECT_LE(r.position_error + r.orientation_error, best + 1e-12);
  // The excluded joint keeps the seed's value through every start.
  EXPECT_EQ(r.q_solution[2], middle[2]);
  expect_within_limits(r.q_solution);
}

TEST_F(SolvePositionRestarts, OptionsThatTieTheAnswerToTheSeedTakeNoRestart) {
  const Eigen::Matrix4d target = pose_at(goal_q);
  struct Case {
    const char* label;
    void (*edit)(KinematicsSolver&, PositionIKOptions&);
  };
  const std::vector<Case> cases = {
      {"seed band",
       [](KinematicsSolver&, PositionIKOptions& o) { o.limit_change_from_seed = true; }},
      {"contact frame",
       [](KinematicsSolver& s, PositionIKOptions&) {
         s.add_contact_frame("link2", ContactType::POINT_CONTACT);
       }},
      {"torso bounds",
       [](KinematicsSolver&, PositionIKOptions& o) {
         o.torso_constraint.enabled = true;
         o.torso_constraint.frame_name = "link4";
         o.torso_constraint.orientation_mask = Eigen::Vector3d::Zero();
         o.torso_constraint.pose_lower_bounds = Eigen::VectorXd::Constant(6, -1.0);
         o.torso_constraint.pose_upper_bounds = Eigen::VectorXd::Constant(6, 1.0);
         o.torso_constraint.pose_axis_mask << 1, 1, 1, 0, 0, 0;
       }},
      {"relative pose bounds",
       [](KinematicsSolver& s, PositionIKOptions&) {
         s.configure_relative_pose_constraint("link2", "tool", Eigen::VectorXd::Constant(6, -2.0),
                                              Eigen::VectorXd::Constant(6, 2.0));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KinematicsSolver plain_solver(robot);
    KinematicsSolver restart_solver(robot);
    for (KinematicsSolver* s : {&plain_solver, &restart_solver}) {
      s->enable_velocity_limits(false);
      s->set_tolerance(0.001);
      s->set_damping(0.0001);
    }
    PositionIKOptions plain = options(0);
    PositionIKOptions restarting = options(20);
    plain.max_iterations = restarting.max_iterations = 60;
    restarting.random_restart_after = 5;  // would restart every case that takes longer
    c.edit(plain_solver, plain);
    c.edit(restart_solver, restarting);
    const PositionIKResult a = plain_solver.solve_position(middle, target, kTool, plain);
    const PositionIKResult b = restart_solver.solve_position(middle, target, kTool, restarting);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.iterations_used, b.iterations_used);
    EXPECT_TRUE(a.q_solution == b.q_solution);
  }
}

}  // namespace
}  // namespace soravel::test
