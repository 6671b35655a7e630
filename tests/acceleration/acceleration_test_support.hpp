// Robots of the acceleration solver tests.
#pragma once

#include <memory>
#include <string>

#include "soravel/model.hpp"

namespace soravel::test {

// Each call loads the URDF again, so two callers do not share a model.
inline std::shared_ptr<RobotModel> acceleration_arm() {
  return std::make_shared<RobotModel>(std::string(SORAVEL_SOURCE_DIR) +
                                      "/examples/robots/sora_arm7/sora_arm7.urdf");
}

// The path is relative to the test data directory; the separator is added here.
inline std::string acceleration_data(const std::string& file) {
  return std::string(SORAVEL_TEST_DATA_DIR) + "/" + file;
}

}  // namespace soravel::test
