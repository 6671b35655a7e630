// The give-way ladder of one acceleration call: where an answer is refused or fails a check, the
// reason the families or the backend give picks the next rung, which eases or tightens rows and
// asks for one more backend run, within the call's budget (solver_options.hpp).
//
// The rungs of AccelerationSolver::solve, in order (each taken only for its reason):
//   first run            the rows as prepared (before it, where a hard row rules out q̈ = 0, the
//                        tasks may fall back to their least error: no run of its own)
//   widen contacts       HARD_ROWS_INFEASIBLE: a held frame's rows that bring it to rest within
//                        the step widen to between keeping its velocity and coming to rest; once
//   relax holding rows   HARD_ROWS_INFEASIBLE: the holding rows give way, all but the most
//                        loaded joint's, then that one; at most twice
//   brake at the limits  HARD_ROWS_INFEASIBLE with torque and position limits: the joint box
//                        brakes at the acceleration limits; once
//   cap a held chain     HELD_CHAIN_TOO_FAST: the contact family finds the answer leaves a held
//                        chain needing too much to hold its frames; its speed is capped
//   ease the cap         HELD_CHAIN_CAP_UNMET: halfway back toward the answer's speed
//   restore the cap      HELD_CHAIN_CAP_UNMET with the cap solves used up: the answer before it
//   tighten checked rows CHECKED_ROWS_TIGHTENED: a check of the accepted step at the integrated
//                        state tightened its family's rows; then the rungs above again
//   fall back            NO_SCALE_HOLDS: no scale of a level's goal, not even 0, holds; every
//                        level may fall back to its least error; once
// and around them, the velocity collision lift's (each a whole solve):
//   drop the speed caps  SPEED_CAPS_HELD_BACK: a step under the stopping caps found no answer
//                        or failed its samples
//   ease the envelopes   LIFTED_ROWS_INFEASIBLE: five stages, the nearest pair's last
//   raise failing rows   SAMPLE_BELOW_FLOOR: once, by the shortfall a sample measured
#pragma once

#include <array>
#include <chrono>

#include "acceleration/solver_options.hpp"

namespace soravel {
struct AccelerationSolverResult;
}

namespace soravel::detail {

using RoadClock = std::chrono::steady_clock;

// Why the ladder climbs; NONE: the answer stands (or its refusal does).
enum class GiveWayReason : unsigned char {
  NONE,
  HARD_ROWS_INFEASIBLE,    // the backend's Phase I: no acceleration meets the hard rows
  HELD_CHAIN_TOO_FAST,     // the contact family: the next state needs too much to hold a frame
  HELD_CHAIN_CAP_UNMET,    // no answer under a held chain's cap
  CHECKED_ROWS_TIGHTENED,  // a geometric, balance or native collision check tightened its rows
  NO_SCALE_HOLDS,          // the backend: a level without a scale, not even 0 (no fallback yet)
  SPEED_CAPS_HELD_BACK,    // the lift: no answer, or failed samples, under its stopping caps
  LIFTED_ROWS_INFEASIBLE,  // the lift: no answer under its braking envelopes
  SAMPLE_BELOW_FLOOR,      // the lift: a sample of the step below a lifted pair's floor
};

// What a family's giving way did to its rows (the ladder's next rung follows from it).
enum class GiveWayOutcome : unsigned char {
  FAILED,        // the road's failure is set
  GAVE_WAY,      // the rows eased for the reason
  CAPPED,        // a held chain's speed capped at the step's end
  CAP_EASED,     // the cap eased halfway back toward the answer's speed
  CAP_RESTORED,  // the cap in force before this pass's caps, again
};

// Every backend run of one call (a solve, or the lift's solves together), for the result's
// timing fields and for the tests.
struct BackendRunLog {
  int runs = 0;
  int budget = kBackendSolveBudget;
  // The ladder would have climbed further but for the budget.
  bool budget_reached = false;
  // Set by the lift while its solves run: they add to its log.
  bool nested = false;
  RoadClock::time_point call_start{};
  RoadClock::time_point first_call{};
  RoadClock::duration inside{};  // wall time within backend calls
  double backend_ms = 0.0;       // the runs' own computation times, summed
  std::array<double, kLiftBackendSolveBudget> run_ms{};

  void start(RoadClock::time_point at, int call_budget) {
    runs = 0;
    budget = call_budget;
    budget_reached = false;
    call_start = at;
    inside = RoadClock::duration::zero();
    backend_ms = 0.0;
  }
  // Whether one more run fits the budget; notes where it does not.
  bool may_run() {
    if (runs < budget) return true;
    budget_reached = true;
    return false;
  }
  void record(RoadClock::time_point before, RoadClock::time_point after, double ms) {
    if (runs == 0) first_call = before;
    if (runs < static_cast<int>(run_ms.size())) run_ms[static_cast<std::size_t>(runs)] = ms;
    ++runs;
    inside += after - before;
    backend_ms += ms;
  }
};

// Called with the log and the result as every call ends, where set (the tests check each call
// against the budget).
using BackendRunObserver = void (*)(const BackendRunLog&, const AccelerationSolverResult&);
extern BackendRunObserver backend_run_observer;

}  // namespace soravel::detail
