// Argument checks shared by the robot model's numeric operations (std::invalid_argument).
#pragma once

#include <Eigen/Core>
#include <string>

namespace soravel::detail {

// label + " vector entries must be finite" unless every entry is finite.
void validate_vector_finite(const Eigen::VectorXd& vector, const std::string& label);
// Size, then finiteness with the label "Configuration".
void validate_configuration_vector(const Eigen::VectorXd& q, Eigen::Index expected_size);
// Size, then finiteness with the label "Velocity"; returns a copy of v.
Eigen::VectorXd validate_velocity_vector(const Eigen::VectorXd& v, Eigen::Index expected_size);

// "<what> vector size mismatch. Expected <expected>, got <size>" (runtime_error callers).
std::string size_mismatch_message(const std::string& what, Eigen::Index expected, Eigen::Index size);

}  // namespace soravel::detail
