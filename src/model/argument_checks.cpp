/*
 * Rejects vectors that have the wrong length or hold infinite or NaN entries by throwing
 * std::invalid_argument, so numeric code can rely on its inputs. The length test runs before the
 * entry scan, and the mismatch text comes from a helper that only builds the string, leaving the
 * exception type to its caller. An empty vector passes the entry scan, so only the length test can
 * reject it.
 */
#include "model/argument_checks.hpp"

#include <stdexcept>

namespace soravel::detail {

std::string size_mismatch_message(const std::string& what, Eigen::Index expected, Eigen::Index size) {
  return what + " vector size mismatch. Expected " + std::to_string(expected) + ", got " +
         std::to_string(size);
}

void validate_vector_finite(const Eigen::VectorXd& vector, const std::string& label) {
  for (Eigen::Index i = 0; i < vector.size(); ++i) {
    const double x = vector[i];
    // x - x is NaN exactly for infinite and NaN entries.
    if ((x - x) != (x - x)) throw std::invalid_argument(label + " vector entries must be finite");
  }
}

void validate_configuration_vector(const Eigen::VectorXd& q, Eigen::Index expected_size) {
  if (q.size() != expected_size) {
    throw std::invalid_argument(size_mismatch_message("Configuration", expected_size, q.size()));
  }
  validate_vector_finite(q, "Configuration");
}

Eigen::VectorXd validate_velocity_vector(const Eigen::VectorXd& v, Eigen::Index expected_size) {
  if (v.size() != expected_size) {
    throw std::invalid_argument(size_mismatch_message("Velocity", expected_size, v.size()));
  }
  validate_vector_finite(v, "Velocity");
  return v;
}

}  // namespace soravel::detail
