// Acceleration-level whole-body solver for fixed-base robots whose every joint has one
// configuration and one velocity coordinate: its task registry, the per-task acceleration
// references and the native sphere-sphere collision constraint.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "soravel/acceleration_records.hpp"
#include "soravel/collision_records.hpp"
#include "soravel/model.hpp"
#include "soravel/tasks.hpp"
#include "soravel/types.hpp"

namespace soravel {

class KinematicsSolver;
struct AccelerationTaskLevels;
struct VelocityCollisionLiftWorkspace;

// The reference acceleration of a task's rows:
//   a_ref = s o desired_acceleration + derivative_gain (s o desired_velocity - J qd)
//           + proportional_gain weight error
// with s the task's row scale. An empty vector counts as zero.
struct AccelerationTaskReference {
  Eigen::VectorXd desired_velocity;
  Eigen::VectorXd desired_acceleration;
  double proportional_gain = 1.0;
  double derivative_gain = 1.0;
};

struct AccelerationSolverCapabilities {
  bool supports_fixed_base_scalar_joints = true;
  bool supports_floating_base = false;
  bool supports_scale_elastic = false;
  bool supports_collision_constraints = true;
  bool supports_analytic_sphere_collision_constraints = true;
  bool supports_effort_constraints = true;
  bool supports_fixed_base_contact_kinematics = true;
  bool supports_tight_point_constraints = true;
  bool supports_tight_frame_pose_constraints = true;
  bool supports_relative_pose_constraints = true;
  bool supports_torso_pose_bound_constraints = true;
  bool supports_com_support_polygon_constraints = true;
  bool supports_fixed_base_capture_point_constraints = true;
  bool supports_fixed_base_zmp_constraints = true;
  bool supports_fixed_base_centroidal_momentum_rate_objective = true;
  bool supports_fixed_base_centroidal_momentum_rate_bounds = true;
  bool supports_floating_base_centroidal_momentum_rate = false;
  bool supports_velocity_collision_lift = true;
  bool supports_dynamic_contact = false;
  bool supports_dynamic_balance = false;
};

// Misuse of the object operations throws std::invalid_argument and leaves the solver unchanged.
// Movable, not copyable; a moved-from solver may only be destroyed or assigned.
class AccelerationSolver {
 public:
  // Refuses a null model, a floating base, and any joint without exactly one configuration and
  // one velocity coordinate. A model without joints is accepted.
  explicit AccelerationSolver(std::shared_ptr<RobotModel> robot);
  ~AccelerationSolver();
  AccelerationSolver(AccelerationSolver&&) noexcept;
  AccelerationSolver& operator=(AccelerationSolver&&) noexcept;
  AccelerationSolver(const AccelerationSolver&) = delete;
  AccelerationSolver& operator=(const AccelerationSolver&) = delete;

  // What the solver supports. supports_analytic_sphere_collision_constraints is the native
  // collision constraint of configure_collision_constraint: sphere-sphere pairs on a fixed-base
  // robot whose joints are all prismatic (any other robot is refused when it is configured). A
  // robot with revolute joints keeps its collision pairs apart with solve_with_velocity_collision
  // (supports_velocity_collision_lift) and a KinematicsSolver's collision constraint.
  static AccelerationSolverCapabilities capabilities();

  // Task registry: frame, CoM and joint tasks at priority 0 with weight 1, posture tasks at
  // priority 10 with weight 0.1 (all joints for an empty list). A task constructor's exception
  // passes through and registers nothing.
  std::shared_ptr<FrameTask> add_frame_task(const std::string& name, const std::string& frame_name,
                                            TaskType task_type);
  std::shared_ptr<COMTask> add_com_task(const std::string& name);
  std::shared_ptr<PostureTask> add_posture_task(const std::string& name,
                                                const std::vector<int>& controlled_joints);
  std::shared_ptr<JointTask> add_joint_task(const std::string& name, const std::string& joint_name,
                                            double target_value);
  void ensure_unique_task_name(const std::string& name) const;
  std::shared_ptr<Task> get_task(const std::string& name) const;  // empty when unknown
  void remove_task(const std::string& name);                      // unknown names are ignored
  void clear_tasks();
  void set_task_reference(const std::string& name, const AccelerationTaskReference& reference);

  // Native sphere-sphere collision constraint. A failed configuration keeps the previous one.
  void configure_collision_constraint(const CollisionConstraintDefinition& definition,
                                      const CollisionConstraintAccelerationPolicy& policy);
  void clear_collision_constraint();
  bool has_collision_constraint() const;
  double get_collision_min_distance() const;  // -1.0 when none is configured
  std::optional<CollisionConstraintDefinition> get_collision_constraint_definition() const;
  std::optional<CollisionConstraintAccelerationPolicy> get_collision_constraint_policy() const;
  std::vector<CollisionGeometryPair> get_active_collision_pairs() const;

  // One acceleration step from (q, dq) over dt: the tasks and centroidal objectives as
  // prioritized levels under the joint state box and the requested hard-row families, checked
  // again on the accepted acceleration and its integrated next state. Every failure is a status
  // in the result; the model's kinematics are left at (q, dq).
  AccelerationSolverResult solve(const Eigen::VectorXd& q, const Eigen::VectorXd& dq, double dt,
                                 const AccelerationSolveOptions& options);
  // The same solve writing into a result the caller keeps: every field is overwritten with what
  // the form above returns, and the storage of its vectors is kept, so that a loop of solves of
  // one problem shape allocates nothing after its first solve. q and dq may be the result's own
  // q_solution and joint_velocities_next.
  void solve(const Eigen::VectorXd& q, const Eigen::VectorXd& dq, double dt,
             const AccelerationSolveOptions& options, AccelerationSolverResult& result);

  // One solve with collision_solver's velocity collision rows imposed on the next velocity
  // dq + dt ddq, then the step's samples validated by collision_solver against its collision
  // floors; it must hold this solver's very RobotModel and have a collision constraint. options
  // is never changed, nor copied: the solver keeps the lift's rows. Every failure is a status.
  AccelerationSolverResult solve_with_velocity_collision(KinematicsSolver& collision_solver,
                                                         const Eigen::VectorXd& q,
                                                         const Eigen::VectorXd& dq, double dt,
                                                         const AccelerationSolveOptions& options,
                                                         const VelocityCollisionLiftOptions& lift_options);

 private:
  friend struct AccelerationSolverTestAccess;
  // The velocity collision lift's steps that read the collision solver's row build and
  // selection (KinematicsSolver's friend's members may), defined with the lift.
  struct LiftRowBuild;

  template <typename TaskT, typename... Args>
  std::shared_ptr<TaskT> register_task(const std::string& name, Args&&... args);
  // Stores a compilation's selection, or throws its message and keeps the earlier one.
  void install_collision_constraint(detail::CompiledAnalyticCollisionConstraint compiled,
                                    const CollisionConstraintDefinition& definition,
                                    const CollisionConstraintAccelerationPolicy& policy);
  // The stored collision constraint lent to the solve under way in `levels` (none where none is
  // configured).
  void lend_collision_constraint(AccelerationTaskLevels& levels) const;

  std::shared_ptr<RobotModel> model;
  std::vector<std::shared_ptr<Task>> tasks;         // registration order
  std::vector<std::shared_ptr<Task>> active_tasks;  // refilled by every solve
  std::unique_ptr<AccelerationTaskLevels> task_levels;
  std::unordered_map<std::string, std::shared_ptr<Task>> task_index;
  std::unordered_map<std::string, AccelerationTaskReference> references;
  std::optional<CollisionConstraintDefinition> collision_definition;
  std::optional<CollisionConstraintAccelerationPolicy> collision_policy;
  std::vector<CollisionGeometryPair> collision_pairs;
  std::vector<std::size_t> collision_pair_indices;
  std::vector<double> collision_pair_min_distances;
  // The velocity collision lift's storage and its own scope of the kinematics solver's row
  // selection, kept between its calls.
  std::shared_ptr<VelocityCollisionLiftWorkspace> lift_workspace;
};

}  // namespace soravel
