// Reduced models: structure, frames, mass, kinematics and dynamics equal the full model's with
// the locked joints held at their reference values.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "rigid_body_dynamics/robots.hpp"

namespace rb = soravel::rigid_body;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using rb::JointIndex;

namespace {

struct Case {
  const char* robot;
  std::vector<const char*> locked;  // joint names
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.robot << " locking";
  for (const char* name : c.locked) *os << " " << name;
}

const soravel::test::TestRobot& robot_of(const std::string& name) {
  for (const soravel::test::TestRobot& r : soravel::test::kTestRobots) {
    if (name == r.name) return r;
  }
  throw std::invalid_argument(name);
}

// Full-model vectors from reduced ones: kept joints' slices from x, locked ones from fill.
VectorXd expand(const rb::Model& full, const rb::Model& reduced, const VectorXd& x,
                const VectorXd& fill, bool velocity) {
  VectorXd out = fill;
  for (int j = 1; j < reduced.njoints; ++j) {
    const rb::JointModel& rj = reduced.joints[j];
    const rb::JointModel& fj = full.joints[full.find_joint(reduced.names[j])];
    if (velocity) {
      out.segment(fj.idx_v, fj.nv) = x.segment(rj.idx_v, rj.nv);
    } else {
      out.segment(fj.idx_q, fj.nq) = x.segment(rj.idx_q, rj.nq);
    }
  }
  return out;
}

// Full velocity indices of the reduced model's dofs, in reduced order.
std::vector<int> kept_dofs(const rb::Model& full, const rb::Model& reduced) {
  std::vector<int> dofs;
  for (int j = 1; j < reduced.njoints; ++j) {
    const rb::JointModel& fj = full.joints[full.find_joint(reduced.names[j])];
    for (int k = 0; k < fj.nv; ++k) dofs.push_back(fj.idx_v + k);
  }
  return dofs;
}

// First moment of mass of the whole model, universe included (invariant under locking).
Eigen::Vector3d first_moment(const rb::Model& model, const rb::Data& data) {
  Eigen::Vector3d h = model.inertias[0].mass() * model.inertias[0].lever();
  for (int j = 1; j < model.njoints; ++j) {
    h += model.inertias[j].mass() * data.oMi[j].act(model.inertias[j].lever());
  }
  return h;
}

class Reduced : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    soravel::test::load_test_robot(robot_of(GetParam().robot), full_);
    for (const char* name : GetParam().locked) {
      ASSERT_TRUE(full_.exists_joint(name)) << name;
      locked_.push_back(full_.find_joint(name));
    }
  }
  rb::Model full_;
  std::vector<JointIndex> locked_;
};

TEST_P(Reduced, StructureFramesMassKinematicsAndDynamicsMatchTheFullModel) {
  rb::RandomGenerator rng(17);
  const VectorXd q_ref = soravel::test::random_q(full_, rng);
  const rb::Model reduced = rb::build_reduced_model(full_, locked_, q_ref);

  // Joints: the kept ones, in order, with their kinds and limits.
  int nq = full_.nq, nv = full_.nv;
  for (JointIndex j : locked_) {
    nq -= full_.joints[j].nq;
    nv -= full_.joints[j].nv;
  }
  ASSERT_EQ(reduced.nq, nq);
  ASSERT_EQ(reduced.nv, nv);
  ASSERT_EQ(reduced.njoints, full_.njoints - static_cast<int>(locked_.size()));
  EXPECT_EQ(reduced.name, full_.name);
  EXPECT_EQ(reduced.gravity, full_.gravity);
  for (int j = 1, r = 1; j < full_.njoints; ++j) {
    if (std::find(locked_.begin(), locked_.end(), JointIndex(j)) != locked_.end()) continue;
    SCOPED_TRACE(full_.names[j]);
    ASSERT_EQ(reduced.names[r], full_.names[j]);
    const rb::JointModel& rj = reduced.joints[r];
    const rb::JointModel& fj = full_.joints[j];
    EXPECT_EQ(rj.kind, fj.kind);
    EXPECT_EQ(rj.axis, fj.axis);
    EXPECT_EQ(reduced.lower_position_limit.segment(rj.idx_q, rj.nq),
              full_.lower_position_limit.segment(fj.idx_q, fj.nq));
    EXPECT_EQ(reduced.upper_position_limit.segment(rj.idx_q, rj.nq),
              full_.upper_position_limit.segment(fj.idx_q, fj.nq));
    EXPECT_EQ(reduced.velocity_limit.segment(rj.idx_v, rj.nv),
              full_.velocity_limit.segment(fj.idx_v, fj.nv));
    EXPECT_EQ(reduced.effort_limit.segment(rj.idx_v, rj.nv),
              full_.effort_limit.segment(fj.idx_v, fj.nv));
    // The parent is the nearest kept ancestor.
    JointIndex a = full_.parents[j];
    while (std::find(locked_.begin(), locked_.end(), a) != locked_.end()) a = full_.parents[a];
    EXPECT_EQ(reduced.names[reduced.parents[r]], full_.names[a]);
    ++r;
  }

  // Frames: same order and names; locked JOINT frames became FIXED_JOINT; parents by name.
  ASSERT_EQ(reduced.nframes, full_.nframes);
  for (int f = 0; f < full_.nframes; ++f) {
    const rb::Frame& ff = full_.frames[f];
    const rb::Frame& rf = reduced.frames[f];
    SCOPED_TRACE(ff.name);
    EXPECT_EQ(rf.name, ff.name);
    const bool locked_joint_frame =
        ff.type == rb::JOINT &&
        std::find(locked_.begin(), locked_.end(), ff.parent_joint) != locked_.end();
    EXPECT_EQ(rf.type, locked_joint_frame ? rb::FIXED_JOINT : ff.type);
    EXPECT_EQ(reduced.frames[rf.parent_frame].name, full_.frames[ff.parent_frame].name);
    EXPECT_EQ(reduced.find_frame(rf.name, rf.type), static_cast<std::size_t>(f));
  }
  EXPECT_NEAR(rb::total_mass(reduced), rb::total_mass(full_), 1e-12 * rb::total_mass(full_));

  rb::Data rdata(reduced), fdata(full_);
  const std::vector<int> dofs = kept_dofs(full_, reduced);
  for (int trial = 0; trial < 3; ++trial) {
    const VectorXd q = soravel::test::random_q(reduced, rng);
    const VectorXd v = soravel::test::random_vector(reduced.nv, rng);
    const VectorXd a = soravel::test::random_vector(reduced.nv, rng);
    const VectorXd zero = VectorXd::Zero(full_.nv);
    const VectorXd qf = expand(full_, reduced, q, q_ref, false);
    const VectorXd vf = expand(full_, reduced, v, zero, true);
    const VectorXd af = expand(full_, reduced, a, zero, true);

    // Every frame is where it is in the full model with the locked joints at q_ref.
    rb::forward_kinematics(reduced, rdata, q);
    rb::forward_kinematics(full_, fdata, qf);
    rb::update_frame_placements(reduced, rdata);
    rb::update_frame_placements(full_, fdata);
    for (int f = 0; f < full_.nframes; ++f) {
      EXPECT_TRUE(rdata.oMf[f].isApprox(fdata.oMf[f], 1e-12)) << full_.frames[f].name;
    }
    EXPECT_LE((first_moment(reduced, rdata) - first_moment(full_, fdata)).norm(), 1e-12);

    // Locking is a constraint: M is the kept block, rnea the kept rows at zero locked motion.
    const MatrixXd M = rb::crba(reduced, rdata, q);
    const MatrixXd Mf = rb::crba(full_, fdata, qf);
    const VectorXd tau = rb::rnea(reduced, rdata, q, v, a);
    const VectorXd tauf = rb::rnea(full_, fdata, qf, vf, af);
    for (std::size_t r = 0; r < dofs.size(); ++r) {
      EXPECT_NEAR(tau(r), tauf(dofs[r]), 1e-11 * (1.0 + tauf.cwiseAbs().maxCoeff()));
      for (std::size_t c = 0; c < dofs.size(); ++c) {
        EXPECT_NEAR(M(r, c), Mf(dofs[r], dofs[c]), 1e-12 * (1.0 + Mf.cwiseAbs().maxCoeff()));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Reduced,
    testing::Values(
        // A mid-chain joint between kept ones, a planar joint carrying a kept floating joint.
        Case{"all_kinds", {"b_cont", "d_planar", "g_px"}},
        // The root free flyer and the leaf carrying welded tools.
        Case{"all_kinds", {"root_joint", "h_runal"}},
        // Two consecutive locked joints; a branch off the base.
        Case{"all_kinds", {"c_prism", "d_planar", "e_float", "z_rz"}},
        Case{"all_kinds", {}},
        Case{"sora_arm7", {"joint2", "joint3", "joint7"}},
        Case{"panda", {"panda_finger_joint1", "panda_finger_joint2"}},
        Case{"panda", {"panda_joint1", "panda_joint4", "panda_joint5"}},
        Case{"anymal_b", {"LF_HAA", "LF_HFE", "RH_KFE"}}),
    [](const testing::TestParamInfo<Case>& info) { return std::to_string(info.index); });

TEST(ReducedArguments, LockListIsASetAndBadInputIsRefused) {
  const rb::Model full = rb::build_model_from_urdf_string(soravel::test::kAllKindsDynamics, true);
  rb::RandomGenerator rng(2);
  const VectorXd q_ref = soravel::test::random_q(full, rng);
  const rb::Model sorted = rb::build_reduced_model(full, {3, 5}, q_ref);
  const rb::Model shuffled = rb::build_reduced_model(full, {5, 3, 5}, q_ref);
  ASSERT_EQ(sorted.njoints, shuffled.njoints);
  for (int j = 0; j < sorted.njoints; ++j) {
    EXPECT_EQ(sorted.names[j], shuffled.names[j]);
    EXPECT_EQ(sorted.joint_placements[j], shuffled.joint_placements[j]);
    EXPECT_EQ(sorted.inertias[j], shuffled.inertias[j]);
  }
  EXPECT_THROW(rb::build_reduced_model(full, {0}, q_ref), std::invalid_argument);
  EXPECT_THROW(rb::build_reduced_model(full, {JointIndex(full.njoints)}, q_ref),
               std::invalid_argument);
  EXPECT_THROW(rb::build_reduced_model(full, {3}, VectorXd::Zero(full.nq - 1)),
               std::invalid_argument);
  // A non-finite reference value matters only for a locked joint.
  VectorXd bad = q_ref;
  const rb::JointModel& j3 = full.joints[3];
  bad(j3.idx_q) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(rb::build_reduced_model(full, {3}, bad), std::invalid_argument);
  EXPECT_NO_THROW(rb::build_reduced_model(full, {5}, bad));
  // Locking every joint leaves a rigid body welded to the world.
  std::vector<JointIndex> all;
  for (int j = 1; j < full.njoints; ++j) all.push_back(j);
  const rb::Model welded = rb::build_reduced_model(full, all, q_ref);
  EXPECT_EQ(welded.njoints, 1);
  EXPECT_EQ(welded.nv, 0);
  EXPECT_NEAR(welded.inertias[0].mass(), rb::total_mass(full), 1e-12);
}

}  // namespace
