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

}  // namespace soravel::test
