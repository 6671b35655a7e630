// The state of one AccelerationSolver::solve call as it moves down the road: inputs, prepared
// families, the stacked hard rows, the working result, and the two failure exits.
#pragma once

#include <Eigen/Core>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "detail/constraints/affine_rows.hpp"
#include "acceleration/centroidal_objectives.hpp"
#include "acceleration/task_bounds.hpp"
#include "acceleration/allocation_transform.hpp"
#include "acceleration/geometric_families.hpp"
#include "acceleration/give_way_ladder.hpp"
#include "detail/constraints/hard_row_assembly.hpp"
#include "acceleration/prepared_records.hpp"
#include "acceleration/row_families.hpp"
#include "acceleration/task_levels.hpp"
#include "soravel/acceleration_records.hpp"

namespace soravel {
class RobotModel;
}

namespace soravel::detail {

struct AccelerationSolveRoad {
  AccelerationSolveRoad(RobotModel& robot, const Eigen::VectorXd& q_in, const Eigen::VectorXd& dq_in,
                        double dt_in, const AccelerationSolveOptions& options_in,
                        AccelerationTaskLevels& levels_in, AccelerationSolverResult& result)
      : model(robot),
        q(q_in),
        dq(dq_in),
        dt(dt_in),
        options(options_in),
        levels(levels_in),
        acceleration_limits(levels_in.acceleration_limits),
        working(result),
        ddq(levels_in.accepted_acceleration),
        out(result) {
    source_ids.clear();
    geometric.restart();
    kept.restart();
    phase_one_verdict.restart();
  }
  AccelerationSolveRoad(const AccelerationSolveRoad&) = delete;
  AccelerationSolveRoad& operator=(const AccelerationSolveRoad&) = delete;

  RobotModel& model;
  const Eigen::VectorXd& q;
  const Eigen::VectorXd& dq;
  double dt;
  const AccelerationSolveOptions& options;
  AccelerationTaskLevels& levels;

  RoadClock::time_point t0 = RoadClock::now();
  bool backend_ran = false;
  // The call's backend runs: this solve's, or the lift's where this solve is one of its.
  BackendRunLog& backend_runs = levels.backend_runs;

  Eigen::VectorXd& acceleration_limits;  // the levels' storage, kept between solves
  // The ends of the state's joint box (the levels' storage), as the families read them.
  const JointAccelerationInterval joint_interval = levels.kept_families.state_box_ends();
  SourceIdRegistry& source_ids = levels.source_ids;  // cleared as the road starts
  std::optional<PreparedAccelerationAllocationTransform> allocation;
  bool retain_differentials = false;
  // The levels' storage; no objectives unless the solve's list is non-empty.
  PreparedCentroidalMomentumRateObjectives& centroidal_objectives = levels.centroidal_objectives;
  // The kept row families and their stack, restarted as the road starts.
  KeptRowFamilies& kept = levels.kept_families;
  std::array<RowFamilySlot, kRowFamilySlotCount> row_families{};
  GeometricBalanceFamilies& geometric = levels.geometric;
  bool state_box_task_fallback_applied = false;
  bool state_prepared = false;  // the box and the effort preparation are the levels' as they are

  Eigen::Index family_rows = 0;  // F: every hard row besides the joint box
  HardRowAssembly* hard_rows = nullptr;  // the levels' assembly once stacked

  // A backend failure's words (the requests that contradict each other; the task left without a
  // scale and what leaves it none) cost labels, maps and a Phase I search: they are made only
  // where the climb ends on that failure. A rung that solves again, or any other failure, drops
  // them unmade; nothing reads them before.
  enum class UnmadeWords : unsigned char { NONE, CONFLICTING_REQUESTS, TASK_WITHOUT_A_SCALE };
  UnmadeWords unmade_words = UnmadeWords::NONE;

  // The caller's result, filled as the road goes; `out` is the same object.
  AccelerationSolverResult& working;
  // The working result's Phase I verdict where a run lets it wait (the levels' storage).
  PhaseOneVerdictWait& phase_one_verdict = levels.phase_one_verdict;
  Eigen::VectorXd& ddq;  // the levels' storage, kept between solves
  // The backend's per-level arrays, set aside when the report turns them into per-task ones.
  std::vector<double>& level_scales = levels.level_scales;
  std::vector<TaskSolveMode>& level_modes = levels.level_modes;
  std::vector<bool>& level_fallbacks = levels.level_fallbacks;

  AccelerationSolverResult& out;  // what leaves the road: the working result itself

  // The two failure exits; both return false so that a step can `return fail_...`.
  bool fail_fresh(SolverStatus status, std::string message);
  // `reason` follows the message (a backend failure passed on keeps its own).
  bool fail_working(SolverStatus status, std::string message,
                    StatusReason reason = StatusReason::NONE);
  // fail_fresh with a message the caller keeps: copied into the result's own storage.
  bool fail_fresh_copy(SolverStatus status, const std::string& message);
  // The timings of the result: the backend's those of every run of the call.
  void finish();
};

// Steps 20 to 27: acceptance of ddq, next state, predicted checks, next-state limits, saturation,
// per-task and centroidal report. True with `out` holding the accepted result.
bool accept_and_report(AccelerationSolveRoad& road);

// The hard rows stacked again after rows of a family changed, over a fresh working result;
// false where stacking fails.
bool restack_hard_rows(AccelerationSolveRoad& road);

}  // namespace soravel::detail
