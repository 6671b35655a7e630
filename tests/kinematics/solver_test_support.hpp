// Fixtures of the kinematics solver tests: a robot path, a scripted task and access to the
// solver's internal state.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "model/model_test_support.hpp"  // kArm, expect_throw_message
#include "soravel/kinematics_solver.hpp"
#include "support/solver_access.hpp"

namespace soravel::test {

inline const std::string kWheelBase =
    std::string(SORAVEL_TEST_DATA_DIR) + "/kinematics/wheel_base.urdf";

inline std::shared_ptr<RobotModel> make_arm() { return std::make_shared<RobotModel>(kArm); }

// A task that answers with a fixed goal and Jacobian.
class ScriptedTask : public Task {
 public:
  ScriptedTask(const std::string& name, int priority, Eigen::VectorXd goal, Eigen::MatrixXd jacobian,
               TaskSolveMode mode = TaskSolveMode::SCALE, bool fallback = false, bool gradient = false)
      : Task(name, priority, 1.0), goal_(std::move(goal)), jacobian_(std::move(jacobian)),
        gradient_(gradient), dimension_(static_cast<int>(goal_.size())) {
    solve_mode = mode;
    allow_min_error_fallback = fallback;
  }
  void update(const RobotModel&) override {}
  Eigen::VectorXd getError() const override { return goal_; }
  Eigen::MatrixXd getJacobian() const override { return jacobian_; }
  int getDimension() const override { return dimension_; }
  TaskType getType() const override { return TaskType::POSTURE; }
  bool isGradientObjective() const override { return gradient_; }
  void set_dimension(int dimension) { dimension_ = dimension; }

 private:
  Eigen::VectorXd goal_;
  Eigen::MatrixXd jacobian_;
  bool gradient_;
  int dimension_;
};

}  // namespace soravel::test
