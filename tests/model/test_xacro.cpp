// RobotModel::from_xacro with stand-in xacro commands put on this test process's PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <unistd.h>

#include "model/model_test_support.hpp"
#include "model/xacro.hpp"
#include "soravel/model.hpp"
#include "support/temporary_files.hpp"

using soravel::RobotModel;
using soravel::test::expect_throw_message;
using soravel::test::kModelData;
namespace fs = std::filesystem;

namespace {

// Runs RobotModel::from_xacro against small replacement commands found through PATH. The fixture
// saves PATH and the set of matching temporary files in SetUp; each test picks a command folder
// with use(), and TearDown restores PATH and requires the same set of files again. So every test,
// including those where loading fails, also checks that the expanded file is removed.
std::set<std::string> temporary_files() {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator("/tmp")) {
    const std::string name = entry.path().filename().string();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (name.rfind("soravel_temp_", 0) == 0) out.insert(name);
  }
  return out;
}

// Puts one stand-in folder first on PATH for the test's duration.
class Xacro : public testing::Test {
 protected:
  void use(const std::string& folder) {
    // Builds on the saved PATH and not the current one, so a second call replaces the earlier
    // folder instead of stacking on it.
    const std::string path = folder + ":" + saved_path_;
    setenv("PATH", path.c_str(), 1);
  }
  void SetUp() override {
    const char* p = std::getenv("PATH");
    // Copied into a string because a later setenv may invalidate the pointer from getenv. If PATH
    // was unset, the fallback is used, and it is also what TearDown puts back.
    saved_path_ = p ? p : "/usr/bin:/bin";
    before_ = temporary_files();
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    EXPECT_EQ(temporary_files(), before_) << "a temporary file was left behind";
  }
  std::string saved_path_;
  std::set<std::string> before_;
};

TEST_F(Xacro, ExpandsLoadsAndResolvesMeshesNextToTheXacroFile) {
  use(kModelData + "xacro_ok");
  const std::string path = kModelData + "mesh_arm.urdf.xacro";
  std::unique_ptr<RobotModel> robot = RobotModel::from_xacro(path, true);
  ASSERT_TRUE(robot);
  EXPECT_TRUE(robot->is_floating_base);
  EXPECT_EQ(robot->model.name, "mesh_arm");
  // Seven entries for the free-flyer root plus one for the arm's joint.
  EXPECT_EQ(robot->model.nq, 8);
  // The model was loaded from the temporary file, which is gone now.
  const std::string prefix = "/tmp/soravel_temp_", suffix = ".urdf";
  const std::string& tmp = robot->urdf_path;
  // Guards the substr calls below. The prefix has 18 characters and the suffix 5, so a size above
  // 23 leaves at least one digit and keeps the length subtraction from wrapping around.
  ASSERT_GT(tmp.size(), prefix.size() + suffix.size());
  EXPECT_EQ(tmp.substr(0, prefix.size()), prefix);
  EXPECT_EQ(tmp.substr(tmp.size() - suffix.size()), suffix);
  const std::string digits = tmp.substr(prefix.size(), tmp.size() - prefix.size() - suffix.size());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
  EXPECT_FALSE(fs::exists(tmp));
  // Meshes come from the xacro file's folder, not from /tmp.
  ASSERT_TRUE(robot->collision_model);
  ASSERT_TRUE(robot->visual_model);
  EXPECT_EQ(robot->collision_model->objects[0].mesh_path, kModelData + "meshes/cube.stl");
}

TEST_F(Xacro, PathThatLooksLikeAnOptionIsPassedAsAFile) {
  use(kModelData + "xacro_ok");
  // Only a path that itself begins with a dash gets "./" in front, since a command would read it
  // as an option. A dash after a folder, as in "/a/-b.xacro", needs no change.
  EXPECT_EQ(soravel::detail::xacro_path_argument("-robot.xacro"), "./-robot.xacro");
  EXPECT_EQ(soravel::detail::xacro_path_argument("robot.xacro"), "robot.xacro");
  EXPECT_EQ(soravel::detail::xacro_path_argument("/a/-b.xacro"), "/a/-b.xacro");

  const soravel::test::TemporaryDirectory temporary("xacro_dash");
  const fs::path dir = temporary.path();
  fs::create_directories(dir / "meshes");
  fs::copy_file(kModelData + "mesh_arm.urdf.xacro", dir / "-arm.xacro");
  fs::copy_file(kModelData + "meshes/cube.stl", dir / "meshes" / "cube.stl");
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  std::unique_ptr<RobotModel> robot;
  // The working directory belongs to the whole process. Catching an exception here lets the next
  // line restore it before an assertion can leave the test.
  EXPECT_NO_THROW(robot = RobotModel::from_xacro("-arm.xacro", false));
  ASSERT_EQ(chdir(previous), 0);
  ASSERT_TRUE(robot);
  // A bare file name: meshes resolve in the working directory of the call.
  ASSERT_TRUE(robot->collision_model);
  EXPECT_EQ(robot->collision_model->objects[0].mesh_path, "./meshes/cube.stl");
}

TEST_F(Xacro, FailureTable) {
  const std::string good = kModelData + "mesh_arm.urdf.xacro";
  use(kModelData + "xacro_ok");
  expect_throw_message<std::runtime_error>([] { RobotModel::from_xacro("/nonexistent/r.xacro", false); },
                                           "XACRO file not found: /nonexistent/r.xacro");
  // The expanded file is not a URDF: the loader's exception passes on.
  EXPECT_THROW(RobotModel::from_xacro(kModelData + "garbage.xacro", false), std::invalid_argument);

  use(kModelData + "xacro_fail");
  // Uses the file that loads in the first test, so the failure can only come from the command.
  expect_throw_message<std::runtime_error>([&] { RobotModel::from_xacro(good, false); },
                                           "Failed to process XACRO file: " + good);

  // No xacro command at all: the message says so.
  setenv("PATH", (kModelData + "meshes").c_str(), 1);
  expect_throw_message<std::runtime_error>(
      [&] { RobotModel::from_xacro(good, false); },
      "Failed to process XACRO file: " + good +
          " (the xacro command is not on the search path: install xacro, or expand the file to a "
          "URDF and load that)");
}

}  // namespace
