// The reference quadruped with a fixed base, its four feet held by affine rows: twelve equality
// rows on twelve joints leave exactly one acceleration.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fixtures.hpp"
#include "soravel/tasks.hpp"
#include "support/reference.hpp"

using namespace soravel;

namespace {

constexpr double kDt = 0.005;
const char* const kFeet[] = {"LF_FOOT", "RF_FOOT", "LH_FOOT", "RH_FOOT"};

// A stance with bent knees, so the four foot Jacobians are regular.
Eigen::VectorXd stance() {
  Eigen::VectorXd q(12);
  q << 0.1, 0.5, -0.9,   // LF: HAA, HFE, KFE
      -0.1, 0.5, -0.9,   // RF
      0.1, -0.5, 0.9,    // LH
      -0.1, -0.5, 0.9;   // RH
  return q;
}

// J_foot qdd + Jdot qd = 0 for the foot's position, at the model's current state.
AffineAccelerationConstraint hold_foot(const RobotModel& robot, const std::string& foot) {
  AffineAccelerationConstraint c;
  c.source_id = foot;
  c.coefficient_matrix = robot.get_frame_jacobian(foot, ReferenceFrame::LOCAL_WORLD_ALIGNED).topRows(3);
  c.affine_bias = robot.get_frame_jacobian_bias(foot, ReferenceFrame::LOCAL_WORLD_ALIGNED).head(3);
  c.lower_bounds = Eigen::Vector3d::Zero();
  c.upper_bounds = Eigen::Vector3d::Zero();
  return c;
}

}  // namespace

TEST(AccelerationQuadruped, FourHeldFeetFixEveryJoint) {
  auto robot = std::make_shared<RobotModel>(test::reference_robot_urdf("anymal_b"), false);
  ASSERT_EQ(robot->nq(), 12);
  ASSERT_EQ(robot->nv(), 12);
  robot->set_acceleration_limits(Eigen::VectorXd::Constant(12, 200.0));
  AccelerationSolver solver(robot);
  auto com = solver.add_com_task("com");
  com->solve_mode = TaskSolveMode::MIN_ERROR;
  auto posture = solver.add_posture_task("posture", {});

  std::mt19937 rng(11);
  for (int trial = 0; trial < 5; ++trial) {
    const Eigen::VectorXd q = stance() + test::uniform(rng, 12, -0.1, 0.1);
    const Eigen::VectorXd dq = test::uniform(rng, 12, -0.2, 0.2);
    robot->update_kinematics(q, dq);
    com->setTargetPosition(robot->get_com_position() + Eigen::Vector3d(0.02, -0.01, 0.03));
    AccelerationSolveOptions options;
    Eigen::MatrixXd A(12, 12);
    Eigen::VectorXd b(12);
    for (int f = 0; f < 4; ++f) {
      options.affine_constraints.push_back(hold_foot(*robot, kFeet[f]));
      A.middleRows(3 * f, 3) = options.affine_constraints.back().coefficient_matrix;
      b.segment(3 * f, 3) = options.affine_constraints.back().affine_bias;
    }
    const Eigen::VectorXd expected = A.fullPivLu().solve(-b);
    ASSERT_LT((A * expected + b).norm(), 1e-10);

    const AccelerationSolverResult r = solver.solve(q, dq, kDt, options);
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
    EXPECT_LT((r.joint_accelerations - expected).cwiseAbs().maxCoeff(), 1e-9) << "trial " << trial;
    ASSERT_EQ(r.task_errors.size(), 2u);
    ASSERT_EQ(r.task_diagnostics.size(), 2u);
    EXPECT_EQ(r.task_diagnostics[0].task_name, "com");
    EXPECT_EQ(r.task_diagnostics[1].task_name, "posture");
    // The rows leave no freedom: both levels report what they miss.
    EXPECT_GT(r.task_errors[0], 1e-6);
    EXPECT_GT(r.task_errors[1], 1e-6);
    for (int i = 0; i < 2; ++i) {
      EXPECT_NEAR(r.task_errors[i], r.task_diagnostics[i].residual.norm(), 1e-12);
    }
  }

  // The free-base model is refused where it enters.
  auto free_base = std::make_shared<RobotModel>(test::reference_robot_urdf("anymal_b"), true);
  EXPECT_THROW(AccelerationSolver{free_base}, std::invalid_argument);
}
