// Panda's self-collision pairs without those that touch at every configuration: neighbouring
// links, the compact wrist (link5 to the fingers), and pairs within `reach` at the neutral and
// eleven random configurations. Shared by the velocity collision lift's closed-loop test and its
// benchmark, so both run the same pair set.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "soravel/model.hpp"

namespace soravel::test {

inline void exclude_panda_touching_pairs(RobotModel& robot, double reach, std::mt19937& rng) {
  const auto [lower, upper] = robot.get_joint_limits();
  const auto names = robot.get_collision_pair_names();
  const auto chain_index = [](const std::string& object) {
    static const std::vector<std::string> chain = {
        "panda_link0", "panda_link1", "panda_link2", "panda_link3", "panda_link4", "panda_link5",
        "panda_link6", "panda_link7", "panda_hand", "panda_leftfinger", "panda_rightfinger"};
    for (std::size_t k = 0; k < chain.size(); ++k)
      if (object.rfind(chain[k] + "_", 0) == 0) return std::min<int>(static_cast<int>(k), 9);
    return -10;
  };
  std::vector<bool> touching(names.size(), true);
  for (int k = 0; k < 12; ++k) {
    Eigen::VectorXd q = robot.neutral_configuration();
    if (k > 0)
      for (int i = 0; i < q.size(); ++i)
        q[i] = std::uniform_real_distribution<double>(lower[i], upper[i])(rng);
    robot.update_kinematics(q);
    const std::vector<double> d = robot.compute_collision_distances();
    for (std::size_t i = 0; i < d.size(); ++i) touching[i] = touching[i] && d[i] <= reach;
  }
  std::vector<std::pair<std::string, std::string>> excluded;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const int a = chain_index(names[i].first), b = chain_index(names[i].second);
    if (touching[i] || std::abs(a - b) <= 1 || (a >= 5 && b >= 5)) excluded.push_back(names[i]);
  }
  robot.apply_collision_exclusions(excluded);
}

}  // namespace soravel::test
