// Long chains: building, the tree walks and the support chains must not recurse or copy chains.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "soravel/model.hpp"
#include "support/temporary_files.hpp"
#include "soravel/rigid_body/rigid_body.hpp"

namespace rb = soravel::rigid_body;

namespace {

// A chain of `links` links, 0.01 m apart along z; every `fixed_every`-th joint is fixed (0: none).
// The last link carries a sphere so that the geometry builder walks the whole chain too.
std::string chain(int links, int fixed_every) {
  std::string text = "<robot name=\"chain\">\n";
  for (int i = 0; i < links; ++i) {
    text += "<link name=\"l" + std::to_string(i) + "\">";
    if (i == links - 1) text += "<collision><geometry><sphere radius=\"0.01\"/></geometry></collision>";
    text += "</link>\n";
  }
  for (int i = 1; i < links; ++i) {
    const bool fixed = fixed_every > 0 && i % fixed_every == 0;
    text += "<joint name=\"j" + std::to_string(i) + "\" type=\"" + (fixed ? "fixed" : "revolute") +
            "\"><parent link=\"l" + std::to_string(i - 1) + "\"/><child link=\"l" +
            std::to_string(i) + "\"/><origin xyz=\"0 0 0.01\"/>" +
            (fixed ? "" : "<axis xyz=\"1 0 0\"/><limit lower=\"-1\" upper=\"1\" effort=\"1\" velocity=\"1\"/>") +
            "</joint>\n";
  }
  return text + "</robot>\n";
}

TEST(DeepChain, BuildsAndAnswersWithoutRecursion) {
  struct Case {
    int links;
    int fixed_every;
  };
  for (const Case c : {Case{8000, 0}, Case{8000, 3}}) {
    SCOPED_TRACE(std::to_string(c.links) + " links, fixed every " + std::to_string(c.fixed_every));
    const std::string text = chain(c.links, c.fixed_every);
    const int moving = c.fixed_every == 0 ? c.links - 1 : c.links - 1 - (c.links - 1) / c.fixed_every;
    const rb::Model model = rb::build_model_from_urdf_string(text, false);
    ASSERT_EQ(model.nq, moving);
    ASSERT_EQ(model.nframes, 2 * c.links);
    const rb::JointIndex last = static_cast<rb::JointIndex>(model.njoints - 1);
    const std::vector<rb::JointIndex> support = model.supports[last];
    ASSERT_EQ(support.size(), static_cast<std::size_t>(model.njoints));
    for (std::size_t k = 0; k < support.size(); ++k) EXPECT_EQ(support[k], k);

    const rb::FrameIndex tip = model.find_frame("l" + std::to_string(c.links - 1), rb::BODY);
    ASSERT_LT(tip, model.frames.size());
    rb::Data data(model);
    rb::forward_kinematics(model, data, rb::neutral(model));
    const rb::SE3& pose = rb::frame_placement(model, data, tip);
    EXPECT_NEAR(pose.translation().z(), 0.01 * (c.links - 1), 1e-9);
    // Every joint turns about x at the origin of its link: the tip moves along -y by its height
    // above that joint, for a unit rate of each joint.
    rb::compute_joint_jacobians(model, data);
    Eigen::MatrixXd J(6, model.nv);
    rb::frame_jacobian(model, data, tip, rb::ReferenceFrame::LOCAL_WORLD_ALIGNED, J);
    EXPECT_NEAR(J(1, 0), -(pose.translation().z() - data.oMi[1].translation().z()), 1e-9);
    EXPECT_EQ(J(3, model.nv - 1), 1.0);

    // The robot model walks the chain for its geometry and frame map too; a reduced model keeps
    // one joint.
    const soravel::test::TemporaryFile file("chain", ".urdf", text);
    const std::filesystem::path path = file.path();
    soravel::RobotModel robot(path.string(), false);
    EXPECT_EQ(robot.nq(), moving);
    ASSERT_TRUE(robot.collision_model);
    EXPECT_EQ(robot.collision_model->ngeoms(), 1u);
    EXPECT_NEAR(robot.get_frame_pose("l" + std::to_string(c.links - 1)).translation().z(),
                0.01 * (c.links - 1), 1e-9);
    soravel::RobotModel reduced(path.string(), "j1", false);
    EXPECT_EQ(reduced.nq(), 1);
    EXPECT_NEAR(reduced.get_frame_pose("l" + std::to_string(c.links - 1)).translation().z(),
                0.01 * (c.links - 1), 1e-9);
  }
}

}  // namespace
