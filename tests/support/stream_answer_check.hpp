// The answers of a stream (tracking_scenes.hpp) checked against a second model of the robot.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>

#include "support/tracking_scenes.hpp"

namespace soravel::test {

// Every answer, whatever its status, against a second model of the robot: each joint within its
// URDF position limits, its velocity limit and its acceleration limit from the motion before,
// and the reported pose of the first target that model's forward kinematics.
struct AnswerCheck {
  RobotModel truth;
  Eigen::VectorXd lower, upper;
  double velocity_limit, acceleration_limit, dt;
  // What a velocity change may exceed the acceleration limit by (absolute, rad/s).
  double acceleration_slack = 5e-8;

  AnswerCheck(const std::string& name, const StreamScene& scene)
      : truth(robot_file(name), StreamScene::free_base(name)),
        velocity_limit(scene.velocity_limit),
        acceleration_limit(scene.acceleration_limit),
        dt(StreamScene::kDt) {
    std::tie(lower, upper) = truth.get_joint_limits();
  }

  // The motion of the step; fails the test on the first limit it breaks.
  Eigen::VectorXd motion(const Eigen::VectorXd& q, const PositionIKResult& r, const Eigen::VectorXd& before,
                         const std::string& first_frame, int step) {
    const Eigen::VectorXd v = truth.difference(q, r.q_solution) / dt;
    for (int i = 0; i < v.size(); ++i) {
      EXPECT_LE(std::abs(v[i]), velocity_limit + 1e-6) << "step " << step << " joint " << i;
      EXPECT_LE(std::abs(v[i] - before[i]), acceleration_limit * dt + acceleration_slack)
          << "step " << step << " joint " << i << " from " << before[i] << " to " << v[i];
    }
    for (const auto& joint : truth.model.joints) {
      if (joint.nq != 1) continue;
      const int i = joint.idx_q;
      if (std::isfinite(lower[i])) {
        EXPECT_GE(r.q_solution[i], lower[i] - 1e-9) << "step " << step;
      }
      if (std::isfinite(upper[i])) {
        EXPECT_LE(r.q_solution[i], upper[i] + 1e-9) << "step " << step;
      }
    }
    truth.update_configuration(r.q_solution);
    const Eigen::Matrix4d pose = truth.get_frame_pose(first_frame).toHomogeneousMatrix();
    EXPECT_LE((r.achieved_pose - pose).cwiseAbs().maxCoeff(), 1e-9) << "step " << step;
    return v;
  }
};

// A stream in closed loop: each step's answer `solve(k)` against the second model (`check`) and,
// where given, every avoided pair against its floor, then `on_step(k, r, before)` (`before`: the
// velocity before the step) while scene.q is still the step's start; q is carried on whatever
// the status. Stops at an answer without a configuration.
template <typename Solve, typename OnStep>
void run_checked_stream(StreamScene& scene, AnswerCheck& check, StreamScene::FloorWatch* floors,
                        int steps, Solve&& solve, OnStep&& on_step) {
  Eigen::VectorXd velocity = Eigen::VectorXd::Zero(scene.robot->nv());
  for (int k = 1; k <= steps; ++k) {
    const PositionIKResult r = solve(k);
    if (r.q_solution.size() != scene.q.size()) {
      ADD_FAILURE() << "step " << k << ": no configuration: " << r.status_message;
      return;
    }
    const Eigen::VectorXd before = velocity;
    velocity = check.motion(scene.q, r, before, scene.frames[0], k);
    if (floors) {
      EXPECT_TRUE(floors->keeps(r.q_solution)) << "step " << k << ": a pair ends below its floor";
    }
    on_step(k, r, before);
    scene.q = r.q_solution;
  }
}

// A step that is no success is honest only where no step within the limits ends nearer its
// targets: asks the search (on `checker`, a copy of the scene) and counts the step in
// `unexplained` where one does, the first such step's text in `first`.
inline void check_no_nearer_end(const StreamScene& checker, const Eigen::VectorXd& q,
                                const Eigen::VectorXd& before, int k, const PositionIKResult& r,
                                int& unexplained, std::string& first) {
  const double nearer = checker.nearer_end(q, before, k);
  if (nearer > 1e-6 && unexplained++ == 0)
    first = "step " + std::to_string(k) + " (a step ends " + std::to_string(nearer) + " nearer): " +
            r.status_message;
}

}  // namespace soravel::test
