// When the last pair scan's closest distance answers the post-step distance of a configuration;
// shared by the post-step evaluation and the position step's acceptance, which takes that
// distance and the margins from one walk over the pairs.
#pragma once

#include <Eigen/Core>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "soravel/detail/kinematics_solver_state.hpp"
#include "soravel/rigid_body/geometry.hpp"

namespace soravel::detail {

// Only at the very configuration the scan measured, with the scan complete and clear of contact.
inline bool scan_distance_answers(const Eigen::VectorXd& q, double scan_min_distance, bool budget_exhausted,
                                  const Eigen::VectorXd& scan_configuration) {
  return std::isfinite(scan_min_distance) && !budget_exhausted && scan_min_distance >= 0.00999 &&
         q.size() == scan_configuration.size() && (q.array() == scan_configuration.array()).all();
}

// Whether some active pair is closer than `below` at q, answered by the post-step evaluation's
// record of q when that measured every active pair: its exact distances, and lower bounds above
// `below` for the pairs it did not query (when `bounds_above`, i.e. its thresholds are at or
// above the global floor and `below` is under it). None when no record answers.
inline std::optional<bool> recorded_pair_below(
    const std::vector<std::shared_ptr<PostStepCollisionDistanceCertificate>>& certificates,
    const rigid_body::GeometryData& data, std::size_t n, const Eigen::VectorXd& q, double below,
    bool bounds_above) {
  if (!bounds_above) return std::nullopt;
  for (const auto& certificate : certificates) {
    if (!certificate || certificate->configuration.size() != q.size() ||
        !(certificate->configuration.array() == q.array()).all() || certificate->pair_mask.size() != n ||
        certificate->pair_distances.size() != n)
      continue;
    bool covers = true;
    for (std::size_t i = 0; i < n && covers; ++i) covers = (certificate->pair_mask[i] != 0) == data.pair_active(i);
    if (!covers) continue;
    for (std::size_t i = 0; i < n; ++i)
      if (certificate->pair_mask[i] && certificate->pair_distances[i] < below) return true;
    return false;
  }
  return std::nullopt;
}

}  // namespace soravel::detail
