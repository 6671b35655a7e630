// KinematicsSolver: the velocity-level prioritized inverse-kinematics solver. One solver serves
// one robot model; each control cycle calls solve_velocity once.
//
// Operations, in the order they appear below:
//   - construction, the model and the control period
//   - task registry and pose task groups
//   - the velocity solve (solve_velocity, solve_velocity_with_state)
//   - position IK (solve_position, solve_position_in_tcp)
//   - settings: tolerances and damping, switches, per-joint limits, metric and acceleration state,
//     runtime configuration
//   - hard-row families: linear velocity, tight point and pose, relative pose, floating-base
//     bounds, contact frames, balance rows, collision avoidance
//   - stall handler and elastic band
//   - solve stages used by the position step and the tests (layout switching, objective levels,
//     preconditioning, weighted advisor and fallback, joint velocity box, torso and priority
//     tolerance rows, one-solve overrides, position-step services)
// Records (runtime configuration, torso options, task targets, pose task groups, the velocity
// result) are in soravel/kinematics_records.hpp, the position-level ones in
// soravel/position_ik.hpp.
#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "soravel/detail/kinematics_solver_state.hpp"
#include "soravel/detail/kinematics_stages.hpp"
#include "soravel/detail/refusal.hpp"
#include "soravel/kinematics_records.hpp"
#include "soravel/model.hpp"
#include "soravel/solver_records.hpp"
#include "soravel/sphere_broadphase.hpp"
#include "soravel/tasks.hpp"
#include "soravel/types.hpp"

namespace soravel {

struct KinematicsSolverTestAccess;
struct PositionIKOptions;
struct PositionIKResult;
struct PositionStepOptions;

namespace detail {
// Records of the post-step phases of a position step (src/kinematics/position_step/position_step_recovery.hpp).
struct PositionStepMotion;
struct PositionStepRecoveryState;
// Scratch kinematics of the balance rows and checks (src/kinematics/balance/balance_rows.hpp).
struct BalanceScratch;
// Kept storage of the collision row build (src/kinematics/collision/collision_row_scratch.hpp).
struct CollisionRowScratch;
// Extra test of a backtracking candidate; empty = none.
using PositionStepCandidateFilter =
    std::function<bool(const Eigen::VectorXd& q_before, const Eigen::VectorXd& q_try)>;
}  // namespace detail

class KinematicsSolver {
 public:
  static constexpr int kVelocityToConfigUnmapped = -1;

  struct ContactFrame {
    std::string frame_name;
    ContactType contact_type = ContactType::POINT_CONTACT;
  };

  struct CollisionDebugInfo {
    std::string object_a;
    std::string object_b;
    Eigen::Vector3d point_a_world = Eigen::Vector3d::Zero();
    Eigen::Vector3d point_b_world = Eigen::Vector3d::Zero();
    double distance = 0.0;
  };

  // Priority tolerance of a higher-priority task during a position step's velocity solve. A
  // tolerance or time step that is not finite and > 0 gives no row.
  struct PositionStepPriorityConstraintSpec {
    std::shared_ptr<Task> task;
    double position_tolerance = -1.0;
    double orientation_tolerance = -1.0;
    double dt = 0.0;
  };


  explicit KinematicsSolver(std::shared_ptr<RobotModel> robot);
  KinematicsSolver(const KinematicsSolver&) = delete;
  KinematicsSolver& operator=(const KinematicsSolver&) = delete;
  KinematicsSolver(KinematicsSolver&&);
  KinematicsSolver& operator=(KinematicsSolver&&);
  ~KinematicsSolver();

  // --- model, task list, time step ---
  std::shared_ptr<RobotModel> robot() const { return robot_; }
  const std::vector<std::shared_ptr<Task>>& tasks() const { return tasks_; }
  double dt() const { return dt_; }
  // The control period: finite and > 0 (std::invalid_argument), every limit row divides by it.
  void dt(double value);

  // --- task registry ---
  std::shared_ptr<FrameTask> add_frame_task(const std::string& name, const std::string& frame_name,
                                            TaskType task_type);
  // One creation operation per task class, each with its class's usual priority and weight.
  std::shared_ptr<COMTask> add_com_task(const std::string& name);
  std::shared_ptr<CentroidalMomentumTask> add_centroidal_momentum_task(const std::string& name);
  // An empty list controls every degree of freedom.
  std::shared_ptr<PostureTask> add_posture_task(const std::string& name,
                                                const std::vector<int>& controlled_joints = {});
  std::shared_ptr<ManipulabilityTask> add_manipulability_task(const std::string& name,
                                                              const std::string& frame_name,
                                                              TaskType frame_task_type);
  std::shared_ptr<JointLimitAvoidanceTask> add_joint_limit_avoidance_task(
      const std::string& name, const std::vector<int>& controlled_joint_indices = {});
  std::shared_ptr<JointTask> add_joint_task(const std::string& name, const std::string& joint_name,
                                            double target_value);
  std::shared_ptr<RelativeFrameTask> add_relative_frame_task(const std::string& name,
                                                             const std::string& frame_a,
                                                             const std::string& frame_b);
  std::shared_ptr<AbsoluteFrameTask> add_absolute_frame_task(const std::string& name,
                                                             const std::string& frame_a,
                                                             const std::string& frame_b,
                                                             double alpha);
  std::shared_ptr<Task> get_task(const std::string& name) const;
  std::shared_ptr<PoseTaskGroup> pose_task_group(const std::string& name) const;
  void remove_task(const std::string& name);
  void clear_tasks();
  void clear_all_target_velocities();
  void sort_tasks_by_priority();

  // --- pose task groups ---
  // Builds and registers the frame tasks of one tool frame: merged (one pose task named name),
  // split (name + "__position" at base_priority, name + "__orientation" at base_priority +
  // rotation_priority_offset) or switching (all three, the pose task active). Name clashes are
  // refused before anything is built.
  std::shared_ptr<PoseTaskGroup> add_pose_task_group(const std::string& name,
                                                     const std::string& tcp_frame,
                                                     int base_priority = 0,
                                                     int rotation_priority_offset = 1,
                                                     bool merged_pose = false,
                                                     bool auto_switch = false);

  // --- velocity solve ---
  // One joint velocity for this control cycle. An empty current_q uses the model's configuration.
  // Input faults are reported in the result; model and task exceptions pass through. Every exit
  // clears the one-solve overrides.
  VelocitySolverResult solve_velocity(const Eigen::VectorXd& current_q = Eigen::VectorXd(),
                                      bool apply_limits = true, bool stall_recovery = false);
  // solve_velocity with the robot's measured joint velocity (size nv) for this solve.
  VelocitySolverResult solve_velocity_with_state(const Eigen::VectorXd& current_q,
                                                 const Eigen::VectorXd& current_dq,
                                                 bool apply_limits = true,
                                                 bool stall_recovery = false);

  // --- position IK ---
  // Drives frame_name to target_pose (world, homogeneous; only the rotation block and the
  // translation column are read) by iterated velocity steps from seed_q, on temporary tasks of its
  // own. Bad input (options, seed, target, frame) is reported in the status, never thrown. The
  // model holds q_solution on return.
  PositionIKResult solve_position(const Eigen::VectorXd& seed_q, const Eigen::Matrix4d& target_pose,
                                  const std::string& frame_name, const PositionIKOptions& options);
  // solve_position with the target given in frame_name's own pose at seed_q.
  PositionIKResult solve_position_in_tcp(const Eigen::VectorXd& seed_q,
                                         const Eigen::Matrix4d& relative_target,
                                         const std::string& frame_name,
                                         const PositionIKOptions& options);

  // --- scalar settings ---
  // Tolerances and damping are finite and >= 0: anything else is refused with
  // std::invalid_argument and the old value stays (a NaN or negative one reaches the backend,
  // whose answer then "succeeds" through the fallback).
  void set_tolerance(double value) {
    detail::require_finite_non_negative(value, "tolerance");
    tolerance = value;
  }
  void set_regularization_epsilon(double epsilon) {
    detail::require_finite_non_negative(epsilon, "epsilon");
    tolerance = epsilon;
  }
  void set_constraint_tolerance(double epsilon) {
    detail::require_finite_non_negative(epsilon, "constraint tolerance");
    constraint_tolerance = epsilon;
  }
  // At least one backend iteration: fewer ends every solve at "iteration limit reached". Until
  // it is set, a solve's backend may take as many iterations as its rows need.
  void set_max_iterations(int max_iter) {
    detail::refuse_unless(max_iter >= 1, "max_iterations", ">= 1", max_iter);
    max_iterations = max_iter;
    max_iterations_set = true;
  }
  void set_damping(double value) {
    detail::require_finite_non_negative(value, "damping");
    damping = value;
    runtime_config_.damping = value;
  }
  void set_limit_recovery_gain(double gain) {
    detail::refuse_unless(!std::isnan(gain), "limit recovery gain", "a number", gain);
    limit_recovery_gain = gain < 0.0 ? 0.0 : (gain > 1.0 ? 1.0 : gain);
  }
  void set_limit_recovery_hysteresis(double enter_epsilon, double exit_epsilon) {
    const double enter = enter_epsilon > 0.0 ? enter_epsilon : 0.0;
    limit_recovery_enter_epsilon = enter;
    limit_recovery_exit_epsilon = exit_epsilon > enter ? exit_epsilon : enter;
  }
  void set_limit_exit_release_margin(double margin) {
    limit_exit_release_margin = margin > 0.0 ? margin : 0.0;
  }

  // --- switches ---
  void enable_velocity_limits(bool enable) { velocity_limits_enabled = enable; }
  void enable_position_limits(bool enable) { position_limits_enabled = enable; }
  void enable_timing_breakdown(bool enable) { timing_breakdown_enabled = enable; }
  void enable_saturation_exit_behavior(bool enable) { saturation_exit_behavior = enable; }
  bool saturation_exit_behavior_enabled() const { return saturation_exit_behavior; }
  void enable_position_ik_debug(bool enable) { position_ik_debug = enable; }
  void set_solver_recovery_enabled(bool) {}
  bool solver_recovery_enabled() const { return false; }

  // --- per-joint limits, metric and acceleration state ---
  // Replaces the model limit of that joint in the velocity solve (box rows included); +inf lifts
  // it. An index outside [0, nv) or a negative or NaN limit is refused with
  // std::invalid_argument and the old override stays.
  void set_joint_velocity_limit(int nv_idx, double limit) {
    const int nv = robot_->nv();
    if (nv_idx < 0 || nv_idx >= nv)
      throw std::invalid_argument("nv_idx must be a valid nv index in [0, " +
                                  std::to_string(nv > 0 ? nv - 1 : 0) + "]; got " +
                                  std::to_string(nv_idx));
    detail::refuse_unless(limit >= 0.0, "joint velocity limit", ">= 0", limit);
    joint_velocity_limit_overrides[nv_idx] = limit;
  }
  void clear_joint_velocity_limit_overrides() { joint_velocity_limit_overrides.clear(); }
  // Higher weight: that joint contributes less motion. Stored as scales 1/sqrt(w/g) around the
  // geometric mean g; all-ones weights leave the solve unweighted. nv finite weights, or none
  // (std::invalid_argument): a vector the solve would ignore must not read as accepted.
  void set_joint_metric_weights(const Eigen::VectorXd& weights);
  void clear_joint_metric_weights() { joint_metric_weights.resize(0); }
  void enable_acceleration_limits(bool enable);
  void set_acceleration_limits(const Eigen::VectorXd& limits);
  void set_previous_joint_velocities(const Eigen::VectorXd& velocities);
  Eigen::VectorXd get_previous_joint_velocities() const { return previous_joint_velocities; }

  // --- runtime configuration ---
  void configure_runtime(const SolverRuntimeConfig& config);
  void reset_adaptive_state();
  SolverRuntimeConfig runtime_config() const { return runtime_config_; }
  // Default position-step options with the stored runtime configuration's max_steps and
  // adaptive time-step fields; defined in soravel/position_ik.hpp.
  PositionStepOptions make_position_step_options() const;
  void reset_auto_task_layout_state();


  // --- linear velocity, tight and relative pose constraints ---
  // Every builder below reads the model's current kinematics and returns its rows as they are:
  // the velocity solve zeroes the excluded joint columns and applies the contact projector.
  // Caller rows lower <= C dq <= upper of every velocity solve. Invalid rows throw
  // std::invalid_argument and leave the stored rows unchanged; zero rows are accepted.
  void set_linear_velocity_constraints(const Eigen::MatrixXd& C, const Eigen::VectorXd& lower_bounds,
                                       const Eigen::VectorXd& upper_bounds);
  // Stacks the new rows below the stored ones (a set when nothing is stored).
  void append_linear_velocity_constraints(const Eigen::MatrixXd& C,
                                          const Eigen::VectorXd& lower_bounds,
                                          const Eigen::VectorXd& upper_bounds);
  void clear_linear_velocity_constraints();
  int get_linear_velocity_constraint_rows() const;
  // The stored rows, untagged; empty when none.
  std::optional<VelocityConstraintRows> compute_linear_velocity_constraints() const;
  // Holds a frame's origin within +/- position_epsilon of target_point on each world axis whose
  // mask entry is > 0.5.
  void add_tight_point_constraint(const std::string& frame_name, const Eigen::Vector3d& target_point,
                                  double position_epsilon, const Eigen::Vector3d& axis_mask);
  // Holds a frame within +/- position_epsilon (world axes) and +/- orientation_epsilon (rotation
  // error log3(R_target^T R), target axes) of the top 3 x 4 block of target_pose. An empty mask
  // selects all six axes.
  void add_tight_frame_pose_constraint(const std::string& frame_name,
                                       const Eigen::Matrix4d& target_pose, double position_epsilon,
                                       double orientation_epsilon,
                                       const Eigen::VectorXd& axis_mask = Eigen::VectorXd());
  void clear_tight_point_constraints() { tight_point_constraints.clear(); }
  void clear_tight_frame_pose_constraints() { tight_frame_pose_constraints.clear(); }
  // One row per selected axis, bounded by the joint-box rule with limits at +/- epsilon; a row is
  // tagged while its frame lies outside the box by more than the constraint tolerance.
  std::optional<VelocityConstraintRows> compute_tight_frame_pose_constraints() const;
  std::optional<VelocityConstraintRows> compute_tight_point_constraints() const;
  // Keeps T_a^-1 T_b (position xyz, rotation vector xyz) within the bounds on the masked axes.
  // Frame names are resolved at the next build, where an unknown name throws.
  void configure_relative_pose_constraint(const std::string& frame_a, const std::string& frame_b,
                                          const Eigen::VectorXd& lower_bounds,
                                          const Eigen::VectorXd& upper_bounds,
                                          const Eigen::VectorXd& axis_mask = Eigen::VectorXd());
  void clear_relative_pose_constraint() { relative_pose_constraint.reset(); }
  // Rows that keep each selected axis inside its interval for one period; rows of axes outside
  // their interval (by more than 1e-4) are tagged.
  std::optional<VelocityConstraintRows> compute_relative_pose_constraint() const;

  // --- floating-base bounds ---
  // Floating-base bounds on the free-flyer configuration coordinates 0-2 (position) and 3-5 (the
  // quaternion's vector part); a block bounds the velocity solve while both of its vectors are set.
  // Stored as given: a lower bound above the upper one is kept, an infinite entry leaves that side
  // open. A NaN entry is refused with std::invalid_argument and the stored bounds stay. A
  // fixed-base robot ignores them.
  void set_base_position_bounds(const Eigen::Vector3d& lower, const Eigen::Vector3d& upper);
  void set_base_orientation_bounds(const Eigen::Vector3d& lower, const Eigen::Vector3d& upper);
  void clear_base_bounds();
  // (lower, upper) while that block is set.
  std::optional<std::pair<Eigen::Vector3d, Eigen::Vector3d>> get_base_position_bounds() const;
  std::optional<std::pair<Eigen::Vector3d, Eigen::Vector3d>> get_base_orientation_bounds() const;

  // --- contact frames ---
  // Contact frames are held still by projection: while the list is not empty, every velocity the
  // solve produces lies in the null space of their stacked Jacobians (linear rows for a point
  // contact, all six for any other type). Re-adding a frame replaces its type in place.
  void add_contact_frame(const std::string& frame_name,
                         ContactType contact_type = ContactType::RIGID_CONTACT);
  // Clears the list, then adds each name; a refused name leaves the names before it configured.
  void configure_contact_frames(const std::vector<std::string>& frame_names,
                                ContactType contact_type = ContactType::RIGID_CONTACT);
  void clear_contact_frames() { contact_frames.clear(); }
  bool has_contact_frames() const { return !contact_frames.empty(); }
  const std::vector<ContactFrame>& get_contact_frames() const { return contact_frames; }
  // Null-space projector (nv x nv) of the stacked contact Jacobians at the model's current
  // kinematics; the identity without contact frames.
  Eigen::MatrixXd compute_contact_projector() const;

  // --- balance constraints ---
  // Support frames are "world" or a frame fixed to the root; polygons lie in its x-y plane. A
  // configure call refuses bad input with std::invalid_argument (the CoM polygon: an unknown
  // frame with std::runtime_error) and then keeps the earlier configuration; on success it
  // replaces it. The compute_* builders read the model's current kinematics.
  // CoM support polygon: one row per edge on the CoM speed toward it (speed, braking and
  // one-step reach limits; an edge already crossed by more than 1e-4 demands motion back).
  void configure_com_constraint(const Eigen::MatrixXd& support_polygon, double margin = 0.0,
                                const std::string& frame_name = "world", double com_vel_max = 0.4,
                                double com_acc_max = 0.1, bool use_acceleration_limits = true,
                                double proximity_fraction = 0.0);
  void clear_com_constraint();
  // 0.0 when not configured; +infinity for a proximity fraction of 0.
  double get_com_proximity_threshold() const;
  std::optional<VelocityConstraintRows> compute_com_constraint();
  // Capture point c_xy + J_com dq / omega of the commanded velocity inside the polygon. A
  // positive omega overrides, else a positive height, else the CoM height above the support.
  void configure_capture_point_constraint(const Eigen::MatrixXd& support_polygon,
                                          double margin = 0.0,
                                          const std::string& frame_name = "world",
                                          double height = -1.0, double omega = -1.0,
                                          double gravity_z = -9.81);
  void clear_capture_point_constraint();
  std::optional<VelocityConstraintRows> compute_capture_point_constraint();
  // The state (q, dq) in scratch data: neither the solver nor the model changes.
  SupportPointEvaluation evaluate_capture_point_constraint(const Eigen::VectorXd& q,
                                                           const Eigen::VectorXd& dq) const;
  // ZMP of the momentum rate A (dq - current_dq) / dt + a inside the polygon, vertical support
  // force >= fz_min. Solves then need the current joint velocity.
  void configure_velocity_zmp_constraint(const Eigen::MatrixXd& support_polygon,
                                         double margin = 0.0,
                                         const std::string& frame_name = "world",
                                         double fz_min = 1.0, double gravity_z = -9.81);
  void clear_velocity_zmp_constraint();
  std::optional<VelocityConstraintRows> compute_velocity_zmp_constraint(const Eigen::VectorXd& current_dq);
  SupportPointEvaluation evaluate_velocity_zmp_constraint(const Eigen::VectorXd& q,
                                                          const Eigen::VectorXd& current_dq,
                                                          const Eigen::VectorXd& dq_command) const;
  // Bounds on the selected axes (mask entries not 0; empty = all six) of A(q) dq.
  void configure_centroidal_momentum_bounds(const Eigen::VectorXd& lower,
                                            const Eigen::VectorXd& upper,
                                            const Eigen::VectorXd& axis_mask = Eigen::VectorXd());
  void clear_centroidal_momentum_bounds();
  // Empty when no bounds are configured.
  Eigen::VectorXd get_centroidal_momentum_bounds_lower() const;
  Eigen::VectorXd get_centroidal_momentum_bounds_upper() const;
  Eigen::VectorXd get_centroidal_momentum_bounds_axis_mask() const;
  std::optional<VelocityConstraintRows> compute_centroidal_momentum_bounds_constraint();
  // Momentum bounds, capture point or velocity ZMP configured.
  bool has_active_velocity_centroidal_hard_constraints() const;
  // The exact test of a solve's answer dq at q against those three, within
  // max(10 x constraint tolerance, 1e-8); the failure text goes to *message.
  bool validate_centroidal_velocity_candidate(const Eigen::VectorXd& q,
                                              const Eigen::VectorXd* current_dq,
                                              const Eigen::VectorXd& dq, std::string* message);

  // --- collision avoidance services ---
  // The configured minimum distance while a collision constraint is configured and enabled,
  // else -1.0.
  double get_collision_min_distance() const;
  bool set_collision_min_distance(double d);
  // Velocity rows lower <= C dq <= upper, one per selected pair, at the model's current
  // kinematics (the caller updates the model first); none without a configured constraint or
  // near pair. The overload without argument uses row_dt = max(1e-6, dt). std::invalid_argument
  // for a row_dt that is not finite and > 0.
  std::optional<CollisionConstraintRows> compute_collision_constraint();
  std::optional<CollisionConstraintRows> compute_collision_constraint(double row_dt);
  std::optional<LinearizedCollisionConstraint> linearize_collision_velocity_constraint(double row_dt);
  // Checks every allowed collision pair at every sample against its effective floor (a pair
  // below its floor at the seed may not get worse), in a private workspace: the model's state
  // and geometry data are not touched. Reuses the pair list and the seed distances across calls.
  // Never throws for bad input.
  CollisionSampleValidationResult validate_collision_samples(const Eigen::VectorXd& seed,
                                                             const std::vector<Eigen::VectorXd>& samples);

  // --- post-step collision evaluation ---
  // Per pair: distance at q minus the pair's effective floor (NaN for pairs not evaluated);
  // empty without a configured constraint or collision geometry. Leaves the model at q with zero
  // velocity. std::runtime_error for a q of the wrong size.
  std::vector<double> evaluate_post_step_collision_recovery_margins(const Eigen::VectorXd& q);
  // The pairs of the last rows and the pair cache's candidates (as a set).
  std::vector<std::uint64_t> get_post_step_rejection_pair_indices() const;
  // Smallest finite distance result of the rejection pairs (every pair when there are none) in
  // the geometry data as it stands.
  std::optional<double> evaluate_post_step_collision_distance_from_current_results();
  // Smallest distance over the pairs that decide a step's rejection, at q. Changes model and
  // solver state like the margin evaluation.
  std::optional<double> evaluate_post_step_collision_distance_mutating(const Eigen::VectorXd& q);
  // The same with the model, the geometry results and the collision caches left as they were.
  std::optional<double> evaluate_post_step_collision_distance(const Eigen::VectorXd& q);
  // Remembers, for pairs that start a position-step command just above (<= 3 mm) or just below
  // (<= 0.1 mm) their required distance, the distance at q as a floor for the following steps.
  void capture_position_step_collision_command_floor(const Eigen::VectorXd& q);

  // --- collision debug queries (an empty q means the model's current configuration) ---
  // The closest active pair with witness points; the model's state is restored afterwards.
  std::optional<CollisionDebugInfo> evaluate_collision_debug(const Eigen::VectorXd& q = Eigen::VectorXd());
  // Smallest finite distance over the active pairs; the model's state is restored afterwards.
  std::optional<double> evaluate_min_collision_distance(const Eigen::VectorXd& q = Eigen::VectorXd());
  // Smallest finite distance over the listed pairs (invalid or inactive ones skipped); leaves
  // the model at q.
  std::optional<double> evaluate_min_collision_distance_targeted(
      const Eigen::VectorXd& q, const std::vector<std::uint64_t>& pair_indices);
  // Smallest (distance - override) over the pairs with a minimum-distance override; negative
  // when one lies inside its own minimum distance. Leaves the model at q.
  std::optional<double> evaluate_per_pair_override_violations(const Eigen::VectorXd& q);
  // Out of line: inlined, GCC 12 takes the optional's reset for a read of uninitialised storage.
  void invalidate_collision_validation_state_certificates();
  std::string canonical_pair_key(const std::string& a, const std::string& b) const {
    return a.compare(b) <= 0 ? a + "|" + b : b + "|" + a;
  }
  const std::optional<CollisionDebugInfo>& get_last_collision_debug() const {
    return last_collision_debug;
  }
  const std::vector<CollisionDebugInfo>& get_last_collision_debug_list() const {
    return last_collision_debug_list;
  }
  std::uint64_t get_last_post_step_collision_exact_distance_queries() const {
    return last_post_step_collision_exact_distance_queries;
  }
  std::uint64_t get_last_post_step_collision_motion_bound_culled_pairs() const {
    return last_post_step_collision_motion_bound_culled_pairs;
  }
  void set_collision_repulsion_deadband(double metres) {
    collision_repulsion_deadband = metres > 0.0 ? metres : 0.0;
  }
  double get_collision_repulsion_deadband() const { return collision_repulsion_deadband; }
  void set_collision_recovery_scale(double scale) {
    const double lower = scale > 0.01 ? scale : 0.01;
    collision_recovery_scale = lower < 2.0 ? lower : 2.0;
  }
  double get_collision_recovery_scale() const { return collision_recovery_scale; }
  void set_collision_max_separation_speed_nonpenetrating(double mps) {
    collision_max_separation_speed_nonpenetrating = mps > 0.0 ? mps : 0.0;
  }
  double get_collision_max_separation_speed_nonpenetrating() const {
    return collision_max_separation_speed_nonpenetrating;
  }
  void set_non_worsening_collision_floor_enabled(bool enable) {
    if (enable == non_worsening_collision_floor_enabled) return;
    ++collision_configuration_revision;
    non_worsening_collision_floor_enabled = enable;
    invalidate_collision_validation_state_certificates();
  }
  bool get_non_worsening_collision_floor_enabled() const {
    return non_worsening_collision_floor_enabled;
  }
  void set_collision_structural_floor(double metres) {
    const double v = metres > 0.0 ? metres : 0.0;
    if (v == collision_structural_floor) return;
    ++collision_configuration_revision;
    collision_structural_floor = v;
    invalidate_collision_validation_state_certificates();
  }
  double get_collision_structural_floor() const { return collision_structural_floor; }
  CollisionTuningMode get_collision_tuning_mode() const { return collision_tuning_mode; }
  int get_collision_refinement_time_budget_us() const { return collision_refinement_time_budget_us; }
  bool sphere_broadphase_enabled() const { return sphere_broadphase_enabled_; }
  const SphereBroadphase& get_sphere_broadphase() const { return sphere_broadphase; }

  // --- collision avoidance configuration ---
  // Pairs are (geometry object name, geometry object name). Keeps every collision pair admitted
  // by the filters (an empty include list admits all, an excluded pair never takes part) at or
  // above min_distance (clamped to >= 0), with at most max_constraints (>= 1) nominal rows per
  // solve. Writes into the shared model's collision data: rejected pairs become inactive for
  // every collision query of that model, and every pair computes signed distances. Throws
  // std::runtime_error when the model has no collision geometry (nothing changes then).
  using CollisionPairNames = std::vector<std::pair<std::string, std::string>>;
  void configure_collision_constraint(double min_distance, const CollisionPairNames& include_pairs,
                                      const CollisionPairNames& exclude_pairs,
                                      bool nearest_points_all_pairs, int max_constraints);
  // configure_collision_constraint(min_distance, link_pairs, {}, true, 1).
  void add_collision_constraint(const CollisionPairNames& link_pairs, double min_distance);
  // Disables collision avoidance; filters, overrides and settings stay for the next configure.
  void clear_collision_constraint();
  // Per-pair minimum distances, replacing min_distance for their pairs. A geometry object
  // matches a link name when its parent frame's name CONTAINS that name: "" matches every
  // object and "arm" also matches "forearm". With activate_when_clear the override waits until
  // a row computation first measures the pair at or above it; without, it applies at once.
  // Overrides survive configure and clear of the constraint.
  void set_collision_pair_min_distance(const std::string& link_a, const std::string& link_b,
                                       double min_distance, bool activate_when_clear);
  void clear_collision_pair_min_distance(const std::string& link_a, const std::string& link_b);
  // Active overrides, then pending ones, as (pair key, distance).
  std::vector<std::pair<std::string, double>> get_collision_pair_min_distance_overrides() const;
  bool collision_pair_allowed(const std::string& a, const std::string& b) const;
  // Admitted pairs in collision-pair order; empty unless configured.
  CollisionPairNames get_active_collision_pairs() const;
  // Candidate pair cache: between full scans (every full_refresh_interval computations) only
  // pairs that were within min_distance + candidate_distance_margin, at most
  // max_cached_candidates of them, and the previous row pairs are measured. Resets the cache.
  void enable_collision_pair_cache(bool enable, int full_refresh_interval,
                                   double candidate_distance_margin, int max_cached_candidates);
  // Time budget of the exact queries of a cached scan, in microseconds of a monotonic clock;
  // 0 = none; negative values store 0.
  void set_collision_refinement_time_budget_us(int budget_us);
  // Applies the preset's cache, budget, gating, multiplier and broadphase settings.
  void set_collision_tuning_mode(CollisionTuningMode mode);
  // Gating: only pairs closer than min_distance + activation margin get rows.
  void set_proximity_gated_collision_activation_enabled(bool enable);
  bool get_proximity_gated_collision_activation_enabled() const;
  // activation margin = multiplier x min_distance (the stall handler's nominal distance when
  // larger and the handler is on); a multiplier <= 0 gives margin 0.
  void set_collision_constraint_activation_multiplier(double multiplier);
  double get_collision_constraint_activation_multiplier() const;
  double get_collision_constraint_activation_margin() const;
  // Broadphase culling of far pairs; builds the bounding volumes once, when first needed.
  void enable_sphere_broadphase(bool enable);
  void invalidate_collision_validation_cache();
  // (required distance, effective floor) of collision pair pair_index at distance d. May
  // activate a pending override and fixes the pair's non-worsening floor at its first call.
  // std::logic_error without a configured constraint, std::out_of_range for a bad index.
  std::pair<double, double> resolve_collision_recovery_distances(std::uint64_t pair_index,
                                                                 double distance);

  // --- stall handler and elastic band queries ---
  bool stall_handler_enabled() const { return stall_handler.enabled; }
  int stall_handler_threshold() const { return stall_handler.stall_threshold; }
  double stall_handler_restore_rate() const { return stall_handler.restore_rate; }
  double stall_handler_floor_fraction() const { return stall_handler.floor_fraction; }
  bool elastic_band_enabled() const { return elastic_band.enabled; }

  // Stall handler: after a run of stalled solves near an obstacle it lowers the collision minimum
  // distance, and raises it back step by step once solves move again.
  void enable_stall_handler(double nominal_min_distance);
  void disable_stall_handler();
  void configure_stall_handler(int stall_threshold, double restore_rate, double floor_fraction);
  bool stall_handler_is_relaxed() const;
  double stall_handler_current_min_distance() const { return stall_handler.current_min_distance; }
  int stall_handler_consecutive_stall_steps() const { return stall_handler.consecutive_stall_steps; }
  // Called after every velocity solve.
  void stall_handler_update(const VelocitySolverResult& result);

  // Elastic band: widens the position limits of joints that block the primary task, and lets the
  // widening decay once the task is free again.
  void enable_elastic_band(double delta_max);
  void disable_elastic_band();
  void configure_elastic_band(double delta_max, double expand_rate, double decay_rate,
                              int stall_threshold, bool expand_only_saturated);
  Eigen::VectorXd elastic_band_deltas() const;
  double elastic_band_max_delta() const;
  bool elastic_band_is_expanded() const;
  // Called after every velocity solve.
  void elastic_band_update(const VelocitySolverResult& result);

  // --- solve stages ---
  // The stages of the velocity solve, called by the position step and the tests. Their state and
  // record types are defined in soravel/detail/kinematics_solver_state.hpp.
  using PositionStepTargetSignature = detail::PositionStepTargetSignature;
  using PositionStepTargetMotion = detail::PositionStepTargetMotion;
  using PositionStepMeritWindow = detail::PositionStepMeritWindow;
  using StallHandlerState = detail::StallHandlerState;
  using ElasticBandState = detail::ElasticBandState;
  using ComConstraintConfig = detail::ComConstraintConfig;
  using SupportPointConstraintConfig = detail::SupportPointConstraintConfig;
  using CentroidalMomentumBoundsConfig = detail::CentroidalMomentumBoundsConfig;
  using RelativePoseConstraintConfig = detail::RelativePoseConstraintConfig;
  using LinearVelocityConstraintConfig = detail::LinearVelocityConstraintConfig;
  using TightFramePoseConstraint = detail::TightFramePoseConstraint;
  using TightPointConstraint = detail::TightPointConstraint;
  using CollisionConstraintConfig = detail::CollisionConstraintConfig;
  using CollisionValidationStateCertificate = detail::CollisionValidationStateCertificate;
  using PostStepCollisionDistanceCertificate = detail::PostStepCollisionDistanceCertificate;
  using ObjectiveLevels = detail::ObjectiveLevels;
  using WeightedAdvisoryResult = detail::WeightedAdvisoryResult;
  using WeightedAdvisorInputs = detail::WeightedAdvisorInputs;
  using WeightedFallbackCheck = detail::WeightedFallbackCheck;
  using PriorityToleranceRow = detail::PriorityToleranceRow;

  // Automatic task layout. Start of a velocity solve: picks MERGED or SPLIT from the previous solve's binding score
  // (with hysteresis and a cooldown back to MERGED) and applies it to every switching group.
  void select_auto_task_layout();
  // End of a velocity solve: records how hard the solve was pressed by task scaling, joint
  // saturation and collision proximity, for the next selection.
  void update_auto_task_layout_feedback(const VelocitySolverResult& result);
  // After a merged solve that failed or was binding, switches to SPLIT and solves again with the
  // given one-solve overrides; keeps a successful merged result over a failed split one.
  VelocitySolverResult retry_auto_task_layout_as_split_if_needed(
      const Eigen::VectorXd& q, VelocitySolverResult merged_result,
      const std::vector<int>& locked_indices,
      const std::optional<TorsoPoseConstraintOptions>& torso_constraint,
      std::optional<double> step_scalar,
      const std::vector<PositionStepPriorityConstraintSpec>& priority_specs,
      bool acceleration_anchor);

  // --- objective levels ---
  // Velocity index -> configuration index (or kVelocityToConfigUnmapped); rebuilt when the
  // robot pointer or nv changed since it was built.
  const std::vector<int>& velocity_to_config_index_cache();
  // Cuts Jacobian columns of joints that sit just inside a position limit so that no level asks
  // for motion further into that limit.
  void clamp_jacobians_near_joint_limits(std::vector<Eigen::MatrixXd>& jacobians,
                                         const std::vector<Eigen::VectorXd>& goals,
                                         const std::vector<ObjectiveSolveConfig>& objective_configs,
                                         const std::vector<int>& velocity_to_config) const;

  // --- objective preconditioning and the weighted advisor ---
  // Inspects the selected levels against the lower bounds of one row family (C x >= lower):
  // a level whose own least-squares velocity violates some row is left alone when the violation
  // can be repaired in its null space (all violated rows repairable, or a level too ill-conditioned
  // to project, against conditioning_limit when finite and > 0), otherwise replaced by the
  // equivalent level without the directions into the violated rows. Given Jacobian copies (and
  // goal copies to fill them first) receive each projected level's Jacobian before its rows are
  // reduced. True when some level was projected.
  static bool precondition_constraint_family(
      std::vector<Eigen::VectorXd>& goals, std::vector<Eigen::MatrixXd>& jacobians,
      const std::vector<bool>& level_selection, const Eigen::MatrixXd& C,
      const Eigen::VectorXd& lower, const std::vector<bool>& repairable_rows, double epsilon,
      double conditioning_limit, bool project_goal,
      std::vector<Eigen::VectorXd>* goal_copies = nullptr,
      std::vector<Eigen::MatrixXd>* jacobian_copies = nullptr);

  // Weights every level from its tasks and the advisor's scales, solves, fills out and the
  // result's weighted-advisory fields, and adapts the position scale. Never changes the
  // prioritized answer.
  void run_weighted_advisor(WeightedAdvisoryResult& out, const WeightedAdvisorInputs& inputs,
                            VelocitySolverResult& result);
  // Whether a weighted candidate may replace a failed prioritized answer: finite, inside the
  // hard rows, keeping the contacts still and, one step ahead, not worsening the CoM support,
  // relative-pose and collision margins. Leaves the model's kinematics at check.q.
  bool accept_weighted_fallback(const Eigen::VectorXd& candidate, const WeightedFallbackCheck& check);
  // Writes an accepted candidate into answer as a one-level MIN_ERROR success whose message
  // carries previous_message, and marks result as recovered by the fallback.
  static void apply_weighted_fallback(const WeightedAdvisoryResult& advisory,
                                      const Eigen::VectorXd& candidate,
                                      const std::string& previous_message, SolverResult& answer,
                                      VelocitySolverResult& result);
  // How far the current centre of mass lies outside the configured support polygon; 0 inside
  // or without the constraint.
  double com_support_violation() const;
  // Largest bound violation of the current relative pose over the selected axes; 0 without
  // the constraint.
  double relative_pose_bound_violation() const;

  // --- joint velocity box ---
  // Velocity interval of one coordinate from its distances to the lower and upper position limits
  // (negative when violated): braked toward each limit, driven back inside a violated limit, and
  // optionally kept min_velocity_headroom open away from a limit farther than the activation margin.
  std::pair<double, double> calculate_velocity_box_constraint(
      double position_margin_lower, double position_margin_upper, double velocity_limit,
      double acceleration_limit, double dt, double min_velocity_headroom,
      double headroom_activation_margin) const;

  // --- torso pose and priority tolerance rows ---
  // Torso pose rows of this solve from one_solve_torso_constraint, at the model's current
  // kinematics: the reference is its pose_bounds_reference_pose, else the torso frame's current
  // pose. Columns of jointly_excluded_joints are zeroed; the contact projection is not applied.
  // Empty when the options are missing, disabled or unusable, or the frame does not exist.
  std::optional<JointLimitNonWorseningRows> compute_torso_pose_constraint() const;

  // Appends to rows at most one row for the 3-block of error starting at block (0 or 3): along
  // the error's direction the error may grow only as fast as it can still be braked before the
  // tolerance (acceleration_limits), and an error past the tolerance must return within
  // time_step. Locked columns (one_solve_locked_indices) are zeroed and, when a projector (nv x nv)
  // is given, the row is taken times it. Nothing when the tolerance or time step is not finite
  // and > 0, the error is zero, or no joint can accelerate along the row.
  void priority_tolerance_rows(const Eigen::VectorXd& error, const Eigen::MatrixXd& jacobian,
                               int block, double tolerance, double time_step,
                               const std::optional<Eigen::MatrixXd>& projector,
                               std::vector<PriorityToleranceRow>& rows) const;
  // The priority tolerance rows of one_solve_priority_specs as one block (lower = bound, upper =
  // kFiniteBackendBound, no repairable flags), locked columns and projection already applied.
  // Empty unless acceleration limits are enabled with nv entries and some spec yields a row.
  // The tasks are read as they stand (the solve updates them first).
  std::optional<JointLimitNonWorseningRows> compute_priority_tolerance_constraint(
      const std::optional<Eigen::MatrixXd>& projector) const;
  // Smallest priority of the active tasks of one_solve_priority_specs; the largest int when none.
  int priority_tolerance_min_priority() const;

  // --- one-solve overrides ---
  void clear_one_solve_overrides() noexcept;

  // --- position-step services ---
  void reset_position_step_merit_window();
  void reset_position_step_continuity_state();
  // The continuity state between position steps (src/kinematics/position_step/position_step_signature.cpp).
  // A pose in the continuity frame, unchanged without a frame or for a relative frame task.
  Eigen::Matrix4d canonicalize_position_step_signature_pose(
      const std::string& task_name, const Eigen::Matrix4d& target_pose,
      const std::optional<SE3>& continuity_frame_pose) const;
  void update_position_step_target_motion_blocks(const PositionStepTargetSignature& signature);
  bool position_step_target_geometry_changed(const PositionStepTargetSignature& signature) const;
  // Stores the signature; true when a new command began. Non-finite content resets the
  // continuity state and stores nothing.
  bool update_position_step_target_signature(PositionStepTargetSignature signature);
  // The primary-task solve mode and fallback options of a step; a MIN_ERROR task stays MIN_ERROR.
  void apply_position_step_primary_task_options(const PositionStepOptions& options, Task* task) const;

  // Snapshot of everything a position step changes (soravel/position_step.hpp).
  struct PositionStepTaskModeRecord;
  struct PositionStepMutableStateSnapshot;
  PositionStepMutableStateSnapshot capture_position_step_mutable_state() const;
  // Writes the snapshot back and clears the one-shot inputs of the next velocity solve.
  void restore_position_step_mutable_state(const PositionStepMutableStateSnapshot& snapshot);

  // Outer acceleration limit: bounds the velocity implied by candidate_q to one acceleration
  // step around previous_velocity (and, with collision avoidance, to states that can still
  // brake without losing distance). False, nothing touched, when it does not apply; true when
  // candidate_q (and the model) hold the limited configuration.
  bool apply_position_step_outer_acceleration_limit(const Eigen::VectorXd& current_q,
                                                    const Eigen::VectorXd& previous_velocity,
                                                    const PositionStepOptions& options, double dt,
                                                    Eigen::VectorXd& candidate_q);
  // The same limit without the collision part; the model is left at candidate_q.
  std::optional<Eigen::VectorXd> estimate_position_step_componentwise_outer_candidate(
      const Eigen::VectorXd& current_q, const Eigen::VectorXd& previous_velocity,
      const PositionStepOptions& options, double dt, const Eigen::VectorXd& candidate_q);

  // Task metric projection: every active task gets the task-space image of the candidate's
  // velocity blended with reference_velocity by its terminal prediction weight, and one velocity
  // solve under the position-step context replaces candidate_q. Empty when it does not run.
  std::optional<VelocitySolverResult> apply_position_step_task_metric_projection(
      const Eigen::VectorXd& current_q, double dt, const Eigen::VectorXd& reference_velocity,
      const std::vector<int>& locked_indices,
      const std::optional<TorsoPoseConstraintOptions>& torso_constraint,
      const std::vector<PositionStepPriorityConstraintSpec>& priority_specs,
      const Eigen::VectorXd& current_joint_velocity, Eigen::VectorXd& candidate_q);
  // 1 for a task whose target moves, 0 for one that stands (and for orientation tasks).
  double position_step_task_terminal_prediction_weight(const Task& task,
                                                       const Eigen::VectorXd& error) const;

  // Continuity hold: true when the step should hold the current configuration (the merit window
  // of the continuity state decides).
  bool should_hold_position_step_for_continuity(
      const PositionIKResult& result, const Eigen::VectorXd& current_q, double initial_error,
      double final_error, const std::vector<double>& initial_target_errors,
      const std::vector<double>& final_target_errors,
      const std::vector<double>& initial_component_errors,
      const std::vector<double>& final_component_errors, int hold_level, double step_norm,
      bool enabled, bool collision_violated, bool extra_constraints);
  // One step of maximum deceleration from previous_velocity, outer-limited, into braked_q; true
  // when the braked step still moves.
  bool compute_position_step_continuity_brake(const Eigen::VectorXd& current_q,
                                              const Eigen::VectorXd& previous_velocity,
                                              const PositionStepOptions& options, double dt,
                                              Eigen::VectorXd& braked_q);

  // --- post-step phases of a position step (acceptance, recovery, stall escape, retry) ---
  // Post-step acceptance: keep q, shorten it along motion.displacement, or restore motion.q_before.
  // Runs only when q moved and collision avoidance is active (it checks both itself).
  void accept_position_step_collision(const detail::PositionStepMotion& motion,
                                      const PositionStepOptions& options, Eigen::VectorXd& q,
                                      detail::PositionStepRecoveryState& state,
                                      const detail::PositionStepCandidateFilter& filter = {});
  // Recovery gating and push (row push, then frame push) after the acceptance.
  void apply_position_step_recovery_motion(const detail::PositionStepMotion& motion,
                                           Eigen::VectorXd& q,
                                           detail::PositionStepRecoveryState& state);
  // Stall escape (nudge off joint limits with its distance check).
  void apply_position_step_stall_escape(const detail::PositionStepMotion& motion,
                                        Eigen::VectorXd& q,
                                        detail::PositionStepRecoveryState& state);
  // Minimum-error retry: reruns the step with the primary tasks in MIN_ERROR when the last
  // velocity solve shows a collapsed primary task; empty when nothing ran or the retry was
  // rolled back.
  using PositionStepPromotionRecords = std::vector<std::pair<Task*, TaskSolveMode>>;
  std::optional<PositionIKResult> attempt_min_error_position_step_retry(
      const Eigen::VectorXd& q, const PositionStepOptions& options, double dt, bool allowed,
      const VelocitySolverResult& velocity_result, const Eigen::VectorXd& q_candidate,
      const std::function<bool(PositionStepPromotionRecords*)>& promote,
      const std::function<PositionIKResult()>& rerun);
  // --- multi-target position step and preferred joint locks ---
  // One control cycle toward several targets of registered pose tasks (FrameTask,
  // AbsoluteFrameTask, RelativeFrameTask) in one velocity solve per step, the task priorities
  // deciding who wins. Targets of more important levels may carry priority tolerances: no motion
  // lets their error grow beyond them. Bad input is reported in the status, never thrown.
  PositionIKResult solve_position_step(const Eigen::VectorXd& current_q,
                                       const std::vector<TaskTarget>& targets,
                                       const PositionStepOptions& options);
  // One step with options.preferred_locked_joint_indices locked (the candidate); when it does
  // not track well enough, the state is taken back and one unlocked step runs instead.
  PositionIKResult solve_position_step_with_preferred_lock(const Eigen::VectorXd& current_q,
                                                           const Eigen::Matrix4d& target_pose,
                                                           const std::string& task_name,
                                                           const PositionStepOptions& options);
  PositionIKResult solve_position_step_with_preferred_lock(const Eigen::VectorXd& current_q,
                                                           const std::vector<TaskTarget>& targets,
                                                           const PositionStepOptions& options);
  // The state of one multi-target call (src/kinematics/position_step/position_step_multi.hpp).
  struct MultiTargetPositionStep;

  // --- single-target position step ---
  // One control cycle toward target_pose for the registered FrameTask task_name: up to
  // options.max_steps velocity solves with every configured task and constraint, each integrated
  // on the configuration manifold and checked, then the continuity and hold decisions carried
  // from call to call. Failures are reported in the result's status.
  PositionIKResult solve_position_step(const Eigen::VectorXd& current_q,
                                       const Eigen::Matrix4d& target_pose,
                                       const std::string& task_name,
                                       const PositionStepOptions& options);
  // The final centroidal test of a step: the velocity current_q -> result.q_solution over dt,
  // the time that motion covers (the position steps pass the sum of their inner steps).
  // Accepted: it becomes the result's joint velocities. Rejected: the result holds current_q at
  // rest, INFEASIBLE with the validation message, and false. True at once without centroidal
  // hard constraints.
  bool enforce_final_position_step_centroidal_candidate(const Eigen::VectorXd& current_q,
                                                        const Eigen::VectorXd& current_joint_velocity,
                                                        double dt, PositionIKResult& result);

 private:
  // Candidate with the preferred joints locked against the unlocked fallback; run executes one
  // step with the options it is given, target_errors gives (position, orientation) at q.
  PositionIKResult run_position_step_with_preferred_lock(
      const Eigen::VectorXd& current_q, const PositionStepOptions& options,
      const std::function<PositionIKResult(const PositionStepOptions&)>& run,
      const std::function<std::pair<double, double>(const Eigen::VectorXd&)>& target_errors);

  // The call state of one single-target step (src/kinematics/position_step/position_step_single.hpp) and the
  // finish after its step loop.
  struct PositionStepSingleCall;
  PositionIKResult finish_position_step(PositionStepSingleCall& call, PositionIKResult result);
  // The entry checks both position steps share: current_q and the installed joint velocity.
  // True, with the refusal written into result, when the call must not go on.
  bool refuse_position_step_entry(const Eigen::VectorXd& current_q,
                                  const PositionStepOptions& options,
                                  PositionIKResult& result) const;
  // One velocity solve of a position step: the step's context installed for it, then the
  // split-layout retry when the merged layout falls short.
  VelocitySolverResult solve_position_step_velocity(
      const Eigen::VectorXd& q, const std::vector<int>& locked_indices,
      const std::optional<TorsoPoseConstraintOptions>& torso_constraint, double dt,
      const std::vector<PositionStepPriorityConstraintSpec>& priority_specs, bool acceleration_anchor);

  friend struct KinematicsSolverTestAccess;
  friend class AccelerationSolver;  // the velocity collision lift reads the row build's counters

  // The tight rows with the box rule over a given step: solve_position integrates over its own
  // dt, not the solver's period.
  std::optional<VelocityConstraintRows> compute_tight_frame_pose_constraints(double step) const;
  std::optional<VelocityConstraintRows> compute_tight_point_constraints(double step) const;
  // The relative pose and torso rows over a given step: a position step's velocity solve is
  // integrated over the step's own length.
  std::optional<VelocityConstraintRows> compute_relative_pose_constraint(double step) const;
  std::optional<JointLimitNonWorseningRows> compute_torso_pose_constraint(double step) const;
  // The balance rows and checks over a given step: the CoM reach and the ZMP's momentum rate
  // are timed by the step the answer is integrated over.
  std::optional<VelocityConstraintRows> compute_com_constraint(double step);
  std::optional<VelocityConstraintRows> compute_velocity_zmp_constraint(
      const Eigen::VectorXd& current_dq, double step);
  SupportPointEvaluation evaluate_velocity_zmp_constraint(const Eigen::VectorXd& q,
                                                          const Eigen::VectorXd& current_dq,
                                                          const Eigen::VectorXd& dq_command,
                                                          double step) const;
  bool validate_centroidal_velocity_candidate(const Eigen::VectorXd& q,
                                              const Eigen::VectorXd* current_dq,
                                              const Eigen::VectorXd& dq, std::string* message,
                                              double step);
  detail::BalanceScratch& balance_scratch() const;

  // The velocity solve runs in three stages that hand their data on through one frame: levels
  // and row families, then the joint box and stacked rows, then the backend call and result.
  struct VelocitySolveFrame;
  void assemble_velocity_rows(VelocitySolveFrame& frame);
  void finish_velocity_solve(VelocitySolveFrame& frame, VelocitySolverResult& result);
  void fit_answer(VelocitySolveFrame& frame, VelocitySolverResult& result);

  // Every add_*_task: refuses a taken name, builds the task on the solver's model and
  // registers it; a constructor failure leaves the registry unchanged.
  template <typename TaskT, typename... Args>
  std::shared_ptr<TaskT> register_new_task(const std::string& name, Args&&... args) {
    if (task_map.count(name) != 0)
      throw std::runtime_error("Task with name '" + name + "' already exists");
    auto task = std::make_shared<TaskT>(name, robot_, std::forward<Args>(args)...);
    tasks_.push_back(task);
    task_map.emplace(name, task);
    return task;
  }

  // Model and registry. robot_, tasks_, dt_ and runtime_config_ carry a suffix because their
  // accessors take the plain names.
  std::shared_ptr<RobotModel> robot_;
  std::vector<std::shared_ptr<Task>> tasks_;
  std::unordered_map<std::string, std::shared_ptr<Task>> task_map;
  std::unordered_map<std::string, std::shared_ptr<PoseTaskGroup>> pose_task_groups;
  std::vector<ContactFrame> contact_frames;

  // Backend settings.
  double dt_ = 0.01;
  double tolerance = 0.1;
  double constraint_tolerance = 1e-6;
  double tight_tolerance = 1e-10;
  int max_iterations = 20;
  bool max_iterations_set = false;
  // The backend's iteration limit for a problem of `rows` hard rows and `levels` levels: the
  // caller's, once set; else room for every row to be pinned and released once per level.
  std::uint32_t backend_iteration_limit(Eigen::Index rows, std::size_t levels) const {
    if (max_iterations_set) return static_cast<std::uint32_t>(std::max(max_iterations, 1));
    const std::uint64_t room = 2u * static_cast<std::uint64_t>(std::max<Eigen::Index>(rows, 0)) *
                                   std::max<std::size_t>(levels, 1) +
                               static_cast<std::uint64_t>(max_iterations);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(room, 1u << 20));
  }
  double damping = 0.1;
  SolverRuntimeConfig runtime_config_;

  // Automatic task layout.
  TaskLayout active_task_layout = TaskLayout::MERGED;
  int auto_layout_cooldown_count = 0;
  bool auto_layout_feedback_pending = false;
  double last_binding_score = 0.0;

  // Weighted-advisor scale adaptation.
  double advisor_position_weight_scale_current = 1.0;
  double advisor_ratio_sum = 0.0;
  double advisor_epoch_elapsed_s = 0.0;
  int advisor_sample_count = 0;

  double norm_threshold = 1e10;
  int max_zero_scale_iters = 2;

  bool position_ik_debug = false;

  // Limits, metric and timing.
  double limit_recovery_gain = 0.5;
  double limit_recovery_enter_epsilon = 1e-4;
  double limit_recovery_exit_epsilon = 1e-4;
  double limit_exit_release_margin = 0.0;
  bool saturation_exit_behavior = false;
  bool velocity_limits_enabled = true;
  bool position_limits_enabled = true;
  std::unordered_map<int, double> joint_velocity_limit_overrides;
  Eigen::VectorXd joint_metric_weights;
  bool timing_breakdown_enabled = false;
  bool acceleration_limits_enabled = false;
  Eigen::VectorXd acceleration_limits;
  Eigen::VectorXd previous_joint_velocities;

  // Velocity indices that every active task excludes; rebuilt by every velocity solve.
  std::vector<int> jointly_excluded_joints;
  std::vector<int> non_worsening_lower_states;
  std::vector<int> non_worsening_upper_states;

  // Floating-base bounds; a block is active while both of its vectors are present.
  std::optional<Eigen::Vector3d> base_position_lower;
  std::optional<Eigen::Vector3d> base_position_upper;
  std::optional<Eigen::Vector3d> base_orientation_lower;
  std::optional<Eigen::Vector3d> base_orientation_upper;

  // One-solve overrides (interleaved with the position-step members they belong with); a solve
  // reads them and clears them on every exit.
  std::vector<int> one_solve_locked_indices;
  // Sorted union of the locked and excluded joints of the running position step; the collision
  // rows use it when the one-solve list is empty.
  std::vector<int> position_step_locked_indices;
  std::optional<TorsoPoseConstraintOptions> one_solve_torso_constraint;
  bool one_solve_reuse_kinematics = false;
  std::optional<double> one_solve_scalar;
  // Joint velocity of the running position step's cycle.
  std::optional<Eigen::VectorXd> position_step_current_dq;
  bool one_solve_flag = false;
  bool position_step_hold_active = false;

  // Position-step continuity state.
  std::optional<PositionStepTargetSignature> position_step_target_signature;
  std::unordered_map<std::string, PositionStepTargetMotion> position_step_target_motion;
  bool position_step_target_changed = true;
  bool position_step_target_moved = false;
  std::vector<double> position_step_collision_command_floors;
  int position_step_depth = 0;
  // True while the minimum-error retry reruns the position step.
  bool position_step_min_error_retry_active = false;
  // True while a preferred-lock candidate or fallback runs, so that it does not delegate again.
  bool position_step_preferred_lock_active = false;
  PositionStepMeritWindow merit_window;

  // Objective assembly buffers, then the velocity-to-configuration cache.
  ObjectiveLevels objective_levels;
  std::vector<int> velocity_to_config_cache;
  const RobotModel* velocity_to_config_cache_robot = nullptr;
  int velocity_to_config_cache_nv = -1;

  StallHandlerState stall_handler;
  ElasticBandState elastic_band;

  // Balance constraints; each is in force while present and enabled.
  std::optional<ComConstraintConfig> com_constraint;
  std::optional<CentroidalMomentumBoundsConfig> centroidal_momentum_bounds;
  std::optional<SupportPointConstraintConfig> capture_point_constraint;
  std::optional<SupportPointConstraintConfig> velocity_zmp_constraint;
  mutable std::shared_ptr<detail::BalanceScratch> balance_scratch_;

  std::optional<Eigen::VectorXd> one_solve_current_dq;
  // Buffers of the velocity solve kept between cycles so that a steady loop does not allocate;
  // busy while a solve uses them (a nested solve takes a frame of its own).
  std::shared_ptr<VelocitySolveFrame> velocity_frame_buffers;
  bool velocity_frame_busy = false;

  std::optional<RelativePoseConstraintConfig> relative_pose_constraint;
  std::optional<LinearVelocityConstraintConfig> linear_velocity_constraint;

  std::vector<PositionStepPriorityConstraintSpec> one_solve_priority_specs;

  std::vector<TightFramePoseConstraint> tight_frame_pose_constraints;
  std::vector<TightPointConstraint> tight_point_constraints;

  // Collision avoidance: configured means collision_config is present and enabled.
  std::optional<CollisionConstraintConfig> collision_config;
  std::unordered_map<std::string, double> collision_pair_min_distance_overrides;
  std::unordered_map<std::string, double> pending_collision_pair_min_distance_overrides;
  double collision_repulsion_deadband = 0.0;
  double collision_recovery_scale = 0.2;
  double collision_max_separation_speed_nonpenetrating = 0.15;
  bool non_worsening_collision_floor_enabled = false;
  double collision_structural_floor = 0.005;
  std::unordered_map<std::string, double> non_worsening_collision_floors;
  std::vector<int> collision_rows_locked_indices;
  std::optional<CollisionDebugInfo> last_collision_debug;
  std::vector<CollisionDebugInfo> last_collision_debug_list;
  std::shared_ptr<detail::CollisionRowScratch> collision_row_scratch;
  std::vector<unsigned char> collision_pair_allowed_mask;
  std::vector<std::uint64_t> collision_row_pair_indices;
  std::vector<std::uint64_t> collision_candidate_pair_indices;
  std::vector<unsigned char> collision_pair_cached;
  std::vector<double> collision_pair_cached_distance;
  std::vector<double> collision_pair_cached_frame_distance;
  std::vector<Eigen::Matrix3d> collision_pair_cached_relative_rotation;
  bool collision_pair_cache_enabled = true;
  int collision_pair_cache_full_refresh_interval = 5;
  double collision_pair_cache_candidate_distance_margin = 0.05;
  int collision_pair_cache_max_cached_candidates = 256;
  int collision_refinement_time_budget_us = 0;
  bool collision_pair_cache_valid = false;
  int collision_pair_cache_steps_since_full_scan = 0;
  std::size_t collision_pairs_considered = 0;
  std::size_t collision_exact_distance_queries = 0;
  std::size_t collision_bound_culled_pairs = 0;
  std::size_t collision_sphere_culled_pairs = 0;
  bool collision_budget_exhausted = false;
  double last_collision_min_distance = std::numeric_limits<double>::infinity();
  double last_collision_min_floor_margin = std::numeric_limits<double>::infinity();
  bool last_collision_scan_was_full = false;
  std::optional<CollisionConstraintRows> last_collision_rows;
  double last_collision_rows_dt = std::numeric_limits<double>::quiet_NaN();
  Eigen::VectorXd last_collision_rows_configuration;
  std::vector<std::shared_ptr<PostStepCollisionDistanceCertificate>> post_step_collision_certificates;
  std::uint64_t last_post_step_collision_exact_distance_queries = 0;
  std::uint64_t last_post_step_collision_motion_bound_culled_pairs = 0;
  CollisionTuningMode collision_tuning_mode = CollisionTuningMode::BALANCED;
  bool sphere_broadphase_enabled_ = true;
  double last_joint_velocity_norm = 0.0;
  std::unordered_map<std::uint64_t, int> collision_stuck_counts;
  std::unordered_map<std::uint64_t, double> collision_stuck_last_distance;
  std::uint64_t collision_validation_cache_revision = 1;
  std::uint64_t collision_configuration_revision = 1;
  std::optional<CollisionValidationStateCertificate> collision_validation_state_certificate;
  std::vector<detail::CollisionValidationPair> collision_validation_pairs;
  std::vector<unsigned char> collision_validation_mask;
  const rigid_body::GeometryModel* collision_validation_geometry_model = nullptr;
  std::uint64_t collision_validation_geometry_object_count = 0;
  std::uint64_t collision_validation_pair_count = 0;
  std::unique_ptr<rigid_body::Data> collision_validation_data;
  std::unique_ptr<rigid_body::GeometryData> collision_validation_geometry_data;
  SphereBroadphase sphere_broadphase;

  // Collision internals (src/kinematics/collision/).
  struct CollisionPairScan {
    std::vector<std::pair<double, std::uint64_t>> evaluated;  // (distance, pair), admitted pairs
    std::optional<std::uint64_t> closest;
  };
  bool collision_configured() const { return collision_config && collision_config->enabled; }
  // The scan state a configure or clear starts from.
  void reset_collision_scan_state();
  // Sizes the per-pair cache to n pairs and empties it.
  void reset_collision_pair_cache(std::size_t n);
  // Bounds (lower, upper) of the distance rate of pair i at distance d for rows of time step dt;
  // d minus the effective floor goes to *margin when given.
  std::pair<double, double> compute_collision_row_bounds(std::uint64_t pair_index, double distance,
                                                         double dt, double* margin = nullptr);
  // With acceleration limits on, caps the approach speed of a row so the pair can still stop
  // before its floor.
  double apply_collision_braking_bound(double lower, double margin,
                                       const Eigen::Ref<const Eigen::RowVectorXd>& row,
                                       const std::vector<int>& locked_indices, double dt) const;
  // One pair scan of a row computation: candidates, culling, exact distances, cache upkeep.
  CollisionPairScan scan_collision_pairs(double dt, bool predictive);
  // After the rows are chosen: the candidates of the next cached scans.
  void update_collision_candidates(const CollisionPairScan& scan);
  // Order of a budgeted cached scan: measured pairs first, nearest first, then pair index.
  bool collision_pair_less(std::uint64_t i, std::uint64_t j) const;
  // Locked velocity indices of the current solve: the one-solve list, else the position step's.
  const std::vector<int>& collision_locked_indices() const {
    return one_solve_locked_indices.empty() ? position_step_locked_indices : one_solve_locked_indices;
  }
  // (required distance, effective floor) of pair i as the post-step evaluation resolves it: a
  // pending override is never activated; a missing non-worsening floor is inserted only when
  // insert_value is given, with that value.
  std::pair<double, double> post_step_pair_floor(std::uint64_t pair_index,
                                                 std::optional<double> insert_value);
  // Canonical key of pair i, from a table rebuilt when the model's pair list changes.
  const std::string& collision_pair_key(std::uint64_t pair_index);
  std::vector<std::string> collision_pair_keys;
  const rigid_body::GeometryModel* collision_pair_keys_model = nullptr;
  std::uint64_t collision_pair_keys_revision = 0;
  // evaluate_collision_debug for a caller that needs the closest pair only when it is nearer
  // than `below`: pairs the broadphase keeps at or beyond it are not measured, so the answer may
  // be empty or a pair at or beyond `below` when none is nearer.
  std::optional<CollisionDebugInfo> evaluate_collision_debug_below(const Eigen::VectorXd& q, double below);
  // evaluate_min_collision_distance for a caller that asks only whether some pair is nearer than
  // `below`, measured the same way.
  std::optional<double> evaluate_min_collision_distance_below(const Eigen::VectorXd& q, double below);
  // Row pairs whose separation demand the last row build cut to a share of what their joints
  // can give within the velocity limits (to nothing when no joint parts them).
  std::vector<std::uint64_t> collision_capped_pairs;
  // Names the row pairs of the last row build that lie below their floor: all of them when the
  // solve failed, else only those whose demand was cut. Empty when there is none.
  std::string collision_floor_note(bool failed);
  // Configuration of the last pair scan (last_collision_min_distance belongs to it) and the
  // collision configuration revision the last rows were built under.
  Eigen::VectorXd last_collision_scan_configuration;
  std::uint64_t last_collision_rows_revision = 0;
  // The collision floor at the end of a velocity step: the near pairs are measured where q
  // integrated by v over step lands; when one ends more than 1e-4 below its floor (or, already
  // below, worse), v is scaled back until none does. Returns the scale (1: v kept). Queries it
  // makes are added to result's exact-query count.
  double hold_collision_floor(const Eigen::VectorXd& q, double step, Eigen::Ref<Eigen::VectorXd> v,
                              VelocitySolverResult& result);
  // Workspace of the floor hold: kinematics and geometry at the step's end, which pairs got an
  // exact distance there (the next scan at that very configuration reuses them), and the pairs
  // that cut a step, which keep a row while they stay near their floor.
  std::optional<rigid_body::Data> collision_floor_kinematics;
  std::optional<rigid_body::GeometryData> collision_floor_geometry;
  Eigen::VectorXd collision_floor_configuration;
  std::vector<unsigned char> collision_floor_exact;
  std::uint64_t collision_floor_geometry_revision = 0;
  std::vector<std::uint64_t> collision_floor_keep_pairs;
  // Exact answers of single pairs queried outside a walk over the pairs (the step's tries), with
  // the placements they were found at: a walk meeting the same placements takes them.
  struct PlacedPairDistance {
    std::uint64_t pair = 0;
    rigid_body::SE3 placement_a, placement_b;
    rigid_body::DistanceResult result;
  };
  std::vector<PlacedPairDistance> collision_placed_pair_distances;
  // Per pair, the nearest points of its last exact separated answer, fixed on the joints that
  // carry them: their distance at the current placements bounds the pair's from above.
  std::vector<Eigen::Vector3d> collision_pair_witness_a, collision_pair_witness_b;
  std::vector<unsigned char> collision_pair_witness_valid;
  std::uint64_t collision_pair_witness_revision = 0;
  // Keeps (or drops) pair i's nearest points after an exact answer at the model's placements.
  void record_collision_pair_witness(std::uint64_t i);
  // The witness bound of pair i at the model's placements (infinity when it has none).
  double collision_pair_witness_distance(std::uint64_t i) const;
};

}  // namespace soravel

// The position-level records complete this interface.
#include "soravel/position_ik.hpp"
#include "soravel/position_step.hpp"
