// Pieces the closed-loop benches share: per-cycle timing and the pair exclusions
// they set up their robots with.
#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "soravel/model.hpp"

namespace soravel_bench {

// This thread's processor time: the solve's own cost, whatever else the machine runs.
inline double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// The value at fraction p of the sorted values (nearest rank); 0 for none.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t k = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[k];
}

// Pairs whose geometries hang on one joint or on a joint and its parent, and pairs that lie
// within `clearance` at the start configuration (a base plate on a thigh, two fingers).
inline void exclude_adjacent_pairs(soravel::RobotModel& robot, const Eigen::VectorXd& start, double clearance) {
  const auto& geometry = *robot.collision_model;
  const auto& model = robot.model;
  robot.update_kinematics(start);
  const std::vector<double> distances = robot.compute_collision_distances();
  std::vector<std::pair<std::string, std::string>> adjacent;
  for (std::size_t i = 0; i < geometry.collision_pairs.size(); ++i) {
    const auto& pair = geometry.collision_pairs[i];
    const auto ja = geometry.objects[pair.first].parent_joint;
    const auto jb = geometry.objects[pair.second].parent_joint;
    if (ja == jb || model.parents[ja] == jb || model.parents[jb] == ja || distances[i] < clearance)
      adjacent.emplace_back(geometry.objects[pair.first].name, geometry.objects[pair.second].name);
  }
  robot.apply_collision_exclusions(adjacent);
}

}  // namespace soravel_bench
