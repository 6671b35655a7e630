// The biped hung from its pelvis under the balance families, in closed loops as the README runs
// it: every accepted step is integrated and fed back, and the next solve of the same problem
// must find an answer. Saved states of such loops where a solve failed are kept as cases.
#include <gtest/gtest.h>

#include <Eigen/Core>

#include <cmath>
#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "soravel/acceleration_solver.hpp"
#include "soravel/tasks.hpp"
#include "support.hpp"
#include "acceleration/solver_options.hpp"
#include "acceleration/task_levels.hpp"
#include "support/acceleration_solver_access.hpp"
#include "support/backend_run_budget.hpp"
#include "support/control_loops.hpp"

using namespace soravel;

namespace {

// Both feet's corners in the ground frame (0.22 m by 0.10 m each), as the balance tests take
// them.
Eigen::MatrixXd feet_polygon(RobotModel& robot, const Eigen::VectorXd& stance) {
  robot.update_kinematics(stance);
  const SE3 ground = robot.get_frame_pose("ground");
  Eigen::MatrixXd polygon(8, 2);
  int row = 0;
  for (const char* sole : {"l_sole", "r_sole"}) {
    const SE3 pose = robot.get_frame_pose(sole);
    for (const double x : {-0.08, 0.14})
      for (const double y : {-0.05, 0.05})
        polygon.row(row++) =
            ground.act_inv(pose.rotation() * Eigen::Vector3d(x, y, 0) + pose.translation()).head<2>().transpose();
  }
  return polygon;
}

Eigen::VectorXd vector_of(std::initializer_list<double> values) {
  Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (const double x : values) v[i++] = x;
  return v;
}

}  // namespace

// States closed loops reached under the default CoM polygon policy (CoM task pulling past the
// polygon, posture at the stance): one polygon edge must brake at exactly the rows' acceleration
// limit, the opposite edge's row ends at that value, and two joints rest on or near a limit.
// Rest lies outside the rows; a start searched within the rows drawn in by a margin found no
// point there, and the level ended outside its rows ("numerical constraint violation").
struct SavedState {
  const char* name;
  bool with_capture_point_and_zmp;
  std::initializer_list<double> q, dq;
};

const SavedState kSavedStates[] = {
    {"polygon alone", false,
     {-0.024535298480037288, -0.085615169898438481, -0.50097719689028364, 5.7471276296389056e-20,
      0.78067814684637715, -0.017844248572039926, -0.02453529914733895, -0.085615170425053677,
      -0.50097719586637912, 0, 0.78067814682620262, -0.017844248577054023, -0.12177852191969074,
      -0.37270922351773428, -0.024695928394682209, -0.37270922216883523, -0.024695928397263228},
     {-0.10334046957772745, -0.31404982269671017, -0.66046610030789499, -6.7077482408394668e-18,
      -0.59912240265312788, 0.99499912869604001, -0.10334047663361563, -0.31404982893235212,
      -0.66046609194096773, -1.867539400159139e-17, -0.59912240277688478, 0.99499912863984785,
      -0.21943722360609877, 1.3412593824300307, -0.99131223984817729, 1.3412593943310174,
      -0.99131223992192075}},
    {"polygon, capture point and ZMP", true,
     {-0.024746024042813085, -0.081472944758417667, -0.49717306429047869, 7.6268170218143978e-09,
      0.79669816113196656, -0.038759618781877191, -0.023542224210661752, -0.083117937711945242,
      -0.49182356294709417, 2.1475015076487314e-08, 0.79670835834285492, -0.038756096261540182,
      -0.10944948221872207, -0.38764238380014043, -0.0096294374517065726, -0.38762855298124954,
      -0.0096275059510873354},
     {0.1264213065059977, -0.099498841411847505, -0.81220005398417716, -1.525351770864658e-06,
      -0.12154668580324895, 0.48671659559206598, -0.28853317107843157, -0.56811265485269513,
      -0.60353402877792317, -4.294910783991801e-06, -0.12128409923158429, 0.48681599620408905,
      0.2662851961298941, 1.5755624459833457, -0.60890320939274445, 1.575797473495826,
      -0.60888319375041888}},
};

TEST(BipedBalanceLoops, EdgeHeldAtItsBrakingFromRestOutside) {
  for (const SavedState& saved : kSavedStates) {
    SCOPED_TRACE(saved.name);
    auto robot = test::fixed_biped(20.0);
    const Eigen::VectorXd stance = test::biped_stance(*robot);
    AccelerationSolver solver(robot);
    auto com = solver.add_com_task("com");
    com->solve_mode = TaskSolveMode::MIN_ERROR;
    solver.add_posture_task("posture", {})->setTargetConfiguration(stance);
    AccelerationTaskReference gains;
    gains.proportional_gain = 60.0;
    gains.derivative_gain = 15.0;
    solver.set_task_reference("com", gains);
    com->setTargetPosition(Eigen::Vector3d(0.059758299571819704, -0.034314831275475008, -0.090259706022189468));
    AccelerationSolveOptions options;
    ComSupportPolygonAccelerationConstraint polygon;
    polygon.source_id = "polygon";
    polygon.definition.support_polygon = feet_polygon(*robot, stance);
    polygon.definition.frame_name = "ground";
    polygon.definition.margin = 0.1;
    options.com_support_polygon_constraints = {polygon};
    if (saved.with_capture_point_and_zmp) {
      CapturePointAccelerationConstraint capture;
      capture.source_id = "capture";
      capture.definition = polygon.definition;
      options.capture_point_constraints = {capture};
      ZmpAccelerationConstraint zmp;
      zmp.source_id = "zmp";
      zmp.definition = polygon.definition;
      options.zmp_constraints = {zmp};
    }
    const Eigen::VectorXd q = vector_of(saved.q), dq = vector_of(saved.dq);
    const AccelerationSolverResult r = solver.solve(q, dq, 0.01, options);
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
    const auto [lo, hi] = robot->get_joint_limits();
    EXPECT_LE(r.joint_accelerations.cwiseAbs().maxCoeff(), 20.0 + 1e-8);
    EXPECT_TRUE((r.q_solution.array() >= lo.array() - 1e-8).all());
    EXPECT_TRUE((r.q_solution.array() <= hi.array() + 1e-8).all());
    // The next state's centre of mass, measured on the model, inside the polygon's box.
    robot->update_kinematics(r.q_solution);
    const Eigen::Vector2d c = robot->get_frame_pose("ground").act_inv(robot->get_com_position()).head<2>();
    const Eigen::MatrixXd& p = polygon.definition.support_polygon;
    EXPECT_TRUE(c.x() >= p.col(0).minCoeff() && c.x() <= p.col(0).maxCoeff() &&
                c.y() >= p.col(1).minCoeff() && c.y() <= p.col(1).maxCoeff());
  }
}

namespace {

struct LoopCount {
  int successes = 0;
  int failures = 0;
  int near_edge = 0;  // accepted steps ending within 5 mm of an edge: the loop pressed on it
  std::string first;
};

// The CoM support polygon under its default policy, alone or with the capture point and the ZMP
// on the same rectangle, the posture swinging the legs and arms toward random targets. Episodes
// of at least 1.5 s; a failed solve ends its episode.
LoopCount run_posture_loop(bool with_capture_point_and_zmp, double dt, int cycles, std::uint32_t seed) {
  auto robot = test::fixed_biped(10.0);
  const int n = robot->nv();
  AccelerationSolver solver(robot);
  auto posture = solver.add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  AccelerationTaskReference reference;
  reference.proportional_gain = 50.0;
  reference.derivative_gain = 2.0 * std::sqrt(50.0);
  solver.set_task_reference("posture", reference);
  AccelerationSolveOptions options;
  options.collect_task_diagnostics = false;
  std::mt19937 rng(seed);
  const int episode_length = std::max(400, static_cast<int>(1.5 / dt));
  const auto [lo, hi] = robot->get_joint_limits();
  const Eigen::VectorXd mid = 0.5 * (lo + hi);
  Eigen::VectorXd q, dq;
  Eigen::MatrixXd box(4, 2);
  LoopCount count;
  int k = episode_length;
  for (int c = 0; c < cycles; ++c) {
    if (k >= episode_length) {
      q = mid + 0.2 * (hi - lo).cwiseProduct(test::random_vector(rng, n, -0.5, 0.5));
      dq = Eigen::VectorXd::Zero(n);
      robot->update_kinematics(q);
      box << 0.03, 0.025, -0.03, 0.025, -0.03, -0.025, 0.03, -0.025;
      box.rowwise() += robot->get_com_position().head<2>().transpose();
      ComSupportPolygonAccelerationConstraint polygon;
      polygon.source_id = "polygon";
      polygon.definition.support_polygon = box;
      options.com_support_polygon_constraints = {polygon};
      if (with_capture_point_and_zmp) {
        CapturePointAccelerationConstraint capture;
        capture.source_id = "capture";
        capture.definition = polygon.definition;
        capture.omega = 3.5;  // the pelvis is the world origin: no height to derive it from
        options.capture_point_constraints = {capture};
        ZmpAccelerationConstraint zmp;
        zmp.source_id = "zmp";
        zmp.definition = polygon.definition;
        options.zmp_constraints = {zmp};
      }
      posture->setTargetConfiguration(mid + 0.6 * (hi - lo).cwiseProduct(test::random_vector(rng, n, -0.5, 0.5)));
      k = 0;
    }
    const AccelerationSolverResult r = solver.solve(q, dq, dt, options);
    ++k;
    if (r.status != SolverStatus::SUCCESS) {
      if (count.failures++ == 0) count.first = "cycle " + std::to_string(k) + ": " + r.status_message;
      k = episode_length;
      continue;
    }
    ++count.successes;
    // Every accepted step by the numbers: limits, and the next state's centre of mass inside
    // the rectangle as the model measures it; the capture point and the ZMP as predicted.
    EXPECT_LE(r.joint_accelerations.cwiseAbs().maxCoeff(), 10.0 + 1e-8);
    EXPECT_TRUE((r.q_solution.array() >= lo.array() - 1e-8).all() && (r.q_solution.array() <= hi.array() + 1e-8).all());
    EXPECT_LE((r.joint_velocities_next.cwiseAbs() - robot->get_velocity_limits()).maxCoeff(), 1e-8);
    robot->update_kinematics(r.q_solution);
    const Eigen::Vector2d com = robot->get_com_position().head<2>();
    const Eigen::Vector2d low = box.colwise().minCoeff(), high = box.colwise().maxCoeff();
    const double outside = std::max({low.x() - com.x(), com.x() - high.x(), low.y() - com.y(), com.y() - high.y()});
    EXPECT_LE(outside, 1e-4 + 1e-8) << "cycle " << k;  // the policy's boundary band
    count.near_edge += outside > -5e-3;
    if (with_capture_point_and_zmp) {
      EXPECT_GE(r.capture_point_diagnostics.at(0).min_slack, -1e-8) << "cycle " << k;
      EXPECT_GE(r.zmp_diagnostics.at(0).min_slack, -1e-8) << "cycle " << k;
    }
    q = r.q_solution;
    dq = r.joint_velocities_next;
  }
  return count;
}

}  // namespace

// No solve from a state an accepted step made fails, for the polygon alone and for the three
// balance families together (which ended in numerical violations on feasible steps before), on
// seed 7 and on the seeds that failed. The three together failed 9 times over seeds 1 to 10 at
// dt 0.005 and 5 times at dt 0.05 (seeds 1 and 4 among them): the capture point came to an edge
// with the CoM still moving toward it faster than the polygon's acceleration limit could stop
// (omega x' = 0.124 against 0.1). The polygon alone failed its endpoint braking check at dt 0.05
// on seeds 2, 3, 5 and 7: the true path of the long step brakes less than the rows, linear at
// its start, and a step that ended outside the envelope the rows aim at left the next one no
// room; the re-solve then asked more braking than the row's other side allowed and gave up.
TEST(BipedBalanceLoops, DefaultPolygonPolicyAloneAndWithCapturePointAndZmp) {
  struct Case {
    bool all_three;
    double dt;
    std::initializer_list<std::uint32_t> seeds;
  };
  const Case cases[] = {{false, 0.001, {7}}, {false, 0.005, {7}}, {false, 0.05, {2, 3, 5, 7}},
                        {true, 0.001, {7}},  {true, 0.005, {1, 4, 7}}, {true, 0.05, {1, 4, 7}}};
  for (const Case& c : cases) {
    for (const std::uint32_t seed : c.seeds) {
      SCOPED_TRACE(std::string(c.all_three ? "polygon, capture point and ZMP" : "polygon") + " dt " +
                   std::to_string(c.dt) + " seed " + std::to_string(seed));
      const LoopCount count = run_posture_loop(c.all_three, c.dt, 10000, seed);
      EXPECT_EQ(count.failures, 0) << count.first;
      EXPECT_EQ(count.successes + count.failures, 10000);
      EXPECT_GE(100 * count.near_edge, count.successes) << "the loop did not press on the edges";
    }
  }
}

// The example's set-up: the biped at its stance, a MIN_ERROR CoM task pulling sideways past the
// feet's polygon (default policy) and its capture point, over a posture at the stance.
class BipedExampleLoops : public ::testing::Test {
 protected:
  BipedExampleLoops() : robot(test::fixed_biped(20.0)), q(test::biped_example_stance(*robot)) {
    robot->update_kinematics(q);
    ground = robot->get_frame_pose("ground");
    const Eigen::Vector3d left = ground.act_inv(robot->get_frame_pose("l_sole").translation());
    const Eigen::Vector3d right = ground.act_inv(robot->get_frame_pose("r_sole").translation());
    test::add_biped_feet_polygon(left, right, options);

    solver = std::make_unique<AccelerationSolver>(robot);
    com = solver->add_com_task("com");
    com->solve_mode = TaskSolveMode::MIN_ERROR;
    posture = solver->add_posture_task("posture", {});
    posture->setTargetConfiguration(q);
    AccelerationTaskReference gains;
    gains.proportional_gain = 20.0;
    gains.derivative_gain = 9.0;
    solver->set_task_reference("com", gains);
    const Eigen::Vector3d start = ground.act_inv(robot->get_com_position());
    com->setTargetPosition(ground.act(Eigen::Vector3d(left.x() + 0.03, left.y() + 0.05, start.z())));
  }

  // A state of the example loop whose CoM path takes five re-solves: q set, dq returned.
  Eigen::VectorXd five_resolves_state() {
    q = vector_of({-0.047190995067762205, 0.39110792179429305, -0.051931734913082533,
                   0.0043431431214761779, 0.32803757303965442, -0.070732260439367131,
                   0.14072401273356813, 0.36531414881639568, -0.21372423349574046,
                   0.023670060005690413, 0.32803792337556714, -0.0087319133022584813,
                   0.57749553492943795, -0.40840722826867898, -0.010105499158034513,
                   -0.40414278953104726, -0.010081391604920236});
    return vector_of(
        {-1.5943457291873322, -0.00064271485254893679, 0.88578014544046124, -0.16742545707757917,
         4.2460898608305166, -0.58978459771546121, 0.34147428031069382, 0.58561155862337988,
         -0.51900168991979934, 0.78238702872120736, 4.2460882486412208, -0.18978305473477436,
         2.8849922282683558, -2.192390503668578, 0.51173520846639731, -2.1934879842637969,
         0.51094653057999406});
  }

  // The CoM's acceleration in the ground plane along the step q(t) = x + t v + t^2/2 a (every
  // joint of the biped is revolute), from the model at `samples` + 1 points: within the policy's
  // limit.
  void expect_com_path_within_limit(const Eigen::VectorXd& x, const Eigen::VectorXd& v, const Eigen::VectorXd& a,
                                    double dt, int samples) {
    const double limit = ComSupportPolygonAccelerationPolicy().acceleration_limit;
    for (int s = 0; s <= samples; ++s) {
      const double t = dt * s / samples;
      robot->update_kinematics(x + t * v + 0.5 * t * t * a, v + t * a);
      const Eigen::Vector3d c =
          ground.rotation().transpose() * (robot->get_com_jacobian() * a + robot->get_com_jacobian_bias());
      EXPECT_LE(c.head<2>().cwiseAbs().maxCoeff(), limit + 1e-4) << "t = " << t;
    }
  }

  std::shared_ptr<RobotModel> robot;
  Eigen::VectorXd q;
  SE3 ground;
  AccelerationSolveOptions options;
  std::unique_ptr<AccelerationSolver> solver;
  std::shared_ptr<COMTask> com;
  std::shared_ptr<PostureTask> posture;
};

// The README's biped example under the default CoM polygon policy: a MIN_ERROR CoM task pulling
// sideways past the polygon (its edge row pinned at the policy's acceleration limit) over a
// SCALE posture at the stance, in closed loop. The posture lives in what the CoM leaves: each
// step is checked against the same solve without the posture (the CoM's acceleration as it was)
// and against the closed-form null-space answer x0 + N (a_posture - x0). Before, the pinned edge,
// which the CoM level uses up, and its opposite edge resting on its bound by a rounding made the
// posture give up at scale 0 from cycle 11 on, or move at random.
TEST_F(BipedExampleLoops, PostureUnderTheCoMTaskKeepsItsFreedomInTheExampleLoop) {
  const int nv = robot->nv();
  const auto [lo, hi] = robot->get_joint_limits();
  Eigen::VectorXd dq = Eigen::VectorXd::Zero(nv);
  int pinned = 0;
  for (int k = 0; k < 90; ++k) {
    SCOPED_TRACE("cycle " + std::to_string(k));
    posture->active = false;
    const AccelerationSolverResult alone = solver->solve(q, dq, 0.01, options);
    posture->active = true;
    const AccelerationSolverResult r = solver->solve(q, dq, 0.01, options);
    ASSERT_EQ(alone.status, SolverStatus::SUCCESS) << alone.status_message;
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
    robot->update_kinematics(q);
    const Eigen::MatrixXd Jc = robot->get_com_jacobian();
    const Eigen::VectorXd x0 = alone.joint_accelerations, x = r.joint_accelerations;
    // Sideways at about the policy's 0.1 m/s^2 while the task asks metres a second squared.
    const double sideways = (ground.rotation().transpose() * (Jc * x0 + robot->get_com_jacobian_bias())).y();
    pinned += sideways > 0.09;
    EXPECT_LT((Jc * (x - x0)).norm(), 1e-9);
    const Eigen::MatrixXd N = Eigen::MatrixXd::Identity(nv, nv) -
                              Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd>(Jc).pseudoInverse() * Jc;
    const Eigen::VectorXd a_posture = r.task_diagnostics.at(1).reference_acceleration;
    EXPECT_LT((x - (x0 + N * (a_posture - x0))).norm(), 1e-8);
    EXPECT_EQ(r.task_scales.at(1), 1.0);
    // The accepted step by the numbers.
    EXPECT_LE(x.cwiseAbs().maxCoeff(), 20.0 + 1e-8);
    EXPECT_TRUE((r.q_solution.array() >= lo.array() - 1e-8).all() && (r.q_solution.array() <= hi.array() + 1e-8).all());
    EXPECT_LE((r.joint_velocities_next.cwiseAbs() - robot->get_velocity_limits()).maxCoeff(), 1e-8);
    EXPECT_GE(r.capture_point_diagnostics.at(0).min_slack, -1e-8);
    q = r.q_solution;
    dq = r.joint_velocities_next;
  }
  EXPECT_GE(pinned, 60) << "the CoM level did not pin the polygon's acceleration limit";
}

// The same loop on to the fast states where the CoM's path bends, the posture at the stance or
// pulled toward drawn poses: the posture never moves the CoM's acceleration from what the same
// solve without it achieves, while failed path checks re-solve (limits on, the whole path of
// each accepted step within the policy's acceleration limit). From cycle 99 on the CoM level
// takes the joint box, so the posture no longer has the freedom the test above checks. Before,
// the re-solve's rows were built from the whole answer, posture included, and moved the CoM's
// rate by 3.3e-6 at cycle 101 and 3.8e-5 at cycles 109 and 110 at the stance; and a whole
// answer that passed where the CoM's own failed was taken while the solve without the posture
// went on (by 0.07 toward drawn pose 13 at cycle 95).
TEST_F(BipedExampleLoops, PostureNeverMovesTheCoMRateWhileThePathIsResolved) {
  struct Case {
    const char* name;
    std::uint32_t seed;  // of the posture's drawn target; 0: the stance at the default gains
    double kp;
    int cycles;
  };
  // The posture toward drawn pose 1 breaks the path the CoM's answer leaves it in most of its
  // cycles; toward drawn pose 13 the whole answer passes at cycle 95 where the CoM's alone fails.
  const Case cases[] = {{"posture at the stance", 0, 0.0, 135},
                        {"posture toward drawn pose 1", 1, 100.0, 60},
                        {"posture toward drawn pose 13", 13, 100.0, 120}};
  const int nv = robot->nv();
  const double dt = 0.01;
  const double limit = ComSupportPolygonAccelerationPolicy().acceleration_limit;
  const auto [lo, hi] = robot->get_joint_limits();
  const Eigen::VectorXd stance = q;
  int bent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.seed != 0) {
      std::mt19937 rng(c.seed);
      posture->setTargetConfiguration(0.5 * (lo + hi) +
                                      0.6 * (hi - lo).cwiseProduct(test::random_vector(rng, nv, -0.5, 0.5)));
      AccelerationTaskReference gains;
      gains.proportional_gain = c.kp;
      gains.derivative_gain = 2.0 * std::sqrt(c.kp);
      solver->set_task_reference("posture", gains);
    }
    q = stance;
    Eigen::VectorXd dq = Eigen::VectorXd::Zero(nv);
    int moved = 0;
    for (int k = 0; k < c.cycles; ++k) {
      SCOPED_TRACE("cycle " + std::to_string(k));
      posture->active = false;
      const AccelerationSolverResult alone = solver->solve(q, dq, dt, options);
      posture->active = true;
      const AccelerationSolverResult r = solver->solve(q, dq, dt, options);
      ASSERT_EQ(alone.status, SolverStatus::SUCCESS) << alone.status_message;
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
      const Eigen::VectorXd& x0 = alone.joint_accelerations;
      const Eigen::VectorXd& a = r.joint_accelerations;
      robot->update_kinematics(q, dq);
      const Eigen::MatrixXd Jc = robot->get_com_jacobian();
      const Eigen::Vector3d start = Jc * a + robot->get_com_jacobian_bias();
      EXPECT_LT((Jc * (a - x0)).norm(), 1e-9);
      moved += (a - x0).norm() > 1e-3;
      EXPECT_LE(a.cwiseAbs().maxCoeff(), 20.0 + 1e-8);
      EXPECT_TRUE((r.q_solution.array() >= lo.array() - 1e-8).all() && (r.q_solution.array() <= hi.array() + 1e-8).all());
      EXPECT_LE((r.joint_velocities_next.cwiseAbs() - robot->get_velocity_limits()).maxCoeff(), 1e-8);
      EXPECT_GE(r.capture_point_diagnostics.at(0).min_slack, -1e-8);
      // The CoM's acceleration in the ground plane along the step, from the model (every joint
      // is revolute), and how far it bends from the start's.
      double bend = 0.0;
      for (int s = 0; s <= 8; ++s) {
        const double t = dt * s / 8;
        robot->update_kinematics(q + t * dq + 0.5 * t * t * a, dq + t * a);
        const Eigen::Vector3d along = robot->get_com_jacobian() * a + robot->get_com_jacobian_bias();
        const Eigen::Vector2d planar = (ground.rotation().transpose() * along).head<2>();
        EXPECT_LE(planar.cwiseAbs().maxCoeff(), limit + 1e-4) << "t = " << t;
        bend = std::max(bend, (ground.rotation().transpose() * (along - start)).head<2>().norm());
      }
      bent += bend > 0.02;
      q = r.q_solution;
      dq = r.joint_velocities_next;
    }
    // The posture had a part in the answers compared.
    EXPECT_GE(4 * moved, c.cycles);
  }
  // The loops reached the states where the path bends and the CoM's rate is held below its pin.
  EXPECT_GE(bent, 20);
}

// A state the loop above came to at cycle 124 while its re-solves took path rows at the step's
// middle and end only, the joints fast near the straight-legged pose: the CoM's answers jump
// between the box's corners from one re-solve to the next, and the fifth re-solve's path first
// stays within the limit, with the posture and without. Refused after three before.
TEST_F(BipedExampleLoops, StateWhosePathTakesFiveResolvesIsSolved) {
  const Eigen::VectorXd dq = five_resolves_state();
  const double dt = 0.01;
  Eigen::VectorXd alone;
  for (const bool with_posture : {false, true}) {
    SCOPED_TRACE(with_posture ? "with the posture" : "without the posture");
    posture->active = with_posture;
    const AccelerationSolverResult r = solver->solve(q, dq, dt, options);
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
    const Eigen::VectorXd& a = r.joint_accelerations;
    EXPECT_LE(a.cwiseAbs().maxCoeff(), 20.0 + 1e-8);
    expect_com_path_within_limit(q, dq, a, dt, 8);
    if (!with_posture) {
      alone = a;
      continue;
    }
    robot->update_kinematics(q, dq);
    EXPECT_LT((robot->get_com_jacobian() * (a - alone)).norm(), 1e-9);
  }
}

// The same state: one call whose five re-solves run the backend six times, within the budget
// of backend runs (which every call of the tests is checked against, see
// support/backend_run_budget.hpp), its backend time the sum of all six runs'.
TEST_F(BipedExampleLoops, FiveResolvesRunTheBackendSixTimesAndTimeThemAll) {
  const Eigen::VectorXd dq = five_resolves_state();
  const long climbed = test::backend_run_tally().climbed;
  const AccelerationSolverResult r = solver->solve(q, dq, 0.01, options);
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  const detail::BackendRunLog& log = AccelerationSolverTestAccess::task_levels(*solver)->backend_runs;
  EXPECT_EQ(log.runs, 1 + detail::kGeometricResolveLimit);
  EXPECT_LE(log.runs, detail::kBackendSolveBudget);
  EXPECT_FALSE(log.budget_reached);
  EXPECT_EQ(test::backend_run_tally().climbed, climbed + 1);
  double sum = 0.0;
  for (int k = 0; k < log.runs; ++k) sum += log.run_ms[static_cast<std::size_t>(k)];
  EXPECT_NEAR(r.backend_computation_time_ms, sum, 1e-9 * sum);
  EXPECT_GT(r.backend_computation_time_ms, log.run_ms[static_cast<std::size_t>(log.runs - 1)]);
  EXPECT_LE(r.preprocessing_time_ms + r.backend_computation_time_ms + r.postprocessing_time_ms,
            r.computation_time_ms + 1e-6);
}

// The README's biped example under the default CoM polygon policy, in closed loop from the
// stance while the CoM task pulls past the polygon: the CoM reaches the capture point's braking
// envelope with the joints fast near the straight-legged pose, where the CoM's acceleration
// changes over a 10 ms step by 0.025 to 0.2 m/s^2 against the policy's limit of 0.1. Every
// step's re-solve must keep the whole path within that limit, checked on the model along each
// accepted step. Before, the re-solve moved the start's bound in by what the end broke, which
// crossed the capture point's braking row: refused from cycle 111 on.
TEST_F(BipedExampleLoops, ExampleLoopUnderTheDefaultPolicyKeepsTheCoMPathWithinItsAccelerationLimit) {
  const int nv = robot->nv();
  const double dt = 0.01;
  const auto [lo, hi] = robot->get_joint_limits();
  Eigen::VectorXd dq = Eigen::VectorXd::Zero(nv);
  double fastest = 0.0;
  for (int k = 0; k < 130; ++k) {
    SCOPED_TRACE("cycle " + std::to_string(k));
    const AccelerationSolverResult r = solver->solve(q, dq, dt, options);
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
    const Eigen::VectorXd& a = r.joint_accelerations;
    EXPECT_LE(a.cwiseAbs().maxCoeff(), 20.0 + 1e-8);
    EXPECT_TRUE((r.q_solution.array() >= lo.array() - 1e-8).all() && (r.q_solution.array() <= hi.array() + 1e-8).all());
    EXPECT_LE((r.joint_velocities_next.cwiseAbs() - robot->get_velocity_limits()).maxCoeff(), 1e-8);
    EXPECT_GE(r.capture_point_diagnostics.at(0).min_slack, -1e-8);
    expect_com_path_within_limit(q, dq, a, dt, 8);
    fastest = std::max(fastest, dq.norm());
    q = r.q_solution;
    dq = r.joint_velocities_next;
  }
  // The loop reached the fast states where the path bends.
  EXPECT_GE(fastest, 5.0);
}

// A state the example loop reached from a start 1e-9 rad off the stance (waist yaw), at cycle
// 103, the joints at 4.98 rad/s: the step's CoM acceleration broke the limit a quarter of the
// way into the step while its middle and end met their path rows, and the re-solves on those
// rows gave the same answer twice (6.0e-5 m/s^2 over the limit): refused. The solve must
// succeed, its path within the limit as the model measures it, and the loop go on from there.
TEST_F(BipedExampleLoops, PathBrokenBetweenItsRowsIsReSolvedWhereItBroke) {
  Eigen::VectorXd x = vector_of(
      {0.065071090053079567, 0.28740212402792903, -0.22831626798111604, 0.21865179107727636,
       -0.28764286340452805, -0.009941763178590815, 0.068885055377973348, 0.2838207218388365,
       -0.2270641210561383, 0.21865179107727631, -0.29792257732754329, -0.0039417631785907733,
       0.032574783361394521, -0.033149413502238184, -0.35295166566183284, -0.040362107979040135,
       -0.35295166566183278});
  Eigen::VectorXd v = vector_of(
      {0.47807937603008449, 0.7305496723247763, 1.0435238161019538, -2.8590660085728157,
       1.0887324461502108, -0.39391650065172468, 0.31660389669094602, 0.22680455941618741,
       0.72454844136496543, -2.8590660085728148, 0.79502633406405843, 0.0060834993482757338,
       0.77962034471540576, -0.73758900037550856, 0.97490943928713136, -0.94366598542699287,
       0.97490943928713181});
  const double dt = 0.01;
  const auto [lo, hi] = robot->get_joint_limits();
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE("step " + std::to_string(k));
    const AccelerationSolverResult r = solver->solve(x, v, dt, options);
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
    const Eigen::VectorXd& a = r.joint_accelerations;
    EXPECT_LE(a.cwiseAbs().maxCoeff(), 20.0 + 1e-8);
    EXPECT_TRUE((r.q_solution.array() >= lo.array() - 1e-8).all() && (r.q_solution.array() <= hi.array() + 1e-8).all());
    EXPECT_GE(r.capture_point_diagnostics.at(0).min_slack, -1e-8);
    expect_com_path_within_limit(x, v, a, dt, 32);
    x = r.q_solution;
    v = r.joint_velocities_next;
  }
}
