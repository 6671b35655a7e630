// Forward kinematics (finite differences, allocation) and configuration-space operations on a
// fixture robot with every joint kind.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

#include "soravel/rigid_body/rigid_body.hpp"

namespace rb = soravel::rigid_body;
using rb::SE3;
using rb::Vector3d;
using rb::Vector6d;
using Eigen::VectorXd;

// The replacement pair below is malloc/free on both sides; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts heap allocations while armed (for the no-allocation check below).
namespace {
// Off by default, so allocations by the test framework and by other tests are not counted.
std::atomic<bool> g_count_allocations{false};
// Disarming does not clear the count, so a test has to reset it before arming and can read it
// afterwards.
std::atomic<long> g_allocations{0};
}  // namespace

// Replaces the global operator for the whole test program. The default new[] forwards here, so
// arrays allocated that way are counted as well.
void* operator new(std::size_t size) {
  // Relaxed order is enough, as the flag guards no other data.
  if (g_count_allocations.load(std::memory_order_relaxed)) ++g_allocations;
  // malloc(0) may return null, which would be mistaken for exhausted memory; asking for one byte
  // avoids that.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr double kPi = 3.14159265358979323846;

// Every joint kind, oblique axes, rpy origins, a branch; on a free-flyer root.
const char* const kAllKinds = R"(<?xml version="1.0"?>
<robot name="all_kinds">
  <link name="base"><inertial><mass value="3"/><inertia ixx="1" ixy="0" ixz="0" iyy="1" iyz="0" izz="1"/></inertial></link>
  <link name="l1"/><link name="l2"/><link name="l3"/><link name="l4"/><link name="l5"/>
  <link name="l6"/><link name="l7"/><link name="l8"/><link name="b1"/><link name="tip"/>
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
  <joint name="z_rz" type="revolute"><parent link="base"/><child link="b1"/>
    <origin xyz="-0.2 0 0" rpy="0 0 0"/><axis xyz="0 0 1"/>
    <limit lower="-3" upper="3" effort="1" velocity="1"/></joint>
</robot>)";

// Builds the model afresh for each test. Tests address joints by number: 0 is the fixed universe,
// 1 the free-flyer root, 5 the planar joint, 6 the floating one, 7 the continuous f_ruby and 10
// the branch z_rz. Adding or reordering joints in the URDF would shift these.
class AllKinds : public testing::Test {
 protected:
  void SetUp() override {
    model_ = rb::build_model_from_urdf_string(kAllKinds, true);
    // Clamps the limits to at most [-2, 2], which makes infinite bounds finite so that
    // random_configuration can draw from them. z_rz narrows from 3 to 2, while g_px keeps 0 to
    // 0.3.
    lower_ = model_.lower_position_limit.cwiseMax(-2.0);
    upper_ = model_.upper_position_limit.cwiseMin(2.0);
  }
  VectorXd random_q(rb::RandomGenerator& rng) const {
    return rb::random_configuration(model_, lower_, upper_, rng);
  }
  // Draws each component independently from [-scale, scale). The generator advances with each
  // draw, so changing the order of calls in a test changes its data.
  VectorXd random_v(rb::RandomGenerator& rng, double scale = 1.0) const {
    std::uniform_real_distribution<double> u(-scale, scale);
    VectorXd v(model_.nv);
    for (int i = 0; i < model_.nv; ++i) v(i) = u(rng);
    return v;
  }
  rb::Model model_;
  VectorXd lower_, upper_;
};

TEST_F(AllKinds, KindsAndSizes) {
  using K = rb::JointKind;
  // Listed from joint 1 on, hence kinds[j - 1] below. The axis decides the kind: f_ruby about +y
  // is RUBY, while h_runal about -y counts as RevoluteUnaligned.
  const std::vector<K> kinds = {K::FreeFlyer, K::RX,        K::RevoluteUnboundedUnaligned,
                                K::PrismaticUnaligned, K::Planar, K::FreeFlyer,
                                K::RUBY,      K::PX,        K::RevoluteUnaligned, K::RZ};
  // Ten moving joints, the free-flyer root among them, plus joint 0. The fixed i_tool adds none.
  ASSERT_EQ(model_.njoints, 11);
  for (std::size_t j = 1; j < model_.joints.size(); ++j) EXPECT_EQ(model_.joints[j].kind, kinds[j - 1]);
  // Configuration and velocity sizes differ where rotation is stored redundantly: a free flyer
  // takes 7 and 6, a planar joint 4 and 3, a continuous joint 2 and 1. The sums are 27 and 22.
  EXPECT_EQ(model_.nq, 7 + 1 + 2 + 1 + 4 + 7 + 2 + 1 + 1 + 1);
  EXPECT_EQ(model_.nv, 6 + 1 + 1 + 1 + 3 + 6 + 1 + 1 + 1 + 1);
  // z_rz hangs from the base link, which the root joint moves, so its parent is 1 and not the
  // previous joint.
  EXPECT_EQ(model_.parents[10], 1u);
  // A support chain starts at joint 0 and includes the joint itself.
  EXPECT_EQ(model_.supports[9], (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(AllKinds, VelocitiesAndAccelerationsMatchFiniteDifferences) {
  rb::RandomGenerator rng(42);
  rb::Data data(model_), plus(model_), minus(model_);
  // The error of a central difference shrinks with h squared, about 1e-10 here, while rounding
  // adds roughly 1e-16 / 1e-5 = 1e-11; both stay well below the tolerances.
  const double h = 1e-5;
  for (int trial = 0; trial < 5; ++trial) {
    const VectorXd q = random_q(rng);
    const VectorXd v = random_v(rng);
    const VectorXd a = random_v(rng);
    rb::forward_kinematics(model_, data, q, v, a);
    // Velocity: oMi(q (+) t v) = exp(t ov^) oMi(q) to first order.
    rb::forward_kinematics(model_, plus, rb::integrate(model_, q, h * v));
    rb::forward_kinematics(model_, minus, rb::integrate(model_, q, -h * v));
    // Acceleration: along q(t) = q (+) (t v + t^2/2 a), with velocity v + t a.
    rb::Data vplus(model_), vminus(model_);
    // Velocity must be sampled along the same path: at t = -h the quadratic term keeps its sign,
    // but the velocity becomes v - h a.
    rb::forward_kinematics(model_, vplus, rb::integrate(model_, q, h * v + 0.5 * h * h * a), v + h * a);
    rb::forward_kinematics(model_, vminus, rb::integrate(model_, q, -h * v + 0.5 * h * h * a), v - h * a);
    for (int j = 1; j < model_.njoints; ++j) {
      SCOPED_TRACE(model_.names[j]);
      // The two poses lie 2h apart in time, hence the divisor. With the inverse on the right, the
      // logarithm gives the motion in world axes, which is what ov holds.
      const Vector6d ov_fd = rb::log6(plus.oMi[j] * minus.oMi[j].inverse()) / (2 * h);
      EXPECT_LE((ov_fd - data.ov[j]).norm(), 1e-8);
      const Vector6d oa_fd = (vplus.ov[j] - vminus.ov[j]) / (2 * h);
      EXPECT_LE((oa_fd - data.oa[j]).norm(), 1e-7);
      // v is the same motion as ov, expressed in the joint's own frame.
      EXPECT_TRUE(data.v[j].isApprox(data.oMi[j].act_inv_motion(data.ov[j]), 1e-12));
    }
    // The three levels agree on placements.
    rb::Data pos(model_);
    // Compared with exact equality, so the position-only call must give bit-identical placements
    // to the call that also takes v and a.
    rb::forward_kinematics(model_, pos, q);
    for (int j = 0; j < model_.njoints; ++j) EXPECT_EQ(pos.oMi[j], data.oMi[j]);
    // Frame placements: oMf = oMi[parent] placement; the one-frame form agrees.
    rb::update_frame_placements(model_, pos);
    for (int f = 0; f < model_.nframes; ++f) {
      const rb::Frame& fr = model_.frames[f];
      EXPECT_EQ(pos.oMf[f], f == 0 ? SE3::Identity() : pos.oMi[fr.parent_joint] * fr.placement);
      // update_frame_placements was run on pos but not on data, so the one-frame form has to work
      // from the joint placements alone.
      EXPECT_EQ(rb::frame_placement(model_, data, f), pos.oMf[f]);
    }
  }
  // nframes is one past the last valid index.
  EXPECT_THROW(rb::frame_placement(model_, data, model_.nframes), std::out_of_range);
  // The size is checked for each argument: first a configuration of 28 entries instead of 27, then
  // a velocity of 2 instead of 22.
  EXPECT_THROW(rb::forward_kinematics(model_, data, VectorXd::Zero(model_.nq + 1)),
               std::invalid_argument);
  EXPECT_THROW(rb::forward_kinematics(model_, data, rb::neutral(model_), VectorXd::Zero(2)),
               std::invalid_argument);
  rb::Data other;  // not made for the model
  EXPECT_THROW(rb::forward_kinematics(model_, other, rb::neutral(model_)), std::invalid_argument);
}

TEST_F(AllKinds, ForwardKinematicsDoesNotAllocate) {
  rb::RandomGenerator rng(1);
  // Inputs and workspace are created before arming, so their own allocations do not count.
  const VectorXd q = random_q(rng), v = random_v(rng), a = random_v(rng);
  rb::Data data(model_);
  g_allocations = 0;
  g_count_allocations = true;
  rb::forward_kinematics(model_, data, q);
  rb::forward_kinematics(model_, data, q, v);
  rb::forward_kinematics(model_, data, q, v, a);
  rb::update_frame_placements(model_, data);
  rb::frame_placement(model_, data, 3);
  // Disarm before the assertion, because the test framework may allocate while evaluating or
  // reporting it.
  g_count_allocations = false;
  EXPECT_EQ(g_allocations.load(), 0);
  // The counter itself works.
  g_count_allocations = true;
  // Copying Data has to allocate for its containers, so a count of zero here would mean the
  // replaced operator was not in use.
  rb::Data copy(data);
  g_count_allocations = false;
  EXPECT_GT(g_allocations.load(), 0);
}

TEST_F(AllKinds, IntegrateAndDifferenceAreInverse) {
  rb::RandomGenerator rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    const VectorXd q0 = random_q(rng);
    const VectorXd q1 = random_q(rng);
    const VectorXd v = random_v(rng, 1.5);  // rotations stay below pi
    // The logarithm gives back v only for rotations below pi. With components up to 1.5 the
    // largest rotation vector has length 1.5 * sqrt(3), about 2.6, so the bound holds.
    EXPECT_LE((rb::difference(model_, q0, rb::integrate(model_, q0, v)) - v).norm(), 1e-12);
    const VectorXd d = rb::difference(model_, q0, q1);
    const VectorXd back = rb::integrate(model_, q0, d);
    // Compare through the poses: quaternions may differ in sign.
    rb::Data d1(model_), d2(model_);
    rb::forward_kinematics(model_, d1, q1);
    rb::forward_kinematics(model_, d2, back);
    for (int j = 1; j < model_.njoints; ++j) EXPECT_TRUE(d1.liMi[j].isApprox(d2.liMi[j], 1e-12));
    // Zero difference means the same pose even where the quaternion came back with the opposite
    // sign.
    EXPECT_LE(rb::difference(model_, q1, back).norm(), 1e-12);
    EXPECT_LE(rb::difference(model_, q0, q0).norm(), 1e-15);
  }
}

TEST_F(AllKinds, LieGroupJointsIntegrateByTheRightExponential) {
  rb::RandomGenerator rng(3);
  const VectorXd q = random_q(rng);
  // The larger scale allows rotations of up to about 3.46, beyond pi. That is fine here, as only
  // exponentials are compared and no logarithm has to recover v.
  const VectorXd v = random_v(rng, 2.0);
  const VectorXd q1 = rb::integrate(model_, q, v);
  rb::Data d0(model_), d1(model_);
  rb::forward_kinematics(model_, d0, q);
  rb::forward_kinematics(model_, d1, q1);
  // Free flyers: M' = M exp6(v) with v in the joint's axes.
  for (std::size_t j : {std::size_t{1}, std::size_t{6}}) {
    const rb::JointModel& jm = model_.joints[j];
    const SE3 expected = rb::joint_transform(jm, q.data() + jm.idx_q) *
                         rb::exp6(v.segment<6>(jm.idx_v));
    EXPECT_TRUE(rb::joint_transform(jm, q1.data() + jm.idx_q).isApprox(expected, 1e-13));
    // The quaternion follows the three translation entries, hence the offset of 3.
    EXPECT_NEAR(q1.segment<4>(jm.idx_q + 3).norm(), 1.0, 1e-6);
  }
  // Planar: the SE(2) exponential, seen as exp6 of (vx, vy, 0, 0, 0, w).
  const rb::JointModel& pl = model_.joints[5];
  // The planar velocity is (vx, vy, w), so its third entry goes to slot 5, the rotation about z.
  Vector6d twist = Vector6d::Zero();
  twist << v(pl.idx_v), v(pl.idx_v + 1), 0, 0, 0, v(pl.idx_v + 2);
  EXPECT_TRUE(rb::joint_transform(pl, q1.data() + pl.idx_q)
                  .isApprox(rb::joint_transform(pl, q.data() + pl.idx_q) * rb::exp6(twist), 1e-13));
  // Continuous: the angle adds.
  const rb::JointModel& c = model_.joints[7];
  // A continuous joint stores (cos, sin), so atan2 recovers the angle. The remainder removes whole
  // turns: from 3.0 with a step of 1.0, atan2 returns about -2.283, and -2.283 - 3 - 1 is -2 pi,
  // which folds to 0.
  const double t0 = std::atan2(q(c.idx_q + 1), q(c.idx_q));
  EXPECT_NEAR(std::remainder(std::atan2(q1(c.idx_q + 1), q1(c.idx_q)) - t0 - v(c.idx_v), 2 * kPi), 0.0,
              1e-14);
}

TEST_F(AllKinds, CircleAndQuaternionConventions) {
  VectorXd q0 = rb::neutral(model_);
  const rb::JointModel& c = model_.joints[7];
  const rb::JointModel& ff = model_.joints[1];
  // Fixes the storage order: a circle is (cos, sin), a quaternion has its scalar part last, and a
  // planar joint is x, y, cos, sin.
  EXPECT_EQ(q0.segment<2>(c.idx_q), Eigen::Vector2d(1, 0));
  EXPECT_EQ(q0.segment<4>(ff.idx_q + 3), Eigen::Vector4d(0, 0, 0, 1));
  EXPECT_EQ(q0.segment<4>(model_.joints[5].idx_q), Eigen::Vector4d(0, 0, 1, 0));
  // Circle difference lies in (-pi, pi]: across the cut and at exactly opposite points.
  VectorXd q1 = q0;
  q0.segment<2>(c.idx_q) << std::cos(3.0), std::sin(3.0);
  q1.segment<2>(c.idx_q) << std::cos(-3.0), std::sin(-3.0);
  // Going from 3.0 to -3.0 is -6 when subtracted directly; the short way across the cut is 2 pi -
  // 6, about 0.283.
  EXPECT_NEAR(rb::difference(model_, q0, q1)(c.idx_v), 2 * kPi - 6.0, 1e-14);
  q0.segment<2>(c.idx_q) << 1.0, 0.0;
  q1.segment<2>(c.idx_q) << -1.0, 0.0;
  EXPECT_EQ(rb::difference(model_, q0, q1)(c.idx_v), kPi);
  // With a sine of -0.0, atan2 gives -pi, which lies outside the half-open interval, so the result
  // must still be +pi.
  q1.segment<2>(c.idx_q) << -1.0, -0.0;
  EXPECT_EQ(rb::difference(model_, q0, q1)(c.idx_v), kPi);
  // A rotation step beyond pi keeps the quaternion in the input's hemisphere.
  VectorXd v = VectorXd::Zero(model_.nv);
  // Half of 4.0 is 2.0, whose cosine is about -0.416, so the direct quaternion has a negative
  // scalar part. Its negation is the same rotation and lies on the neutral quaternion's side,
  // which the dot product checks.
  v.segment<3>(ff.idx_v + 3) = Vector3d(0, 4.0, 0);
  const VectorXd qn = rb::neutral(model_);
  const VectorXd q2 = rb::integrate(model_, qn, v);
  EXPECT_GE(q2.segment<4>(ff.idx_q + 3).dot(qn.segment<4>(ff.idx_q + 3)), 0.0);
  EXPECT_TRUE(rb::exp3(Vector3d(0, 4.0, 0))
                  .isApprox(rb::matrix_from_quaternion(q2.segment<4>(ff.idx_q + 3)), 1e-14));
  // normalize restores unit quaternions and circles, leaving the rest.
  VectorXd qs = rb::neutral(model_);
  // Factors of 2 and 0.5 are exact in binary, so the normalised values can be compared with exact
  // equality.
  qs.segment<4>(ff.idx_q + 3) *= 2.0;
  qs.segment<2>(c.idx_q) *= 0.5;
  // Entry 0 is the root's x translation, which normalize must leave alone.
  qs(0) = 5.0;
  rb::normalize(model_, qs);
  EXPECT_EQ(qs.segment<4>(ff.idx_q + 3), Eigen::Vector4d(0, 0, 0, 1));
  EXPECT_EQ(qs.segment<2>(c.idx_q), Eigen::Vector2d(1, 0));
  EXPECT_EQ(qs(0), 5.0);
  EXPECT_THROW(rb::integrate(model_, qs, VectorXd::Zero(3)), std::invalid_argument);
  EXPECT_THROW(rb::difference(model_, qs, VectorXd::Zero(3)), std::invalid_argument);
}

TEST_F(AllKinds, RandomConfigurations) {
  // The URDF floating and planar joints have infinite translation bounds.
  rb::RandomGenerator rng(5);
  EXPECT_THROW(rb::random_configuration(model_, rng), std::range_error);
  // Equal seeds must give equal draws. After that comparison only a is used further.
  rb::RandomGenerator a(11), b(11);
  const VectorXd qa = random_q(a);
  EXPECT_EQ(qa, random_q(b));
  for (int trial = 0; trial < 50; ++trial) {
    const VectorXd q = random_q(a);
    for (std::size_t j = 1; j < model_.joints.size(); ++j) {
      const rb::JointModel& jm = model_.joints[j];
      // Kinds are told apart by type and then by nq. A planar joint has nq 4, so it matches no
      // branch and is not checked here.
      if (jm.kind == rb::JointKind::FreeFlyer) {
        EXPECT_NEAR(q.segment<4>(jm.idx_q + 3).norm(), 1.0, 1e-15);
        EXPECT_TRUE((q.segment<3>(jm.idx_q).array() >= lower_.segment<3>(jm.idx_q).array()).all());
        EXPECT_TRUE((q.segment<3>(jm.idx_q).array() <= upper_.segment<3>(jm.idx_q).array()).all());
      } else if (jm.nq == 1) {
        EXPECT_GE(q(jm.idx_q), lower_(jm.idx_q));
        EXPECT_LE(q(jm.idx_q), upper_(jm.idx_q));
      } else if (jm.nq == 2) {
        EXPECT_NEAR(q.segment<2>(jm.idx_q).norm(), 1.0, 1e-15);
      }
    }
  }
}

// The bounds for the root come from the model itself, so a draw succeeds only if they are finite;
// allFinite then catches an overflow while scaling them.
TEST(RandomConfiguration, HugeFiniteBoundsDoNotOverflow) {
  const rb::Model m = rb::build_model_from_urdf_string(
      R"(<robot name="r"><link name="base"/><link name="c"/>
         <joint name="j" type="prismatic"><parent link="base"/><child link="c"/>
         <limit lower="-0.1" upper="-0.1" effort="1" velocity="1"/></joint></robot>)",
      true);
  rb::RandomGenerator rng(2);
  for (int trial = 0; trial < 100; ++trial) {
    const VectorXd q = rb::random_configuration(m, rng);
    EXPECT_TRUE(q.allFinite());
    // The free-flyer root occupies entries 0 to 6, so the prismatic joint is entry 7.
    EXPECT_EQ(q(7), -0.1);  // equal bounds give exactly that value
    EXPECT_NEAR(q.segment<4>(3).norm(), 1.0, 1e-15);
  }
  VectorXd lower = m.lower_position_limit;
  // A comparison with NaN is false, so a plain lower > upper test would let it pass; it must be
  // rejected with the same error as infinite bounds, whereas a wrong size gives invalid_argument.
  lower(7) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(rb::random_configuration(m, lower, m.upper_position_limit, rng), std::range_error);
  EXPECT_THROW(rb::random_configuration(m, VectorXd::Zero(2), m.upper_position_limit, rng),
               std::invalid_argument);
}

}  // namespace
