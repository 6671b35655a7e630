// Small value records kept for callers' own configuration; no solver takes or returns them.
#pragma once

#include <cstdint>
#include <vector>

namespace soravel {

struct BasicSolverConfig {
  double epsilon = 1e-6;
  std::uint32_t iteration_limit = 20;
  double regularization = 0.1;
};

struct JointConfiguration {
  std::vector<double> positions;
};

}  // namespace soravel
