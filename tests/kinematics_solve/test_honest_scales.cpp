// A velocity solve's scale and task error say how much of the caller's own asked rate the answer
// achieves: measured here by finite differences of forward kinematics on a second model, against
// the command the caller set (not the level a family or the damped inverse made of it).
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/honest_scale.hpp"
#include "support/tracking_scenes.hpp"

namespace soravel::test {
namespace {

struct Robot {
  const char* name;
  std::vector<const char*> contacts;
  const char* tool;
};

// Arm, dual arm with mesh links, humanoid on both feet, quadruped on three feet.
const Robot kRobots[] = {{"ur10", {}, "tool0"},
                         {"dual_mesh_arms", {}, "l_tcp"},
                         {"romeo_laas_small", {"LLeg_effector", "RLeg_effector"}, "LArm_effector"},
                         {"anymal_c", {"LF_FOOT", "RF_FOOT", "LH_FOOT"}, "RH_FOOT"}};

std::string urdf_of(const std::string& name) {
  if (name == "dual_mesh_arms")
    return std::string(SORAVEL_TEST_DATA_DIR) + "/collision/dual_mesh_arms/dual_mesh_arms.urdf";
  return robot_file(name);
}

// One robot's solver set-up: a position task on the tool commanded at `command` over a posture
// (unless `posture` is false), dt 0.01, damping 1e-3, the model's limits applied.
struct Commanded {
  std::shared_ptr<RobotModel> robot;
  RobotModel meter;  // the second model the rates are measured on
  Eigen::VectorXd q;
  const Robot& spec;

  explicit Commanded(const Robot& r)
      : robot(std::make_shared<RobotModel>(urdf_of(r.name), StreamScene::free_base(r.name))),
        meter(urdf_of(r.name), StreamScene::free_base(r.name)),
        q(mid_range_configuration(*robot)),
        spec(r) {
    robot->update_configuration(q);
  }

  std::unique_ptr<KinematicsSolver> solver(const Eigen::Vector3d& command, bool posture) const {
    auto s = std::make_unique<KinematicsSolver>(robot);
    s->dt(0.01);
    s->set_damping(1e-3);
    for (const char* contact : spec.contacts) s->add_contact_frame(contact);
    s->add_frame_task("tool", spec.tool, TaskType::FRAME_POSITION)->setTargetPositionVelocity(command);
    if (posture) s->add_posture_task("posture")->setPriority(1);
    return s;
  }

  // A frame's rate under dq by finite differences on the second model.
  Eigen::Vector3d rate_of(const std::string& frame, const Eigen::VectorXd& dq) {
    constexpr double h = 1e-7;
    meter.update_configuration(q);
    const Eigen::Vector3d p = meter.get_frame_pose(frame).translation();
    meter.update_configuration(meter.integrate(q, dq, h));
    return (meter.get_frame_pose(frame).translation() - p) / h;
  }
  Eigen::Vector3d rate(const Eigen::VectorXd& dq) { return rate_of(spec.tool, dq); }
};

// Commands of 0.3-1 m/s in random directions, no collision. On anymal_c (three feet held) the
// damped inverse of the free leg turned the foot's rate off its command by 26-55 % at SUCCESS and
// scale 1.0 (the backend's scale is the share of the goal handed to the inverse, whose
// determinant damping, at the solver's tolerance, takes up to half the rate of a 0.07 singular
// value). The lower level leaves the tool's rate as it is (strict priority, limits on).
TEST(HonestScales, TheScaleIsTheShareOfTheCommandTheRateAchieves) {
  for (const Robot& spec : kRobots) {
    SCOPED_TRACE(spec.name);
    Commanded c(spec);
    std::mt19937 rng(11);
    std::normal_distribution<double> gauss;
    int short_of_it = 0;
    for (int trial = 0; trial < 8; ++trial) {
      SCOPED_TRACE("trial " + std::to_string(trial));
      const Eigen::Vector3d command =
          (0.3 + 0.1 * trial) * Eigen::Vector3d(gauss(rng), gauss(rng), gauss(rng)).normalized();
      const VelocitySolverResult r = c.solver(command, true)->solve_velocity(c.q);
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
      const Eigen::Vector3d rate = c.rate(r.joint_velocities);
      expect_honest(r, rate, command);
      short_of_it += r.task_scales[0] < 0.99 ? 1 : 0;
      const VelocitySolverResult alone = c.solver(command, false)->solve_velocity(c.q);
      ASSERT_EQ(alone.status, SolverStatus::SUCCESS) << alone.status_message;
      const Eigen::MatrixXd J =
          c.robot->get_frame_jacobian(spec.tool, ReferenceFrame::LOCAL_WORLD_ALIGNED).topRows<3>();
      EXPECT_LT((J * (r.joint_velocities - alone.joint_velocities)).norm(), 1e-6 * std::max(1.0, command.norm()));
    }
    if (std::string(spec.name) == "anymal_c") {
      EXPECT_GE(short_of_it, 4);
    }
  }
}


// The largest c . dq over the box [lo, hi]; -inf where the box is empty.
double box_best(const Eigen::VectorXd& c, const Eigen::VectorXd& lo, const Eigen::VectorXd& hi) {
  double best = 0.0;
  for (Eigen::Index i = 0; i < c.size(); ++i) {
    if (lo[i] > hi[i]) return -std::numeric_limits<double>::infinity();
    best += std::max(c[i] * lo[i], c[i] * hi[i]);
  }
  return best;
}

// Independent of the solver: the most a joint velocity dq can move the tool along `command`
// (max g . J dq) while it keeps every limit of the cycle: the next position inside the joint's
// range, the velocity limit, the acceleration window about `previous`, a speed toward each
// position limit that later steps, each slowing by a dt, stop short of, and the contacts held
// (all six rows of each). Exact: a linear programme over the contacts' null space, solved by
// its vertices (that space is three-dimensional for a quadruped on three feet). -inf where no
// dq keeps them all.
double most_toward(const RobotModel& robot, const std::vector<const char*>& contacts, const char* tool,
                   const Eigen::VectorXd& q, const Eigen::VectorXd& previous, const Eigen::VectorXd& command,
                   double acceleration, double dt) {
  const int nv = robot.nv();
  Eigen::VectorXd lo, hi;
  cycle_box(robot, q, previous, acceleration, dt, lo, hi);
  // No contacts: the programme is separable, each joint at the end of its box that moves the
  // tool most along the command.
  if (contacts.empty()) return box_best(robot.get_frame_jacobian(tool, ReferenceFrame::LOCAL_WORLD_ALIGNED).topRows(command.size()).transpose() * command, lo, hi);
  Eigen::MatrixXd A(6 * contacts.size(), nv);
  for (std::size_t f = 0; f < contacts.size(); ++f)
    A.middleRows(6 * f, 6) = robot.get_frame_jacobian(contacts[f], ReferenceFrame::LOCAL_WORLD_ALIGNED);
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeFullV);
  int rank = 0;
  for (Eigen::Index i = 0; i < svd.singularValues().size(); ++i) rank += svd.singularValues()[i] > 1e-9;
  const Eigen::MatrixXd N = svd.matrixV().rightCols(nv - rank);
  EXPECT_EQ(N.cols(), 3);
  if (N.cols() != 3) return std::numeric_limits<double>::quiet_NaN();
  const Eigen::Vector3d c =
      N.transpose() * robot.get_frame_jacobian(tool, ReferenceFrame::LOCAL_WORLD_ALIGNED).topRows(command.size()).transpose() *
      command;
  // Each vertex meets three of the 2 nv bounds (row i of N at lo or hi).
  double best = -std::numeric_limits<double>::infinity();
  const auto bound = [&](int b) { return b < nv ? lo[b] : hi[b - nv]; };
  for (int i = 0; i < 2 * nv; ++i)
    for (int j = i + 1; j < 2 * nv; ++j)
      for (int k = j + 1; k < 2 * nv; ++k) {
        Eigen::Matrix3d M;
        M << N.row(i % nv), N.row(j % nv), N.row(k % nv);
        if (std::abs(M.determinant()) < 1e-9) continue;
        const Eigen::Vector3d z = M.partialPivLu().solve(Eigen::Vector3d(bound(i), bound(j), bound(k)));
        const Eigen::VectorXd dq = N * z;
        if (((dq - lo).array() < -1e-9).any() || ((dq - hi).array() > 1e-9).any()) continue;
        best = std::max(best, c.dot(z));
      }
  return best;
}

// A closed loop under acceleration limits (5 rad/s^2 on every coordinate, dt 0.01): the tool's
// command, of `speed` with `rise` of it upward, turns by 120 degrees every 10 cycles, so the rate
// cannot follow at once and the joint box excludes zero velocity. Every SUCCESS moves the tool
// toward its command (finite differences on a second model) and its scale is the share of the
// command the rate achieves; the posture below leaves the tool's rate as it is. A cycle is
// refused only where an exact linear programme over the cycle's box (the contacts held) finds
// no motion toward the command, and its answer keeps that box, so the loop goes on from it: a
// robot moving away from a command that turned, faster than its window can reverse, brakes
// under INFEASIBLE until a motion toward fits. The refusals are counted in `refused`.
void expect_honest_while_turning(const Robot& spec, double speed, double rise, int cycles,
                                 int* refused = nullptr) {
  SCOPED_TRACE(spec.name);
  Commanded c(spec);
  Eigen::VectorXd previous = Eigen::VectorXd::Zero(c.robot->nv());
  int successes = 0, short_of_it = 0, refusals = 0, run = 0, longest = 0;
  for (int k = 0; k < cycles; ++k) {
    SCOPED_TRACE("cycle " + std::to_string(k));
    const double turn = 2.0 * M_PI / 3.0 * (k / 10);
    const Eigen::Vector3d command = speed * Eigen::Vector3d(std::cos(turn), std::sin(turn), rise);
    c.robot->update_configuration(c.q);
    auto solver = c.solver(command, true);
    solver->set_acceleration_limits(Eigen::VectorXd::Constant(c.robot->nv(), 5.0));
    solver->enable_acceleration_limits(true);
    solver->set_previous_joint_velocities(previous);
    const VelocitySolverResult r = solver->solve_velocity(c.q);
    ASSERT_EQ(r.joint_velocities.size(), c.robot->nv()) << r.status_message;
    const Eigen::MatrixXd J =
        c.robot->get_frame_jacobian(spec.tool, ReferenceFrame::LOCAL_WORLD_ALIGNED).topRows<3>();
    Eigen::VectorXd lo, hi;
    cycle_box(*c.robot, c.q, previous, 5.0, 0.01, lo, hi);
    EXPECT_TRUE(((r.joint_velocities - lo).array() >= -1e-6).all() && ((hi - r.joint_velocities).array() >= -1e-6).all())
        << "the answer leaves the cycle's box: " << r.status_message;
    run = r.status == SolverStatus::SUCCESS ? 0 : run + 1;
    longest = std::max(longest, run);
    if (r.status != SolverStatus::SUCCESS) {
      ++refusals;
      const BoxProgrammeResult exact = most_toward_on_contacts(*c.robot, spec.contacts, J, command, lo, hi);
      EXPECT_LE(exact.bound, 1e-6 * command.squaredNorm()) << "refused, but a motion toward fits: " << r.status_message;
      // The vertices of the contacts' null space, where it is small enough to enumerate, agree.
      const double toward = spec.contacts.size() == 2
                                ? exact.bound
                                : most_toward(*c.robot, spec.contacts, spec.tool, c.q, previous, command, 5.0, 0.01);
      if (std::isfinite(toward)) {
        EXPECT_NEAR(exact.bound, toward, 1e-9 * command.squaredNorm());
        EXPECT_TRUE(exact.feasible);
        EXPECT_NEAR(exact.value, toward, 1e-9 * command.squaredNorm());
      } else {
        EXPECT_FALSE(exact.feasible);
      }
    } else {
      ++successes;
      const Eigen::Vector3d rate = c.rate(r.joint_velocities);
      EXPECT_GT(rate.dot(command), 0.0) << "SUCCESS moving against the command, share "
                                        << (J * r.joint_velocities).dot(command) / command.squaredNorm();
      EXPECT_GE(r.task_scales[0], 0.0) << "SUCCESS at scale -1";
      expect_honest(r, rate, command);
      short_of_it += r.task_scales[0] < 0.99 ? 1 : 0;
    }
    // Strict priority with the limits on: the posture leaves the tool's rate as it is.
    auto alone = c.solver(command, false);
    alone->set_acceleration_limits(Eigen::VectorXd::Constant(c.robot->nv(), 5.0));
    alone->enable_acceleration_limits(true);
    alone->set_previous_joint_velocities(previous);
    const VelocitySolverResult a = alone->solve_velocity(c.q);
    if (r.status == SolverStatus::SUCCESS && a.status == SolverStatus::SUCCESS) {
      EXPECT_LT((J * (r.joint_velocities - a.joint_velocities)).norm(), 1e-6);
    }
    previous = r.joint_velocities;
    c.q = c.robot->integrate(c.q, previous, 0.01);
  }
  std::printf("%s turning at %.1f m/s: %d of %d cycles refused, at most %d in a row\n", spec.name, speed, refusals,
              cycles, longest);
  EXPECT_EQ(successes + refusals, cycles);
  EXPECT_GT(short_of_it, 0);
  // Each refusal brakes within the window: a motion toward fits again within a second.
  EXPECT_LT(longest, 100);
  if (refused) *refused = refusals;
}

// The level is posed about a point of that box; its scale is still the share from zero. The arm
// and the dual arm, 0.3 m/s rising, 300 cycles. Posed so, a positive scale keeps much of the
// robot's own rate: 69 and 48 cycles were SUCCESS at scale 0 with the tool moving against its
// command; now 43 and 10 are refused, none with a motion toward, and the rest find one.
TEST(HonestScales, ARobotTurningUnderAccelerationLimitsReportsTheShareItAchieves) {
  for (const Robot& spec : {kRobots[0], kRobots[1]}) expect_honest_while_turning(spec, 0.3, 0.3, 300);
}

// With contact frames the point the level is posed about is taken onto the contacts. Before, a
// problem with contacts was posed about zero, outside that box: the humanoid on both feet and
// the quadruped on three refused 44 and 181 of 200 cycles ("primary task scale collapsed to
// zero"). 0.2 m/s in the horizontal plane, 200 cycles. Then 19 and 67 cycles were SUCCESS at
// scale 0 moving against the command; now 12 and 58 are refused, none with a motion toward (the
// toward-goal search runs under contact frames where the window bounds every coordinate).
TEST(HonestScales, ContactFramesTurningUnderAccelerationLimitsAreRefusedOnlyWhereNothingFits) {
  for (const Robot& spec : {kRobots[2], kRobots[3]}) expect_honest_while_turning(spec, 0.2, 0.0, 200);
}

// The quadruped's free leg at 0.3 m/s, flat and rising: its hip runs onto its position limit
// and rests there while the command turns. With the direction the command asks needing that hip
// further out, only scale 0 fitted and the least error was never tried under contact frames
// (refused 4 of 300 flat, 13 rising; with a motion toward fitting: 3 flat, 8 rising); a hip
// braking at the full deceleration its window allows, whose window edge and braking speed cross
// by rounding, was posed about zero, outside its box (1 more rising). Then 1 and 4 were refused,
// each one the search finds no motion toward for; the cycles that take the fallback as the hip
// nears its limit report its share, not -1. But 180 of the 600 cycles were SUCCESS at scale 0
// with the foot moving against its command (posed about the robot's velocity, a positive scale
// of the level keeps much of that velocity's rate): now those where no motion toward fits are
// refused too (90 flat, 74 rising), each checked by the search.
TEST(HonestScales, AQuadrupedLegOnItsLimitUnderAccelerationLimitsIsRefusedOnlyWhereNothingFits) {
  for (const double rise : {0.0, 0.3}) {
    SCOPED_TRACE("rise " + std::to_string(rise));
    int refused = -1;
    expect_honest_while_turning(kRobots[3], 0.3, rise, 300, &refused);
    EXPECT_LE(refused, 100);
  }
}

// Two points of one robot turning their commands every 10 cycles under 5 rad/s^2, the second one
// level below with a posture under it, 200 cycles: every refusal is one where no motion of the
// first point toward its command fits the cycle's box (contacts held), every SUCCESS reports the
// share each point's rate achieves, and the levels below leave the first its rate.
void expect_two_points_honest_while_turning(const Robot& spec, const char* second_point, double first_speed,
                                            int& refused) {
  Commanded c(spec);
  const int nv = c.robot->nv();
  const auto make = [&](const Eigen::Vector3d& first, const Eigen::Vector3d& second, bool below) {
    auto s = std::make_unique<KinematicsSolver>(c.robot);
    s->dt(0.01);
    s->set_damping(1e-3);
    for (const char* contact : spec.contacts) s->add_contact_frame(contact);
    s->add_frame_task("first", spec.tool, TaskType::FRAME_POSITION)->setTargetPositionVelocity(first);
    if (below) {
      auto task = s->add_frame_task("second", second_point, TaskType::FRAME_POSITION);
      task->setTargetPositionVelocity(second);
      task->setPriority(1);
      s->add_posture_task("posture")->setPriority(2);
    }
    s->set_acceleration_limits(Eigen::VectorXd::Constant(nv, 5.0));
    s->enable_acceleration_limits(true);
    return s;
  };
  Eigen::VectorXd previous = Eigen::VectorXd::Zero(nv);
  refused = 0;
  for (int k = 0; k < 200; ++k) {
    SCOPED_TRACE("cycle " + std::to_string(k));
    const double turn = 2.0 * M_PI / 3.0 * (k / 10);
    const Eigen::Vector3d first = first_speed * Eigen::Vector3d(std::cos(turn), std::sin(turn), 0.0);
    const Eigen::Vector3d second = 0.3 * Eigen::Vector3d(std::cos(turn), -std::sin(turn), 0.3);
    c.robot->update_configuration(c.q);
    auto solver = make(first, second, true);
    solver->set_previous_joint_velocities(previous);
    const VelocitySolverResult r = solver->solve_velocity(c.q);
    ASSERT_EQ(r.joint_velocities.size(), nv) << r.status_message;
    const Eigen::MatrixXd J = c.robot->get_frame_jacobian(spec.tool, ReferenceFrame::LOCAL_WORLD_ALIGNED).topRows<3>();
    if (r.status != SolverStatus::SUCCESS) {
      ++refused;
      Eigen::VectorXd lo, hi;
      cycle_box(*c.robot, c.q, previous, 5.0, 0.01, lo, hi);
      const BoxProgrammeResult best = most_toward_on_contacts(*c.robot, spec.contacts, J, first, lo, hi);
      EXPECT_LE(best.bound, 1e-6 * first.squaredNorm()) << "refused, but a motion toward fits: " << r.status_message;
      std::printf("%s cycle %d refused; the most toward: %.3g of the command\n", spec.name, k,
                  best.bound / first.squaredNorm());
    } else {
      expect_honest(r, c.rate_of(spec.tool, r.joint_velocities), first, 0);
      expect_honest(r, c.rate_of(second_point, r.joint_velocities), second, 1);
      auto alone = make(first, second, false);
      alone->set_previous_joint_velocities(previous);
      const VelocitySolverResult a = alone->solve_velocity(c.q);
      if (a.status == SolverStatus::SUCCESS) {
        EXPECT_LT((J * (r.joint_velocities - a.joint_velocities)).norm(), 1e-6);
      }
    }
    previous = r.joint_velocities;
    c.q = c.robot->integrate(c.q, previous, 0.01);
  }
}

// Two points of one robot on two levels over a posture, the second's command turning against
// the first's by 120 degrees every 10 cycles, under 5 rad/s^2: posed about the robot's velocity,
// the second level's scale 0 keeps the rate that velocity gives it, and the first level's motion
// carries it through the joints they share: a level reported at 0 moved along its command (the
// dual arm's elbow by 0.03-0.59 of it on 40 of 200 cycles, ur10's forearm by 0.02-0.37 on 44). Every level reports
// the share of its command the answer's rate achieves, measured by finite differences on a
// second model; the levels below leave the first its rate (strict priority, limits on).
TEST(HonestScales, TwoPointsTurningUnderAccelerationLimitsEachReportTheShareTheirRateAchieves) {
  struct Pair {
    Robot spec;
    const char* second;
    double first_speed;
  };
  const Pair pairs[] = {{kRobots[1], "l_link4", 0.3}, {kRobots[0], "forearm_link", 0.2}};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.spec.name);
    int refused = 0;
    expect_two_points_honest_while_turning(p.spec, p.second, p.first_speed, refused);
    std::printf("%s: the first point refused on %d of 200 cycles\n", p.spec.name, refused);
  }
}

// The bundled arm's tool driven toward random targets, 40 % of them out of reach below the base,
// at a rate of twice its error (at most 0.5 m/s), under 5 rad/s^2 with the model's limits: the
// arm runs its joints onto their limits and brakes toward them, where the braking rows leave out
// the point the level is posed about, no scale fits and the solve takes the tool's least error
// on its own (the caller asked SCALE without a fallback). Every SUCCESS, on that fallback or
// not, reports the share of its command the rate achieves (finite differences on a second
// model); before fba6512 the fallback's answers reported -1.
TEST(HonestScales, AToolOnTheSolvesOwnFallbackReportsTheShareItsRateAchieves) {
  const Robot spec{"sora_arm7", {}, "tool"};
  Commanded c(spec);
  auto solver = std::make_unique<KinematicsSolver>(c.robot);
  solver->dt(0.01);
  solver->set_damping(1e-3);
  auto tool = solver->add_frame_task("tool", spec.tool, TaskType::FRAME_POSITION);
  solver->add_posture_task("posture")->setPriority(1);
  solver->set_acceleration_limits(Eigen::VectorXd::Constant(c.robot->nv(), 5.0));
  solver->enable_acceleration_limits(true);
  const auto [lower, upper] = c.robot->get_joint_limits();
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Eigen::Vector3d target = Eigen::Vector3d::Zero();
  int successes = 0, fallbacks = 0;
  constexpr int kCycles = 1500;
  for (int k = 0; k < kCycles; ++k) {
    SCOPED_TRACE("cycle " + std::to_string(k));
    if (k % 150 == 0) {
      Eigen::VectorXd sample = c.q;
      for (int i = 0; i < sample.size(); ++i)
        sample[i] = lower[i] + (upper[i] - lower[i]) * (0.05 + 0.9 * unit(rng));
      c.robot->update_configuration(sample);
      target = c.robot->get_frame_pose(spec.tool).translation();
      if (unit(rng) < 0.4) target += Eigen::Vector3d(2.0 * unit(rng) - 1.0, 2.0 * unit(rng) - 1.0, -1.5);
    }
    c.robot->update_configuration(c.q);
    Eigen::Vector3d command = 2.0 * (target - c.robot->get_frame_pose(spec.tool).translation());
    if (command.norm() > 0.5) command *= 0.5 / command.norm();
    tool->setTargetPositionVelocity(command);
    const VelocitySolverResult r = solver->solve_velocity(c.q);
    ASSERT_EQ(r.joint_velocities.size(), c.robot->nv()) << r.status_message;
    if (r.status == SolverStatus::SUCCESS) {
      ++successes;
      ASSERT_FALSE(r.task_used_fallback.empty());
      fallbacks += r.task_used_fallback[0] ? 1 : 0;
      EXPECT_GE(r.task_scales[0], 0.0) << "SUCCESS at scale -1";
      expect_honest(r, c.rate(r.joint_velocities), command);
    }
    c.q = c.robot->integrate(c.q, r.joint_velocities, 0.01);
  }
  std::printf("sora_arm7: %d of %d cycles SUCCESS, %d of them on a least-error fallback\n", successes, kCycles,
              fallbacks);
  EXPECT_GE(fallbacks, 30);
}

}  // namespace
}  // namespace soravel::test

namespace soravel::test {
namespace {

struct HeldCase {
  const char* robot;
  const char* tool;
  const char* joint;
  int side;  // +1: the upper limit, -1: the lower one
};

// The tool's pose held where the joint `joint` 0.05 rad beyond its limit puts it (the other
// joints mid-range), the joint starting on that limit; the velocity solve's own loop, the tool's
// pose at 10 times its error over a posture, the model's limits and 5 rad/s^2, 300 cycles. The
// joint rests on its limit while the rest of the arm works toward the pose the limit leaves.
// A cycle is refused only where no joint velocity within that cycle's limits moves the tool
// toward its command (an exact maximum over the box); every SUCCESS reports the share of the
// command its rate achieves (finite differences on a second model), and the posture leaves the
// tool its rate (strict priority, limits on).
TEST(HonestScales, AToolHeldBeyondAJointLimitIsRefusedOnlyWhereNoMotionTowardFits) {
  constexpr int kCycles = 300;
  constexpr double kDt = 0.01, kAcceleration = 5.0;
  const HeldCase cases[] = {{"sora_arm7", "tool", "joint4", +1},
                            {"sora_arm7", "tool", "joint4", -1},
                            {"ur10", "tool0", "wrist_1_joint", +1},
                            {"ur10", "tool0", "wrist_1_joint", -1}};
  for (const HeldCase& h : cases) {
    SCOPED_TRACE(std::string(h.robot) + (h.side > 0 ? " upper" : " lower"));
    const Robot spec{h.robot, {}, h.tool};
    Commanded c(spec);
    const int nv = c.robot->nv();
    const int j = c.robot->get_joint_config_index(h.joint);
    const auto [lower, upper] = c.robot->get_joint_limits();
    Eigen::VectorXd beyond = c.q;
    beyond[j] = h.side > 0 ? upper[j] + 0.05 : lower[j] - 0.05;
    c.robot->update_configuration(beyond);
    const SE3 target = c.robot->get_frame_pose(h.tool);
    c.q[j] = h.side > 0 ? upper[j] : lower[j];
    const auto make = [&](bool posture) {
      auto s = std::make_unique<KinematicsSolver>(c.robot);
      s->dt(kDt);
      s->set_damping(1e-3);
      s->add_frame_task("tool", h.tool, TaskType::FRAME_POSE);
      if (posture) s->add_posture_task("posture")->setPriority(1);
      s->set_acceleration_limits(Eigen::VectorXd::Constant(nv, kAcceleration));
      s->enable_acceleration_limits(true);
      return s;
    };
    auto solver = make(true);
    auto alone = make(false);
    const auto rate_of = [&](const Eigen::VectorXd& dq) {
      constexpr double step = 1e-7;
      c.meter.update_configuration(c.q);
      const SE3 at = c.meter.get_frame_pose(h.tool);
      c.meter.update_configuration(c.meter.integrate(c.q, dq, step));
      const SE3 to = c.meter.get_frame_pose(h.tool);
      const Eigen::AngleAxisd turn(Eigen::Matrix3d(to.rotation() * at.rotation().transpose()));
      Eigen::VectorXd rate(6);
      rate << (to.translation() - at.translation()) / step, turn.angle() / step * turn.axis();
      return rate;
    };
    Eigen::VectorXd previous = Eigen::VectorXd::Zero(nv);
    int refused = 0, wrong = 0;
    double least = 1.0;
    std::string first;
    for (int k = 0; k < kCycles; ++k) {
      SCOPED_TRACE("cycle " + std::to_string(k));
      c.robot->update_configuration(c.q);
      const SE3 now = c.robot->get_frame_pose(h.tool);
      const Eigen::AngleAxisd turn(Eigen::Matrix3d(target.rotation() * now.rotation().transpose()));
      Eigen::VectorXd command(6);
      command << 10.0 * (target.translation() - now.translation()), 10.0 * turn.angle() * turn.axis();
      solver->get_task("tool")->setTargetVelocity(command);
      alone->get_task("tool")->setTargetVelocity(command);
      alone->set_previous_joint_velocities(previous);
      const VelocitySolverResult r = solver->solve_velocity(c.q);
      ASSERT_EQ(r.joint_velocities.size(), nv) << r.status_message;
      if (r.status != SolverStatus::SUCCESS) {
        ++refused;
        const double toward = most_toward(*c.robot, {}, h.tool, c.q, previous, command, kAcceleration, kDt);
        if (toward > 1e-6 * command.squaredNorm()) {
          ++wrong;
          if (first.empty())
            first = "cycle " + std::to_string(k) + ": share " + std::to_string(toward / command.squaredNorm()) +
                    " fits: " + r.status_message;
        }
      } else {
        expect_honest(r, rate_of(r.joint_velocities), command);
        // A SUCCESS moves the tool toward its command.
        const Eigen::MatrixXd J = c.robot->get_frame_jacobian(h.tool, ReferenceFrame::LOCAL_WORLD_ALIGNED);
        const double share = (J * r.joint_velocities).dot(command) / command.squaredNorm();
        EXPECT_GT(share, 1e-6) << r.status_message;
        least = std::min(least, share);
        const VelocitySolverResult a = alone->solve_velocity(c.q);
        if (a.status == SolverStatus::SUCCESS) {
          EXPECT_LT((J * (r.joint_velocities - a.joint_velocities)).norm(), 1e-6);
        }
      }
      previous = r.joint_velocities;
      c.q = c.robot->integrate(c.q, previous, kDt);
    }
    c.robot->update_configuration(c.q);
    std::printf("%s %s %s: %d of %d refused, %d with a motion toward; least share at SUCCESS %.3g, ends %.3g m "
                "off%s%s\n", h.robot, h.joint, h.side > 0 ? "upper" : "lower", refused, kCycles, wrong, least,
                (target.translation() - c.robot->get_frame_pose(h.tool).translation()).norm(),
                first.empty() ? "" : "; first: ", first.c_str());
    EXPECT_EQ(wrong, 0) << first;
  }
}

}  // namespace
}  // namespace soravel::test

namespace soravel::test {
namespace {

// The humanoid on both feet, its left hand on the first level at 0.3 m/s in the horizontal plane
// and its right hand on the second, each command turning by 120 degrees every 10 cycles against
// the other, over a posture, under 5 rad/s^2: the left hand's first level is refused at cycle 190
// ("primary task scale collapsed"): by an exact linear programme over the cycle's box with both
// feet held the most any joint velocity moves that hand along its command is -0.171 of it, so
// no motion toward fits. Every refusal is checked so; every SUCCESS reports the share each hand's
// rate achieves (finite differences on a second model), and the lower levels leave the first its
// rate (strict priority, limits on).
TEST(HonestScales, AHumanoidsHandIsRefusedOnlyWhereNoMotionTowardFits) {
  int refused = 0;
  expect_two_points_honest_while_turning(kRobots[2], "RArm_effector", 0.3, refused);
  EXPECT_GE(refused, 1);
}

}  // namespace
}  // namespace soravel::test
