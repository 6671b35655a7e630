// The acceleration solver's own tolerances and backend options: every part of the solve that
// accepts an answer or runs the backend takes them from here.
#pragma once

#include <algorithm>

#include "soravel/solver_records.hpp"

namespace soravel::detail {

// How far an accepted answer may stand past a hard row or a limit (or zero acceleration past the
// joint box before braking counts as forced): wider than what the backend leaves on rows of unit
// norm, so that every answer it returns inside its rows is accepted.
inline constexpr double kAcceptanceBand = 1e-8;
// The band's share of the magnitudes compared, where those make 1e-8 finer than their rounding.
inline constexpr double kAcceptanceRelativeBand = 1e-12;

// The band at values of the given magnitude: max(kAcceptanceBand, kAcceptanceRelativeBand
// magnitude).
inline double acceptance_band(double magnitude) {
  return std::max(kAcceptanceBand, kAcceptanceRelativeBand * magnitude);
}

// The options of every backend run of an acceleration solve (and of its Phase I certificate).
inline PrioritizedSolveOptions acceleration_backend_options() {
  PrioritizedSolveOptions options;
  options.solver_tolerance = 1e-10;
  options.solver_tight_tolerance = 1e-12;
  options.max_iters = 50;
  options.norm_threshold = 1e10;
  options.max_zero_scale_iters = 2;
  options.sr_tolerance = 1e-10;
  options.sr_damping = 0.0;
  return options;
}

}  // namespace soravel::detail
