// What a velocity solve reports where its answer falls short of its goal for a reason other than
// a limit: only the caller's iteration limit ends a solve.
#include <gtest/gtest.h>

#include <string>

#include "support/tracking_scenes.hpp"

namespace soravel::test {
namespace {

// The humanoid's collision loop under tight velocity limits (0.2 rad/s): the backend's iteration
// limit is the caller's only once the caller sets one; until then the solve has room for its rows.
TEST(SolveReports, TheIterationLimitIsTheCallersOnceSet) {
  CollisionScene scene("romeo_laas_small", 8);
  for (int i = 0; i < scene.robot->nv(); ++i) scene.solver->set_joint_velocity_limit(i, 0.2);
  for (int k = 1; k <= 100; ++k) {
    const VelocitySolverResult r = scene.step(k);
    ASSERT_EQ(r.joint_velocities.size(), scene.robot->nv()) << r.status_message;
    EXPECT_EQ(r.status, SolverStatus::SUCCESS) << "cycle " << k << ": " << r.status_message;
  }
  // Once set, each of the three levels (centre of mass, hands, posture) stops at it.
  scene.solver->set_max_iterations(1);
  for (int k = 101; k <= 120; ++k) EXPECT_LE(scene.step(k).iterations, 3u) << "cycle " << k;
}

}  // namespace
}  // namespace soravel::test
