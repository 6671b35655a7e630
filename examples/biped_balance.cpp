// Balance example at the acceleration level: the bundled biped hangs from its pelvis (the
// acceleration solver takes fixed bases only) and its frame "ground", fixed to the pelvis at sole
// height, carries the polygon of both feet. A CoM task moves the centre of mass over the left
// foot and back while the CoM support polygon and the capture point constraints hold; the run
// prints the smallest margin of each over the run.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <string>

#include "soravel/acceleration_solver.hpp"
#include "soravel/tasks.hpp"

namespace {

int run() {
  using namespace soravel;
  const std::string urdf = std::string(SORAVEL_EXAMPLES_DIR) + "/robots/sora_biped/sora_biped.urdf";
  auto robot = std::make_shared<RobotModel>(urdf, false);
  const int nv = robot->nv();
  robot->set_acceleration_limits(Eigen::VectorXd::Constant(nv, 20.0));
  AccelerationSolver solver(robot);

  Eigen::VectorXd q = robot->neutral_configuration();
  for (const std::string side : {"l", "r"}) {
    q[robot->get_joint_config_index(side + "_hip_pitch")] = -0.35;
    q[robot->get_joint_config_index(side + "_knee")] = 0.7;
    q[robot->get_joint_config_index(side + "_ankle_pitch")] = -0.35;
    q[robot->get_joint_config_index(side + "_elbow")] = -0.4;
  }
  robot->update_kinematics(q);
  const SE3 ground = robot->get_frame_pose("ground");

  // The rectangle around both soles (0.22 m by 0.10 m each), in the ground frame.
  const Eigen::Vector3d left = ground.act_inv(robot->get_frame_pose("l_sole").translation());
  const Eigen::Vector3d right = ground.act_inv(robot->get_frame_pose("r_sole").translation());
  Eigen::MatrixXd feet(4, 2);
  feet << left.x() - 0.08, right.y() - 0.05, left.x() + 0.14, right.y() - 0.05, left.x() + 0.14,
      left.y() + 0.05, left.x() - 0.08, left.y() + 0.05;

  AccelerationSolveOptions options;
  ComSupportPolygonAccelerationConstraint polygon;
  polygon.source_id = "feet";
  polygon.definition.support_polygon = feet;
  polygon.definition.frame_name = "ground";
  polygon.definition.margin = 0.1;
  polygon.policy.rate_limit = 0.3;
  polygon.policy.acceleration_limit = 5.0;
  polygon.policy.braking_acceleration = 0.5;
  CapturePointAccelerationConstraint capture;
  capture.source_id = "capture";
  capture.definition = polygon.definition;  // omega from the CoM height above the ground frame
  options.com_support_polygon_constraints = {polygon};
  options.capture_point_constraints = {capture};

  auto com = solver.add_com_task("com");
  com->solve_mode = TaskSolveMode::MIN_ERROR;
  auto posture = solver.add_posture_task("posture", {});
  posture->setTargetConfiguration(q);
  AccelerationTaskReference gains;
  gains.proportional_gain = 20.0;
  gains.derivative_gain = 9.0;
  solver.set_task_reference("com", gains);

  // Over the left sole's outer edge (past the shrunk polygon), then back to the middle.
  const Eigen::Vector3d start = ground.act_inv(robot->get_com_position());
  const Eigen::Vector3d over_left(left.x() + 0.03, left.y() + 0.05, start.z());
  Eigen::VectorXd dq = Eigen::VectorXd::Zero(nv);
  const double dt = 0.01;
  double com_margin = std::numeric_limits<double>::infinity();
  double capture_margin = com_margin;
  double closest_to_left = -com_margin;
  int successes = 0;
  const int cycles = 400;
  for (int k = 0; k < cycles; ++k) {
    com->setTargetPosition(ground.act(k < cycles / 2 ? over_left : start));
    const AccelerationSolverResult r = solver.solve(q, dq, dt, options);
    if (r.status != SolverStatus::SUCCESS) {
      std::printf("cycle %d: status %d: %s\n", k, static_cast<int>(r.status), r.status_message.c_str());
      continue;
    }
    ++successes;
    q = r.q_solution;
    dq = r.joint_velocities_next;
    robot->update_kinematics(q);
    const Eigen::Vector3d c = ground.act_inv(robot->get_com_position());
    closest_to_left = std::max(closest_to_left, c.y());
    // The polygon after its margin: the capture point's diagnostics carry its slacks; the CoM's
    // slacks are those of the same half-planes.
    const CapturePointAccelerationDiagnostics& d = r.capture_point_diagnostics.at(0);
    capture_margin = std::min(capture_margin, d.min_slack);
    const Eigen::Vector2d shift = c.head<2>() - d.predicted_point_xy;
    double com_slack = std::numeric_limits<double>::infinity();
    // Slack of the CoM: each half-plane's slack at the capture point minus the normal's share of
    // the shift, n . (c - xi); the normals are read from the gradient of the slacks.
    for (Eigen::Index i = 0; i < d.half_plane_slacks.size(); ++i) {
      const Eigen::Vector2d a = feet.row(i).transpose();
      const Eigen::Vector2d b = feet.row((i + 1) % feet.rows()).transpose();
      const Eigen::Vector2d e = (b - a).normalized();
      const Eigen::Vector2d n(e.y(), -e.x());
      com_slack = std::min(com_slack, d.half_plane_slacks[i] - n.dot(shift));
    }
    com_margin = std::min(com_margin, com_slack);
  }
  std::printf("biped balance: %d of %d cycles SUCCESS; CoM reached y = %.4f m (left sole at %.4f m)\n",
              successes, cycles, closest_to_left, left.y());
  std::printf("smallest margin inside the shrunk polygon: CoM %.5f m, capture point %.5f m\n",
              com_margin, capture_margin);
  return successes == cycles && com_margin >= -1e-8 && capture_margin >= -1e-8 ? 0 : 1;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "biped_balance: %s\n", e.what());
    return 1;
  }
}
