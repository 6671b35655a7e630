// Construction paths that used to go wrong: one-name reduced models, xacro under an ignored
// SIGCHLD, URDF files at the file-system root, and geometry errors that sank the whole model.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "model/model_test_support.hpp"
#include "model/package_directory.hpp"
#include "soravel/model.hpp"
#include "support/temporary_files.hpp"

using soravel::RobotModel;
using soravel::test::expect_throw_message;
using soravel::test::kArm;
using soravel::test::kModelData;
namespace fs = std::filesystem;

namespace {

TEST(RobotModelLoadingFaults, OneActuatedNameBuildsTheReducedModel) {
  struct Case {
    const char* what;
    std::function<RobotModel()> make;
    int nq;
    bool floating;
  };
  const std::vector<Case> cases = {
      {"name", [] { return RobotModel(kArm, "joint1"); }, 1, false},
      {"braced name", [] { return RobotModel(kArm, {"joint1"}); }, 1, false},
      {"name, floating", [] { return RobotModel(kArm, "joint3", true); }, 8, true},
      {"braced name, floating", [] { return RobotModel(kArm, {"joint3"}, true); }, 8, true},
      {"two names", [] { return RobotModel(kArm, {"joint1", "joint2"}); }, 2, false},
      {"bool still means a full model", [] { return RobotModel(kArm, true); }, 14, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RobotModel robot = c.make();
    EXPECT_EQ(robot.model.nq, c.nq);
    EXPECT_EQ(robot.is_floating_base, c.floating);
  }
  EXPECT_EQ(RobotModel(kArm, "joint3").get_joint_names(), std::vector<std::string>{"joint3"});
  expect_throw_message<std::runtime_error>([] { RobotModel(kArm, "nope"); },
                                           "Actuated joint 'nope' not found in model.");
  expect_throw_message<std::invalid_argument>(
      [] { RobotModel(kArm, static_cast<const char*>(nullptr)); }, "Actuated joint name is null");
}

// The host of the library ignores SIGCHLD: the system reaps the xacro child, waitpid reports
// ECHILD, and the outcome is read from what the child wrote.
TEST(RobotModelLoadingFaults, XacroWhileTheHostIgnoresChildSignals) {
  const char* p = std::getenv("PATH");
  const std::string saved_path = p ? p : "/usr/bin:/bin";
  const auto previous = std::signal(SIGCHLD, SIG_IGN);
  struct Case {
    const char* folder;
    bool loads;
  };
  const std::string good = kModelData + "mesh_arm.urdf.xacro";
  for (const Case& c : {Case{"xacro_ok", true}, Case{"xacro_fail", false}}) {
    SCOPED_TRACE(c.folder);
    setenv("PATH", (kModelData + c.folder + ":" + saved_path).c_str(), 1);
    if (c.loads) {
      std::unique_ptr<RobotModel> robot;
      EXPECT_NO_THROW(robot = RobotModel::from_xacro(good, false));
      ASSERT_TRUE(robot);
      EXPECT_EQ(robot->model.name, "mesh_arm");
    } else {
      // This stand-in writes part of a document before it fails: the parser refuses it.
      EXPECT_ANY_THROW(RobotModel::from_xacro(good, false));
    }
  }
  // A command that writes nothing and is reaped unseen is a failed expansion.
  const soravel::test::TemporaryDirectory temporary("silent_xacro");
  const fs::path dir = temporary.path();
  temporary.write("xacro", "#!/bin/sh\nexit 2\n");
  fs::permissions(dir / "xacro", fs::perms::owner_all);
  setenv("PATH", (dir.string() + ":" + saved_path).c_str(), 1);
  expect_throw_message<std::runtime_error>([&] { RobotModel::from_xacro(good, false); },
                                           "Failed to process XACRO file: " + good);
  std::signal(SIGCHLD, previous);
  setenv("PATH", saved_path.c_str(), 1);
}

TEST(RobotModelLoadingFaults, PackageDirectoryOfAPath) {
  struct Case {
    std::string path, directory;
  };
  for (const Case& c : std::vector<Case>{{"/robot.urdf", "/"},
                                         {"\\robot.urdf", "\\"},
                                         {"/a/robot.urdf", "/a"},
                                         {"a/b/robot.urdf", "a/b"},
                                         {"a\\robot.urdf", "a"},
                                         {"robot.urdf", "."}}) {
    EXPECT_EQ(soravel::detail::package_directory(c.path), c.directory) << c.path;
  }
  // A mesh of a root-level URDF resolves under "/", not under the working directory.
  const soravel::test::TemporaryDirectory temporary("root_mesh");
  const fs::path dir = temporary.path();
  fs::copy_file(kModelData + "meshes/cube.stl", dir / "cube.stl");
  const std::string relative = dir.relative_path().string() + "/cube.stl";
  EXPECT_EQ(soravel::rigid_body::resolve_mesh_path(relative, "/"), "/" + relative);
  EXPECT_EQ(soravel::rigid_body::resolve_mesh_path("package://" + relative, "/"), "/" + relative);
}

// A two-link robot whose base carries `base_visual` and `base_collision`; the arm link has one
// good sphere of each kind.
std::string two_link_robot(const std::string& base_visual, const std::string& base_collision,
                           const std::string& axis = R"(<axis xyz="0 0 1"/>)") {
  return R"(<robot name="two">
  <material name="grey"><color rgba="0.5 0.5 0.5 1"/></material>
  <link name="base">)" + base_visual + base_collision + R"(</link>
  <link name="arm">
    <inertial><mass value="1"/><inertia ixx="0.1" ixy="0" ixz="0" iyy="0.1" iyz="0" izz="0.1"/></inertial>
    <visual><geometry><sphere radius="0.1"/></geometry></visual>
    <collision><geometry><sphere radius="0.1"/></geometry></collision>
  </link>
  <joint name="j" type="revolute"><parent link="base"/><child link="arm"/>
    <origin xyz="0 0 0.5"/>)" + axis +
         R"(<limit lower="-1" upper="1" effort="1" velocity="1"/></joint>
</robot>
)";
}


// A geometry element that cannot be built fails its own kind only: the kinematic model and the
// other kind load as without it.
TEST(RobotModelLoadingFaults, BadGeometryElementFailsOnlyItsOwnKind) {
  const soravel::test::TemporaryDirectory dir("geometry_faults");
  const auto write_robot = [&](const std::string& name, const std::string& text) {
    return dir.write(name + ".urdf", text);
  };
  const std::vector<std::pair<std::string, std::string>> bad_geometry = {
      {"box without size", "<geometry><box/></geometry>"},
      {"mesh without file name", "<geometry><mesh/></geometry>"},
      {"radius not a number", R"(<geometry><sphere radius="abc"/></geometry>)"},
      {"empty geometry", "<geometry></geometry>"},
      {"mesh file missing", R"(<geometry><mesh filename="no_such_mesh.stl"/></geometry>)"},
  };
  const std::string good_visual =
      R"(<visual><geometry><box size="0.1 0.1 0.1"/></geometry><material name="grey"/></visual>)";
  const std::string good_collision = R"(<collision><geometry><box size="0.1 0.1 0.1"/></geometry></collision>)";
  for (const auto& [what, element] : bad_geometry) {
    for (const bool bad_visual : {false, true}) {
      SCOPED_TRACE(what + (bad_visual ? " in a visual" : " in a collision"));
      const std::string text =
          bad_visual ? two_link_robot("<visual>" + element + "</visual>", good_collision)
                     : two_link_robot(good_visual, "<collision>" + element + "</collision>");
      const std::string path = write_robot("bad", text);
      std::unique_ptr<RobotModel> robot;
      ASSERT_NO_THROW(robot = std::make_unique<RobotModel>(path, false));
      EXPECT_EQ(robot->model.nq, 1);
      EXPECT_EQ(robot->get_joint_names(), std::vector<std::string>{"j"});
      EXPECT_NEAR(robot->get_total_mass(), 1.0, 1e-15);
      const bool visual_present = robot->visual_model && robot->visual_data;
      const bool collision_present = robot->collision_model && robot->collision_data;
      EXPECT_EQ(visual_present, !bad_visual);
      EXPECT_EQ(collision_present, bad_visual);
      if (visual_present) {
        EXPECT_EQ(robot->visual_model->ngeoms(), 2u);
      }
      if (collision_present) {
        EXPECT_EQ(robot->collision_model->ngeoms(), 2u);
        EXPECT_EQ(robot->compute_collision_distances().size(), 1u);
      } else {
        EXPECT_TRUE(robot->compute_collision_distances().empty());
      }
    }
  }
  // A bad robot-level material concerns the visuals alone.
  {
    std::string text = two_link_robot(good_visual, good_collision);
    const std::string color = R"(<color rgba="0.5 0.5 0.5 1"/>)";
    text.replace(text.find(color), color.size(), R"(<color rgba="x"/>)");
    const std::unique_ptr<RobotModel> robot = std::make_unique<RobotModel>(write_robot("material", text), false);
    EXPECT_EQ(robot->model.nq, 1);
    EXPECT_TRUE(robot->collision_model && robot->collision_data);
  }
  // What makes the kinematic model unusable is still refused, geometry errors or not.
  const std::string broken_joint = two_link_robot("<visual><geometry><box/></geometry></visual>",
                                                  good_collision, R"(<axis xyz="0 0 0"/>)");
  EXPECT_THROW(RobotModel(write_robot("joint", broken_joint), false), std::invalid_argument);
}

}  // namespace
