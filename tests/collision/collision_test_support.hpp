// Fixtures of the collision tests: robots with collision geometry and access to the solver's
// collision internals.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "soravel/kinematics_solver.hpp"
#include "support/solver_access.hpp"
#include "support/temporary_files.hpp"
#include "soravel/rigid_body/geometry.hpp"

namespace soravel::test {

// Three spheres of radius 0.1 (base_0 at the origin, a_0 at x = 0.5 + q_a, b_0 at
// y = 0.3 + q_b); pairs (base, a) 0.3, (base, b) 0.1 and (a, b) at q = 0.
inline const std::string kSpheres = std::string(SORAVEL_TEST_DATA_DIR) + "/model/spheres.urdf";

inline std::shared_ptr<RobotModel> make_spheres(double qa = 0.0, double qb = 0.0) {
  auto robot = std::make_shared<RobotModel>(kSpheres);
  robot->update_configuration(Eigen::Vector2d(qa, qb));
  return robot;
}

// Index of the pair of two geometry objects (either order).
inline std::uint64_t pair_index(const RobotModel& robot, const std::string& a, const std::string& b) {
  const auto& g = *robot.collision_model;
  return g.find_collision_pair(rigid_body::CollisionPair(g.find_object(a), g.find_object(b)));
}

// A chain of `count` small spheres on prismatic joints along x, 5 cm apart, loaded from a
// temporary URDF of its own: count * (count - 1) / 2 pairs of cheap exact queries.
inline std::shared_ptr<RobotModel> make_sphere_row(int count) {
  std::ostringstream urdf;
  urdf << "<?xml version=\"1.0\"?>\n<robot name=\"row\">\n";
  const auto link = [&](const std::string& name) {
    urdf << "<link name=\"" << name << "\"><inertial><mass value=\"0.1\"/><inertia ixx=\"0.001\" "
         << "ixy=\"0\" ixz=\"0\" iyy=\"0.001\" iyz=\"0\" izz=\"0.001\"/></inertial><collision>"
         << "<geometry><sphere radius=\"0.01\"/></geometry></collision></link>\n";
  };
  link("l0");
  for (int k = 1; k < count; ++k) {
    link("l" + std::to_string(k));
    urdf << "<joint name=\"j" << k << "\" type=\"prismatic\"><parent link=\"l0\"/><child link=\"l"
         << k << "\"/><origin xyz=\"" << 0.05 * k << " 0 0\"/><axis xyz=\"1 0 0\"/>"
         << "<limit lower=\"-1\" upper=\"1\" velocity=\"1\" effort=\"1\"/></joint>\n";
  }
  urdf << "</robot>\n";
  const TemporaryFile file("sphere_row", ".urdf", urdf.str());
  return std::make_shared<RobotModel>(file.path());
}

// Pairs whose geometries hang on one joint or on a joint and its parent.
inline void exclude_adjacent_pairs(RobotModel& robot) {
  const auto& geometry = *robot.collision_model;
  std::vector<std::pair<std::string, std::string>> adjacent;
  for (const auto& pair : geometry.collision_pairs) {
    const auto ja = geometry.objects[pair.first].parent_joint;
    const auto jb = geometry.objects[pair.second].parent_joint;
    if (ja == jb || robot.model.parents[ja] == jb || robot.model.parents[jb] == ja)
      adjacent.emplace_back(geometry.objects[pair.first].name, geometry.objects[pair.second].name);
  }
  robot.apply_collision_exclusions(adjacent);
}

}  // namespace soravel::test
