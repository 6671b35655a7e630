// Robots and finite-difference helpers for the task tests.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <memory>
#include <stdexcept>
#include <string>

#include "soravel/model.hpp"
#include "soravel/tasks.hpp"

namespace soravel::test {

// The bundled 7-DoF arm (frames "link4", "tool", ...).
std::shared_ptr<RobotModel> load_arm(bool floating_base = false);
// Two short arms on a turning torso (tests/data/tasks/two_arm_mixed.urdf): revolute
// "torso_yaw", prismatic "l_slide", revolute "l_wrist", continuous "r_spin", revolute
// "r_elbow"; tool frames "l_tcp" and "r_tcp".
std::shared_ptr<RobotModel> load_two_arm(bool floating_base = false);
// The quadruped of the reference folder (floating base); throws when its URDF is missing.
std::shared_ptr<RobotModel> load_anymal();

// neutral (+) a reproducible tangent with entries in [-scale, scale].
Eigen::VectorXd sample_configuration(const RobotModel& model, unsigned seed, double scale = 0.6);

// Central differences of task.getError() along q (+) h e_k, k = 0 .. nv - 1, at q (the model's
// state is left at q, the task updated there).
Eigen::MatrixXd error_derivative(Task& task, RobotModel& model, const Eigen::VectorXd& q,
                                 double h = 1e-6);

// Sets the state to q and updates the task.
void set_state(Task& task, RobotModel& model, const Eigen::VectorXd& q);

// Runs call and expects an exception of type E with exactly this message.
template <typename E, typename Call>
void expect_throw_message(Call call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other exception: " << e.what() << ", expected: " << message;
  }
}

template <typename Call>
void expect_invalid_argument(Call call, const std::string& message) {
  expect_throw_message<std::invalid_argument>(call, message);
}

// Largest entry of |a - b|.
double max_abs_difference(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b);

}  // namespace soravel::test
