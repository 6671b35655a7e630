// When the last pair scan's closest distance answers the post-step distance of a configuration;
// shared by the post-step evaluation and the position step's acceptance, which takes that
// distance and the margins from one walk over the pairs.
#pragma once

#include <Eigen/Core>

#include <cmath>

namespace soravel::detail {

// Only at the very configuration the scan measured, with the scan complete and clear of contact.
inline bool scan_distance_answers(const Eigen::VectorXd& q, double scan_min_distance, bool budget_exhausted,
                                  const Eigen::VectorXd& scan_configuration) {
  return std::isfinite(scan_min_distance) && !budget_exhausted && scan_min_distance >= 0.00999 &&
         q.size() == scan_configuration.size() && (q.array() == scan_configuration.array()).all();
}

}  // namespace soravel::detail
