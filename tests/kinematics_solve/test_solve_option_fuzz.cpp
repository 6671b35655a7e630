// Fuzz of every kinematics solve's own options and inputs with NaN, infinite, negative and huge
// values, on the bundled arm (fixed and floating base, with and without collision avoidance):
// no solve throws, none takes longer than 1 s, and none reports SUCCESS with a non-finite output.
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kinematics/solver_test_support.hpp"

namespace soravel::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMaxCallSeconds = 1.0;

// One object holds one robot, one solver and one random generator for its whole life. run() calls
// one_call(), which draws a start configuration, picks an entry point, draws its options and hands
// the solve to timed() for the checks. The solver is not rebuilt between calls, so whatever it
// keeps from one solve is there for the next, and a failure may depend on the calls before it. To
// replay one, use the same constructor arguments and run from the first call: an added, removed or
// reordered draw changes everything after it.
class OptionFuzzer {
 public:
  OptionFuzzer(bool floating, bool collision, std::uint64_t seed)
      : robot_(std::make_shared<RobotModel>(kArm, floating)), solver_(robot_), rng_(seed) {
    nq_ = robot_->nq();
    nv_ = robot_->nv();
    solver_.set_damping(1e-3);
    // targets() addresses these tasks by the names "tool" and "elbow", so a rename here must be
    // repeated there.
    tool_ = solver_.add_frame_task("tool", "tool", TaskType::FRAME_POSE);
    elbow_ = solver_.add_frame_task("elbow", "link4", TaskType::FRAME_POSITION);
    elbow_->setPriority(1);
    solver_.add_posture_task("posture", {});
    if (collision) {
      // Neighbouring links touch at every configuration: only pairs two links apart or more.
      const auto names = robot_->get_collision_pair_names();
      KinematicsSolver::CollisionPairNames far;
      for (const auto& pair : names) {
        // Cuts a geometry name at its last underscore to get its link: "link1_0" gives "link1" and
        // "base_link_0" gives "base_link". Cutting at the first underscore would turn the latter
        // into "base".
        const auto link = [](const std::string& g) { return g.substr(0, g.rfind('_')); };
        if (link(pair.first) == "link1" && link(pair.second) == "link6") far.push_back(pair);
        if (link(pair.first) == "base_link" && link(pair.second) == "tool_link") far.push_back(pair);
      }
      solver_.configure_collision_constraint(0.02, far, {}, true, 2);
    }
    // configuration() and pose() index these bounds with the index into q, so on a floating base
    // the joint entries must start at 7, as they do in q.
    const auto [lower, upper] = robot_->get_joint_limits();
    lower_ = lower;
    upper_ = upper;
  }

  void run(int calls) {
    // HasFailure() looks at the whole current test, so the loop ends after the first failing call
    // and the log shows that call's history alone.
    for (int k = 0; k < calls && !::testing::Test::HasFailure(); ++k) one_call();
  }

  // Both counters are raised in timed(): calls before the solve runs, so a throwing solve counts
  // too, and successes before the outputs are checked.
  int successes = 0;
  int calls = 0;

 private:
  // The distribution includes both ends, hence n - 1; n must be at least 1.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p; }
  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }

  // The default value most of the time, else an ordinary or a hostile one.
  double value(double usual, double scale = 1.0) {
    // Of all draws 60% give the usual value, 12% (0.4 * 0.3) a value within scale, and 28% an
    // entry of the table, so each of its ten entries comes up about 2.8% of the time.
    if (chance(0.6)) return usual;
    if (chance(0.3)) return uniform(-scale, scale);
    // The finite extremes matter as much as NaN: 1e300 squared overflows to infinity and 1e-300
    // squared underflows to zero, so a check of the input alone does not keep the arithmetic
    // finite.
    static const double hostile[] = {kNaN, kInf, -kInf, -1.0, -1e9, 1e9, 1e300, -1e300, 0.0, 1e-300};
    return hostile[below(static_cast<int>(std::size(hostile)))];
  }
  int count(int usual) {
    if (chance(0.6)) return usual;
    // Each entry comes up 5% of the time (0.4 / 8). The huge counts test the time limit, since a
    // solve that ran them in full would exceed it; 3 and 50 are ordinary counts that differ from
    // the usual one.
    static const int hostile[] = {0, -1, -1000, 1000000000, std::numeric_limits<int>::max(),
                                  std::numeric_limits<int>::min(), 3, 50};
    return hostile[below(static_cast<int>(std::size(hostile)))];
  }
  std::vector<int> indices() {
    if (chance(0.7)) return {};
    std::vector<int> out(static_cast<std::size_t>(1 + below(3)));
    // An entry is a valid velocity index 80% of the time, -1 10% and just past the end (nv_ to nv_
    // + 2) 10%. Entries are drawn independently, so duplicates occur.
    for (int& i : out) i = chance(0.8) ? below(nv_) : (chance(0.5) ? -1 : nv_ + below(3));
    return out;
  }
  Eigen::VectorXd vector(Eigen::Index n, double usual, double scale) {
    Eigen::VectorXd v(n);
    // Each entry is drawn on its own, so long vectors are rarely ordinary throughout: with seven
    // entries, about 90% (1 - 0.72^7) hold at least one value from the hostile table.
    for (Eigen::Index i = 0; i < n; ++i) v[i] = value(usual, scale);
    return v;
  }

  Eigen::VectorXd configuration() {
    Eigen::VectorXd q = robot_->neutral_configuration();
    // A floating base takes the first seven entries of q, three for position and four for the
    // quaternion. Joint limits are applied from index 7 on, and the base position stays neutral.
    const int first = robot_->is_floating_base ? 7 : 0;
    for (int i = first; i < nq_; ++i) q[i] = uniform(lower_[i], upper_[i]);
    if (first > 0) {
      Eigen::Vector4d c;
      for (int i = 0; i < 4; ++i) c[i] = uniform(-1.0, 1.0);
      q.segment<4>(3) = c.normalized();
    }
    // The damage is done last, on an otherwise valid q, and the three draws are independent, so
    // they can combine. About 86% of fixed-base and 81% of floating-base configurations stay
    // intact.
    if (chance(0.1)) q[below(nq_)] = chance(0.5) ? kNaN : 1e300;
    if (chance(0.05) && first > 0) q.segment<4>(3).setZero();
    if (chance(0.05)) q.conservativeResize(nq_ + 1);
    return q;
  }
  // A reachable pose most of the time, else a far, non-finite or non-rotation one.
  Eigen::Matrix4d pose() {
    Eigen::VectorXd q = robot_->neutral_configuration();
    for (int i = robot_->is_floating_base ? 7 : 0; i < nq_; ++i) q[i] = uniform(lower_[i], upper_[i]);
    // This moves robot_, the same model the solver was given, to the target's configuration. The
    // solves that take a pose therefore start with the model away from their q.
    robot_->update_kinematics(q);
    Eigen::Matrix4d T = robot_->get_frame_pose("tool").toHomogeneousMatrix();
    // Cases 0 to 3 spoil the pose and the other six values leave it alone, so 60% of poses are
    // reachable as drawn.
    switch (below(10)) {
      case 0: T.topRightCorner<3, 1>() *= 100.0; break;
      case 1: T(below(3), below(4)) = kNaN; break;
      case 2: T.topLeftCorner<3, 3>() *= chance(0.5) ? 0.0 : 1000.0; break;
      // Flipping one column keeps the columns orthonormal but turns the determinant from 1 to -1:
      // a reflection, which a check of lengths and angles alone would accept.
      case 3: T.topLeftCorner<3, 3>().col(2) *= -1.0; break;
      default: break;
    }
    return T;
  }

  // Fields are drawn independently, so hostile values usually arrive several at a time: only about
  // 5% (0.72^9) of option sets have all nine value() fields free of the hostile table.
  PositionIKOptions ik_options() {
    PositionIKOptions o;
    o.position_tolerance = value(1e-3, 0.1);
    o.orientation_tolerance = value(1e-3, 0.1);
    o.max_iterations = count(100);
    o.dt = value(chance(0.5) ? 0.1 : 0.01, 1.0);
    o.stagnation_tolerance = value(1e-6, 1e-3);
    o.stagnation_iterations = count(5);
    o.classify_stagnation_as_no_progress = chance(0.5);
    o.limit_change_from_seed = chance(0.2);
    // One bias in ten is an entry short, to test the size check as well as the values.
    if (chance(0.2)) o.nullspace_bias = vector(chance(0.9) ? nq_ : nq_ - 1, 0.0, 1.0);
    o.nullspace_gain = value(0.1, 2.0);
    o.nullspace_active_joints = indices();
    o.max_linear_step = value(0.3, 1.0);
    o.max_angular_step = value(0.3, 1.0);
    o.position_gain = value(1.0, 3.0);
    o.orientation_gain = value(1.0, 3.0);
    o.primary_solve_mode = static_cast<TaskSolveMode>(below(3));
    o.primary_allow_min_error_fallback = chance(0.3);
    o.excluded_joint_indices = indices();
    o.stall_recovery = chance(0.2);
    o.elastic_band = chance(0.1);
    o.random_restarts = chance(0.8) ? 0 : count(3);
    o.random_restart_after = count(0);
    o.random_restart_seed = static_cast<std::uint32_t>(below(1000));
    return o;
  }

  PositionStepOptions step_options() {
    PositionStepOptions o;
    o.position_gain = value(1.0, 20.0);
    o.orientation_gain = value(1.0, 20.0);
    o.max_steps = count(1);
    o.dt = value(-1.0, 0.05);
    if (chance(0.2)) o.current_joint_velocity = vector(chance(0.9) ? nv_ : nv_ + 1, 0.0, 0.5);
    o.max_linear_speed = value(0.0, 1.0);
    o.max_angular_speed = value(0.0, 1.0);
    o.max_configuration_step_norm = value(0.0, 1.0);
    o.continuity_command_revision = chance(0.8) ? -1 : below(5);
    o.excluded_joint_indices = indices();
    o.locked_joint_indices = indices();
    o.integration_zero_velocity_indices = indices();
    o.stall_recovery = chance(0.2);
    o.elastic_band = chance(0.1);
    o.limit_change_from_seed = chance(0.2);
    o.no_progress_max_steps = count(0);
    o.no_progress_error_tolerance = value(1e-8, 1e-3);
    o.no_progress_dq_norm_tolerance = value(1e-8, 1e-3);
    o.adaptive_dt = chance(0.3);
    o.adaptive_dt_max_scale = value(5.0, 10.0);
    o.adaptive_dt_reference_distance = value(0.05, 0.1);
    o.primary_solve_mode = static_cast<TaskSolveMode>(below(3));
    o.primary_allow_min_error_fallback = chance(0.3);
    o.preferred_locked_joint_indices = chance(0.8) ? std::vector<int>{} : indices();
    o.preferred_lock_tracking_tolerance = value(0.035, 0.1);
    o.preferred_lock_orientation_tolerance = value(0.25, 1.0);
    o.preferred_lock_max_step_norm = value(0.35, 1.0);
    o.preferred_lock_min_error_reduction_ratio = value(0.02, 0.1);
    return o;
  }

  std::vector<TaskTarget> targets() {
    std::vector<TaskTarget> out;
    out.emplace_back("tool", pose(), value(1.0, 10.0), value(1.0, 10.0));
    if (chance(0.5)) {
      // The elbow gets its own pose() draw, which is a pose of the tool frame from another random
      // configuration, so the two targets need not be reachable together.
      TaskTarget elbow("elbow", pose(), value(1.0, 10.0), value(1.0, 10.0));
      // No task of this name is added in the constructor, so the solve has to answer an unknown
      // name without throwing.
      if (chance(0.3)) elbow.task_name = "no_such_task";
      out.push_back(elbow);
    }
    if (chance(0.3)) {
      out.front().priority_position_tolerance = value(-1.0, 0.1);
      out.front().priority_orientation_tolerance = value(-1.0, 0.1);
    }
    return out;
  }

  // Runs one solve, timed; the output fields that must be finite under SUCCESS.
  template <typename Result>
  void timed(const std::string& what, const std::function<Result()>& solve,
             const std::function<std::vector<Eigen::MatrixXd>(const Result&)>& outputs) {
    ++calls;
    // The clock covers the solve and the random draws made inside its lambda; the options and
    // poses are drawn beforehand. A steady clock keeps changes of the system time out of the
    // result.
    const auto start = std::chrono::steady_clock::now();
    Result result;
    try {
      result = solve();
    } catch (const std::exception& e) {
      ADD_FAILURE() << what << " threw: " << e.what() << "\n" << history_.str();
      return;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(seconds, kMaxCallSeconds) << what << " took " << seconds << " s\n" << history_.str();
    // A refusal may carry non-finite outputs; only SUCCESS promises usable numbers.
    if (result.status != SolverStatus::SUCCESS) return;
    ++successes;
    for (const Eigen::MatrixXd& out : outputs(result))
      EXPECT_TRUE(out.allFinite()) << what << ": SUCCESS with a non-finite output\n"
                                    << history_.str() << "\n" << result.status_message;
  }

  void one_call() {
    // Cleared for each call and filled before the solve starts, so the text is complete even when
    // the solve throws.
    history_.str("");
    const Eigen::VectorXd q = configuration();
    history_ << "q size " << q.size() << (q.allFinite() ? "" : " non-finite") << "; ";
    using PR = PositionIKResult;
    using VR = VelocitySolverResult;
    const auto position_outputs = [](const PR& r) {
      // MatrixXd serves as the common type for vectors, the pose matrix and the two scalar errors,
      // which are packed into a Vector2d so that the same finite check covers them.
      return std::vector<Eigen::MatrixXd>{r.q_solution, r.achieved_pose,
                                          Eigen::Vector2d(r.position_error, r.orientation_error),
                                          r.joint_velocities};
    };
    const auto velocity_outputs = [](const VR& r) {
      return std::vector<Eigen::MatrixXd>{r.joint_velocities};
    };
    switch (below(6)) {
      case 0: {
        history_ << "solve_velocity";
        timed<VR>("solve_velocity", [&] { return solver_.solve_velocity(q, chance(0.9), chance(0.1)); },
                  velocity_outputs);
        break;
      }
      case 1: {
        const Eigen::VectorXd dq = vector(chance(0.9) ? nv_ : nv_ - 1, 0.0, 2.0);
        history_ << "solve_velocity_with_state";
        timed<VR>("solve_velocity_with_state",
                  [&] { return solver_.solve_velocity_with_state(q, dq, chance(0.9), chance(0.1)); },
                  velocity_outputs);
        break;
      }
      case 2: {
        const PositionIKOptions o = ik_options();
        const Eigen::Matrix4d T = pose();
        history_ << "solve_position max_iterations " << o.max_iterations << " dt " << o.dt;
        timed<PR>("solve_position", [&] { return solver_.solve_position(q, T, chance(0.95) ? "tool" : "nope", o); },
                  position_outputs);
        break;
      }
      case 3: {
        const PositionIKOptions o = ik_options();
        Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
        // Only the translation is fuzzed here; the rotation stays the identity.
        T.topRightCorner<3, 1>() = vector(3, 0.0, 0.2);
        history_ << "solve_position_in_tcp max_iterations " << o.max_iterations;
        timed<PR>("solve_position_in_tcp", [&] { return solver_.solve_position_in_tcp(q, T, "tool", o); },
                  position_outputs);
        break;
      }
      case 4: {
        const PositionStepOptions o = step_options();
        const Eigen::Matrix4d T = pose();
        history_ << "solve_position_step max_steps " << o.max_steps << " dt " << o.dt << " gains "
                 << o.position_gain << " " << o.orientation_gain;
        timed<PR>("solve_position_step", [&] { return solver_.solve_position_step(q, T, "tool", o); },
                  position_outputs);
        break;
      }
      default: {
        const PositionStepOptions o = step_options();
        const std::vector<TaskTarget> t = targets();
        history_ << "multi-target solve_position_step max_steps " << o.max_steps << " dt " << o.dt
                 << " gains " << t.front().position_gain << " " << t.front().orientation_gain;
        timed<PR>("multi-target solve_position_step", [&] { return solver_.solve_position_step(q, t, o); },
                  position_outputs);
        break;
      }
    }
  }

  // Members are initialised in declaration order and solver_ is built from robot_, so robot_ must
  // stay declared first.
  std::shared_ptr<RobotModel> robot_;
  KinematicsSolver solver_;
  std::mt19937_64 rng_;
  int nq_ = 0, nv_ = 0;
  Eigen::VectorXd lower_, upper_;
  std::shared_ptr<FrameTask> tool_, elbow_;
  std::ostringstream history_;
};

TEST(SolveOptionFuzz, NoThrowNoLongCallNoNonFiniteSuccess) {
  int calls = 0, successes = 0;
  for (const bool floating : {false, true}) {
    for (const bool collision : {false, true}) {
      // Without a failure this makes 2 * 2 * 6 fuzzers of 100 calls, 2400 in all, of which more
      // than 240 must succeed.
      for (std::uint64_t seed = 1; seed <= 6 && !HasFailure(); ++seed) {
        SCOPED_TRACE(std::string(floating ? "floating" : "fixed") + (collision ? ", collision" : "") +
                     ", seed " + std::to_string(seed));
        // The offsets keep the seeds of the four setups apart: 1 to 6, 101 to 106, 1001 to 1006
        // and 1101 to 1106.
        OptionFuzzer fuzzer(floating, collision, seed + (floating ? 100 : 0) + (collision ? 1000 : 0));
        fuzzer.run(100);
        calls += fuzzer.calls;
        successes += fuzzer.successes;
      }
    }
  }
  // The run must reach real answers, not only refusals.
  EXPECT_GT(successes, calls / 10);
}

}  // namespace
}  // namespace soravel::test
