/*
 * Provides the argument checks, masked pose errors, row scaling and coordinate mapping that task
 * classes share. Errors are target minus current, and an absent target gives zeros, so its rows
 * ask for no motion. make_velocity_coordinates builds a table from velocity index to configuration
 * entry; coordinate_value and coordinate_difference take its entries to read plain joints and
 * (cos, sin) pairs alike.
 */
#include "tasks/task_support.hpp"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <stdexcept>

#include "model/nearest_names.hpp"
#include "soravel/tasks.hpp"

namespace soravel::detail {

namespace rb = rigid_body;

namespace {
constexpr double kPi = 3.14159265358979323846;
}  // namespace

// Returns a reference into the shared object, so it is valid only while some owner keeps the model
// alive.
const RobotModel& require_model(const std::shared_ptr<RobotModel>& robot) {
  if (!robot) throw std::invalid_argument("Robot model cannot be null");
  return *robot;
}

void require_frame(const RobotModel& model, const std::string& frame_name) {
  if (!model.has_frame(frame_name)) {
    throw std::invalid_argument("Frame '" + frame_name + "' not found in robot model" +
                                detail::nearest_names_hint(model.get_frame_names(), frame_name, "frame"));
  }
}

// A mask of (0.5, 0, 1) gives (1, 0, 1): a fractional entry shrinks the masked error but leaves
// its Jacobian row at full size.
Eigen::Vector3d mask_row_scale(const Eigen::Vector3d& mask) {
  Eigen::Vector3d scale;
  for (int i = 0; i < 3; ++i) scale[i] = mask[i] != 0.0 ? 1.0 : 0.0;
  return scale;
}

bool is_excluded(const std::vector<int>& excluded, int index) {
  return std::find(excluded.begin(), excluded.end(), index) != excluded.end();
}

void zero_excluded_columns(Eigen::Ref<Eigen::MatrixXd> J, const std::vector<int>& excluded) {
  for (int index : excluded) {
    if (index >= 0 && index < J.cols()) J.col(index).setZero();
  }
}

Eigen::Vector3d masked_position_error(const std::optional<Eigen::Vector3d>& target,
                                      const Eigen::Vector3d& current, const Eigen::Vector3d& mask) {
  if (!target) return Eigen::Vector3d::Zero();
  return (*target - current).cwiseProduct(mask);
}

Eigen::Vector3d masked_orientation_error(const std::optional<Eigen::Matrix3d>& target,
                                         const Eigen::Matrix3d& current,
                                         const Eigen::Vector3d& mask) {
  if (!target) return Eigen::Vector3d::Zero();
  // The product is the rotation that carries current onto target from the left, and it is the
  // identity when they agree. The mask therefore acts on the axes of the outer frame, not on those
  // of the moving one.
  return rotation_log_vector(*target * current.transpose()).cwiseProduct(mask);
}

// The halves are independent: with only a position target, rows 3 to 5 are zero and rows 0 to 2
// still carry an error.
Eigen::VectorXd masked_pose_error(const std::optional<Eigen::Vector3d>& target_position,
                                  const std::optional<Eigen::Matrix3d>& target_orientation,
                                  const Eigen::Vector3d& current_position,
                                  const Eigen::Matrix3d& current_orientation,
                                  const Eigen::Vector3d& position_mask,
                                  const Eigen::Vector3d& orientation_mask) {
  Eigen::VectorXd error(6);
  error.head<3>() = masked_position_error(target_position, current_position, position_mask);
  error.tail<3>() =
      masked_orientation_error(target_orientation, current_orientation, orientation_mask);
  return error;
}

Eigen::VectorXd pose_row_scale(const Eigen::Vector3d& position_mask,
                               const Eigen::Vector3d& orientation_mask) {
  Eigen::VectorXd scale(6);
  scale.head<3>() = mask_row_scale(position_mask);
  scale.tail<3>() = mask_row_scale(orientation_mask);
  return scale;
}

Eigen::MatrixXd scale_rows(const Eigen::MatrixXd& J, const Eigen::VectorXd& scale) {
  Eigen::MatrixXd scaled = J;
  // Rows beyond the end of scale keep their values.
  const Eigen::Index rows = std::min<Eigen::Index>(J.rows(), scale.size());
  for (Eigen::Index i = 0; i < rows; ++i) scaled.row(i) *= scale[i];
  return scaled;
}

Eigen::MatrixXd scaled_jacobian_without_excluded(const Eigen::MatrixXd& J,
                                                 const Eigen::VectorXd& scale,
                                                 const std::vector<int>& excluded) {
  Eigen::MatrixXd scaled = scale_rows(J, scale);
  zero_excluded_columns(scaled, excluded);
  return scaled;
}

// A given list comes back unchanged, with its order and duplicates; an empty one with nv 3 gives
// 0, 1, 2.
std::vector<int> task_velocity_indices(const std::vector<int>& controlled, int nv) {
  if (!controlled.empty()) return controlled;
  // A negative count cast to size_t would ask for a huge vector, hence the clamp to 0.
  std::vector<int> all(static_cast<std::size_t>(std::max(nv, 0)));
  for (std::size_t v = 0; v < all.size(); ++v) all[v] = static_cast<int>(v);
  return all;
}

// Measures the largest entry of R^T R - I. A matrix scaled by 1.001 is off by about 0.002 and is
// refused.
void require_rotation(const Eigen::Matrix3d& rotation, const char* name) {
  constexpr double kTolerance = 1e-6;
  if (!rotation.allFinite()) throw std::invalid_argument(std::string(name) + " must be finite");
  const double off = (rotation.transpose() * rotation - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff();
  const double det = rotation.determinant();
  // Orthonormal columns also allow a mirror: diag(1, 1, -1) has zero deviation but determinant -1.
  // The sign is enough, since the first test already holds the magnitude near 1.
  if (off <= kTolerance && det > 0.0) return;
  char text[64];
  std::snprintf(text, sizeof text, "determinant %g, max |R^T R - I| %g", det, off);
  throw std::invalid_argument(std::string(name) +
                              " must be a rotation (orthonormal, determinant +1); got " + text);
}

void store_pose_target(std::optional<Eigen::Vector3d>& target_position,
                       std::optional<Eigen::Matrix3d>& target_orientation,
                       const Eigen::Vector3d& position, const Eigen::Matrix3d& rotation,
                       std::uint64_t& counter) {
  // Must be worked out before the assignments overwrite the old pose. The absence tests come
  // first, so an empty optional is never dereferenced.
  const bool changed = !target_position || !target_orientation ||
                       exactly_changed(*target_position, position) ||
                       exactly_changed(*target_orientation, rotation);
  target_position = position;
  target_orientation = rotation;
  if (changed) ++counter;
}

namespace {

// A continuous joint needs both entries of its pair inside q, so the later one is tested.
bool coordinate_inside(const Eigen::VectorXd& q, const VelocityCoordinate& c) {
  if (c.config_index < 0) return false;
  const Eigen::Index last = c.config_index + (c.circle ? 1 : 0);
  return last < q.size();
}

}  // namespace

std::optional<double> coordinate_value(const Eigen::VectorXd& q, const VelocityCoordinate& c) {
  if (!coordinate_inside(q, c)) return std::nullopt;
  // The ratio alone sets the angle, so the pair need not have unit length; (0, 1) gives pi/2.
  if (c.circle) return std::atan2(q[c.config_index + 1], q[c.config_index]);
  return q[c.config_index];
}

// For a continuous joint the cross and dot products are the sine and cosine of the difference, up
// to a common scale. Target 170 degrees and current -170 degrees give -20 degrees, the short way
// round, not 340. Other joints are subtracted without wrapping.
double coordinate_difference(const Eigen::VectorXd& target, const Eigen::VectorXd& current,
                             const VelocityCoordinate& c) {
  if (!coordinate_inside(target, c) || !coordinate_inside(current, c)) return 0.0;
  const Eigen::Index i = c.config_index;
  if (!c.circle) return target[i] - current[i];
  // Angle of target relative to current, from the two (cos, sin) pairs.
  const double cross = target[i + 1] * current[i] - target[i] * current[i + 1];
  const double dot = target[i] * current[i] + target[i + 1] * current[i + 1];
  return std::atan2(cross, dot);
}

// Subtracts the nearest whole number of turns: 3 pi/2 becomes -pi/2. NaN and infinity are returned
// unchanged.
double wrap_angle(double angle) {
  if (!std::isfinite(angle)) return angle;
  double wrapped = std::remainder(angle, 2.0 * kPi);  // [-pi, pi]
  // The remainder can land on either end of the interval; moving -pi to pi leaves one value for a
  // half turn.
  if (wrapped <= -kPi) wrapped += 2.0 * kPi;
  return wrapped;
}

// Indexes the table by velocity index, so a joint's place in m.joints does not matter. Joints with
// more than one velocity are skipped and their slots keep the default VelocityCoordinate.
std::vector<VelocityCoordinate> make_velocity_coordinates(const RobotModel& model) {
  const rb::Model& m = model.model;
  std::vector<VelocityCoordinate> coordinates(static_cast<std::size_t>(std::max(m.nv, 0)));
  for (int j = 1; j < m.njoints; ++j) {
    const rb::JointModel& joint = m.joints[j];
    if (joint.nv != 1 || joint.idx_v < 0 || joint.idx_v >= m.nv) continue;
    // The whole joint must fit in the configuration: idx_q 7 with nq 2 needs m.nq of at least 9.
    if (joint.idx_q < 0 || joint.idx_q + joint.nq > m.nq) continue;
    if (joint.nq == 1) {
      coordinates[joint.idx_v] = VelocityCoordinate{joint.idx_q, false};
    } else if (joint.nq == 2) {
      // Two configuration values for one velocity mark a (cos, sin) pair, stored by the index of
      // its cosine.
      coordinates[joint.idx_v] = VelocityCoordinate{joint.idx_q, true};
    }
  }
  return coordinates;
}

// Suits callers that read one plain number per velocity. A pair cannot be read that way and maps
// to -1, so a plain joint at 7 followed by a pair at 8 gives 7, -1.
std::vector<int> make_scalar_velocity_to_config_index(const RobotModel& model) {
  std::vector<int> map;
  for (const VelocityCoordinate& c : make_velocity_coordinates(model)) {
    map.push_back(c.circle ? -1 : c.config_index);
  }
  return map;
}

}  // namespace soravel::detail
