// Fixture paths and small helpers of the robot model tests.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

#include "soravel/model.hpp"

namespace soravel::test {

inline const std::string kModelData = std::string(SORAVEL_TEST_DATA_DIR) + "/model/";
inline const std::string kArm =
    std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf";

// A floating arm (kArm with a free-flyer base) in a generic state.
struct ArmState {
  Eigen::VectorXd q, v;
  explicit ArmState(const RobotModel& robot) {
    q = robot.neutral_configuration();
    q.head<3>() << 0.2, -0.1, 0.4;
    q.segment<4>(3) = Eigen::Vector4d(0.2, -0.1, 0.3, 0.9).normalized();
    q.tail(7) << 0.3, -0.7, 0.5, 1.1, -0.4, 0.8, 0.2;
    v = Eigen::VectorXd::LinSpaced(robot.model.nv, -0.9, 1.1);
  }
};

// Runs f and checks that it throws exactly E with exactly this message.
template <typename E>
void expect_throw_message(const std::function<void()>& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no exception; expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
    EXPECT_EQ(typeid(e), typeid(E)) << "exception of a derived type";
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type: " << typeid(e).name() << ": " << e.what();
  }
}

}  // namespace soravel::test
