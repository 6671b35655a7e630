// Under acceleration limits a moving robot's velocity solve is posed about the middle of its
// joint box, where a SCALE level that no scale fits takes the least error the rows allow (the
// solve's own fallback, which the caller did not ask for). Its scale is then the share of its
// goal the answer achieves, as for any SCALE level, not the -1 of a MIN_ERROR level.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/stream_answer_check.hpp"
#include "support/tracking_scenes.hpp"

namespace soravel::test {
namespace {

// The least-error collision scene on pr2 (sine targets of StreamScene seed 7, self-collision at
// 0.02 m with 8 rows, the pairs within 5 cm at the start left out, 1 rad/s, 5 rad/s^2): its
// first fallback comes at step 26. Before, 14 of the first 100 steps reported the hands' level
// at -1 while SUCCESS.
TEST(FallbackShare, AScaleLevelOnTheSolvesOwnFallbackReportsAShare) {
  StreamScene scene("pr2", 5.0, 7, false);
  leave_out_touching_and_avoid(*scene.robot, *scene.solver, 8);
  scene.robot->update_configuration(scene.q);
  AnswerCheck check("pr2", scene);
  check.acceleration_slack = 1e-6;
  int fallbacks = 0;
  run_checked_stream(
      scene, check, nullptr, 100,
      [&](int k) { return scene.solver->solve_position_step(scene.q, scene.targets(k), scene.options); },
      [&](int k, const PositionIKResult& r, const Eigen::VectorXd&) {
        ASSERT_FALSE(r.task_scales.empty()) << "step " << k;
        // The hands' level is SCALE: its scale is a share, whatever road the step took.
        EXPECT_GE(r.task_scales[0], 0.0) << "step " << k << ": " << r.status_message;
        EXPECT_LE(r.task_scales[0], 1.0) << "step " << k;
        if (!r.task_used_fallback.empty() && r.task_used_fallback[0] && r.status_message.empty()) ++fallbacks;
      });
  std::printf("pr2: %d of 100 plain steps on the solve's own fallback\n", fallbacks);
  EXPECT_GT(fallbacks, 0);
}

}  // namespace
}  // namespace soravel::test
