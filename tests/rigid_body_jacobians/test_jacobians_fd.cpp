// Jacobians, their time variation, kinematic Hessians, centre of mass and centroidal momentum
// against finite differences through integrate, on a fixture robot with a fixed base and with a
// free-flyer base (continuous, unaligned, prismatic, planar and nested floating joints).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "soravel/rigid_body/rigid_body.hpp"
#include "support/allocation_counter.hpp"

namespace rb = soravel::rigid_body;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using rb::ReferenceFrame;
using rb::SE3;
using rb::Vector3d;
using rb::Vector6d;

SORAVEL_TEST_DEFINE_ALLOCATION_COUNTER()

namespace {

// A branched robot: aligned, unaligned and negative axes, continuous joints (aligned and not),
// prismatic, planar and floating joints, fixed tool frames, a massive link welded to the root
// (it lands on the universe with a fixed base) and offset, rotated inertias everywhere.
const char* const kRobot = R"(<?xml version="1.0"?>
<robot name="jac_fixture">
  <link name="base"><inertial><origin xyz="0.02 -0.01 0.05" rpy="0.1 0.2 0.3"/><mass value="4"/>
    <inertia ixx="0.3" ixy="0.01" ixz="0.02" iyy="0.4" iyz="-0.01" izz="0.5"/></inertial></link>
  <link name="plate"><inertial><origin xyz="0 0 -0.05"/><mass value="2"/>
    <inertia ixx="0.1" ixy="0" ixz="0" iyy="0.1" iyz="0" izz="0.2"/></inertial></link>
  <link name="l1"><inertial><origin xyz="0.1 0 0.05" rpy="0.3 0 0"/><mass value="1.5"/>
    <inertia ixx="0.02" ixy="0.001" ixz="0" iyy="0.03" iyz="0.002" izz="0.01"/></inertial></link>
  <link name="l2"><inertial><origin xyz="0 0.1 0" rpy="0 0.4 0"/><mass value="1.2"/>
    <inertia ixx="0.01" ixy="0" ixz="0.001" iyy="0.02" iyz="0" izz="0.015"/></inertial></link>
  <link name="l3"><inertial><origin xyz="0.05 0.05 0.1"/><mass value="0.9"/>
    <inertia ixx="0.01" ixy="0" ixz="0" iyy="0.01" iyz="0" izz="0.01"/></inertial></link>
  <link name="l4"><inertial><origin xyz="0 0 0.08" rpy="0 0 0.5"/><mass value="0.7"/>
    <inertia ixx="0.005" ixy="0.0005" ixz="0" iyy="0.006" iyz="0" izz="0.004"/></inertial></link>
  <link name="l5"><inertial><origin xyz="0.03 0 0"/><mass value="0.5"/>
    <inertia ixx="0.003" ixy="0" ixz="0" iyy="0.004" iyz="0.0002" izz="0.005"/></inertial></link>
  <link name="l6"><inertial><origin xyz="0 -0.04 0.02"/><mass value="0.4"/>
    <inertia ixx="0.002" ixy="0" ixz="0" iyy="0.002" iyz="0" izz="0.003"/></inertial></link>
  <link name="tool"><inertial><origin xyz="0 0 0.03"/><mass value="0.3"/>
    <inertia ixx="0.001" ixy="0" ixz="0" iyy="0.001" iyz="0" izz="0.001"/></inertial></link>
  <link name="b1"><inertial><origin xyz="-0.1 0 0.02" rpy="0.2 0.1 0"/><mass value="1.1"/>
    <inertia ixx="0.01" ixy="0" ixz="0" iyy="0.02" iyz="0" izz="0.02"/></inertial></link>
  <link name="b2"><inertial><origin xyz="0 0 -0.1"/><mass value="0.8"/>
    <inertia ixx="0.008" ixy="0" ixz="0" iyy="0.008" iyz="0" izz="0.002"/></inertial></link>
  <link name="foot"/>
  <joint name="weld" type="fixed"><parent link="base"/><child link="plate"/>
    <origin xyz="0 0 -0.1" rpy="0 0 0.2"/></joint>
  <joint name="a_rz" type="revolute"><parent link="base"/><child link="l1"/>
    <origin xyz="0.1 0.2 0.3" rpy="0.3 -0.2 0.5"/><axis xyz="0 0 1"/>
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
  <joint name="f_cont_y" type="continuous"><parent link="l5"/><child link="l6"/>
    <origin xyz="0 0 0.25" rpy="0.5 0 0"/><axis xyz="0 1 0"/></joint>
  <joint name="g_tool" type="fixed"><parent link="l6"/><child link="tool"/>
    <origin xyz="0 0 0.1" rpy="0.1 0.2 0.3"/></joint>
  <joint name="z_rx" type="revolute"><parent link="base"/><child link="b1"/>
    <origin xyz="-0.2 0 0" rpy="0 0 0"/><axis xyz="-1 0 0"/>
    <limit lower="-3" upper="3" effort="1" velocity="1"/></joint>
  <joint name="z_unal" type="revolute"><parent link="b1"/><child link="b2"/>
    <origin xyz="0 0.1 -0.2" rpy="0.3 0 0"/><axis xyz="0 -1 0"/>
    <limit lower="-3" upper="3" effort="1" velocity="1"/></joint>
  <joint name="z_foot" type="fixed"><parent link="b2"/><child link="foot"/>
    <origin xyz="0 0 -0.3"/></joint>
</robot>)";

// The tests that loop over this list run the same library call once per frame, each checked
// against the matching branch of fd_velocity or against a difference taken in that same frame.
constexpr ReferenceFrame kFrames[] = {ReferenceFrame::WORLD, ReferenceFrame::LOCAL,
                                      ReferenceFrame::LOCAL_WORLD_ALIGNED};
// The label only feeds SCOPED_TRACE. LOCAL_WORLD_ALIGNED is reached through default, so a further
// enumerator added to kFrames would carry that label too until it gets a case of its own.
const char* frame_name(ReferenceFrame rf) {
  switch (rf) {
    case ReferenceFrame::WORLD: return "WORLD";
    case ReferenceFrame::LOCAL: return "LOCAL";
    default: return "LOCAL_WORLD_ALIGNED";
  }
}

// |a - b| relative to max(1, |b|).
double error(const MatrixXd& a, const MatrixXd& b) {
  // b is the reference. The floor of 1 makes the measure absolute for small matrices: with a
  // largest |b| of 0.2 a gap of 1e-10 stays 1e-10, while with a largest |b| of 50 a gap of 1e-8
  // becomes 2e-10. One scale serves the whole matrix, so small entries are judged against the
  // largest one. Both arguments need at least one coefficient, because Eigen's maxCoeff has no
  // result for an empty matrix.
  return (a - b).cwiseAbs().maxCoeff() / std::max(1.0, b.cwiseAbs().maxCoeff());
}

// Velocity of pose M(t) at t = 0 from M(-h), M(h), as the chosen frame's Jacobian reports it.
Vector6d fd_velocity(const SE3& minus, const SE3& plus, double h, ReferenceFrame rf) {
  // The two poses lie 2h apart in time, hence the division by 2h. A joint turning at unit speed
  // with h = 1e-6 rotates by 2e-6 between them and comes out as 1. The linear part fills the first
  // three rows and the angular part the last three in every branch.
  switch (rf) {
    case ReferenceFrame::WORLD:
      // The inverse stands on the right, so the displacement is expressed in world axes and its
      // linear part is the velocity of the point passing through the world origin, not of the
      // frame's own origin.
      return rb::log6(plus * minus.inverse()) / (2 * h);
    case ReferenceFrame::LOCAL:
      // With the inverse on the left, the same displacement is seen from the moving frame, in its
      // axes and at its origin.
      return rb::log6(minus.inverse() * plus) / (2 * h);
    default: {
      Vector6d out;
      // Position and orientation are differenced separately here. A joint log6 would mix them: for
      // a rotation about a distant axis its linear part is not the plain velocity of the frame's
      // origin, which is what this frame's Jacobian reports.
      out.head<3>() = (plus.translation() - minus.translation()) / (2 * h);
      // plus times minus transposed gives the rotation in world axes; the opposite order would
      // give it in the frame's axes and belong to LOCAL.
      out.tail<3>() = rb::log3(plus.rotation() * minus.rotation().transpose()) / (2 * h);
      return out;
    }
  }
}

// The bool parameter picks the root: true builds the robot with a free-flyer base, false welds the
// base to the universe. SetUp builds the model afresh for each test, and the helpers are const, so
// the tests share no state.
class JacobianFd : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    model_ = rb::build_model_from_urdf_string(kRobot, GetParam());
    // Sampling needs a finite range, so both limits are cut to 1.5 in size while tighter ones are
    // kept: a_rz goes from [-2, 2] to [-1.5, 1.5], c_prism stays at [-0.5, 0.5], and an infinite
    // limit becomes 1.5 with its sign.
    lower_ = model_.lower_position_limit.cwiseMax(-1.5);
    upper_ = model_.upper_position_limit.cwiseMin(1.5);
  }
  // Each draw advances the caller's generator, so swapping the order of random_q and random_v
  // calls in a test changes all the samples that follow.
  VectorXd random_q(rb::RandomGenerator& rng) const {
    return rb::random_configuration(model_, lower_, upper_, rng);
  }
  VectorXd random_v(rb::RandomGenerator& rng) const {
    // The generator's own sequence is fixed by its seed, but the mapping to doubles is left to the
    // standard library, so the sampled values may differ between platforms. The tolerances
    // therefore must not be tuned to one particular sample.
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    VectorXd v(model_.nv);
    for (int i = 0; i < model_.nv; ++i) v(i) = u(rng);
    return v;
  }
  // Frame Jacobian at q (rf), computed in its own Data.
  MatrixXd jacobian_at(const VectorXd& q, rb::FrameIndex f, ReferenceFrame rf) const {
    // A separate Data keeps the evaluations at displaced configurations from overwriting the Data
    // whose results are being tested.
    rb::Data d(model_);
    // This has to come before frame_jacobian, which takes no q and reads the joint Jacobians
    // stored in d.
    rb::compute_joint_jacobians(model_, d, q);
    MatrixXd J(6, model_.nv);
    rb::frame_jacobian(model_, d, f, rf, J);
    return J;
  }
  // Central difference of g along q (+) t dir.
  MatrixXd fd(const VectorXd& q, const VectorXd& dir, double h,
              const std::function<MatrixXd(const VectorXd&)>& g) const {
    // The step goes through integrate and not q + h dir, because floating joints make the
    // configuration longer than the velocity (nq > nv) and a plain sum would leave the unit
    // quaternions. g returns a MatrixXd by value, so the first result survives even when g reuses
    // one Data for both evaluations. With h = 1e-6 rounding contributes about 1e-16 / 1e-6 =
    // 1e-10, below the 1e-8 and 1e-9 the callers allow.
    return (g(rb::integrate(model_, q, h * dir)) - g(rb::integrate(model_, q, -h * dir))) / (2 * h);
  }
  rb::Model model_;
  VectorXd lower_, upper_;
};

TEST_P(JacobianFd, FrameAndJointJacobiansMatchPoseDifferences) {
  rb::RandomGenerator rng(7);
  // plus and minus hold the two displaced poses at the same time, while data keeps the results at
  // q for the whole loop over frames.
  rb::Data data(model_), plus(model_), minus(model_);
  const double h = 1e-6;
  MatrixXd J(6, model_.nv), Jj(6, model_.nv);
  for (int trial = 0; trial < 3; ++trial) {
    const VectorXd q = random_q(rng);
    rb::compute_joint_jacobians(model_, data, q);
    for (int f = 0; f < model_.nframes; ++f) {
      SCOPED_TRACE(model_.frames[f].name);
      for (ReferenceFrame rf : kFrames) {
        SCOPED_TRACE(frame_name(rf));
        rb::frame_jacobian(model_, data, f, rf, J);
        MatrixXd Jfd(6, model_.nv);
        for (int c = 0; c < model_.nv; ++c) {
          // Column c of a Jacobian is the frame's velocity when only velocity coordinate c is 1,
          // so the pose is moved by h along that single tangent direction, forward here and
          // backward below.
          rb::forward_kinematics(model_, plus, rb::integrate(model_, q, h * VectorXd::Unit(model_.nv, c)));
          rb::forward_kinematics(model_, minus, rb::integrate(model_, q, -h * VectorXd::Unit(model_.nv, c)));
          Jfd.col(c) = fd_velocity(rb::frame_placement(model_, minus, f),
                                   rb::frame_placement(model_, plus, f), h, rf);
        }
        EXPECT_LE(error(J, Jfd), 1e-9);
        // Columns off the support are exactly zero.
        const std::size_t pj = model_.frames[f].parent_joint;
        // Joint 0 is the universe and has no columns, so the search starts at 1. The support lists
        // the joints that move pj. Frame l1, for instance, does not depend on z_rx, which sits on
        // the other branch.
        for (std::size_t k = 1; k < model_.joints.size(); ++k) {
          const auto& sup = model_.supports[pj];
          if (std::find(sup.begin(), sup.end(), k) != sup.end()) continue;
          // A precision of 0.0 makes isZero accept exact zeros only, so stale entries left in J by
          // the previous frame or reference frame would fail here.
          EXPECT_TRUE(J.middleCols(model_.joints[k].idx_v, model_.joints[k].nv).isZero(0.0));
        }
        // A JOINT frame's Jacobian is its joint's.
        if (model_.frames[f].type == rb::JOINT) {
          // Both calls read the same data, so the two matrices may differ by rounding at most;
          // hence 1e-15 and not a finite-difference tolerance.
          rb::joint_jacobian(model_, data, pj, rf, Jj);
          EXPECT_LE(error(Jj, J), 1e-15);
        }
      }
    }
    // frame_jacobian refreshed oMf; equal to the frame placement at q.
    rb::Data fresh(model_);
    // update_frame_placements derives oMf from the joint placements, so forward_kinematics must
    // run first.
    rb::forward_kinematics(model_, fresh, q);
    rb::update_frame_placements(model_, fresh);
    // Every frame has been through frame_jacobian above, so every entry of data.oMf should be
    // current. The comparison is exact, with no tolerance for a different order of operations.
    for (int f = 0; f < model_.nframes; ++f) EXPECT_EQ(data.oMf[f], fresh.oMf[f]);
    // The Jacobians from the current oMi alone equal those computed with q.
    rb::Data other(model_);
    // The overload on the next line takes no q and starts from other.oMi, so the placements must
    // be filled beforehand. Its result must match data.J bit for bit.
    rb::forward_kinematics(model_, other, q);
    EXPECT_EQ(rb::compute_joint_jacobians(model_, other), data.J);
  }
}

TEST_P(JacobianFd, TimeVariationsMatchDifferencesOfJacobians) {
  rb::RandomGenerator rng(11);
  rb::Data data(model_);
  MatrixXd dJ(6, model_.nv), dJj(6, model_.nv);
  for (int trial = 0; trial < 3; ++trial) {
    const VectorXd q = random_q(rng);
    const VectorXd v = random_v(rng);
    // One call prepares data for all frames and reference frames below; the differences run in the
    // Data of jacobian_at and leave it untouched.
    rb::compute_joint_jacobians_time_variation(model_, data, q, v);
    for (int f = 0; f < model_.nframes; ++f) {
      SCOPED_TRACE(model_.frames[f].name);
      for (ReferenceFrame rf : kFrames) {
        SCOPED_TRACE(frame_name(rf));
        rb::frame_jacobian_time_variation(model_, data, f, rf, dJ);
        // The time derivative of J at constant v is its directional derivative along v, so a
        // single central difference covers all columns at once.
        const MatrixXd dJfd = fd(q, v, 1e-6, [&](const VectorXd& x) { return jacobian_at(x, f, rf); });
        EXPECT_LE(error(dJ, dJfd), 1e-8);
        if (model_.frames[f].type == rb::JOINT) {
          rb::joint_jacobian_time_variation(model_, data, model_.frames[f].parent_joint, rf, dJj);
          EXPECT_LE(error(dJj, dJ), 1e-15);
        }
      }
    }
  }
}

// With qddot = 0 (q(t) = q (+) t v has constant v), dJ_LWA v is the origin's acceleration.
TEST_P(JacobianFd, LocalWorldAlignedBiasIsTheOriginAcceleration) {
  rb::RandomGenerator rng(5);
  rb::Data data(model_), d0(model_), dp(model_), dm(model_);
  // The step is larger than the 1e-6 used elsewhere because a second difference divides by h
  // squared: rounding of 1e-16 grows to about 1e-8 with h = 1e-4, but would reach about 1e-4 with
  // h = 1e-6. That is what the 1e-7 bound below relies on.
  const double h = 1e-4;
  MatrixXd dJ(6, model_.nv), J(6, model_.nv), dJw(6, model_.nv), dJl(6, model_.nv);
  for (int trial = 0; trial < 3; ++trial) {
    const VectorXd q = random_q(rng);
    const VectorXd v = random_v(rng);
    rb::compute_joint_jacobians_time_variation(model_, data, q, v);
    rb::forward_kinematics(model_, d0, q);
    rb::forward_kinematics(model_, dp, rb::integrate(model_, q, h * v));
    rb::forward_kinematics(model_, dm, rb::integrate(model_, q, -h * v));
    // Frame 0, the universe, is left out since it has no motion to compare.
    for (int f = 1; f < model_.nframes; ++f) {
      SCOPED_TRACE(model_.frames[f].name);
      rb::frame_jacobian_time_variation(model_, data, f, ReferenceFrame::LOCAL_WORLD_ALIGNED, dJ);
      // The full acceleration is J qddot + dJ v, and the first term vanishes because v is constant
      // along the path.
      const Vector6d acc = dJ * v;
      const Vector3d pddot = (rb::frame_placement(model_, dp, f).translation() -
                              2 * rb::frame_placement(model_, d0, f).translation() +
                              rb::frame_placement(model_, dm, f).translation()) / (h * h);
      EXPECT_LE((acc.head<3>() - pddot).norm(), 1e-7 * std::max(1.0, pddot.norm()));
      // WORLD and LOCAL biases: spatial acceleration at the world origin, and
      // (R^T pddot - w_b x v_b, R^T wdot) in the frame.
      rb::frame_jacobian(model_, data, f, ReferenceFrame::LOCAL, J);
      // Evaluated into a vector at once, because J is overwritten with the WORLD Jacobian further
      // down.
      const Vector6d vb = J * v;
      const SE3& M = data.oMf[f];
      rb::frame_jacobian_time_variation(model_, data, f, ReferenceFrame::LOCAL, dJl);
      Vector6d expect_local;
      expect_local.head<3>() = M.rotation().transpose() * acc.head<3>() - vb.tail<3>().cross(vb.head<3>());
      // Differentiating R^T w also yields a term w_b x w_b, which is zero, so unlike the linear
      // part the angular part needs no correction.
      expect_local.tail<3>() = M.rotation().transpose() * acc.tail<3>();
      // This relation and the WORLD one below are algebraic identities between results at the same
      // q and v, with no differencing, so they are held to 1e-12.
      EXPECT_LE((dJl * v - expect_local).norm(), 1e-12 * std::max(1.0, acc.norm()));
      rb::frame_jacobian_time_variation(model_, data, f, ReferenceFrame::WORLD, dJw);
      rb::frame_jacobian(model_, data, f, ReferenceFrame::WORLD, J);
      // ow.head is the velocity of the point at the world origin; adding w x p on the next step
      // moves it to the frame's origin p.
      const Vector6d ow = J * v;
      // Spatial acceleration at the world origin: d/dt (v_p + p x w) = a_p + v_p x w + p x wdot.
      const Vector3d vp = ow.head<3>() + ow.tail<3>().cross(M.translation());
      Vector6d expect_world;
      expect_world.head<3>() = acc.head<3>() + vp.cross(ow.tail<3>()) + M.translation().cross(acc.tail<3>());
      expect_world.tail<3>() = acc.tail<3>();
      EXPECT_LE((dJw * v - expect_world).norm(), 1e-12 * std::max(1.0, acc.norm()));
    }
  }
}

TEST_P(JacobianFd, HessianSlicesMatchDifferencesOfJacobians) {
  rb::RandomGenerator rng(3);
  rb::Data data(model_);
  const int nv = model_.nv;
  // The third-order tensor is stored flat as nv slices of size 6 x nv. With the fixed base nv is
  // 15, so H is 6 x 225; the free flyer adds 6 and gives nv = 21 and 6 x 441.
  MatrixXd H(6, nv * nv), Hj(6, nv * nv);
  for (int trial = 0; trial < 2; ++trial) {
    const VectorXd q = random_q(rng);
    // The frame and joint Hessian calls below take no q and read what this call stores in data.
    rb::kinematic_hessians(model_, data, q);
    for (int f = 0; f < model_.nframes; ++f) {
      SCOPED_TRACE(model_.frames[f].name);
      for (ReferenceFrame rf : kFrames) {
        SCOPED_TRACE(frame_name(rf));
        rb::frame_kinematic_hessian(model_, data, f, rf, H);
        for (int k = 0; k < nv; ++k) {
          const MatrixXd Hfd = fd(q, VectorXd::Unit(nv, k), 1e-6,
                                  [&](const VectorXd& x) { return jacobian_at(x, f, rf); });
          // Column k * nv + j holds the derivative of Jacobian column j along tangent direction k.
          // With nv = 15, slice 2 covers columns 30 to 44. Swapping the two indices would give
          // another matrix in general, since motions of successive joints do not commute.
          EXPECT_LE(error(H.middleCols(k * nv, nv), Hfd), 1e-8) << "slice " << k;
        }
        if (model_.frames[f].type == rb::JOINT) {
          rb::joint_kinematic_hessian(model_, data, model_.frames[f].parent_joint, rf, Hj);
          EXPECT_LE(error(Hj, H), 1e-15);
        }
      }
    }
  }
}

TEST_P(JacobianFd, CentreOfMassLevelsAndJacobian) {
  rb::RandomGenerator rng(13);
  rb::Data data(model_), other(model_);
  // Mass without the universe: with a fixed base, base and plate are welded to the world.
  const double mass = rb::total_mass(model_) - model_.inertias[0].mass();
  // The fixed base leaves 4 (base) plus 2 (plate) on inertia 0. With a free flyer both move with
  // the root joint and inertia 0 is empty.
  EXPECT_EQ(model_.inertias[0].mass(), GetParam() ? 0.0 : 6.0);
  for (int trial = 0; trial < 3; ++trial) {
    const VectorXd q = random_q(rng);
    const VectorXd v = random_v(rng);
    const VectorXd a = random_v(rng);
    // Position: mass-weighted body CoMs, by brute force.
    rb::forward_kinematics(model_, other, q);
    Vector3d mc = Vector3d::Zero();
    for (int j = 1; j < model_.njoints; ++j) {
      // The lever is the body's centre of mass in joint axes, and act carries it to the world.
      // Starting at joint 1 leaves out the mass welded to the universe, matching the mass
      // subtracted above.
      mc += model_.inertias[j].mass() * other.oMi[j].act(model_.inertias[j].lever());
    }
    const Vector3d com = rb::center_of_mass(model_, data, q);
    // data is new in the first trial, so the value can only come from the center_of_mass call just
    // made.
    EXPECT_NEAR(data.mass, mass, 1e-14);
    EXPECT_LE((com - mc / mass).norm(), 1e-14);
    // Jacobian against differences of the position.
    const MatrixXd Jcom = rb::com_jacobian(model_, data, q);
    EXPECT_LE((data.com - com).norm(), 1e-14);
    const MatrixXd Jfd = [&] {
      MatrixXd out(3, model_.nv);
      for (int c = 0; c < model_.nv; ++c) {
        // other is scratch space here; its placements from the brute-force sum are no longer
        // needed.
        out.col(c) = fd(q, VectorXd::Unit(model_.nv, c), 1e-6, [&](const VectorXd& x) {
          return MatrixXd(rb::center_of_mass(model_, other, x));
        });
      }
      return out;
    }();
    EXPECT_LE(error(Jcom, Jfd), 1e-9);
    // Velocity and acceleration levels: vcom = Jcom v; along q(t) = q (+) (t v + t^2 a / 2) with
    // velocity v + t a, acom = d/dt vcom; with a = 0 it is (d/dt Jcom) v.
    rb::center_of_mass(model_, data, q, v);
    // Jcom is a copy, so it stays valid while data is reused for the velocity and acceleration
    // levels.
    EXPECT_LE((data.vcom - Jcom * v).norm(), 1e-13);
    const double h = 1e-6;
    // Both entries must have the type VectorXd for the braced list to be deduced, hence the
    // explicit conversion of Zero, which is an expression.
    for (const VectorXd& acc : {a, VectorXd(VectorXd::Zero(model_.nv))}) {
      rb::center_of_mass(model_, data, q, v, acc);
      EXPECT_LE((data.vcom - Jcom * v).norm(), 1e-13);
      // Configuration and velocity have to be advanced together. On rotating joints the velocity
      // of this path differs from v + t a by a term of order t^2 proportional to the bracket of v
      // and a; being even in t, it cancels between the +h and -h evaluations.
      rb::center_of_mass(model_, other, rb::integrate(model_, q, h * v + 0.5 * h * h * acc), v + h * acc);
      // Copied because the next call overwrites other.vcom.
      const Vector3d vp = other.vcom;
      rb::center_of_mass(model_, other, rb::integrate(model_, q, -h * v + 0.5 * h * h * acc), v - h * acc);
      const Vector3d afd = (vp - other.vcom) / (2 * h);
      EXPECT_LE((data.acom - afd).norm(), 1e-8 * std::max(1.0, afd.norm()));
    }
    // The drift is d/dt Jcom v.
    rb::center_of_mass(model_, data, q, v, VectorXd::Zero(model_.nv));
    const MatrixXd dJcom = fd(q, v, 1e-6, [&](const VectorXd& x) {
      return MatrixXd(rb::com_jacobian(model_, other, x));
    });
    EXPECT_LE((data.acom - dJcom * v).norm(), 1e-8);
  }
}

TEST_P(JacobianFd, CentroidalMapMomentumAndTimeVariation) {
  rb::RandomGenerator rng(17);
  rb::Data data(model_), other(model_);
  for (int trial = 0; trial < 3; ++trial) {
    const VectorXd q = random_q(rng);
    const VectorXd v = random_v(rng);
    const MatrixXd Ag = rb::centroidal_map(model_, data, q);
    const MatrixXd Jcom = rb::com_jacobian(model_, other, q);
    // Linear momentum is mass times the velocity of the centre of mass, so the top three rows are
    // the scaled CoM Jacobian. data.mass and data.com must have been set by centroidal_map, as
    // nothing else has run on data in the first trial.
    EXPECT_LE(error(Ag.topRows<3>(), data.mass * Jcom), 1e-13);
    EXPECT_LE((data.com - other.com).norm(), 1e-14);
    // h = Ag v; momentum about the CoM from body momenta by brute force.
    const Vector6d h = rb::centroidal_momentum(model_, data, q, v);
    EXPECT_LE(error(Ag * v, h), 1e-13);
    Vector6d hb = Vector6d::Zero();
    for (int j = 1; j < model_.njoints; ++j) {
      const rb::Inertia& Y = model_.inertias[j];
      const Vector3d c = data.oMi[j].act(Y.lever());
      const Vector6d ov = data.ov[j];
      // ov is taken at the world origin, so w x c moves it to the body's centre of mass c.
      const Vector3d vc = ov.head<3>() + ov.tail<3>().cross(c);
      const rb::Matrix3d R = data.oMi[j].rotation();
      hb.head<3>() += Y.mass() * vc;
      // The first term is the body's orbital part about the common centre of mass, the second its
      // spin, with the inertia turned from joint to world axes. Using vc instead of vc - vcom
      // changes nothing in the total, because the mass-weighted offsets c - com sum to zero.
      hb.tail<3>() += Y.mass() * (c - data.com).cross(vc) + R * Y.inertia() * R.transpose() * ov.tail<3>();
    }
    EXPECT_LE(error(h, hb), 1e-13);
    EXPECT_LE((data.vcom - Jcom * v).norm(), 1e-13);
    // dAg against differences of Ag along v; the map and momentum computed with it agree.
    const MatrixXd dAg = rb::centroidal_map_time_variation(model_, data, q, v);
    // Ag and h are copies from the earlier calls, so these two checks compare separate
    // computations and not one buffer with itself.
    EXPECT_LE(error(data.Ag, Ag), 1e-14);
    EXPECT_LE(error(data.hg, h), 1e-14);
    const MatrixXd dAgfd = fd(q, v, 1e-6, [&](const VectorXd& x) {
      return MatrixXd(rb::centroidal_map(model_, other, x));
    });
    EXPECT_LE(error(dAg, dAgfd), 1e-8);
    // dh/dt = Ag a + dAg v along q(t) = q (+) (t v + t^2 a / 2), velocity v + t a.
    const VectorXd a = random_v(rng);
    const double s = 1e-6;
    // As for the CoM acceleration, q and v move along the same path; using v unchanged here would
    // drop the Ag a term from the difference.
    const Vector6d hp = rb::centroidal_momentum(model_, other, rb::integrate(model_, q, s * v + 0.5 * s * s * a), v + s * a);
    const Vector6d hm = rb::centroidal_momentum(model_, other, rb::integrate(model_, q, -s * v + 0.5 * s * s * a), v - s * a);
    EXPECT_LE(error(Ag * a + dAg * v, (hp - hm) / (2 * s)), 1e-8);
  }
}

TEST_P(JacobianFd, NoHeapAllocationOnceDataExists) {
  rb::RandomGenerator rng(19);
  rb::Data data(model_);
  const VectorXd q = random_q(rng);
  const VectorXd v = random_v(rng);
  const int nv = model_.nv;
  // The outputs get their size before the counter exists, so their own storage is not counted.
  MatrixXd J(6, nv), H(6, nv * nv);
  const rb::FrameIndex f = model_.find_frame("tool");
  // Everything that may allocate freely, such as building Data, sampling and finding the frame by
  // name, stays above this line. From here to the final check no statement may touch the heap, so
  // a new temporary VectorXd or MatrixXd in between would make the test fail.
  soravel::test::AllocationCounter allocations;
  rb::compute_joint_jacobians(model_, data, q);
  rb::compute_joint_jacobians(model_, data);
  for (ReferenceFrame rf : kFrames) {
    rb::frame_jacobian(model_, data, f, rf, J);
    rb::joint_jacobian(model_, data, 3, rf, J);
  }
  rb::compute_joint_jacobians_time_variation(model_, data, q, v);
  for (ReferenceFrame rf : kFrames) {
    rb::frame_jacobian_time_variation(model_, data, f, rf, J);
    rb::joint_jacobian_time_variation(model_, data, 3, rf, J);
  }
  rb::kinematic_hessians(model_, data, q);
  for (ReferenceFrame rf : kFrames) {
    rb::frame_kinematic_hessian(model_, data, f, rf, H);
    rb::joint_kinematic_hessian(model_, data, 3, rf, H);
  }
  rb::center_of_mass(model_, data, q);
  rb::center_of_mass(model_, data, q, v);
  // v also stands in as the acceleration: only its size matters, since no result is checked.
  rb::center_of_mass(model_, data, q, v, v);
  rb::com_jacobian(model_, data, q);
  rb::centroidal_map(model_, data, q);
  rb::centroidal_momentum(model_, data, q, v);
  rb::centroidal_map_time_variation(model_, data, q, v);
  EXPECT_EQ(allocations.count(), 0);
}

TEST_P(JacobianFd, BadArgumentsThrow) {
  rb::Data data(model_);
  // q and v are valid, so each call below has a single wrong argument and the exception can be
  // traced to it.
  const VectorXd q = rb::neutral(model_);
  const VectorXd v = VectorXd::Zero(model_.nv);
  const int nv = model_.nv;
  MatrixXd J(6, nv), wrong(6, nv + 1), H(6, nv * nv);
  EXPECT_THROW(rb::compute_joint_jacobians(model_, data, VectorXd::Zero(model_.nq - 1)),
               std::invalid_argument);
  EXPECT_THROW(rb::compute_joint_jacobians_time_variation(model_, data, q, VectorXd::Zero(nv + 1)),
               std::invalid_argument);
  rb::compute_joint_jacobians(model_, data, q);
  EXPECT_THROW(rb::frame_jacobian(model_, data, 0, ReferenceFrame::WORLD, wrong), std::invalid_argument);
  // nframes is one past the last index, the smallest value that must be refused. A bad index gives
  // out_of_range, a bad size invalid_argument.
  EXPECT_THROW(rb::frame_jacobian(model_, data, model_.nframes, ReferenceFrame::WORLD, J),
               std::out_of_range);
  EXPECT_THROW(rb::joint_jacobian(model_, data, model_.njoints, ReferenceFrame::WORLD, J),
               std::out_of_range);
  EXPECT_THROW(rb::frame_jacobian_time_variation(model_, data, model_.nframes, ReferenceFrame::LOCAL, J),
               std::out_of_range);
  // J has nv columns where a Hessian needs nv * nv.
  EXPECT_THROW(rb::frame_kinematic_hessian(model_, data, 1, ReferenceFrame::LOCAL, J),
               std::invalid_argument);
  EXPECT_THROW(rb::joint_kinematic_hessian(model_, data, model_.njoints, ReferenceFrame::LOCAL, H),
               std::out_of_range);
  EXPECT_THROW(rb::center_of_mass(model_, data, q, VectorXd::Zero(nv + 1)), std::invalid_argument);
  EXPECT_THROW(rb::center_of_mass(model_, data, q, v, VectorXd::Zero(1)), std::invalid_argument);
  EXPECT_THROW(rb::com_jacobian(model_, data, VectorXd::Zero(1)), std::invalid_argument);
  EXPECT_THROW(rb::centroidal_map(model_, data, VectorXd::Zero(1)), std::invalid_argument);
  EXPECT_THROW(rb::centroidal_momentum(model_, data, q, VectorXd()), std::invalid_argument);
  EXPECT_THROW(rb::centroidal_map_time_variation(model_, data, q, VectorXd()), std::invalid_argument);
  // A default-constructed Data has not been sized for model_, and must be refused even though q
  // and J fit.
  rb::Data foreign;
  EXPECT_THROW(rb::compute_joint_jacobians(model_, foreign, q), std::invalid_argument);
  EXPECT_THROW(rb::frame_jacobian(model_, foreign, 0, ReferenceFrame::WORLD, J), std::invalid_argument);
  // The universe frame does not move.
  rb::frame_jacobian(model_, data, 0, ReferenceFrame::LOCAL, J);
  // Eigen leaves J uninitialised on construction, so exact zeros mean the call wrote them itself;
  // the same holds for H below.
  EXPECT_TRUE(J.isZero(0.0));
  rb::frame_kinematic_hessian(model_, data, 0, ReferenceFrame::LOCAL, H);
  EXPECT_TRUE(H.isZero(0.0));
}

INSTANTIATE_TEST_SUITE_P(Bases, JacobianFd, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           // The name replaces the default index in the test name, so a failure
                           // shows which base it belongs to.
                           return info.param ? "FreeFlyer" : "FixedBase";
                         });

}  // namespace

namespace {

// No moving joint: empty Jacobians, and a centre of mass of nothing (0/0).
TEST(JacobianEdgeCases, RobotWithoutMovingJoints) {
  const rb::Model model = rb::build_model_from_urdf_string(R"(<?xml version="1.0"?>
<robot name="welded">
  <link name="base"><inertial><mass value="2"/><inertia ixx="1" ixy="0" ixz="0" iyy="1" iyz="0" izz="1"/></inertial></link>
  <link name="arm"/>
  <joint name="w" type="fixed"><parent link="base"/><child link="arm"/><origin xyz="0 0 1"/></joint>
</robot>)", false);
  // An assertion that stops the test, since the 6 x 0 matrix and the empty v below only fit when
  // nv is 0.
  ASSERT_EQ(model.nv, 0);
  rb::Data data(model);
  const VectorXd q = rb::neutral(model);
  const VectorXd v = VectorXd::Zero(0);
  MatrixXd J(6, 0);
  rb::compute_joint_jacobians_time_variation(model, data, q, v);
  for (ReferenceFrame rf : kFrames) {
    rb::frame_jacobian(model, data, model.find_frame("arm"), rf, J);
    rb::frame_jacobian_time_variation(model, data, model.find_frame("arm"), rf, J);
    // J also serves as the Hessian output here, because nv * nv is 0 as well.
    rb::frame_kinematic_hessian(model, data, model.find_frame("arm"), rf, J);
  }
  EXPECT_EQ(data.oMf[model.find_frame("arm")].translation(), Vector3d(0, 0, 1));
  EXPECT_EQ(rb::com_jacobian(model, data, q).cols(), 0);
  // The base's mass of 2 is welded to the universe and is not counted as moving mass.
  EXPECT_EQ(data.mass, 0.0);
  EXPECT_TRUE(data.com.array().isNaN().all());
  EXPECT_EQ(rb::centroidal_map_time_variation(model, data, q, v).cols(), 0);
  // Only the linear half is checked; the angular half is taken about the centre of mass, which is
  // NaN here.
  EXPECT_TRUE(rb::centroidal_momentum(model, data, q, v).head<3>().isZero(0.0));
}

}  // namespace
