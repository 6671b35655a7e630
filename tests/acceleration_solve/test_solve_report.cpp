// The report of an accepted step against independent truth: finite differences of the task rates
// along the step, the integrated next state, the per-task arrays and the saturation lists.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "fixtures.hpp"
#include "soravel/differential.hpp"
#include "soravel/tasks.hpp"

using namespace soravel;
using soravel::test::arm_home;
using soravel::test::limited_arm;

namespace {

constexpr double kDt = 0.01;

// The rate J(q(t)) qd(t) of a task along q(t) = q + t qd + t^2/2 qdd, qd(t) = qd + t qdd.
Eigen::VectorXd task_rate_along_step(RobotModel& robot, Task& task, const Eigen::VectorXd& q,
                                     const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq,
                                     double t) {
  // The whole displacement is passed as a velocity over unit time, so the quadratic term takes
  // part and the model's own integration rule is used.
  const Eigen::VectorXd qt = robot.integrate(q, t * dq + 0.5 * t * t * ddq, 1.0);
  const Eigen::VectorXd vt = dq + t * ddq;
  // The order matters: the task reads the model, and the differential reads the task, so both must
  // be brought to the displaced state first. The model is left at that state when the function
  // returns.
  robot.update_kinematics(qt, vt);
  task.update(robot);
  const auto diff = detail::evaluate_acceleration_task_differential(task, robot, false);
  // A fatal ASSERT needs a function that returns void, so this helper can only record the failure
  // and go on.
  EXPECT_EQ(diff.status, 0) << diff.message;
  return diff.physical_jacobian * vt;
}

// An arm with a tool pose, a centre of mass and a posture task on separate priority levels. The
// robot is declared before the solver because members are initialized in that order and the solver
// is built from it.
struct ArmScene {
  std::shared_ptr<RobotModel> robot = limited_arm(15.0);
  AccelerationSolver solver{robot};
  std::shared_ptr<FrameTask> pose;
  std::shared_ptr<PostureTask> posture;
  std::shared_ptr<COMTask> com;
  ArmScene() {
    pose = solver.add_frame_task("pose", "tool", TaskType::FRAME_POSE);
    posture = solver.add_posture_task("posture", {});
    com = solver.add_com_task("com");
    // Puts the centre of mass between the pose and the posture, although it is added last. The
    // reports must follow the priorities and not the order of the calls.
    com->priority = 5;
    // Lower levels keep what freedom is left; in SCALE mode they would have to meet their whole
    // direction or fail.
    com->solve_mode = TaskSolveMode::MIN_ERROR;
    // The targets below are offsets from the current tool pose and centre of mass, so the model
    // has to be at the home configuration before they are read.
    robot->update_configuration(arm_home());
    const SE3 tool = robot->get_frame_pose("tool");
    pose->setTargetPose(tool.translation() + Eigen::Vector3d(0.05, -0.03, 0.02),
                        tool.rotation() * Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ()).toRotationMatrix());
    posture->setTargetConfiguration(Eigen::VectorXd::Zero(robot->nq()));
    com->setTargetPosition(robot->get_com_position() + Eigen::Vector3d(0.01, 0.0, 0.0));
  }
};

}  // namespace

// Derives each task's acceleration a second time, from the task's rate just before and just after
// the state, so an error in the Jacobian bias cannot cancel itself out.
TEST(AccelerationSolveReport, TaskAccelerationsMatchFiniteDifferencesOfTheirRates) {
  ArmScene s;
  std::mt19937 rng(7);
  const int n = s.robot->nv();
  for (int trial = 0; trial < 5; ++trial) {
    const Eigen::VectorXd q = arm_home() + soravel::test::uniform(rng, n, -0.3, 0.3);
    const Eigen::VectorXd dq = soravel::test::uniform(rng, n, -0.5, 0.5);
    const auto r = s.solver.solve(q, dq, kDt, AccelerationSolveOptions{});
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
    const Eigen::VectorXd ddq = r.joint_accelerations;
    ASSERT_EQ(r.task_diagnostics.size(), 3u);
    // The next state from the step itself.
    EXPECT_LT((r.joint_velocities_next - (dq + kDt * ddq)).norm(), 1e-14);
    // The position step uses the same acceleration with the half dt^2 term, not just the new
    // velocity times dt.
    EXPECT_LT((r.q_solution - s.robot->integrate(q, kDt * dq + 0.5 * kDt * kDt * ddq, 1.0)).norm(),
              1e-14);
    const Task* tasks[] = {s.pose.get(), s.com.get(), s.posture.get()};  // level order
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& d = r.task_diagnostics[i];
      Task& task = *s.solver.get_task(d.task_name);
      // The diagnostics are found by name and then compared with the expected level order, so a
      // swapped entry fails here and not in the numbers below.
      EXPECT_EQ(&task, tasks[i]);
      const double h = 1e-5;
      // A central difference around t = 0: its error shrinks with h^2, about 1e-10 here, well
      // inside the relative tolerance of 1e-6. It approximates J qdd + Jdot qd.
      const Eigen::VectorXd fd = (task_rate_along_step(*s.robot, task, q, dq, ddq, h) -
                                  task_rate_along_step(*s.robot, task, q, dq, ddq, -h)) /
                                 (2.0 * h);
      // The achieved acceleration is reported without the velocity-dependent term, so the bias has
      // to be added before comparing with the differentiated rate.
      const Eigen::VectorXd a = d.achieved_acceleration + d.jacobian_bias;
      EXPECT_LT((a - fd).norm(), 1e-6 * (1.0 + fd.norm())) << d.task_name << " trial " << trial;
      EXPECT_LT((d.residual - (a - d.reference_acceleration)).norm(), 1e-12);
    }
  }
}

// Checks that the per-task arrays keep one entry per task even when two tasks share a level, and
// that a refused solve leaves the tasks' mode fields alone.
TEST(AccelerationSolveReport, OneEntryPerTaskAndModesWrittenOnlyOnSuccess) {
  ArmScene s;
  s.com->priority = 0;  // pose and com share one level
  // Six pose rows and three centre of mass rows cannot all be met by seven joints, so the shared
  // level has to minimize its error instead of scaling.
  s.pose->solve_mode = TaskSolveMode::MIN_ERROR;  // nine rows on seven joints
  const int n = s.robot->nv();
  const Eigen::VectorXd q = arm_home(), dq = Eigen::VectorXd::Constant(n, 0.1);
  for (Task* t : {static_cast<Task*>(s.pose.get()), static_cast<Task*>(s.com.get()),
                  static_cast<Task*>(s.posture.get())}) {
    // Marker values: whatever still holds them after a solve was not written by it.
    t->last_effective_mode = TaskSolveMode::SCALE_ELASTIC;
    t->used_min_error_fallback = true;
  }
  // A dt of zero is refused, which gives a failed solve without disturbing the scene.
  auto failed = s.solver.solve(q, dq, 0.0, AccelerationSolveOptions{});
  ASSERT_NE(failed.status, SolverStatus::SUCCESS);
  EXPECT_EQ(s.pose->last_effective_mode, TaskSolveMode::SCALE_ELASTIC);

  const auto r = s.solver.solve(q, dq, kDt, AccelerationSolveOptions{});
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  ASSERT_EQ(r.task_errors.size(), 3u);
  ASSERT_EQ(r.task_scales.size(), 3u);
  ASSERT_EQ(r.task_modes_effective.size(), 3u);
  ASSERT_EQ(r.task_used_fallback.size(), 3u);
  EXPECT_EQ(r.task_diagnostics[0].task_name, "pose");
  EXPECT_EQ(r.task_diagnostics[1].task_name, "com");
  EXPECT_EQ(r.task_diagnostics[2].task_name, "posture");
  double sum = 0.0;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(r.task_errors[i], r.task_diagnostics[i].residual.norm(), 1e-12);
    sum += r.task_errors[i] * r.task_errors[i];
  }
  // The final error is the root of the summed squares over the tasks: errors of 0.3, 0.4 and 0
  // would give 0.5.
  EXPECT_NEAR(r.final_error, std::sqrt(sum), 1e-12);
  EXPECT_EQ(r.task_scales[0], r.task_scales[1]);  // one level
  EXPECT_EQ(s.pose->last_effective_mode, r.task_modes_effective[0]);
  EXPECT_EQ(s.posture->last_effective_mode, r.task_modes_effective[2]);
  EXPECT_EQ(s.posture->used_min_error_fallback, r.task_used_fallback[2]);
  // The centre of mass shares its level with the pose, yet its own mode field must be written as
  // well.
  EXPECT_NE(s.com->last_effective_mode, TaskSolveMode::SCALE_ELASTIC);
}

// Turning the diagnostics off may only drop the report. The accelerations and the task errors must
// stay the same, with and without an allocation.
TEST(AccelerationSolveReport, ResidualsAgreeWithAndWithoutDiagnostics) {
  ArmScene s;
  const int n = s.robot->nv();
  const Eigen::VectorXd q = arm_home(), dq = Eigen::VectorXd::LinSpaced(n, -0.3, 0.3);
  GeneralizedAccelerationAllocation allocation;
  allocation.metric_diagonal = Eigen::VectorXd::LinSpaced(n, 0.5, 4.0);
  allocation.reference_acceleration = Eigen::VectorXd::LinSpaced(n, 0.2, -0.2);
  for (bool with_allocation : {false, true}) {
    AccelerationSolveOptions options;
    if (with_allocation) options.generalized_acceleration_allocation = allocation;
    options.collect_task_diagnostics = true;
    // Both solves use the same state and options apart from the diagnostics switch, so a
    // difference between them can only come from that switch.
    const auto rich = s.solver.solve(q, dq, kDt, options);
    options.collect_task_diagnostics = false;
    const auto lean = s.solver.solve(q, dq, kDt, options);
    ASSERT_EQ(rich.status, SolverStatus::SUCCESS) << rich.status_message;
    ASSERT_EQ(lean.status, SolverStatus::SUCCESS) << lean.status_message;
    EXPECT_TRUE(lean.task_diagnostics.empty());
    ASSERT_EQ(lean.task_errors.size(), rich.task_errors.size());
    EXPECT_LT((lean.joint_accelerations - rich.joint_accelerations).norm(), 1e-12);
    for (std::size_t i = 0; i < lean.task_errors.size(); ++i) {
      EXPECT_NEAR(lean.task_errors[i], rich.task_errors[i], 1e-12) << with_allocation << " " << i;
    }
    EXPECT_EQ(rich.allocation_diagnostics.applied, with_allocation);
    if (with_allocation) {
      // Recomputes the weighted residual from the returned accelerations: the root of the metric
      // times the distance from the reference, joint by joint.
      const Eigen::VectorXd w = allocation.metric_diagonal.cwiseSqrt().cwiseProduct(
          rich.joint_accelerations - allocation.reference_acceleration);
      EXPECT_LT((rich.allocation_diagnostics.weighted_physical_residual - w).norm(), 1e-12);
    }
  }
}

TEST(AccelerationSolveReport, AVelocityLimitedEndIsListedAsVelocitySaturation) {
  auto robot = limited_arm(100.0);  // the acceleration limit is far: the velocity limit binds
  AccelerationSolver solver(robot);
  const int n = robot->nv();
  auto joint = solver.add_joint_task("push", "joint3", 2.5);
  AccelerationTaskReference reference;
  // The large gain without damping asks for far more acceleration than the joint may take, so the
  // step is certain to end on a limit.
  reference.proportional_gain = 1e4;
  reference.derivative_gain = 0.0;
  solver.set_task_reference("push", reference);
  Eigen::VectorXd q = arm_home(), dq = Eigen::VectorXd::Zero(n);
  const double v_max = robot->get_velocity_limits()[2];
  // With 0.05 left to the limit and a step of 0.01 s, the joint may accelerate by at most 5, far
  // below its acceleration limit of 100.
  dq[2] = v_max - 0.05;
  const auto r = solver.solve(q, dq, kDt, AccelerationSolveOptions{});
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  EXPECT_NEAR(r.joint_accelerations[2], 0.05 / kDt, 1e-6);
  // The joint must be listed under the limit that stopped it and under no other; the two lists
  // checked next stay empty.
  EXPECT_EQ(r.saturated_velocity_indices, std::vector<int>{2});
  EXPECT_TRUE(r.saturated_acceleration_indices.empty());
  EXPECT_TRUE(r.saturated_position_indices.empty());
  EXPECT_LE(r.joint_velocities_next[2], v_max + 1e-8);
  EXPECT_GT(r.task_errors[0], 1.0);  // the limit holds the task back, and the report says so
  (void)joint;
}
