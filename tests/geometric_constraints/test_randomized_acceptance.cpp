// Random states and random accelerations projected onto the shaped rows: whatever an acceptance
// accepts keeps the true coordinate, sampled independently and densely along the step, within
// its bounds and able to brake at the end.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>

#include "detail/constraints/fixed_frame_pose_constraint.hpp"
#include "detail/constraints/relative_pose_constraint.hpp"
#include "detail/constraints/tight_point_constraint.hpp"
#include "geometric_constraints/fixtures.hpp"
#include "soravel/backend.hpp"
#include "soravel/rigid_body/lie.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {
namespace {

constexpr double kDt = 0.01;
// Serves twice: as the joint acceleration box given to preparation and acceptance, and as the
// range of the random draws. A draw therefore starts inside the box, and only the shaped rows can
// push it away from its starting point.
constexpr double kBox = 20.0;

// The trace prints the enumerator as a number, so the order here is the key for reading a failure:
// 0 is the tight point, 3 the relative pose.
enum class Family { TIGHT_POINT, TIGHT_FRAME_POSE, TORSO_POSE_BOUND, RELATIVE_POSE };

struct Robot {
  const char* name;
  std::shared_ptr<RobotModel> model;
  std::string frame;
  std::string other;  // frame_a of the relative pose
};

// One prepared constraint of any family, reduced to what the check needs.
struct Trial {
  std::function<Eigen::VectorXd(const Eigen::VectorXd&)> coordinate;  // from frame poses
  const PreparedScalarGeometricConstraint* scalar = nullptr;
  std::function<ScalarGeometricConstraintResult(const Eigen::VectorXd&)> accept;
};

// Each entry is drawn from [-scale, scale). The generator is passed by reference and advances by
// the draws made here, so adding or moving a call shifts the random numbers of all that follow.
Eigen::VectorXd random_vector(std::mt19937& rng, int n, double scale) {
  std::uniform_real_distribution<double> u(-scale, scale);
  Eigen::VectorXd x(n);
  for (int i = 0; i < n; ++i) x[i] = u(rng);
  return x;
}

Eigen::Matrix<double, 6, 1> random_mask(std::mt19937& rng, int dimension) {
  Eigen::Matrix<double, 6, 1> mask = Eigen::Matrix<double, 6, 1>::Zero();
  std::bernoulli_distribution on(0.6);
  // Redraws until at least one axis is on, because a mask without active axes is refused by the
  // validation. With three axes an empty draw has a chance of 0.4^3 = 0.064, so the loop ends
  // quickly. Entries from dimension onward stay zero.
  while (mask.head(dimension).sum() == 0.0) {
    for (int i = 0; i < dimension; ++i) mask[i] = on(rng) ? 1.0 : 0.0;
  }
  return mask;
}

Eigen::Matrix4d as_matrix(const SE3& pose) {
  // Starting from the identity leaves the bottom row at 0 0 0 1, which the two block assignments
  // do not touch.
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = pose.rotation();
  T.topRightCorner<3, 1>() = pose.translation();
  return T;
}

// The projection of ddq0 onto the shaped rows and the joint box.
bool project(const AffineAccelerationConstraint& rows, const Eigen::VectorXd& ddq0, Eigen::VectorXd* ddq) {
  const Eigen::Index nv = ddq0.size();
  const Eigen::Index m = rows.coefficient_matrix.rows();
  // The shaped rows come first and an identity block below them, so the joint box is handled as nv
  // further rows of the same system.
  Eigen::MatrixXd C(m + nv, nv);
  C << rows.coefficient_matrix, Eigen::MatrixXd::Identity(nv, nv);
  Eigen::VectorXd lower(m + nv), upper(m + nv);
  // The rows bound C * ddq + bias, while the solver gets bounds on C * ddq alone, so the bias
  // moves to the other side. Bounds of -10 and 10 with a bias of 0.1 become -10.1 and 9.9.
  lower << rows.lower_bounds - rows.affine_bias, Eigen::VectorXd::Constant(nv, -kBox);
  upper << rows.upper_bounds - rows.affine_bias, Eigen::VectorXd::Constant(nv, kBox);
  // One objective with an identity matrix and the target ddq0, so the solver looks for the
  // acceleration nearest to the random draw that the hard rows allow.
  const SolverResult r = normalize_hard_rows_and_solve(
      {ddq0}, {Eigen::VectorXd::Zero(nv)}, {Eigen::MatrixXd::Identity(nv, nv)}, C, lower, upper,
      PrioritizedSolveOptions(), {ObjectiveSolveConfig{0, TaskSolveMode::MIN_ERROR, true, false}},
      false, false);
  // The size is checked before the map below, which reads nv doubles straight from the solver's
  // vector. On this path *ddq is left as it was.
  if (r.status != SolverStatus::SUCCESS || r.solution.size() != static_cast<std::size_t>(nv)) return false;
  *ddq = Eigen::Map<const Eigen::VectorXd>(r.solution.data(), nv);
  return ddq->allFinite();
}

// The true coordinate at 1000 times of the step within its bounds, and at the end a speed from
// which it can still brake before the bound it approaches.
void expect_truly_inside(const RobotModel& robot, const Trial& trial, const Eigen::VectorXd& q,
                         const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq) {
  const ScalarGeometricConstraintSpecification& s = trial.scalar->specification;
  for (int j = 0; j < 1000; ++j) {
    // Dividing by 999 makes the last sample fall on kDt itself, so both ends of the step are
    // covered, about 1e-5 apart.
    const double t = kDt * j / 999.0;
    // The coordinate is computed anew from the frame poses along the path and does not use the
    // prepared rows, so an error in the linearization cannot hide itself here.
    const Eigen::VectorXd c = trial.coordinate(test::along(robot, q, dq, ddq, t));
    for (const int k : s.active_axes) {
      // A fatal assertion leaves only this function; the caller has to ask for the failure to stop
      // its own loops. The 1e-6 leaves room for the tolerances of solver and acceptance.
      ASSERT_GE(c[k], s.lower_bounds[k] - 1e-6) << "axis " << k << " at t = " << t;
      ASSERT_LE(c[k], s.upper_bounds[k] + 1e-6) << "axis " << k << " at t = " << t;
    }
  }
  const double h = 1e-5;
  const Eigen::VectorXd c = trial.coordinate(test::along(robot, q, dq, ddq, kDt));
  // Central difference around the end of the step, so one of the two samples lies 1e-5 past it.
  // Its error shrinks with h squared, which keeps it small against the slack below.
  const Eigen::VectorXd rate = (trial.coordinate(test::along(robot, q, dq, ddq, kDt + h)) -
                                trial.coordinate(test::along(robot, q, dq, ddq, kDt - h))) /
                               (2 * h);
  for (const int k : s.active_axes) {
    // Stopping from speed v within distance d takes v^2 / (2 d), so the test is v^2 <= 2 * braking
    // * d toward the bound being approached. With a braking of 3 and 0.05 left, v^2 may reach 0.3,
    // a speed of about 0.55. A rate of zero takes the other branch and passes for a value within
    // its bounds.
    if (rate[k] < 0.0) {
      EXPECT_LE(rate[k] * rate[k],
                2 * s.policy.lower_braking_accelerations[k] * (c[k] - s.lower_bounds[k]) + 1e-6);
    } else {
      EXPECT_LE(rate[k] * rate[k],
                2 * s.policy.upper_braking_accelerations[k] * (s.upper_bounds[k] - c[k]) + 1e-6);
    }
  }
}

TEST(RandomizedAcceptance, AcceptedStepsHoldTheTrueCoordinate) {
  std::vector<Robot> robots = {{"sora_arm7", test::load_arm7(), "tool", "link3"},
                               {"sora_dual", test::load_dual(), "l_tcp", "r_tcp"}};
  // A fixed seed makes failures repeatable. One stream runs through both robots and the four
  // families, so a change in one family's draws alters the states of the later ones too.
  std::mt19937 rng(20240611);
  for (const Robot& robot : robots) {
    RobotModel& model = *robot.model;
    const int nv = model.nv();
    const Eigen::VectorXd box = Eigen::VectorXd::Constant(nv, kBox);
    for (const Family family : {Family::TIGHT_POINT, Family::TIGHT_FRAME_POSE,
                                Family::TORSO_POSE_BOUND, Family::RELATIVE_POSE}) {
      SCOPED_TRACE(std::string(robot.name) + " family " + std::to_string(static_cast<int>(family)));
      int prepared_count = 0;
      int accepted_count = 0;
      for (int trial_index = 0; trial_index < 60; ++trial_index) {
        const Eigen::VectorXd q = random_vector(rng, nv, 1.2);
        const Eigen::VectorXd dq = random_vector(rng, nv, 0.3);
        // Must come before the preparations: they receive the model but neither q nor dq, so the
        // state they linearize about is the one stored here.
        model.update_kinematics(q, dq);
        const SE3 frame = test::frame_pose_at(model, robot.frame, q);
        // A reference near the current pose, the current coordinate inside the bounds.
        const SE3 offset(rigid_body::exp3(random_vector(rng, 3, 0.05)), random_vector(rng, 3, 0.02));
        // The reference is off by at most 0.02 per translation axis and 0.05 per component of the
        // rotation vector, both less than the band of 0.08, so the current state starts inside the
        // bounds with room to move.
        const SE3 reference(frame.rotation() * offset.rotation(), frame.translation() + offset.translation());
        const GeometricConstraintAccelerationPolicy policy6 = test::uniform_policy(6, 2.0, 40.0, 3.0);
        const double band = 0.08;

        // Declared outside the branches because trial keeps a pointer into one of them and its
        // lambdas refer to them by reference; they have to live until the draws at the end of the
        // iteration are done.
        std::optional<PreparedTightPointConstraint> point;
        std::optional<PreparedFixedFramePoseConstraint> pose;
        std::optional<PreparedRelativePoseConstraint> relative;
        Trial trial;
        ScalarGeometricConstraintResult failure;
        if (family == Family::TIGHT_POINT) {
          TightPointAccelerationConstraint c;
          c.source_id = "p";
          c.definition.frame_name = robot.frame;
          c.definition.target_point = reference.translation();
          c.definition.position_epsilon = band;
          c.definition.axis_mask = random_mask(rng, 3).head<3>();
          c.policy = test::uniform_policy(3, 2.0, 40.0, 10.0);
          auto r = prepare_tight_point_constraint(c, model, kDt, -box, box);
          // A random state may be impossible to prepare, for example when it cannot brake in time.
          // Such trials are skipped, and the count after the loop makes sure that they stay the
          // minority.
          if (r.status != 0) continue;
          // Moved out before the address is taken in the next line: r ends with this branch, and a
          // pointer into it would dangle.
          point = std::move(r.prepared);
          trial.scalar = &point->scalar_constraint;
          // A copy, captured by value below, because c goes out of scope at the end of the branch
          // while the lambda is used after it.
          const Eigen::Vector3d target = c.definition.target_point;
          trial.coordinate = [&model, &robot, target](const Eigen::VectorXd& at) {
            return test::point_coordinate(test::frame_pose_at(model, robot.frame, at), target);
          };
          // Capturing by reference is fine only because point, model, q, dq and box belong to
          // enclosing scopes that last through the draws; a local of this branch must not be used
          // in here.
          trial.accept = [&](const Eigen::VectorXd& ddq) {
            return validate_tight_point_constraint_acceptance(*point, model, q, dq, ddq, kDt, -box, box);
          };
        } else if (family == Family::RELATIVE_POSE) {
          RelativePoseAccelerationConstraint c;
          c.source_id = "r";
          c.definition.frame_a = robot.other;
          c.definition.frame_b = robot.frame;
          const Eigen::VectorXd now = test::relative_pose_coordinate(
              test::frame_pose_at(model, robot.other, q), frame);
          // The window of width 0.16 is shifted by at most 0.04, half the band, so the current
          // coordinate keeps at least 0.04 to either bound without sitting in the middle.
          const Eigen::VectorXd shift = random_vector(rng, 6, 0.5 * band);
          c.definition.lower_bounds = now + shift - Eigen::VectorXd::Constant(6, band);
          c.definition.upper_bounds = now + shift + Eigen::VectorXd::Constant(6, band);
          c.definition.axis_mask = random_mask(rng, 6);
          c.policy = policy6;
          auto r = prepare_relative_pose_constraint(c, model, kDt, -box, box);
          if (r.status != 0) continue;
          relative = std::move(r.prepared);
          trial.scalar = &relative->scalar_constraint;
          trial.coordinate = [&model, &robot](const Eigen::VectorXd& at) {
            return test::relative_pose_coordinate(test::frame_pose_at(model, robot.other, at),
                                                  test::frame_pose_at(model, robot.frame, at));
          };
          trial.accept = [&](const Eigen::VectorXd& ddq) {
            return validate_relative_pose_constraint_acceptance(*relative, model, q, dq, ddq, kDt, -box, box);
          };
        } else {
          // The two fixed-frame families differ only in how this record is built; preparation,
          // coordinate and acceptance below are shared.
          FixedFramePoseConstraintRecord record;
          if (family == Family::TIGHT_FRAME_POSE) {
            TightFramePoseAccelerationConstraint c;
            c.source_id = "t";
            c.definition.frame_name = robot.frame;
            c.definition.target_pose = as_matrix(reference);
            c.definition.position_epsilon = band;
            c.definition.orientation_epsilon = 2 * band;
            c.definition.axis_mask = random_mask(rng, 6);
            c.policy = policy6;
            record = make_tight_frame_pose_record(c);
          } else {
            TorsoPoseBoundAccelerationConstraint c;
            c.source_id = "b";
            c.definition.frame_name = robot.frame;
            c.definition.reference_pose = as_matrix(reference);
            // Each bound is jittered on its own by up to 0.01: lower ones fall between -0.09 and
            // -0.07, upper ones between 0.07 and 0.09. The interval becomes lopsided but cannot
            // cross.
            c.definition.lower_bounds = -Eigen::VectorXd::Constant(6, band) + random_vector(rng, 6, 0.01);
            c.definition.upper_bounds = Eigen::VectorXd::Constant(6, band) + random_vector(rng, 6, 0.01);
            c.definition.axis_mask = random_mask(rng, 6);
            c.policy = policy6;
            EXPECT_EQ(make_torso_pose_bound_record(c, &record).status, 0);
          }
          auto r = prepare_fixed_frame_pose_constraint(record, model, kDt, -box, box);
          if (r.status != 0) continue;
          pose = std::move(r.prepared);
          trial.scalar = &pose->scalar_constraint;
          trial.coordinate = [&model, &robot, reference](const Eigen::VectorXd& at) {
            return test::fixed_pose_coordinate(test::frame_pose_at(model, robot.frame, at), reference);
          };
          trial.accept = [&](const Eigen::VectorXd& ddq) {
            return validate_fixed_frame_pose_constraint_acceptance(*pose, model, q, dq, ddq, kDt, -box, box);
          };
        }
        ++prepared_count;
        for (int draw = 0; draw < 3; ++draw) {
          Eigen::VectorXd ddq;
          // The draw is projected first because a raw random acceleration would often break the
          // shaped rows and be refused, leaving few accepted steps to check.
          if (!project(trial.scalar->state_box.constraint, random_vector(rng, nv, kBox), &ddq)) continue;
          ScalarGeometricConstraintResult verdict;
          // The acceptance has to report trouble through its status; an exception ends the test.
          ASSERT_NO_THROW(verdict = trial.accept(ddq));
          // A refusal is no failure here. The claim runs one way only: what is accepted must hold,
          // while an acceleration that meets the linear rows may still be turned down.
          if (verdict.status != 0) continue;
          ++accepted_count;
          expect_truly_inside(model, trial, q, dq, ddq);
          // The helper's fatal assertions return only from the helper, so the test stops here at
          // the first bad step instead of repeating the report for later draws.
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
      // Without these floors the test would pass when nothing is prepared or accepted. They ask
      // for more than half of the 60 trials and more than 40 accepted steps out of at most 180.
      EXPECT_GT(prepared_count, 30);
      EXPECT_GT(accepted_count, 40);
    }
  }
}

}  // namespace
}  // namespace soravel::detail
