// Guard of the one-solve overrides of a KinematicsSolver.
#pragma once

#include "soravel/kinematics_solver.hpp"

namespace soravel::detail {

// Clears the one-solve overrides when it leaves scope, on return and on exception alike.
class OneSolveOverrideScope {
 public:
  explicit OneSolveOverrideScope(KinematicsSolver& solver) : solver_(solver) {}
  ~OneSolveOverrideScope() { solver_.clear_one_solve_overrides(); }
  OneSolveOverrideScope(const OneSolveOverrideScope&) = delete;
  OneSolveOverrideScope& operator=(const OneSolveOverrideScope&) = delete;

 private:
  KinematicsSolver& solver_;
};

}  // namespace soravel::detail
