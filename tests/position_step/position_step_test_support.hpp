// Fixtures of the position step tests: the two-slider robot, access to the solver's continuity
// and collision state, and a scripted collision for the braking routines.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kinematics/position_step/position_step_support.hpp"
#include "soravel/kinematics_solver.hpp"
#include "support/solver_access.hpp"

namespace soravel::test {

// Two prismatic sliders (x of sphere a, y of sphere b), limits [-1, 1], velocity limit 1.
inline const std::string kSpheres = std::string(SORAVEL_TEST_DATA_DIR) + "/model/spheres.urdf";

inline Eigen::Matrix4d translation(double x, double y, double z) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
  return T;
}

inline CollisionConstraintRows rows(const Eigen::MatrixXd& C, const Eigen::VectorXd& lower,
                                    const Eigen::VectorXd& upper) {
  CollisionConstraintRows out;
  out.C = C;
  out.lower = lower;
  out.upper = upper;
  return out;
}

// A collision whose margins, distances and rows the test scripts per configuration. It counts
// the margin evaluations.
class ScriptedCollision : public detail::OuterStepCollision {
 public:
  bool is_active = true;
  double minimum = 0.05;
  // Margins and distance at q (a single pair).
  std::function<double(const Eigen::VectorXd&)> distance = [](const Eigen::VectorXd&) { return 1.0; };
  std::function<std::optional<CollisionConstraintRows>(const Eigen::VectorXd&)> row_block =
      [](const Eigen::VectorXd&) { return std::optional<CollisionConstraintRows>(); };
  int evaluations = 0;
  bool report_margins = true;   // false: no pair margins, only the scalar distance
  bool report_distance = true;  // false: no valid scalar distance
  std::shared_ptr<RobotModel> robot;

  bool active() const override { return is_active; }
  double min_distance() const override { return minimum; }
  std::vector<double> margins(const Eigen::VectorXd& q) override {
    ++evaluations;
    last_ = distance(q);
    if (!report_margins) return {};
    return {last_ - minimum};
  }
  std::optional<double> distance_from_current_results() override {
    if (!report_distance) return std::nullopt;
    return last_;
  }
  std::optional<CollisionConstraintRows> rows() override {
    return row_block(robot->get_current_configuration());
  }

 private:
  double last_ = 1.0;
};

}  // namespace soravel::test
