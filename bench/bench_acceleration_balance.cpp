// One acceleration solve of the reference quadruped (fixed base) with a CoM task and a posture,
// plain and with a 4-edge CoM support polygon and a capture point of given omega (the CoM sits at
// the height of the world origin, so omega cannot be derived).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "soravel/acceleration_solver.hpp"
#include "soravel/model.hpp"
#include "soravel/tasks.hpp"

namespace {

using namespace soravel;

struct Quadruped {
  std::shared_ptr<RobotModel> robot;
  AccelerationSolver solver;
  Eigen::VectorXd q = Eigen::VectorXd(12);
  Eigen::VectorXd dq;
  AccelerationSolveOptions options;

  Quadruped()
      : robot(std::make_shared<RobotModel>(
            std::string(SORAVEL_REFERENCE_DIR) + "/robots/anymal_b/anymal_b.urdf", false)),
        solver((robot->set_acceleration_limits(Eigen::VectorXd::Constant(12, 50.0)), robot)) {
    auto com = solver.add_com_task("com");
    com->solve_mode = TaskSolveMode::MIN_ERROR;
    auto posture = solver.add_posture_task("posture", {});
    posture->solve_mode = TaskSolveMode::MIN_ERROR;
    q << 0.1, 0.5, -0.9, -0.1, 0.5, -0.9, 0.1, -0.5, 0.9, -0.1, -0.5, 0.9;
    dq = Eigen::VectorXd::LinSpaced(12, -0.1, 0.1);
    robot->update_kinematics(q, dq);
    com->setTargetPosition(robot->get_com_position() + Eigen::Vector3d(0.02, 0.0, 0.01));
    posture->setTargetConfiguration(q);
    options.collect_task_diagnostics = false;
  }

  void add_balance() {
    Eigen::MatrixXd feet(4, 2);
    int row = 0;
    for (const char* foot : {"LF_FOOT", "RF_FOOT", "RH_FOOT", "LH_FOOT"})
      feet.row(row++) = robot->get_frame_pose(foot).translation().head<2>().transpose();
    ComSupportPolygonAccelerationConstraint polygon;
    polygon.source_id = "polygon";
    polygon.definition.support_polygon = feet;
    polygon.definition.margin = 0.1;
    CapturePointAccelerationConstraint capture;
    capture.source_id = "capture";
    capture.definition = polygon.definition;
    capture.omega = 5.0;
    options.com_support_polygon_constraints = {polygon};
    options.capture_point_constraints = {capture};
  }
};

void run(benchmark::State& state, Quadruped& s) {
  for (auto _ : state) {
    AccelerationSolverResult r = s.solver.solve(s.q, s.dq, 0.01, s.options);
    if (r.status != SolverStatus::SUCCESS) {
      state.SkipWithError(r.status_message.c_str());
      break;
    }
    benchmark::DoNotOptimize(r.joint_accelerations.data());
  }
}

void BM_AccelerationSolveQuadrupedPlain(benchmark::State& state) {
  Quadruped s;
  run(state, s);
}
BENCHMARK(BM_AccelerationSolveQuadrupedPlain)->Unit(benchmark::kMicrosecond);

void BM_AccelerationSolveQuadrupedBalance(benchmark::State& state) {
  Quadruped s;
  s.add_balance();
  run(state, s);
}
BENCHMARK(BM_AccelerationSolveQuadrupedBalance)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The same with the capture point alone: its rows need no path validation, so the difference to
// the plain solve is mostly the backend's hard-row stage.
void BM_AccelerationSolveQuadrupedCapturePoint(benchmark::State& state) {
  Quadruped s;
  s.add_balance();
  s.options.com_support_polygon_constraints.clear();
  run(state, s);
}
BENCHMARK(BM_AccelerationSolveQuadrupedCapturePoint)->Unit(benchmark::kMicrosecond);

}  // namespace
