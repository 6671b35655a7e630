// Closed-loop episodes of the acceleration tests: an episode starts at rest where the test puts
// it, each accepted SUCCESS carries q and dq on to the next cycle, a refusal ends the episode and
// so does its length. A refusal right after a SUCCESS is what a controller meets as a dead end:
// the test's own search says whether an answer existed there.
#pragma once

#include <Eigen/Dense>

#include <sstream>
#include <string>

#include "soravel/acceleration_solver.hpp"

namespace soravel::test {

struct EpisodeOutcome {
  int solves = 0, successes = 0;
  int refusals_after_success = 0;
  int feasible_refusals = 0;  // of those, where the search found an answer
  std::string first;          // the first of those: its cycle and message

  std::string summary() const {
    std::ostringstream m;
    m << successes << " of " << solves << " SUCCESS, " << refusals_after_success
      << " refusals after a success, " << feasible_refusals << " with an answer";
    return m.str();
  }
  std::string dead_ends() const {
    std::ostringstream m;
    m << refusals_after_success << " refusals after a success in " << solves
      << " solves; first with an answer at " << first;
    return m.str();
  }
};

// Runs `cycles` solves. `start(q, dq)` sets up a fresh episode (false: stop the run);
// `solve(k, time, q, dq)` returns the cycle's result, `time` counted from the episode's start;
// `answer_exists(k, q, dq, r)` is asked of a refusal right after a SUCCESS; `check(k, q, dq, r)`
// of every SUCCESS before it is carried on.
template <typename Start, typename Solve, typename AnswerExists, typename Check>
void run_episodes(int cycles, double dt, double episode_seconds, Eigen::VectorXd& q,
                  Eigen::VectorXd& dq, EpisodeOutcome& out, Start&& start, Solve&& solve,
                  AnswerExists&& answer_exists, Check&& check) {
  bool fresh = true, after_success = false;
  int episode_cycle = 0;
  for (int k = 0; k < cycles; ++k) {
    if (fresh) {
      if (!start(q, dq)) return;
      fresh = false;
      after_success = false;
      episode_cycle = 0;
    }
    ++out.solves;
    const AccelerationSolverResult r = solve(k, episode_cycle * dt, q, dq);
    ++episode_cycle;
    if (r.status != SolverStatus::SUCCESS) {
      if (after_success) {
        ++out.refusals_after_success;
        if (answer_exists(k, q, dq, r)) {
          ++out.feasible_refusals;
          if (out.first.empty()) out.first = "cycle " + std::to_string(k) + ": " + r.status_message;
        }
      }
      fresh = true;
      continue;
    }
    ++out.successes;
    check(k, q, dq, r);
    after_success = true;
    q = r.q_solution;
    dq = r.joint_velocities_next;
    if (episode_cycle * dt >= episode_seconds) fresh = true;
  }
}

}  // namespace soravel::test
