// The give-way ladder of one acceleration call: where an answer is refused or fails a check, the
// reason the families, the backend or the lift's samples give picks the next rung, which eases
// or tightens rows and asks for one more backend run (the lift's rungs: one more solve), within
// the call's budget of backend runs (solver_options.hpp). GiveWayRung lists the rungs in this
// order; the reason that takes each:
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
// and, where a solve of the velocity collision lift's call ends (each a whole solve, the rungs
// above again within it):
//   drop the speed caps  SPEED_CAPS_HELD_BACK: a step under the stopping caps found no answer
//                        or failed its samples
//   ease the envelopes   LIFTED_ROWS_INFEASIBLE: five stages, the nearest pair's last
//   raise failing rows   SAMPLE_BELOW_FLOOR: once, by the shortfall a sample measured
#pragma once

#include <Eigen/Core>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "acceleration/solver_options.hpp"

namespace soravel {
struct AccelerationSolverResult;
struct CollisionSampleValidationResult;
namespace rigid_body {
struct GeometryData;
}
}  // namespace soravel

namespace soravel::detail {

struct AccelerationSolveRoad;
struct LiftedRowFamily;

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

// The rungs, in the ladder's order (see above); each a change of the rows before one more run.
enum class GiveWayRung : unsigned char {
  FIRST_RUN,
  MARGIN_GIVES_WAY,    // a family of kGiveWayOrder before the last (contacts, holding rows)
  LAST_ROWS_GIVE_WAY,  // the last of kGiveWayOrder (the box brakes at the acceleration limits)
  CAP_HELD_CHAIN,
  EASE_HELD_CHAIN_CAP,
  RESTORE_HELD_CHAIN_CAP,
  TIGHTEN_CHECKED_ROWS,
  FALL_BACK_WITHOUT_A_SCALE,
  DROP_SPEED_CAPS,
  EASE_ENVELOPES,
  RAISE_FAILING_ROWS,
};

// How a solve's climb ends: accepted; refused, the tasks' diagnostics kept; refused as it stands.
enum class LadderEnd : unsigned char { ACCEPTED, REFUSED, STOPPED };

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

// The lifted rows' own easing for the lift's rungs: the lift shaped them, so it eases them, and
// keeps how far it went for the rest of its call.
class LiftedRowEasing {
 public:
  std::uint64_t row_pairs = 0;  // the lifted rows' pairs (0: the call built no rows)
  int release_stage = 0;        // 1 to kEnvelopeReleaseStages: how far the envelopes were eased
  bool raised = false;

  // The next stage of the envelopes eased; false where no stage eases a row.
  virtual bool ease_envelopes() = 0;
  // The failing pair's rows raised by what the failing sample measured (`workspace` is the
  // validation's, holding that distance); false where the pair has no lifted row.
  virtual bool raise_failing_rows(const CollisionSampleValidationResult& v, const Eigen::VectorXd& ddq,
                                  const rigid_body::GeometryData* workspace) = 0;

 protected:
  ~LiftedRowEasing() = default;
};

// The one ladder of a call, kept by the solver: the lift's rungs where a lift call has set its
// easing, and within each solve that solve's pass of the rungs above them.
class GiveWayLadder {
 public:
  GiveWayLadder(BackendRunLog& runs, LiftedRowFamily& lifted) : runs_(runs), lifted_(lifted) {}
  GiveWayLadder(const GiveWayLadder&) = delete;
  GiveWayLadder& operator=(const GiveWayLadder&) = delete;

  // A solve's pass starts at its first run, and ends with the climb.
  void start_solve(AccelerationSolveRoad& road);
  void end_solve() { road_ = nullptr; }
  // A lift call's rungs on its rows, for its solves.
  void start_lift(LiftedRowEasing& easing) { easing_ = &easing; }
  void end_lift() { easing_ = nullptr; }

  // What a solve's backend run asks (`solved`: it gave an answer); NONE with end() set where the
  // solve's climb ends.
  GiveWayReason reason_after_run(bool solved);
  // What a lift's solve, or its failed samples (the answer ddq; the validation's workspace),
  // ask: NONE where the call's answer or refusal stands.
  GiveWayReason reason_after_solve(const AccelerationSolverResult& solved) const;
  GiveWayReason reason_after_samples(const CollisionSampleValidationResult& v, const Eigen::VectorXd& ddq,
                                     const rigid_body::GeometryData* workspace);
  // The rung the reason takes, its rows changed (a solve's stacked again), where the call's
  // budget leaves a run for it; false where the climb ends (a solve's end() set).
  bool climb(GiveWayReason reason);

  LadderEnd end() const { return end_; }
  // A Phase I failure names the contradicting requests only where no rung is left for it.
  bool names_conflicts() const;

 private:
  // The first family of kGiveWayOrder whose rows may give way where the hard rows leave no
  // answer, or the order's size; the last family counts as it did when the pass started.
  std::size_t giving_way() const;
  bool may_give_way() const;
  bool hard_rows_infeasible() const;
  bool no_scale_holds() const;
  bool passing() const;
  void start_pass(GiveWayRung first);
  GiveWayReason accepted_or_tightened();
  // Where the budget leaves no run for the rung a reason asks: the answer as it stands.
  void stand(GiveWayReason reason);
  // The solve's rungs of climb(), each true where the solve runs again.
  bool give_way_hard_rows(GiveWayReason reason);
  bool cap_held_chain(GiveWayReason reason);
  bool fall_back_without_a_scale();
  bool tighten_checked_rows();

  BackendRunLog& runs_;
  LiftedRowFamily& lifted_;
  AccelerationSolveRoad* road_ = nullptr;  // the solve under way
  LiftedRowEasing* easing_ = nullptr;      // the lift call's, while it runs
  GiveWayRung rung_ = GiveWayRung::FIRST_RUN;
  LadderEnd end_ = LadderEnd::REFUSED;
  // Whether the last family of kGiveWayOrder may still give way, as a pass of the rungs starts.
  bool last_may_give_way_ = false;
  // The family of kGiveWayOrder whose check of the last answer asked for a rung of its own.
  std::size_t asking_ = 0;
  // The failed samples a raise reads.
  const CollisionSampleValidationResult* failed_samples_ = nullptr;
  const Eigen::VectorXd* failed_answer_ = nullptr;
  const rigid_body::GeometryData* failed_workspace_ = nullptr;
};

// Called with the log and the result as every call ends, where set (the tests check each call
// against the budget).
using BackendRunObserver = void (*)(const BackendRunLog&, const AccelerationSolverResult&);
extern BackendRunObserver backend_run_observer;

}  // namespace soravel::detail
