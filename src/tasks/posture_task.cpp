/*
 * Builds the error and Jacobian rows that pull a robot's configuration toward a stored target.
 * With an empty index list there is one row per velocity index; otherwise there is one row per
 * listed index, in list order. The target, the snapshot of the current configuration and the joint
 * weights are laid out by configuration index, so rows reach them through the
 * velocity-to-configuration table made at construction. write_error and write_jacobian do the work
 * for both the by-value getters and writeLevelRows. Call update after the model moves, because
 * errors and base rows read the snapshot, not the model.
 */
#include <Eigen/Geometry>
#include <cmath>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "soravel/tasks.hpp"
#include "tasks/task_support.hpp"

namespace soravel {

namespace {

// The root of a floating base owns velocity indices 0 to 5; those rows read configuration
// index v directly (base position, then the first three quaternion components).
constexpr int kBaseVelocitySize = 6;

// World rate of the base position per unit of the base's own linear velocity (the free flyer's
// velocity is expressed in the base frame): the base rotation. The base position rows of the
// Jacobian read it, so they agree with the world-frame position error at every orientation.
Eigen::Matrix3d base_position_rate(const Eigen::VectorXd& q) {
  // Position and quaternion together need seven entries; a shorter vector holds no full
  // orientation, so the rate falls back to identity.
  if (q.size() < 7) return Eigen::Matrix3d::Identity();
  // The configuration stores the quaternion as x, y, z, w in entries 3 to 6, while Eigen's
  // constructor takes w first. Normalizing keeps a slightly drifted quaternion from scaling the
  // rows.
  return Eigen::Quaterniond(q[6], q[3], q[4], q[5]).normalized().toRotationMatrix();
}

// An index the robot lacks would control nothing (its row stays zero) while the solve reports
// success; refused before anything is stored.
void require_velocity_indices(const std::vector<int>& indices, int nv) {
  // With nv equal to 0 every index is refused, and the message then prints the upper bound as 0
  // rather than -1.
  for (const int index : indices)
    if (index < 0 || index >= nv)
      throw std::invalid_argument("controlled_joint_indices must list valid nv indices in [0, " +
                                  std::to_string(nv > 0 ? nv - 1 : 0) + "]; got " +
                                  std::to_string(index));
}

}  // namespace

PostureTask::PostureTask(const std::string& name, std::shared_ptr<RobotModel> robot_model,
                         int priority, double weight)
    : Task(name, priority, weight), robot(std::move(robot_model)) {
  // The parameter has been moved from by now, so the null check must read the member.
  const RobotModel& model = detail::require_model(robot);
  target_configuration = model.current_configuration;
  // Starting from the same values makes the error zero until update or a target setter changes one
  // side.
  current_configuration = target_configuration;
  joint_mask = Eigen::VectorXd::Ones(target_configuration.size());
  joint_weights = Eigen::VectorXd::Ones(target_configuration.size());
  velocity_coordinates = detail::make_velocity_coordinates(model);
  updateProjectionMatrix();
}

PostureTask::PostureTask(const std::string& name, std::shared_ptr<RobotModel> robot_model,
                         const std::vector<int>& indices, int priority, double weight)
    : Task(name, priority, weight),
      robot(std::move(robot_model)),
      controlled_joint_indices(indices) {
  const RobotModel& model = detail::require_model(robot);
  // Throwing here ends construction, so no task exists with an index outside the model.
  require_velocity_indices(indices, model.nv());
  target_configuration = model.current_configuration;
  current_configuration = target_configuration;
  joint_weights = Eigen::VectorXd::Ones(target_configuration.size());
  velocity_coordinates = detail::make_velocity_coordinates(model);
  // Reads the size of target_configuration and the entries of velocity_coordinates, so both must
  // be filled first.
  rebuild_joint_mask();
  updateProjectionMatrix();
}

// Rebuilds the mask from zero, so entries of indices no longer listed do not linger. The mask is
// laid out by configuration index, unlike the list, which holds velocity indices.
void PostureTask::rebuild_joint_mask() {
  joint_mask = Eigen::VectorXd::Zero(target_configuration.size());
  for (int v : controlled_joint_indices) {
    // Base coordinates set no mask entry.
    if (v < 0 || v >= nv() || (robot->is_floating_base && v < kBaseVelocitySize)) continue;
    const detail::VelocityCoordinate& c = velocity_coordinates[v];
    if (c.config_index < 0) continue;
    // A continuous joint takes two entries for one velocity: with config_index 7, entries 7 and 8
    // are both set.
    const int last = c.config_index + (c.circle ? 1 : 0);
    for (int i = c.config_index; i <= last && i < joint_mask.size(); ++i) joint_mask[i] = 1.0;
  }
}

// Puts a one on the diagonal for each controlled velocity index, or on the whole diagonal when the
// list is empty. The result stays nv by nv and a repeated index sets the same entry again, so list
// mode builds its compact rows separately instead of using this matrix.
void PostureTask::updateProjectionMatrix() {
  const int n = nv();
  projection_matrix = Eigen::MatrixXd::Zero(n, n);
  if (controlled_joint_indices.empty()) {
    projection_matrix.setIdentity();
  } else {
    for (int v : controlled_joint_indices) {
      if (v >= 0 && v < n) projection_matrix(v, v) = 1.0;
    }
  }
  projection_jacobian = projection_matrix;
}

// Takes a copy, so later changes to the model stay invisible to the error until the next call.
// Target and weights are left as they are.
void PostureTask::update(const RobotModel& model) {
  current_configuration = model.current_configuration;
}

// Duplicates count: the list {7, 7} gives two rows. Buffers passed to write_error and
// write_jacobian must have this many rows.
int PostureTask::getDimension() const {
  return controlled_joint_indices.empty() ? nv()
                                          : static_cast<int>(controlled_joint_indices.size());
}

// Returns -1 where there is no entry to read. For a continuous joint the result is the first entry
// of its pair, the cosine, which is also where its weight is kept.
int PostureTask::configurationIndexForVelocity(int v) const {
  if (v < 0 || v >= nv()) return -1;
  if (robot->is_floating_base && v < kBaseVelocitySize) return v;
  return velocity_coordinates[v].config_index;
}

double PostureTask::coordinate_difference(int v) const {
  if (v < 0 || v >= nv()) return 0.0;
  return detail::coordinate_difference(target_configuration, current_configuration,
                                       velocity_coordinates[v]);
}

// Looks the weight up through the configuration index, since joint_weights has one entry per
// configuration value. The caller picks the answer for a coordinate without an entry: error and
// scale code pass 0, while write_jacobian passes 1 and so keeps a unit row there.
double PostureTask::row_weight(int v, double missing) const {
  const int c = configurationIndexForVelocity(v);
  return (c >= 0 && c < joint_weights.size()) ? joint_weights[c] : missing;
}

// Error of one listed row with the joint weight already applied: target 0.5, current 0.2 and
// weight 2 give 0.6. A coordinate that has no configuration entry yields 0.
double PostureTask::list_row_error(int v) const {
  if (v < 0) return 0.0;
  if (robot->is_floating_base && v < kBaseVelocitySize) {
    if (v >= current_configuration.size() || v >= target_configuration.size()) return 0.0;
    return joint_weights[v] * (target_configuration[v] - current_configuration[v]);
  }
  const int c = configurationIndexForVelocity(v);
  if (c < 0 || c >= joint_weights.size()) return 0.0;
  return joint_weights[c] * coordinate_difference(v);
}

// The Ref cannot be resized, so the caller must supply getDimension() entries. The listed branch
// gets weighted values from list_row_error; the full branch collects raw differences first and
// weights them in one last pass.
void PostureTask::write_error(Eigen::Ref<Eigen::VectorXd> error) const {
  if (!controlled_joint_indices.empty()) {
    for (std::size_t i = 0; i < controlled_joint_indices.size(); ++i) {
      error[static_cast<Eigen::Index>(i)] = list_row_error(controlled_joint_indices[i]);
    }
    return;
  }
  const int n = nv();
  // Needed because the base orientation rows are never assigned below.
  error.setZero();
  int first = 0;
  if (robot->is_floating_base) {
    // Base position difference; the quaternion part is not a tangent, so the base orientation
    // rows read zero.
    for (int i = 0; i < 3 && i < n && i < current_configuration.size(); ++i) {
      error[i] = target_configuration[i] - current_configuration[i];
    }
    first = kBaseVelocitySize;
  }
  for (int v = first; v < n; ++v) error[v] = coordinate_difference(v);
  // Rows without a configuration entry are multiplied by 0.
  for (int v = 0; v < n; ++v) error[v] *= row_weight(v, 0.0);
}

Eigen::VectorXd PostureTask::getError() const {
  Eigen::VectorXd error(getDimension());
  write_error(error);
  return error;
}

void PostureTask::writeError(Eigen::VectorXd& error) const {
  error.resize(getDimension());
  write_error(error);
}

Eigen::VectorXd PostureTask::referenceRowScale() const {
  Eigen::VectorXd scale;
  writeReferenceRowScale(scale);
  return scale;
}

// Gives the joint weight of each row, in the same order as the error rows, with 0 for a row that
// has no configuration entry.
void PostureTask::writeReferenceRowScale(Eigen::VectorXd& scale) const {
  if (controlled_joint_indices.empty()) {
    scale.setZero(nv());
    for (int v = 0; v < nv(); ++v) scale[v] = row_weight(v, 0.0);
    return;
  }
  scale.resize(static_cast<Eigen::Index>(controlled_joint_indices.size()));
  for (std::size_t i = 0; i < controlled_joint_indices.size(); ++i) {
    scale[static_cast<Eigen::Index>(i)] = row_weight(controlled_joint_indices[i], 0.0);
  }
}

Eigen::MatrixXd PostureTask::buildPhysicalJacobian() const {
  Eigen::MatrixXd J;
  writePhysicalJacobian(J);
  return J;
}

// Differs from write_jacobian in two ways: excluded columns keep their values, and a row without a
// configuration entry is scaled to zero instead of staying a unit row.
void PostureTask::writePhysicalJacobian(Eigen::MatrixXd& J) const {
  const Eigen::Index rows = controlled_joint_indices.empty()
                                ? static_cast<Eigen::Index>(nv())
                                : static_cast<Eigen::Index>(controlled_joint_indices.size());
  if (controlled_joint_indices.empty()) {
    J = projection_jacobian;
  } else {
    J.setZero(rows, nv());
    for (std::size_t i = 0; i < controlled_joint_indices.size(); ++i) {
      const int v = controlled_joint_indices[i];
      if (v >= 0 && v < nv()) J(static_cast<Eigen::Index>(i), v) = 1.0;
    }
  }
  // May run before the weighting because each base row is scaled as a whole afterwards;
  // write_jacobian does it the other way round with the same result.
  apply_base_position_rate(J);
  // Row i times the weight of its row, as referenceRowScale gives it.
  const Eigen::Index scaled = std::min<Eigen::Index>(J.rows(), rows);
  for (Eigen::Index i = 0; i < scaled; ++i) {
    const int v = controlled_joint_indices.empty()
                      ? static_cast<int>(i)
                      : controlled_joint_indices[static_cast<std::size_t>(i)];
    J.row(i) *= row_weight(v, 0.0);
  }
}

// Turns each base position row from a single entry into that entry times a row of the base
// rotation. With a 90 degree yaw and weight 2, row 0 goes from (2, 0, 0) to (0, -2, 0). Run it
// once per freshly filled matrix, since a second pass would take a rotated entry for the scale.
void PostureTask::apply_base_position_rate(Eigen::Ref<Eigen::MatrixXd> J) const {
  if (!robot->is_floating_base || J.cols() < kBaseVelocitySize) return;
  const Eigen::Matrix3d R = base_position_rate(current_configuration);
  const auto rows = static_cast<std::size_t>(J.rows());
  for (std::size_t i = 0; i < rows; ++i) {
    // In list mode the row number says nothing about the coordinate, so the velocity index comes
    // from the list.
    const int v = controlled_joint_indices.empty()
                      ? static_cast<int>(i)
                      : (i < controlled_joint_indices.size() ? controlled_joint_indices[i] : -1);
    if (v < 0 || v >= 3) continue;
    const auto r = static_cast<Eigen::Index>(i);
    // Read before the block is overwritten, as column v lies inside it.
    const double scale = J(r, v);
    J.block<1, 3>(r, 0) = scale * R.row(v);
  }
}

// Expects J to be sized already. Weights go in first, then the base rotation, then the excluded
// columns.
void PostureTask::write_jacobian(Eigen::Ref<Eigen::MatrixXd> J) const {
  if (controlled_joint_indices.empty()) {
    J = projection_jacobian;
    for (int v = 0; v < nv() && v < J.rows(); ++v) {
      // A product with weight 1 changes no value.
      const double w = row_weight(v, 1.0);
      if (w != 1.0) J.row(v) *= w;
    }
  } else {
    J.setZero();
    for (std::size_t i = 0; i < controlled_joint_indices.size(); ++i) {
      const int v = controlled_joint_indices[i];
      if (v < 0 || v >= nv()) continue;
      J(static_cast<Eigen::Index>(i), v) = row_weight(v, 1.0);
    }
  }
  apply_base_position_rate(J);
  // Must come last: the base rotation fills columns 0 to 2 and would put values back into an
  // excluded base column.
  detail::zero_excluded_columns(J, excluded_joint_indices);
}

// Allocates the exact shape beforehand because write_jacobian works through a Ref that cannot
// grow.
Eigen::MatrixXd PostureTask::getJacobian() const {
  Eigen::MatrixXd J;
  if (controlled_joint_indices.empty())
    J.resize(projection_jacobian.rows(), projection_jacobian.cols());
  else
    J.resize(static_cast<Eigen::Index>(controlled_joint_indices.size()), nv());
  write_jacobian(J);
  return J;
}

// Fills the caller's buffers without temporaries. Every shape check comes before the first write,
// so a false return leaves both buffers untouched and the caller can still use the by-value
// getters.
bool PostureTask::writeLevelRows(Eigen::Ref<Eigen::VectorXd> velocity,
                                 Eigen::Ref<Eigen::MatrixXd> jacobian) const {
  // A subclass may answer getVelocity or getJacobian its own way: it keeps the by-value path.
  if (typeid(*this) != typeid(PostureTask)) return false;
  const Eigen::Index d = getDimension();
  if (velocity.size() != d || jacobian.rows() != d) return false;
  if (target_velocity && target_velocity->size() != d) return false;
  const bool all_joints = controlled_joint_indices.empty();
  const Eigen::Index rows = all_joints ? projection_jacobian.rows() : d;
  const Eigen::Index cols = all_joints ? projection_jacobian.cols() : nv();
  if (rows != d || cols != jacobian.cols()) return false;
  if (target_velocity) {
    // An explicit target velocity replaces the error term and is not multiplied by the task
    // weight.
    velocity = *target_velocity;
  } else {
    write_error(velocity);
    // The task weight comes on top of the joint weights: a weighted error of 0.6 with task weight
    // 0.5 gives 0.3.
    velocity *= weight;
  }
  write_jacobian(jacobian);
  return true;
}

void PostureTask::check_configuration_sized(const Eigen::VectorXd& values,
                                            const char* message) const {
  if (values.size() != target_configuration.size()) throw std::invalid_argument(message);
}

// Both checks run before the store, so a rejected vector leaves the old target in place.
void PostureTask::setTargetConfiguration(const Eigen::VectorXd& q) {
  check_configuration_sized(q, "Target configuration size mismatch");
  detail::require_finite(q, "Target configuration must be finite");
  detail::store_if_changed(target_configuration, q, revision);
}

// Replaces the same target as setTargetConfiguration but leaves revision as it is.
void PostureTask::setReferenceConfiguration(const Eigen::VectorXd& q) {
  check_configuration_sized(q, "Reference configuration size mismatch");
  detail::require_finite(q, "Reference configuration must be finite");
  target_configuration = q;
}

// Writes one value at the place a velocity coordinate reads. With angle set, a continuous joint
// receives a pair: pi/2 is stored as about (0, 1). Without it, as for weights, only the first
// entry is written, the one row_weight looks up.
void PostureTask::write_coordinate(Eigen::VectorXd& vector, int v, double value, bool angle) const {
  if (v < 0 || v >= nv()) return;
  if (robot->is_floating_base && v < kBaseVelocitySize) {
    if (v < vector.size()) vector[v] = value;
    return;
  }
  const detail::VelocityCoordinate& c = velocity_coordinates[v];
  if (c.config_index < 0) return;
  if (c.circle && angle) {
    // Both halves must fit, so a pair is never half written.
    if (c.config_index + 1 >= vector.size()) return;
    vector[c.config_index] = std::cos(value);
    vector[c.config_index + 1] = std::sin(value);
    return;
  }
  if (c.config_index < vector.size()) vector[c.config_index] = value;
}

// Values follow the list order, and for a repeated index the last value wins. Continuous joints
// take an angle here, not a pair.
void PostureTask::setControlledJointTargets(const Eigen::VectorXd& values) {
  if (values.size() != static_cast<Eigen::Index>(controlled_joint_indices.size())) {
    throw std::invalid_argument("Target values size must match number of controlled joints");
  }
  detail::require_finite(values, "Target values must be finite");
  // Comparing against a full copy raises revision at most once per call, and not at all when the
  // values come out identical.
  const Eigen::VectorXd before = target_configuration;
  for (std::size_t i = 0; i < controlled_joint_indices.size(); ++i) {
    write_coordinate(target_configuration, controlled_joint_indices[i],
                     values[static_cast<Eigen::Index>(i)], true);
  }
  if (detail::exactly_changed(before, target_configuration)) ++revision;
}

// Changes only the entries of listed joints; the other weights keep their values.
void PostureTask::setControlledJointWeights(const Eigen::VectorXd& weights) {
  if (weights.size() != static_cast<Eigen::Index>(controlled_joint_indices.size())) {
    throw std::invalid_argument("Weights size must match number of controlled joints");
  }
  detail::require_finite(weights, "Weights must be finite");
  const Eigen::VectorXd before = joint_weights;
  for (std::size_t i = 0; i < controlled_joint_indices.size(); ++i) {
    write_coordinate(joint_weights, controlled_joint_indices[i],
                     weights[static_cast<Eigen::Index>(i)], false);
  }
  if (detail::exactly_changed(before, joint_weights)) ++revision;
}

void PostureTask::setControlledJointIndices(const std::vector<int>& indices) {
  require_velocity_indices(indices, robot->nv());
  // The same indices in another order do count as a change, because they reorder the rows.
  if (indices == controlled_joint_indices) return;
  controlled_joint_indices = indices;
  ++revision;
  // Both rebuilds read the new list, so they have to follow its assignment.
  rebuild_joint_mask();
  updateProjectionMatrix();
}

}  // namespace soravel
