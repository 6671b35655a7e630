// Randomized robustness run of the velocity solve: random sequences of public calls with hostile
// values on the bundled arm, fixed and floating. Setters may refuse with std::invalid_argument or
// std::runtime_error; solves must not throw, and every answer must be usable.
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kinematics/solver_test_support.hpp"

namespace soravel::test {
namespace {

// Drives a KinematicsSolver with seeded random calls and checks what each solve returns, then pins
// down particular failure cases with fixed numbers. Fuzzer owns the generator, the solver and a
// current configuration; run makes a few setter calls through call, then one solve, whose result
// goes through check and may move the configuration on. Settings pile up within one Fuzzer, so an
// answer depends on the whole sequence, which is kept as text for the failure message. The fixture
// tests below instead script a single task on joint 0, so the expected velocity can be worked out
// by hand. The last two tests loop over seeds and also demand a minimum share of successful
// solves.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One instance is one seed's run. All randomness comes from rng_, so adding, removing or
// reordering a draw changes everything that follows for that seed.
class Fuzzer {
 public:
  // The initialisers read robot_, not the moved-from parameter robot. This works because robot_ is
  // declared before nq_ and nv_, and members are initialised in declaration order.
  Fuzzer(std::shared_ptr<RobotModel> robot, std::uint64_t seed)
      : robot_(std::move(robot)), rng_(seed), nq_(robot_->nq()), nv_(robot_->nv()) {
    history_ << "seed " << seed << ": ";
    solver_ = std::make_unique<KinematicsSolver>(robot_);
    q_ = robot_->neutral_configuration();
    frames_ = robot_->get_frame_names();
    joints_ = robot_->get_joint_names();
  }

  // Runs steps random calls, solving after most of them; failures name the step and its history.
  void run(int steps) {
    // The loop stops at the first recorded failure, so the printed history ends at the step that
    // broke and later steps do not bury it.
    for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
      const int calls = 1 + below(3);
      for (int c = 0; c < calls; ++c) call();
      solve();
    }
  }

 private:
  // Draws from 0 to n - 1, so n must be at least 1; callers indexing a list have to rule out an
  // empty one first.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p; }
  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }

  // Mostly ordinary values, sometimes hostile ones.
  double value(double scale = 1.0) {
    // About 85 in 100 values are ordinary, within plus or minus scale. The rest ignore scale, so
    // even a call asking for small numbers can receive 1e300 or NaN.
    if (!chance(0.15)) return uniform(-scale, scale);
    static const double hostile[] = {kNaN, kInf, -kInf, 1e300, -1e300, 0.0, -0.0, 1e-300, 1e12, -1e12};
    return hostile[below(static_cast<int>(std::size(hostile)))];
  }
  // Each entry is drawn separately, so one vector can mix ordinary and hostile entries. The chance
  // of a fully ordinary vector falls with length: about 0.61 for three entries, 0.32 for seven.
  Eigen::VectorXd vector(Eigen::Index n, double scale = 1.0) {
    Eigen::VectorXd v(n);
    for (Eigen::Index i = 0; i < n; ++i) v[i] = value(scale);
    return v;
  }
  // Usually the right size, sometimes one off or empty.
  Eigen::Index size_near(Eigen::Index n) {
    // Seven draws in ten keep n. The n > 0 test stops a zero size from becoming -1; that draw
    // falls through and returns n.
    const int r = below(10);
    if (r == 0) return 0;
    if (r == 1) return n + 1;
    if (r == 2 && n > 0) return n - 1;
    return n;
  }
  Eigen::Matrix3d rotation() {
    // One time in ten the matrix has the same value in all nine places, which is not a rotation
    // and may be NaN or infinite. Otherwise a normalised random quaternion gives a proper one.
    if (chance(0.1)) return Eigen::Matrix3d::Constant(value());
    Eigen::Vector4d c;
    for (int i = 0; i < 4; ++i) c[i] = uniform(-1.0, 1.0);
    return Eigen::Quaterniond(c).normalized().toRotationMatrix();
  }
  Eigen::Matrix4d pose() {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = rotation();
    T.topRightCorner<3, 1>() = vector(3);
    return T;
  }
  // A configuration inside the joint limits (the model's own sampler is not seeded by us).
  Eigen::VectorXd configuration() {
    // The limits are indexed by configuration entry, like q. The uniform draw needs finite limits
    // with lower not above upper for every joint entry.
    const auto [lower, upper] = robot_->get_joint_limits();
    Eigen::VectorXd q = robot_->neutral_configuration();
    // With a floating base, entries 0 to 2 are the base position and 3 to 6 its quaternion, so
    // joints start at 7. The base is drawn separately below because its quaternion must have unit
    // length.
    const int first = robot_->is_floating_base ? 7 : 0;
    for (int i = first; i < nq_; ++i) q[i] = uniform(lower[i], upper[i]);
    if (first > 0) {
      for (int i = 0; i < 3; ++i) q[i] = uniform(-2.0, 2.0);
      Eigen::Vector4d c;
      for (int i = 0; i < 4; ++i) c[i] = uniform(-1.0, 1.0);
      q.segment<4>(3) = c.normalized();
    }
    return q;
  }
  std::string frame() { return chance(0.05) ? std::string("no_such_frame") : frames_[below(frames_.size())]; }
  // Ranges from -2 to nv_ + 1, two invalid indices on either side. With nv_ = 7 that is -2 to 8,
  // where 0 to 6 are valid.
  int index() { return below(nv_ + 4) - 2; }
  // Gives zero to three indices, which may repeat or lie out of range.
  std::vector<int> indices() {
    std::vector<int> out(static_cast<std::size_t>(below(4)));
    for (int& i : out) i = index();
    return out;
  }
  // Only twelve names exist, so adds often collide with a name already used and remove_task often
  // hits a real task.
  std::string new_name() { return "t" + std::to_string(below(12)); }
  std::shared_ptr<Task> some_task() {
    // The empty check must come before the draw, since below(0) has no valid range. Callers have
    // to handle the null result.
    const auto& tasks = solver_->tasks();
    return tasks.empty() ? nullptr : tasks[static_cast<std::size_t>(below(tasks.size()))];
  }

  template <typename F>
  void guarded(const char* what, F&& f) {
    // The name is logged before the call runs, so a call that fails is the last entry in the
    // printed history.
    history_ << what << "; ";
    // The two permitted types are caught first and dropped as refusals; the std::exception handler
    // then sees only other types. A std::out_of_range or std::bad_alloc, for instance, is reported
    // as a failure.
    try {
      f();
    } catch (const std::invalid_argument&) {
    } catch (const std::runtime_error&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << what << " threw " << typeid(e).name() << ": " << e.what() << "\n"
                    << history_.str();
    }
  }

  // Makes one random call. Arguments are drawn inside the lambdas, and C++ leaves the order of
  // evaluating function arguments open, so a seed may give another sequence under a different
  // compiler.
  void call() {
    KinematicsSolver& s = *solver_;
    // Draws 0 to 25, but the cases end at 23; 24 and 25 reach the default and change nothing. A
    // new case should take the next number, and the range must grow if none is left.
    switch (below(26)) {
      case 0:
        guarded("add_frame_task", [&] {
          static const TaskType types[] = {TaskType::FRAME_POSE, TaskType::FRAME_POSITION,
                                           TaskType::FRAME_ORIENTATION};
          auto task = s.add_frame_task(new_name(), frame(), types[below(3)]);
          // The target is set after the add has returned, so if it is refused the task can stay in
          // the solver without this target. The following solve has to cope with that.
          task->setTargetPose(vector(3), rotation());
        });
        break;
      case 1:
        guarded("add_posture_task", [&] {
          auto task = s.add_posture_task(new_name(), chance(0.5) ? std::vector<int>{} : indices());
          task->setTargetConfiguration(vector(size_near(nq_), 3.0));
        });
        break;
      case 2:
        guarded("add_com_task", [&] { s.add_com_task(new_name())->setTargetPosition(vector(3)); });
        break;
      case 3:
        guarded("add_joint_task", [&] {
          s.add_joint_task(new_name(), chance(0.9) ? joints_[below(joints_.size())] : "nope",
                           value(3.0));
        });
        break;
      case 4:
        guarded("add_other_task", [&] {
          switch (below(5)) {
            case 0: s.add_joint_limit_avoidance_task(new_name(), indices()); break;
            case 1: s.add_manipulability_task(new_name(), frame(), TaskType::FRAME_POSITION); break;
            case 2: s.add_relative_frame_task(new_name(), frame(), frame())->setTargetPose(vector(3), rotation()); break;
            case 3: s.add_absolute_frame_task(new_name(), frame(), frame(), value()); break;
            default: s.add_centroidal_momentum_task(new_name())->setTargetMomentum(vector(6)); break;
          }
        });
        break;
      case 5:
        guarded("add_pose_task_group", [&] {
          s.add_pose_task_group(new_name(), frame(), below(3), below(3) - 1, chance(0.5), chance(0.5));
        });
        break;
      case 6:
        guarded("remove_task", [&] {
          if (chance(0.1)) s.clear_tasks();
          else s.remove_task(new_name());
        });
        break;
      case 7:
        guarded("edit_task", [&] {
          auto task = some_task();
          if (!task) return;
          switch (below(8)) {
            // Priorities run from -1 to 3, so a negative one is tried as well.
            case 0: task->setPriority(below(5) - 1); break;
            case 1: task->setWeight(value(2.0)); break;
            case 2: task->setActive(chance(0.8)); break;
            case 3: task->setSolveMode(static_cast<TaskSolveMode>(below(3))); break;
            case 4: task->setAllowMinErrorFallback(chance(0.5)); break;
            // The size is taken around the task's own dimension, so most velocities fit the picked
            // task and some are too long, too short or empty.
            case 5: task->setTargetVelocity(vector(size_near(task->getDimension()))); break;
            case 6: task->clearTargetVelocity(); break;
            default: task->set_excluded_joint_indices(indices()); break;
          }
        });
        break;
      case 8:
        guarded("contact_frames", [&] {
          if (chance(0.3)) s.clear_contact_frames();
          else s.add_contact_frame(frame(), static_cast<ContactType>(below(2)));
        });
        break;
      case 9:
        guarded("linear_constraints", [&] {
          if (chance(0.3)) return s.clear_linear_velocity_constraints();
          // Zero to two rows, so a matrix with no rows is also passed. One time in ten the matrix
          // has a column too many.
          const Eigen::Index rows = below(3);
          Eigen::MatrixXd C(rows, chance(0.9) ? nv_ : nv_ + 1);
          // The coefficients stay finite and small; only the bounds carry hostile values here.
          for (Eigen::Index k = 0; k < C.size(); ++k) C.data()[k] = uniform(-1.0, 1.0);
          const Eigen::VectorXd lower = vector(rows), upper = vector(rows);
          // The set call sorts each pair of bounds, while the append call passes them as drawn, so
          // a lower bound can exceed its upper one. Both forms reach the solver this way.
          if (chance(0.5)) s.set_linear_velocity_constraints(C, lower.cwiseMin(upper), lower.cwiseMax(upper));
          else s.append_linear_velocity_constraints(C, lower, upper);
        });
        break;
      case 10:
        guarded("tight_constraints", [&] {
          switch (below(4)) {
            case 0: s.clear_tight_point_constraints(); s.clear_tight_frame_pose_constraints(); break;
            case 1: s.add_tight_point_constraint(frame(), vector(3), value(0.05), vector(3)); break;
            case 2: s.add_tight_frame_pose_constraint(frame(), pose(), value(0.05), value(0.05)); break;
            default:
              s.add_tight_frame_pose_constraint(frame(), pose(), 0.01, 0.01, vector(size_near(6)));
              break;
          }
        });
        break;
      case 11:
        guarded("relative_pose", [&] {
          if (chance(0.3)) return s.clear_relative_pose_constraint();
          // Unknown frames surface at the solve; this run keeps to known ones.
          const Eigen::VectorXd lower = vector(6), upper = vector(6);
          s.configure_relative_pose_constraint(frames_[below(frames_.size())],
                                               frames_[below(frames_.size())], lower.cwiseMin(upper),
                                               lower.cwiseMax(upper), vector(size_near(6)));
        });
        break;
      case 12:
        guarded("base_bounds", [&] {
          switch (below(3)) {
            case 0: s.clear_base_bounds(); break;
            // The shift by one keeps ordinary bounds in order: lower falls in -2 to 0 and upper in
            // 0 to 2. A hostile entry can still cross them. The orientation bounds below have no
            // such shift and often cross.
            case 1: s.set_base_position_bounds(vector(3) - Eigen::Vector3d::Ones(), vector(3) + Eigen::Vector3d::Ones()); break;
            default: s.set_base_orientation_bounds(vector(3), vector(3)); break;
          }
        });
        break;
      case 13:
        guarded("acceleration_limits", [&] {
          switch (below(3)) {
            case 0: s.enable_acceleration_limits(chance(0.7)); break;
            // cwiseAbs removes negative limits but leaves NaN and infinity in place.
            case 1: s.set_acceleration_limits(vector(size_near(nv_), 20.0).cwiseAbs()); break;
            default: s.set_previous_joint_velocities(vector(size_near(nv_))); break;
          }
        });
        break;
      case 14:
        guarded("velocity_limit_override", [&] {
          if (chance(0.2)) s.clear_joint_velocity_limit_overrides();
          else s.set_joint_velocity_limit(index(), value(2.0));
        });
        break;
      case 15:
        guarded("metric_weights", [&] {
          if (chance(0.2)) s.clear_joint_metric_weights();
          else s.set_joint_metric_weights(vector(size_near(nv_), 10.0).cwiseAbs());
        });
        break;
      case 16:
        guarded("configure_runtime", [&] {
          // Starts from a default config on each call, so fields not assigned here return to their
          // defaults instead of keeping an earlier call's value.
          SolverRuntimeConfig config;
          // The usual value is taken four times in five. Settings last for the rest of the run, so
          // frequent bad ones could leave too few successful solves for the tests at the end.
          config.damping = chance(0.8) ? 0.1 : value();
          config.joint_limit_non_worsening_enabled = chance(0.5);
          config.joint_limit_non_worsening_margin = chance(0.8) ? 0.04 : value(0.1);
          config.weighted_advisor_enabled = chance(0.4);
          config.weighted_fallback_enabled = chance(0.6);
          config.enable_advisor_scale_adapt = chance(0.3);
          config.advisor_position_weight_scale = chance(0.8) ? 1.0 : value(3.0);
          config.advisor_scale_epoch_s = chance(0.8) ? 0.1 : value();
          config.enable_auto_task_layout = chance(0.4);
          config.auto_layout_cooldown_ticks = below(5) - 1;
          s.configure_runtime(config);
        });
        break;
      case 17:
        guarded("dt", [&] {
          static const double steps[] = {0.01, 0.002, 0.0, -0.01, kNaN, kInf, 1e-12, 5.0};
          s.dt(steps[below(static_cast<int>(std::size(steps)))]);
        });
        break;
      case 18:
        guarded("switches", [&] {
          switch (below(4)) {
            case 0: s.enable_velocity_limits(chance(0.8)); break;
            case 1: s.enable_position_limits(chance(0.8)); break;
            case 2: s.enable_saturation_exit_behavior(chance(0.5)); break;
            default: s.enable_timing_breakdown(chance(0.5)); break;
          }
        });
        break;
      case 19:
        guarded("pose_group_target", [&] {
          for (const auto& task : s.tasks())
            if (auto frame_task = std::dynamic_pointer_cast<FrameTask>(task))
              if (chance(0.5)) frame_task->setTargetPose(vector(3, 2.0), rotation());
        });
        break;
      case 20:
        guarded("limit_recovery", [&] {
          s.set_limit_recovery_gain(value());
          s.set_limit_recovery_hysteresis(value(1e-3), value(1e-3));
          s.set_limit_exit_release_margin(value(1e-3));
        });
        break;
      case 21:
        guarded("state", [&] {
          // Move the measured state: sometimes far outside the limits.
          if (chance(0.7)) q_ = configuration();
          // The last seven entries are the arm's joints, so a floating base keeps its position and
          // quaternion. Non-finite offsets become zero, which keeps NaN and infinity out of the
          // stored state; solve_configuration injects those for one solve at a time. Large finite
          // offsets such as 1e300 do get through.
          if (chance(0.2)) q_.tail(7) += vector(7, 4.0).unaryExpr([](double x) { return std::isfinite(x) ? x : 0.0; });
        });
        break;
      case 22:
        guarded("backend_settings", [&] {
          switch (below(5)) {
            case 0: s.set_tolerance(chance(0.7) ? 0.1 : value()); break;
            case 1: s.set_constraint_tolerance(chance(0.7) ? 1e-6 : value(1e-3)); break;
            case 2: s.set_damping(chance(0.7) ? 0.1 : value()); break;
            // Runs from -5 to 34, so negative and zero iteration counts are tried.
            case 3: s.set_max_iterations(below(40) - 5); break;
            default: s.set_regularization_epsilon(chance(0.7) ? 0.1 : value()); break;
          }
        });
        break;
      case 23:
        guarded("band_and_stall", [&] {
          switch (below(4)) {
            case 0: s.enable_elastic_band(value(0.1)); break;
            case 1: s.configure_elastic_band(value(0.1), value(0.05), value(), below(6) - 1, chance(0.5)); break;
            case 2: s.disable_elastic_band(); break;
            default: s.configure_stall_handler(below(6) - 1, value(0.01), value()); break;
          }
        });
        break;
      default:
        break;  // solve only
    }
  }

  // Returns what the next solve is given: mostly q_ itself, sometimes an empty vector, one entry
  // too many, a non-finite entry or a zero quaternion. The damage is done to a copy, so q_ is
  // still usable afterwards.
  Eigen::VectorXd solve_configuration() {
    switch (below(12)) {
      case 0: return Eigen::VectorXd();
      case 1: return Eigen::VectorXd::Zero(nq_ + 1);
      case 2: {
        Eigen::VectorXd q = q_;
        q[below(nq_)] = chance(0.5) ? kNaN : kInf;
        return q;
      }
      case 3: {
        // A fixed base has no quaternion at entry 3, so this draw passes the state unchanged.
        if (!robot_->is_floating_base) return q_;
        Eigen::VectorXd q = q_;
        q.segment<4>(3).setZero();  // no rotation at all
        return q;
      }
      default: return q_;
    }
  }

  // Unlike guarded, this accepts no exception at all: bad input must come back as a status. The
  // draw that decides whether to follow an answer happens only after a success on a finite
  // configuration of the right size, so a change in solver behaviour can also change the later
  // calls of a seed.
  void solve() {
    KinematicsSolver& s = *solver_;
    const Eigen::VectorXd q = solve_configuration();
    const bool apply_limits = chance(0.85);
    const bool stall_recovery = chance(0.1);
    VelocitySolverResult result;
    history_ << "solve; ";
    try {
      if (chance(0.4)) {
        // Four times in five the velocity has nv_ entries, though some may be hostile; otherwise
        // the length may be wrong too.
        Eigen::VectorXd dq = chance(0.8) ? Eigen::VectorXd(vector(nv_, 0.5)) : Eigen::VectorXd(vector(size_near(nv_)));
        result = s.solve_velocity_with_state(q, dq, apply_limits, stall_recovery);
      } else {
        result = s.solve_velocity(q, apply_limits, stall_recovery);
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "solve threw " << typeid(e).name() << ": " << e.what() << "\n" << history_.str();
      return;
    }
    // An ASSERT inside check leaves only check, so the lines below still run; run then stops
    // before its next step.
    check(result, apply_limits);
    ++solves;
    if (result.status == SolverStatus::SUCCESS) ++successes;
    // Follow a good answer now and then, like a control loop.
    if (result.status == SolverStatus::SUCCESS && q.size() == nq_ && q.allFinite() && chance(0.5))
      q_ = robot_->integrate(q_, result.joint_velocities, 0.01);
  }

  // Every result must have either no velocities or nv_ finite ones, whatever its status. Success
  // also requires the full vector, and velocities within the limits when those were in force.
  void check(const VelocitySolverResult& result, bool apply_limits) {
    const std::string context = history_.str() + " -> " + result.status_message;
    if (result.joint_velocities.size() > 0) {
      ASSERT_EQ(result.joint_velocities.size(), nv_) << context;
      ASSERT_TRUE(result.joint_velocities.allFinite()) << context;
    }
    if (result.status != SolverStatus::SUCCESS) return;
    ASSERT_EQ(result.joint_velocities.size(), nv_) << context;
    const auto& overrides = Access::joint_velocity_limit_overrides(*solver_);
    // Limits bind only if this solve asked for them and the switch, which call may have turned
    // off, is still on.
    if (!apply_limits || !Access::velocity_limits_enabled(*solver_)) return;
    const Eigen::VectorXd limits = robot_->get_velocity_limits();
    for (int j = 0; j < nv_; ++j) {
      const auto it = overrides.find(j);
      // An override replaces the model limit even when it is larger. A NaN override counts as
      // absent, so the model limit is checked instead.
      const double limit = it != overrides.end() && !std::isnan(it->second) ? it->second : limits[j];
      if (!std::isfinite(limit)) continue;
      // The slack grows with the limit: for a limit of 2.0 it is 3e-9, so rounding on large limits
      // does not fail the run.
      ASSERT_LE(std::abs(result.joint_velocities[j]), limit + 1e-9 * (1.0 + limit))
          << "joint " << j << "\n" << context;
    }
  }

  std::shared_ptr<RobotModel> robot_;
  std::mt19937_64 rng_;
  int nq_, nv_;
  std::unique_ptr<KinematicsSolver> solver_;
  Eigen::VectorXd q_;
  std::vector<std::string> frames_;
  std::vector<std::string> joints_;
  std::ostringstream history_;

 public:
  // Counts solves that returned, whatever their status; one that threw is not included. The tests
  // compare successes against this number.
  int solves = 0;
  int successes = 0;
};

// Faults the random run found, each pinned down on the fixed arm.
class SolverRobustnessFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    robot = make_arm();
    solver = std::make_unique<KinematicsSolver>(robot);
    nv = robot->nv();
  }
  // One level asking joint 0 for goal (rad/s).
  void drive_joint0(double goal) {
    // A single row with a 1 in column 0 makes the task's rate equal to joint 0's velocity, so a
    // test can read the expected value straight from the goal and the limits.
    Eigen::MatrixXd jacobian = Eigen::MatrixXd::Zero(1, nv);
    jacobian(0, 0) = 1.0;
    auto task = std::make_shared<ScriptedTask>("j0", 0, Eigen::VectorXd::Constant(1, goal), jacobian);
    // The task goes into both the list and the name map, bypassing the public add calls. emplace
    // keeps an existing entry, so a second call without clearing first would leave the map on the
    // old task.
    Access::tasks_(*solver).push_back(task);
    Access::task_map(*solver).emplace(task->name, task);
  }
  std::shared_ptr<RobotModel> robot;
  std::unique_ptr<KinematicsSolver> solver;
  int nv = 0;
};

// A joint driven back out of a violated limit moves at most at its override; a NaN override is
// refused and leaves the model limit in force instead of opening the joint.
TEST_F(SolverRobustnessFaults, VelocityOverrideBoundsLimitRecovery) {
  // In the recovery rows the goal is zero, so the motion comes from the limit alone: -3.2 lies 0.3
  // below -2.9, and the joint must return at +0.1, not at the model's 2.0. In the last row a goal
  // of 100 is cut to 2.0.
  struct Case {
    const char* name;
    double override_limit;
    double q0;  // joint 0 limits are +/- 2.9, model velocity limit 2.0
    double goal;
    double expected;
  };
  const Case cases[] = {
      {"recovery from below", 0.1, -3.2, 0.0, 0.1},
      {"recovery from above", 0.1, 3.2, 0.0, -0.1},
      {"NaN override, free joint", kNaN, 0.0, 100.0, 2.0},
  };
  for (const Case& c : cases) {
    // The solver is shared by all rows. Without this, the 0.1 left by the second row would still
    // apply in the NaN row, which expects the model's 2.0.
    solver->clear_joint_velocity_limit_overrides();
    solver->clear_tasks();
    drive_joint0(c.goal);
    if (std::isnan(c.override_limit))
      EXPECT_THROW(solver->set_joint_velocity_limit(0, c.override_limit), std::invalid_argument);
    else
      solver->set_joint_velocity_limit(0, c.override_limit);
    Eigen::VectorXd q = robot->neutral_configuration();
    q[0] = c.q0;
    const VelocitySolverResult r = solver->solve_velocity(q);
    ASSERT_EQ(r.joint_velocities.size(), nv) << c.name << ": " << r.status_message;
    EXPECT_NEAR(r.joint_velocities[0], c.expected, 1e-9) << c.name << ": " << r.status_message;
  }
}

// A previous velocity outside the joint's velocity box: the box wins, at its bound closest to
// the previous velocity (not the midpoint of the crossed bounds).
TEST_F(SolverRobustnessFaults, AccelerationWindowOutsideVelocityBox) {
  drive_joint0(1.0);
  solver->dt(0.01);
  solver->set_acceleration_limits(Eigen::VectorXd::Constant(nv, 2.0));
  solver->enable_acceleration_limits(true);
  solver->set_joint_velocity_limit(0, 0.1);
  // With a limit of 2.0 and a step of 0.01 the velocity may change by 0.02. From -1.0 the window
  // is -1.02 to -0.98, which misses the box of -0.1 to 0.1, so -0.1 is expected; the midpoint of
  // -0.98 and -0.1 would be -0.54. From 0.5 the window is 0.48 to 0.52 and the answer 0.1. The
  // goal of 1.0 points up in both cases, so the negative result cannot come from the task.
  for (const double previous_velocity : {-1.0, 0.5}) {
    Eigen::VectorXd previous = Eigen::VectorXd::Zero(nv);
    previous[0] = previous_velocity;
    solver->set_previous_joint_velocities(previous);
    const VelocitySolverResult r = solver->solve_velocity(robot->neutral_configuration());
    ASSERT_EQ(r.joint_velocities.size(), nv) << r.status_message;
    EXPECT_NEAR(r.joint_velocities[0], std::copysign(0.1, previous_velocity), 1e-9)
        << previous_velocity << ": " << r.status_message;
  }
}

// At a finite but absurd base position the contact Jacobians overflow: the solve refuses with a
// zero step instead of answering NaN.
TEST(SolverRobustnessContacts, OverflowingContactProjectorIsRefused) {
  auto robot = std::make_shared<RobotModel>(kArm, true);
  KinematicsSolver solver(robot);
  solver.add_posture_task("posture");
  solver.add_contact_frame("tool", ContactType::POINT_CONTACT);
  Eigen::VectorXd q(robot->nq());
  // Three base coordinates, a quaternion of about unit length, then seven joints. Each coordinate
  // is below the largest double, about 1.8e308, so a finiteness test on q passes and the overflow
  // appears only in later arithmetic.
  q << -4.7e307, -1.6e308, 1.5e308, -0.129378, 0.15465, -0.0583635, -0.977721, 2.73689, -0.722775,
      0.742183, 1.19869, -1.86089, -0.650467, -2.6892;
  const VelocitySolverResult r = solver.solve_velocity(q);
  EXPECT_EQ(r.status, SolverStatus::NON_FINITE_INPUT) << r.status_message;
  EXPECT_EQ(r.status_message, "contact projector is not finite at the current configuration");
  ASSERT_EQ(r.joint_velocities.size(), robot->nv());
  // A tolerance of 0.0 accepts exact zeros only, and a NaN entry fails as well.
  EXPECT_TRUE(r.joint_velocities.isZero(0.0));
}

// SORAVEL_ROBUSTNESS_SEEDS widens the run (e.g. under the sanitizers); the default stays fast.
int seed_count(int fallback) {
  // An unset variable, text that is not a number, zero and negative values all give the fallback.
  const char* text = std::getenv("SORAVEL_ROBUSTNESS_SEEDS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : fallback;
}

// By default 40 seeds of 30 steps make 1200 solves, so more than 240 must succeed. Without this
// floor a solver that refused everything would pass.
TEST(SolverRobustness, RandomCallSequencesFixedBase) {
  int solves = 0, successes = 0;
  for (int seed = 1; seed <= seed_count(40) && !HasFailure(); ++seed) {
    Fuzzer fuzzer(make_arm(), seed);
    fuzzer.run(30);
    solves += fuzzer.solves;
    successes += fuzzer.successes;
  }
  // The run must reach real answers, not only refusals.
  EXPECT_GT(successes, solves / 5);
}

// Seeds start at 100001, apart from the fixed-base ones, so a seed in a failure message also tells
// which test it belongs to at ordinary run sizes. The default 30 seeds make 900 solves, of which
// more than 180 must succeed.
TEST(SolverRobustness, RandomCallSequencesFloatingBase) {
  int solves = 0, successes = 0;
  for (int seed = 100001; seed <= 100000 + seed_count(30) && !HasFailure(); ++seed) {
    // Each seed builds its own model, so nothing one run does to the model reaches the next.
    Fuzzer fuzzer(std::make_shared<RobotModel>(kArm, true), seed);
    fuzzer.run(30);
    solves += fuzzer.solves;
    successes += fuzzer.successes;
  }
  EXPECT_GT(successes, solves / 5);
}

}  // namespace
}  // namespace soravel::test
