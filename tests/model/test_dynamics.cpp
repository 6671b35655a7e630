// RobotModel dynamics and centroidal momentum: identities, finite differences, failure tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "model/model_test_support.hpp"
#include "soravel/model.hpp"

using soravel::RobotModel;
using soravel::test::expect_throw_message;
using soravel::test::ArmState;
using soravel::test::kArm;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();


TEST(RobotModelDynamics, IdentitiesAndGravity) {
  RobotModel robot(kArm, true);
  const ArmState s(robot);
  const int nv = robot.model.nv;
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(nv);
  // A new robot has zero velocity, so its momentum is exactly zero and needs no tolerance.
  EXPECT_EQ(robot.get_centroidal_momentum(), Eigen::VectorXd::Zero(6));
  // Inverse dynamics computes M a + C v + g. With v and a both zero only gravity is left; the next
  // check adds v to isolate the Coriolis term.
  EXPECT_LE((robot.rnea(s.q, zero, zero) - robot.compute_generalized_gravity(s.q)).norm(), 1e-12);
  EXPECT_LE((robot.rnea(s.q, s.v, zero) - robot.compute_generalized_gravity(s.q) -
             robot.compute_coriolis(s.q, s.v)).norm(), 1e-11);
  const Eigen::MatrixXd M = robot.compute_mass_matrix(s.q);
  // Exact equality demands that both triangles hold the same numbers, not just close ones.
  EXPECT_EQ(M, M.transpose());
  // Subtracting the zero-acceleration result cancels the Coriolis and gravity terms and leaves M
  // a. Here v also serves as the acceleration, since any vector of length nv will do.
  EXPECT_LE((robot.rnea(s.q, s.v, s.v) - robot.rnea(s.q, s.v, zero) - M * s.v).norm(), 1e-11);

  // The momentum matrix depends on q alone, so the form that also takes a velocity must give the
  // identical result.
  EXPECT_EQ(robot.compute_centroidal_momentum_matrix(s.q),
            robot.compute_centroidal_momentum_matrix(s.q, zero));
  EXPECT_LE((robot.compute_centroidal_momentum(s.q, s.v) -
             robot.compute_centroidal_momentum_matrix(s.q, s.v) * s.v).norm(), 1e-12);
  EXPECT_EQ(robot.compute_centroidal_momentum_matrix_bias(s.q, zero), Eigen::VectorXd::Zero(6));
  // dAg is the time derivative of Ag along q (+) t v.
  const double h = 1e-6;
  // The central difference has an error of order h squared, about 1e-12, plus rounding of roughly
  // 1e-16 / 1e-6 = 1e-10, both well under the 1e-6 tolerance. The steps go through integrate
  // because q has 14 entries and v has 13, and a plain sum could not keep the quaternion at unit
  // length.
  const Eigen::MatrixXd dAg = (robot.compute_centroidal_momentum_matrix(robot.integrate(s.q, s.v, h)) -
                               robot.compute_centroidal_momentum_matrix(robot.integrate(s.q, s.v, -h))) /
                              (2 * h);
  EXPECT_LE((robot.compute_centroidal_momentum_matrix_time_variation(s.q, s.v) - dAg).norm(), 1e-6);

  robot.set_gravity(Eigen::Vector3d::Zero());
  EXPECT_EQ(robot.get_gravity(), Eigen::Vector3d::Zero());
  EXPECT_EQ(robot.compute_generalized_gravity(s.q), zero);
  robot.set_gravity(Eigen::Vector3d(0.0, 0.0, -1.62));
  EXPECT_EQ(robot.get_gravity(), Eigen::Vector3d(0.0, 0.0, -1.62));
  // The base wrench balances the weight on the moon.
  EXPECT_NEAR(robot.compute_generalized_gravity(s.q).head<3>().norm(), 1.62 * robot.get_total_mass(), 1e-9);
}

TEST(RobotModelDynamics, FailureTable) {
  RobotModel robot(kArm, true);
  const Eigen::VectorXd q = robot.neutral_configuration(), v = Eigen::VectorXd::Zero(13);
  // For this robot nq is 14 and nv is 13, so each wrong vector has the length that would be right
  // for the other one.
  const Eigen::VectorXd q_short = Eigen::VectorXd::Zero(13), v_long = Eigen::VectorXd::Zero(14);
  Eigen::VectorXd q_nan = q, v_nan = v;
  // Index 9 is the third arm joint, after 3 position and 4 quaternion entries, so the check has to
  // reach beyond the base.
  q_nan(9) = kNaN;
  v_nan(2) = std::numeric_limits<double>::infinity();
  const std::string q_size = "Configuration vector size mismatch. Expected 14, got 13";
  const std::string v_size = "Velocity vector size mismatch. Expected 13, got 14";
  const std::string q_finite = "Configuration vector entries must be finite";
  const std::string v_finite = "Velocity vector entries must be finite";

  using Call = std::function<void()>;
  // Where two arguments are bad, the expected message fixes the order. In the second row q has a
  // NaN and v the wrong length, and q is reported, so q is checked completely before v.
  const std::vector<std::pair<Call, std::string>> invalid = {
      {[&] { robot.compute_centroidal_momentum(q_short, v); }, q_size},
      {[&] { robot.compute_centroidal_momentum(q_nan, v_long); }, q_finite},
      {[&] { robot.compute_centroidal_momentum(q, v_long); }, v_size},
      {[&] { robot.compute_centroidal_momentum(q, Eigen::VectorXd()); },
       "Velocity vector size mismatch. Expected 13, got 0"},
      {[&] { robot.compute_centroidal_momentum(q, v_nan); }, v_finite},
      {[&] { robot.compute_centroidal_momentum_matrix(q_short); }, q_size},
      {[&] { robot.compute_centroidal_momentum_matrix(q_nan); }, q_finite},
      {[&] { robot.compute_centroidal_momentum_matrix(q, v_long); }, v_size},
      {[&] { robot.compute_centroidal_momentum_matrix(q, v_nan); }, v_finite},
      {[&] { robot.compute_centroidal_momentum_matrix_time_variation(q, Eigen::VectorXd()); },
       "Velocity vector size mismatch. Expected 13, got 0"},
      {[&] { robot.compute_centroidal_momentum_matrix_time_variation(q_nan, v); }, q_finite},
      {[&] { robot.compute_centroidal_momentum_matrix_bias(q, v_nan); }, v_finite},
      {[&] { robot.compute_centroidal_momentum_matrix_bias(q_short, v); }, q_size},
  };
  for (const auto& [call, message] : invalid) expect_throw_message<std::invalid_argument>(call, message);

  // The dynamics functions use the same size messages but throw runtime_error instead of
  // invalid_argument. Callers that catch by type depend on this difference. The arguments are
  // tested in the order q, v, acceleration.
  const std::vector<std::pair<Call, std::string>> runtime = {
      {[&] { robot.rnea(q_short, v_long, v_long); }, q_size},
      {[&] { robot.rnea(q, v_long, v_long); }, v_size},
      {[&] { robot.rnea(q, v, v_long); }, "Acceleration vector size mismatch. Expected 13, got 14"},
      {[&] { robot.compute_mass_matrix(q_short); }, q_size},
      {[&] { robot.compute_coriolis(q_short, v); }, q_size},
      {[&] { robot.compute_coriolis(q, v_long); }, v_size},
      {[&] { robot.compute_generalized_gravity(q_short); }, q_size},
  };
  for (const auto& [call, message] : runtime) expect_throw_message<std::runtime_error>(call, message);

  // The dynamics accept non-finite entries.
  EXPECT_NO_THROW(robot.rnea(q_nan, v_nan, v));
  EXPECT_NO_THROW(robot.compute_mass_matrix(q_nan));

  // A stored state with a NaN entry is refused by the centroidal get_ forms.
  robot.update_configuration(q_nan);
  expect_throw_message<std::invalid_argument>([&] { robot.get_centroidal_momentum(); }, q_finite);
  expect_throw_message<std::invalid_argument>([&] { robot.get_centroidal_momentum_matrix_bias(); },
                                              q_finite);
  // This update also replaces the NaN configuration with a valid one. Otherwise q would be
  // reported first and the velocity message would not be reached.
  robot.update_kinematics(q, v_nan);
  expect_throw_message<std::invalid_argument>([&] { robot.get_centroidal_momentum_matrix(); }, v_finite);
  expect_throw_message<std::invalid_argument>(
      [&] { robot.get_centroidal_momentum_matrix_time_variation(); }, v_finite);
}

}  // namespace
