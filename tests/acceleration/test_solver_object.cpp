// The acceleration solver object: construction refusals, task registry, references and the
// collision configuration.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>

#include "acceleration/acceleration_test_support.hpp"
#include "acceleration/native_collision_road.hpp"
#include "support/acceleration_solver_access.hpp"
#include "support/reference.hpp"

using namespace soravel;
using soravel::test::acceleration_arm;
using soravel::test::acceleration_data;

namespace {

// Runs f and returns the text of its std::invalid_argument. Other exception types are not caught
// and fail the calling test. If nothing is thrown, the returned text matches none of the expected
// messages, so the comparison fails and shows why.
template <typename F>
std::string thrown_message(F&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

}  // namespace

// Covers the constructor's checks: a null model, a floating base, then joints that are not scalar.
TEST(AccelerationSolverObject, RefusesModelsItCannotSolveFor) {
  const std::string scalar = "AccelerationSolver v1 requires fixed-base joints with nq == nv == 1";
  EXPECT_EQ(thrown_message([] { AccelerationSolver s(nullptr); }),
            "AccelerationSolver requires a RobotModel");
  auto quadruped =
      std::make_shared<RobotModel>(soravel::test::reference_robot_urdf("anymal_b"), true);
  // A floating base has no single scalar coordinate either, so this text shows that the base is
  // examined before the joints.
  EXPECT_EQ(thrown_message([&] { AccelerationSolver s(quadruped); }),
            "AccelerationSolver v1 does not support floating-base models");
  for (const char* file : {"model/no_geometry.urdf", "kinematics/wheel_base.urdf"}) {
    auto continuous = std::make_shared<RobotModel>(acceleration_data(file));
    EXPECT_EQ(thrown_message([&] { AccelerationSolver s(continuous); }), scalar) << file;
    // The local pointer has to be the sole owner again. A count of 2 would mean that the failed
    // construction kept a share of the model.
    EXPECT_EQ(continuous.use_count(), 1) << "a refused model is released";
  }
  // With no joints there is none to break the nq == nv == 1 rule, so a model with nv = 0 is
  // accepted.
  auto no_joints = std::make_shared<RobotModel>(acceleration_data("acceleration/single_link.urdf"));
  ASSERT_EQ(no_joints->nv(), 0);
  EXPECT_NO_THROW(AccelerationSolver s(no_joints));
  EXPECT_NO_THROW(AccelerationSolver s(acceleration_arm()));
}

TEST(AccelerationSolverObject, CapabilitiesAreFixed) {
  // The call is static, so the capabilities can be asked for without a model or a solver.
  const AccelerationSolverCapabilities c = AccelerationSolver::capabilities();
  EXPECT_TRUE(c.supports_fixed_base_scalar_joints && c.supports_collision_constraints &&
              c.supports_analytic_sphere_collision_constraints && c.supports_effort_constraints &&
              c.supports_fixed_base_contact_kinematics && c.supports_tight_point_constraints &&
              c.supports_tight_frame_pose_constraints && c.supports_relative_pose_constraints &&
              c.supports_torso_pose_bound_constraints &&
              c.supports_com_support_polygon_constraints &&
              c.supports_fixed_base_capture_point_constraints &&
              c.supports_fixed_base_zmp_constraints &&
              c.supports_fixed_base_centroidal_momentum_rate_objective &&
              c.supports_fixed_base_centroidal_momentum_rate_bounds &&
              c.supports_velocity_collision_lift);
  // The condition is false only if all five flags are false, so one flag switched on is enough to
  // fail the test.
  EXPECT_FALSE(c.supports_floating_base || c.supports_scale_elastic ||
               c.supports_floating_base_centroidal_momentum_rate || c.supports_dynamic_contact ||
               c.supports_dynamic_balance);
}

// Names are unique within one solver across all kinds of task, and an add that fails must leave
// the registry as it was.
TEST(AccelerationSolverObject, RegistryKeepsOneTaskPerName) {
  AccelerationSolver solver(acceleration_arm());
  auto pose = solver.add_frame_task("pose", "tool", TaskType::FRAME_POSE);
  EXPECT_EQ(pose->priority, 0);
  EXPECT_EQ(pose->weight, 1.0);
  // The name belongs to a frame task, and a centre-of-mass task is refused it too.
  EXPECT_EQ(thrown_message([&] { solver.add_com_task("pose"); }), "Duplicate task name: pose");
  EXPECT_EQ(thrown_message([&] { solver.add_com_task(""); }), "Task name must not be empty");
  // The test does not fix the exception type for an unknown frame. What matters follows below: the
  // name is not registered and the count stays at 1.
  EXPECT_THROW(solver.add_frame_task("missing", "no_such_frame", TaskType::FRAME_POSE),
               std::exception);
  EXPECT_EQ(solver.get_task("missing"), nullptr);
  EXPECT_EQ(AccelerationSolverTestAccess::tasks(solver).size(), 1u);
  // The registry hands out the same object that the add returned, so changes made through either
  // pointer reach the same task.
  EXPECT_EQ(solver.get_task("pose"), pose);

  // An empty index list selects all joints, 7 for this arm, while {0, 2} gives a task of dimension
  // 2.
  auto all = solver.add_posture_task("posture", {});
  auto some = solver.add_posture_task("some", {0, 2});
  EXPECT_EQ(all->priority, 10);
  EXPECT_EQ(all->weight, 0.1);
  EXPECT_EQ(all->getDimension(), 7);
  EXPECT_EQ(some->getDimension(), 2);
  auto joint = solver.add_joint_task("joint", "joint2", 0.3);
  EXPECT_EQ(joint->getDimension(), 1);

  // The same name in another solver is its own.
  AccelerationSolver other(acceleration_arm());
  EXPECT_NO_THROW(other.add_com_task("pose"));
}

TEST(AccelerationSolverObject, ReferencesFollowTheRegistry) {
  AccelerationSolver solver(acceleration_arm());
  solver.add_frame_task("pose", "tool", TaskType::FRAME_POSE);
  AccelerationTaskReference reference;
  // Six entries match the dimension of a frame pose task. The other vectors are left as they are,
  // so a partly filled reference is accepted.
  reference.desired_acceleration = Eigen::VectorXd::Ones(6);
  EXPECT_NO_THROW(solver.set_task_reference("pose", reference));
  // Zero is the lower limit for the gains and still allowed. This second reference replaces the
  // first, and its zero gain is looked for again after the refusals.
  reference.proportional_gain = reference.derivative_gain = 0.0;
  EXPECT_NO_THROW(solver.set_task_reference("pose", reference));

  const std::string values = "AccelerationTaskReference values and gains must be finite";
  struct Case {
    std::string name;
    std::function<void(AccelerationTaskReference&)> change;
    std::string message;
  };
  // Each case spoils one field of a fresh reference. The infinite vector has the right size 6 and
  // the short one holds finite zeros, so just one check can refuse each of them.
  const std::vector<Case> refusals = {
      {"negative derivative gain", [](auto& r) { r.derivative_gain = -0.5; }, values},
      {"NaN proportional gain",
       [](auto& r) { r.proportional_gain = std::numeric_limits<double>::quiet_NaN(); }, values},
      {"infinite entry",
       [](auto& r) { r.desired_velocity = Eigen::VectorXd::Constant(6, INFINITY); }, values},
      {"wrong size", [](auto& r) { r.desired_velocity = Eigen::VectorXd::Zero(5); },
       "AccelerationTaskReference dimension must match task dimension"},
  };
  for (const Case& c : refusals) {
    AccelerationTaskReference r;
    c.change(r);
    EXPECT_EQ(thrown_message([&] { solver.set_task_reference("pose", r); }), c.message) << c.name;
  }
  // The refused references left no trace: the stored gain is still the 0.0 of the last accepted
  // one.
  EXPECT_EQ(AccelerationSolverTestAccess::references(solver).at("pose").proportional_gain, 0.0);

  solver.remove_task("pose");
  solver.remove_task("pose");  // unknown now: ignored
  EXPECT_EQ(thrown_message([&] { solver.set_task_reference("pose", reference); }),
            "Unknown acceleration task: pose");
  // A new task under an old name starts without a reference. If removal left the old one behind,
  // six pose entries would be applied to a task of another kind.
  solver.add_com_task("pose");
  EXPECT_EQ(AccelerationSolverTestAccess::references(solver).count("pose"), 0u);
  solver.clear_tasks();
  EXPECT_TRUE(AccelerationSolverTestAccess::tasks(solver).empty());
  // The name index is kept beside the task list, so both have to be emptied together; a leftover
  // entry would point to a task that is gone.
  EXPECT_TRUE(AccelerationSolverTestAccess::task_index(solver).empty());
}

// Follows one configuration through a refusal, an installation, two failed replacements and the
// clearing.
TEST(AccelerationSolverObject, CollisionConfigurationKeepsTheLastGoodOne) {
  AccelerationSolver solver(acceleration_arm());
  EXPECT_FALSE(solver.has_collision_constraint());
  // -1.0 stands for "no constraint" and is not a distance.
  EXPECT_EQ(solver.get_collision_min_distance(), -1.0);

  // The arm has revolute joints: refused, nothing stored.
  CollisionConstraintDefinition definition;
  EXPECT_EQ(thrown_message(
                [&] { solver.configure_collision_constraint(definition, CollisionConstraintAccelerationPolicy{}); }),
            "native collision certification requires fixed-base all-prismatic scalar joints; for this "
            "robot use solve_with_velocity_collision with a KinematicsSolver on the same model whose "
            "configure_collision_constraint is set");
  EXPECT_FALSE(solver.get_collision_constraint_definition().has_value());

  detail::CompiledAnalyticCollisionConstraint compiled;
  compiled.pairs = {{"a", "b"}, {"c", "a"}};
  // Pairs, indices and minimum distances are parallel lists with one entry per pair. The record is
  // filled by hand and installed through the test access, because the public call refuses this
  // arm.
  compiled.pair_indices = {0, 3};
  compiled.minimum_distances = {0.05, 0.1};
  // 0.07 differs from both pair distances, 0.05 and 0.1, so the getter below can be seen to report
  // the definition's value and not one taken from the pairs.
  definition.min_distance = 0.07;
  AccelerationSolverTestAccess::install_collision_constraint(solver, compiled, definition, {});
  EXPECT_TRUE(solver.has_collision_constraint());
  EXPECT_EQ(solver.get_collision_min_distance(), 0.07);
  ASSERT_EQ(solver.get_active_collision_pairs().size(), 2u);
  EXPECT_EQ(solver.get_active_collision_pairs()[1].geometry_a, "c");

  // A compilation that selected nothing says so, even without a message of its own.
  detail::CompiledAnalyticCollisionConstraint nothing;
  CollisionConstraintDefinition other;
  other.min_distance = 0.2;
  EXPECT_EQ(thrown_message([&] {
              AccelerationSolverTestAccess::install_collision_constraint(solver, nothing, other, {});
            }),
            "native collision filtering selected no sphere-sphere pairs");
  detail::CompiledAnalyticCollisionConstraint uneven = compiled;
  // Two pairs are left with one distance. The rest is a copy of the accepted record, so the uneven
  // length is the reason for the refusal.
  uneven.minimum_distances.pop_back();
  EXPECT_THROW(AccelerationSolverTestAccess::install_collision_constraint(solver, uneven, other, {}),
               std::invalid_argument);
  // Both failed calls brought a definition with 0.2. Reading 0.07 shows that the checks come
  // before anything is stored.
  EXPECT_EQ(solver.get_collision_min_distance(), 0.07);  // the first one stays
  EXPECT_EQ(AccelerationSolverTestAccess::collision_pair_indices(solver).size(), 2u);

  solver.clear_collision_constraint();
  EXPECT_FALSE(solver.has_collision_constraint());
  EXPECT_EQ(solver.get_collision_min_distance(), -1.0);
  EXPECT_TRUE(solver.get_active_collision_pairs().empty());
  EXPECT_FALSE(solver.get_collision_constraint_policy().has_value());
}

TEST(AccelerationSolverObject, MovesItsState) {
  AccelerationSolver solver(acceleration_arm());
  auto task = solver.add_com_task("com");
  AccelerationSolver moved(std::move(solver));
  // The same pointer comes back, so a task handle obtained before the move remains usable with the
  // new solver.
  EXPECT_EQ(moved.get_task("com"), task);
  AccelerationSolver assigned(acceleration_arm());
  // Move assignment goes to a solver that already has a state of its own, which must give way to
  // the moved one, including the task levels checked below.
  assigned = std::move(moved);
  EXPECT_EQ(assigned.get_task("com"), task);
  EXPECT_NE(AccelerationSolverTestAccess::task_levels(assigned), nullptr);
}
