// Task metric projection of the position step: the terminal prediction weight and the task
// velocities the projection hands to its velocity solve.
#include <cmath>
#include <limits>

#include "position_step/position_step_test_support.hpp"

namespace soravel {
namespace {

using test::Access;

// The tests share one position task on sphere a and call the projection through project(), which
// fixes the time step at 0.01 s.
class TaskMetricProjection : public ::testing::Test {
 protected:
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(test::kSpheres);
  KinematicsSolver solver{robot};
  std::shared_ptr<FrameTask> reach;
  Eigen::VectorXd current = Eigen::Vector2d(0.1, -0.2);

  void SetUp() override {
    reach = solver.add_frame_task("reach", "a", TaskType::FRAME_POSITION);
    reach->setTargetPosition(Eigen::Vector3d(0.8, 0.0, 0.0));
    solver.enable_acceleration_limits(true);
    // At 0.01 s a limit of 100 lets each joint velocity change by 1 per step, so the 0.2 m/s the
    // tests ask for from a zero reference fits.
    solver.set_acceleration_limits(Eigen::Vector2d(100.0, 100.0));
  }
  // The candidate is both input and output: a projection that runs overwrites it with the
  // configuration its solve reached, so tests set it again before the next call.
  std::optional<VelocitySolverResult> project(const Eigen::VectorXd& reference, Eigen::VectorXd& candidate,
                                              const std::vector<KinematicsSolver::PositionStepPriorityConstraintSpec>& specs = {}) {
    return solver.apply_position_step_task_metric_projection(current, 0.01, reference, {}, std::nullopt,
                                                             specs, Eigen::VectorXd(), candidate);
  }
};

TEST_F(TaskMetricProjection, TerminalPredictionWeight) {
  FrameTask pose("pose", robot, "a", TaskType::FRAME_POSE);
  FrameTask turn("turn", robot, "a", TaskType::FRAME_ORIENTATION);
  Eigen::VectorXd e(6);
  // The first three entries are the position error and the last three the rotation error. Zeroing
  // the head below leaves 0.2 of rotation, and the weight still drops to 0.
  e << 0.1, 0, 0, 0, 0, 0.2;
  EXPECT_EQ(solver.position_step_task_terminal_prediction_weight(turn, Eigen::Vector3d(1, 0, 0)), 0.0);
  EXPECT_EQ(solver.position_step_task_terminal_prediction_weight(pose, e), 1.0);
  e.head<3>().setZero();
  EXPECT_EQ(solver.position_step_task_terminal_prediction_weight(pose, e), 0.0);
  // A position-only task keeps full weight even at zero error, unlike the pose task above.
  EXPECT_EQ(solver.position_step_task_terminal_prediction_weight(*reach, Eigen::Vector3d::Zero()), 1.0);
  auto& motion = Access::position_step_target_motion(solver);
  // The error still has its position part at zero, so the weight now depends only on the recorded
  // target motion, looked up by the task's name.
  const auto weight_at = [&](double m) {
    motion["pose"].translation_change = m;
    return solver.position_step_task_terminal_prediction_weight(pose, e);
  };
  EXPECT_EQ(weight_at(0.0), 0.0);
  EXPECT_EQ(weight_at(1e-9), 0.0);
  EXPECT_EQ(weight_at(1e-6), 1.0);
  EXPECT_EQ(weight_at(std::numeric_limits<double>::infinity()), 1.0);
  // The weight rises smoothly from 0 at 1e-9 to 1 at 1e-6. For 5e-7, t is about 0.4995 and the
  // weight about 0.4992.
  const double t = (5e-7 - 1e-9) / 9.99e-7;
  EXPECT_NEAR(weight_at(5e-7), (3.0 - 2.0 * t) * t * t, 1e-15);
}

TEST_F(TaskMetricProjection, DoesNotRunWithoutLimitsOrMotion) {
  Eigen::VectorXd candidate = current + Eigen::Vector2d(0.002, 0.0);
  // The candidate does move here, so the disabled limits alone must stop the projection.
  solver.enable_acceleration_limits(false);
  EXPECT_FALSE(project(Eigen::Vector2d::Zero(), candidate));
  EXPECT_FALSE(reach->target_velocity);
  solver.enable_acceleration_limits(true);
  Eigen::VectorXd still = current;
  // Limits are on again, but candidate and reference both ask for no motion. The task must not be
  // left with a target velocity either.
  EXPECT_FALSE(project(Eigen::Vector2d::Zero(), still));
  EXPECT_FALSE(reach->target_velocity);
}

TEST_F(TaskMetricProjection, TasksFollowTheCandidateAndTheSolveRealisesIt) {
  const std::uint64_t revision = reach->revision;
  // Over 0.01 s this is 0.2 and 0.1 m/s; the second slider's share must not show in the task on
  // sphere a.
  Eigen::VectorXd candidate = current + Eigen::Vector2d(0.002, 0.001);
  const std::optional<VelocitySolverResult> r = project(Eigen::Vector2d::Zero(), candidate);
  ASSERT_TRUE(r);
  ASSERT_TRUE(reach->target_velocity);
  // Sphere a moves along x with the first slider: the candidate's 0.2 m/s.
  EXPECT_TRUE(reach->target_velocity->isApprox(Eigen::Vector3d(0.2, 0.0, 0.0), 1e-9));
  // The projection writes the task's target velocity without counting as a change of the task.
  EXPECT_EQ(reach->revision, revision);
  ASSERT_EQ(r->joint_velocities.size(), 2);
  EXPECT_TRUE(candidate.isApprox(current + r->joint_velocities * 0.01, 1e-12));
  EXPECT_NEAR(r->joint_velocities[0], 0.2, 0.005);  // less the damping of the solve
  // The robot model is left at the projected configuration, not at the start.
  EXPECT_TRUE(robot->get_current_configuration() == candidate);

  // With the candidate at the start, the reference velocity drives the tasks.
  candidate = current;
  // The first call overwrote the candidate, hence the assignment above; with no displacement left,
  // only the reference's -0.1 m/s remains.
  ASSERT_TRUE(project(Eigen::Vector2d(-0.1, 0.0), candidate));
  EXPECT_TRUE(reach->target_velocity->isApprox(Eigen::Vector3d(-0.1, 0.0, 0.0), 1e-9));
  // A spec with a position tolerance keeps the task's own nominal velocity there.
  candidate = current + Eigen::Vector2d(0.002, 0.0);
  // Clearing first makes sure that the velocity checked below was written by this call.
  reach->clearTargetVelocity();
  ASSERT_TRUE(project(Eigen::Vector2d::Zero(), candidate, {{reach, 0.01, -1.0, 0.01}}));
  // The expected velocity is error times weight, toward the target at x = 0.8, not the 0.2 m/s the
  // candidate implies.
  EXPECT_TRUE(reach->target_velocity->isApprox(reach->getError() * reach->weight, 1e-9));
}

}  // namespace
}  // namespace soravel
