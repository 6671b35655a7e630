// A target held beyond a joint's position limit, the joint on that limit: the streaming position
// step under velocity and acceleration limits keeps moving the tool toward the nearest pose the
// limits leave, a controller's closed loop over 300 steps. Every answer keeps every limit, and
// every step that is no success is checked against an independent search for a step that ends
// nearer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "support/stream_answer_check.hpp"
#include "support/tracking_scenes.hpp"

namespace soravel::test {
namespace {

struct HeldScene {
  const char* robot;
  const char* joint;
  int side;        // +1: the upper limit, -1: the lower one
  bool vector_api;  // the targets as a list (else the single-target call)
};

// The stream scene with its first tool's target fixed at the pose the joint `past` beyond its
// limit gives (the other joints where they start), the joint on the limit.
void hold_beyond(StreamScene& scene, const HeldScene& c, double past) {
  const int j = scene.robot->get_joint_config_index(c.joint);
  const auto [lower, upper] = scene.robot->get_joint_limits();
  Eigen::VectorXd goal = scene.q;
  goal[j] = c.side > 0 ? upper[j] + past : lower[j] - past;
  scene.robot->update_configuration(goal);
  scene.start[0] = scene.robot->get_frame_pose(scene.frames[0]).toHomogeneousMatrix();
  for (auto& wave : scene.waves) wave.col(0).setZero();  // every target stands still
  scene.q[j] = c.side > 0 ? upper[j] : lower[j];
  scene.robot->update_configuration(scene.q);
}

// Independent search for a configuration within the joint limits nearer the held target than
// q by the step's measure, on `checker`'s model: where the rotation error is 0 the measure has a
// kink, and its valley (rotation met, position left) curves through the joints; the search
// walks along it, within the limits less the step's margin: the position error's descent direction within the rotation rows' null space
// (the columns of the joints that sit on a limit and would leave it dropped), then Gauss-Newton
// steps that meet the rotation again, each point clamped into the limits and judged by forward
// kinematics. Returns the least measure it reaches.
constexpr double kInside = 1e-4;
double valley_least(const StreamScene& checker, const Eigen::VectorXd& q, int step) {
  RobotModel& model = *checker.robot;
  auto [lower, upper] = model.get_joint_limits();
  // The step keeps every joint 1e-4 inside its limits (its outer limit's margin).
  lower.array() += kInside;
  upper.array() -= kInside;
  const Eigen::Matrix4d T = checker.target(0, step);
  const auto errors = [&](const Eigen::VectorXd& at, Eigen::Vector3d& position, Eigen::Vector3d& rotation,
                          Eigen::MatrixXd& J) {
    model.update_configuration(at);
    const SE3 pose = model.get_frame_pose(checker.frames[0]);
    position = T.block<3, 1>(0, 3) - pose.translation();
    const Eigen::AngleAxisd turn(Eigen::Matrix3d(T.block<3, 3>(0, 0) * pose.rotation().transpose()));
    rotation = turn.angle() * turn.axis();
    J = model.get_frame_jacobian(checker.frames[0], ReferenceFrame::LOCAL_WORLD_ALIGNED);
  };
  Eigen::VectorXd y = q;
  double best = checker.target_distance(y, step);
  Eigen::Vector3d ep, er;
  Eigen::MatrixXd J;
  double length = 1e-3;
  for (int it = 0; it < 4000 && length > 1e-10; ++it) {
    errors(y, ep, er, J);
    Eigen::VectorXd descent = J.topRows<3>().transpose() * ep;
    for (int i = 0; i < y.size(); ++i)
      if ((y[i] >= upper[i] - 1e-12 && descent[i] > 0.0) || (y[i] <= lower[i] + 1e-12 && descent[i] < 0.0)) {
        J.col(i).setZero();
        descent[i] = 0.0;
      }
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(J.bottomRows<3>(), Eigen::ComputeFullV);
    const Eigen::MatrixXd N = svd.matrixV().rightCols(J.cols() - 3);
    descent = N * (N.transpose() * descent);
    if (descent.norm() < 1e-14) break;
    Eigen::VectorXd z = y + length * descent.normalized();
    for (int k = 0; k < 5; ++k) {
      Eigen::Vector3d a, b;
      Eigen::MatrixXd Jz;
      errors(z, a, b, Jz);
      z += Jz.bottomRows<3>().completeOrthogonalDecomposition().solve(b);
    }
    z = z.cwiseMax(lower).cwiseMin(upper);
    const double m = checker.target_distance(z, step);
    if (m < best) {
      best = m;
      y = z;
      length *= 1.2;
    } else {
      length *= 0.5;
    }
  }
  return best;
}

// Before, the bundled arm's tool approached at the velocity solve's retry share (0.011) until the
// continuity hold latched at step 65, 18.7 mm off, and held there on every later step ("held
// current configuration because the nominal step did not reduce commanded task error") while a
// step within the limits ended 1.1 mm nearer; the first level's collapse at step 2 was refused
// with a nearer end of 2.6 mm. Then both took the least-error road, but it crawled along the
// valley of the measure (rotation met, position left) at about 1e-7 a step and settled where it
// met it (sora_arm7 upper 17.89, lower 18.23 mm+mrad, ur10 upper 3.36, lower 6.78; one hold with
// a nearer end on sora_arm7). Now each loop comes to rest at the valley's lowest point (sora_arm7
// 17.53 on either side, ur10 upper 3.19, lower 5.78) and holds there: every later step is
// NO_PROGRESS with no step nearer (measured: upper 188 of 300 not SUCCESS, lower 94; ur10 upper
// 222, lower 185; none with a nearer end).
TEST(HeldBeyondALimit, TheStepKeepsApproachingAndEveryOtherStepHasNoStepNearer) {
  constexpr int kSteps = 300;
  const HeldScene cases[] = {
      {"sora_arm7", "joint4", +1, false}, {"sora_arm7", "joint4", +1, true},
      {"sora_arm7", "joint4", -1, false}, {"ur10", "wrist_1_joint", +1, false},
      {"ur10", "wrist_1_joint", -1, true},
  };
  for (const HeldScene& c : cases) {
    SCOPED_TRACE(std::string(c.robot) + " " + c.joint + (c.side > 0 ? " upper" : " lower") +
                 (c.vector_api ? ", target list" : ", single target"));
    StreamScene scene(c.robot, 5.0, 0, false);
    StreamScene checker(c.robot, 5.0, 0, false);
    hold_beyond(scene, c, 0.05);
    hold_beyond(checker, c, 0.05);
    const Eigen::Matrix4d target = scene.target(0, 0);
    AnswerCheck check(c.robot, scene);
    int not_success = 0, unexplained = 0, least_error = 0;
    std::string first;
    double nearest = std::numeric_limits<double>::infinity();
    Eigen::VectorXd last_velocity = Eigen::VectorXd::Zero(scene.robot->nv());
    run_checked_stream(
        scene, check, nullptr, kSteps,
        [&](int k) {
          if (c.vector_api) return scene.solver->solve_position_step(scene.q, scene.targets(k), scene.options);
          return scene.solver->solve_position_step(scene.q, target, scene.frames[0], scene.options);
        },
        [&](int k, const PositionIKResult& r, const Eigen::VectorXd& before) {
          nearest = std::min(nearest, checker.target_distance(r.q_solution, k));
          last_velocity = r.joint_velocities;
          least_error += r.status_message.rfind("solve_position_step took the least-error step", 0) == 0;
          if (r.status == SolverStatus::SUCCESS) return;
          ++not_success;
          check_no_nearer_end(checker, scene.q, before, k, r, unexplained, first);
        });
    const double end = checker.target_distance(scene.q, kSteps);
    const double still_nearer = checker.nearer_end(scene.q, last_velocity, kSteps);
    const double least = valley_least(checker, scene.q, kSteps);
    std::printf("%s %s%s: %d of %d not SUCCESS, %d least-error steps, %d with a nearer end; ends %.6f m+rad "
                "(nearest %.6f, the valley's least %.6f), a step ends %.3g nearer%s%s\n",
                c.robot, c.joint, c.side > 0 ? " upper" : " lower", not_success, kSteps, least_error, unexplained,
                end, nearest, least, still_nearer, first.empty() ? "" : "; first: ", first.c_str());
    EXPECT_EQ(unexplained, 0) << first;
    // It ends within 0.1 mm (+ mrad) of where it came nearest, no step from there ends nearer by
    // more than 1 um, and it rests at the valley's lowest point within 1 um: the least error the
    // limits allow, not where it first met the valley (where the inner solve crawled, 0.36 mm
    // above it on sora_arm7).
    EXPECT_LE(end, nearest + 1e-4);
    EXPECT_LE(still_nearer, 1e-6);
    EXPECT_LE(end, least + 1e-6);
  }
}

}  // namespace
}  // namespace soravel::test

namespace soravel::test {
namespace {

// Strict priority with the limits on: a posture task below the tool changes nothing of the
// tool's rate. The loop runs on the solver with the posture; from every state the same step
// without the posture (same robot velocity) gives the tool the same rate.
TEST(HeldBeyondALimit, APostureBelowLeavesTheToolItsRate) {
  constexpr int kSteps = 150;
  const HeldScene c{"sora_arm7", "joint4", +1, false};
  StreamScene scene(c.robot, 5.0, 0, false);
  StreamScene lone(c.robot, 5.0, 0, false);
  hold_beyond(scene, c, 0.05);
  hold_beyond(lone, c, 0.05);
  scene.solver->add_posture_task("posture")->setPriority(1);
  const Eigen::Matrix4d target = scene.target(0, 0);
  AnswerCheck check(c.robot, scene);
  double worst = 0.0;
  int worst_step = -1;
  Eigen::VectorXd velocity = Eigen::VectorXd::Zero(scene.robot->nv());
  std::string worst_text;
  run_checked_stream(
      scene, check, nullptr, kSteps,
      [&](int) {
        PositionStepOptions options = scene.options;
        options.current_joint_velocity = velocity;
        return scene.solver->solve_position_step(scene.q, target, scene.frames[0], options);
      },
      [&](int k, const PositionIKResult& r, const Eigen::VectorXd& before) {
        PositionStepOptions options = lone.options;
        options.current_joint_velocity = before;
        const PositionIKResult alone = lone.solver->solve_position_step(scene.q, target, lone.frames[0], options);
        ASSERT_EQ(alone.q_solution.size(), scene.q.size()) << alone.status_message;
        lone.robot->update_configuration(scene.q);
        const Eigen::MatrixXd J = lone.robot->get_frame_jacobian(lone.frames[0], ReferenceFrame::LOCAL_WORLD_ALIGNED);
        const Eigen::VectorXd va = lone.robot->difference(scene.q, r.q_solution) / StreamScene::kDt;
        const Eigen::VectorXd vb = lone.robot->difference(scene.q, alone.q_solution) / StreamScene::kDt;
        const double gap = (J * (va - vb)).norm();
        velocity = va;
        if (gap > worst) {
          worst = gap;
          worst_step = k;
          worst_text = r.status_message + " | alone: " + alone.status_message;
        }
      });
  std::printf("posture below: largest tool-rate gap %.3g at step %d: %s\n", worst, worst_step, worst_text.c_str());
  EXPECT_LE(worst, 1e-6) << "step " << worst_step << ": " << worst_text;
}

}  // namespace
}  // namespace soravel::test

namespace soravel::test {
namespace {

// With acceleration limits 0 a robot at rest has one velocity in its box, zero: no step moves
// toward the target, so none is a success, and none moves (the least-error road included, which
// now realises its choice exactly).
TEST(HeldBeyondALimit, AccelerationLimitsZeroGiveNoSuccessAndNoMotion) {
  for (const HeldScene& c : {HeldScene{"sora_arm7", "joint4", +1, false}, HeldScene{"ur10", "wrist_1_joint", -1, true}}) {
    SCOPED_TRACE(c.robot);
    StreamScene scene(c.robot, 0.0, 0, false);
    hold_beyond(scene, c, 0.05);
    const Eigen::Matrix4d target = scene.target(0, 0);
    for (int k = 1; k <= 20; ++k) {
      const PositionIKResult r =
          c.vector_api ? scene.solver->solve_position_step(scene.q, scene.targets(k), scene.options)
                       : scene.solver->solve_position_step(scene.q, target, scene.frames[0], scene.options);
      ASSERT_EQ(r.q_solution.size(), scene.q.size()) << r.status_message;
      EXPECT_NE(r.status, SolverStatus::SUCCESS) << "step " << k << ": " << r.status_message;
      EXPECT_EQ(scene.robot->difference(scene.q, r.q_solution).cwiseAbs().maxCoeff(), 0.0)
          << "step " << k << ": " << r.status_message;
      scene.q = r.q_solution;
    }
  }
}

}  // namespace
}  // namespace soravel::test
