// Jacobians, their time variation, centre of mass and centroidal quantities against the reference
// vectors of panda (fixed base) and anymal_b (free base); skipped without the reference folder.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "soravel/rigid_body/rigid_body.hpp"
#include "support/reference.hpp"

namespace rb = soravel::rigid_body;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using rb::ReferenceFrame;
using soravel::test::Json;
using soravel::test::scaled_error;

namespace {

// Bounds the Jacobians, com and Jcom; dJ and the centroidal quantities get the tenfold looser
// kMomentum.
constexpr double kKinematics = 1e-9;
constexpr double kMomentum = 1e-8;  // also dJ

class ReferenceJacobians : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    soravel::test::ReferenceRobot ref = soravel::test::load_reference_robot(GetParam());
    lines_ = std::move(ref.lines);
    const Json& m = lines_[0];
    model_ = rb::build_model_from_urdf(ref.urdf, ref.floating_base);
    // Count and order of the frames must match, since the test body uses the same index f for the
    // model and for the reference arrays. A fatal failure here keeps the body from running on
    // mismatched frames.
    ASSERT_EQ(model_.nframes, m["nframes"].as_int());
    for (int f = 0; f < model_.nframes; ++f) {
      ASSERT_EQ(model_.frames[f].name, m["frames"][f]["name"].as_string());
    }
  }
  std::vector<Json> lines_;
  rb::Model model_;
};

TEST_P(ReferenceJacobians, MatchesTheReference) {
  rb::Data data(model_);
  // Reused for every frame and reference frame below, so each comparison must come before the next
  // call overwrites J.
  MatrixXd J(6, model_.nv);
  for (std::size_t s = 1; s < lines_.size(); ++s) {
    const Json& sample = lines_[s];
    SCOPED_TRACE("sample " + std::to_string(sample["k"].as_int()));
    const VectorXd q = sample["q"].as_vector();
    const VectorXd v = sample["v"].as_vector();
    // Must come before the frame loop: the frame calls take neither q nor v, so they depend on
    // what this leaves in data for the current sample.
    rb::compute_joint_jacobians_time_variation(model_, data, q, v);
    for (int f = 0; f < model_.nframes; ++f) {
      SCOPED_TRACE(model_.frames[f].name);
      rb::frame_jacobian(model_, data, f, ReferenceFrame::WORLD, J);
      EXPECT_LE(scaled_error(J, sample["J_world"][f].as_matrix()), kKinematics);
      rb::frame_jacobian(model_, data, f, ReferenceFrame::LOCAL, J);
      EXPECT_LE(scaled_error(J, sample["J_local"][f].as_matrix()), kKinematics);
      rb::frame_jacobian(model_, data, f, ReferenceFrame::LOCAL_WORLD_ALIGNED, J);
      EXPECT_LE(scaled_error(J, sample["J_lwa"][f].as_matrix()), kKinematics);
      // J now holds the time derivative, hence the looser tolerance.
      rb::frame_jacobian_time_variation(model_, data, f, ReferenceFrame::LOCAL_WORLD_ALIGNED, J);
      EXPECT_LE(scaled_error(J, sample["dJ_lwa"][f].as_matrix()), kMomentum);
    }
    rb::com_jacobian(model_, data, q);
    EXPECT_LE(scaled_error(data.com, sample["com"].as_vector()), kKinematics);
    EXPECT_LE(scaled_error(data.Jcom, sample["Jcom"].as_matrix()), kKinematics);
    // An absolute tolerance, unlike the scaled errors around it.
    EXPECT_NEAR(data.mass, sample["mass"].as_double(), 1e-12);
    rb::centroidal_map(model_, data, q);
    EXPECT_LE(scaled_error(data.Ag, sample["Ag"].as_matrix()), kMomentum);
    rb::centroidal_momentum(model_, data, q, v);
    EXPECT_LE(scaled_error(data.hg, sample["hg"].as_vector()), kMomentum);
    rb::centroidal_map_time_variation(model_, data, q, v);
    EXPECT_LE(scaled_error(data.dAg, sample["dAg"].as_matrix()), kMomentum);
    // The same call also leaves Ag, hg and com in data. Ag is compared with its own reference
    // entry, Ag_dccrba, while hg must match the vector already used after centroidal_momentum.
    EXPECT_LE(scaled_error(data.Ag, sample["Ag_dccrba"].as_matrix()), kMomentum);
    EXPECT_LE(scaled_error(data.hg, sample["hg"].as_vector()), kMomentum);
    // Read only after the centroidal calls, so this checks the com they leave behind, against a
    // separate entry from the one used after com_jacobian.
    EXPECT_LE(scaled_error(data.com, sample["com_after_hg"].as_vector()), kKinematics);
  }
}

INSTANTIATE_TEST_SUITE_P(Robots, ReferenceJacobians, testing::Values("panda.jsonl", "anymal_b.jsonl"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so the text from the first dot is cut: "panda.jsonl" becomes
                           // "panda".
                           const std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
