// RobotModel joints, limits and configuration-space operations.
#include <cmath>
#include <stdexcept>
#include <string>

#include "model/argument_checks.hpp"
#include "soravel/detail/refusal.hpp"
#include "soravel/model.hpp"
#include "soravel/rigid_body/configuration.hpp"

namespace soravel {

namespace rb = rigid_body;

bool RobotModel::has_joint(const std::string& name) const { return model.exists_joint(name); }

int RobotModel::get_joint_id(const std::string& name) const {
  const rb::JointIndex id = model.find_joint(name);
  if (id >= static_cast<rb::JointIndex>(model.njoints)) {
    throw std::runtime_error("Joint not found: " + name);
  }
  return static_cast<int>(id);
}

int RobotModel::get_joint_config_index(const std::string& name) const {
  return model.joints[get_joint_id(name)].idx_q;
}
int RobotModel::get_joint_config_size(const std::string& name) const {
  return model.joints[get_joint_id(name)].nq;
}
int RobotModel::get_joint_velocity_index(const std::string& name) const {
  return model.joints[get_joint_id(name)].idx_v;
}
int RobotModel::get_joint_velocity_size(const std::string& name) const {
  return model.joints[get_joint_id(name)].nv;
}

std::vector<std::string> RobotModel::get_joint_names() const {
  if (model.names.size() <= 1) return {};
  return std::vector<std::string>(model.names.begin() + 1, model.names.end());
}

std::pair<Eigen::VectorXd, Eigen::VectorXd> RobotModel::get_joint_limits() const {
  return {model.lower_position_limit, model.upper_position_limit};
}

void RobotModel::set_joint_limits(const Eigen::VectorXd& lower, const Eigen::VectorXd& upper) {
  if (lower.size() != model.nq || upper.size() != model.nq) {
    throw std::invalid_argument("Joint limit vectors must have size nq (" + std::to_string(model.nq) +
                                ")");
  }
  // A NaN bound would compare false everywhere: no limit, while the caller meant one.
  for (Eigen::Index i = 0; i < model.nq; ++i) {
    if (std::isnan(lower[i]))
      throw std::invalid_argument("Joint limit lower[" + std::to_string(i) + "] must not be NaN");
    if (std::isnan(upper[i]))
      throw std::invalid_argument("Joint limit upper[" + std::to_string(i) + "] must not be NaN");
  }
  for (Eigen::Index i = 0; i < model.nq; ++i) {
    if (lower[i] > upper[i]) {
      throw std::invalid_argument("Joint limit lower bound greater than upper bound at index " +
                                  std::to_string(i));
    }
  }
  model.lower_position_limit = lower;
  model.upper_position_limit = upper;
  for (Eigen::Index i = 0; i < model.nq; ++i) {
    double& qi = current_configuration[i];
    if (qi > upper[i]) qi = upper[i];
    if (qi < lower[i]) qi = lower[i];
  }
}

Eigen::VectorXd RobotModel::get_velocity_limits() const { return model.velocity_limit; }

Eigen::VectorXd RobotModel::get_effort_limits() const { return model.effort_limit; }

void RobotModel::set_acceleration_limits(const Eigen::VectorXd& limits) {
  if (limits.size() != model.nv) {
    throw std::invalid_argument("Acceleration limits size must match number of velocity DoFs (nv)");
  }
  // A zero, negative or NaN limit leaves the joint no acceleration to move or brake with.
  for (Eigen::Index i = 0; i < limits.size(); ++i)
    detail::refuse_unless(std::isfinite(limits[i]) && limits[i] > 0.0,
                          "acceleration limit " + std::to_string(i), "finite and > 0", limits[i]);
  custom_acceleration_limits = limits;
}

Eigen::VectorXd RobotModel::get_acceleration_limits() const {
  if (custom_acceleration_limits) return *custom_acceleration_limits;
  return Eigen::VectorXd::Constant(model.nv, DEFAULT_ACCELERATION_LIMIT);
}

bool RobotModel::has_custom_acceleration_limits() const {
  return custom_acceleration_limits.has_value();
}

Eigen::VectorXd RobotModel::integrate(const Eigen::VectorXd& q, const Eigen::VectorXd& v,
                                      double dt) const {
  if (q.size() != model.nq) {
    throw std::runtime_error(detail::size_mismatch_message("Configuration", model.nq, q.size()));
  }
  if (v.size() != model.nv) {
    throw std::runtime_error(detail::size_mismatch_message("Velocity", model.nv, v.size()));
  }
  return rb::integrate(model, q, v * dt);
}

Eigen::VectorXd RobotModel::difference(const Eigen::VectorXd& q0, const Eigen::VectorXd& q1) const {
  if (q0.size() != model.nq) {
    throw std::runtime_error(
        detail::size_mismatch_message("q0 configuration", model.nq, q0.size()));
  }
  if (q1.size() != model.nq) {
    throw std::runtime_error(
        detail::size_mismatch_message("q1 configuration", model.nq, q1.size()));
  }
  return rb::difference(model, q0, q1);
}

Eigen::VectorXd RobotModel::normalize(const Eigen::VectorXd& q) const {
  if (q.size() != model.nq) {
    throw std::runtime_error(detail::size_mismatch_message("Configuration", model.nq, q.size()));
  }
  Eigen::VectorXd out = q;
  rb::normalize(model, out);
  return out;
}

Eigen::VectorXd RobotModel::neutral_configuration() const { return rb::neutral(model); }

Eigen::VectorXd RobotModel::random_configuration() const {
  return rb::random_configuration(model, rng_);
}

}  // namespace soravel
