// Robots and random states shared by the dynamics and reduced-model tests.
#pragma once

#include <fstream>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>

#include "soravel/rigid_body/rigid_body.hpp"
#include "support/reference.hpp"

namespace soravel::test {

// Every joint kind (oblique axes, a nested floating joint, a planar joint), rpy origins, a
// branch, welded links; every link has a mass, an offset CoM and a rotated inertia.
inline const char* const kAllKindsDynamics = R"(<?xml version="1.0"?>
<robot name="all_kinds_dynamics">
  <link name="base"><inertial><origin xyz="0.05 -0.02 0.03" rpy="0.1 0.2 0.3"/><mass value="3"/>
    <inertia ixx="0.09" ixy="0.01" ixz="0" iyy="0.08" iyz="-0.01" izz="0.07"/></inertial></link>
  <link name="l1"><inertial><origin xyz="0 0.1 0.02" rpy="0.4 0 0"/><mass value="1.2"/>
    <inertia ixx="0.02" ixy="0" ixz="0.003" iyy="0.015" iyz="0" izz="0.01"/></inertial></link>
  <link name="l2"><inertial><origin xyz="0.1 0 0" rpy="0 0.3 0"/><mass value="0.9"/>
    <inertia ixx="0.01" ixy="0.001" ixz="0" iyy="0.012" iyz="0" izz="0.008"/></inertial></link>
  <link name="l3"><inertial><origin xyz="0 0 0.05" rpy="0 0 0.5"/><mass value="0.7"/>
    <inertia ixx="0.005" ixy="0" ixz="0" iyy="0.006" iyz="0.001" izz="0.004"/></inertial></link>
  <link name="l4"><inertial><origin xyz="0.02 0.03 0" rpy="0.2 0.1 0"/><mass value="0.6"/>
    <inertia ixx="0.004" ixy="0" ixz="0" iyy="0.005" iyz="0" izz="0.003"/></inertial></link>
  <link name="l5"><inertial><origin xyz="0 0 0.04" rpy="0 0 0"/><mass value="0.5"/>
    <inertia ixx="0.003" ixy="0.0005" ixz="0" iyy="0.003" iyz="0" izz="0.002"/></inertial></link>
  <link name="l6"><inertial><origin xyz="0.03 0 0.1" rpy="0.3 0.3 0"/><mass value="0.8"/>
    <inertia ixx="0.006" ixy="0" ixz="0" iyy="0.007" iyz="0" izz="0.002"/></inertial></link>
  <link name="l7"><inertial><origin xyz="0 0.02 0" rpy="0 0 0"/><mass value="0.4"/>
    <inertia ixx="0.002" ixy="0" ixz="0" iyy="0.002" iyz="0" izz="0.001"/></inertial></link>
  <link name="l8"><inertial><origin xyz="0 0 0.06" rpy="0 0.2 0"/><mass value="0.3"/>
    <inertia ixx="0.001" ixy="0" ixz="0.0002" iyy="0.0012" iyz="0" izz="0.0008"/></inertial></link>
  <link name="b1"><inertial><origin xyz="0.1 0 0" rpy="0 0 0"/><mass value="1.1"/>
    <inertia ixx="0.01" ixy="0" ixz="0" iyy="0.02" iyz="0" izz="0.02"/></inertial></link>
  <link name="tip"><inertial><origin xyz="0 0 0.02" rpy="0 0 0"/><mass value="0.2"/>
    <inertia ixx="0.0005" ixy="0" ixz="0" iyy="0.0005" iyz="0" izz="0.0003"/></inertial></link>
  <link name="tip2"><inertial><origin xyz="0.01 0 0" rpy="0 0 0"/><mass value="0.1"/>
    <inertia ixx="0.0002" ixy="0" ixz="0" iyy="0.0002" iyz="0" izz="0.0001"/></inertial></link>
  <joint name="a_rx" type="revolute"><parent link="base"/><child link="l1"/>
    <origin xyz="0.1 0.2 0.3" rpy="0.3 -0.2 0.5"/><axis xyz="1 0 0"/>
    <limit lower="-2" upper="2" effort="1" velocity="1"/></joint>
  <joint name="b_cont" type="continuous"><parent link="l1"/><child link="l2"/>
    <origin xyz="0 0.3 0.1" rpy="-0.4 0.1 0.2"/><axis xyz="0.3 -0.5 0.8"/></joint>
  <joint name="c_prism" type="prismatic"><parent link="l2"/><child link="l3"/>
    <origin xyz="0.2 0 0" rpy="0 0.7 0"/><axis xyz="1 1 0"/>
    <limit lower="-0.5" upper="0.5" effort="1" velocity="1"/></joint>
  <joint name="d_planar" type="planar"><parent link="l3"/><child link="l4"/>
    <origin xyz="0 0 0.2" rpy="0.2 0.3 0.4"/></joint>
  <joint name="e_float" type="floating"><parent link="l4"/><child link="l5"/>
    <origin xyz="0.1 -0.1 0.1" rpy="0 0 1"/></joint>
  <joint name="f_ruby" type="continuous"><parent link="l5"/><child link="l6"/>
    <origin xyz="0 0 0.25" rpy="0.5 0 0"/><axis xyz="0 1 0"/></joint>
  <joint name="g_px" type="prismatic"><parent link="l6"/><child link="l7"/>
    <origin xyz="0.05 0 0" rpy="0 0 0"/><axis xyz="1 0 0"/>
    <limit lower="0" upper="0.3" effort="1" velocity="1"/></joint>
  <joint name="h_runal" type="revolute"><parent link="l7"/><child link="l8"/>
    <origin xyz="0 0.1 0" rpy="0 0 0"/><axis xyz="0 -1 0"/>
    <limit lower="-1" upper="1" effort="1" velocity="1"/></joint>
  <joint name="i_tool" type="fixed"><parent link="l8"/><child link="tip"/>
    <origin xyz="0 0 0.1" rpy="0.1 0.2 0.3"/></joint>
  <joint name="j_tool2" type="fixed"><parent link="tip"/><child link="tip2"/>
    <origin xyz="0.02 0 0.03" rpy="0 0.4 0"/></joint>
  <joint name="z_rz" type="revolute"><parent link="base"/><child link="b1"/>
    <origin xyz="-0.2 0 0" rpy="0 0 0"/><axis xyz="0 0 1"/>
    <limit lower="-3" upper="3" effort="1" velocity="1"/></joint>
</robot>)";

// A robot the suites run on. The name picks the URDF in load_test_robot and also becomes the
// suffix of the parameterized test names, so it has to be unique in kTestRobots and made of
// letters, digits and underscores. It is a plain pointer that owns nothing, which suits the string
// literals used here.
struct TestRobot {
  const char* name;
  // Passed on to the URDF builder, and read by the dynamics tests to pick the robots that have a
  // base wrench.
  bool floating_base;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TestRobot. Without it a failing parameter would be printed as raw bytes, the pointer value
// included.
inline void PrintTo(const TestRobot& robot, std::ostream* os) { *os << robot.name; }

// The fixture above, the bundled arm, and the two reference robots.
inline const TestRobot kTestRobots[] = {
    {"all_kinds", true}, {"sora_arm7", false}, {"panda", false}, {"anymal_b", true}};

// The bundled arm is looked up in the source tree through the SORAVEL_SOURCE_DIR macro, any other
// name among the reference robots. "all_kinds" has no file, so load_test_robot handles it before
// it gets here.
inline std::string robot_urdf_path(const std::string& name) {
  if (name == "sora_arm7") {
    return std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf";
  }
  return reference_robot_urdf(name);
}

// Throws when the robot's URDF is missing.
inline void load_test_robot(const TestRobot& robot, rigid_body::Model& model) {
  // The std::string makes this a comparison of characters; two const char* would be compared as
  // addresses.
  if (std::string(robot.name) == "all_kinds") {
    model = rigid_body::build_model_from_urdf_string(kAllKindsDynamics, robot.floating_base);
    return;
  }
  const std::string path = robot_urdf_path(robot.name);
  // The stream is a temporary, opened just to see whether the file can be read and closed again at
  // the end of the condition. The exception carries the full path, so a missing reference robot is
  // told apart from a parse error.
  if (!std::ifstream(path)) throw std::runtime_error("test robot missing: " + path);
  model = rigid_body::build_model_from_urdf(path, robot.floating_base);
}

// A configuration within the limits, free-flyer and planar translations within [-1, 1].
inline Eigen::VectorXd random_q(const rigid_body::Model& model, rigid_body::RandomGenerator& rng) {
  // Limits beyond 1 in size, infinite ones included, are pulled in to -1 and 1, and tighter ones
  // stay: a_rx goes from [-2, 2] to [-1, 1], g_px keeps [0, 0.3]. Each position interval has to
  // meet [-1, 1], since one like [1.5, 2] would turn into a lower bound of 1.5 and an upper bound
  // of 1.
  const Eigen::VectorXd lower = model.lower_position_limit.cwiseMax(-1.0);
  const Eigen::VectorXd upper = model.upper_position_limit.cwiseMin(1.0);
  return rigid_body::random_configuration(model, lower, upper, rng);
}

// Entries are uniform in [-1, 1), drawn in index order from the caller's generator. The generator
// advances with each draw, so adding or reordering calls in a test changes the random states that
// follow, even with the same seed. For n = 0 the result is empty and nothing is drawn.
inline Eigen::VectorXd random_vector(int n, rigid_body::RandomGenerator& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Eigen::VectorXd x(n);
  for (int i = 0; i < n; ++i) x(i) = u(rng);
  return x;
}

}  // namespace soravel::test
