// RobotModel frame Jacobians, their biases, point Jacobians and centre-of-mass queries at the
// current state, computed lazily under the cache flags. Every query works from the placements
// (and velocities) of the last update: never from current_configuration, which set_joint_limits
// may have clamped since, and without a second forward pass.
#include <cmath>
#include <stdexcept>
#include <string>

#include "model/frame_jacobians.hpp"
#include "soravel/model.hpp"
#include "soravel/rigid_body/com.hpp"
#include "soravel/rigid_body/jacobians.hpp"
#include "soravel/rigid_body/kinematics.hpp"

namespace soravel {

namespace rb = rigid_body;

namespace {

constexpr const char* kNeedsConfigurationUpdate =
    "Kinematics not updated. Call update_configuration() first.";
constexpr const char* kNeedsKinematicsUpdate =
    "Kinematics not updated. Call update_kinematics() first.";

bool exactly_zero(const Eigen::VectorXd& v) { return v.size() == 0 || (v.array() == 0.0).all(); }

}  // namespace

namespace detail {

void frame_jacobian_at(const RobotModel& robot, RobotModel::FrameIndex id, ReferenceFrame reference_frame,
                       Eigen::MatrixXd& J) {
  if (!robot.kinematics_updated) throw std::runtime_error(kNeedsConfigurationUpdate);
  if (!robot.jacobians_computed) {
    rb::compute_joint_jacobians(robot.model, robot.data);
    robot.jacobians_computed = true;
  }
  J.resize(6, robot.model.nv);
  rb::frame_jacobian(robot.model, robot.data, id, reference_frame, J);
}

void frame_jacobian_bias_at(const RobotModel& robot, RobotModel::FrameIndex id, ReferenceFrame reference_frame,
                            Eigen::VectorXd& bias) {
  if (!robot.kinematics_updated) throw std::runtime_error(kNeedsKinematicsUpdate);
  if (exactly_zero(robot.current_velocity)) {
    bias.setZero(6);
    return;
  }
  if (!robot.jacobian_time_variation_computed) {
    rb::compute_joint_jacobians_time_variation(robot.model, robot.data);
    robot.jacobian_time_variation_computed = true;
    robot.jacobians_computed = true;
  }
  // Into the Data's 6 x nv scratch block: no allocation per call.
  rb::frame_jacobian_time_variation(robot.model, robot.data, id, reference_frame, robot.data.jacobian_scratch);
  bias.resize(6);
  bias.noalias() = robot.data.jacobian_scratch * robot.current_velocity;
}

}  // namespace detail

Eigen::MatrixXd RobotModel::get_frame_jacobian(const std::string& name,
                                               ReferenceFrame reference_frame) const {
  if (!kinematics_updated) throw std::runtime_error(kNeedsConfigurationUpdate);
  const FrameIndex id = get_frame_id(name);
  if (!jacobians_computed) {
    rb::compute_joint_jacobians(model, data);
    jacobians_computed = true;
  }
  Eigen::MatrixXd J(6, model.nv);  // frame_jacobian clears it
  rb::frame_jacobian(model, data, id, reference_frame, J);
  return J;
}

void RobotModel::frame_jacobian_into(const std::string& name, ReferenceFrame reference_frame,
                                     Eigen::MatrixXd& J) const {
  if (!kinematics_updated) throw std::runtime_error(kNeedsConfigurationUpdate);
  detail::frame_jacobian_at(*this, get_frame_id(name), reference_frame, J);
}

Eigen::VectorXd RobotModel::get_frame_jacobian_bias(const std::string& name,
                                                    ReferenceFrame reference_frame) const {
  Eigen::VectorXd bias;
  frame_jacobian_bias_into(name, reference_frame, bias);
  return bias;
}

void RobotModel::frame_jacobian_bias_into(const std::string& name, ReferenceFrame reference_frame,
                                          Eigen::VectorXd& bias) const {
  if (!kinematics_updated) throw std::runtime_error(kNeedsKinematicsUpdate);
  if (exactly_zero(current_velocity)) {
    bias.setZero(6);
    return;
  }
  detail::frame_jacobian_bias_at(*this, get_frame_id(name), reference_frame, bias);
}

Eigen::MatrixXd RobotModel::get_point_jacobian(const std::string& name,
                                               const Eigen::Vector3d& point) const {
  if (!kinematics_updated) throw std::runtime_error(kNeedsConfigurationUpdate);
  const FrameIndex id = get_frame_id(name);
  const Eigen::MatrixXd J = get_frame_jacobian(name, ReferenceFrame::LOCAL_WORLD_ALIGNED);
  // get_frame_jacobian refreshed the frame's placement from its parent joint.
  const Eigen::Vector3d r = data.oMf[id].rotation() * point;
  // v_point = v + w x r = Jv qdot - [r]x Jw qdot.
  return J.topRows<3>() - rb::skew(r) * J.bottomRows<3>();
}

Eigen::Vector3d RobotModel::get_com_position() const {
  if (!kinematics_updated) throw std::runtime_error(kNeedsConfigurationUpdate);
  if (!com_computed) {
    rb::center_of_mass(model, data, rb::KinematicLevel::POSITION);
    com_computed = true;
  }
  return data.com;
}

Eigen::Vector3d RobotModel::get_com_velocity() const {
  if (!kinematics_updated) throw std::runtime_error(kNeedsConfigurationUpdate);
  if (current_velocity.size() == 0 || (current_velocity.array().abs() <= 1e-12).all()) {
    return Eigen::Vector3d::Zero();
  }
  // The acceleration-level pass of the bias query already holds the velocity of this state.
  if (!com_jacobian_bias_computed) {
    rb::center_of_mass(model, data, rb::KinematicLevel::VELOCITY);
    com_computed = true;
  }
  return data.vcom;
}

Eigen::MatrixXd RobotModel::get_com_jacobian() const {
  if (!kinematics_updated) throw std::runtime_error(kNeedsConfigurationUpdate);
  // Recomputed on every call from the joint Jacobians of the cached placements: those of an
  // earlier frame query when there are, else computed here (the same values, so the frame
  // queries' own cache flag is left as the table has it).
  if (!jacobians_computed) rb::compute_joint_jacobians(model, data);
  return rb::com_jacobian(model, data);
}

Eigen::Vector3d RobotModel::get_com_jacobian_bias() const {
  if (!kinematics_updated) throw std::runtime_error(kNeedsKinematicsUpdate);
  if (exactly_zero(current_velocity)) return Eigen::Vector3d::Zero();
  if (!com_jacobian_bias_computed) {
    rb::bias_accelerations(model, data);
    rb::center_of_mass(model, data, rb::KinematicLevel::ACCELERATION);
    com_computed = true;
    com_jacobian_bias_computed = true;
  }
  return data.acom;
}

}  // namespace soravel
