// The iterative position IK steps by its own dt, which need not be the solver's period: every
// bounded row family must hold its bound at that step. The final configuration is checked
// against each bound with forward kinematics, not against the rows.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kinematics/solver_test_support.hpp"
#include "position_ik/arm_configuration.hpp"
#include "soravel/position_ik.hpp"

namespace soravel::test {
namespace {

const char* const kTool = "tool";

Eigen::Vector3d rotation_vector(const Eigen::Matrix3d& R) {
  const Eigen::AngleAxisd aa(R);
  return aa.angle() * aa.axis();
}

// First-order rows bound a step up to its curvature.
constexpr double kPositionSlack = 1e-3;
constexpr double kRotationSlack = 2e-3;

class SolvePositionPassStep : public ::testing::Test {
 public:
  std::shared_ptr<RobotModel> robot = make_arm();
  KinematicsSolver solver{robot};
  Eigen::VectorXd seed = arm_configuration(0.1, 0.4, -0.2, 1.0, 0.3, 0.6, -0.1);
  Eigen::VectorXd goal_q = arm_configuration(0.3, 0.6, -0.1, 1.2, 0.1, 0.4, 0.2);

  SE3 pose_of(const Eigen::VectorXd& q, const std::string& frame) {
    robot->update_configuration(q);
    return robot->get_frame_pose(frame);
  }
  PositionIKOptions options_with(double dt) {
    PositionIKOptions options;
    // Loose enough that a near target counts as reached when a bound gives way.
    options.position_tolerance = 1e-3;
    options.orientation_tolerance = 1e-2;
    options.dt = dt;
    options.max_iterations = 200;
    return options;
  }
};

// How far a configuration lies outside a bound (<= 0 inside), from forward kinematics.
using Excess = std::function<double(const Eigen::VectorXd&)>;

struct BoundCase {
  const char* label;
  double solver_dt;
  double pass_dt;
  // Configures the bound on the solver or the options and returns its excess measure.
  std::function<Excess(SolvePositionPassStep&, KinematicsSolver&, PositionIKOptions&)> bind;
  bool in_tool_frame = false;
  // A target just beyond the bound (1.4 cm, 0.03 rad from the seed) instead of a far one.
  bool near_target = false;
};

TEST_F(SolvePositionPassStep, EveryBoundHoldsAtThePassStep) {
  const double eps = 0.01;
  const double eps_rot = 0.02;
  const auto tight_point_within = [](double eps) {
    return [eps](SolvePositionPassStep& f, KinematicsSolver& s, PositionIKOptions&) -> Excess {
      const Eigen::Vector3d p0 = f.pose_of(f.seed, kTool).translation();
      s.add_tight_point_constraint(kTool, p0, eps, Eigen::Vector3d::Ones());
      // Steps near a small box are small: their curvature is far below the full slack.
      const double slack = std::min(kPositionSlack, 0.1 * eps);
      return [&f, p0, eps, slack](const Eigen::VectorXd& q) {
        return (f.pose_of(q, kTool).translation() - p0).cwiseAbs().maxCoeff() - eps - slack;
      };
    };
  };
  const auto tight_point = tight_point_within(eps);
  const auto tight_pose_within = [](Eigen::VectorXd mask, double eps, double eps_rot) {
    return [eps, eps_rot, mask](SolvePositionPassStep& f, KinematicsSolver& s,
                                PositionIKOptions&) -> Excess {
      const SE3 T0 = f.pose_of(f.seed, kTool);
      s.add_tight_frame_pose_constraint(kTool, T0.toHomogeneousMatrix(), eps, eps_rot, mask);
      const double slack = std::min(kPositionSlack, 0.1 * eps);
      const double slack_rot = std::min(kRotationSlack, 0.1 * eps_rot);
      return [&f, T0, eps, eps_rot, mask, slack, slack_rot](const Eigen::VectorXd& q) {
        const SE3 T = f.pose_of(q, kTool);
        const Eigen::Vector3d dp = T.translation() - T0.translation();
        const Eigen::Vector3d dr =
            rotation_vector(Eigen::Matrix3d(T0.rotation()).transpose() * T.rotation());
        double worst = -1.0;
        for (int j = 0; j < 3; ++j) {
          if (mask[j] > 0.5) worst = std::max(worst, std::abs(dp[j]) - eps - slack);
          if (mask[j + 3] > 0.5) worst = std::max(worst, std::abs(dr[j]) - eps_rot - slack_rot);
        }
        return worst;
      };
    };
  };
  const auto tight_pose = [&](Eigen::VectorXd mask) { return tight_pose_within(mask, eps, eps_rot); };
  const auto relative = [](SolvePositionPassStep& f, KinematicsSolver& s,
                           PositionIKOptions&) -> Excess {
    const auto rel = [&f](const Eigen::VectorXd& q) {
      return Eigen::Vector3d((f.pose_of(q, "link2").inverse() * f.pose_of(q, kTool)).translation());
    };
    const Eigen::Vector3d start = rel(f.seed);
    Eigen::VectorXd lower = Eigen::VectorXd::Constant(6, -1e9);
    Eigen::VectorXd upper = Eigen::VectorXd::Constant(6, 1e9);
    lower.head<3>() = start.array() - 0.02;
    upper.head<3>() = start.array() + 0.02;
    Eigen::VectorXd mask = Eigen::VectorXd::Zero(6);
    mask.head<3>().setOnes();
    s.configure_relative_pose_constraint("link2", kTool, lower, upper, mask);
    return [rel, start](const Eigen::VectorXd& q) {
      return (rel(q) - start).cwiseAbs().maxCoeff() - 0.02 - kPositionSlack;
    };
  };
  const auto torso = [eps](SolvePositionPassStep& f, KinematicsSolver&,
                           PositionIKOptions& o) -> Excess {
    TorsoPoseConstraintOptions& t = o.torso_constraint;
    t.enabled = true;
    t.frame_name = "link4";
    t.orientation_mask = Eigen::Vector3d::Zero();
    t.pose_lower_bounds = Eigen::VectorXd::Constant(6, -eps);
    t.pose_upper_bounds = Eigen::VectorXd::Constant(6, eps);
    t.pose_axis_mask << 1, 1, 1, 0, 0, 0;
    const Eigen::Vector3d p0 = f.pose_of(f.seed, "link4").translation();
    return [&f, p0, eps](const Eigen::VectorXd& q) {
      return (f.pose_of(q, "link4").translation() - p0).cwiseAbs().maxCoeff() - eps - kPositionSlack;
    };
  };
  Eigen::VectorXd all = Eigen::VectorXd::Ones(6);
  Eigen::VectorXd rotation_only = Eigen::VectorXd::Zero(6);
  rotation_only.tail<3>().setOnes();
  Eigen::VectorXd position_only = Eigen::VectorXd::Zero(6);
  position_only.head<3>().setOnes();

  const std::vector<BoundCase> cases = {
      {"tight point, pass step 10x the period", 0.01, 0.1, tight_point},
      {"tight point, pass step 50x the period", 0.002, 0.1, tight_point},
      {"tight point, equal steps", 0.1, 0.1, tight_point},
      {"tight point, pass step shorter than the period", 0.1, 0.02, tight_point},
      {"tight point, target in the tool frame", 0.01, 0.1, tight_point, true},
      {"tight pose, all axes", 0.01, 0.1, tight_pose(all)},
      {"tight pose, position axes", 0.01, 0.1, tight_pose(position_only)},
      {"tight pose, rotation axes", 0.01, 0.1, tight_pose(rotation_only)},
      {"tight pose, rotation axes, target in the tool frame", 0.005, 0.1, tight_pose(rotation_only),
       true},
      {"tight point, near target", 0.01, 0.1, tight_point, false, true},
      {"tight point within 1.5 mm, equal steps", 0.1, 0.1, tight_point_within(0.0015), false, true},
      {"tight point within 1.5 mm, long steps", 0.01, 0.1, tight_point_within(0.0015), false, true},
      {"tight point within 0.2 mm", 0.01, 0.01, tight_point_within(0.0002), false, true},
      {"tight point, near target in the tool frame", 0.01, 0.1, tight_point, true, true},
      {"tight pose, all axes, near target", 0.01, 0.1, tight_pose(all), false, true},
      {"tight pose, rotation axes, near target", 0.01, 0.1, tight_pose(rotation_only), false, true},
      {"tight pose within 2 mrad, equal steps", 0.1, 0.1,
       tight_pose_within(rotation_only, eps, 0.002), false, true},
      {"tight pose within 0.2 mm and 0.5 mrad", 0.01, 0.01, tight_pose_within(all, 2e-4, 5e-4),
       false, true},
      {"relative pose, pass step 10x the period", 0.01, 0.1, relative},
      {"relative pose, pass step shorter than the period", 0.1, 0.02, relative},
      {"torso bounds, pass step 10x the period", 0.01, 0.1, torso},
  };
  const Eigen::Matrix4d at_seed = pose_of(seed, kTool).toHomogeneousMatrix();
  const Eigen::Matrix4d far = pose_of(goal_q, kTool).toHomogeneousMatrix();
  Eigen::Matrix4d near = at_seed;
  near.topRightCorner<3, 1>() += Eigen::Vector3d(0.0, 0.014, 0.0);
  near.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(0.03, Eigen::Vector3d::UnitZ()).toRotationMatrix() * at_seed.topLeftCorner<3, 3>();
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Eigen::Matrix4d& target = c.near_target ? near : far;
    const Eigen::Matrix4d relative_target = at_seed.inverse() * target;
    KinematicsSolver s(robot);
    s.dt(c.solver_dt);
    PositionIKOptions options = options_with(c.pass_dt);
    // The bound must be what holds the tool back: unbounded, the same solve leaves it.
    const Excess excess = c.bind(*this, s, options);
    {
      KinematicsSolver free(robot);
      free.dt(c.solver_dt);
      PositionIKOptions unbounded = options_with(c.pass_dt);
      const PositionIKResult r = free.solve_position(seed, target, kTool, unbounded);
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
      ASSERT_GT(excess(r.q_solution), 0.0);
    }
    const PositionIKResult r = c.in_tool_frame
                                   ? s.solve_position_in_tcp(seed, relative_target, kTool, options)
                                   : s.solve_position(seed, target, kTool, options);
    ASSERT_EQ(r.q_solution.size(), robot->nq()) << r.status_message;
    EXPECT_GT(r.iterations_used, 0);
    EXPECT_LE(excess(r.q_solution), 0.0) << "status " << static_cast<int>(r.status) << ": "
                                         << r.status_message;
    // The target lies outside the bound, so the solve cannot report it reached.
    EXPECT_NE(r.status, SolverStatus::SUCCESS) << r.status_message;
  }
}

// Caller linear velocity rows bound the rate dq itself: one pass moves q by at most the bound
// times the pass's step, whatever the solver's period.
TEST_F(SolvePositionPassStep, LinearVelocityRowsBoundTheRateOfEveryPass) {
  const double bound = 0.05;  // rad/s on joints 0 and 1
  for (const auto& [solver_dt, pass_dt] : std::vector<std::pair<double, double>>{
           {0.01, 0.1}, {0.1, 0.01}, {0.02, 0.02}}) {
    SCOPED_TRACE(testing::Message() << "solver dt " << solver_dt << ", pass dt " << pass_dt);
    KinematicsSolver s(robot);
    s.dt(solver_dt);
    Eigen::MatrixXd C = Eigen::MatrixXd::Zero(2, robot->nv());
    C(0, 0) = 1.0;
    C(1, 1) = 1.0;
    s.set_linear_velocity_constraints(C, Eigen::Vector2d::Constant(-bound),
                                      Eigen::Vector2d::Constant(bound));
    PositionIKOptions options = options_with(pass_dt);
    options.max_iterations = 1;
    const PositionIKResult r =
        s.solve_position(seed, pose_of(goal_q, kTool).toHomogeneousMatrix(), kTool, options);
    ASSERT_EQ(r.q_solution.size(), robot->nq()) << r.status_message;
    ASSERT_EQ(r.iterations_used, 1);
    const Eigen::VectorXd rate = (r.q_solution - seed) / pass_dt;
    EXPECT_LE(std::abs(rate[0]), bound + 1e-9);
    EXPECT_LE(std::abs(rate[1]), bound + 1e-9);
    // The bound holds the joints back: they move at its rate, not more slowly.
    EXPECT_GT(std::max(std::abs(rate[0]), std::abs(rate[1])), 0.5 * bound);
  }
}

// The same row builder serves the velocity solve at the solver's period: a box narrower than two
// headroom steps (0.2 mm against 0.25 mm per 10 ms cycle) still holds its frame, cycle by cycle.
TEST_F(SolvePositionPassStep, NarrowTightBoxHoldsInTheVelocitySolve) {
  const double eps = 2e-4;
  KinematicsSolver s(robot);
  s.dt(0.01);
  const Eigen::Vector3d p0 = pose_of(seed, kTool).translation();
  s.add_tight_point_constraint(kTool, p0, eps, Eigen::Vector3d::Ones());
  auto tool = s.add_frame_task("reach", kTool, TaskType::FRAME_POSITION);
  tool->setTargetPosition(p0 + Eigen::Vector3d(0.0, 0.01, 0.0));
  tool->setWeight(10.0);  // asks 0.1 m/s: more than the box lets through near its edge
  Eigen::VectorXd q = seed;
  double worst = 0.0;
  for (int cycle = 0; cycle < 50; ++cycle) {
    const VelocitySolverResult r = s.solve_velocity(q);
    ASSERT_EQ(r.joint_velocities.size(), robot->nv()) << r.status_message;
    q = robot->integrate(q, r.joint_velocities, s.dt());
    worst = std::max(worst, (pose_of(q, kTool).translation() - p0).cwiseAbs().maxCoeff());
  }
  EXPECT_LE(worst, eps + 1e-6);
  EXPECT_GT(worst, 0.5 * eps);  // the task pushes the tool to the edge of its box
}

}  // namespace
}  // namespace soravel::test
