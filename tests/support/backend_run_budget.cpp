/*
 * Hooks a check into the solver's backend run observer during static initialization, so tests need
 * no call of their own to be covered. Each observed call updates one shared tally, then has its
 * run count and, on success, its timings checked; tests read the tally through a const reference.
 */
#include "support/backend_run_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "acceleration/give_way_ladder.hpp"
#include "soravel/acceleration_records.hpp"

namespace soravel::test {
namespace {

BackendRunTally tally;

void check_call(const detail::BackendRunLog& log, const AccelerationSolverResult& result) {
  ++tally.calls;
  if (log.runs > 1) ++tally.climbed;
  tally.most_runs = std::max(tally.most_runs, log.runs);
  EXPECT_LE(log.runs, log.budget) << "backend runs past the call's budget";
  EXPECT_FALSE(log.budget_reached) << "the give-way ladder was held back by its budget after "
                                   << log.runs << " backend runs";
  // Timings are compared only for a success that ran the backend; the budget checks above apply to
  // every outcome.
  if (result.status != SolverStatus::SUCCESS || log.runs == 0) return;
  double sum = 0.0;
  for (int k = 0; k < log.runs; ++k) sum += log.run_ms[static_cast<std::size_t>(k)];
  // The tolerance is relative above 1 ms: a 50 ms sum allows 5e-8.
  EXPECT_NEAR(result.backend_computation_time_ms, sum, 1e-9 * std::max(1.0, sum))
      << "the backend time of " << log.runs << " runs";
  EXPECT_GE(result.preprocessing_time_ms, 0.0);
  EXPECT_GE(result.postprocessing_time_ms, 0.0);
  EXPECT_LE(result.preprocessing_time_ms + result.backend_computation_time_ms +
                result.postprocessing_time_ms,
            result.computation_time_ms + 1e-6)
      << "the timing fields of " << log.runs << " runs exceed the call's time";
}

// Exists for its initializer's side effect; the value itself carries nothing.
const bool installed = [] {
  detail::backend_run_observer = &check_call;
  return true;
}();

}  // namespace

const BackendRunTally& backend_run_tally() { return tally; }

}  // namespace soravel::test
