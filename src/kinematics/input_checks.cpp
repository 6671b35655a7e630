// Checks of solve inputs that the solves report in their status.
#include "kinematics/input_checks.hpp"

#include <Eigen/LU>

#include <cmath>
#include <cstdio>

namespace soravel::detail {

namespace rb = rigid_body;

bool is_rotation(const Eigen::Matrix3d& R) {
  constexpr double kTolerance = 1e-6;
  if (!R.allFinite()) return false;
  const double off = (R.transpose() * R - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff();
  return off <= kTolerance && R.determinant() > 0.0;
}

std::optional<std::string> configuration_fault(const RobotModel& robot, const Eigen::VectorXd& q,
                                               const char* name) {
  constexpr double kNormTolerance = 1e-3;
  const rb::Model& model = robot.model;
  for (std::size_t j = 1; j < model.joints.size(); ++j) {
    const rb::JointModel& joint = model.joints[j];
    int first = -1, count = 0;
    switch (joint.kind) {
      case rb::JointKind::FreeFlyer: first = joint.idx_q + 3; count = 4; break;
      case rb::JointKind::Planar: first = joint.idx_q + 2; count = 2; break;
      case rb::JointKind::RUBX:
      case rb::JointKind::RUBY:
      case rb::JointKind::RUBZ:
      case rb::JointKind::RevoluteUnboundedUnaligned: first = joint.idx_q; count = 2; break;
      default: break;
    }
    if (first < 0 || first + count > q.size()) continue;
    const double norm = q.segment(first, count).norm();
    if (std::abs(norm - 1.0) <= kNormTolerance) continue;
    char text[256];
    std::snprintf(text, sizeof(text),
                  "%s holds a %s of norm %g at entries %d to %d (joint '%s'); a rotation needs "
                  "norm 1",
                  name, count == 4 ? "quaternion" : "(cos, sin) pair", norm, first,
                  first + count - 1, model.names[j].c_str());
    return std::string(text);
  }
  return std::nullopt;
}

std::optional<std::string> fixed_frame_fault(const RobotModel& robot, const std::string& frame_name) {
  if (!robot.has_frame(frame_name)) return std::nullopt;
  if (robot.model.frames[robot.get_frame_id(frame_name)].parent_joint != 0) return std::nullopt;
  return "Frame '" + frame_name + "' is fixed to the world; no joint can move it";
}

}  // namespace soravel::detail
