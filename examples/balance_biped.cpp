// Balance example: the bundled biped on a free base stands on both feet (held as contacts) while
// a CoM task pulls its centre of mass toward a point 10 cm in front of its toes. The CoM support
// polygon and the capture point constraint keep both inside the feet's polygon; the run prints
// the smallest slack of each over the run.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <string>

#include "soravel/kinematics_solver.hpp"

namespace {

const char* status_name(soravel::SolverStatus status) {
  using S = soravel::SolverStatus;
  switch (status) {
    case S::SUCCESS: return "SUCCESS";
    case S::INVALID_INPUT: return "INVALID_INPUT";
    case S::NUMERICAL_ERROR: return "NUMERICAL_ERROR";
    case S::SHAPE_MISMATCH: return "SHAPE_MISMATCH";
    case S::EMPTY_PROBLEM: return "EMPTY_PROBLEM";
    case S::CONSTRAINT_BOUNDS_MISMATCH: return "CONSTRAINT_BOUNDS_MISMATCH";
    case S::NON_FINITE_INPUT: return "NON_FINITE_INPUT";
    case S::INFEASIBLE: return "INFEASIBLE";
    case S::NO_PROGRESS: return "NO_PROGRESS";
    case S::COLLISION_VIOLATED: return "COLLISION_VIOLATED";
  }
  return "?";
}

// Smallest b_i - n_i . p over the polygon's edges (positive inside). The polygon is convex and
// counter-clockwise.
double smallest_slack(const Eigen::MatrixXd& polygon, const Eigen::Vector2d& p) {
  double slack = std::numeric_limits<double>::infinity();
  const Eigen::Index n = polygon.rows();
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::Vector2d a = polygon.row(i).transpose();
    const Eigen::Vector2d b = polygon.row((i + 1) % n).transpose();
    const Eigen::Vector2d e = (b - a).normalized();
    const Eigen::Vector2d outward(e.y(), -e.x());
    slack = std::min(slack, outward.dot(a - p));
  }
  return slack;
}

int run() {
  using namespace soravel;
  const std::string urdf = std::string(SORAVEL_EXAMPLES_DIR) + "/robots/sora_biped/sora_biped.urdf";
  auto robot = std::make_shared<RobotModel>(urdf, true);
  KinematicsSolver solver(robot);

  // Knees bent, soles flat on the ground (z = 0).
  Eigen::VectorXd q = robot->neutral_configuration();
  for (const std::string side : {"l", "r"}) {
    q[robot->get_joint_config_index(side + "_hip_pitch")] = -0.35;
    q[robot->get_joint_config_index(side + "_knee")] = 0.7;
    q[robot->get_joint_config_index(side + "_ankle_pitch")] = -0.35;
    q[robot->get_joint_config_index(side + "_elbow")] = -0.4;
  }
  robot->update_kinematics(q);
  q[2] -= robot->get_frame_pose("l_sole").translation().z();
  robot->update_kinematics(q);

  // The feet's polygon: the rectangle around both soles (feet 0.22 m long, 0.10 m wide, from
  // 0.08 m behind to 0.14 m in front of the ankle), counter-clockwise.
  const double y_left = robot->get_frame_pose("l_sole").translation().y() + 0.05;
  const double y_right = robot->get_frame_pose("r_sole").translation().y() - 0.05;
  const double x_ankle = robot->get_frame_pose("l_sole").translation().x();
  Eigen::MatrixXd feet(4, 2);
  feet << x_ankle - 0.08, y_right, x_ankle + 0.14, y_right, x_ankle + 0.14, y_left, x_ankle - 0.08,
      y_left;

  solver.add_contact_frame("l_sole", ContactType::RIGID_CONTACT);
  solver.add_contact_frame("r_sole", ContactType::RIGID_CONTACT);
  const double margin = 0.1;
  solver.configure_com_constraint(feet, margin);
  solver.configure_capture_point_constraint(feet, margin);
  auto com = solver.add_com_task("com");
  const Eigen::Vector3d start_com = robot->get_com_position();
  const Eigen::Vector3d target(x_ankle + 0.14 + 0.10, start_com.y(), start_com.z());
  com->setTargetPosition(target);
  solver.add_posture_task("posture")->setTargetConfiguration(q);
  solver.get_task("posture")->setPriority(5);

  std::printf("sora_biped: %.1f kg, nq %d, nv %d; CoM target %.3f m in front of the toes\n",
              robot->get_total_mass(), robot->nq(), robot->nv(), target.x() - (x_ankle + 0.14));
  std::printf("feet polygon x [%.3f, %.3f], y [%.3f, %.3f], margin %.2f\n", x_ankle - 0.08,
              x_ankle + 0.14, y_right, y_left, margin);

  const double dt = solver.dt();
  double com_slack = std::numeric_limits<double>::infinity();
  double capture_slack = std::numeric_limits<double>::infinity();
  double foot_drift = 0.0;
  const Eigen::Vector3d left_foot = robot->get_frame_pose("l_sole").translation();
  int successes = 0;
  const int cycles = 300;
  VelocitySolverResult result;
  for (int k = 0; k < cycles; ++k) {
    result = solver.solve_velocity(q);
    if (result.joint_velocities.size() != robot->nv()) break;
    if (result.status == SolverStatus::SUCCESS) ++successes;
    // Capture point of the commanded velocity, then the step.
    robot->update_kinematics(q);
    const Eigen::Vector3d c = robot->get_com_position();
    const Eigen::Vector3d c_dot = robot->get_com_jacobian() * result.joint_velocities;
    const Eigen::Vector2d capture = c.head<2>() + c_dot.head<2>() / std::sqrt(9.81 / c.z());
    capture_slack = std::min(capture_slack, smallest_slack(feet, capture));
    q = robot->integrate(q, result.joint_velocities, dt);
    robot->update_kinematics(q);
    com_slack = std::min(com_slack, smallest_slack(feet, robot->get_com_position().head<2>()));
    foot_drift =
        std::max(foot_drift, (robot->get_frame_pose("l_sole").translation() - left_foot).norm());
    if (k % 50 == 0 || k == cycles - 1)
      std::printf("  t %4.2f s  CoM x %.4f  capture x %.4f  %s\n", k * dt,
                  robot->get_com_position().x(), capture.x(), status_name(result.status));
  }
  std::printf("%d of %d cycles SUCCESS; last: %s%s%s\n", successes, cycles,
              status_name(result.status), result.status_message.empty() ? "" : ": ",
              result.status_message.c_str());
  std::printf(
      "smallest slack over the run (feet polygon, positive inside): CoM %.4f m, capture point %.4f "
      "m\n",
      com_slack, capture_slack);
  std::printf("left sole drift %.2e m\n", foot_drift);
  return com_slack > 0.0 && capture_slack > 0.0 ? 0 : 1;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "balance_biped: %s\n", e.what());
    return 1;
  }
}
