// Every acceleration call a test makes is checked as it ends (see backend_run_budget.cpp): its
// backend runs within the call's budget, the give-way ladder never held back by it, and a
// success's timing fields adding up every run. The tally lets a test see what was checked.
#pragma once

namespace soravel::test {

struct BackendRunTally {
  long calls = 0;    // calls checked
  long climbed = 0;  // calls that ran the backend more than once
  int most_runs = 0;
};

const BackendRunTally& backend_run_tally();

}  // namespace soravel::test
