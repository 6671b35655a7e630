// RobotModel centroidal momentum, dynamics and gravity. Every operation here evaluates a state
// of its own in the work data, so the cached quantities of the current state in `data` keep
// answering for the current state.
#include <cstdio>
#include <stdexcept>

#include "model/argument_checks.hpp"
#include "soravel/model.hpp"
#include "soravel/rigid_body/centroidal.hpp"
#include "soravel/rigid_body/dynamics.hpp"

namespace soravel {

namespace rb = rigid_body;

namespace {

void check_size(const char* what, Eigen::Index expected, const Eigen::VectorXd& x) {
  if (x.size() != expected) {
    throw std::runtime_error(detail::size_mismatch_message(what, expected, x.size()));
  }
}

}  // namespace

Eigen::VectorXd RobotModel::compute_centroidal_momentum(const Eigen::VectorXd& q,
                                                        const Eigen::VectorXd& v) const {
  detail::validate_configuration_vector(q, model.nq);
  detail::validate_velocity_vector(v, model.nv);
  return rb::centroidal_momentum(model, work_data_, q, v);
}

Eigen::MatrixXd RobotModel::compute_centroidal_momentum_matrix(const Eigen::VectorXd& q,
                                                               const Eigen::VectorXd& v) const {
  detail::validate_configuration_vector(q, model.nq);
  // Ag does not depend on the velocity; a given one is still checked.
  if (v.size() != 0) detail::validate_velocity_vector(v, model.nv);
  return rb::centroidal_map(model, work_data_, q);
}

Eigen::MatrixXd RobotModel::compute_centroidal_momentum_matrix_time_variation(
    const Eigen::VectorXd& q, const Eigen::VectorXd& v) const {
  detail::validate_configuration_vector(q, model.nq);
  detail::validate_velocity_vector(v, model.nv);
  return rb::centroidal_map_time_variation(model, work_data_, q, v);
}

Eigen::VectorXd RobotModel::compute_centroidal_momentum_matrix_bias(const Eigen::VectorXd& q,
                                                                    const Eigen::VectorXd& v) const {
  return compute_centroidal_momentum_matrix_time_variation(q, v) * v;
}

Eigen::VectorXd RobotModel::get_centroidal_momentum() const {
  return compute_centroidal_momentum(current_configuration, current_velocity);
}

Eigen::MatrixXd RobotModel::get_centroidal_momentum_matrix() const {
  return compute_centroidal_momentum_matrix(current_configuration, current_velocity);
}

Eigen::MatrixXd RobotModel::get_centroidal_momentum_matrix_time_variation() const {
  return compute_centroidal_momentum_matrix_time_variation(current_configuration, current_velocity);
}

Eigen::VectorXd RobotModel::get_centroidal_momentum_matrix_bias() const {
  return compute_centroidal_momentum_matrix_bias(current_configuration, current_velocity);
}

Eigen::VectorXd RobotModel::rnea(const Eigen::VectorXd& q, const Eigen::VectorXd& v,
                                 const Eigen::VectorXd& a) const {
  check_size("Configuration", model.nq, q);
  check_size("Velocity", model.nv, v);
  check_size("Acceleration", model.nv, a);
  return rb::rnea(model, work_data_, q, v, a);
}

Eigen::MatrixXd RobotModel::compute_mass_matrix(const Eigen::VectorXd& q) const {
  check_size("Configuration", model.nq, q);
  // Both triangles are filled and exactly symmetric.
  return rb::crba(model, work_data_, q);
}

Eigen::VectorXd RobotModel::compute_coriolis(const Eigen::VectorXd& q, const Eigen::VectorXd& v) const {
  check_size("Configuration", model.nq, q);
  check_size("Velocity", model.nv, v);
  // rnea(q, v, 0) - g(q), in one pass without gravity.
  return rb::coriolis_times_velocity(model, work_data_, q, v);
}

Eigen::VectorXd RobotModel::compute_generalized_gravity(const Eigen::VectorXd& q) const {
  check_size("Configuration", model.nq, q);
  return rb::generalized_gravity(model, work_data_, q);
}

// A non-finite entry would only show later, as non-finite torques inside a solve.
void RobotModel::set_gravity(const Eigen::Vector3d& gravity) {
  if (!gravity.allFinite()) {
    char text[96];
    std::snprintf(text, sizeof text, "gravity must be finite; got (%g, %g, %g)", gravity.x(),
                  gravity.y(), gravity.z());
    throw std::invalid_argument(text);
  }
  model.gravity.head<3>() = gravity;
}

Eigen::Vector3d RobotModel::get_gravity() const { return model.gravity.head<3>(); }

}  // namespace soravel
