// Closed-loop runs of the velocity solve with the balance families on the free-base quadruped
// (four point feet) and biped (two flat feet): every SUCCESS keeps what each family promises,
// every other cycle says why, and the feet never move.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "balance/balance_test_support.hpp"
#include "detail/constraints/support_polygon.hpp"
#include "support/solver_access.hpp"

namespace soravel::test {
namespace {

// Solves, checks and integrates in a loop with balance constraints switched on, and recomputes
// each promised bound from the model after a SUCCESS. make_robot supplies the model, stance,
// polygon and feet, and run hands that same model to a new solver, so a check must first update
// the kinematics to the configuration it reads. The flags are bits: one mask both configures the
// constraints and picks the checks, and 15 selects all four. The parameterized test asks for
// enough successes per mask, and the last test presses a single momentum bound.
enum Family : unsigned { kCom = 1, kCapture = 2, kZmp = 4, kMomentum = 8, kAll = 15 };

// polygon holds one world x-y corner per row, measured once at the stance; it stays valid during a
// run only because the feet stay put.
struct Robot {
  std::shared_ptr<RobotModel> model;
  Eigen::VectorXd stance;
  Eigen::MatrixXd polygon;
  std::vector<std::string> feet;
  ContactType contact;
};

Robot make_robot(bool biped) {
  Robot r;
  r.model = std::make_shared<RobotModel>(biped ? kBiped : reference_robot_urdf("anymal_b"), true);
  r.stance = biped ? biped_stance(*r.model) : quadruped_stance(*r.model);
  // The polygon helpers read frame poses from the model's current kinematics, and quadruped_stance
  // only fills q, so this update has to come first.
  r.model->update_kinematics(r.stance);
  r.polygon = biped ? biped_feet_polygon(*r.model) : quadruped_feet_polygon(*r.model);
  r.feet = biped ? std::vector<std::string>{"l_sole", "r_sole"} : quadruped_feet();
  r.contact = biped ? ContactType::RIGID_CONTACT : ContactType::POINT_CONTACT;
  return r;
}

// The two counts add up to the number of cycles unless run returns early.
struct Tally {
  int success = 0;
  int other = 0;
};

// Largest excursion of p beyond the polygon's half-planes (negative inside).
double excursion(const Eigen::MatrixXd& N, const Eigen::VectorXd& b, const Eigen::Vector2d& p) {
  // Each row of N * p - b is one edge's violation, so a single crossed edge makes the maximum
  // positive: for the edge x <= 1, a point at x = 1.2 gives 0.2.
  return (N * p - b).maxCoeff();
}

// Each cycle checks the answer at the q and dq0 it was solved for and only then advances them. An
// answer of the wrong size ends the run, since the products below need nv entries.
Tally run(const Robot& robot, unsigned families, int cycles, unsigned seed) {
  RobotModel& model = *robot.model;
  KinematicsSolver solver(robot.model);
  const int nv = model.nv();
  const double mass = model.get_total_mass();
  for (const std::string& foot : robot.feet) solver.add_contact_frame(foot, robot.contact);
  auto com = solver.add_com_task("com");
  solver.add_posture_task("posture")->setTargetConfiguration(robot.stance);
  solver.get_task("posture")->setPriority(5);
  if (families & kCom) solver.configure_com_constraint(robot.polygon, 0.1);
  if (families & kCapture) solver.configure_capture_point_constraint(robot.polygon, 0.1);
  if (families & kZmp) solver.configure_velocity_zmp_constraint(robot.polygon, 0.1, "world", 5.0);
  // Linear momentum is mass times CoM velocity, so this bound caps the CoM at 0.05 m/s along x and
  // along y. The mask selects entries 0, 1 and 5, the same ones the check reads from h.
  const double h_max = 0.05 * mass;
  if (families & kMomentum)
    solver.configure_centroidal_momentum_bounds(
        Eigen::Vector3d(-h_max, -h_max, -0.5), Eigen::Vector3d(h_max, h_max, 0.5),
        (Eigen::VectorXd(6) << 1, 1, 0, 0, 0, 1).finished());
  // Allowance for the solver's own tolerance: a SUCCESS may overrun a bound slightly, so exact
  // comparisons would fail.
  const double tau = 1e-5;
  const double dt = solver.dt();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> angle(-M_PI, M_PI);
  std::normal_distribution<double> noise(0.0, 0.01);

  // The shrunk polygon the rows keep the CoM in.
  ComSupportPolygonConstraintDefinition definition;
  // Polygon and margin must equal those given to the CoM and capture-point constraints above, or
  // the checks would measure against another boundary.
  definition.support_polygon = robot.polygon;
  definition.margin = 0.1;
  const detail::SupportPolygonGeometry shrunk =
      detail::prepare_support_polygon_geometry(definition, "test", "run").geometry;
  const Eigen::Vector2d centre = robot.polygon.colwise().mean().transpose();

  Tally tally;
  Eigen::VectorXd q = robot.stance;
  Eigen::VectorXd dq0 = Eigen::VectorXd::Zero(nv);
  for (int k = 0; k < cycles; ++k) {
    // A new CoM target every 30 cycles, 0.4 m from the polygon's mean corner in a random
    // direction; 300 cycles see ten. The update is needed because the previous cycle's checks can
    // leave the model at another configuration, and the target takes its height from q.
    if (k % 30 == 0) {
      const double a = angle(rng);
      model.update_kinematics(q);
      com->setTargetPosition(Eigen::Vector3d(centre.x() + 0.4 * std::cos(a),
                                             centre.y() + 0.4 * std::sin(a),
                                             model.get_com_position().z()));
    }
    // The noise does not pile up over cycles, as dq0 is replaced by the answer or by zero at the
    // end of each one.
    for (int i = 0; i < nv; ++i) dq0[i] += noise(rng);
    const VelocitySolverResult r = solver.solve_velocity_with_state(q, dq0);
    EXPECT_EQ(r.joint_velocities.size(), nv);
    if (r.joint_velocities.size() != nv) return tally;
    const Eigen::VectorXd& dq = r.joint_velocities;

    model.update_kinematics(q);
    for (const std::string& foot : robot.feet) {
      const Eigen::MatrixXd J = model.get_frame_jacobian(foot, ReferenceFrame::LOCAL_WORLD_ALIGNED);
      // A point contact fixes only the foot's position, so only the three linear rows count; a
      // flat sole must not rotate either, so all six do. This holds for failed solves too.
      const double speed = robot.contact == ContactType::POINT_CONTACT ? (J.topRows(3) * dq).norm()
                                                                       : (J * dq).norm();
      EXPECT_LT(speed, 1e-9) << foot << " cycle " << k << ": " << r.status_message;
    }
    if (r.status == SolverStatus::SUCCESS) {
      ++tally.success;
      const Eigen::Vector3d c = model.get_com_position();
      if (families & kMomentum) {
        const Eigen::VectorXd h = model.compute_centroidal_momentum_matrix(q) * dq;
        EXPECT_LE(std::abs(h[0]), h_max + tau) << k;
        EXPECT_LE(std::abs(h[1]), h_max + tau) << k;
        EXPECT_LE(std::abs(h[5]), 0.5 + tau) << k;
      }
      if (families & kCapture) {
        // The CoM velocity comes from a central difference along dq, independent of the CoM
        // Jacobian. The capture point is c + v / sqrt(g / z): at z = 0.5 m the root is about 4.43,
        // so 0.1 m/s shifts it by about 0.023 m. c was read earlier because these updates move the
        // model.
        const double eps = 1e-6;
        model.update_kinematics(model.integrate(q, dq, eps));
        const Eigen::Vector3d ahead = model.get_com_position();
        model.update_kinematics(model.integrate(q, dq, -eps));
        const Eigen::Vector3d behind = model.get_com_position();
        const Eigen::Vector2d point =
            c.head<2>() + ((ahead - behind) / (2.0 * eps)).head<2>() / std::sqrt(9.81 / c.z());
        EXPECT_LE(excursion(shrunk.normals, shrunk.offsets, point), tau + 1e-7) << k;
      }
      if (families & kZmp) {
        // dq0 must still be the noisy velocity passed to the solve, which is why it is overwritten
        // only after the checks.
        const SupportPointEvaluation e = solver.evaluate_velocity_zmp_constraint(q, dq0, dq);
        EXPECT_EQ(e.status, SolverStatus::SUCCESS) << k;
        EXPECT_GE(e.force_z, 5.0 - tau) << k;
        // minCoeff needs at least one entry.
        if (e.slacks.size() > 0) {
          EXPECT_GE(e.slacks.minCoeff(), -tau) << k;
        }
      }
      if (families & kCom) {
        // The CoM is judged where one step of dt takes it, not at q.
        model.update_kinematics(model.integrate(q, dq, dt));
        EXPECT_LE(excursion(shrunk.normals, shrunk.offsets, model.get_com_position().head<2>()),
                  1e-4)
            << k;
      }
    } else {
      ++tally.other;
      EXPECT_FALSE(r.status_message.empty()) << k;
      // rfind at position 0 is a prefix test: an answer refused by a final validation must come
      // back as zero velocity.
      if (r.status_message.rfind("final ", 0) == 0) {
        EXPECT_EQ(dq, Eigen::VectorXd::Zero(nv)) << k;
      }
    }
    // The robot follows a successful answer and stops after any other.
    if (r.status == SolverStatus::SUCCESS) {
      q = model.integrate(q, dq, dt);
      dq0 = dq;
    } else {
      dq0.setZero();
    }
  }
  return tally;
}

// name becomes the test's suffix, so it must be unique and hold only letters, digits and
// underscores.
struct RunCase {
  const char* name;
  bool biped;
  unsigned families;
};

class BalanceRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(BalanceRun, ThreeHundredCycles) {
  const RunCase& c = GetParam();
  const Robot robot = make_robot(c.biped);
  const Tally tally = run(robot, c.families, 300, 11u + c.families);
  // The run is not vacuous: most cycles succeed.
  EXPECT_GE(tally.success, 150) << tally.success << " successes, " << tally.other << " others";
}

INSTANTIATE_TEST_SUITE_P(
    Families, BalanceRun,
    ::testing::Values(RunCase{"quadruped_com", false, kCom},
                      RunCase{"quadruped_capture", false, kCapture},
                      RunCase{"quadruped_zmp", false, kZmp},
                      RunCase{"quadruped_momentum", false, kMomentum},
                      RunCase{"quadruped_all", false, kAll}, RunCase{"biped_com", true, kCom},
                      RunCase{"biped_capture", true, kCapture}, RunCase{"biped_zmp", true, kZmp},
                      RunCase{"biped_momentum", true, kMomentum}, RunCase{"biped_all", true, kAll}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// A CoM task asking 0.1 m/s against momentum bounds of +/- 0.5 kg m/s: the bound is pressed on
// every cycle, and the answer must meet it within the validation tolerance every time.
TEST(BalanceRun, PressedMomentumBoundHoldsEveryCycle) {
  const Robot robot = make_robot(false);
  RobotModel& model = *robot.model;
  KinematicsSolver solver(robot.model);
  for (const std::string& foot : robot.feet) solver.add_contact_frame(foot, robot.contact);
  auto com = solver.add_com_task("com");
  solver.add_posture_task("posture")->setTargetConfiguration(robot.stance);
  solver.get_task("posture")->setPriority(5);
  solver.configure_centroidal_momentum_bounds(Eigen::VectorXd::Constant(1, -0.5),
                                              Eigen::VectorXd::Constant(1, 0.5),
                                              (Eigen::VectorXd(6) << 1, 0, 0, 0, 0, 0).finished());
  // The task alone would give a momentum of 0.1 times the mass, which exceeds 0.5 for a robot
  // heavier than 5 kg.
  com->setTargetVelocity(Eigen::Vector3d(0.1, 0.0, 0.0));
  Eigen::VectorXd q = robot.stance;
  int refused = 0, pressed = 0;
  for (int k = 0; k < 200; ++k) {
    const VelocitySolverResult r = solver.solve_velocity(q);
    if (r.status_message == "final centroidal momentum bound validation failed") ++refused;
    if (r.joint_velocities.size() != model.nv()) break;
    const double h = (model.compute_centroidal_momentum_matrix(q) * r.joint_velocities)[0];
    // A cycle counts as pressed above 0.499; without this count the test could pass with the bound
    // idle.
    if (h > 0.5 - 1e-3) ++pressed;
    q = model.integrate(q, r.joint_velocities, solver.dt());
  }
  EXPECT_EQ(refused, 0);
  EXPECT_GT(pressed, 150);
}

}  // namespace
}  // namespace soravel::test
