// AccelerationSolver::solve_with_velocity_collision: the refusal table, the lift fields on every
// exit, and the caller's options left as they were.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "acceleration/task_levels.hpp"
#include "soravel/acceleration_solver.hpp"
#include "soravel/kinematics_solver.hpp"
#include "soravel/model.hpp"
#include "support/acceleration_solver_access.hpp"

namespace soravel {
namespace {

const std::string kSliders = std::string(SORAVEL_TEST_DATA_DIR) + "/model/four_sliders.urdf";

Eigen::VectorXd at(double q1, double q2 = 0.5, double q3 = 0.5, double q4 = 0.5) {
  return Eigen::Vector4d(q1, q2, q3, q4);
}

// Four sliders shared by an acceleration solver and a kinematics solver whose collision
// constraint keeps s1 0.05 m from post_a.
struct Lift {
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(kSliders);
  AccelerationSolver solver{robot};
  KinematicsSolver kinematics{robot};
  AccelerationSolveOptions options;

  Lift() {
    options.acceleration_limits_override = Eigen::VectorXd::Constant(4, 100.0);
    kinematics.configure_collision_constraint(0.05, {{"post_a_0", "s1_0"}}, {}, true, 4);
    solver.add_joint_task("pull", "slider_1", 0.0)->solve_mode = TaskSolveMode::MIN_ERROR;
    AccelerationTaskReference ref;
    ref.proportional_gain = 50.0;
    ref.derivative_gain = 10.0;
    solver.set_task_reference("pull", ref);
  }
  AccelerationSolverResult run(const Eigen::VectorXd& q, const Eigen::VectorXd& dq, double dt = 0.01,
                               int substeps = 1) {
    VelocityCollisionLiftOptions lift;
    lift.validation_substeps = substeps;
    return solver.solve_with_velocity_collision(kinematics, q, dq, dt, options, lift);
  }
};

void expect_no_motion(const AccelerationSolverResult& r, const std::string& label) {
  EXPECT_EQ(r.joint_accelerations.size(), 0) << label;
  EXPECT_EQ(r.q_solution.size(), 0) << label;
  EXPECT_TRUE(r.solution.empty()) << label;
  EXPECT_FALSE(r.collision_endpoint_validated) << label;
  EXPECT_FALSE(r.collision_step_certified) << label;
  EXPECT_GE(r.computation_time_ms, 0.0) << label;
}

TEST(VelocityCollisionLift, RefusalsBeforeTheLiftBegins) {
  Lift l;
  auto second = std::make_shared<RobotModel>(kSliders);  // the same file, another object
  KinematicsSolver other(second);
  other.configure_collision_constraint(0.05, {}, {}, true, 4);
  KinematicsSolver cleared(l.robot);
  cleared.configure_collision_constraint(0.05, {}, {}, true, 4);
  cleared.clear_collision_constraint();
  KinematicsSolver never(l.robot);

  const Eigen::VectorXd q = at(0.6), rest = Eigen::VectorXd::Zero(4);
  struct Case {
    const char* label;
    KinematicsSolver* kinematics;
    Eigen::VectorXd q;
    double dt;
    int substeps;
    SolverStatus status;
    std::string message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"0 substeps", &l.kinematics, q, 0.01, 0, SolverStatus::INVALID_INPUT,
       "velocity collision lift validation_substeps must be in [1, 1024]"},
      {"1025 substeps", &l.kinematics, q, 0.01, 1025, SolverStatus::INVALID_INPUT,
       "velocity collision lift validation_substeps must be in [1, 1024]"},
      {"another model", &other, q, 0.01, 1, SolverStatus::INVALID_INPUT,
       "velocity collision lift requires a KinematicsSolver sharing the same RobotModel"},
      {"q of size nq + 1", &l.kinematics, Eigen::VectorXd::Zero(5), 0.01, 1,
       SolverStatus::SHAPE_MISMATCH, "q and dq must match robot nq/nv"},
      {"NaN dt", &l.kinematics, q, nan, 1, SolverStatus::NON_FINITE_INPUT,
       "q, dq, and dt must be finite"},
      {"zero dt", &l.kinematics, q, 0.0, 1, SolverStatus::INVALID_INPUT, "dt must be positive"},
      {"cleared constraint", &cleared, q, 0.01, 1, SolverStatus::INVALID_INPUT,
       "velocity collision lift requires a configured collision constraint"},
      {"no constraint", &never, q, 0.01, 1, SolverStatus::INVALID_INPUT,
       "velocity collision lift requires a configured collision constraint"},
  };
  for (const Case& c : cases) {
    VelocityCollisionLiftOptions lift;
    lift.validation_substeps = c.substeps;
    const AccelerationSolverResult r =
        l.solver.solve_with_velocity_collision(*c.kinematics, c.q, rest, c.dt, l.options, lift);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.status_message;
    EXPECT_EQ(r.status_message, c.message) << c.label;
    EXPECT_FALSE(r.velocity_collision_lift_applied) << c.label;
    EXPECT_EQ(r.collision_lift_pairs_considered + r.collision_lift_row_pairs +
                  r.collision_validation_samples,
              0u)
        << c.label;
    EXPECT_EQ(r.condition_number, 1.0) << c.label;
    expect_no_motion(r, c.label);
  }
  EXPECT_TRUE(l.options.frozen_next_velocity_constraints.empty());
  EXPECT_TRUE(l.options.affine_constraints.empty());
}

TEST(VelocityCollisionLift, FarStepWithoutRowsIsSolvedAndEverySampleValidated) {
  Lift l;
  // s1 far from post_a and moving away: no velocity row, the step is solved as it is and its
  // samples, 1024 of them at most, are validated.
  for (const int n : {1, 1024}) {
    const AccelerationSolverResult r = l.run(at(0.8), Eigen::Vector4d(0.1, 0, 0, 0), 0.01, n);
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
    EXPECT_TRUE(r.velocity_collision_lift_applied);
    EXPECT_TRUE(r.collision_endpoint_validated);
    EXPECT_FALSE(r.collision_step_certified);
    EXPECT_EQ(r.collision_lift_row_pairs, 0u);
    // The far pair is shown clear over the braking: the row build measures nothing.
    EXPECT_EQ(r.collision_lift_pairs_considered, 0u);
    EXPECT_EQ(r.collision_lift_row_exact_queries, 0u);
    EXPECT_EQ(r.collision_validation_samples, static_cast<std::uint64_t>(n));
    EXPECT_EQ(r.collision_validation_allowed_pairs, 1u);
    EXPECT_EQ(r.joint_accelerations.size(), 4);
    EXPECT_TRUE(l.options.frozen_next_velocity_constraints.empty());
    EXPECT_TRUE(l.options.affine_constraints.empty());
  }
}

// The parts of the caller's options the lift could touch: its row lists.
struct RowLists {
  std::vector<std::string> affine, frozen;
  std::vector<Eigen::MatrixXd> matrices;
  explicit RowLists(const AccelerationSolveOptions& o) {
    for (const auto& c : o.affine_constraints) {
      affine.push_back(c.source_id);
      matrices.push_back(c.coefficient_matrix);
    }
    for (const auto& c : o.frozen_next_velocity_constraints) {
      frozen.push_back(c.source_id);
      matrices.push_back(c.coefficient_matrix);
    }
  }
  bool operator==(const RowLists& o) const {
    if (affine != o.affine || frozen != o.frozen || matrices.size() != o.matrices.size()) return false;
    for (std::size_t k = 0; k < matrices.size(); ++k)
      if (matrices[k] != o.matrices[k]) return false;
    return true;
  }
};

// s1 4 mm above its floor closing in at 0.5 m/s: the kinematics solver gives rows, so the lift
// appends its block, and the solve's own refusals of that block come back unchanged.
TEST(VelocityCollisionLift, AppendedRowsMeetTheSolvesRefusals) {
  const Eigen::VectorXd q = at(0.2501 + 0.05 + 0.004), dq = Eigen::Vector4d(-0.5, 0, 0, 0);
  const std::string duplicate = "duplicate acceleration constraint source_id 'velocity_collision_lift'";
  const auto expect_refused = [&](const AccelerationSolverResult& r, SolverStatus status,
                                  const std::string& message, const std::string& label) {
    EXPECT_EQ(r.status, status) << label << ": " << r.status_message;
    EXPECT_NE(r.status_message.find(message), std::string::npos) << label << ": " << r.status_message;
    EXPECT_TRUE(r.velocity_collision_lift_applied) << label;
    EXPECT_GE(r.collision_lift_row_pairs, 1u) << label;
    EXPECT_EQ(r.collision_validation_samples, 0u) << label;
    EXPECT_EQ(r.joint_accelerations.size(), 0) << label;
    EXPECT_FALSE(r.collision_endpoint_validated) << label;
    EXPECT_FALSE(r.collision_step_certified) << label;
  };
  {
    // A caller record already named "velocity_collision_lift", in either row family.
    Lift l;
    FrozenNextVelocityConstraint frozen;
    frozen.source_id = "velocity_collision_lift";
    frozen.coefficient_matrix = Eigen::MatrixXd::Identity(1, 4);
    frozen.affine_bias = Eigen::VectorXd::Zero(1);
    frozen.lower_bounds = Eigen::VectorXd::Constant(1, -10.0);
    frozen.upper_bounds = Eigen::VectorXd::Constant(1, 10.0);
    l.options.frozen_next_velocity_constraints.push_back(frozen);
    AffineAccelerationConstraint affine;
    affine.source_id = "velocity_collision_lift";
    affine.coefficient_matrix = frozen.coefficient_matrix;
    affine.affine_bias = frozen.affine_bias;
    affine.lower_bounds = frozen.lower_bounds;
    affine.upper_bounds = frozen.upper_bounds;
    for (const bool as_affine : {false, true}) {
      AccelerationSolveOptions options = l.options;
      if (as_affine) {
        options.frozen_next_velocity_constraints.clear();
        options.affine_constraints.push_back(affine);
      }
      const RowLists before(options);
      VelocityCollisionLiftOptions lift;
      lift.validation_substeps = 8;
      const AccelerationSolverResult r =
          l.solver.solve_with_velocity_collision(l.kinematics, q, dq, 0.01, options, lift);
      const std::string label = as_affine ? "affine duplicate" : "frozen duplicate";
      expect_refused(r, SolverStatus::INVALID_INPUT, duplicate, label);
      EXPECT_TRUE(RowLists(options) == before) << label;
    }
  }
  {
    // A native collision constraint in the acceleration solver: the lifted block is a hard
    // family the native certificate does not cover. Far away, without rows, the same set-up
    // solves, and the lift's result never claims the native certificate.
    Lift l;
    CollisionConstraintDefinition def;
    def.include_pairs = {{"post_a_0", "s1_0"}};
    l.solver.configure_collision_constraint(def, {});
    const RowLists before(l.options);
    expect_refused(l.run(q, dq, 0.01, 8), SolverStatus::INVALID_INPUT,
                   "native collision certification currently permits joint state boxes, "
                   "generalized allocation, and soft tasks only; another hard family lacks a "
                   "predicted-state certificate provider",
                   "native plus lift");
    EXPECT_TRUE(RowLists(l.options) == before);
    const AccelerationSolverResult far = l.run(at(0.8), Eigen::Vector4d(0.1, 0, 0, 0), 0.01, 8);
    ASSERT_EQ(far.status, SolverStatus::SUCCESS) << far.status_message;
    EXPECT_EQ(far.collision_lift_row_pairs, 0u);
    EXPECT_TRUE(far.collision_endpoint_validated);
    EXPECT_FALSE(far.collision_step_certified);
    EXPECT_TRUE(RowLists(l.options) == before);
  }
}

}  // namespace
}  // namespace soravel

namespace soravel {
namespace {

// s1 2 mm above its floor, approaching post_a at 0.5 m/s and pulled on into it. Rows on the
// next velocity alone let the step end up to dt^2 ddq / 2 below what they allow (ddq >= 30 where
// 60 keeps the floor): five of these cycles were refused by the sample validation. With the
// rows also on the mean velocity every accepted step ends above the floor, and with the braking
// envelope on the next velocity no step's velocity turns within it below the floor mid-step
// (two cycles were refused for that).
TEST(VelocityCollisionLift, ApproachInTheClosedLoopEndsNoStepBelowTheFloor) {
  Lift l;
  Eigen::VectorXd q = at(0.2501 + 0.05 + 0.002), dq = Eigen::Vector4d(-0.5, 0, 0, 0);
  const double dt = 0.01;
  int violated = 0, with_rows = 0;
  double lowest = std::numeric_limits<double>::infinity();
  for (int cycle = 0; cycle < 200; ++cycle) {
    const AccelerationSolverResult r = l.run(q, dq, dt, 8);
    if (r.status == SolverStatus::COLLISION_VIOLATED) {
      ++violated;
      EXPECT_EQ(r.joint_accelerations.size(), 0);
      EXPECT_GE(r.collision_validation_samples, 1u);
      dq.setZero();
      continue;
    }
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "cycle " << cycle << ": " << r.status_message;
    with_rows += r.collision_lift_row_pairs > 0;
    if (r.collision_lift_row_pairs > 0) {
      // The accepted step meets the kinematics solver's rows on its next and its mean velocity.
      l.robot->update_kinematics(q, dq);
      const auto rows = l.kinematics.linearize_collision_velocity_constraint(dt);
      ASSERT_TRUE(rows.has_value());
      const Eigen::VectorXd& ddq = r.joint_accelerations;
      for (const double s : {dt, 0.5 * dt}) {
        const Eigen::VectorXd v = rows->C * (dq + s * ddq);
        EXPECT_GE((v - rows->lower).minCoeff(), -1e-8) << "cycle " << cycle;
        EXPECT_LE((v - rows->upper).maxCoeff(), 1e-8) << "cycle " << cycle;
      }
    }
    q = r.q_solution;
    dq = r.joint_velocities_next;
    lowest = std::min(lowest, q[0] - 0.2501);
  }
  std::cout << "refused " << violated << ", cycles with rows " << with_rows << ", lowest distance "
            << lowest << " m\n";
  // Neither the refused nor the accepted cycles wrote the caller's options.
  EXPECT_TRUE(l.options.affine_constraints.empty());
  EXPECT_TRUE(l.options.frozen_next_velocity_constraints.empty());
  EXPECT_EQ(violated, 0);
  EXPECT_GT(with_rows, 100);
  EXPECT_GE(lowest, 0.05 - 1e-6);
}

// The lift prepares the joint box of its state in the solver's own storage for the solve it makes
// next: a solve the caller makes afterwards, at the state the lift's step leaves or braking hard
// toward a position limit elsewhere, prepares its own, bit for bit as a solver that never lifted.
TEST(VelocityCollisionLift, SolvesAfterALiftCallAreThoseOfASolverThatNeverLifted) {
  Lift l, twin;
  Eigen::VectorXd q = at(0.2501 + 0.05 + 0.002), dq = Eigen::Vector4d(-0.5, 0, 0, 0);
  const double dt = 0.01;
  const auto same = [](const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
  };
  int with_rows = 0;
  for (int cycle = 0; cycle < 40; ++cycle) {
    const AccelerationSolverResult r = l.run(q, dq, dt, 8);
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "cycle " << cycle << ": " << r.status_message;
    with_rows += r.collision_lift_row_pairs > 0;
    using State = std::pair<Eigen::VectorXd, Eigen::VectorXd>;
    for (const auto& [x, v] : {State(r.q_solution, r.joint_velocities_next),
                               State(at(0.006), Eigen::Vector4d(-0.9, 0, 0, 0))}) {
      const AccelerationSolverResult a = l.solver.solve(x, v, dt, l.options);
      const AccelerationSolverResult b = twin.solver.solve(x, v, dt, twin.options);
      ASSERT_EQ(a.status, b.status) << "cycle " << cycle;
      EXPECT_TRUE(same(a.joint_accelerations, b.joint_accelerations)) << "cycle " << cycle;
      EXPECT_EQ(a.saturated_position_indices, b.saturated_position_indices) << "cycle " << cycle;
    }
    q = r.q_solution;
    dq = r.joint_velocities_next;
  }
  EXPECT_GT(with_rows, 10);  // the lift did shape rows (and so prepared the box) on the way
}

}  // namespace
}  // namespace soravel

namespace soravel {
namespace {

// s1 1 cm inside its floor, at rest, pulled on into post_a, with acceleration limits that reach
// far less in one step than the rows' recovery rate asks (which made every cycle infeasible): the
// lift asks for the recovery as fast as the joints give it, so every cycle is solved, the pair
// never gets closer, and it is back at its floor within a second.
TEST(VelocityCollisionLift, PairInsideItsFloorAtRestIsBroughtBack) {
  for (const double dt : {0.01, 0.001}) {
    SCOPED_TRACE("dt " + std::to_string(dt));
    Lift l;
    l.options.acceleration_limits_override = Eigen::VectorXd::Constant(4, 1.0);
    Eigen::VectorXd q = at(0.2501 + 0.05 - 0.01), dq = Eigen::VectorXd::Zero(4);
    double previous = q[0];
    const int cycles = static_cast<int>(1.0 / dt);
    for (int cycle = 0; cycle < cycles; ++cycle) {
      const AccelerationSolverResult r = l.run(q, dq, dt, 8);
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "cycle " << cycle << ": " << r.status_message;
      q = r.q_solution;
      dq = r.joint_velocities_next;
      // Inside the floor it may not get closer; once out, not back in.
      EXPECT_GE(q[0], std::min(previous, 0.2501 + 0.05) - 1e-8) << "cycle " << cycle;
      previous = q[0];
    }
    EXPECT_GE(q[0] - 0.2501, 0.05 - 1e-4);
  }
}

}  // namespace
}  // namespace soravel

namespace soravel {
namespace {

// A call whose step ends under the lift's stopping caps leaves nothing set for the next call:
// a call that builds no rows and whose solve finds no answer runs the backend as often as on a
// solver that never lifted (a cap left set made it solve once more to drop it).
TEST(VelocityCollisionLift, ACallAfterACappedCallRunsTheBackendAsAFreshSolverDoes) {
  Lift l, twin;
  const auto runs = [](Lift& f) {
    return AccelerationSolverTestAccess::task_levels(f.solver)->backend_runs.runs;
  };
  // s1 2 mm above its floor closing in at 0.5 m/s: braking at half its limit takes 2.5 mm, so
  // the step is capped.
  const AccelerationSolverResult capped = l.run(at(0.2501 + 0.05 + 0.002), Eigen::Vector4d(-0.5, 0, 0, 0), 0.01, 8);
  ASSERT_EQ(capped.status, SolverStatus::SUCCESS) << capped.status_message;
  ASSERT_GE(capped.collision_lift_row_pairs, 1u);
  ASSERT_EQ(AccelerationSolverTestAccess::task_levels(l.solver)->kept_families.lifted.records.size(), 2u)
      << "the step was solved under the stopping caps";
  // Far from the post, no rows; a hard row asks s1 for more than its acceleration limit.
  AffineAccelerationConstraint beyond;
  beyond.source_id = "beyond_the_limit";
  beyond.coefficient_matrix = Eigen::MatrixXd::Zero(1, 4);
  beyond.coefficient_matrix(0, 0) = 1.0;
  beyond.affine_bias = Eigen::VectorXd::Zero(1);
  beyond.lower_bounds = Eigen::VectorXd::Constant(1, 1000.0);
  beyond.upper_bounds = Eigen::VectorXd::Constant(1, 2000.0);
  for (Lift* f : {&l, &twin}) f->options.affine_constraints.push_back(beyond);
  const AccelerationSolverResult after = l.run(at(0.8), Eigen::Vector4d(0.1, 0, 0, 0), 0.01, 8);
  const int after_runs = runs(l);
  const AccelerationSolverResult fresh = twin.run(at(0.8), Eigen::Vector4d(0.1, 0, 0, 0), 0.01, 8);
  EXPECT_NE(fresh.status, SolverStatus::SUCCESS);
  EXPECT_EQ(after.status, fresh.status) << after.status_message;
  EXPECT_EQ(after.collision_lift_row_pairs, 0u);
  EXPECT_GE(runs(twin), 1);
  EXPECT_EQ(after_runs, runs(twin));
}

}  // namespace
}  // namespace soravel
