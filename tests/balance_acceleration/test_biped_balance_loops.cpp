// The biped hung from its pelvis under the balance families, in closed loops as the README runs
// it: every accepted step is integrated and fed back, and the next solve of the same problem
// must find an answer. Saved states of such loops where a solve failed are kept as cases.
#include <gtest/gtest.h>

#include <Eigen/Core>

#include <cmath>
#include <memory>
#include <string>

#include "soravel/acceleration_solver.hpp"
#include "soravel/tasks.hpp"
#include "support.hpp"

using namespace soravel;

namespace {

// Both feet's corners in the ground frame (0.22 m by 0.10 m each), as the balance tests take
// them.
Eigen::MatrixXd feet_polygon(RobotModel& robot, const Eigen::VectorXd& stance) {
  robot.update_kinematics(stance);
  const SE3 ground = robot.get_frame_pose("ground");
  Eigen::MatrixXd polygon(8, 2);
  int row = 0;
  for (const char* sole : {"l_sole", "r_sole"}) {
    const SE3 pose = robot.get_frame_pose(sole);
    for (const double x : {-0.08, 0.14})
      for (const double y : {-0.05, 0.05})
        polygon.row(row++) =
            ground.act_inv(pose.rotation() * Eigen::Vector3d(x, y, 0) + pose.translation()).head<2>().transpose();
  }
  return polygon;
}

Eigen::VectorXd vector_of(std::initializer_list<double> values) {
  Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (const double x : values) v[i++] = x;
  return v;
}

}  // namespace

// A state a closed loop reached under the default CoM polygon policy (CoM task pulling past the
// polygon, posture at the stance): one polygon edge must brake at exactly the rows' acceleration
// limit, the opposite edge's row ends at that value, and two joints rest on a limit. Rest lies
// outside the rows; a start searched within the rows drawn in by a margin finds no point there,
// and the level used to end outside its rows ("numerical constraint violation").
TEST(BipedBalanceLoops, EdgeHeldAtItsBrakingFromRestOutside) {
  auto robot = test::fixed_biped(20.0);
  const Eigen::VectorXd stance = test::biped_stance(*robot);
  AccelerationSolver solver(robot);
  auto com = solver.add_com_task("com");
  com->solve_mode = TaskSolveMode::MIN_ERROR;
  solver.add_posture_task("posture", {})->setTargetConfiguration(stance);
  AccelerationTaskReference gains;
  gains.proportional_gain = 60.0;
  gains.derivative_gain = 15.0;
  solver.set_task_reference("com", gains);
  com->setTargetPosition(Eigen::Vector3d(0.059758299571819704, -0.034314831275475008, -0.090259706022189468));
  AccelerationSolveOptions options;
  ComSupportPolygonAccelerationConstraint polygon;
  polygon.source_id = "polygon";
  polygon.definition.support_polygon = feet_polygon(*robot, stance);
  polygon.definition.frame_name = "ground";
  polygon.definition.margin = 0.1;
  options.com_support_polygon_constraints = {polygon};
  const Eigen::VectorXd q = vector_of(
      {-0.024535298480037288, -0.085615169898438481, -0.50097719689028364, 5.7471276296389056e-20,
       0.78067814684637715, -0.017844248572039926, -0.02453529914733895, -0.085615170425053677,
       -0.50097719586637912, 0, 0.78067814682620262, -0.017844248577054023, -0.12177852191969074,
       -0.37270922351773428, -0.024695928394682209, -0.37270922216883523, -0.024695928397263228});
  const Eigen::VectorXd dq = vector_of(
      {-0.10334046957772745, -0.31404982269671017, -0.66046610030789499, -6.7077482408394668e-18,
       -0.59912240265312788, 0.99499912869604001, -0.10334047663361563, -0.31404982893235212,
       -0.66046609194096773, -1.867539400159139e-17, -0.59912240277688478, 0.99499912863984785,
       -0.21943722360609877, 1.3412593824300307, -0.99131223984817729, 1.3412593943310174,
       -0.99131223992192075});
  const double dt = 0.01;
  const AccelerationSolverResult r = solver.solve(q, dq, dt, options);
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  const auto [lo, hi] = robot->get_joint_limits();
  EXPECT_LE(r.joint_accelerations.cwiseAbs().maxCoeff(), 20.0 + 1e-8);
  EXPECT_TRUE((r.q_solution.array() >= lo.array() - 1e-8).all());
  EXPECT_TRUE((r.q_solution.array() <= hi.array() + 1e-8).all());
  // The next state's centre of mass, measured on the model, inside the polygon.
  robot->update_kinematics(r.q_solution);
  const Eigen::Vector2d c = robot->get_frame_pose("ground").act_inv(robot->get_com_position()).head<2>();
  const Eigen::MatrixXd& p = polygon.definition.support_polygon;
  EXPECT_TRUE(c.x() >= p.col(0).minCoeff() && c.x() <= p.col(0).maxCoeff() && c.y() >= p.col(1).minCoeff() &&
              c.y() <= p.col(1).maxCoeff());
}
