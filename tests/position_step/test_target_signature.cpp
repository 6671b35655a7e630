// The target signature of the position step: a continuing command against a new one (pose
// tolerance, revisions, continuity frame, values), the resets, and the per-target motion map.
#include <cmath>
#include <limits>

#include "position_step/position_step_test_support.hpp"

namespace soravel {
namespace {

using test::Access;
using test::translation;
using Signature = KinematicsSolver::PositionStepTargetSignature;

// Poses and keys are stored as given, with no check that their counts match, so a test with more
// than one target has to pass its own keys. The canonical poses stay empty here; the continuity
// frame tests fill them in afterwards.
Signature signature(std::vector<Eigen::Matrix4d> poses, std::int64_t revision = -1,
                    std::vector<std::string> keys = {"reach"}) {
  Signature s;
  s.keys = std::move(keys);
  s.target_poses = std::move(poses);
  s.values = {1.0, 1.0};
  s.continuity_command_revision = revision;
  return s;
}

// Each test gets a fresh robot and solver, so no signature is stored when it begins. Within a test
// the solver carries its state from call to call, which is why the order of calls matters and some
// tests reset between cases.
class TargetSignature : public ::testing::Test {
 protected:
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(test::kSpheres);
  KinematicsSolver solver{robot};

  // Marks the merit window as running so that a reset shows.
  void touch_window() {
    // All three fields get values that differ from their reset state, so a reset that forgets one
    // of them still fails window_reset().
    Access::merit_window(solver).count = 7;
    Access::merit_window(solver).latched = true;
    Access::merit_window(solver).baseline_errors = std::vector<double>{0.3};
  }
  // The window's key_set flag is not part of this check; the non-finite test sets and checks it on
  // its own.
  bool window_reset() {
    return Access::merit_window(solver).count == 0 && !Access::merit_window(solver).latched &&
           !Access::merit_window(solver).baseline_errors;
  }
};

TEST_F(TargetSignature, FirstCallIsNoNewCommandWhileTheGeometryCountsAsChanged) {
  const Signature s = signature({translation(0.3, 0, 0)});
  // With no stored signature to compare against, the query answers true, while the update below
  // answers false for the same input.
  EXPECT_TRUE(solver.position_step_target_geometry_changed(s));
  Access::position_step_collision_command_floors(solver) = {0.1};
  touch_window();
  EXPECT_FALSE(solver.update_position_step_target_signature(s));
  ASSERT_TRUE(Access::position_step_target_signature(solver));
  EXPECT_TRUE(window_reset());
  EXPECT_TRUE(Access::position_step_collision_command_floors(solver).empty());
  // Only the update stores a signature. The same pose now matches the stored one, so the query's
  // answer turns from true to false.
  EXPECT_FALSE(solver.position_step_target_geometry_changed(s));

  // After a reset the next call is again a first one.
  solver.reset_position_step_continuity_state();
  // The pose lies 0.7 m from the earlier one, so a signature left over from before the reset would
  // make this call return true.
  EXPECT_FALSE(solver.update_position_step_target_signature(signature({translation(1, 0, 0)})));
}

TEST_F(TargetSignature, PoseToleranceSeparatesAContinuingFromANewCommand) {
  struct Case {
    double shift;
    bool new_command;
  };
  // The two shifts bracket the pose tolerance: 5e-10 m must fall inside it and 2e-9 m outside. The
  // reset in each pass makes both shifts count from x = 0.3.
  for (const Case c : {Case{5e-10, false}, Case{2e-9, true}}) {
    solver.reset_position_step_continuity_state();
    solver.update_position_step_target_signature(signature({translation(0.3, 0, 0)}));
    const Signature moved = signature({translation(0.3 + c.shift, 0, 0)});
    // The query has to come before the update, because a new command replaces the stored signature
    // and the moved pose would then match it.
    EXPECT_EQ(solver.position_step_target_geometry_changed(moved), c.new_command) << c.shift;
    EXPECT_EQ(solver.update_position_step_target_signature(moved), c.new_command) << c.shift;
  }
  // A rotation by 2e-9 rad is a new command too.
  solver.reset_position_step_continuity_state();
  solver.update_position_step_target_signature(signature({translation(0.3, 0, 0)}));
  Eigen::Matrix4d turned = translation(0.3, 0, 0);
  // At this angle the cosine rounds to exactly 1 in double precision, so the turn shows only in
  // the off-diagonal entries of about 2e-9. A comparison through the trace alone would miss it.
  turned.block<3, 3>(0, 0) = Eigen::AngleAxisd(2e-9, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  EXPECT_TRUE(solver.update_position_step_target_signature(signature({turned})));
}

TEST_F(TargetSignature, RevisionsDecideWhateverTheTargetsDo) {
  struct Call {
    std::int64_t revision;
    double x;
    bool new_command;
  };
  // 7 then 7 with a jump of a metre: same command; 8: new; -1 after 8: new; -1 again at the
  // same pose: continuing; a revision after none: new.
  const Call calls[] = {{7, 0.0, false}, {7, 1.0, false}, {8, 1.0, true},
                        {-1, 1.0, true}, {-1, 1.0, false}, {3, 1.0, true}};
  // The rows form one sequence without resets: each is judged against the signature the row before
  // it left, so they cannot be reordered.
  for (const Call& c : calls) {
    touch_window();
    EXPECT_EQ(solver.update_position_step_target_signature(signature({translation(c.x, 0, 0)}, c.revision)),
              c.new_command)
        << "revision " << c.revision;
    // The stored revision follows every call, also back to -1. That is what makes the closing 3
    // differ from the stored value although the pose stays at x = 1.
    EXPECT_EQ(Access::position_step_target_signature(solver)->continuity_command_revision, c.revision);
    // Every new command (and the first call) restarts the merit window.
    if (c.new_command) {
      EXPECT_TRUE(window_reset());
    }
  }
}

// Each piece of continuity state is first given a value that is not its default, so the checks
// after the bad call show that it was really cleared.
TEST_F(TargetSignature, NonFiniteContentClearsTheWholeContinuityState) {
  solver.update_position_step_target_signature(signature({translation(0.3, 0, 0)}));
  Access::position_step_target_moved(solver) = true;
  Access::position_step_collision_command_floors(solver) = {0.1};
  Access::merit_window(solver).key_set = true;
  touch_window();
  Eigen::Matrix4d bad = translation(0.3, 0, 0);
  // Ordered comparisons with NaN are false, so a tolerance test alone gives no meaningful answer
  // for this pose.
  bad(1, 3) = std::numeric_limits<double>::quiet_NaN();
  // False here does not mean that the command continues: the stored signature is gone, and the
  // next finite call counts as a first one.
  EXPECT_FALSE(solver.update_position_step_target_signature(signature({bad})));
  EXPECT_FALSE(Access::position_step_target_signature(solver));
  EXPECT_FALSE(Access::position_step_target_moved(solver));
  EXPECT_TRUE(Access::position_step_collision_command_floors(solver).empty());
  EXPECT_FALSE(Access::merit_window(solver).key_set);
  EXPECT_TRUE(window_reset());

  // An infinite value does the same.
  solver.update_position_step_target_signature(signature({translation(0.3, 0, 0)}));
  Signature infinite = signature({translation(0.3, 0, 0)});
  // The poses stay finite, so the clearing must come from the values.
  infinite.values.push_back(std::numeric_limits<double>::infinity());
  EXPECT_FALSE(solver.update_position_step_target_signature(infinite));
  EXPECT_FALSE(Access::position_step_target_signature(solver));
}

TEST_F(TargetSignature, ValueChangeRestartsTheWindowWithoutANewCommand) {
  solver.update_position_step_target_signature(signature({translation(0.3, 0, 0)}));
  touch_window();
  Signature same_values = signature({translation(0.3, 0, 0)});
  // The count still being 7 afterwards shows that rounding noise in a value does not restart the
  // window.
  same_values.values[0] += 1e-13;  // within 1e-12
  EXPECT_FALSE(solver.update_position_step_target_signature(same_values));
  EXPECT_EQ(Access::merit_window(solver).count, 7);
  Signature gain = signature({translation(0.3, 0, 0)});
  gain.values[0] = 2.0;
  // Values and poses are judged apart: going from 1.0 to 2.0 restarts the merit window, but the
  // return value speaks only for the command.
  EXPECT_FALSE(solver.update_position_step_target_signature(gain));
  EXPECT_TRUE(window_reset());
}

TEST_F(TargetSignature, RenamedTargetIsANewCommandAndEmptiesTheMotionMap) {
  solver.update_position_step_target_signature(signature({translation(0.3, 0, 0)}));
  // The motion is measured against the stored signature, which this call leaves in place: 0.4
  // against 0.3 gives one entry for "reach".
  solver.update_position_step_target_motion_blocks(signature({translation(0.4, 0, 0)}));
  EXPECT_EQ(Access::position_step_target_motion(solver).size(), 1u);
  const Signature renamed = signature({translation(0.3, 0, 0)}, -1, {"other"});
  // No stored key matches "other", so there is no earlier pose to measure from, and the old
  // "reach" entry must not linger.
  solver.update_position_step_target_motion_blocks(renamed);
  EXPECT_TRUE(Access::position_step_target_motion(solver).empty());
  EXPECT_TRUE(solver.position_step_target_geometry_changed(renamed));
  // The pose equals the stored one, so the key alone makes this a new command.
  EXPECT_TRUE(solver.update_position_step_target_signature(renamed));
}

TEST_F(TargetSignature, TargetMovingWithTheContinuityFrameContinuesTheCommand) {
  // The frame moves by 0.2 m and turns; the world target moves with it.
  const SE3 frame0(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.1, 0.0, 0.0));
  const SE3 frame1(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix(),
                   Eigen::Vector3d(0.3, 0.0, 0.0));
  const Eigen::Matrix4d local = translation(0.2, 0.1, 0.0);
  // Builds a signature with both the world pose and the same pose expressed in the given frame.
  const auto step = [&](const SE3& frame) {
    Signature s = signature({frame.toHomogeneousMatrix() * local});
    s.canonical_poses = {solver.canonicalize_position_step_signature_pose("reach", s.target_poses[0], frame)};
    return s;
  };
  EXPECT_TRUE(step(frame0).canonical_poses[0].isApprox(local, 1e-12));
  solver.update_position_step_target_signature(step(frame0));
  const Signature moved = step(frame1);
  // The world position goes from (0.3, 0.1) to about (0.46, 0.15), far beyond the tolerance, so
  // only the unchanged canonical pose can yield false.
  EXPECT_FALSE(solver.position_step_target_geometry_changed(moved));
  EXPECT_FALSE(solver.update_position_step_target_signature(moved));
  // A world target that moves against the frame is a new command.
  Signature away = signature({frame1.toHomogeneousMatrix() * translation(0.05, 0, 0) * local});
  // In the frame the target now sits at x = 0.25 instead of 0.2, so the canonical pose has changed
  // as well as the world pose.
  away.canonical_poses = {
      solver.canonicalize_position_step_signature_pose("reach", away.target_poses[0], frame1)};
  EXPECT_TRUE(solver.update_position_step_target_signature(away));
  // A relative frame task's target is already relative; without a frame nothing changes either.
  solver.add_relative_frame_task("between", "a", "b");
  // The exact comparison is deliberate: the pose must come back untouched, not multiplied by a
  // frame and its inverse.
  EXPECT_TRUE(solver.canonicalize_position_step_signature_pose("between", local, frame1) == local);
  EXPECT_TRUE(solver.canonicalize_position_step_signature_pose("reach", local, std::nullopt) == local);
}

TEST_F(TargetSignature, CanonicalReferenceStaysWhereTheCommandBegan) {
  Signature first = signature({translation(0.3, 0, 0)});
  first.canonical_poses = {translation(0.1, 0, 0)};
  solver.update_position_step_target_signature(first);
  Signature same_world = signature({translation(0.3, 0, 0)});
  // The reverse of the frame test: the world pose stands still while the canonical one shifts by
  // 0.1 m, and the command still continues.
  same_world.canonical_poses = {translation(0.2, 0, 0)};
  EXPECT_FALSE(solver.update_position_step_target_signature(same_world));
  // If the reference followed each call, a drift of 5e-10 m per call would stay under the
  // tolerance forever; kept at the start, the shifts add up.
  EXPECT_TRUE(Access::position_step_target_signature(solver)->canonical_poses[0] == translation(0.1, 0, 0));
}

TEST_F(TargetSignature, MotionMapHoldsTheLargerChangeOfPrimaryAndSecondaryPose) {
  // Three keys go with two poses: the secondary pose counts toward "left", and the last key has no
  // pose and must add no entry.
  const std::vector<std::string> keys{"left", "left#secondary", "#continuity:"};
  solver.update_position_step_target_signature(
      signature({translation(0, 0, 0), translation(0, 1, 0)}, -1, keys));
  Eigen::Matrix4d turned = translation(0.1, 0, 0);
  turned.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()).toRotationMatrix();
  // The primary pose changes by 0.1 m and 0.2 rad, the secondary by 0.3 m and no turn. The entry
  // takes each maximum separately, so it holds 0.3 from one pose and 0.2 from the other.
  solver.update_position_step_target_motion_blocks(
      signature({turned, translation(0, 1.3, 0)}, -1, keys));
  // This reference stays bound to the solver's map, so the last check reads the result of the
  // later call through it.
  const auto& motion = Access::position_step_target_motion(solver);
  ASSERT_EQ(motion.size(), 1u);
  EXPECT_NEAR(motion.at("left").translation_change, 0.3, 1e-12);
  EXPECT_NEAR(motion.at("left").rotation_change, 0.2, 1e-12);
  // A non-finite change is recorded as infinite.
  Eigen::Matrix4d bad = translation(0, 0, 0);
  bad(0, 3) = std::numeric_limits<double>::infinity();
  solver.update_position_step_target_motion_blocks(signature({bad, translation(0, 1, 0)}, -1, keys));
  EXPECT_TRUE(std::isinf(motion.at("left").translation_change));
}

}  // namespace
}  // namespace soravel
