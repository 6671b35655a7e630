// Acceleration solves at control rates: closed loops on the bundled robots and the tests' pr2,
// one solve per iteration, each step fed back (a refused step restarts the loop from its home
// state).
// Counters per scenario:
//   median_us, p99_us   per-solve wall time over the timed iterations
//   cpu_median_us, cpu_p99_us  the same in this thread's processor time (what a loaded
//                       machine's preemptions leave out of the wall time)
//   allocs_per_solve    heap allocations in 100 solves after the first, per solve, each solve
//                       writing into the one result the loop keeps
//   timed_allocs_per_solve  the same over the timed solves that follow (a loop that keeps
//                       meeting problem shapes it has not sized for shows here)
//   timed_allocs_refused  of those, the allocations of refused solves, per refused solve (a
//                       refusal's message names what conflicts)
//   result_allocs       allocations a copy of that result needs (what the by-value form of the
//                       solve adds), per solve
//   failures            refused solves over the whole run
// With SORAVEL_BENCH_DIGEST_FILE set, every solve appends "<scenario> <cycle> <digest>" to that
// file, the digest hashing the status, message and every number of the result bit by bit, so
// that two builds can be compared solve by solve. With SORAVEL_BENCH_ALLOC_TRACE set to a path
// prefix, the counted solves' allocations are traced and each scenario writes one line per
// allocation ("module offset|..." return addresses) to <prefix><scenario>.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "acceleration_digest.hpp"
#include "collision_loop_support.hpp"
#include "result_digest.hpp"
#include "soravel/acceleration_solver.hpp"
#include "soravel/model.hpp"
#include "soravel/tasks.hpp"
#include "support/control_loops.hpp"
#include "support/temporary_files.hpp"

// ---- counting allocator ------------------------------------------------------------------
// Eigen allocates through malloc and libstdc++'s operator new calls malloc, so counting the C
// entry points sees every heap allocation; the aligned operator new goes to memalign and is
// counted by its own replacement.
namespace {
std::atomic<long> g_allocations{0};

constexpr int kTraceDepth = 16;
constexpr std::size_t kMaxTraces = 1 << 15;
void* g_traces[kMaxTraces][kTraceDepth];
int g_trace_depths[kMaxTraces];
std::atomic<std::size_t> g_trace_count{0};
std::atomic<bool> g_tracing{false};
thread_local bool t_tracing_now = false;

void trace_allocation() {
  if (!g_tracing.load(std::memory_order_relaxed) || t_tracing_now) return;
  const std::size_t i = g_trace_count.fetch_add(1);
  if (i >= kMaxTraces) return;
  t_tracing_now = true;
  g_trace_depths[i] = backtrace(g_traces[i], kTraceDepth);
  t_tracing_now = false;
}
}  // namespace

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* p, std::size_t size);
extern "C" void* __libc_memalign(std::size_t alignment, std::size_t size);

extern "C" void* malloc(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  trace_allocation();
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  trace_allocation();
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  trace_allocation();
  return __libc_realloc(p, size);
}

void* operator new(std::size_t size, std::align_val_t alignment) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return operator new(size, alignment);
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace soravel;

const std::string kRobots = std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/";



// ---- the loop and its measurement ----------------------------------------------------------

struct Loop {
  std::shared_ptr<RobotModel> robot;
  std::unique_ptr<AccelerationSolver> solver;
  AccelerationSolveOptions options;
  Eigen::VectorXd home, q, dq;
  double dt = 0.01;
  long cycle = 0;
  long failures = 0;
  long saturated_effort = 0;
  std::string last_failure;
  std::function<void(Loop&)> before_solve;  // moves the targets
  AccelerationSolverResult result;           // every solve writes here
  bool closed = true;                        // false: every solve from the home state

  void reset() {
    q = home;
    dq = Eigen::VectorXd::Zero(robot->nv());
  }
  double time() const { return static_cast<double>(cycle) * dt; }
  std::string name;
  void feed_back(const AccelerationSolverResult& r) {
    soravel_bench::DigestFile::instance().line("%s %ld", soravel_bench::digest(r), name.c_str(), static_cast<long>(cycle));
    ++cycle;
    if (r.status == SolverStatus::SUCCESS) {
      saturated_effort += r.saturated_effort_indices.empty() ? 0 : 1;
      if (!closed) return;
      q = r.q_solution;
      dq = r.joint_velocities_next;
    } else {
      ++failures;
      last_failure = r.status_message;
      reset();
    }
  }
};

// Writes the traces gathered so far to <prefix><scenario> and forgets them.
void write_traces(const char* prefix, const std::string& scenario) {
  std::string path = prefix + scenario;
  for (std::size_t i = std::strlen(prefix); i < path.size(); ++i) {
    if (path[i] == '/') path[i] = '_';
  }
  std::FILE* file = std::fopen(path.c_str(), "w");
  const std::size_t count = std::min(g_trace_count.load(), kMaxTraces);
  for (std::size_t i = 0; file && i < count; ++i) {
    for (int k = 2; k < g_trace_depths[i]; ++k) {  // past trace_allocation and malloc
      Dl_info info;
      const char* address = static_cast<const char*>(g_traces[i][k]) - 1;
      if (dladdr(address, &info) != 0 && info.dli_fname != nullptr) {
        std::fprintf(file, "%s %lx|", info.dli_fname,
                     static_cast<unsigned long>(address - static_cast<const char*>(info.dli_fbase)));
      }
    }
    std::fprintf(file, "\n");
  }
  if (file) std::fclose(file);
  g_trace_count = 0;
}

constexpr int kCountedSolves = 100;
constexpr int kTimedSolves = 3000;

// Every scenario runs the same number of cycles, so that its loop is the same run to run.
#define CONTROL_CASE(func, name, ...)                                                  \
  BENCHMARK_CAPTURE(func, name, #func "/" #name, __VA_ARGS__)                          \
      ->Iterations(kTimedSolves)                                                       \
      ->Unit(benchmark::kMicrosecond)

void run_loop(benchmark::State& state, const char* name, Loop& loop) {
  using Clock = std::chrono::steady_clock;
  loop.name = name;
  loop.reset();
  // The first solve sizes whatever the solver keeps; the next 100 are counted.
  if (loop.before_solve) loop.before_solve(loop);
  loop.solver->solve(loop.q, loop.dq, loop.dt, loop.options, loop.result);
  loop.feed_back(loop.result);
  long counted = 0;
  long result_copies = 0;
  const char* trace_prefix = std::getenv("SORAVEL_BENCH_ALLOC_TRACE");
  if (trace_prefix != nullptr) {
    void* warm[2];
    backtrace(warm, 2);  // loads the unwinder before any traced allocation
  }
  for (int i = 0; i < kCountedSolves; ++i) {
    if (loop.before_solve) loop.before_solve(loop);
    const long before = g_allocations.load();
    g_tracing = trace_prefix != nullptr;
    loop.solver->solve(loop.q, loop.dq, loop.dt, loop.options, loop.result);
    g_tracing = false;
    const AccelerationSolverResult& r = loop.result;
    counted += g_allocations.load() - before;
    const long before_copy = g_allocations.load();
    {
      AccelerationSolverResult copy = r;
      benchmark::DoNotOptimize(copy.solution.data());
    }
    result_copies += g_allocations.load() - before_copy;
    loop.feed_back(r);
  }

  if (trace_prefix != nullptr) write_traces(trace_prefix, name);

  std::vector<double> times, cpu;
  times.reserve(static_cast<std::size_t>(kTimedSolves));
  cpu.reserve(static_cast<std::size_t>(kTimedSolves));
  long timed_allocations = 0;
  long refused_allocations = 0, refused = 0;
  for (auto _ : state) {
    if (loop.before_solve) loop.before_solve(loop);
    const long allocations_before = g_allocations.load(std::memory_order_relaxed);
    const double c0 = soravel_bench::thread_seconds();
    const Clock::time_point t0 = Clock::now();
    loop.solver->solve(loop.q, loop.dq, loop.dt, loop.options, loop.result);
    const Clock::time_point t1 = Clock::now();
    const double c1 = soravel_bench::thread_seconds();
    const long allocations = g_allocations.load(std::memory_order_relaxed) - allocations_before;
    timed_allocations += allocations;
    const AccelerationSolverResult& r = loop.result;
    if (r.status != SolverStatus::SUCCESS) {
      refused_allocations += allocations;
      ++refused;
    }
    times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    cpu.push_back(1e6 * (c1 - c0));
    loop.feed_back(r);
    benchmark::DoNotOptimize(r.joint_accelerations.data());
  }
  std::sort(times.begin(), times.end());
  const auto at = [&](double fraction) {
    const std::size_t i = static_cast<std::size_t>(fraction * static_cast<double>(times.size() - 1));
    return times[i];
  };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["cpu_median_us"] = soravel_bench::percentile(cpu, 0.5);
  state.counters["cpu_p99_us"] = soravel_bench::percentile(cpu, 0.99);
  state.counters["allocs_per_solve"] = static_cast<double>(counted) / kCountedSolves;
  state.counters["timed_allocs_per_solve"] =
      static_cast<double>(timed_allocations) / static_cast<double>(times.size());
  state.counters["timed_allocs_refused"] =
      refused > 0 ? static_cast<double>(refused_allocations) / static_cast<double>(refused) : 0.0;
  state.counters["result_allocs"] = static_cast<double>(result_copies) / kCountedSolves;
  state.counters["failures"] = static_cast<double>(loop.failures);
  if (loop.options.effort_constraints) {
    state.counters["effort_saturated"] = static_cast<double>(loop.saturated_effort);
  }
  state.SetLabel(loop.last_failure.substr(0, 120));
}

// ---- the bundled arm -----------------------------------------------------------------------

enum class ArmCase {
  kPosePosture,    // pose task on a circle and a posture, joint box only
  kEffort,         // the same under the URDF's effort limits (not binding)
  kEffortBinding,  // the same under 80 N m a joint and 27 at the shoulder, binding there
  kRecords,        // a wide affine row, wide task bounds and a centroidal objective
  kLocksContact,   // two joint locks and a point contact on link6
  kTorsoBound,     // link4 held within a box about its home pose
  kBalance,        // CoM support polygon and capture point about the home CoM
};

std::unique_ptr<Loop> arm_loop(ArmCase which) {
  auto loop = std::make_unique<Loop>();
  loop->robot = std::make_shared<RobotModel>(kRobots + "sora_arm7/sora_arm7.urdf");
  RobotModel& robot = *loop->robot;
  const int n = robot.nv();
  robot.set_acceleration_limits(Eigen::VectorXd::Constant(n, 20.0));
  loop->solver = std::make_unique<AccelerationSolver>(loop->robot);
  AccelerationSolver& solver = *loop->solver;
  loop->home.resize(n);
  loop->home << 0.1, 0.5, -0.2, 1.3, 0.1, 0.6, 0.2;
  robot.update_kinematics(loop->home);

  auto tool =
      test::add_pulled_frame_task(solver, "tool", "tool", TaskType::FRAME_POSE, 100.0, 20.0);
  auto posture = solver.add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  posture->setTargetConfiguration(loop->home);
  const SE3 start = robot.get_frame_pose("tool");
  loop->before_solve = [tool, start](Loop& l) {
    const double phase = 2.0 * l.time();
    tool->setTargetPose(
        start.translation() + 0.08 * Eigen::Vector3d(std::cos(phase) - 1.0, std::sin(phase), 0.0),
        start.rotation());
  };

  AccelerationSolveOptions& options = loop->options;
  options.collect_task_diagnostics = false;
  switch (which) {
    case ArmCase::kPosePosture:
      break;
    case ArmCase::kEffort:
      options.effort_constraints = EffortConstraintOptions{};
      break;
    case ArmCase::kEffortBinding: {
      // The shoulder's limit below the 29.6 N m that holding the arm at home takes: it cannot
      // stay there and moves to where it can hold itself.
      EffortConstraintOptions effort;
      Eigen::VectorXd limits = Eigen::VectorXd::Constant(n, 80.0);
      limits[1] = 27;
      effort.limits_override = limits;
      options.effort_constraints = effort;
      break;
    }
    case ArmCase::kRecords: {
      AffineAccelerationConstraint row;
      row.source_id = "wide_row";
      row.coefficient_matrix = Eigen::MatrixXd::Zero(1, n);
      row.coefficient_matrix(0, 0) = 1.0;
      row.affine_bias = Eigen::VectorXd::Zero(1);
      row.lower_bounds = Eigen::VectorXd::Constant(1, -100.0);
      row.upper_bounds = Eigen::VectorXd::Constant(1, 100.0);
      options.affine_constraints.push_back(row);
      TaskAccelerationBounds bounds;
      bounds.source_id = "tool_bounds";
      bounds.task_name = "tool";
      bounds.lower_bounds = Eigen::VectorXd::Constant(6, -100.0);
      bounds.upper_bounds = Eigen::VectorXd::Constant(6, 100.0);
      options.task_acceleration_bounds.push_back(bounds);
      CentroidalMomentumRateObjective objective;
      objective.source_id = "momentum";
      objective.h_target = Eigen::VectorXd::Zero(6);
      objective.priority = 20;
      objective.solve_mode = TaskSolveMode::MIN_ERROR;
      options.centroidal_momentum_rate_objectives.push_back(objective);
      break;
    }
    case ArmCase::kLocksContact: {
      options.zero_acceleration_joint_indices = {6};
      options.zero_next_velocity_joint_indices = {0};
      ContactAccelerationConstraint elbow;
      elbow.source_id = "link6";
      elbow.frame_name = "link6";
      elbow.type = ContactType::POINT_CONTACT;
      options.contact_acceleration_constraints = {elbow};
      // The tool keeps only its position: the contact takes three of the seven joints.
      solver.remove_task("tool");
      auto position =
          test::add_pulled_frame_task(solver, "tool", "tool", TaskType::FRAME_POSITION, 100.0, 20.0);
      loop->before_solve = [position, start](Loop& l) {
        const double phase = 2.0 * l.time();
        position->setTargetPosition(start.translation() +
                                    0.08 * Eigen::Vector3d(std::cos(phase) - 1.0, std::sin(phase), 0.0));
      };
      break;
    }
    case ArmCase::kTorsoBound:
      options.torso_pose_bound_constraints = {test::arm_link4_box(robot)};
      break;
    case ArmCase::kBalance:
      test::add_arm_square_balance(robot, true, options);
      break;
  }
  return loop;
}

void BM_ControlArm(benchmark::State& state, const char* name, ArmCase which) {
  std::unique_ptr<Loop> loop = arm_loop(which);
  run_loop(state, name, *loop);
}
CONTROL_CASE(BM_ControlArm, pose_posture, ArmCase::kPosePosture);
CONTROL_CASE(BM_ControlArm, effort, ArmCase::kEffort);
CONTROL_CASE(BM_ControlArm, effort_binding, ArmCase::kEffortBinding);
CONTROL_CASE(BM_ControlArm, records, ArmCase::kRecords);
CONTROL_CASE(BM_ControlArm, locks_contact, ArmCase::kLocksContact);
CONTROL_CASE(BM_ControlArm, torso_bound, ArmCase::kTorsoBound);
CONTROL_CASE(BM_ControlArm, balance, ArmCase::kBalance);

// ---- the dual arm --------------------------------------------------------------------------

enum class DualCase {
  kPlain,          // both hands on targets, no contact
  kContact,        // the left gripper held as a rigid contact, the right hand on a circle
  kContactEffort,  // the same under the URDF's effort limits
};

std::unique_ptr<Loop> dual_loop(DualCase which, double dt) {
  auto loop = std::make_unique<Loop>();
  loop->dt = dt;
  loop->robot = std::make_shared<RobotModel>(kRobots + "sora_dual/sora_dual.urdf");
  RobotModel& robot = *loop->robot;
  const int n = robot.nv();
  robot.set_acceleration_limits(Eigen::VectorXd::Constant(n, 20.0));
  loop->solver = std::make_unique<AccelerationSolver>(loop->robot);
  AccelerationSolver& solver = *loop->solver;
  loop->home.resize(n);
  loop->home << 0.1, 0.4, 0.2, -0.5, 0.9, 0.1, 0.3, 0.2, 0.4, -0.2, 0.5, 0.9, -0.1, 0.3, -0.2;
  robot.update_kinematics(loop->home);

  auto right =
      test::add_pulled_frame_task(solver, "right", "r_tcp", TaskType::FRAME_POSE, 100.0, 20.0);
  std::shared_ptr<FrameTask> left;
  if (which == DualCase::kPlain) {
    left = test::add_pulled_frame_task(solver, "left", "l_tcp", TaskType::FRAME_POSE, 100.0, 20.0);
    left->setTargetPose(robot.get_frame_pose("l_tcp").translation(),
                        robot.get_frame_pose("l_tcp").rotation());
  }
  auto posture = solver.add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  posture->setTargetConfiguration(loop->home);
  const SE3 start = robot.get_frame_pose("r_tcp");
  loop->before_solve = [right, start](Loop& l) {
    const double phase = 2.0 * l.time();
    right->setTargetPose(
        start.translation() + 0.06 * Eigen::Vector3d(0.0, std::cos(phase) - 1.0, std::sin(phase)),
        start.rotation());
  };

  AccelerationSolveOptions& options = loop->options;
  options.collect_task_diagnostics = false;
  if (which != DualCase::kPlain) {
    ContactAccelerationConstraint grip;
    grip.source_id = "left_grip";
    grip.frame_name = "l_tcp";
    grip.type = ContactType::RIGID_CONTACT;
    options.contact_acceleration_constraints = {grip};
  }
  if (which == DualCase::kContactEffort) options.effort_constraints = EffortConstraintOptions{};
  return loop;
}

void BM_ControlDual(benchmark::State& state, const char* name, DualCase which, double dt) {
  std::unique_ptr<Loop> loop = dual_loop(which, dt);
  run_loop(state, name, *loop);
}
CONTROL_CASE(BM_ControlDual, plain, DualCase::kPlain, 0.01);
CONTROL_CASE(BM_ControlDual, plain_dt1ms, DualCase::kPlain, 0.001);
CONTROL_CASE(BM_ControlDual, contact, DualCase::kContact, 0.01);
CONTROL_CASE(BM_ControlDual, contact_effort, DualCase::kContactEffort, 0.01);

// ---- two grippers on circles: sora_dual and pr2 (meshes, 30 DoF) -----------------------

// Both grippers on circles of their own (random centres, radii, phases and speeds from a fixed
// seed), a MIN_ERROR posture, dt 0.005; without effort rows, under the URDF's effort limits and
// under 40 % of them (where the holding rows come into play).
enum class TwoArmEffort { kNone, kUrdf, kForty };

std::unique_ptr<Loop> two_arm_loop(const std::string& urdf, const char* left_frame, const char* right_frame,
                                   const std::vector<std::pair<const char*, double>>& pose, TwoArmEffort effort) {
  auto loop = std::make_unique<Loop>();
  loop->dt = 0.005;
  loop->robot = std::make_shared<RobotModel>(urdf);
  RobotModel& robot = *loop->robot;
  const int n = robot.nv();
  robot.set_acceleration_limits(Eigen::VectorXd::Constant(n, 20.0));
  loop->solver = std::make_unique<AccelerationSolver>(loop->robot);
  AccelerationSolver& solver = *loop->solver;
  loop->home = robot.neutral_configuration();
  for (const auto& [joint, value] : pose) loop->home[robot.get_joint_config_index(joint)] = value;
  robot.update_kinematics(loop->home);

  std::uint64_t seed = 0x2545F4914F6CDD1Dull;
  const auto uniform = [&seed](double lo, double hi) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return lo + (hi - lo) * static_cast<double>(seed >> 11) * 0x1.0p-53;
  };
  struct Circle {
    std::shared_ptr<FrameTask> task;
    Eigen::Vector3d centre, u, v;
    SE3 start;
    double speed, phase;
  };
  auto circles = std::make_shared<std::vector<Circle>>();
  for (const char* frame : {left_frame, right_frame}) {
    Circle c;
    c.task = test::add_pulled_frame_task(solver, frame, frame, TaskType::FRAME_POSE, 100.0, 20.0);
    c.start = robot.get_frame_pose(frame);
    const double radius = uniform(0.03, 0.08);
    c.u = radius * Eigen::Vector3d(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1)).normalized();
    c.v = radius * c.u.cross(Eigen::Vector3d(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1))).normalized();
    c.speed = uniform(1.0, 2.5);
    c.phase = uniform(0.0, 6.283185307179586);
    c.centre = c.start.translation() - std::cos(c.phase) * c.u - std::sin(c.phase) * c.v;
    circles->push_back(c);
  }
  auto posture = solver.add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  posture->setTargetConfiguration(loop->home);
  loop->before_solve = [circles](Loop& l) {
    for (const Circle& c : *circles) {
      const double a = c.phase + c.speed * l.time();
      c.task->setTargetPose(c.centre + std::cos(a) * c.u + std::sin(a) * c.v, c.start.rotation());
    }
  };
  loop->options.collect_task_diagnostics = false;
  if (effort != TwoArmEffort::kNone) {
    EffortConstraintOptions rows;
    if (effort == TwoArmEffort::kForty) rows.limits_override = 0.4 * robot.get_effort_limits();
    loop->options.effort_constraints = rows;
  }
  return loop;
}

std::unique_ptr<Loop> two_arm_case(bool pr2, TwoArmEffort effort) {
  if (!pr2) {
    return two_arm_loop(kRobots + "sora_dual/sora_dual.urdf", "l_tcp", "r_tcp",
                        {{"torso_yaw", 0.1}, {"l_shoulder_pitch", 0.4}, {"l_shoulder_roll", 0.2},
                         {"l_shoulder_yaw", -0.5}, {"l_elbow", 0.9}, {"l_forearm_roll", 0.1},
                         {"l_wrist_pitch", 0.3}, {"l_wrist_yaw", 0.2}, {"r_shoulder_pitch", 0.4},
                         {"r_shoulder_roll", -0.2}, {"r_shoulder_yaw", 0.5}, {"r_elbow", 0.9},
                         {"r_forearm_roll", -0.1}, {"r_wrist_pitch", 0.3}, {"r_wrist_yaw", -0.2}},
                        effort);
  }
  // Upper arms hanging forward and down, forearms forward: held within the URDF's limits.
  std::vector<std::pair<const char*, double>> pose = {{"torso_lift_joint", 0.15}};
  for (const char* side : {"l", "r"}) {
    const double out = side[0] == 'l' ? 1.0 : -1.0;
    static const std::string names[2][5] = {
        {"l_shoulder_pan_joint", "l_shoulder_lift_joint", "l_upper_arm_roll_joint", "l_elbow_flex_joint",
         "l_wrist_flex_joint"},
        {"r_shoulder_pan_joint", "r_shoulder_lift_joint", "r_upper_arm_roll_joint", "r_elbow_flex_joint",
         "r_wrist_flex_joint"}};
    const auto& j = names[side[0] == 'l' ? 0 : 1];
    pose.insert(pose.end(), {{j[0].c_str(), 0.3 * out}, {j[1].c_str(), 1.2}, {j[2].c_str(), 0.0},
                             {j[3].c_str(), -1.6}, {j[4].c_str(), -0.5}});
  }
  // The solver takes one-coordinate joints: the four roll joints become revolute on [-pi, pi]
  // in a copy beside a link to the meshes (the robot is read once, when the loop is made).
  const std::string folder = std::string(SORAVEL_SOURCE_DIR) + "/tests/data/robots/pr2";
  std::ifstream in(folder + "/pr2.urdf");
  std::string urdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::size_t at = urdf.find("type=\"continuous\">"); at != std::string::npos;
       at = urdf.find("type=\"continuous\">", at)) {
    urdf.replace(at, 19, "type=\"revolute\">");
    const std::size_t limit = urdf.find("<limit ", at);
    urdf.insert(limit + 7, "lower=\"-3.14159\" upper=\"3.14159\" ");
  }
  const test::TemporaryDirectory copy("pr2_bench");
  std::filesystem::create_symlink(folder + "/meshes", copy.path() + "/meshes");
  return two_arm_loop(copy.write("pr2.urdf", urdf), "l_gripper_tool_frame", "r_gripper_tool_frame", pose,
                      effort);
}

void BM_ControlTwoArm(benchmark::State& state, const char* name, bool pr2, TwoArmEffort effort) {
  std::unique_ptr<Loop> loop = two_arm_case(pr2, effort);
  run_loop(state, name, *loop);
}
CONTROL_CASE(BM_ControlTwoArm, dual_circles, false, TwoArmEffort::kNone);
CONTROL_CASE(BM_ControlTwoArm, dual_circles_effort, false, TwoArmEffort::kUrdf);
CONTROL_CASE(BM_ControlTwoArm, dual_circles_effort40, false, TwoArmEffort::kForty);
CONTROL_CASE(BM_ControlTwoArm, pr2_circles, true, TwoArmEffort::kNone);
CONTROL_CASE(BM_ControlTwoArm, pr2_circles_effort, true, TwoArmEffort::kUrdf);
CONTROL_CASE(BM_ControlTwoArm, pr2_circles_effort40, true, TwoArmEffort::kForty);

// ---- the biped -----------------------------------------------------------------------------

// Hung from its pelvis, knees bent; a CoM task moves the CoM toward the left sole and back,
// with or without the feet's support polygon and capture point.
std::unique_ptr<Loop> biped_loop(bool balance) {
  auto loop = std::make_unique<Loop>();
  loop->robot = std::make_shared<RobotModel>(kRobots + "sora_biped/sora_biped.urdf", false);
  RobotModel& robot = *loop->robot;
  const int n = robot.nv();
  robot.set_acceleration_limits(Eigen::VectorXd::Constant(n, 20.0));
  loop->solver = std::make_unique<AccelerationSolver>(loop->robot);
  AccelerationSolver& solver = *loop->solver;
  loop->home = test::biped_example_stance(robot);
  robot.update_kinematics(loop->home);
  const SE3 ground = robot.get_frame_pose("ground");
  const Eigen::Vector3d left = ground.act_inv(robot.get_frame_pose("l_sole").translation());
  const Eigen::Vector3d right = ground.act_inv(robot.get_frame_pose("r_sole").translation());

  auto com = solver.add_com_task("com");
  com->solve_mode = TaskSolveMode::MIN_ERROR;
  auto posture = solver.add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  posture->setTargetConfiguration(loop->home);
  AccelerationTaskReference gains;
  gains.proportional_gain = 20.0;
  gains.derivative_gain = 9.0;
  solver.set_task_reference("com", gains);
  const Eigen::Vector3d start = ground.act_inv(robot.get_com_position());
  const Eigen::Vector3d over_left(left.x() + 0.03, left.y() + 0.05, start.z());
  loop->before_solve = [com, ground, start, over_left](Loop& l) {
    // Four seconds toward the left sole's outer edge, four back.
    com->setTargetPosition(ground.act((l.cycle / 400) % 2 == 0 ? over_left : start));
  };

  if (balance) test::add_biped_feet_balance(left, right, loop->options);
  loop->options.collect_task_diagnostics = false;
  return loop;
}

void BM_ControlBiped(benchmark::State& state, const char* name, bool balance) {
  std::unique_ptr<Loop> loop = biped_loop(balance);
  run_loop(state, name, *loop);
}
CONTROL_CASE(BM_ControlBiped, plain, false);
CONTROL_CASE(BM_ControlBiped, balance, true);

// ---- the reference quadruped (fixed base), at one state ---------------------------------

enum class QuadrupedCase {
  kPlain,         // CoM task and posture
  kBalance,       // with a 4-edge CoM support polygon and a capture point
  kCapturePoint,  // with the capture point alone
  kFourFeet,      // the four feet held by affine rows, no balance family
};

std::unique_ptr<Loop> quadruped_state(QuadrupedCase which) {
  auto loop = std::make_unique<Loop>();
  loop->closed = false;
  loop->robot = std::make_shared<RobotModel>(
      std::string(SORAVEL_REFERENCE_DIR) + "/robots/anymal_b/anymal_b.urdf", false);
  RobotModel& robot = *loop->robot;
  robot.set_acceleration_limits(Eigen::VectorXd::Constant(12, 50.0));
  loop->solver = std::make_unique<AccelerationSolver>(loop->robot);
  AccelerationSolver& solver = *loop->solver;
  auto com = solver.add_com_task("com");
  com->solve_mode = TaskSolveMode::MIN_ERROR;
  auto posture = solver.add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  loop->home.resize(12);
  loop->home << 0.1, 0.5, -0.9, -0.1, 0.5, -0.9, 0.1, -0.5, 0.9, -0.1, -0.5, 0.9;
  const Eigen::VectorXd dq = Eigen::VectorXd::LinSpaced(12, -0.1, 0.1);
  robot.update_kinematics(loop->home, dq);
  com->setTargetPosition(robot.get_com_position() + Eigen::Vector3d(0.02, 0.0, 0.01));
  posture->setTargetConfiguration(loop->home);
  loop->options.collect_task_diagnostics = false;
  const char* feet_names[] = {"LF_FOOT", "RF_FOOT", "RH_FOOT", "LH_FOOT"};
  if (which == QuadrupedCase::kFourFeet) {
    for (const char* foot : feet_names) {
      AffineAccelerationConstraint c;
      c.source_id = foot;
      c.coefficient_matrix = robot.get_frame_jacobian(foot).topRows(3);
      c.affine_bias = robot.get_frame_jacobian_bias(foot).head(3);
      c.lower_bounds = Eigen::Vector3d::Zero();
      c.upper_bounds = Eigen::Vector3d::Zero();
      loop->options.affine_constraints.push_back(c);
    }
  } else if (which != QuadrupedCase::kPlain) {
    test::add_quadruped_feet_balance(robot, which == QuadrupedCase::kBalance, loop->options);
  }
  // The solves start from the moving state the targets were set at.
  loop->before_solve = [dq](Loop& l) { l.dq = dq; };
  return loop;
}

void BM_ControlQuadruped(benchmark::State& state, const char* name, QuadrupedCase which) {
  std::unique_ptr<Loop> loop = quadruped_state(which);
  run_loop(state, name, *loop);
}
CONTROL_CASE(BM_ControlQuadruped, plain, QuadrupedCase::kPlain);
CONTROL_CASE(BM_ControlQuadruped, balance, QuadrupedCase::kBalance);
CONTROL_CASE(BM_ControlQuadruped, capture_point, QuadrupedCase::kCapturePoint);
CONTROL_CASE(BM_ControlQuadruped, four_feet, QuadrupedCase::kFourFeet);

}  // namespace
