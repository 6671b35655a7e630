// One acceleration solve per iteration: the bundled arm with a pose task and a posture under the
// joint box only, and the reference quadruped (fixed base) with four feet held by affine rows.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "soravel/acceleration_solver.hpp"
#include "soravel/model.hpp"
#include "soravel/tasks.hpp"

namespace {

using namespace soravel;

// The arm with a pose task a little off its tool and a zero posture, at one moving state.
struct ArmPoseProblem {
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(
      std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf");
  // Members initialize in declaration order: n reads robot, and q and dq are sized by n, so these
  // lines cannot be reordered freely.
  int n = robot->nv();
  std::unique_ptr<AccelerationSolver> solver;
  Eigen::VectorXd q = Eigen::VectorXd(n);
  // For seven joints the spacing is 0.4 / 6, about 0.067, so the middle joint has zero velocity
  // and the outer ones move in opposite directions.
  Eigen::VectorXd dq = Eigen::VectorXd::LinSpaced(n, -0.2, 0.2);

  ArmPoseProblem() {
    robot->set_acceleration_limits(Eigen::VectorXd::Constant(n, 10.0));
    solver = std::make_unique<AccelerationSolver>(robot);
    auto pose = solver->add_frame_task("pose", "tool", TaskType::FRAME_POSE);
    auto posture = solver->add_posture_task("posture", {});
    posture->solve_mode = TaskSolveMode::MIN_ERROR;
    q << 0.1, 0.5, -0.2, 1.3, 0.1, 0.6, 0.2;
    // The tool pose is read from the model, so the model must be at q first. The target then keeps
    // the current rotation and shifts only the translation, which leaves a position error but no
    // orientation error.
    robot->update_configuration(q);
    const SE3 tool = robot->get_frame_pose("tool");
    pose->setTargetPose(tool.translation() + Eigen::Vector3d(0.02, -0.01, 0.01), tool.rotation());
    posture->setTargetConfiguration(Eigen::VectorXd::Zero(n));
  }
};

// The state is never fed back, so each iteration solves the identical problem at the same q and
// dq.
void BM_AccelerationSolveArmPosePosture(benchmark::State& state) {
  ArmPoseProblem arm;
  AccelerationSolver& solver = *arm.solver;
  const Eigen::VectorXd& q = arm.q;
  const Eigen::VectorXd& dq = arm.dq;
  AccelerationSolveOptions options;
  options.collect_task_diagnostics = false;
  for (auto _ : state) {
    AccelerationSolverResult r = solver.solve(q, dq, 0.01, options);
    if (r.status != SolverStatus::SUCCESS) state.SkipWithError(r.status_message.c_str());
    benchmark::DoNotOptimize(r.joint_accelerations.data());
  }
}
BENCHMARK(BM_AccelerationSolveArmPosePosture)->Unit(benchmark::kMicrosecond);

// The problem the Python overhead bench repeats: the arm's pose task and posture with default
// options (argument 0), or with one record in each of three lists (argument 1): a wide affine row
// on the first joint, wide bounds on the pose task and a soft centroidal momentum-rate objective.
AccelerationSolveOptions arm_pose_options(bool with_records, int nv) {
  // Without records the default options are returned and nv is not used.
  AccelerationSolveOptions options;
  if (!with_records) return options;
  AffineAccelerationConstraint row;
  row.source_id = "wide_row";
  row.coefficient_matrix = Eigen::MatrixXd::Zero(1, nv);
  // With a single 1 in column 0 and zero bias, the row reads -100 <= ddq[0] <= 100. That is ten
  // times wider than the 10.0 acceleration limit set in ArmPoseProblem, so the row adds work
  // without cutting into the joint box.
  row.coefficient_matrix(0, 0) = 1.0;
  row.affine_bias = Eigen::VectorXd::Zero(1);
  row.lower_bounds = Eigen::VectorXd::Constant(1, -100.0);
  row.upper_bounds = Eigen::VectorXd::Constant(1, 100.0);
  options.affine_constraints.push_back(row);
  TaskAccelerationBounds bounds;
  bounds.source_id = "pose_bounds";
  // The task name has to match the one ArmPoseProblem gives its frame task. The six bounds cover
  // the three translational and three rotational components of a pose.
  bounds.task_name = "pose";
  bounds.lower_bounds = Eigen::VectorXd::Constant(6, -100.0);
  bounds.upper_bounds = Eigen::VectorXd::Constant(6, 100.0);
  options.task_acceleration_bounds.push_back(bounds);
  CentroidalMomentumRateObjective objective;
  objective.source_id = "momentum";
  objective.h_target = Eigen::VectorXd::Zero(6);
  objective.priority = 20;
  objective.solve_mode = TaskSolveMode::MIN_ERROR;
  options.centroidal_momentum_rate_objectives.push_back(objective);
  return options;
}

void BM_AccelerationSolveArmPose(benchmark::State& state) {
  ArmPoseProblem arm;
  AccelerationSolver& solver = *arm.solver;
  const Eigen::VectorXd& q = arm.q;
  const Eigen::VectorXd& dq = arm.dq;
  // The options are built once, ahead of the loop, so filling the records is not part of the
  // measured time. Unlike the pose and posture benchmark above, the task diagnostics setting keeps
  // its default.
  const AccelerationSolveOptions options = arm_pose_options(state.range(0) != 0, arm.n);
  for (auto _ : state) {
    AccelerationSolverResult r = solver.solve(q, dq, 0.01, options);
    if (r.status != SolverStatus::SUCCESS) state.SkipWithError(r.status_message.c_str());
    benchmark::DoNotOptimize(r.joint_accelerations.data());
  }
}
// Both arguments share the same arm and state, so the gap between their times is the cost of the
// three records.
BENCHMARK(BM_AccelerationSolveArmPose)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_AccelerationSolveQuadrupedFourFeet(benchmark::State& state) {
  auto robot = std::make_shared<RobotModel>(
      std::string(SORAVEL_REFERENCE_DIR) + "/robots/anymal_b/anymal_b.urdf", false);
  // The size 12 here and in q and dq below fits the fixed-base model, with three joints on each of
  // four legs. A free base would add six velocities and none of these vectors would fit.
  robot->set_acceleration_limits(Eigen::VectorXd::Constant(12, 200.0));
  AccelerationSolver solver(robot);
  auto com = solver.add_com_task("com");
  com->solve_mode = TaskSolveMode::MIN_ERROR;
  auto posture = solver.add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  Eigen::VectorXd q(12);
  q << 0.1, 0.5, -0.9, -0.1, 0.5, -0.9, 0.1, -0.5, 0.9, -0.1, -0.5, 0.9;
  const Eigen::VectorXd dq = Eigen::VectorXd::LinSpaced(12, -0.1, 0.1);
  // This must come before the centre of mass, Jacobian and bias reads below. It takes dq as well
  // as q because the Jacobian bias depends on velocity.
  robot->update_kinematics(q, dq);
  com->setTargetPosition(robot->get_com_position() + Eigen::Vector3d(0.02, 0.0, 0.01));
  AccelerationSolveOptions options;
  options.collect_task_diagnostics = false;
  for (const char* foot : {"LF_FOOT", "RF_FOOT", "LH_FOOT", "RH_FOOT"}) {
    AffineAccelerationConstraint c;
    c.source_id = foot;
    // Equal zero bounds turn the three rows into the equality J * ddq + bias = 0, meaning no
    // linear acceleration of the foot. Four feet give 12 such rows over 12 joint accelerations, so
    // with full rank they fix the motion completely and the two MIN_ERROR tasks can only be met as
    // far as the rows permit.
    c.coefficient_matrix = robot->get_frame_jacobian(foot).topRows(3);
    c.affine_bias = robot->get_frame_jacobian_bias(foot).head(3);
    c.lower_bounds = Eigen::Vector3d::Zero();
    c.upper_bounds = Eigen::Vector3d::Zero();
    options.affine_constraints.push_back(c);
  }
  // The foot rows were computed at q and dq and stay valid only because the loop solves at that
  // same state.
  for (auto _ : state) {
    AccelerationSolverResult r = solver.solve(q, dq, 0.005, options);
    if (r.status != SolverStatus::SUCCESS) state.SkipWithError(r.status_message.c_str());
    benchmark::DoNotOptimize(r.joint_accelerations.data());
  }
}
BENCHMARK(BM_AccelerationSolveQuadrupedFourFeet)->Unit(benchmark::kMicrosecond);

}  // namespace
