// The prioritized solve with levels that hand the levels below a freedom other than their own
// Jacobian's null space. The velocity solve conditions some levels (columns cut near a joint
// limit, directions projected out against hard rows); such a level is solved with its conditioned
// Jacobian, while the levels below must keep the rate of the task it stands for.
#pragma once

#include <Eigen/Core>

#include <vector>

#include "backend/kernels.hpp"
#include "soravel/backend.hpp"

namespace soravel::detail {

// As make_backend_level_failure_result, written over `result` while its lists keep their
// storage.
void write_backend_level_failure_result(SolverResult& result,
                                        const BackendLevelFailureContext& context,
                                        SolverStatus status, const char* message,
                                        StatusReason reason = StatusReason::NONE);

// As computeMultiObjectiveVelocitySolutionEigen; where held_rows[i] has rows and n columns, the
// levels below level i move only where held_rows[i] keeps its value (in place of level i's own
// Jacobian). A shorter list or an empty entry keeps the level's own Jacobian.
SolverResult prioritized_solve_holding_rows(
    const std::vector<Eigen::VectorXd>& goals, const std::vector<Eigen::VectorXd>& affine_biases,
    const std::vector<Eigen::MatrixXd>& jacobians, const Eigen::MatrixXd& C,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    const PrioritizedSolveOptions& options,
    const std::vector<ObjectiveSolveConfig>& objective_configs,
    const Eigen::VectorXd* softening_factors, const PrioritizedSolveProfile& profile,
    const std::vector<Eigen::MatrixXd>& held_rows);

// A Phase I refusal's verdict left for later, held by the caller of the solves that write the
// result it decides (the acceleration solve keeps one with its working result), with a copy of
// the rows it is searched on, kept for their storage. A solve handed it whose hard rows are shown
// to admit no answer within the check of its answer (so that its result is the Phase I refusal,
// certified infeasible or undecided by the search's verdict) leaves that verdict here where
// `allowed`: a caller that solves again on other rows after either refusal needs neither. The
// result then reads as undecided until settle_phase_one_verdict runs the search on the same rows.
// One verdict waits at a time; a solve handed this that writes that result again takes it back.
struct PhaseOneVerdictWait {
  bool allowed = false;                   // the solves handed this may leave their verdict here
  const SolverResult* pending = nullptr;  // the result whose verdict waits here, if any
  GrowingMatrix<Eigen::MatrixXd> C;
  GrowingMatrix<Eigen::VectorXd> lower, upper;
  PrioritizedSolveOptions options;
  Eigen::VectorXd point;

  // No verdict waits, and none may until allowed.
  void restart() {
    allowed = false;
    pending = nullptr;
  }
};

// As normalize_hard_rows_and_solve, writing into `result` (its lists keep their storage). With
// level_answers, the answer as it stood after each level is written there, one entry per level,
// the last the solution (entries keep their storage); the entries are meaningful only where the
// solve succeeds. With `verdict_wait`, a Phase I refusal's verdict may wait there (see
// PhaseOneVerdictWait).
void normalize_hard_rows_and_solve_into(
    SolverResult& result, const std::vector<Eigen::VectorXd>& goals,
    const std::vector<Eigen::VectorXd>& affine_biases,
    const std::vector<Eigen::MatrixXd>& jacobians, const Eigen::MatrixXd& C,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    const PrioritizedSolveOptions& options,
    const std::vector<ObjectiveSolveConfig>& objective_configs, bool skip_row_normalisation,
    bool skip_phase_one, std::vector<Eigen::VectorXd>* level_answers = nullptr,
    PhaseOneVerdictWait* verdict_wait = nullptr);
// The same, normalised and Phase I certified, on rows that may be a block of larger storage
// (the solve works on its normalised copy).
void normalize_hard_rows_and_solve_into(
    SolverResult& result, const std::vector<Eigen::VectorXd>& goals,
    const std::vector<Eigen::VectorXd>& affine_biases,
    const std::vector<Eigen::MatrixXd>& jacobians, const Eigen::Ref<const Eigen::MatrixXd>& C,
    const Eigen::Ref<const Eigen::VectorXd>& lower, const Eigen::Ref<const Eigen::VectorXd>& upper,
    const PrioritizedSolveOptions& options,
    const std::vector<ObjectiveSolveConfig>& objective_configs,
    std::vector<Eigen::VectorXd>* level_answers = nullptr,
    PhaseOneVerdictWait* verdict_wait = nullptr);

// Where `result` holds a refusal whose verdict waits in `wait` (and no solve handed `wait` has
// written it since), the verdict the solve would have given: the search on its rows, run now.
void settle_phase_one_verdict(PhaseOneVerdictWait& wait, SolverResult& result);

}  // namespace soravel::detail
