// Model structure and kinematics against the reference vectors of panda (fixed base) and
// anymal_b (free base).
#include <gtest/gtest.h>

#include <string>

#include "soravel/rigid_body/rigid_body.hpp"
#include "support/reference.hpp"

namespace rb = soravel::rigid_body;
using soravel::test::Json;
using soravel::test::scaled_error;

namespace {

// The two fields come from one JSONL file. Its first line describes the model and the later lines
// each hold one sample, whose expected results are only valid for that model.
struct Reference {
  Json model;
  std::vector<Json> samples;
};

// The early return matters because lines.begin() + 1 is invalid on an empty vector. An empty file
// and a file with nothing but the model line both give empty samples, which SetUp turns into a
// failure.
Reference load(const std::string& file) {
  std::vector<Json> lines = soravel::test::read_jsonl(soravel::test::reference_path(file));
  Reference ref;
  if (lines.empty()) return ref;
  ref.model = lines[0];
  ref.samples.assign(lines.begin() + 1, lines.end());
  return ref;
}

// Quaternions are compared up to sign: both sides get w >= 0.
Eigen::VectorXd canonical_configuration(const rb::Model& model, Eigen::VectorXd q) {
  // Starts at 1 because joint 0 is the universe placeholder, which has no configuration of its
  // own.
  for (std::size_t j = 1; j < model.joints.size(); ++j) {
    const rb::JointModel& jm = model.joints[j];
    // A free flyer occupies seven entries from idx_q: position at 0 to 2, then the quaternion as
    // x, y, z, w at 3 to 6. That is why w is read at +6 while the sign flip covers four entries
    // from +3.
    if (jm.kind == rb::JointKind::FreeFlyer && q(jm.idx_q + 6) < 0.0) {
      q.segment<4>(jm.idx_q + 3) *= -1.0;
    }
  }
  return q;
}

class ReferenceRobot : public testing::TestWithParam<const char*> {
 protected:
  // Runs before each test body, so both tests start from a freshly built model. The assert comes
  // first because a fatal failure here makes gtest skip the body, which would otherwise pass
  // without checking a single sample.
  void SetUp() override {
    ref_ = load(GetParam());
    ASSERT_FALSE(ref_.samples.empty()) << GetParam() << " has no samples";
    const bool free = ref_.model["base"].as_string() == "free";
    model_ = rb::build_model_from_urdf(soravel::test::reference_path(ref_.model["urdf"].as_string()),
                                       free);
  }
  Reference ref_;
  rb::Model model_;
};

TEST_P(ReferenceRobot, StructureMatches) {
  const Json& m = ref_.model;
  EXPECT_EQ(model_.name, m["name"].as_string());
  // These four sizes are asserted, not just expected, because the loops below use them as bounds
  // for indexing the reference arrays.
  ASSERT_EQ(model_.nq, m["nq"].as_int());
  ASSERT_EQ(model_.nv, m["nv"].as_int());
  ASSERT_EQ(model_.njoints, m["njoints"].as_int());
  ASSERT_EQ(model_.nframes, m["nframes"].as_int());
  EXPECT_EQ(model_.gravity, Eigen::VectorXd(m["gravity"].as_vector()));
  EXPECT_EQ(model_.lower_position_limit, m["lower"].as_vector());
  EXPECT_EQ(model_.upper_position_limit, m["upper"].as_vector());
  EXPECT_EQ(model_.velocity_limit, m["velocity_limit"].as_vector());
  EXPECT_EQ(model_.effort_limit, m["effort_limit"].as_vector());

  for (int j = 0; j < model_.njoints; ++j) {
    const Json& rj = m["joints"][j];
    SCOPED_TRACE(rj["name"].as_string());
    EXPECT_EQ(model_.names[j], rj["name"].as_string());
    EXPECT_EQ(model_.parents[j], static_cast<std::size_t>(rj["parent"].as_int()));
    if (j > 0) {  // the file gives the placeholder universe joint its own conventions
      const rb::JointModel& jm = model_.joints[j];
      EXPECT_EQ(rb::short_name(jm.kind), rj["type"].as_string());
      EXPECT_EQ(jm.idx_q, rj["idx_q"].as_int());
      EXPECT_EQ(jm.idx_v, rj["idx_v"].as_int());
      EXPECT_EQ(jm.nq, rj["nq"].as_int());
      EXPECT_EQ(jm.nv, rj["nv"].as_int());
      // A support chain ends with the joint itself and is one longer than its parent's. If the
      // parent's chain has 3 entries, this one must have 4.
      EXPECT_EQ(model_.supports[j].back(), static_cast<std::size_t>(j));
      EXPECT_EQ(model_.supports[j].size(), model_.supports[model_.parents[j]].size() + 1);
    }
    EXPECT_LE(scaled_error(model_.joint_placements[j].toHomogeneousMatrix(),
                           rj["placement"].as_matrix()), 1e-15);
    const rb::Inertia& Y = model_.inertias[j];
    EXPECT_NEAR(Y.mass(), rj["mass"].as_double(), 1e-14);
    EXPECT_LE(scaled_error(Y.lever(), rj["com"].as_vector()), 2e-15);
    EXPECT_LE(scaled_error(Y.inertia(), rj["inertia_at_com"].as_matrix()), 2e-15);
  }
  for (int f = 0; f < model_.nframes; ++f) {
    const Json& rf = m["frames"][f];
    const rb::Frame& frame = model_.frames[f];
    SCOPED_TRACE(rf["name"].as_string());
    EXPECT_EQ(frame.name, rf["name"].as_string());
    EXPECT_EQ(rb::frame_type_name(frame.type), rf["type"].as_string());
    EXPECT_EQ(frame.parent_joint, static_cast<std::size_t>(rf["parentJoint"].as_int()));
    EXPECT_EQ(frame.parent_frame, static_cast<std::size_t>(rf["parentFrame"].as_int()));
    EXPECT_LE(scaled_error(frame.placement.toHomogeneousMatrix(), rf["placement"].as_matrix()),
              1e-15);
    EXPECT_NEAR(frame.inertia.mass(), rf["mass"].as_double(), 1e-15);
    // Looking up by name and type has to lead back to the same index, so two frames sharing both
    // would fail here.
    EXPECT_EQ(model_.find_frame(frame.name, frame.type), static_cast<std::size_t>(f));
  }
}

TEST_P(ReferenceRobot, KinematicsAndConfigurationSpaceMatch) {
  // One Data serves all the samples, so a result left over from an earlier sample would show up as
  // a mismatch.
  rb::Data data(model_);
  for (const Json& s : ref_.samples) {
    SCOPED_TRACE(testing::Message() << "sample " << s["k"].as_int());
    const Eigen::VectorXd q = s["q"].as_vector();
    const Eigen::VectorXd v = s["v"].as_vector();
    const Eigen::VectorXd a = s["a"].as_vector();
    rb::forward_kinematics(model_, data, q, v, a);
    // Must follow forward_kinematics: it is given no configuration and can only work from what
    // that call left in data.
    rb::update_frame_placements(model_, data);
    for (int j = 0; j < model_.njoints; ++j) {
      EXPECT_LE(scaled_error(data.oMi[j].toHomogeneousMatrix(), s["oMi"][j].as_matrix()), 1e-9)
          << model_.names[j];
    }
    for (int f = 0; f < model_.nframes; ++f) {
      const Json& rf = s["oMf"][f];
      EXPECT_LE(scaled_error(data.oMf[f].toHomogeneousMatrix(), rf.as_matrix()), 1e-9)
          << model_.frames[f].name;
    }
    // Velocities and bias accelerations against the reference Jacobians of the JOINT frames:
    // ov = J_world v, and the classical acceleration of the joint origin = J_lwa a + dJ_lwa v.
    for (int j = 1; j < model_.njoints; ++j) {
      // The reference Jacobians are indexed by frame, not by joint, so the joint index is first
      // turned into the index of its JOINT frame.
      const std::size_t f = model_.find_frame(model_.names[j], rb::JOINT);
      const Eigen::MatrixXd J_world = s["J_world"][f].as_matrix();
      const Eigen::MatrixXd J_lwa = s["J_lwa"][f].as_matrix();
      const Eigen::MatrixXd dJ_lwa = s["dJ_lwa"][f].as_matrix();
      EXPECT_LE(scaled_error(data.ov[j], J_world * v), 1e-9) << model_.names[j];
      const rb::Matrix3d& R = data.oMi[j].rotation();
      rb::Vector6d classical;
      // data.v and data.a are in the joint's own axes, linear part first. Adding w x v turns the
      // spatial linear acceleration into that of the moving origin, and R then brings it to world
      // axes. With w = (0, 0, 1) and v = (1, 0, 0) the added term is (0, 1, 0).
      classical.head<3>() =
          R * (data.a[j].head<3>() + data.v[j].tail<3>().cross(data.v[j].head<3>()));
      // The angular part needs no such correction, just the change of axes.
      classical.tail<3>() = R * data.a[j].tail<3>();
      EXPECT_LE(scaled_error(classical, J_lwa * a + dJ_lwa * v), 1e-8) << model_.names[j];
    }
    const Eigen::VectorXd q1 = s["q1"].as_vector();
    EXPECT_LE(scaled_error(canonical_configuration(model_, rb::integrate(model_, q, v)),
                           canonical_configuration(model_, s["integrate_q_v"].as_vector())),
              1e-9);
    // The result is a tangent vector, not a configuration, so the quaternion sign step does not
    // apply.
    EXPECT_LE(scaled_error(rb::difference(model_, q, q1), s["difference_q_q1"].as_vector()), 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(Robots, ReferenceRobot, testing::Values("panda.jsonl", "anymal_b.jsonl"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // Cuts at the first dot, giving "panda" and "anymal_b", because gtest
                           // does not accept a dot in a test name.
                           return std::string(info.param).substr(0, std::string(info.param).find('.'));
                         });

}  // namespace
