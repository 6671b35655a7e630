// Joint torque limits of one acceleration step: rows on qdd frozen at the current state, and the
// check of the accepted acceleration by full inverse dynamics.
#pragma once

#include <Eigen/Core>

#include <string>
#include <vector>

#include "acceleration/prepared_records.hpp"
#include "detail/constraints/hard_row_assembly.hpp"
#include "soravel/acceleration_records.hpp"
#include "soravel/model.hpp"

namespace soravel::detail {

struct AcceptedEffortEvaluation {
  int status = 0;
  std::string message;
  Eigen::VectorXd torques;  // nv; empty on failure
};

// M (symmetrised), h = rnea(q, qd, 0) and the limits scaled by (1 - margin).
PreparedEffortConstraints prepare_effort_constraints(const RobotModel& model,
                                                     const Eigen::VectorXd& q,
                                                     const Eigen::VectorXd& dq,
                                                     const EffortConstraintOptions& options);
// The same into `out`, whose storage is reused; the dynamics run in `data` when given (a
// workspace of the model's rigid-body model), in the model's own otherwise.
void prepare_effort_constraints(PreparedEffortConstraints& out, const RobotModel& model,
                                const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                                const EffortConstraintOptions& options, rigid_body::Data* data);

// Per joint, the largest acceleration it reaches alone toward + (positive) and toward -
// (negative, as a magnitude) within the prepared torque limits, the other joints unaccelerated:
// min over the rows j of (limit_j -+ h_j) / |M_ji| on the side the joint pushes row j. Both 0
// for every joint where holding the state (zero acceleration) already breaks a limit.
void single_joint_effort_reach(const PreparedEffortConstraints& prepared, Eigen::VectorXd& positive,
                               Eigen::VectorXd& negative);

// -limits <= M qdd + h <= limits. Each side is pulled in by twice the backend's tolerance in the
// units of the normalised row (2e-8 |row|) where the interval is wide enough, so that an answer
// the backend accepts at the edge still passes the torque check, whose tolerance is far tighter.
HardRowBlock make_effort_row_block(const PreparedEffortConstraints& prepared, Eigen::Index nv);
// The same rows written into block, reusing its storage.
void fill_effort_row_block(const PreparedEffortConstraints& prepared, Eigen::Index nv,
                           HardRowBlock& block);

AcceptedEffortEvaluation evaluate_accepted_effort(const RobotModel& model,
                                                  const Eigen::VectorXd& q,
                                                  const Eigen::VectorXd& dq,
                                                  const Eigen::VectorXd& ddq);
// The same into `out`, whose storage is reused; the dynamics run in `data` when given.
void evaluate_accepted_effort(AcceptedEffortEvaluation& out, const RobotModel& model,
                              const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                              const Eigen::VectorXd& ddq, rigid_body::Data* data);

struct EffortAcceptance {
  int status = 0;
  std::string message;
};

// Each |torque| against its limit with tol = max(1e-8, 1e-12 max(limit, |row of M| |ddq|));
// the joints within tol + 3e-8 |row of M| below their limit (the band the narrowed backend rows
// leave) are written to `saturated` (ascending).
EffortAcceptance check_accepted_effort(const PreparedEffortConstraints& prepared,
                                       const Eigen::VectorXd& torques, const Eigen::VectorXd& ddq,
                                       std::vector<int>& saturated);

}  // namespace soravel::detail
