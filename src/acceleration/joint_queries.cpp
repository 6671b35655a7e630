/*
 * Answers both queries by plain linear scans that stop at the first deciding entry.
 */
#include "acceleration/joint_queries.hpp"

#include <cmath>
#include <cstddef>

#include "soravel/model.hpp"

namespace soravel::detail {

const std::string& velocity_joint_name(const RobotModel& model, Eigen::Index i) {
  // Static, so the returned reference outlives the call.
  static const std::string none;
  const rigid_body::Model& m = model.model;
  for (std::size_t j = 1; j < m.joints.size() && j < m.names.size(); ++j) {
    const rigid_body::JointModel& joint = m.joints[j];
    // With idx_v 6 and nv 3 this matches i from 6 to 8; with nv 0, nothing.
    if (joint.idx_v <= i && i < joint.idx_v + joint.nv) return m.names[j];
  }
  return none;
}

bool all_finite_and_positive(const Eigen::VectorXd& values) {
  // Without this, an empty vector would pass the loop.
  if (values.size() == 0) return false;
  for (Eigen::Index i = 0; i < values.size(); ++i) {
    // Also false for NaN.
    if (!(std::isfinite(values[i]) && values[i] > 0.0)) return false;
  }
  return true;
}

}  // namespace soravel::detail
