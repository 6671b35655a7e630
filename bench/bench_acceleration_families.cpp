// Closed-loop acceleration solves on the bundled arm with hard families: effort limits under a
// frame and a posture task, and joint locks with a point contact. Each iteration solves one
// cycle and feeds its next state back; the tool target moves on a circle.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>

#include "soravel/acceleration_solver.hpp"
#include "soravel/model.hpp"
#include "soravel/tasks.hpp"

namespace {

using namespace soravel;

// This step is both the dt of the solve and the rate at which the target's phase advances, so
// target and arm state move on the same clock.
constexpr double kDt = 0.01;

// Carries the arm state, the target's cycle count and the tallies from one timed iteration to the
// next. After a failed solve the arm restarts from home at rest, so the loop goes on from a known
// state and not from the one that failed.
struct ArmLoop {
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(
      std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf");
  std::unique_ptr<AccelerationSolver> solver;
  std::shared_ptr<FrameTask> tool;
  Eigen::VectorXd home, q, dq;
  Eigen::Vector3d centre;
  long cycle = 0;
  long failures = 0;
  long saturated = 0;
  std::string last_failure;

  ArmLoop() {
    const int n = robot->nv();
    robot->set_acceleration_limits(Eigen::VectorXd::Constant(n, 20.0));
    solver = std::make_unique<AccelerationSolver>(robot);
    tool = solver->add_frame_task("tool", "tool", TaskType::FRAME_POSITION);
    tool->solve_mode = TaskSolveMode::MIN_ERROR;
    AccelerationTaskReference reference;
    // The two gains satisfy 20 = 2 * sqrt(100), which is critical damping for a second-order error
    // law.
    reference.proportional_gain = 100.0;
    reference.derivative_gain = 20.0;
    solver->set_task_reference("tool", reference);
    auto posture = solver->add_posture_task("posture", {});
    posture->solve_mode = TaskSolveMode::MIN_ERROR;
    home.resize(n);
    // The comma initializer needs exactly nv() values, so this pose ties the struct to a
    // seven-joint model.
    home << 0.1, 0.5, -0.2, 1.3, 0.1, 0.6, 0.2;
    posture->setTargetConfiguration(home);
    // The order matters: reset() copies home into q, the kinematics are then updated at q, and
    // only then is the tool position read as the reference point of the circle.
    reset();
    robot->update_configuration(q);
    centre = robot->get_frame_pose("tool").translation();
  }
  void reset() {
    q = home;
    dq = Eigen::VectorXd::Zero(robot->nv());
  }
  void step(const AccelerationSolveOptions& options) {
    // The phase grows by 2.0 * 0.01 = 0.02 rad per cycle, so one turn takes about 314 cycles. The
    // count also advances when a solve fails, so the target does not go back with the arm.
    const double phase = 2.0 * cycle++ * kDt;
    // Subtracting 1 from the cosine makes the offset zero at phase 0, so the first target is the
    // home tool position. At phase pi the offset is (-0.16, 0, 0), the far side of a circle of
    // radius 0.08.
    tool->setTargetPosition(centre + 0.08 * Eigen::Vector3d(std::cos(phase) - 1.0, std::sin(phase), 0.0));
    AccelerationSolverResult r = solver->solve(q, dq, kDt, options);
    if (r.status == SolverStatus::SUCCESS) {
      // Counts cycles with at least one saturated joint: three saturated joints in one cycle still
      // add 1.
      saturated += r.saturated_effort_indices.empty() ? 0 : 1;
      q = r.q_solution;
      dq = r.joint_velocities_next;
    } else {
      ++failures;
      last_failure = r.status_message;
      reset();
    }
    benchmark::DoNotOptimize(r.joint_accelerations.data());
  }
};

void BM_AccelerationSolveArmEffort(benchmark::State& state) {
  ArmLoop loop;
  AccelerationSolveOptions options;
  options.collect_task_diagnostics = false;
  EffortConstraintOptions effort;
  effort.margin_fraction = 0.6;  // 40 % of the URDF's limits
  options.effort_constraints = effort;
  for (auto _ : state) loop.step(options);
  state.counters["failures"] = static_cast<double>(loop.failures);
  state.counters["saturated"] = static_cast<double>(loop.saturated);
  state.SetLabel(loop.last_failure);
}
BENCHMARK(BM_AccelerationSolveArmEffort)->Unit(benchmark::kMicrosecond);

void BM_AccelerationSolveArmLocksContact(benchmark::State& state) {
  ArmLoop loop;
  AccelerationSolveOptions options;
  options.collect_task_diagnostics = false;
  // Index 6 is the last of the seven joints and index 0 the first. The two locks act on different
  // quantities, the acceleration of one joint and the velocity after the step of the other.
  options.zero_acceleration_joint_indices = {6};
  options.zero_next_velocity_joint_indices = {0};
  ContactAccelerationConstraint elbow;
  elbow.source_id = "link6";
  elbow.frame_name = "link6";
  elbow.type = ContactType::POINT_CONTACT;
  options.contact_acceleration_constraints = {elbow};
  for (auto _ : state) loop.step(options);
  state.counters["failures"] = static_cast<double>(loop.failures);
  state.SetLabel(loop.last_failure);
}
BENCHMARK(BM_AccelerationSolveArmLocksContact)->Unit(benchmark::kMicrosecond);

}  // namespace
