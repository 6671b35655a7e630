// The prioritized solve with levels that hand the levels below a freedom other than their own
// Jacobian's null space. The velocity solve conditions some levels (columns cut near a joint
// limit, directions projected out against hard rows); such a level is solved with its conditioned
// Jacobian, while the levels below must keep the rate of the task it stands for.
#pragma once

#include <Eigen/Core>

#include <vector>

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

// As normalize_hard_rows_and_solve, writing into `result` (its lists keep their storage). With
// level_answers, the answer as it stood after each level is written there, one entry per level,
// the last the solution (entries keep their storage); the entries are meaningful only where the
// solve succeeds.
void normalize_hard_rows_and_solve_into(
    SolverResult& result, const std::vector<Eigen::VectorXd>& goals,
    const std::vector<Eigen::VectorXd>& affine_biases,
    const std::vector<Eigen::MatrixXd>& jacobians, const Eigen::MatrixXd& C,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    const PrioritizedSolveOptions& options,
    const std::vector<ObjectiveSolveConfig>& objective_configs, bool skip_row_normalisation,
    bool skip_phase_one, std::vector<Eigen::VectorXd>* level_answers = nullptr);
// The same, normalised and Phase I certified, on rows that may be a block of larger storage
// (the solve works on its normalised copy).
void normalize_hard_rows_and_solve_into(
    SolverResult& result, const std::vector<Eigen::VectorXd>& goals,
    const std::vector<Eigen::VectorXd>& affine_biases,
    const std::vector<Eigen::MatrixXd>& jacobians, const Eigen::Ref<const Eigen::MatrixXd>& C,
    const Eigen::Ref<const Eigen::VectorXd>& lower, const Eigen::Ref<const Eigen::VectorXd>& upper,
    const PrioritizedSolveOptions& options,
    const std::vector<ObjectiveSolveConfig>& objective_configs,
    std::vector<Eigen::VectorXd>* level_answers = nullptr);

// While one lives, a solve that writes `result` and whose hard rows are shown to admit no answer
// within the check of its answer (so that its result is the Phase I refusal, certified infeasible
// or undecided by the search's verdict) may leave that verdict for later where `allowed`: a
// caller that solves again on other rows after either refusal needs neither. The result then
// reads as undecided until settle_phase_one_verdict(result) runs the search on the same rows.
class PhaseOneVerdictMayWait {
 public:
  PhaseOneVerdictMayWait(const SolverResult& result, bool allowed);
  ~PhaseOneVerdictMayWait();
  PhaseOneVerdictMayWait(const PhaseOneVerdictMayWait&) = delete;
  PhaseOneVerdictMayWait& operator=(const PhaseOneVerdictMayWait&) = delete;

 private:
  const SolverResult* before_;
};

// Where `result` holds a refusal whose verdict waits (and nothing has written it since), the
// verdict the solve would have given: the search on its rows, run now.
void settle_phase_one_verdict(SolverResult& result);

}  // namespace soravel::detail
