// Preparation and acceptance of the geometric constraints of one acceleration step: the bundled
// arm's tool held by a six-axis tight frame pose, and the two hands of the bundled dual arm held
// by a relative pose. The acceptance samples the step's path at 17 points (16 segments).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_set>

#include "detail/constraints/fixed_frame_pose_constraint.hpp"
#include "detail/constraints/relative_pose_constraint.hpp"
#include "soravel/model.hpp"

namespace {

using namespace soravel;

// Preparation and acceptance are given this same step, so the path that is checked spans the
// interval the rows were prepared for.
constexpr double kDt = 0.01;

std::shared_ptr<RobotModel> load(const std::string& name) {
  return std::make_shared<RobotModel>(std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/" + name +
                                      "/" + name + ".urdf");
}

// Both constrained poses have six components, so each vector holds one entry per axis, and a
// policy of another length would not match them. The two braking vectors are equal, which makes
// the limits symmetric about the band.
GeometricConstraintAccelerationPolicy policy6() {
  GeometricConstraintAccelerationPolicy policy;
  policy.rate_limits = Eigen::VectorXd::Constant(6, 1.0);
  policy.acceleration_limits = Eigen::VectorXd::Constant(6, 10.0);
  policy.lower_braking_accelerations = Eigen::VectorXd::Constant(6, 2.0);
  policy.upper_braking_accelerations = Eigen::VectorXd::Constant(6, 2.0);
  return policy;
}

// Members initialize in declaration order, so the robot is loaded and the seven-entry vectors are
// filled before the constructor body uses them. The target is the tool's own pose at q, which puts
// the starting state at the centre of its tolerance band. The box is one-sided here; callers pass
// -box and box as the acceleration bounds.
struct ArmCase {
  std::shared_ptr<RobotModel> robot = load("sora_arm7");
  Eigen::VectorXd q = (Eigen::VectorXd(7) << 0.3, 0.5, -0.2, 1.0, 0.4, -0.6, 0.2).finished();
  Eigen::VectorXd dq = (Eigen::VectorXd(7) << 0.02, -0.03, 0.01, 0.02, -0.01, 0.03, 0.02).finished();
  Eigen::VectorXd box = Eigen::VectorXd::Constant(7, 50.0);
  detail::FixedFramePoseConstraintRecord record;
  ArmCase() {
    // get_frame_pose takes no configuration and reads the state held by the model, so this update
    // has to come first.
    robot->update_kinematics(q, dq);
    TightFramePoseAccelerationConstraint c;
    c.source_id = "tool";
    c.definition.frame_name = "tool";
    const SE3 pose = robot->get_frame_pose("tool");
    c.definition.target_pose.topLeftCorner<3, 3>() = pose.rotation();
    c.definition.target_pose.topRightCorner<3, 1>() = pose.translation();
    c.definition.position_epsilon = 0.01;
    c.definition.orientation_epsilon = 0.02;
    c.policy = policy6();
    record = detail::make_tight_frame_pose_record(c);
  }
};

// The model is brought to the state first, as the solve does; the preparation then pays for the
// frame's Jacobian and its time variation.
void BM_TightFramePosePrepare(benchmark::State& state) {
  // Loading the robot and building the record stay outside the timed loop.
  ArmCase arm;
  for (auto _ : state) {
    arm.robot->update_kinematics(arm.q, arm.dq);
    auto prepared = detail::prepare_fixed_frame_pose_constraint(arm.record, *arm.robot, kDt,
                                                                -arm.box, arm.box);
    if (prepared.status != 0) state.SkipWithError(prepared.message.c_str());
    benchmark::DoNotOptimize(prepared);
  }
}
BENCHMARK(BM_TightFramePosePrepare);


void BM_TightFramePoseAccept(benchmark::State& state) {
  ArmCase arm;
  // Prepared once, untimed, and reused by every acceptance. The call takes no q or dq: it works
  // from the state the ArmCase constructor left in the model.
  const auto prepared =
      detail::prepare_fixed_frame_pose_constraint(arm.record, *arm.robot, kDt, -arm.box, arm.box);
  // The loop dereferences prepared.prepared, so a failed preparation has to leave before it.
  if (prepared.status != 0) {
    state.SkipWithError(prepared.message.c_str());
    return;
  }
  // At this constant acceleration the fastest joint changes by 0.03 * 0.01 + 0.5 * 0.1 * 0.01^2 =
  // 0.000305 over the step, so the tool stays close to the target it starts on.
  const Eigen::VectorXd ddq = Eigen::VectorXd::Constant(7, 0.1);
  for (auto _ : state) {
    const auto verdict = detail::validate_fixed_frame_pose_constraint_acceptance(
        *prepared.prepared, *arm.robot, arm.q, arm.dq, ddq, kDt, -arm.box, arm.box);
    if (verdict.status != 0) state.SkipWithError(verdict.message.c_str());
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_TightFramePoseAccept);

void BM_RelativePoseAccept(benchmark::State& state) {
  auto robot = load("sora_dual");
  const int nv = robot->nv();
  // Sized by nv although it is a configuration, which holds only while every joint has as many
  // position values as velocity values. The spread gives each joint its own angle.
  const Eigen::VectorXd q = Eigen::VectorXd::LinSpaced(nv, -0.4, 0.5);
  const Eigen::VectorXd dq = Eigen::VectorXd::LinSpaced(nv, 0.02, -0.02);
  const Eigen::VectorXd box = Eigen::VectorXd::Constant(nv, 50.0);
  robot->update_kinematics(q, dq);
  RelativePoseAccelerationConstraint c;
  c.source_id = "hands";
  c.definition.frame_a = "l_tcp";
  c.definition.frame_b = "r_tcp";
  // Evaluated at the state set just above, so the bounds lie 0.05 to either side of the current
  // relative pose on each axis and the step starts from the middle of the band.
  const auto now = detail::evaluate_relative_pose_differential(*robot, "l_tcp", "r_tcp").value;
  c.definition.lower_bounds = now - Eigen::VectorXd::Constant(6, 0.05);
  c.definition.upper_bounds = now + Eigen::VectorXd::Constant(6, 0.05);
  c.policy = policy6();
  const auto prepared = detail::prepare_relative_pose_constraint(c, *robot, kDt, -box, box);
  if (prepared.status != 0) {
    state.SkipWithError(prepared.message.c_str());
    return;
  }
  const Eigen::VectorXd ddq = Eigen::VectorXd::Constant(nv, 0.1);
  for (auto _ : state) {
    const auto verdict = detail::validate_relative_pose_constraint_acceptance(
        *prepared.prepared, *robot, q, dq, ddq, kDt, -box, box);
    if (verdict.status != 0) state.SkipWithError(verdict.message.c_str());
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_RelativePoseAccept);

}  // namespace
