// The prioritized objective levels of an acceleration solve, built from the registered tasks.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "acceleration/geometric_families.hpp"
#include "acceleration/give_way_ladder.hpp"
#include "acceleration/kept_row_families.hpp"
#include "acceleration/prepared_records.hpp"
#include "acceleration/solve_results.hpp"
#include "backend/prioritized.hpp"
#include "detail/constraints/affine_rows.hpp"
#include "detail/constraints/capture_point_zmp_constraints.hpp"
#include "detail/constraints/com_support_polygon_constraint.hpp"
#include "detail/constraints/fixed_frame_pose_constraint.hpp"
#include "soravel/acceleration_solver.hpp"
#include "soravel/differential.hpp"
#include "soravel/rigid_body/model.hpp"
#include "soravel/solver_records.hpp"

namespace soravel {

// Level k reads jacobians[k] qdd + affine_biases[k] ~ goals[k]. Storage is kept between solves.
struct AccelerationTaskLevels {
  int status = 0;
  std::string message;
  std::vector<Eigen::MatrixXd> jacobians;      // control Jacobians, rows x nv
  std::vector<Eigen::VectorXd> goals;          // reference accelerations a_ref
  std::vector<Eigen::VectorXd> affine_biases;  // dJ qd
  std::vector<ObjectiveSolveConfig> configs;
  std::vector<std::vector<std::shared_ptr<Task>>> level_tasks;
  std::vector<std::vector<detail::AccelerationTaskDifferential>> level_differentials;  // retained only
  std::vector<std::vector<Eigen::VectorXd>> level_references;                          // retained only
  // One record per active task while its rows are written, when the records are not retained.
  std::vector<detail::AccelerationTaskDifferential> scratch_differentials;
  bool placeholder_level = false;
  // The storage of levels dropped by a shorter assembly, taken again by the next levels added.
  std::vector<Eigen::MatrixXd> spare_jacobians;
  std::vector<Eigen::VectorXd> spare_goals, spare_biases;
  // The centroidal momentum-rate objectives of the solve and what their assembly and report
  // evaluate (Ag, h, dAg v of the current state, the priority order), kept for their storage.
  detail::PreparedCentroidalMomentumRateObjectives centroidal_objectives;
  Eigen::MatrixXd centroidal_map;
  Eigen::VectorXd centroidal_momentum, centroidal_bias;
  std::optional<rigid_body::Data> centroidal_workspace;
  std::vector<std::size_t> level_order;
  // Where the priority order put each level assembled before it (empty: where it was built).
  std::vector<std::size_t> level_positions;
  // Diagnostics records of the caller's last result, set aside for their storage.
  std::vector<AccelerationTaskDiagnostics> spare_task_diagnostics;
  std::vector<CentroidalMomentumRateDiagnostics> spare_centroidal_diagnostics;
  std::vector<CapturePointAccelerationDiagnostics> spare_capture_point_diagnostics;
  // The backend's answer as it stood after each level (physical accelerations), written where a
  // CoM support polygon's re-solve may need it; kept for its storage.
  std::vector<Eigen::VectorXd> level_answers;
  Eigen::MatrixXd identity_cache;  // nv x nv, for a solve without hard rows; not touched here
  // The model's workspace for the balance checks of an accepted step at other states (its path,
  // the next state), kept so that a solve does not build one; not touched here.
  std::optional<rigid_body::Data> state_workspace;
  // The geometric and balance families with the storage they keep between solves; a solve's
  // road works in them.
  detail::GeometricBalanceFamilies geometric;
  // The row families with their kept storage and the stack of their rows; the road works in them.
  detail::KeptRowFamilies kept_families;
  // The solve's joint acceleration limits, its accepted acceleration and each task's residual
  // in the report, kept for their storage; not touched here.
  Eigen::VectorXd input_q, input_dq;  // the solve's copy of the caller's state
  Eigen::VectorXd acceleration_limits;
  Eigen::VectorXd accepted_acceleration;
  Eigen::VectorXd integration_step;  // the configuration step of the accepted acceleration
  std::vector<Eigen::VectorXd> task_residuals;
  // The result's motion vectors while a failure (of the solve or of a check) leaves them empty.
  detail::FailedResultStorage failed_result_storage;
  // The working result's Phase I verdict where it waits for the climb's end, with the copy of the
  // rows it is searched on, kept for their storage.
  detail::PhaseOneVerdictWait phase_one_verdict;
  // The backend's per-level report, set aside while the result takes per-task lists.
  std::vector<double> level_scales;
  std::vector<TaskSolveMode> level_modes;
  std::vector<bool> level_fallbacks;
  detail::SourceIdRegistry source_ids;
  // The backend runs of the call under way.
  detail::BackendRunLog backend_runs;
  // The call's give-way ladder, on those runs and the kept families.
  detail::GiveWayLadder give_way{backend_runs, kept_families.lifted};
};

// Puts every per-level vector in the order `order` (new position -> old index), by swaps.
void permute_acceleration_levels(AccelerationTaskLevels& levels,
                                 const std::vector<std::size_t>& order);

// Adds one level at the end, with the storage of a dropped level when one is spare.
void append_acceleration_level(AccelerationTaskLevels& levels);

// Overwrites levels from the active tasks in priority order (active_tasks is refilled with
// them). Tasks of one priority share a level. Failures are set in levels.status and message;
// exceptions of a task's update or of the differential service pass to the caller.
void assemble_acceleration_task_levels(
    AccelerationTaskLevels& levels, const std::vector<std::shared_ptr<Task>>& tasks,
    std::vector<std::shared_ptr<Task>>& active_tasks,
    const std::unordered_map<std::string, AccelerationTaskReference>& references,
    const RobotModel& model, const Eigen::VectorXd& dq, bool retain_task_differentials);

}  // namespace soravel
