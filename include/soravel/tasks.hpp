// Tasks: each turns the robot model's current state into an error (desired minus current) and a
// Jacobian with nv columns; the solvers stack active tasks by priority into objective levels.
// Also the dual-arm (absolute / relative) frame functions and the task rotation logarithm.
//
// Change counters: setters that count changes compare exactly (see detail::exactly_changed) and
// bump `revision`, or `target_revision` for pose and momentum targets, by one per real change.
// Targets, gains and weights must be finite (weights >= 0 too): their setters refuse a NaN or an infinity with
// std::invalid_argument and keep the old value. The counters only grow.
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "soravel/detail/refusal.hpp"
#include "soravel/metrics.hpp"
#include "soravel/model.hpp"
#include "soravel/rigid_body/model.hpp"
#include "soravel/rigid_body/spatial.hpp"
#include "soravel/types.hpp"

namespace soravel {

using Vector6d = Eigen::Matrix<double, 6, 1>;

namespace detail {

// std::invalid_argument(message) unless every entry is finite. A non-finite target or gain would
// silently freeze its rows (the solve sanitises it to zero) and still report success.
template <typename A>
inline void require_finite(const Eigen::MatrixBase<A>& value, const char* message) {
  if (!value.allFinite()) throw std::invalid_argument(message);
}
inline void require_finite(double value, const char* message) {
  if (!std::isfinite(value)) throw std::invalid_argument(message);
}

// True unless a and b have the same shape and compare equal under Eigen's isApprox with precision
// 0: sum((a - b)^2) <= min(|a|^2, |b|^2) * 0. Two empty values are equal; NaN or infinite entries
// (0 * inf is NaN) make every comparison count as a change; +0.0 equals -0.0.
template <typename A, typename B>
inline bool exactly_changed(const Eigen::MatrixBase<A>& a, const Eigen::MatrixBase<B>& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return true;
  if (a.size() == 0) return false;
  const double difference = (a.derived() - b.derived()).squaredNorm();
  const double smaller = std::min(a.squaredNorm(), b.squaredNorm());
  return !(difference <= smaller * 0.0);
}
inline bool exactly_changed(double a, double b) { return b != a; }
inline bool exactly_changed(const std::vector<int>& a, const std::vector<int>& b) { return a != b; }
inline bool exactly_changed(const rigid_body::SE3& a, const rigid_body::SE3& b) {
  return exactly_changed(a.rotation(), b.rotation()) ||
         exactly_changed(a.translation(), b.translation());
}

// Stores b into a and bumps counter when b differs exactly; returns whether it did.
template <typename T>
inline bool store_if_changed(T& a, const T& b, std::uint64_t& counter) {
  if (!exactly_changed(a, b)) return false;
  a = b;
  ++counter;
  return true;
}

// The same for an optional value: filling an empty one always counts.
template <typename T>
inline bool store_if_changed(std::optional<T>& a, const T& b, std::uint64_t& counter) {
  if (a) return store_if_changed(*a, b, counter);
  a = b;
  ++counter;
  return true;
}

}  // namespace detail

// Rotation vector w (|w| in [0, pi]) with exp(w) = M, exact over the whole range, angles of pi
// included. For the orientation errors of the frame-like tasks: rotation_log_vector(target *
// current^T) is the world-axes rotation vector that turns current into target.
Eigen::Vector3d rotation_log_vector(const Eigen::Matrix3d& M);

// ---------------------------------------------------------------------------------------------
// Task
// ---------------------------------------------------------------------------------------------

class Task {
 public:
  virtual ~Task() = default;

  // Reads the model's current state (its kinematics must be up to date).
  virtual void update(const RobotModel& model) = 0;
  // Desired minus current, getDimension() entries.
  virtual Eigen::VectorXd getError() const = 0;
  // getDimension() rows, nv columns; excluded joint columns are zero (not in the joint tasks).
  virtual Eigen::MatrixXd getJacobian() const = 0;

  // Velocity indices whose Jacobian columns read zero. An index outside [0, nv) is refused with
  // std::invalid_argument (a typo would exclude nothing) and the old list stays. Does not count
  // as a change.
  virtual void set_excluded_joint_indices(const std::vector<int>& indices) {
    const int nv = model_velocity_size();
    for (const int index : indices)
      if (nv >= 0 && (index < 0 || index >= nv))
        throw std::invalid_argument("excluded_joint_indices must list valid nv indices in [0, " +
                                    std::to_string(nv > 0 ? nv - 1 : 0) + "]; got " +
                                    std::to_string(index));
    excluded_joint_indices = indices;
  }
  virtual void clear_excluded_joint_indices() { excluded_joint_indices.clear(); }

  // The direct target velocity when one is set, else weight * error.
  virtual Eigen::VectorXd getVelocity() const {
    if (target_velocity) return *target_velocity;
    return getError() * weight;
  }
  virtual void setTargetVelocity(const Eigen::VectorXd& velocity) {
    detail::require_finite(velocity, "Target velocity must be finite");
    detail::store_if_changed(target_velocity, velocity, revision);
  }
  virtual void clearTargetVelocity() {
    if (!target_velocity) return;
    target_velocity.reset();
    ++revision;
  }

  // The solver's form of getVelocity and getJacobian: writes both into rows the caller owns
  // (getDimension() entries, and getDimension() rows of J's column count) and returns true, or
  // returns false and writes nothing where its answers would not have that shape or where it
  // cannot be sure they are getVelocity's and getJacobian's (a subclass may override those).
  // The base form always declines; the caller then uses the by-value getters.
  virtual bool writeLevelRows(Eigen::Ref<Eigen::VectorXd> velocity,
                              Eigen::Ref<Eigen::MatrixXd> jacobian) const {
    (void)velocity;
    (void)jacobian;
    return false;
  }

  virtual int getDimension() const = 0;
  virtual TaskType getType() const = 0;
  // The model's nv, against which excluded indices are checked; -1: no model to check against.
  virtual int model_velocity_size() const { return -1; }
  virtual bool isGradientObjective() const { return false; }

  // Accessors; the plain setters do not count as changes.
  const std::string& getName() const { return name; }
  int getPriority() const { return priority; }
  double getWeight() const { return weight; }
  bool isActive() const { return active; }
  TaskSolveMode getSolveMode() const { return solve_mode; }
  bool getAllowMinErrorFallback() const { return allow_min_error_fallback; }
  TaskSolveMode getLastEffectiveMode() const { return last_effective_mode; }
  bool getUsedMinErrorFallback() const { return used_min_error_fallback; }
  const std::vector<int>& get_excluded_joint_indices() const { return excluded_joint_indices; }
  // Levels count from 0 (the most important) down.
  void setPriority(int value) {
    detail::refuse_unless(value >= 0, "Task priority", ">= 0", value);
    priority = value;
  }
  // The weight is the task's gain (velocity = weight x error): a negative one drives the task
  // away from its target, so it is refused like a non-finite one.
  void setWeight(double value) {
    detail::require_finite_non_negative(value, "Task weight");
    weight = value;
  }
  void setActive(bool value) { active = value; }
  void setSolveMode(TaskSolveMode value) { solve_mode = value; }
  void setAllowMinErrorFallback(bool value) { allow_min_error_fallback = value; }

  std::string name;
  int priority = 0;
  double weight = 1.0;
  bool active = true;
  TaskSolveMode solve_mode = TaskSolveMode::SCALE;
  bool allow_min_error_fallback = false;
  // Written by the solvers after each solve.
  TaskSolveMode last_effective_mode = TaskSolveMode::SCALE;
  bool used_min_error_fallback = false;
  std::optional<Eigen::VectorXd> target_velocity;
  std::vector<int> excluded_joint_indices;
  std::uint64_t revision = 0;
  std::uint64_t target_revision = 0;

 protected:
  Task(std::string task_name, int task_priority, double task_weight)
      : name(std::move(task_name)), priority(task_priority), weight(task_weight) {
    detail::require_finite_non_negative(task_weight, "Task weight");
  }
};

namespace detail {

// How a joint-space task reads one velocity coordinate in the configuration: the first
// configuration index of the coordinate (-1: none), and whether the joint is continuous, stored
// as (cos, sin) at config_index and config_index + 1.
struct VelocityCoordinate {
  int config_index = -1;
  bool circle = false;
};

// One entry per velocity index of the model. Joints with one configuration and one velocity
// coordinate map to their own configuration index; continuous joints map to their (cos, sin)
// pair; every other joint (free flyer, planar) maps to -1.
std::vector<VelocityCoordinate> make_velocity_coordinates(const RobotModel& model);

// The velocity-to-configuration map of the gradient tasks: joints with one configuration and
// one velocity coordinate only, -1 elsewhere.
std::vector<int> make_scalar_velocity_to_config_index(const RobotModel& model);

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// FrameTask
// ---------------------------------------------------------------------------------------------

// Drives one frame to a target position, orientation or pose; rows in world-aligned axes
// (position rows first). A mask entry scales its error row; a zero entry also zeroes its
// Jacobian row.
class FrameTask : public Task {
 public:
  FrameTask(const std::string& name, std::shared_ptr<RobotModel> robot,
            const std::string& frame_name, TaskType task_type, int priority = 0,
            double weight = 1.0);

  void update(const RobotModel& model) override;
  Eigen::VectorXd getError() const override;
  Eigen::MatrixXd getJacobian() const override;
  void set_excluded_joint_indices(const std::vector<int>& indices) override;
  void clear_excluded_joint_indices() override;
  void setTargetVelocity(const Eigen::VectorXd& velocity) override;
  bool writeLevelRows(Eigen::Ref<Eigen::VectorXd> velocity,
                      Eigen::Ref<Eigen::MatrixXd> jacobian) const override;
  int getDimension() const override { return task_type == TaskType::FRAME_POSE ? 6 : 3; }
  TaskType getType() const override { return task_type; }

  Eigen::VectorXd referenceRowScale() const;
  // The task Jacobian, rows scaled by referenceRowScale, excluded columns kept.
  Eigen::MatrixXd buildPhysicalJacobian() const;
  // referenceRowScale, buildPhysicalJacobian and getError written into the caller's storage,
  // resized only when its shape differs: the same values without a new vector per call.
  void writeReferenceRowScale(Eigen::VectorXd& scale) const;
  void writePhysicalJacobian(Eigen::MatrixXd& J) const;
  void writeError(Eigen::VectorXd& error) const;
  Eigen::Vector3d computeOrientationError(const Eigen::Matrix3d& current,
                                          const Eigen::Matrix3d& target) const;

  void setTargetPosition(const Eigen::Vector3d& position);
  // Stored as given (no re-orthonormalisation).
  void setTargetOrientation(const Eigen::Matrix3d& rotation);
  void setTargetPose(const Eigen::Vector3d& position, const Eigen::Matrix3d& rotation);
  // A pose task gets (v, 0, 0, 0) and (0, 0, 0, w): the other half is replaced by zeros.
  void setTargetPositionVelocity(const Eigen::Vector3d& velocity);
  void setTargetAngularVelocity(const Eigen::Vector3d& omega);

  const Eigen::Vector3d& getCurrentPosition() const { return current_position; }
  const Eigen::Matrix3d& getCurrentOrientation() const { return current_orientation; }
  const std::string& getFrameName() const { return frame_name; }
  // Finite entries only (std::invalid_argument): a fractional entry is a gain on its row.
  void setPositionMask(const Eigen::Vector3d& mask) {
    detail::require_finite(mask, "Position mask must be finite");
    if (detail::store_if_changed(position_mask, mask, revision)) cache_valid = false;
  }
  void setOrientationMask(const Eigen::Vector3d& mask) {
    detail::require_finite(mask, "Orientation mask must be finite");
    if (detail::store_if_changed(orientation_mask, mask, revision)) cache_valid = false;
  }

  std::shared_ptr<RobotModel> robot;
  int model_velocity_size() const override { return robot ? robot->nv() : -1; }
  std::string frame_name;
  TaskType task_type;
  std::optional<Eigen::Vector3d> target_position;
  std::optional<Eigen::Matrix3d> target_orientation;
  Eigen::Vector3d current_position = Eigen::Vector3d::Zero();
  Eigen::Matrix3d current_orientation = Eigen::Matrix3d::Identity();
  Eigen::MatrixXd linear_jacobian;
  Eigen::MatrixXd angular_jacobian;
  Eigen::Vector3d position_mask = Eigen::Vector3d::Ones();
  Eigen::Vector3d orientation_mask = Eigen::Vector3d::Ones();
  mutable Eigen::VectorXd cached_error;
  mutable Eigen::MatrixXd cached_jacobian;
  // Whether cached_jacobian matches the current state, masks, targets and excluded joints.
  mutable bool cache_valid = false;
  // The frame's 6 x nv Jacobian of the last update, kept for its storage.
  Eigen::MatrixXd frame_jacobian;

 private:
  // cached_error and cached_jacobian brought up to date in place, as getError and getJacobian
  // leave them.
  void refresh_error() const;
  void refresh_jacobian() const;
  // Shape of the stacked blocks, and getJacobian's values written into storage of that shape.
  Eigen::Index stacked_rows() const;
  Eigen::Index stacked_cols() const;
  void write_jacobian(Eigen::Ref<Eigen::MatrixXd> J) const;
};

// ---------------------------------------------------------------------------------------------
// COMTask, CentroidalMomentumTask
// ---------------------------------------------------------------------------------------------

// Drives the centre of mass to a world position (the origin until a target is set).
class COMTask : public Task {
 public:
  COMTask(const std::string& name, std::shared_ptr<RobotModel> robot, int priority = 0,
          double weight = 1.0);

  void update(const RobotModel& model) override;
  Eigen::VectorXd getError() const override;
  Eigen::MatrixXd getJacobian() const override;
  bool writeLevelRows(Eigen::Ref<Eigen::VectorXd> velocity,
                      Eigen::Ref<Eigen::MatrixXd> jacobian) const override;
  int getDimension() const override { return 3; }
  TaskType getType() const override { return TaskType::COM; }

  Eigen::VectorXd referenceRowScale() const;
  Eigen::MatrixXd buildPhysicalJacobian() const;
  // referenceRowScale, buildPhysicalJacobian and getError written into the caller's storage,
  // resized only when its shape differs: the same values without a new vector per call.
  void writeReferenceRowScale(Eigen::VectorXd& scale) const;
  void writePhysicalJacobian(Eigen::MatrixXd& J) const;
  void writeError(Eigen::VectorXd& error) const;
  // Counts in revision.
  void setTargetPosition(const Eigen::Vector3d& position);

  const Eigen::Vector3d& getCurrentPosition() const { return current_position; }
  const Eigen::Vector3d& getTargetPosition() const { return target_position; }
  void setPositionMask(const Eigen::Vector3d& mask) {
    detail::require_finite(mask, "Position mask must be finite");
    detail::store_if_changed(position_mask, mask, revision);
  }

  std::shared_ptr<RobotModel> robot;
  int model_velocity_size() const override { return robot ? robot->nv() : -1; }
  Eigen::Vector3d target_position = Eigen::Vector3d::Zero();
  Eigen::Vector3d current_position = Eigen::Vector3d::Zero();
  Eigen::MatrixXd com_jacobian;
  Eigen::Vector3d position_mask = Eigen::Vector3d::Ones();
};

// Drives the centroidal momentum [linear; angular] on the axes selected by a nonzero mask entry
// (the mask values are not gains).
class CentroidalMomentumTask : public Task {
 public:
  CentroidalMomentumTask(const std::string& name, std::shared_ptr<RobotModel> robot,
                         int priority = 0, double weight = 1.0);

  void update(const RobotModel& model) override;
  Eigen::VectorXd getError() const override;
  Eigen::MatrixXd getJacobian() const override;
  // The size of selectedRows(), counted without building the list.
  int getDimension() const override {
    return static_cast<int>((axis_mask.array() != 0.0).count());
  }
  TaskType getType() const override { return TaskType::CENTROIDAL_MOMENTUM; }

  std::vector<int> selectedRows() const;
  // Finite entries only (std::invalid_argument); counts in target_revision.
  void setTargetMomentum(const Vector6d& momentum);
  // Finite entries only (std::invalid_argument); counts in revision.
  void setAxisMask(const Vector6d& mask);

  const Vector6d& getTargetMomentum() const { return target_momentum; }
  const Vector6d& getAxisMask() const { return axis_mask; }

  std::shared_ptr<RobotModel> robot;
  int model_velocity_size() const override { return robot ? robot->nv() : -1; }
  Vector6d target_momentum = Vector6d::Zero();
  Vector6d current_momentum = Vector6d::Zero();
  Vector6d axis_mask = Vector6d::Ones();
  Eigen::MatrixXd momentum_matrix;
};

// ---------------------------------------------------------------------------------------------
// PostureTask
// ---------------------------------------------------------------------------------------------

// Pulls the configuration toward a target, on every velocity coordinate (empty list) or on the
// listed velocity indices. The error is the plain configuration difference; on a floating base
// the base position rows read the world position difference and the base orientation rows read
// zero (all-joints mode) or the first three quaternion components (list mode, indices 3 to 5).
// The base position rows of the Jacobian are the base rotation (the world rate of the base
// position per unit of the base's own velocity), so they push a turned base the right way.
// Continuous joints read the wrapped angle difference of their (cos, sin) pairs.
class PostureTask : public Task {
 public:
  PostureTask(const std::string& name, std::shared_ptr<RobotModel> robot, int priority = 0,
              double weight = 1.0);
  PostureTask(const std::string& name, std::shared_ptr<RobotModel> robot,
              const std::vector<int>& controlled_joint_indices, int priority = 0,
              double weight = 1.0);

  void update(const RobotModel& model) override;
  Eigen::VectorXd getError() const override;
  Eigen::MatrixXd getJacobian() const override;
  bool writeLevelRows(Eigen::Ref<Eigen::VectorXd> velocity,
                      Eigen::Ref<Eigen::MatrixXd> jacobian) const override;
  int getDimension() const override;
  TaskType getType() const override { return TaskType::POSTURE; }

  Eigen::VectorXd referenceRowScale() const;
  Eigen::MatrixXd buildPhysicalJacobian() const;
  // referenceRowScale, buildPhysicalJacobian and getError written into the caller's storage,
  // resized only when its shape differs: the same values without a new vector per call.
  void writeReferenceRowScale(Eigen::VectorXd& scale) const;
  void writePhysicalJacobian(Eigen::MatrixXd& J) const;
  void writeError(Eigen::VectorXd& error) const;

  // Size nq (std::invalid_argument); counts in revision.
  void setTargetConfiguration(const Eigen::VectorXd& q);
  // Size nq (std::invalid_argument); moves the target without counting a change.
  void setReferenceConfiguration(const Eigen::VectorXd& q);
  // One value per listed joint (std::invalid_argument); counts once in revision. A continuous
  // joint takes an angle.
  void setControlledJointTargets(const Eigen::VectorXd& values);
  void setControlledJointWeights(const Eigen::VectorXd& weights);
  void setControlledJointIndices(const std::vector<int>& indices);
  // Configuration index read for velocity index v; -1 when there is none.
  int configurationIndexForVelocity(int v) const;
  void updateProjectionMatrix();

  const std::vector<int>& getControlledJointIndices() const { return controlled_joint_indices; }
  const Eigen::VectorXd& getTargetConfiguration() const { return target_configuration; }
  const Eigen::VectorXd& getJointMask() const { return joint_mask; }
  const Eigen::VectorXd& getJointWeights() const { return joint_weights; }
  // Both take nq entries (std::invalid_argument otherwise); count in revision. A joint's weight
  // sits at its configuration index, as setControlledJointWeights writes it. The mask is kept
  // for callers; the error and the Jacobian do not read it.
  void setJointMask(const Eigen::VectorXd& mask) {
    check_configuration_sized(mask, "Joint mask size must match configuration size (nq)");
    detail::store_if_changed(joint_mask, mask, revision);
  }
  void setJointWeights(const Eigen::VectorXd& weights) {
    check_configuration_sized(weights, "Joint weights size must match configuration size (nq)");
    detail::require_finite(weights, "Joint weights must be finite");
    detail::store_if_changed(joint_weights, weights, revision);
  }

  std::shared_ptr<RobotModel> robot;
  int model_velocity_size() const override { return robot ? robot->nv() : -1; }
  Eigen::VectorXd target_configuration;
  Eigen::VectorXd current_configuration;
  std::vector<int> controlled_joint_indices;
  Eigen::VectorXd joint_mask;
  Eigen::VectorXd joint_weights;
  Eigen::MatrixXd projection_matrix;
  Eigen::MatrixXd projection_jacobian;
  // Configuration layout of the model at construction.
  std::vector<detail::VelocityCoordinate> velocity_coordinates;

 private:
  void check_configuration_sized(const Eigen::VectorXd& values, const char* message) const;
  void rebuild_joint_mask();
  // Weight of the row of velocity index v, in both modes: joint_weights is indexed by
  // configuration coordinate, so it is read at configurationIndexForVelocity(v) (one ahead of v
  // past a floating base's root or a continuous joint); missing where there is no entry.
  double row_weight(int v, double missing) const;
  // Weighted difference of row v (list mode rule), 0 where nothing is read.
  double list_row_error(int v) const;
  // Target minus current at velocity index v beyond a floating base's root (or any v on a fixed
  // base); 0 when v reads no coordinate.
  double coordinate_difference(int v) const;
  // Writes one value into vector at the coordinate of velocity index v (the list-mode rule).
  void write_coordinate(Eigen::VectorXd& vector, int v, double value, bool angle) const;
  // Row i of a base position row (velocity index 0 to 2) holding scale s at column v becomes
  // s times row v of the base rotation over columns 0 to 2.
  void apply_base_position_rate(Eigen::Ref<Eigen::MatrixXd> J) const;
  // getError and getJacobian into storage of their shape.
  void write_error(Eigen::Ref<Eigen::VectorXd> error) const;
  void write_jacobian(Eigen::Ref<Eigen::MatrixXd> J) const;
  int nv() const { return static_cast<int>(velocity_coordinates.size()); }
};

// ---------------------------------------------------------------------------------------------
// JointTask, MultiJointTask
// ---------------------------------------------------------------------------------------------

// Drives one joint coordinate (velocity index) to a target value. On a floating base the root's
// velocity indices 0 to 5 read 0. A continuous joint reads its angle, the error wrapped to
// (-pi, pi].
class JointTask : public Task {
 public:
  // The joint must have exactly one velocity coordinate (std::invalid_argument naming it).
  JointTask(const std::string& name, std::shared_ptr<RobotModel> robot,
            const std::string& joint_name, double target_value, int priority = 0,
            double weight = 1.0);
  JointTask(const std::string& name, std::shared_ptr<RobotModel> robot, int joint_index,
            double target_value, int priority = 0, double weight = 1.0);

  void update(const RobotModel& model) override;
  Eigen::VectorXd getError() const override;
  Eigen::MatrixXd getJacobian() const override { return jacobian; }
  int getDimension() const override { return 1; }
  TaskType getType() const override { return TaskType::JOINT; }

  Eigen::MatrixXd buildPhysicalJacobian() const { return jacobian; }

  int getJointIndex() const { return joint_index; }
  double getTargetValue() const { return target_value; }
  double getCurrentValue() const { return current_value; }
  // Finite only (std::invalid_argument); counts in revision.
  void setTargetValue(double value) {
    detail::require_finite(value, "Target value must be finite");
    detail::store_if_changed(target_value, value, revision);
  }

  std::shared_ptr<RobotModel> robot;
  int model_velocity_size() const override { return robot ? robot->nv() : -1; }
  int joint_index = 0;
  double target_value = 0.0;
  double current_value = 0.0;
  Eigen::MatrixXd jacobian;
  detail::VelocityCoordinate coordinate;

 private:
  void finish_construction();
};

// Drives listed joint coordinates (velocity indices) to targets with per-joint weights; error
// and Jacobian rows both carry the weight.
class MultiJointTask : public Task {
 public:
  // Every joint must have exactly one velocity coordinate (std::invalid_argument naming it).
  // Empty target_values: the present configuration values.
  MultiJointTask(const std::string& name, std::shared_ptr<RobotModel> robot,
                 const std::vector<std::string>& joint_names, const Eigen::VectorXd& target_values,
                 int priority = 0, double weight = 1.0);
  MultiJointTask(const std::string& name, std::shared_ptr<RobotModel> robot,
                 const std::vector<int>& joint_indices, const Eigen::VectorXd& target_values,
                 int priority = 0, double weight = 1.0);

  void update(const RobotModel& model) override;
  Eigen::VectorXd getError() const override;
  Eigen::MatrixXd getJacobian() const override { return buildPhysicalJacobian(); }
  int getDimension() const override { return static_cast<int>(joint_indices.size()); }
  TaskType getType() const override { return TaskType::JOINT; }

  Eigen::VectorXd referenceRowScale() const { return joint_weights; }
  Eigen::MatrixXd buildPhysicalJacobian() const;

  void setTargetValues(const Eigen::VectorXd& values);
  void setTargetValue(int idx, double value);
  void setJointWeights(const Eigen::VectorXd& weights);

  const std::vector<int>& getJointIndices() const { return joint_indices; }
  const Eigen::VectorXd& getTargetValues() const { return target_values; }
  const Eigen::VectorXd& getJointWeights() const { return joint_weights; }

  std::shared_ptr<RobotModel> robot;
  int model_velocity_size() const override { return robot ? robot->nv() : -1; }
  std::vector<int> joint_indices;
  Eigen::VectorXd target_values;
  Eigen::VectorXd current_values;
  Eigen::VectorXd joint_weights;
  Eigen::MatrixXd jacobian;
  std::vector<detail::VelocityCoordinate> coordinates;

 private:
  void finish_construction(const Eigen::VectorXd& target_values_in, const char* size_message);
};

// ---------------------------------------------------------------------------------------------
// JointLimitAvoidanceTask
// ---------------------------------------------------------------------------------------------

// Smooth push away from position limits inside an activation margin: per row a smoothstep
// repulsion, +1 at (and beyond) the lower limit, -1 at the upper one, 0 farther than the margin.
// The Jacobian selects the rows whose repulsion is nonzero. Only joints with one configuration
// and one velocity coordinate are repelled.
class JointLimitAvoidanceTask : public Task {
 public:
  JointLimitAvoidanceTask(const std::string& name, std::shared_ptr<RobotModel> robot,
                          const std::vector<int>& controlled_joint_indices = {}, int priority = 10,
                          double weight = 0.01);

  void update(const RobotModel& model) override;
  Eigen::VectorXd getError() const override { return repulsion; }
  Eigen::MatrixXd getJacobian() const override { return jacobian; }
  void set_excluded_joint_indices(const std::vector<int>& indices) override;
  void clear_excluded_joint_indices() override;
  int getDimension() const override;
  TaskType getType() const override { return TaskType::POSTURE; }
  bool isGradientObjective() const override { return true; }

  void rebuildVelocityToConfigIndex();
  // Each index in [0, nv), no repeats (std::invalid_argument); counts in revision.
  void setControlledJointIndices(const std::vector<int>& indices);
  // > 0 and finite (std::invalid_argument); counts in revision.
  void setActivationMargin(double margin);
  std::vector<int> taskVelocityIndices() const;
  void updateJacobian();

  double getActivationMargin() const { return activation_margin; }
  const std::vector<int>& getControlledJointIndices() const { return controlled_joint_indices; }

  std::shared_ptr<RobotModel> robot;
  int model_velocity_size() const override { return robot ? robot->nv() : -1; }
  std::vector<int> controlled_joint_indices;
  std::vector<int> velocity_to_config_index;
  double activation_margin = 0.05;
  Eigen::VectorXd repulsion;
  Eigen::MatrixXd jacobian;
};

// ---------------------------------------------------------------------------------------------
// ManipulabilityTask
// ---------------------------------------------------------------------------------------------

// Gradient of 1/2 log det(Jm Jm^T + lambda^2 I) of one frame's LOCAL Jacobian rows (position,
// orientation or both) with respect to the controlled joints, optionally minus a joint-limit
// penalty, normalised to length below 1 (g / sqrt(|g|^2 + 1)). The Jacobian selects the
// controlled joints.
class ManipulabilityTask : public Task {
 public:
  ManipulabilityTask(const std::string& name, std::shared_ptr<RobotModel> robot,
                     const std::string& frame_name,
                     TaskType frame_task_type = TaskType::FRAME_POSITION, int priority = 10,
                     double weight = 1.0);

  void update(const RobotModel& model) override;
  Eigen::VectorXd getError() const override { return gradient; }
  Eigen::MatrixXd getJacobian() const override { return jacobian; }
  void set_excluded_joint_indices(const std::vector<int>& indices) override;
  void clear_excluded_joint_indices() override;
  int getDimension() const override;
  TaskType getType() const override { return TaskType::POSTURE; }
  bool isGradientObjective() const override { return true; }

  // > 0 and finite (std::invalid_argument); counts in revision.
  void setRegularization(double value);
  // penalty finite and >= 0, epsilon finite and > 0 (std::invalid_argument); counts once.
  void setJointLimitPenalty(double penalty, double epsilon = 0.04);
  // Each index in [0, nv) (std::invalid_argument); repeats allowed; counts in revision.
  void setControlledJointIndices(const std::vector<int>& indices);
  std::vector<int> taskVelocityIndices() const;
  std::vector<int> metricVelocityIndices() const;
  Eigen::MatrixXd selectTaskRows(const Eigen::MatrixXd& six_rows) const;
  void updateJacobian();
  void rebuildVelocityToConfigIndex();

  const std::string& getFrameName() const { return frame_name; }
  TaskType getFrameTaskType() const { return frame_task_type; }
  double getScore() const { return score; }
  double getRegularization() const { return regularization; }
  double getJointLimitPenalty() const { return joint_limit_penalty; }
  double getJointLimitEpsilon() const { return joint_limit_epsilon; }
  const std::vector<int>& getControlledJointIndices() const { return controlled_joint_indices; }

  std::shared_ptr<RobotModel> robot;
  int model_velocity_size() const override { return robot ? robot->nv() : -1; }
  std::string frame_name;
  TaskType frame_task_type;
  std::vector<int> controlled_joint_indices;
  double regularization = 1e-6;
  double joint_limit_penalty = 0.0;
  double joint_limit_epsilon = 0.04;
  double score = 0.0;
  Eigen::VectorXd gradient;
  Eigen::MatrixXd jacobian;
  std::vector<int> velocity_to_config_index;

 private:
  // T: task velocity indices, M: metric velocity indices (not empty).
  void evaluate(const RobotModel& model, const std::vector<int>& T, const std::vector<int>& M);
  // Work data of the Hessian evaluation, kept apart from the model's own caches, and the
  // frame Jacobian and Hessian buffers it fills each update.
  rigid_body::Data hessian_data_;
  Eigen::MatrixXd hessian_jacobian_;
  Eigen::MatrixXd hessian_;
};

// ---------------------------------------------------------------------------------------------
// Dual-arm frames
// ---------------------------------------------------------------------------------------------

// Coordination of two arms: alpha is the weight of the first frame in the absolute frame.
struct ECTSConfig {
  double alpha = 0.5;
  bool coordinated = true;
};

// "orthogonal" {0.5, false}, "serial_left" {1, true}, "serial_right" {0, true}, "parallel" and
// "blended" {0.5, true}; exact names, else std::invalid_argument.
ECTSConfig map_ects_mode(const std::string& mode);
// {ratio, true}, unchecked.
ECTSConfig map_ects_mode_blended(double ratio);

// Translation alpha t1 + (1 - alpha) t2; rotation the shortest-arc slerp from q1 toward q2 at
// 1 - alpha (alpha 1 gives T1, 0 gives T2). alpha is not range-checked.
SE3 compute_absolute_frame(const SE3& T_1, const SE3& T_2, double alpha);
// T1^-1 T2.
SE3 compute_relative_frame(const SE3& T_1, const SE3& T_2);
// alpha J1 + (1 - alpha) J2 (same sizes expected).
Eigen::MatrixXd compute_absolute_jacobian(const Eigen::MatrixXd& J_1, const Eigen::MatrixXd& J_2,
                                          double alpha);
// From world-aligned 6 x n Jacobians of frames 1 and 2, frame 1's rotation R and the position p
// of frame 2 in frame 1: the velocity of frame 2 relative to frame 1 in frame 1's axes,
// [R^T (L2 - L1) + [p]x R^T A1; R^T (A2 - A1)].
Eigen::MatrixXd compute_relative_jacobian(const Eigen::MatrixXd& J_1, const Eigen::MatrixXd& J_2,
                                          const Eigen::Matrix3d& R, const Eigen::Vector3d& p);

// Drives the pose of frame_b seen from frame_a (T_a^-1 T_b) to a target; rows in frame a's axes.
class RelativeFrameTask : public Task {
 public:
  RelativeFrameTask(const std::string& name, std::shared_ptr<RobotModel> robot,
                    const std::string& frame_a, const std::string& frame_b, int priority = 0,
                    double weight = 1.0);

  void update(const RobotModel& model) override;
  Eigen::VectorXd getError() const override;
  Eigen::MatrixXd getJacobian() const override;
  int getDimension() const override { return 6; }
  TaskType getType() const override { return TaskType::FRAME_POSE; }

  Eigen::VectorXd referenceRowScale() const;
  Eigen::MatrixXd buildPhysicalJacobian() const;
  // Counts in target_revision.
  void setTargetPose(const Eigen::Vector3d& position, const Eigen::Matrix3d& rotation);
  void captureCurrentAsTarget();

  const Eigen::Vector3d& getCurrentPosition() const { return current_position; }
  const Eigen::Matrix3d& getCurrentOrientation() const { return current_orientation; }
  const std::string& getFrameA() const { return frame_a; }
  const std::string& getFrameB() const { return frame_b; }
  void setPositionMask(const Eigen::Vector3d& mask) {
    detail::require_finite(mask, "Position mask must be finite");
    detail::store_if_changed(position_mask, mask, revision);
  }
  void setOrientationMask(const Eigen::Vector3d& mask) {
    detail::require_finite(mask, "Orientation mask must be finite");
    detail::store_if_changed(orientation_mask, mask, revision);
  }

  std::shared_ptr<RobotModel> robot;
  int model_velocity_size() const override { return robot ? robot->nv() : -1; }
  std::string frame_a;
  std::string frame_b;
  std::optional<Eigen::Vector3d> target_position;
  std::optional<Eigen::Matrix3d> target_orientation;
  Eigen::Vector3d current_position = Eigen::Vector3d::Zero();
  Eigen::Matrix3d current_orientation = Eigen::Matrix3d::Identity();
  Eigen::MatrixXd jacobian;
  Eigen::Vector3d position_mask = Eigen::Vector3d::Ones();
  Eigen::Vector3d orientation_mask = Eigen::Vector3d::Ones();
};

// Drives the absolute frame of two tool points (frame poses times their TCP offsets), blended
// by alpha, to a target pose; with grasp calibration, per-arm targets map to an object target.
class AbsoluteFrameTask : public Task {
 public:
  struct GraspDivergenceDiagnostic {
    double linear_m = 0.0;     // distance between the two implied object positions
    double angular_rad = 0.0;  // rotation angle between the two implied object orientations
  };

  AbsoluteFrameTask(const std::string& name, std::shared_ptr<RobotModel> robot,
                    const std::string& frame_a, const std::string& frame_b, double alpha = 0.5,
                    int priority = 0, double weight = 1.0);

  void update(const RobotModel& model) override;
  Eigen::VectorXd getError() const override;
  Eigen::MatrixXd getJacobian() const override;
  int getDimension() const override { return 6; }
  TaskType getType() const override { return TaskType::FRAME_POSE; }

  Eigen::VectorXd referenceRowScale() const;
  Eigen::MatrixXd buildPhysicalJacobian() const;
  // Counts in target_revision.
  void setTargetPose(const Eigen::Vector3d& position, const Eigen::Matrix3d& rotation);
  // Homogeneous matrices; the bottom rows are not read. Count once in revision.
  void setTcpOffsets(const Eigen::Matrix4d& offset_a, const Eigen::Matrix4d& offset_b);
  // Places both TCPs at the object frame (world) for the task model's present posture.
  void setObjectCenterFrame(const Eigen::Matrix4d& object_frame);
  // Records the arms' present poses relative to the absolute frame of the last update
  // (std::runtime_error before any update). Always counts in revision.
  void calibrate_grasp_offsets(const SE3& T_L, const SE3& T_R);
  void calibrate_grasp_offsets(const Eigen::Matrix4d& T_L, const Eigen::Matrix4d& T_R);
  // Target = the midpoint of the object poses the two arm targets imply (std::runtime_error
  // before a calibration); records their divergence.
  void set_target_from_arm_targets(const SE3& T_L_target, const SE3& T_R_target);
  void set_target_from_arm_targets(const Eigen::Matrix4d& T_L_target,
                                   const Eigen::Matrix4d& T_R_target);

  const Eigen::Vector3d& getCurrentPosition() const { return current_position; }
  const Eigen::Matrix3d& getCurrentOrientation() const { return current_orientation; }
  const std::string& getFrameA() const { return frame_a; }
  const std::string& getFrameB() const { return frame_b; }
  double get_alpha() const { return alpha; }
  // Finite only (std::invalid_argument); counts in revision.
  void set_alpha(double value) {
    detail::require_finite(value, "Alpha must be finite");
    detail::store_if_changed(alpha, value, revision);
  }
  const GraspDivergenceDiagnostic& get_grasp_divergence() const { return grasp_divergence; }
  void setPositionMask(const Eigen::Vector3d& mask) {
    detail::require_finite(mask, "Position mask must be finite");
    detail::store_if_changed(position_mask, mask, revision);
  }
  void setOrientationMask(const Eigen::Vector3d& mask) {
    detail::require_finite(mask, "Orientation mask must be finite");
    detail::store_if_changed(orientation_mask, mask, revision);
  }

  std::shared_ptr<RobotModel> robot;
  int model_velocity_size() const override { return robot ? robot->nv() : -1; }
  std::string frame_a;
  std::string frame_b;
  double alpha = 0.5;
  std::optional<Eigen::Vector3d> target_position;
  std::optional<Eigen::Matrix3d> target_orientation;
  Eigen::Vector3d current_position = Eigen::Vector3d::Zero();
  Eigen::Matrix3d current_orientation = Eigen::Matrix3d::Identity();
  Eigen::MatrixXd jacobian;
  SE3 tcp_offset_a;
  SE3 tcp_offset_b;
  SE3 left_grasp_offset;
  SE3 right_grasp_offset;
  SE3 left_object_offset;
  SE3 right_object_offset;
  bool absolute_frame_updated = false;
  bool grasp_offsets_calibrated = false;
  GraspDivergenceDiagnostic grasp_divergence;
  Eigen::Vector3d position_mask = Eigen::Vector3d::Ones();
  Eigen::Vector3d orientation_mask = Eigen::Vector3d::Ones();

 private:
  void store_tcp_offsets(const SE3& offset_a, const SE3& offset_b);
};

}  // namespace soravel
