// Torso pose bound rows, floating-base bounds and the position step's priority tolerance rows.
#include <cmath>
#include <limits>
#include <random>

#include "kinematics/solver_test_support.hpp"
#include "kinematics/velocity/torso_and_tolerance_rows.hpp"
#include "soravel/rigid_body/lie.hpp"
#include "support/reference.hpp"

namespace soravel::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Vector6d = Eigen::Matrix<double, 6, 1>;

std::shared_ptr<RobotModel> load_anymal() {
  return std::make_shared<RobotModel>(reference_robot_urdf("anymal_b"), true);
}

Eigen::VectorXd random_vector(Eigen::Index n, unsigned seed, double scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(-scale, scale);
  Eigen::VectorXd v(n);
  for (Eigen::Index i = 0; i < n; ++i) v[i] = uniform(rng);
  return v;
}

// A configuration away from the neutral one (and off every symmetry of the robot).
Eigen::VectorXd generic_configuration(const RobotModel& robot, unsigned seed) {
  return robot.integrate(robot.neutral_configuration(), random_vector(robot.nv(), seed, 0.6), 1.0);
}

TorsoPoseConstraintOptions torso_options(const std::string& frame, double bound = 1.0) {
  TorsoPoseConstraintOptions options;
  options.enabled = true;
  options.frame_name = frame;
  options.pose_lower_bounds = Eigen::VectorXd::Constant(6, -bound);
  options.pose_upper_bounds = Eigen::VectorXd::Constant(6, bound);
  return options;
}

// The torso pose error as the rows define it, computed from the frame pose alone.
Vector6d torso_error(const RobotModel& robot, const std::string& frame, const SE3& reference) {
  const SE3 pose = robot.get_frame_pose(frame);
  Vector6d e;
  e.head<3>() = pose.translation() - reference.translation();
  e.tail<3>() = rigid_body::log3(reference.rotation().transpose() * pose.rotation());
  return e;
}

// ---------------------------------------------------------------------------------------------
// Torso pose rows
// ---------------------------------------------------------------------------------------------

// Each row times a velocity is the rate of its pose error coordinate, also for a reference
// rotation far from the world axes (the rotation rows follow the reference's axes).
TEST(TorsoPoseRows, RowsGiveTheRateOfThePoseError) {
  struct Robot {
    std::shared_ptr<RobotModel> model;
    std::string frame;
  };
  std::vector<Robot> robots = {{make_arm(), "link4"},
                               {std::make_shared<RobotModel>(kArm, true), "link2"}};
  robots.push_back({load_anymal(), "base"});
  unsigned seed = 3;
  for (const auto& [robot, frame] : robots) {
    KinematicsSolver solver(robot);
    const Eigen::VectorXd q = generic_configuration(*robot, ++seed);
    robot->update_kinematics(q);
    // Close to the torso (small error), rotated like it.
    const SE3 pose = robot->get_frame_pose(frame);
    const SE3 reference(pose.rotation() * rigid_body::exp3(Eigen::Vector3d(1e-4, -2e-4, 1e-4)),
                        pose.translation() + Eigen::Vector3d(0.01, -0.02, 0.005));
    ASSERT_GT((reference.rotation() - Eigen::Matrix3d::Identity()).norm(), 0.3) << frame;
    const auto rows =
        detail::build_torso_pose_rows(solver, *robot, torso_options(frame), reference, {}, 0.01);
    ASSERT_TRUE(rows) << frame;
    ASSERT_EQ(rows->C.rows(), 6);
    ASSERT_EQ(rows->C.cols(), robot->nv());
    EXPECT_TRUE(rows->repairable.empty());
    for (unsigned k = 0; k < 3; ++k) {
      const Eigen::VectorXd dq = random_vector(robot->nv(), 100 + k, 1.0);
      const double h = 1e-6;
      robot->update_kinematics(robot->integrate(q, dq, h));
      const Vector6d plus = torso_error(*robot, frame, reference);
      robot->update_kinematics(robot->integrate(q, dq, -h));
      const Vector6d minus = torso_error(*robot, frame, reference);
      robot->update_kinematics(q);
      const Vector6d rate = (plus - minus) / (2.0 * h);
      EXPECT_LT((rows->C * dq - rate).norm(), 1e-3 * std::max(1.0, rate.norm()))
          << frame << "\nrows " << (rows->C * dq).transpose() << "\nrate " << rate.transpose();
    }
  }
}

// Slight violations count as lying on the bound: 1e-4 on translation axes, 1e-3 on rotation
// axes. A small recovery epsilon makes a kept violation visible as a push back inside.
TEST(TorsoPoseRows, SlightViolationsCountAsOnTheBound) {
  struct Case {
    const char* name;
    int axis;
    bool upper_side;
    double bound;
    bool snapped;
  };
  const Case cases[] = {
      {"x 5e-5 below lower", 0, false, 5e-5, true},
      {"x 2e-4 below lower", 0, false, 2e-4, false},
      {"y 5e-4 above upper", 1, true, -5e-4, false},  // the rotation tolerance is not used
      {"ry 5e-4 above upper", 4, true, -5e-4, true},
      {"rz 2e-3 below lower", 5, false, 2e-3, false},
  };
  const auto robot = make_arm();
  KinematicsSolver solver(robot);
  solver.set_limit_recovery_hysteresis(1e-5, 1e-5);
  robot->update_kinematics(generic_configuration(*robot, 7));
  const SE3 reference = robot->get_frame_pose("link4");  // pose error zero
  for (const auto& c : cases) {
    auto options = torso_options("link4");
    (c.upper_side ? *options.pose_upper_bounds : *options.pose_lower_bounds)[c.axis] = c.bound;
    const auto rows = detail::build_torso_pose_rows(solver, *robot, options, reference, {}, 0.01);
    ASSERT_TRUE(rows) << c.name;
    const double margin = -std::abs(c.bound);
    const double to_lower = c.upper_side ? 1.0 : (c.snapped ? 0.0 : margin);
    const double to_upper = c.upper_side ? (c.snapped ? 0.0 : margin) : 1.0;
    const auto expected = solver.calculate_velocity_box_constraint(to_lower, to_upper, 0.5, 1.0,
                                                                   0.01, -1.0, 0.01);
    EXPECT_NEAR(rows->lower[c.axis], expected.first, 1e-9) << c.name;
    EXPECT_NEAR(rows->upper[c.axis], expected.second, 1e-9) << c.name;
    // On the bound the axis may not move further out; past it, it must come back.
    const double outward = c.upper_side ? rows->upper[c.axis] : -rows->lower[c.axis];
    if (c.snapped) {
      EXPECT_NEAR(outward, 0.0, 1e-12) << c.name;
    } else {
      EXPECT_LT(outward, -1e-3) << c.name;
    }
  }
}

TEST(TorsoPoseRows, MaskSelectsAxesInOrder) {
  const auto robot = make_arm();
  KinematicsSolver solver(robot);
  robot->update_kinematics(generic_configuration(*robot, 8));
  const SE3 reference = robot->get_frame_pose("link4");
  Eigen::MatrixXd J = robot->get_frame_jacobian("link4", ReferenceFrame::LOCAL_WORLD_ALIGNED);
  J.bottomRows<3>() = reference.rotation().transpose() * J.bottomRows<3>();
  struct Case {
    Vector6d mask;
    std::vector<int> axes;
  };
  const Case cases[] = {
      {(Vector6d() << 1, 1, 1, 0, 0, 0).finished(), {0, 1, 2}},
      {(Vector6d() << 1, 0, 1, 0, 0, 0).finished(), {0, 2}},
      {(Vector6d() << 0, 0.5, 0, 0.6, 0, 0.51).finished(), {3, 5}},
  };
  for (const auto& c : cases) {
    auto options = torso_options("link4");
    options.pose_axis_mask = c.mask;
    const auto rows = detail::build_torso_pose_rows(solver, *robot, options, reference, {}, 0.01);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->C.rows(), static_cast<Eigen::Index>(c.axes.size()));
    for (std::size_t r = 0; r < c.axes.size(); ++r)
      EXPECT_LT((rows->C.row(r) - J.row(c.axes[r])).norm(), 1e-12) << "axis " << c.axes[r];
  }
  // The linear rows are the frame Jacobian's own.
  EXPECT_EQ(J.topRows<3>(),
            robot->get_frame_jacobian("link4", ReferenceFrame::LOCAL_WORLD_ALIGNED).topRows<3>());
}

// Headroom source: the policy when enabled, else the softening fields with activation margin
// 0.01, else none. The axis lies 0.05 inside its lower bound and braking alone allows -0.1.
TEST(TorsoPoseRows, HeadroomRule) {
  struct Case {
    const char* name;
    bool policy;
    double policy_fraction, policy_activation;
    bool softening;
    double expected_lower;
  };
  const Case cases[] = {
      {"no headroom", false, 0.3, 0.02, false, -0.1},
      {"softening", false, 0.3, 0.02, true, -0.2},
      {"softening keeps its own activation margin", false, 0.3, 0.06, true, -0.2},
      {"policy wins", true, 0.3, 0.02, true, -0.3},
      {"policy activation margin beyond the distance", true, 0.3, 0.06, false, -0.1},
  };
  const auto robot = make_arm();
  KinematicsSolver solver(robot);
  robot->update_kinematics(generic_configuration(*robot, 9));
  const SE3 reference = robot->get_frame_pose("link4");
  for (const auto& c : cases) {
    auto options = torso_options("link4");
    (*options.pose_lower_bounds)[0] = -0.05;
    options.velocity_limits[0] = 1.0;
    options.acceleration_limits[0] = 0.1;  // sqrt(2 * 0.1 * 0.05) = 0.1
    options.velocity_box_headroom.enabled = c.policy;
    options.velocity_box_headroom.fraction = c.policy_fraction;
    options.velocity_box_headroom.activation_margin = c.policy_activation;
    options.pose_bound_softening_enabled = c.softening;
    options.pose_bound_softening_fraction = 0.2;
    const auto rows = detail::build_torso_pose_rows(solver, *robot, options, reference, {}, 0.01);
    ASSERT_TRUE(rows) << c.name;
    EXPECT_NEAR(rows->lower[0], c.expected_lower, 1e-9) << c.name;
  }
}

TEST(TorsoPoseRows, UnusableOptionsGiveNoRows) {
  const auto robot = make_arm();
  KinematicsSolver solver(robot);
  robot->update_kinematics(robot->neutral_configuration());
  const SE3 reference = robot->get_frame_pose("link4");
  using Edit = void (*)(TorsoPoseConstraintOptions&);
  const std::pair<const char*, Edit> cases[] = {
      {"disabled", [](TorsoPoseConstraintOptions& o) { o.enabled = false; }},
      {"no lower bounds", [](TorsoPoseConstraintOptions& o) { o.pose_lower_bounds.reset(); }},
      {"no upper bounds", [](TorsoPoseConstraintOptions& o) { o.pose_upper_bounds.reset(); }},
      {"5 velocity limits", [](TorsoPoseConstraintOptions& o) { o.velocity_limits.resize(5); }},
      {"7 acceleration limits",
       [](TorsoPoseConstraintOptions& o) { o.acceleration_limits.setOnes(7); }},
      {"3 mask entries", [](TorsoPoseConstraintOptions& o) { o.pose_axis_mask.setOnes(3); }},
      {"5 lower bounds", [](TorsoPoseConstraintOptions& o) { o.pose_lower_bounds->resize(5); }},
      {"3 upper bounds", [](TorsoPoseConstraintOptions& o) { o.pose_upper_bounds->setZero(3); }},
      {"unknown frame", [](TorsoPoseConstraintOptions& o) { o.frame_name = "no_such_frame"; }},
      {"empty mask", [](TorsoPoseConstraintOptions& o) { o.pose_axis_mask.setConstant(0.5); }},
  };
  for (const auto& [name, edit] : cases) {
    auto options = torso_options("link4");
    edit(options);
    EXPECT_FALSE(detail::build_torso_pose_rows(solver, *robot, options, reference, {}, 0.01))
        << name;
  }
}

// The solve's entry point: the one-solve options, the reference it chooses, the jointly
// excluded joints and the solver's dt.
TEST(TorsoPoseRows, SolveEntryUsesTheOneSolveOptions) {
  const auto robot = make_arm();
  KinematicsSolver solver(robot);
  solver.dt(0.02);
  robot->update_kinematics(generic_configuration(*robot, 10));
  EXPECT_FALSE(solver.compute_torso_pose_constraint());

  auto options = torso_options("link4", 0.05);
  Access::one_solve_torso_constraint(solver) = options;
  Access::jointly_excluded_joints(solver) = {1, 3};
  const SE3 current = robot->get_frame_pose("link4");
  auto rows = solver.compute_torso_pose_constraint();
  ASSERT_TRUE(rows);
  auto expected = detail::build_torso_pose_rows(solver, *robot, options, current, {1, 3}, 0.02);
  EXPECT_EQ(rows->C, expected->C);
  EXPECT_EQ(rows->lower, expected->lower);
  EXPECT_EQ(rows->upper, expected->upper);
  EXPECT_TRUE(rows->C.col(1).isZero());
  EXPECT_TRUE(rows->C.col(3).isZero());
  EXPECT_FALSE(rows->C.col(0).isZero());

  // A given reference 0.06 below the torso: the torso lies past its upper z bound.
  SE3 below = current;
  below.translation().z() -= 0.06;
  options.pose_bounds_reference_pose = below.toHomogeneousMatrix();
  Access::one_solve_torso_constraint(solver) = options;
  rows = solver.compute_torso_pose_constraint();
  expected = detail::build_torso_pose_rows(solver, *robot, options, below, {1, 3}, 0.02);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->upper, expected->upper);
  EXPECT_LT(rows->upper[2], 0.0);

  Access::one_solve_torso_constraint(solver)->enabled = false;
  EXPECT_FALSE(solver.compute_torso_pose_constraint());
}

// ---------------------------------------------------------------------------------------------
// Floating-base bounds
// ---------------------------------------------------------------------------------------------

TEST(FloatingBaseBounds, SetReadAndClear) {
  KinematicsSolver solver(std::make_shared<RobotModel>(kArm, true));
  EXPECT_FALSE(solver.get_base_position_bounds());
  EXPECT_FALSE(solver.get_base_orientation_bounds());

  // Stored as given: crossed and infinite bounds included.
  const Eigen::Vector3d lower(0.5, -kInf, -1.0), upper(0.2, 1.0, kInf);
  solver.set_base_position_bounds(lower, upper);
  ASSERT_TRUE(solver.get_base_position_bounds());
  EXPECT_EQ(solver.get_base_position_bounds()->first, lower);
  EXPECT_EQ(solver.get_base_position_bounds()->second, upper);
  EXPECT_FALSE(solver.get_base_orientation_bounds());

  solver.set_base_orientation_bounds(-Eigen::Vector3d::Constant(0.1), Eigen::Vector3d::Constant(0.1));
  EXPECT_EQ(solver.get_base_orientation_bounds()->second, Eigen::Vector3d::Constant(0.1));

  // A NaN is refused and leaves the stored bounds alone.
  expect_throw_message<std::invalid_argument>(
      [&] { solver.set_base_position_bounds(Eigen::Vector3d(kNaN, 0, 0), upper); },
      "base position bounds must not contain NaN");
  expect_throw_message<std::invalid_argument>(
      [&] { solver.set_base_orientation_bounds(lower, Eigen::Vector3d(0, 0, kNaN)); },
      "base orientation bounds must not contain NaN");
  EXPECT_EQ(solver.get_base_position_bounds()->first, lower);
  EXPECT_EQ(solver.get_base_orientation_bounds()->first, -Eigen::Vector3d::Constant(0.1));

  solver.clear_base_bounds();
  EXPECT_FALSE(solver.get_base_position_bounds());
  EXPECT_FALSE(solver.get_base_orientation_bounds());
  EXPECT_FALSE(Access::base_position_lower(solver));
  EXPECT_FALSE(Access::base_orientation_upper(solver));
}

// The solve's joint box reads the bounds. At the neutral pose the base axes are the world axes,
// and a tool target ahead makes the base move along x, y and z when it is free to.
TEST(FloatingBaseBounds, TheSolveKeepsTheBaseInside) {
  struct Robot {
    std::shared_ptr<RobotModel> model;
    std::string frame;
  };
  std::vector<Robot> robots = {{std::make_shared<RobotModel>(kArm, true), "tool"}};
  robots.push_back({load_anymal(), "LF_FOOT"});
  for (const auto& [robot, frame] : robots) {
    KinematicsSolver solver(robot);
    const Eigen::VectorXd q = robot->neutral_configuration();
    robot->update_kinematics(q);
    const auto task = solver.add_frame_task("reach", frame, TaskType::FRAME_POSITION);
    task->update(*robot);
    task->setTargetPosition(task->getCurrentPosition() + Eigen::Vector3d(0.05, 0.03, 0.02));
    const Eigen::VectorXd free = solver.solve_velocity(q).joint_velocities;
    ASSERT_EQ(free.size(), robot->nv());
    ASSERT_GT(free[0], 1e-4) << frame;

    const Eigen::Vector3d p = q.head<3>();
    // 0.5 m inside both bounds: nothing changes.
    solver.set_base_position_bounds(p - Eigen::Vector3d::Constant(0.5),
                                    p + Eigen::Vector3d::Constant(0.5));
    EXPECT_LT((solver.solve_velocity(q).joint_velocities - free).norm(), 1e-9) << frame;
    // 1e-4 below the upper x bound: the base may move up x onto the bound, not past it.
    solver.set_base_position_bounds(p - Eigen::Vector3d::Constant(0.5),
                                    p + Eigen::Vector3d(1e-4, 0.5, 0.5));
    const auto bounded = solver.solve_velocity(q);
    EXPECT_EQ(bounded.status, SolverStatus::SUCCESS) << bounded.status_message;
    EXPECT_LE(bounded.joint_velocities[0] * solver.dt(), 1e-4 + 1e-12) << frame;
    // Orientation bounds far from the base change nothing; clearing restores the free solve.
    solver.set_base_orientation_bounds(-Eigen::Vector3d::Constant(0.5), Eigen::Vector3d::Constant(0.5));
    EXPECT_LT((solver.solve_velocity(q).joint_velocities - bounded.joint_velocities).norm(), 1e-9);
    solver.clear_base_bounds();
    EXPECT_LT((solver.solve_velocity(q).joint_velocities - free).norm(), 1e-9) << frame;
  }
  // A fixed-base robot has no base to bound: refused where they enter, nothing stored.
  const auto arm = make_arm();
  KinematicsSolver solver(arm);
  expect_throw_message<std::invalid_argument>(
      [&] { solver.set_base_position_bounds(Eigen::Vector3d::Constant(4.0), Eigen::Vector3d::Constant(5.0)); },
      "base position bounds need a floating-base model; this one has a fixed base");
  expect_throw_message<std::invalid_argument>(
      [&] { solver.set_base_orientation_bounds(-Eigen::Vector3d::Ones(), Eigen::Vector3d::Ones()); },
      "base orientation bounds need a floating-base model; this one has a fixed base");
  EXPECT_FALSE(solver.get_base_position_bounds());
  EXPECT_FALSE(solver.get_base_orientation_bounds());
}

// ---------------------------------------------------------------------------------------------
// Priority tolerance rows
// ---------------------------------------------------------------------------------------------

class PriorityToleranceRows : public ::testing::Test {
 protected:
  void SetUp() override {
    robot->update_kinematics(generic_configuration(*robot, 21));
    solver.enable_acceleration_limits(true);
    solver.set_acceleration_limits(Eigen::VectorXd::LinSpaced(nv, 1.0, 4.0));
  }
  std::vector<KinematicsSolver::PriorityToleranceRow> rows_of(
      const Eigen::VectorXd& e, const Eigen::MatrixXd& J, int block, double tolerance, double h,
      const std::optional<Eigen::MatrixXd>& projector = std::nullopt) {
    std::vector<KinematicsSolver::PriorityToleranceRow> rows;
    solver.priority_tolerance_rows(e, J, block, tolerance, h, projector, rows);
    return rows;
  }
  // Error (0, d1, d2, ...) on a Jacobian whose first three rows pick joints 0 to 2.
  static Eigen::MatrixXd picking_jacobian(int rows, int nv) {
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(rows, nv);
    for (int i = 0; i < rows; ++i) J(i, i) = 1.0;
    return J;
  }

  std::shared_ptr<RobotModel> robot = make_arm();
  KinematicsSolver solver{robot};
  const int nv = robot->nv();
};

// The row is minus the gradient of the error norm: row . dq is the rate at which the frame
// task's position error shrinks.
TEST_F(PriorityToleranceRows, RowIsTheRateOfErrorReduction) {
  const auto task = solver.add_frame_task("tool", "tool", TaskType::FRAME_POSE);
  const Eigen::VectorXd q = robot->get_current_configuration();
  task->update(*robot);
  task->setTargetPose(task->getCurrentPosition() + Eigen::Vector3d(0.03, -0.02, 0.01),
                      task->getCurrentOrientation());
  const auto rows = rows_of(task->getError(), task->getJacobian(), 0, 0.5, 0.01);
  ASSERT_EQ(rows.size(), 1u);
  const auto error_norm = [&](const Eigen::VectorXd& at) {
    robot->update_kinematics(at);
    task->update(*robot);
    return task->getError().head<3>().norm();
  };
  for (unsigned k = 0; k < 3; ++k) {
    const Eigen::VectorXd dq = random_vector(nv, 40 + k, 1.0);
    const double h = 1e-6;
    const double shrink = -(error_norm(q + h * dq) - error_norm(q - h * dq)) / (2.0 * h);
    EXPECT_NEAR(rows[0].row.dot(dq), shrink, 1e-6);
  }
}

TEST_F(PriorityToleranceRows, BoundTable) {
  const double ct = 1e-6;  // the solver's constraint tolerance
  const Eigen::MatrixXd J = picking_jacobian(3, nv);
  const Eigen::VectorXd acc = Eigen::VectorXd::LinSpaced(nv, 1.0, 4.0);
  struct Case {
    const char* name;
    Eigen::Vector3d e;
    double tolerance, h;
    double expected;
  };
  const double s = std::sqrt(0.5);
  const Case cases[] = {
      // Past the tolerance: the error has to come back within one step.
      {"past the tolerance", Eigen::Vector3d(0.1, 0, 0), 0.05, 0.1, (0.1 - 0.05 + ct) / 0.1},
      // Inside: growth limited by braking with the joints' reach along the row.
      {"inside", Eigen::Vector3d(0.02 * s, 0.02 * s, 0), 0.05, 0.1,
       -limit_braking_bound(0.05 - ct - 0.02, acc[0] * s + acc[1] * s, 0.1)},
      {"on the tolerance", Eigen::Vector3d(0, 0, 0.05), 0.05, 0.01, ct / 0.01},
  };
  for (const auto& c : cases) {
    const auto rows = rows_of(c.e, J, 0, c.tolerance, c.h);
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_NEAR(rows[0].bound, c.expected, 1e-12) << c.name;
    Eigen::VectorXd expected_row = Eigen::VectorXd::Zero(nv);
    expected_row.head<3>() = c.e.normalized();
    EXPECT_LT((rows[0].row - expected_row).norm(), 1e-15) << c.name;
  }
  // Braking at the bound stops before the tolerance.
  const auto inside = rows_of(Eigen::Vector3d(0.02, 0, 0), J, 0, 0.05, 0.1);
  double v = -inside[0].bound, travelled = 0.0;
  while (v > 0.0) {
    travelled += v * 0.1;
    v -= acc[0] * 0.1;
  }
  EXPECT_LE(travelled, 0.05 - 0.02 + 1e-12);
}

TEST_F(PriorityToleranceRows, NoRowTable) {
  const Eigen::MatrixXd J = picking_jacobian(6, nv);
  Eigen::VectorXd e = Eigen::VectorXd::Zero(6);
  e << 0.1, 0.0, 0.0, 0.0, 0.2, 0.0;
  struct Case {
    const char* name;
    Eigen::VectorXd e;
    int block;
    double tolerance, h;
  };
  const Case cases[] = {
      {"zero tolerance", e, 0, 0.0, 0.01},
      {"negative tolerance", e, 0, -0.1, 0.01},
      {"NaN tolerance", e, 3, kNaN, 0.01},
      {"infinite tolerance", e, 3, kInf, 0.01},
      {"zero time step", e, 0, 0.1, 0.0},
      {"NaN time step", e, 0, 0.1, kNaN},
      {"on target", Eigen::VectorXd::Zero(6), 0, 0.1, 0.01},
      {"within 1e-12 of the target", Eigen::VectorXd::Constant(6, 1e-13), 3, 0.1, 0.01},
      {"block past the error", e.head(5), 3, 0.1, 0.01},
      {"negative block", e, -1, 0.1, 0.01},
  };
  for (const auto& c : cases) EXPECT_TRUE(rows_of(c.e, J, c.block, c.tolerance, c.h).empty()) << c.name;
  EXPECT_TRUE(rows_of(e, Eigen::MatrixXd::Zero(6, nv + 1), 0, 0.1, 0.01).empty()) << "wrong width";

  // No joint that the row moves can accelerate.
  Eigen::VectorXd acc = Eigen::VectorXd::Ones(nv);
  acc.head<3>().setZero();
  solver.set_acceleration_limits(acc);
  EXPECT_TRUE(rows_of(e, J, 0, 0.1, 0.01).empty());
  solver.set_acceleration_limits(Eigen::VectorXd::Zero(nv));
  EXPECT_TRUE(rows_of(e, J, 3, 0.1, 0.01).empty());
}

TEST_F(PriorityToleranceRows, LockedColumnsAndProjection) {
  const Eigen::VectorXd entries = random_vector(3 * nv, 5, 1.0);
  const Eigen::MatrixXd J = Eigen::Map<const Eigen::MatrixXd>(entries.data(), 3, nv);
  const Eigen::Vector3d e(0.01, -0.02, 0.03);
  Access::one_solve_locked_indices(solver) = {1, 4, -2, nv + 3};
  auto rows = rows_of(e, J, 0, 0.1, 0.01);
  ASSERT_EQ(rows.size(), 1u);
  Eigen::VectorXd expected = J.transpose() * e.normalized();
  expected[1] = expected[4] = 0.0;
  EXPECT_LT((rows[0].row - expected).norm(), 1e-14);

  // Projection: onto the motions that keep joint 0 and joints 2 + 3 together still.
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(2, nv);
  A(0, 0) = 1.0;
  A(1, 2) = A(1, 3) = 1.0;
  const Eigen::MatrixXd P = Eigen::MatrixXd::Identity(nv, nv) -
                            A.transpose() * (A * A.transpose()).inverse() * A;
  rows = rows_of(e, J, 0, 0.1, 0.01, P);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_LT((rows[0].row - P.transpose() * expected).norm(), 1e-14);
  EXPECT_LT((A * rows[0].row).norm(), 1e-14);

  // Locked columns that carry the whole row leave nothing.
  Access::one_solve_locked_indices(solver) = {0, 1, 2};
  EXPECT_TRUE(rows_of(e, picking_jacobian(3, nv), 0, 0.1, 0.01).empty());

  std::vector<KinematicsSolver::PriorityToleranceRow> out;
  EXPECT_THROW(solver.priority_tolerance_rows(
                   e, J, 0, 0.1, 0.01, Eigen::MatrixXd(Eigen::MatrixXd::Identity(2, 2)), out),
               std::invalid_argument);
}

// The solve's walk over the specs: which tolerance each task gets, and which specs are skipped.
TEST_F(PriorityToleranceRows, SpecsBecomeOneBlock) {
  auto pose = solver.add_frame_task("pose", "tool", TaskType::FRAME_POSE);
  auto orientation = solver.add_frame_task("ori", "link4", TaskType::FRAME_ORIENTATION);
  auto position = solver.add_frame_task("pos", "link5", TaskType::FRAME_POSITION);
  pose->priority = 3;
  orientation->priority = 2;
  position->priority = 5;
  for (const auto& task : {pose, orientation, position}) {
    task->update(*robot);
    task->setTargetPose(task->getCurrentPosition() + Eigen::Vector3d(0.02, 0.0, 0.0),
                        rigid_body::exp3(Eigen::Vector3d(0.0, 0.0, 0.02)) *
                            task->getCurrentOrientation());
  }
  auto wide = std::make_shared<ScriptedTask>("wide", 9, Eigen::VectorXd::Ones(3),
                                             Eigen::MatrixXd::Ones(3, nv + 1));
  auto inactive = solver.add_frame_task("inactive", "tool", TaskType::FRAME_POSE);
  inactive->update(*robot);
  inactive->setTargetPosition(inactive->getCurrentPosition() + Eigen::Vector3d(0.1, 0, 0));
  inactive->priority = -4;
  inactive->active = false;

  auto& specs = Access::one_solve_priority_specs(solver);
  EXPECT_FALSE(solver.compute_priority_tolerance_constraint(std::nullopt));
  EXPECT_EQ(solver.priority_tolerance_min_priority(), std::numeric_limits<int>::max());
  // Tolerances: tight 1e-3 (past: bound > 0) or loose 1.0 (inside: bound < 0).
  specs = {{pose, 1e-3, 1.0, 0.01},  {orientation, 1.0, 1e-3, 0.01}, {position, 1e-3, 1.0, 0.01},
           {nullptr, 1e-3, 1e-3, 0.01}, {inactive, 1e-3, 1e-3, 0.01}, {wide, 1e-3, 1e-3, 0.01}};
  const auto rows = solver.compute_priority_tolerance_constraint(std::nullopt);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->C.rows(), 4);  // pose (position, orientation), orientation, position
  ASSERT_EQ(rows->C.cols(), nv);
  EXPECT_TRUE(rows->repairable.empty());
  EXPECT_EQ(rows->upper, Eigen::VectorXd::Constant(4, kFiniteBackendBound));
  EXPECT_GT(rows->lower[0], 0.0);
  EXPECT_LT(rows->lower[1], 0.0);
  EXPECT_GT(rows->lower[2], 0.0);  // the orientation task's tolerance is the orientation one
  EXPECT_GT(rows->lower[3], 0.0);
  std::vector<KinematicsSolver::PriorityToleranceRow> direct;
  solver.priority_tolerance_rows(orientation->getError(), orientation->getJacobian(), 0, 1e-3,
                                 0.01, std::nullopt, direct);
  EXPECT_EQ(rows->C.row(2), direct[0].row.transpose());
  EXPECT_EQ(solver.priority_tolerance_min_priority(), 2);

  // Projection and locks reach the block.
  Access::one_solve_locked_indices(solver) = {2};
  EXPECT_TRUE(solver.compute_priority_tolerance_constraint(std::nullopt)->C.col(2).isZero());

  // With a contact frame the rows move nothing the contact holds.
  solver.add_contact_frame("link3", ContactType::RIGID_CONTACT);
  const auto held = solver.compute_priority_tolerance_constraint(solver.compute_contact_projector());
  ASSERT_TRUE(held);
  const Eigen::MatrixXd Jc = robot->get_frame_jacobian("link3", ReferenceFrame::LOCAL_WORLD_ALIGNED);
  EXPECT_LT((Jc * held->C.transpose()).norm(), 1e-9);
  EXPECT_GT(held->C.norm(), 1e-3);

  // Without acceleration limits in force there is no block.
  solver.enable_acceleration_limits(false);
  EXPECT_FALSE(solver.compute_priority_tolerance_constraint(std::nullopt));
  solver.enable_acceleration_limits(true);
  Access::acceleration_limits(solver).resize(0);
  EXPECT_FALSE(solver.compute_priority_tolerance_constraint(std::nullopt));
}

}  // namespace
}  // namespace soravel::test
