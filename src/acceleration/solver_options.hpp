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

// What each rung of the give-way ladder (give_way_ladder.hpp) takes at most in one solve, and
// the budget they add up to.
//
// Re-solves after a check of the integrated step tightened its family's rows: the tightenings
// add up, so a check whose excess moves from row to row gets this many before the last answer
// stands (a CoM path whose answers jump between corners of the joint box settles in five).
inline constexpr int kGeometricResolveLimit = 5;
// Backend runs under a held chain's speed cap in one pass of the ladder; one more restores the
// answer before the cap where the last cap left none.
inline constexpr int kHeldChainCapSolves = 4;
// Runs that give way on margins, once in a solve: the moving contacts widen once, the holding
// rows relax twice (to the most loaded joint's, then none), the joint box brakes at the
// acceleration limits once, the levels fall back to their least error once where no scale
// holds.
inline constexpr int kMarginSolves = 1 + 2 + 1 + 1;
// Backend runs of one solve at most: a first pass and one per tightening, each its first run,
// its cap solves and a restore, and the margins once (41). The bound on a control cycle's time: no
// call runs the backend more often, and every rung that needs a run fits, so that no answer is
// changed by it.
inline constexpr int kBackendSolveBudget =
    (1 + kGeometricResolveLimit) * (1 + kHeldChainCapSolves + 1) + kMarginSolves;
// Solves of one velocity collision lift call at most: the first, one without the stopping caps,
// five easing stages of the braking envelopes, one with the failing pair's rows raised.
inline constexpr int kEnvelopeReleaseStages = 5;
inline constexpr int kLiftSolveLimit = 1 + 1 + kEnvelopeReleaseStages + 1;
// Backend runs of one lift call at most: each of its solves within its own budget.
inline constexpr int kLiftBackendSolveBudget = kLiftSolveLimit * kBackendSolveBudget;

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
