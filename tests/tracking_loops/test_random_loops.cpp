// The streaming position step in closed loops on robots of every kind (arm, dual arm with meshes,
// free-base humanoid, quadruped), random moving targets, velocity and acceleration limits on,
// with and without self-collision: nearly every step is SUCCESS, every answer keeps every limit,
// and each step that is not is checked against an independent search for a step that ends
// nearer its targets.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/stream_answer_check.hpp"
#include "support/tracking_scenes.hpp"

namespace soravel::test {
namespace {

struct LoopCount {
  int not_success = 0;
  int unexplained = 0;
  std::string first;
};

// The independent search runs on a second copy of the scene, so that it leaves the solver's
// model as the solve left it; it checks the first kChecked steps that are no success.
constexpr int kChecked = 60;

LoopCount run_random_loop(const std::string& name, int seed, bool self_collision, int steps) {
  StreamScene scene(name, 5.0, seed, self_collision);
  const StreamScene checker(name, 5.0, seed, self_collision);
  AnswerCheck check(name, scene);
  // To the rows' tolerance: the braking search of a step near the collision floor changed a pr2
  // gripper joint's velocity by 0.0500004 against 0.05.
  check.acceleration_slack = 1e-6;
  // Every answer, whatever its status, keeps every avoided pair at its floor (a third model).
  RobotModel floor_model(robot_file(name), StreamScene::free_base(name));
  StreamScene::FloorWatch floors(checker, floor_model, checker.collision_floors());
  LoopCount count;
  run_checked_stream(
      scene, check, &floors, steps,
      [&](int k) { return scene.solver->solve_position_step(scene.q, scene.targets(k), scene.options); },
      [&](int k, const PositionIKResult& r, const Eigen::VectorXd& before) {
        if (r.status != SolverStatus::SUCCESS && count.not_success++ < kChecked)
          check_no_nearer_end(checker, scene.q, before, k, r, count.unexplained, count.first);
      });
  return count;
}

// Without self-collision: per tool and axis a sine of 2-8 cm (0.05-0.3 rad) at 0.1-0.4 Hz about
// its start pose. With self-collision (0.02 m, 8 rows, pairs left out by the README's recipe) the
// tools' poses along a random joint path whose pairs stay clear (StreamScene::path_configuration),
// from a start with no pair within 5 cm that no joint joins: the sines would put a hand inside the
// other (pr2's grippers start 3 cm apart), and a refusal of such a target is honest. 3,000 steps
// at dt 0.01, limits 1 rad/s and 5 rad/s^2. The property (at most 1 % not SUCCESS, none where a
// step within the limits and floors ends nearer, every answer within every limit and floor) holds
// on every run (ur10 without self-collision: 6 steps, the arm carried past its targets by its own
// speed; 39, 34 with a nearer end, before a step that ended farther was looked at again).
TEST(RandomLoops, NearlyEveryStepIsSuccessAndEveryOtherHasNoStepNearer) {
  constexpr int kSteps = 3000;
  struct Case {
    const char* robot;
    bool self_collision;
    int most_not_success;
    int most_unexplained;
  };
  const Case cases[] = {
      {"ur10", false, kSteps / 100, 0},             {"ur10", true, kSteps / 100, 0},
      {"pr2", false, kSteps / 100, 0},              {"pr2", true, kSteps / 100, 0},
      {"romeo_laas_small", false, kSteps / 100, 0}, {"romeo_laas_small", true, kSteps / 100, 0},
      {"anymal_c", false, kSteps / 100, 0},         {"anymal_c", true, kSteps / 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.robot) + (c.self_collision ? ", self-collision" : ""));
    const LoopCount count = run_random_loop(c.robot, 7, c.self_collision, kSteps);
    std::printf("%s%s: %d of %d not SUCCESS, %d of the first %d checked with a nearer end%s%s\n", c.robot,
                c.self_collision ? " (self-collision)" : "", count.not_success, kSteps, count.unexplained,
                kChecked, count.first.empty() ? "" : "; first: ", count.first.c_str());
    EXPECT_LE(count.not_success, c.most_not_success);
    EXPECT_LE(count.unexplained, c.most_unexplained) << count.first;
  }
}

}  // namespace
}  // namespace soravel::test
