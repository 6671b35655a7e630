// Loads the bundled arm, solves one velocity step toward a nearby tool point and reports the status.
#include <iostream>
#include <memory>

#include "soravel/kinematics_solver.hpp"
#include "soravel/model.hpp"

// Exits with 0 when the velocity solve succeeds, 1 when it ends with another status and 2 when the
// URDF path is not the single argument.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: consumer <urdf of the bundled arm>\n";
    return 2;
  }
  auto robot = std::make_shared<soravel::RobotModel>(argv[1]);
  soravel::KinematicsSolver solver(robot);
  Eigen::VectorXd q(robot->nq());
  // The comma initializer must fill q exactly, so the loaded model needs nq() == 7.
  q << 0.4, -0.6, 0.3, 1.2, -0.5, 0.8, 0.2;
  robot->update_kinematics(q);
  auto tool = solver.add_frame_task("tool", "tool", soravel::TaskType::FRAME_POSITION);
  // The target is built from the pose at q, hence update_kinematics(q) first.
  tool->setTargetPosition(robot->get_frame_pose("tool").translation() + Eigen::Vector3d(0.01, 0, 0));
  const auto result = solver.solve_velocity(q);
  std::cout << "consumer: status " << static_cast<int>(result.status) << " "
            << result.status_message << "\n";
  return result.status == soravel::SolverStatus::SUCCESS ? 0 : 1;
}
