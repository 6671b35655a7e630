// RNEA, CRBA, generalized gravity and Coriolis against identities, finite differences, a
// two-link arm in closed form, and the momentum balance of a floating base.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "rigid_body/kinematics_detail.hpp"
#include "rigid_body_dynamics/robots.hpp"
#include "support/allocation_counter.hpp"

namespace rb = soravel::rigid_body;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using rb::Vector3d;
using rb::Vector6d;
using soravel::test::random_q;
using soravel::test::random_vector;

// Goes with the AllocationCounter objects of the DynamicsAllocation test below, and stands at
// global scope, outside the unnamed namespace.
SORAVEL_TEST_DEFINE_ALLOCATION_COUNTER()

namespace {

// Potential energy -sum m_j gravity . c_j (joints 1..; the universe does not move).
double potential_energy(const rb::Model& model, rb::Data& data, const VectorXd& q) {
  // Overwrites the placements in data, so callers that still need those of another q pass a
  // separate Data.
  rb::forward_kinematics(model, data, q);
  double U = 0.0;
  for (int j = 1; j < model.njoints; ++j) {
    const rb::Inertia& Y = model.inertias[j];
    // The lever is the centre of mass in the joint's frame, and oMi takes it to the world. With
    // gravity (0, 0, -9.81), a mass of 2 at height 0.5 adds -2 * (-9.81 * 0.5) = 9.81, so the
    // energy grows with height.
    U -= Y.mass() * model.gravity.head<3>().dot(data.oMi[j].act(Y.lever()));
  }
  return U;
}

// Momentum of the whole robot at the world origin, world axes.
Vector6d world_momentum(const rb::Model& model, rb::Data& data, const VectorXd& q,
                        const VectorXd& v) {
  rb::forward_kinematics(model, data, q, v);
  Vector6d h = Vector6d::Zero();
  for (int j = 1; j < model.njoints; ++j) {
    // The product is the body's momentum in its own joint frame. Momenta can be summed only once
    // act_force has brought them to one common frame and reference point.
    h += data.oMi[j].act_force(model.inertias[j] * data.v[j]);
  }
  return h;
}

// GoogleTest builds a new fixture for each test and robot, so a test may change model_ without
// affecting another. The tests make their own Data and seed their own generator, which keeps them
// independent of the order they run in.
class Dynamics : public testing::TestWithParam<soravel::test::TestRobot> {
 protected:
  void SetUp() override {
    // A missing URDF throws here, which fails the test instead of skipping the robot.
    soravel::test::load_test_robot(GetParam(), model_);
  }
  rb::Model model_;
};

// Inverse dynamics is tau = M a + C v + g, so setting v or a to zero switches terms off, and what
// is left is compared with the function that computes that term alone. One Data serves all the
// calls in turn, so a function relying on leftovers of the one before would show up as well.
TEST_P(Dynamics, RneaSplitsIntoMassMatrixCoriolisAndGravity) {
  rb::RandomGenerator rng(7);
  rb::Data data(model_);
  const VectorXd zero = VectorXd::Zero(model_.nv);
  for (int trial = 0; trial < 5; ++trial) {
    const VectorXd q = random_q(model_, rng);
    const VectorXd v = random_vector(model_.nv, rng);
    const VectorXd a = random_vector(model_.nv, rng);
    const MatrixXd M = rb::crba(model_, data, q);
    const VectorXd g = rb::generalized_gravity(model_, data, q);
    const VectorXd Cv = rb::coriolis_times_velocity(model_, data, q, v);
    const VectorXd tau = rb::rnea(model_, data, q, v, a);
    const VectorXd tau_v0 = rb::rnea(model_, data, q, v, zero);
    const VectorXd tau_00 = rb::rnea(model_, data, q, zero, zero);
    const VectorXd tau_0a = rb::rnea(model_, data, q, zero, a);
    // Makes the tolerances relative to the largest torque, with the 1 as a floor for small ones: a
    // peak of 250 allows an error of 2.51e-10.
    const double scale = 1.0 + tau.cwiseAbs().maxCoeff();
    EXPECT_LE((tau_00 - g).norm(), 1e-12 * scale);
    EXPECT_LE((tau_v0 - g - Cv).norm(), 1e-12 * scale);
    EXPECT_LE((tau_0a - g - M * a).norm(), 1e-12 * scale);
    // The subtraction cancels gravity and velocity terms together, leaving M a even though the
    // joints are moving.
    EXPECT_LE((tau - tau_v0 - M * a).norm(), 1e-12 * scale);
    EXPECT_LE((tau - (M * a + Cv + g)).norm(), 1e-12 * scale);

    EXPECT_TRUE(M == M.transpose());  // exactly
    // The Cholesky factorization succeeds only for a positive definite matrix. Eigen's llt reads
    // just the lower triangle, so it says nothing about symmetry, which the line above checks.
    EXPECT_EQ(M.llt().info(), Eigen::Success);

    // Kinetic energy: v^T M v = sum_j v_j^T I_j v_j with the joint velocities of kinematics.
    rb::forward_kinematics(model_, data, q, v);
    // Both sides leave out the factor 1/2, so this is twice the kinetic energy.
    double energy = 0.0;
    for (int j = 1; j < model_.njoints; ++j) {
      // Velocity and inertia are both expressed in the joint's own frame, so the product needs no
      // change of frame.
      energy += data.v[j].dot(model_.inertias[j] * data.v[j]);
    }
    EXPECT_NEAR(v.dot(M * v), energy, 1e-12 * (1.0 + energy));
  }
}

// Checks the analytic terms against central differences of quantities computed along other routes:
// gravity from the potential energy, the velocity products from the change of the mass matrix. The
// shifted evaluations go through work.
TEST_P(Dynamics, GravityAndCoriolisMatchFiniteDifferences) {
  rb::RandomGenerator rng(11);
  rb::Data data(model_), work(model_);
  // The truncation error of a central difference shrinks with h^2, about 1e-12 here, while
  // rounding grows as 1/h, about 1e-16 / 1e-6 = 1e-10 relative to the values. The 1e-7 tolerances
  // below leave room for both.
  const double h = 1e-6;
  for (int trial = 0; trial < 3; ++trial) {
    const VectorXd q = random_q(model_, rng);
    const VectorXd v = random_vector(model_.nv, rng);
    // g = dU/dq through integrate.
    const VectorXd g = rb::generalized_gravity(model_, data, q);
    VectorXd g_fd(model_.nv);
    for (int k = 0; k < model_.nv; ++k) {
      // The step is a velocity-sized vector that integrate applies to q. Adding it to q directly
      // would not do for joints whose nq and nv differ.
      const VectorXd e = VectorXd::Unit(model_.nv, k) * h;
      g_fd(k) = (potential_energy(model_, work, rb::integrate(model_, q, e)) -
                 potential_energy(model_, work, rb::integrate(model_, q, -e))) /
                (2 * h);
    }
    EXPECT_LE((g - g_fd).norm(), 1e-7 * (1.0 + g.norm()));
    // Power balance: v^T C(q, v) v = v^T dM/dt v / 2, dM/dt along q (+) t v.
    const VectorXd Cv = rb::coriolis_times_velocity(model_, data, q, v);
    // Moving for a time h at speed v, forwards here and backwards below, gives M at both ends of
    // an interval of length 2h.
    const MatrixXd Mp = rb::crba(model_, work, rb::integrate(model_, q, h * v));
    const MatrixXd Mm = rb::crba(model_, work, rb::integrate(model_, q, -h * v));
    // The 0.5 belongs to the power balance and the 2h to the central difference. The balance holds
    // for any valid choice of the Coriolis matrix, because just the product C v enters.
    const double power = 0.5 * v.dot((Mp - Mm) * v) / (2 * h);
    EXPECT_NEAR(v.dot(Cv), power, 1e-7 * (1.0 + std::abs(power)));
  }
}

// Gravity on placements where one coordinate moved, the others kept, is the full evaluation at
// the moved q bit for bit, and placing the joint back gives the one at q.
TEST_P(Dynamics, GravityOnKeptPlacementsIsTheFullOneBitForBit) {
  rb::RandomGenerator rng(13);
  // data keeps the placements that are updated joint by joint, while work does the full
  // evaluations. Sharing one Data would overwrite the placements under test.
  rb::Data data(model_), work(model_);
  const VectorXd q = random_q(model_, rng);
  const VectorXd g = rb::generalized_gravity(model_, work, q);
  rb::forward_kinematics(model_, data, q);
  // Runs over the nq configuration coordinates, not the nv speeds. Coordinates that are tied
  // together, such as those of a quaternion, are shifted without renormalizing; both sides get the
  // same raw numbers, so exact equality can still be asked for.
  for (int k = 0; k < model_.nq; ++k) {
    VectorXd moved = q;
    moved[k] += 1e-3;
    // The first pointer holds the coordinates to reach, the second those that the placements in
    // data now stand for.
    rb::detail::replace_moved_joints(model_, data, moved.data(), q.data());
    const VectorXd g_moved = rb::detail::gravity_on_placements(model_, data);
    EXPECT_TRUE(g_moved == rb::generalized_gravity(model_, work, moved)) << "coordinate " << k;
    // Swapping the two pointers undoes the move. The next coordinate relies on this, as it names q
    // as the current state again.
    rb::detail::replace_moved_joints(model_, data, q.data(), moved.data());
    EXPECT_TRUE(rb::detail::gravity_on_placements(model_, data) == g) << "coordinate " << k;
  }
}

// From one recorded pass, the pass after each joint in turn moved (its placement for gravity,
// its speeds for the velocity products) and went back is the whole pass bit for bit: the
// subtrees beside the moved joint keep their recorded sums.
void expect_passes_after_one_joint_moved_whole(const rb::Model& model, unsigned seed) {
  rb::RandomGenerator rng(seed);
  rb::Data data(model), work(model);
  const VectorXd q = random_q(model, rng);
  const VectorXd v = random_vector(model.nv, rng);
  // Filled by newton_euler_recorded and then read by newton_euler_after_joint. It describes one
  // state and one kind of pass, so it is recorded again before switching from gravity to the
  // velocity products.
  rb::detail::NewtonEulerRecord record;
  VectorXd out;
  rb::forward_kinematics(model, data, q);
  // A null velocity pointer asks for the gravity torques. With velocities, as further down, the
  // result is the velocity products without gravity.
  EXPECT_TRUE(rb::detail::newton_euler_recorded(model, data, nullptr, record) ==
              rb::generalized_gravity(model, work, q));
  for (int j = 1; j < model.njoints; ++j) {
    VectorXd moved = q;
    // Moves just the first coordinate of the joint, which is enough to change the placement of a
    // joint with several.
    moved[model.joints[j].idx_q] += 1e-3;
    rb::detail::replace_moved_joints(model, data, moved.data(), q.data());
    // The record is made once and serves all the joints in turn, so this call must leave it
    // describing the state at q.
    rb::detail::newton_euler_after_joint(model, data, nullptr, record, j, out);
    EXPECT_TRUE(out == rb::generalized_gravity(model, work, moved)) << "joint " << j;
    // Without this the next pass would have two moved joints, while it is told of one.
    rb::detail::replace_moved_joints(model, data, q.data(), moved.data());
  }
  // The placements are back at q by now, so no new forward kinematics is needed. This replaces the
  // gravity record.
  EXPECT_TRUE(rb::detail::newton_euler_recorded(model, data, v.data(), record) ==
              rb::coriolis_times_velocity(model, work, q, v));
  for (int j = 1; j < model.njoints; ++j) {
    VectorXd faster = v;
    // Speeds up all the degrees of freedom of joint j, a single one for a hinge and several for a
    // floating joint. The placements depend on q alone and stay as they are.
    for (int c = 0; c < model.joints[j].nv; ++c) faster[model.joints[j].idx_v + c] += 0.3;
    rb::detail::newton_euler_after_joint(model, data, faster.data(), record, j, out);
    EXPECT_TRUE(out == rb::coriolis_times_velocity(model, work, q, faster)) << "joint " << j;
  }
}

TEST_P(Dynamics, PassAfterOneJointMovedIsTheWholeOneBitForBit) {
  expect_passes_after_one_joint_moved_whole(model_, 17);
}

// The same pass asked for some joints' torques only (each joint alone, then about half of them
// at random): those are the whole pass's bit for bit, the others the recorded pass's.
void expect_flagged_torques_of_passes_whole(const rb::Model& model, unsigned seed) {
  rb::RandomGenerator rng(seed);
  rb::Data data(model), work(model);
  const VectorXd q = random_q(model, rng);
  const VectorXd v = random_vector(model.nv, rng);
  // Masks are indexed by joint and include entry 0, the universe, which has no torque and stays
  // unflagged.
  const std::size_t nj = static_cast<std::size_t>(model.njoints);
  std::vector<std::vector<char>> masks;
  for (std::size_t k = 1; k < nj; ++k) {
    masks.emplace_back(nj, 0);
    masks.back()[k] = 1;
  }
  masks.emplace_back(nj, 0);
  // Draws lie in [-1, 1), so the sign works as a coin toss for each joint. For three moving joints
  // the masks are 0100, 0010, 0001 and this random one.
  for (std::size_t k = 1; k < nj; ++k) masks.back()[k] = random_vector(1, rng)[0] > 0.0;
  // Entry by entry: the flagged joints' against `whole`, the others' against `recorded`.
  const auto expect_flagged = [&](const VectorXd& out, const VectorXd& whole,
                                  const VectorXd& recorded, const std::vector<char>& read,
                                  const std::string& where) {
    for (std::size_t k = 1; k < nj; ++k) {
      const rb::JointModel& joint = model.joints[k];
      // Choosing per joint, not per entry, fits the mask: all the torques of one joint are either
      // recomputed or left as recorded.
      const VectorXd& expected = read[k] ? whole : recorded;
      EXPECT_TRUE(out.segment(joint.idx_v, joint.nv) == expected.segment(joint.idx_v, joint.nv))
          << where << ", joint " << k << (read[k] ? " (read)" : "");
    }
  };
  rb::detail::NewtonEulerRecord record;
  // Kept across masks and across the gravity and motion halves, so an entry the pass did not write
  // would still hold an older result and fail the comparison.
  VectorXd out;
  for (std::size_t m = 0; m < masks.size(); ++m) {
    const std::vector<char>& read = masks[m];
    rb::forward_kinematics(model, data, q);
    // A copy of the recorded torques, needed later as the expected values of the joints that are
    // not flagged.
    const VectorXd at_q = rb::detail::newton_euler_recorded(model, data, nullptr, record);
    for (int j = 1; j < model.njoints; ++j) {
      VectorXd moved = q;
      moved[model.joints[j].idx_q] += 1e-3;
      rb::detail::replace_moved_joints(model, data, moved.data(), q.data());
      // The mask is passed by address as an optional last argument. Calls without it, as in the
      // function above, are held to the whole pass for all torques.
      rb::detail::newton_euler_after_joint(model, data, nullptr, record, j, out, &read);
      expect_flagged(out, rb::generalized_gravity(model, work, moved), at_q, read,
                     "gravity, mask " + std::to_string(m) + ", moved " + std::to_string(j));
      rb::detail::replace_moved_joints(model, data, q.data(), moved.data());
    }
    // Records the velocity pass at the unmoved speeds v; the loop below then raises one joint's
    // speeds at a time, always starting from v.
    const VectorXd motion = rb::detail::newton_euler_recorded(model, data, v.data(), record);
    for (int j = 1; j < model.njoints; ++j) {
      VectorXd faster = v;
      for (int c = 0; c < model.joints[j].nv; ++c) faster[model.joints[j].idx_v + c] += 0.3;
      rb::detail::newton_euler_after_joint(model, data, faster.data(), record, j, out, &read);
      expect_flagged(out, rb::coriolis_times_velocity(model, work, q, faster), motion, read,
                     "motion, mask " + std::to_string(m) + ", moved " + std::to_string(j));
    }
  }
}

TEST_P(Dynamics, PassAfterOneJointMovedGivesTheFlaggedTorquesOfTheWholeOne) {
  expect_flagged_torques_of_passes_whole(model_, 19);
}

// The same where the joints' order interleaves two branches (a subtree is not the run from its
// joint to its last one) and a joint has three children.
TEST(InterleavedTree, PassAfterOneJointMovedIsTheWholeOneBitForBit) {
  rb::Model model;
  const auto joint = [](rb::JointKind kind, const Vector3d& axis) {
    rb::JointModel j;
    j.kind = kind;
    j.axis = axis;
    j.nq = j.nv = 1;
    return j;
  };
  const VectorXd lo = VectorXd::Constant(1, -2.0), hi = VectorXd::Constant(1, 2.0);
  const VectorXd one = VectorXd::Ones(1);
  // The entries become joints 1 to 8 in this order, and a parent has to come before its children.
  // The subtree of joint 1 is {1, 3, 5, 6, 8} and that of joint 2 is {2, 4, 7}, so neither is a
  // run of consecutive indices; joint 1 has the three children 3, 5 and 8.
  const struct { rb::JointIndex parent; rb::JointKind kind; Vector3d axis; } tree[] = {
      {0, rb::JointKind::RZ, Vector3d::UnitZ()}, {0, rb::JointKind::RX, Vector3d::UnitX()},
      {1, rb::JointKind::RY, Vector3d::UnitY()}, {2, rb::JointKind::PX, Vector3d::UnitX()},
      {1, rb::JointKind::RX, Vector3d::UnitX()}, {3, rb::JointKind::RZ, Vector3d::UnitZ()},
      {2, rb::JointKind::RY, Vector3d::UnitY()}, {1, rb::JointKind::RZ, Vector3d::UnitZ()}};
  rb::RandomGenerator rng(29);
  for (const auto& t : tree) {
    // The offset also supplies the angle of the placement's rotation, so one draw of three numbers
    // gives each joint both a shift and a tilt.
    const Vector3d offset = random_vector(3, rng) * 0.3;
    const rb::SE3 placement(Eigen::AngleAxisd(offset.x(), Vector3d::UnitY()).toRotationMatrix(),
                            offset);
    const rb::JointIndex j =
        model.add_joint(t.parent, joint(t.kind, t.axis), placement, "j", lo, hi, one, one);
    const Vector3d lever = random_vector(3, rng) * 0.1;
    // The mass depends on the index, 0.6 for joint 1 up to 1.3 for joint 8, so that mixing up two
    // bodies changes the torques.
    model.inertias[j] = rb::Inertia(0.5 + 0.1 * static_cast<double>(j), lever,
                                    Eigen::Vector3d(0.02, 0.03, 0.01).asDiagonal());
  }
  expect_passes_after_one_joint_moved_whole(model, 31);
  expect_flagged_torques_of_passes_whole(model, 37);
}

// The passes that reuse placements another pass left are those passes bit for bit: one joint
// placed alone is what replace_moved_joints places, rnea on the placements crba left (or any
// forward kinematics at q) is rnea(q, v, a), and gravity on place_joints(q) is g(q).
TEST_P(Dynamics, PassesOnPlacementsLeftAtQAreTheWholeOnesBitForBit) {
  rb::RandomGenerator rng(23);
  rb::Data data(model_), work(model_);
  const VectorXd q = random_q(model_, rng);
  const VectorXd v = random_vector(model_.nv, rng);
  const VectorXd a = random_vector(model_.nv, rng);
  // Called for the placements it leaves in data; the mass matrix itself is not used. The next
  // check passes no q and depends on this call.
  rb::crba(model_, data, q);
  EXPECT_TRUE(rb::detail::rnea_on_placements(model_, data, v.data(), a.data()) ==
              rb::rnea(model_, work, q, v, a));
  // A new Data, so gravity cannot profit from anything that the calls above left in data.
  rb::Data placed(model_);
  rb::detail::place_joints(model_, placed, q.data());
  EXPECT_TRUE(rb::detail::gravity_on_placements(model_, placed) ==
              rb::generalized_gravity(model_, work, q));
  for (int j = 1; j < model_.njoints; ++j) {
    VectorXd moved = q;
    moved[model_.joints[j].idx_q] += 1e-3;
    // The previous round left joint j - 1 moved in both, so both start again from q.
    rb::forward_kinematics(model_, data, q);
    rb::forward_kinematics(model_, work, q);
    rb::detail::place_joint(model_, data, j, moved.data());
    rb::detail::replace_moved_joints(model_, work, moved.data(), q.data());
    // Goes over all the joints, not just j, to show that placing one joint alone leaves the other
    // local placements unchanged.
    for (int k = 1; k < model_.njoints; ++k) {
      EXPECT_TRUE(data.liMi[k].rotation() == work.liMi[k].rotation() &&
                  data.liMi[k].translation() == work.liMi[k].translation())
          << "joint " << j << ", placement " << k;
    }
  }
}

// crba on the placements forward kinematics left at q (with or without velocities, as the
// model's own update leaves them) is crba(q) bit for bit, its Jacobian columns included.
TEST_P(Dynamics, MassMatrixOnPlacementsLeftAtQIsTheWholeOneBitForBit) {
  rb::RandomGenerator rng(29);
  rb::Data data(model_), work(model_);
  for (int trial = 0; trial < 3; ++trial) {
    const VectorXd q = random_q(model_, rng);
    const VectorXd v = random_vector(model_.nv, rng);
    // The first trial leaves placements without velocities, the other two with them.
    if (trial == 0) {
      rb::forward_kinematics(model_, data, q);
    } else {
      rb::forward_kinematics(model_, data, q, v);
    }
    // NaN compares unequal even to itself, so a Jacobian column that crba_on_placements failed to
    // write would fail the comparison of J below, and a stale one it read would spoil M.
    data.J.setConstant(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(rb::detail::crba_on_placements(model_, data) == rb::crba(model_, work, q))
        << "trial " << trial;
    // work.J was filled by the full crba in the check above, so the two checks have to stay in
    // this order.
    EXPECT_TRUE(data.J == work.J) << "trial " << trial;
  }
}

// The base wrench of a floating base is the momentum rate minus the weight:
// Ad(oMi[1])^-T tau[0:6] = dh_O/dt - sum_j m_j (g; c_j x g), at the world origin.
// The free-base robots only: the base wrench exists only with a free flyer.
class FreeBaseDynamics : public Dynamics {};

TEST_P(FreeBaseDynamics, FreeFlyerBaseWrenchBalancesMomentumRateAndWeight) {
  rb::RandomGenerator rng(5);
  rb::Data data(model_), work(model_);
  const Vector3d gravity = model_.gravity.head<3>();
  const double h = 1e-6;
  for (int trial = 0; trial < 3; ++trial) {
    const VectorXd q = random_q(model_, rng);
    const VectorXd v = random_vector(model_.nv, rng);
    const VectorXd a = random_vector(model_.nv, rng);
    // Positions and speeds are both shifted, by h v and h a, to follow the motion through (q, v)
    // with acceleration a. The second-order part of the position, h^2 a / 2, is the same at both
    // ends and drops out of the central difference.
    const Vector6d h_rate = (world_momentum(model_, work, rb::integrate(model_, q, h * v), v + h * a) -
                             world_momentum(model_, work, rb::integrate(model_, q, -h * v), v - h * a)) /
                            (2 * h);
    // The differences above left work at a shifted configuration; the centres of mass below need
    // the placements at q.
    rb::forward_kinematics(model_, work, q);
    Vector6d weight = Vector6d::Zero();
    double mass = 0.0;
    Vector3d com = Vector3d::Zero();
    for (int j = 1; j < model_.njoints; ++j) {
      const rb::Inertia& Y = model_.inertias[j];
      const Vector3d c = work.oMi[j].act(Y.lever());
      weight.head<3>() += Y.mass() * gravity;
      // The moment of the weight is taken about the world origin, the same point the momentum
      // refers to.
      weight.tail<3>() += c.cross(Y.mass() * gravity);
      mass += Y.mass();
      com += Y.mass() * c;
    }
    com /= mass;
    const VectorXd tau = rb::rnea(model_, data, q, v, a);
    // The first six torques are the base wrench in the base's own frame, which requires joint 1 to
    // be the free flyer. The placement comes from the rnea call just above.
    const Vector6d base = data.oMi[1].act_force(tau.head<6>());
    // Looser than the identities elsewhere, because the momentum rate is a finite difference.
    EXPECT_LE((base - (h_rate - weight)).norm(), 1e-6 * (1.0 + h_rate.norm() + weight.norm()));

    // At rest the base carries the weight, applied at the CoM.
    const VectorXd g = rb::generalized_gravity(model_, data, q);
    // Reads the placement that generalized_gravity left in data, again at q.
    const Vector6d support = data.oMi[1].act_force(g.head<6>());
    EXPECT_LE((support.head<3>() + mass * gravity).norm(), 1e-12 * mass);
    // The weight acts as one force at the centre of mass, so its support has the moment com x (-m
    // g) about the origin. No finite difference is involved, hence the tight tolerance.
    EXPECT_LE((support.tail<3>() - com.cross(-mass * gravity)).norm(), 1e-12 * mass);
  }
}

// Replaces GoogleTest's numeric suffixes, so that a failure names the robot, as in
// Robots/Dynamics.<test>/panda.
std::string robot_name(const testing::TestParamInfo<soravel::test::TestRobot>& info) {
  return info.param.name;
}

// Filtering the parameters means that the fixed-base robots have no base-wrench test at all,
// instead of one that is skipped.
std::vector<soravel::test::TestRobot> free_base_robots() {
  std::vector<soravel::test::TestRobot> robots;
  for (const auto& robot : soravel::test::kTestRobots)
    if (robot.floating_base) robots.push_back(robot);
  return robots;
}

INSTANTIATE_TEST_SUITE_P(Robots, Dynamics, testing::ValuesIn(soravel::test::kTestRobots),
                         robot_name);
// A suite of its own: the tests written for Dynamics are not repeated for the derived fixture.
INSTANTIATE_TEST_SUITE_P(Robots, FreeBaseDynamics, testing::ValuesIn(free_base_robots()),
                         robot_name);

// Two links in the xy plane about z, gravity along -y: the textbook closed forms.
TEST(TwoLinkArm, MatchesClosedForm) {
  // The closed forms use the inertias about z through each centre of mass; the ixx and iyy values
  // in the URDF do not matter for motion in the plane.
  const double m1 = 1.3, m2 = 0.8, l1 = 0.6, lc1 = 0.25, lc2 = 0.2, I1 = 0.05, I2 = 0.02;
  // std::to_string writes six decimals, so 0.25 becomes "0.250000". Constants with more decimals
  // would be rounded in the URDF but not in the closed forms, and the tight tolerances would fail.
  const std::string urdf = R"(<?xml version="1.0"?>
<robot name="two_link">
  <link name="base"/>
  <link name="link1"><inertial><origin xyz=")" + std::to_string(lc1) + R"( 0 0"/><mass value=")" +
                           std::to_string(m1) + R"("/>
    <inertia ixx="0.01" ixy="0" ixz="0" iyy="0.04" iyz="0" izz=")" + std::to_string(I1) + R"("/></inertial></link>
  <link name="link2"><inertial><origin xyz=")" + std::to_string(lc2) + R"( 0 0"/><mass value=")" +
                           std::to_string(m2) + R"("/>
    <inertia ixx="0.003" ixy="0" ixz="0" iyy="0.02" iyz="0" izz=")" + std::to_string(I2) + R"("/></inertial></link>
  <joint name="j1" type="revolute"><parent link="base"/><child link="link1"/>
    <axis xyz="0 0 1"/><limit lower="-3" upper="3" effort="1" velocity="1"/></joint>
  <joint name="j2" type="revolute"><parent link="link1"/><child link="link2"/>
    <origin xyz=")" + std::to_string(l1) + R"( 0 0"/><axis xyz="0 0 1"/>
    <limit lower="-3" upper="3" effort="1" velocity="1"/></joint>
</robot>)";
  rb::Model model = rb::build_model_from_urdf_string(urdf, false);
  const double gy = 9.81;
  // Turns gravity into the plane of motion. Along z it would be parallel to both axes and give no
  // torque.
  rb::set_gravity(model, Vector3d(0.0, -gy, 0.0));
  EXPECT_EQ(model.gravity, (Vector6d() << 0.0, -gy, 0.0, 0.0, 0.0, 0.0).finished());
  rb::Data data(model);
  // q2 is away from 0, so sin(q2) and with it the velocity products do not vanish.
  const double q1 = 0.7, q2 = -1.1, qd1 = 0.9, qd2 = -0.4, qdd1 = 0.3, qdd2 = 1.2;
  const VectorXd q = (VectorXd(2) << q1, q2).finished();
  const VectorXd v = (VectorXd(2) << qd1, qd2).finished();
  const VectorXd a = (VectorXd(2) << qdd1, qdd2).finished();

  MatrixXd M(2, 2);
  M(0, 0) = I1 + I2 + m1 * lc1 * lc1 + m2 * (l1 * l1 + lc2 * lc2 + 2 * l1 * lc2 * std::cos(q2));
  M(0, 1) = M(1, 0) = I2 + m2 * (lc2 * lc2 + l1 * lc2 * std::cos(q2));
  // Parallel axis theorem for the second link alone: 0.02 + 0.8 * 0.2^2 = 0.052.
  M(1, 1) = I2 + m2 * lc2 * lc2;
  // Common factor of both velocity terms, 0.096 * sin(-1.1), about -0.0856. The first entry of Cv
  // is then 0.0856 * (-0.72 + 0.16), about -0.048.
  const double s = m2 * l1 * lc2 * std::sin(q2);
  const VectorXd Cv = (VectorXd(2) << -s * (2 * qd1 * qd2 + qd2 * qd2), s * qd1 * qd1).finished();
  // The derivative of the potential energy: heights are sines of the summed angles, so the torques
  // contain cosines. The first joint carries both links, the second just its own.
  const VectorXd g = (VectorXd(2) << (m1 * lc1 + m2 * l1) * gy * std::cos(q1) +
                                          m2 * lc2 * gy * std::cos(q1 + q2),
                      m2 * lc2 * gy * std::cos(q1 + q2))
                         .finished();

  EXPECT_LE((rb::crba(model, data, q) - M).norm(), 1e-14);
  EXPECT_LE((rb::generalized_gravity(model, data, q) - g).norm(), 1e-13);
  EXPECT_LE((rb::coriolis_times_velocity(model, data, q, v) - Cv).norm(), 1e-14);
  EXPECT_LE((rb::rnea(model, data, q, v, a) - (M * a + Cv + g)).norm(), 1e-13);

  // Gravity is the model's: none, then reversed.
  rb::set_gravity(model, Vector3d::Zero());
  // A tolerance of zero asks for exact zeros. Reusing data also shows that a change of the model's
  // gravity takes effect without building a new Data.
  EXPECT_TRUE(rb::generalized_gravity(model, data, q).isZero(0.0));
  rb::set_gravity(model, Vector3d(0.0, gy, 0.0));
  EXPECT_LE((rb::generalized_gravity(model, data, q) + g).norm(), 1e-13);
}

TEST(DynamicsArguments, SizesAndDataAreChecked) {
  const rb::Model model = rb::build_model_from_urdf_string(soravel::test::kAllKindsDynamics, true);
  rb::Data data(model);
  const VectorXd q = rb::neutral(model);
  const VectorXd v = VectorXd::Zero(model.nv);
  // One entry too many for v and a. It serves as a wrong q as well, which holds as long as nq is
  // not nv + 1 for this robot.
  const VectorXd bad = VectorXd::Zero(model.nv + 1);
  // Each call has a single wrong argument, so the exception can be put down to that one.
  EXPECT_THROW(rb::rnea(model, data, bad, v, v), std::invalid_argument);
  EXPECT_THROW(rb::rnea(model, data, q, bad, v), std::invalid_argument);
  EXPECT_THROW(rb::rnea(model, data, q, v, bad), std::invalid_argument);
  EXPECT_THROW(rb::crba(model, data, bad), std::invalid_argument);
  EXPECT_THROW(rb::generalized_gravity(model, data, bad), std::invalid_argument);
  EXPECT_THROW(rb::coriolis_times_velocity(model, data, q, bad), std::invalid_argument);
  // Default-constructed and so not sized for this model, while the vectors passed with it are
  // valid.
  rb::Data other;
  EXPECT_THROW(rb::rnea(model, other, q, v, v), std::invalid_argument);
  EXPECT_THROW(rb::crba(model, other, q), std::invalid_argument);
  // A model without moving joints has empty results.
  const rb::Model fixed = rb::build_model_from_urdf_string(
      R"(<robot name="one"><link name="a"><inertial><mass value="1"/>
         <inertia ixx="1" ixy="0" ixz="0" iyy="1" iyz="0" izz="1"/></inertial></link></robot>)",
      false);
  rb::Data fixed_data(fixed);
  // Size 0 is the right size here, so the calls must return empty results and not throw.
  const VectorXd none(0);
  EXPECT_EQ(rb::rnea(fixed, fixed_data, none, none, none).size(), 0);
  EXPECT_EQ(rb::crba(fixed, fixed_data, none).size(), 0);
}

TEST(DynamicsAllocation, NoHeapAllocationOnceDataExists) {
  const rb::Model model = rb::build_model_from_urdf_string(soravel::test::kAllKindsDynamics, true);
  rb::Data data(model);
  rb::RandomGenerator rng(3);
  const VectorXd q = random_q(model, rng);
  const VectorXd v = random_vector(model.nv, rng);
  const VectorXd a = random_vector(model.nv, rng);
  // Starts after the model, the Data and the input vectors exist, since building those allocates.
  // The results below are dropped on purpose: storing one in a VectorXd would allocate and be
  // counted.
  soravel::test::AllocationCounter during;
  rb::rnea(model, data, q, v, a);
  rb::crba(model, data, q);
  rb::generalized_gravity(model, data, q);
  rb::coriolis_times_velocity(model, data, q, v);
  EXPECT_EQ(during.count(), 0);
  soravel::test::AllocationCounter copying;
  rb::Data copy(data);  // the counter itself works
  EXPECT_GT(copying.count(), 0);
}

}  // namespace
