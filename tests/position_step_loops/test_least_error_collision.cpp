// The least-error step of the streaming position step under self-collision avoidance: sine
// targets that the pairs' floors often hold back, velocity and acceleration limits on. Every
// answer keeps every limit and floor, the step after a least-error one still answers, and every
// step that is no success is checked against an independent search for a step that ends nearer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "support/stream_answer_check.hpp"
#include "support/tracking_scenes.hpp"

namespace soravel::test {
namespace {

struct Tally {
  int not_success = 0, least_error = 0, refused_after = 0, unexplained = 0;
  std::string first;
};

// The independent search checks the first kChecked steps that are no success.
constexpr int kChecked = 40;

bool least_error_message(const std::string& message) {
  return message.rfind("solve_position_step took the least-error step", 0) == 0;
}

// The sine targets of StreamScene (seed 7) with self-collision at 0.02 m, 8 rows, the pairs
// closer than 5 cm at the start left out: the targets put the tools near and across the floors.
Tally run_loop(const std::string& name, int steps) {
  const auto avoid = [](StreamScene& scene) {
    leave_out_touching_and_avoid(*scene.robot, *scene.solver, 8);
    // The pairs left out read infinite now.
    for (const double d : scene.robot->compute_collision_distances()) scene.avoided_pairs.push_back(std::isfinite(d));
    scene.robot->update_configuration(scene.q);
  };
  StreamScene scene(name, 5.0, 7, false);
  StreamScene checker(name, 5.0, 7, false);
  avoid(scene);
  avoid(checker);
  AnswerCheck check(name, scene);
  check.acceleration_slack = 1e-6;  // the rows' tolerance, as in the random loops
  RobotModel floor_model(robot_file(name), StreamScene::free_base(name));
  StreamScene::FloorWatch floors(checker, floor_model, checker.collision_floors());
  Tally tally;
  bool after_least_error = false;
  run_checked_stream(
      scene, check, &floors, steps,
      [&](int k) { return scene.solver->solve_position_step(scene.q, scene.targets(k), scene.options); },
      [&](int k, const PositionIKResult& r, const Eigen::VectorXd& before) {
        // A least-error step ends where the next solve still finds a motion within every limit
        // and floor (at least a brake, checked above), never a collision violation or a
        // numerical failure; each step after one that is no success is checked against the
        // search.
        if (after_least_error &&
            (r.status == SolverStatus::COLLISION_VIOLATED || r.status == SolverStatus::NUMERICAL_ERROR))
          ADD_FAILURE() << "step " << k << " after a least-error step: " << r.status_message;
        if (r.status != SolverStatus::SUCCESS && (tally.not_success++ < kChecked || after_least_error)) {
          tally.refused_after += after_least_error;
          check_no_nearer_end(checker, scene.q, before, k, r, tally.unexplained, tally.first);
        }
        after_least_error = r.status == SolverStatus::SUCCESS && least_error_message(r.status_message);
        if (after_least_error) ++tally.least_error;
      });
  return tally;
}

// Measured, not SUCCESS / with a nearer end by the search: ur10 6 / 0 of 3,000,
// romeo_laas_small 0 / 0 of 3,000, pr2 0 / 0 of 300. Before the least-error road was also tried
// after the velocity solve's refusal of a collapsed first level ("primary task scale collapsed
// to zero under active constraints"): romeo 4 / 2, pr2 4 / 4, each refusal with a step within the
// limits and floors that ends nearer.
TEST(LeastErrorUnderCollision, EveryAnswerKeepsItsLimitsAndFloorsAndTheNextSolveAnswers) {
  struct Case {
    const char* robot;
    int steps;
    int most_not_success;
    int most_unexplained;
  };
  for (const Case c : {Case{"ur10", 3000, 30, 0}, Case{"romeo_laas_small", 3000, 30, 0}, Case{"pr2", 300, 30, 0}}) {
    SCOPED_TRACE(c.robot);
    const Tally tally = run_loop(c.robot, c.steps);
    std::printf("%s: %d of %d not SUCCESS, %d least-error steps (%d followed by no success), %d checked with a "
                "nearer end%s%s\n",
                c.robot, tally.not_success, c.steps, tally.least_error, tally.refused_after, tally.unexplained,
                tally.first.empty() ? "" : "; first: ", tally.first.c_str());
    EXPECT_GT(tally.least_error, 0);
    EXPECT_LE(tally.not_success, c.most_not_success);
    EXPECT_LE(tally.unexplained, c.most_unexplained) << tally.first;
  }
}

}  // namespace
}  // namespace soravel::test
