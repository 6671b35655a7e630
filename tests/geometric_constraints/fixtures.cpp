/*
 * Supplies the geometric constraint tests with robot models, uniform limits and reference values
 * worked out independently of the constraint code. A pose comes from forward kinematics at a given
 * q, a coordinate function turns it into an error vector, and differencing that vector along a
 * joint path yields the expected rate and acceleration. Nothing is shared between calls: each load
 * builds a new model and each pose evaluation its own kinematics data.
 */
#include "geometric_constraints/fixtures.hpp"

#include <cmath>

#include <Eigen/Geometry>

#include "soravel/rigid_body/kinematics.hpp"
#include "soravel/rigid_body/lie.hpp"

namespace soravel::test {

namespace {
// The name serves as both directory and file stem, so "sora_arm7" resolves to
// examples/robots/sora_arm7/sora_arm7.urdf under the source root.
std::string robot_path(const std::string& name) {
  return std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/" + name + "/" + name + ".urdf";
}
}  // namespace

std::shared_ptr<RobotModel> load_arm7() { return std::make_shared<RobotModel>(robot_path("sora_arm7")); }

std::shared_ptr<RobotModel> load_dual() { return std::make_shared<RobotModel>(robot_path("sora_dual")); }

std::shared_ptr<RobotModel> load_swing_point() {
  return std::make_shared<RobotModel>(std::string(SORAVEL_TEST_DATA_DIR) +
                                      "/geometric_constraints/swing_point.urdf");
}

GeometricConstraintAccelerationPolicy uniform_policy(int dimension, double rate, double acceleration,
                                                     double braking) {
  GeometricConstraintAccelerationPolicy policy;
  policy.rate_limits = Eigen::VectorXd::Constant(dimension, rate);
  policy.acceleration_limits = Eigen::VectorXd::Constant(dimension, acceleration);
  policy.lower_braking_accelerations = Eigen::VectorXd::Constant(dimension, braking);
  policy.upper_braking_accelerations = Eigen::VectorXd::Constant(dimension, braking);
  return policy;
}

Eigen::VectorXd joint_box(int nv, double a) { return Eigen::VectorXd::Constant(nv, a); }

SE3 frame_pose_at(const RobotModel& robot, const std::string& frame, const Eigen::VectorXd& q) {
  // A local Data leaves the kinematic state held by the robot untouched, so a test can probe other
  // q in mid-check.
  rigid_body::Data data(robot.model);
  rigid_body::forward_kinematics(robot.model, data, q);
  return rigid_body::frame_placement(robot.model, data, robot.model.find_frame(frame));
}

Eigen::VectorXd point_coordinate(const SE3& frame, const Eigen::Vector3d& target) {
  return frame.translation() - target;
}

Eigen::VectorXd fixed_pose_coordinate(const SE3& frame, const SE3& reference) {
  Eigen::VectorXd c(6);
  // Translation stays in world axes, while the rotation error is expressed in the reference's
  // axes.
  c << frame.translation() - reference.translation(),
      rigid_body::log3(reference.rotation().transpose() * frame.rotation());
  return c;
}

Eigen::VectorXd relative_pose_coordinate(const SE3& a, const SE3& b) {
  Eigen::VectorXd c(6);
  // Unlike the fixed pose coordinate, the offset is rotated into a's axes.
  c << a.rotation().transpose() * (b.translation() - a.translation()),
      rigid_body::log3(a.rotation().transpose() * b.rotation());
  return c;
}

Eigen::VectorXd along(const RobotModel& robot, const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                      const Eigen::VectorXd& ddq, double t) {
  // The whole displacement is passed as a velocity over unit time, so negative t works too.
  return robot.integrate(q, dq * t + 0.5 * t * t * ddq, 1.0);
}

PathDifferences path_differences(const RobotModel& robot, const Eigen::VectorXd& q,
                                 const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq,
                                 const std::function<Eigen::VectorXd(const Eigen::VectorXd&)>& y,
                                 double h) {
  const Eigen::VectorXd y0 = y(q);
  const Eigen::VectorXd yp = y(along(robot, q, dq, ddq, h));
  const Eigen::VectorXd ym = y(along(robot, q, dq, ddq, -h));
  // For y = t^2 and h = 0.1 these give 0 and (0.01 + 0.01) / 0.01 = 2.
  return {(yp - ym) / (2 * h), (yp - 2 * y0 + ym) / (h * h)};
}

::testing::AssertionResult near_relative(double x, double y, double tol) {
  // The tolerance is absolute for |y| below 1 and relative above. A NaN fails, because its
  // comparison is false.
  if (std::abs(x - y) <= tol * std::max(1.0, std::abs(y))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << x << " vs " << y << " (difference " << x - y << ")";
}

Eigen::Matrix4d homogeneous(const Eigen::Vector3d& axis, double angle, const Eigen::Vector3d& p) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
  T.topRightCorner<3, 1>() = p;
  return T;
}

}  // namespace soravel::test
