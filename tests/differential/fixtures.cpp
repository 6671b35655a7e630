/*
 * Builds the two robot states and the finite-difference values that the differential tests compare
 * against. Each state is a seeded step from the neutral configuration. A derivative comes from
 * evaluating a function of q at t = -h, 0 and h on one curved path. Placements are first turned
 * into six coordinates relative to the middle one and then take the same route.
 */
#include "differential/fixtures.hpp"

#include <random>

#include "soravel/rigid_body/kinematics.hpp"
#include "soravel/rigid_body/lie.hpp"
#include "support/reference.hpp"

namespace soravel::test {

namespace {

// A fixed seed repeats the same entries on every run with one standard library; separate seeds
// keep q, v and a unrelated.
Eigen::VectorXd uniform_vector(int n, unsigned seed, double scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(-scale, scale);
  Eigen::VectorXd x(n);
  for (Eigen::Index i = 0; i < n; ++i) x[i] = uniform(rng);
  return x;
}

}  // namespace

DifferentialCase arm_case() {
  DifferentialCase c;
  c.label = "arm";
  c.robot = std::make_shared<RobotModel>(
      std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf");
  c.frame_a = "tool";
  c.frame_b = "link3";
  const int nv = c.robot->nv();
  c.q = c.robot->integrate(c.robot->neutral_configuration(), uniform_vector(nv, 7, 1.2), 1.0);
  c.v = uniform_vector(nv, 11, 1.5);
  c.a = uniform_vector(nv, 13, 2.0);
  return c;
}

DifferentialCase quadruped_case() {
  DifferentialCase c;
  c.label = "quadruped";
  c.robot = std::make_shared<RobotModel>(reference_robot_urdf("anymal_b"), true);
  c.frame_a = "LF_FOOT";
  c.frame_b = "RH_SHANK";
  const int nv = c.robot->nv();
  Eigen::VectorXd step = uniform_vector(nv, 17, 0.6);
  step.segment<3>(3) << 0.9, -0.7, 1.3;  // turn the base well away from upright
  c.q = c.robot->integrate(c.robot->neutral_configuration(), step, 1.0);
  c.v = uniform_vector(nv, 19, 1.5);
  c.a = uniform_vector(nv, 23, 2.0);
  return c;
}

Eigen::VectorXd along(const RobotModel& robot, const Eigen::VectorXd& q, const Eigen::VectorXd& v,
                      const Eigen::VectorXd& a, double t) {
  // Time is already inside the tangent step, hence the 1.0. At t = -h the step is -h v + h^2 a /
  // 2: v changes sign and a does not, so the second difference sees a.
  return robot.integrate(q, v * t + 0.5 * t * t * a, 1.0);
}

SE3 frame_pose_at(const RobotModel& robot, const std::string& frame, const Eigen::VectorXd& q) {
  // A local Data leaves the kinematics stored in the robot untouched.
  rigid_body::Data data(robot.model);
  rigid_body::forward_kinematics(robot.model, data, q);
  return rigid_body::frame_placement(robot.model, data, robot.model.find_frame(frame));
}

PathDerivatives coordinate_derivatives(const DifferentialCase& c,
                                       const std::function<Eigen::VectorXd(const Eigen::VectorXd&)>& y,
                                       double h) {
  const RobotModel& robot = *c.robot;
  const Eigen::VectorXd y0 = y(c.q);
  const Eigen::VectorXd yp = y(along(robot, c.q, c.v, c.a, h));
  const Eigen::VectorXd ym = y(along(robot, c.q, c.v, c.a, -h));
  return {(yp - ym) / (2 * h), (yp - 2 * y0 + ym) / (h * h)};
}

PathDerivatives placement_derivatives(const DifferentialCase& c,
                                      const std::function<SE3(const Eigen::VectorXd&)>& M,
                                      double h) {
  const SE3 m0 = M(c.q);
  auto coordinates = [&](const Eigen::VectorXd& q) {
    const SE3 m = M(q);
    Eigen::VectorXd out(6);
    // At the middle point this is log(I) = 0, so small h stays far from the log's branch at pi.
    out << m.translation(), rigid_body::log3(m.rotation() * m0.rotation().transpose());
    return out;
  };
  return coordinate_derivatives(c, coordinates, h);
}

::testing::AssertionResult near(const Eigen::VectorXd& x, const Eigen::VectorXd& y, double tol) {
  // Sizes are compared first so that the subtraction never meets mismatched vectors. A NaN makes
  // the comparison false and therefore fails.
  if (x.size() == y.size() && (x - y).norm() <= tol * std::max(1.0, y.norm())) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "\n  got      " << x.transpose() << "\n  expected "
                                       << y.transpose();
}

}  // namespace soravel::test
