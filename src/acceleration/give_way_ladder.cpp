// The give-way ladder's rungs (give_way_ladder.hpp): what each reason asks and what each rung
// changes, for the road's backend runs and the lift's solves alike.
#include "acceleration/give_way_ladder.hpp"

#include "acceleration/lifted_row_family.hpp"
#include "acceleration/row_families.hpp"
#include "acceleration/solve_road.hpp"
#include "soravel/kinematics_records.hpp"

namespace soravel::detail {

namespace {

const GiveWayHook& hook(std::size_t k) { return *kRowFamilies[kGiveWayOrder[k]].give_way; }

}  // namespace

void GiveWayLadder::start_solve(AccelerationSolveRoad& road) {
  road_ = &road;
  end_ = LadderEnd::REFUSED;
  asking_ = 0;
  start_pass(GiveWayRung::FIRST_RUN);
}

std::size_t GiveWayLadder::giving_way() const {
  for (std::size_t k = 0; k < kGiveWayOrder.size(); ++k) {
    if (hook(k).last ? last_may_give_way_ : hook(k).may(*road_, GiveWayReason::HARD_ROWS_INFEASIBLE)) {
      return k;
    }
  }
  return kGiveWayOrder.size();
}

bool GiveWayLadder::may_give_way() const { return giving_way() < kGiveWayOrder.size(); }

// The backend's reason: Phase I certified no point, or found none it could certify.
bool GiveWayLadder::hard_rows_infeasible() const {
  const AccelerationSolverResult& w = road_->working;
  return (w.status == SolverStatus::INFEASIBLE || w.status == SolverStatus::NO_PROGRESS) &&
         w.status_reason == StatusReason::PHASE_ONE;
}

// A level found no scale of its goal, not even 0, where the tasks may still fall back.
bool GiveWayLadder::no_scale_holds() const {
  const AccelerationSolverResult& w = road_->working;
  return road_->backend_ran && w.status == SolverStatus::NO_PROGRESS &&
         w.status_reason != StatusReason::PHASE_ONE &&
         road_->options.allow_state_box_task_fallback && !road_->state_box_task_fallback_applied;
}

// A pass before any cap: the rows as prepared, widened, relaxed or tightened.
bool GiveWayLadder::passing() const {
  return rung_ == GiveWayRung::FIRST_RUN || rung_ == GiveWayRung::MARGIN_GIVES_WAY ||
         rung_ == GiveWayRung::TIGHTEN_CHECKED_ROWS || rung_ == GiveWayRung::FALL_BACK_WITHOUT_A_SCALE;
}

void GiveWayLadder::start_pass(GiveWayRung first) {
  rung_ = first;
  last_may_give_way_ = hook(kGiveWayOrder.size() - 1).may(*road_, GiveWayReason::HARD_ROWS_INFEASIBLE);
}

bool GiveWayLadder::names_conflicts() const {
  switch (rung_) {
    case GiveWayRung::LAST_ROWS_GIVE_WAY:
    case GiveWayRung::RESTORE_HELD_CHAIN_CAP:
      return true;
    case GiveWayRung::CAP_HELD_CHAIN:
    case GiveWayRung::EASE_HELD_CHAIN_CAP:
      return false;
    default:
      return !may_give_way();
  }
}

GiveWayReason GiveWayLadder::reason_after_run(bool solved) {
  end_ = LadderEnd::REFUSED;
  if (!solved) {
    if (passing()) {
      if (hard_rows_infeasible()) {
        return may_give_way() ? GiveWayReason::HARD_ROWS_INFEASIBLE : GiveWayReason::NONE;
      }
      return no_scale_holds() ? GiveWayReason::NO_SCALE_HOLDS : GiveWayReason::NONE;
    }
    const bool capped = rung_ == GiveWayRung::CAP_HELD_CHAIN || rung_ == GiveWayRung::EASE_HELD_CHAIN_CAP;
    return capped ? GiveWayReason::HELD_CHAIN_CAP_UNMET : GiveWayReason::NONE;
  }
  AccelerationSolveRoad& road = *road_;
  // The pass's first solved run: rows the families' own rungs have not changed yet.
  const bool pass_starts = passing() || rung_ == GiveWayRung::LAST_ROWS_GIVE_WAY;
  // From the last family back: the last says what its rows gave way to before another's check
  // may ask a rung.
  for (std::size_t k = kGiveWayOrder.size(); k-- > 0;) {
    if (hook(k).check_answer == nullptr) continue;
    const GiveWayReason reason = hook(k).check_answer(road, pass_starts);
    if (reason != GiveWayReason::NONE) {
      asking_ = k;
      return reason;
    }
  }
  return accepted_or_tightened();
}

GiveWayReason GiveWayLadder::accepted_or_tightened() {
  if (accept_and_report(*road_)) {
    end_ = LadderEnd::ACCEPTED;
    return GiveWayReason::NONE;
  }
  end_ = LadderEnd::STOPPED;
  return road_->geometric.resolve_requested ? GiveWayReason::CHECKED_ROWS_TIGHTENED
                                            : GiveWayReason::NONE;
}

// A capped step that finds no answer is solved again without the caps; one whose lifted rows
// leave no answer with its envelopes eased.
GiveWayReason GiveWayLadder::reason_after_solve(const AccelerationSolverResult& solved) const {
  if (easing_ == nullptr || solved.status == SolverStatus::SUCCESS) return GiveWayReason::NONE;
  if (lifted_.capped) return GiveWayReason::SPEED_CAPS_HELD_BACK;
  const bool infeasible =
      solved.status == SolverStatus::INFEASIBLE || solved.status == SolverStatus::NO_PROGRESS;
  return infeasible && easing_->release_stage < kEnvelopeReleaseStages && easing_->row_pairs > 0 &&
                 lifted_.in_force
             ? GiveWayReason::LIFTED_ROWS_INFEASIBLE
             : GiveWayReason::NONE;
}

// Failed samples: solved again without the caps, where set; else, once, the failing pair's rows
// raised.
GiveWayReason GiveWayLadder::reason_after_samples(const CollisionSampleValidationResult& v,
                                                  const Eigen::VectorXd& ddq,
                                                  const rigid_body::GeometryData* workspace) {
  if (easing_ == nullptr) return GiveWayReason::NONE;
  failed_samples_ = &v;
  failed_answer_ = &ddq;
  failed_workspace_ = workspace;
  if (lifted_.capped) return GiveWayReason::SPEED_CAPS_HELD_BACK;
  return !easing_->raised && v.status == SolverStatus::COLLISION_VIOLATED
             ? GiveWayReason::SAMPLE_BELOW_FLOOR
             : GiveWayReason::NONE;
}

void GiveWayLadder::stand(GiveWayReason reason) {
  if (reason == GiveWayReason::HELD_CHAIN_TOO_FAST) {
    end_ = accept_and_report(*road_) ? LadderEnd::ACCEPTED : LadderEnd::STOPPED;
  } else {
    end_ = reason == GiveWayReason::CHECKED_ROWS_TIGHTENED ? LadderEnd::STOPPED : LadderEnd::REFUSED;
  }
}

bool GiveWayLadder::give_way_hard_rows(GiveWayReason reason) {
  // The first family of kGiveWayOrder whose rows may give way does.
  const std::size_t k = giving_way();
  if (k == kGiveWayOrder.size()) return false;
  rung_ = hook(k).last ? GiveWayRung::LAST_ROWS_GIVE_WAY : GiveWayRung::MARGIN_GIVES_WAY;
  if (hook(k).give_way(*road_, reason) == GiveWayOutcome::FAILED) return false;
  return restack_hard_rows(*road_);
}

bool GiveWayLadder::cap_held_chain(GiveWayReason reason) {
  // The family that asked caps its held chain, eases the cap or restores the one before.
  const GiveWayOutcome outcome = hook(asking_).give_way(*road_, reason);
  if (outcome == GiveWayOutcome::FAILED) return false;
  rung_ = outcome == GiveWayOutcome::CAPPED      ? GiveWayRung::CAP_HELD_CHAIN
          : outcome == GiveWayOutcome::CAP_EASED ? GiveWayRung::EASE_HELD_CHAIN_CAP
                                                 : GiveWayRung::RESTORE_HELD_CHAIN_CAP;
  return restack_hard_rows(*road_);
}

bool GiveWayLadder::fall_back_without_a_scale() {
  // Scale 0 of a level keeps its tasks' velocity, which near a singular pose or with a joint
  // braking at its velocity limit can need more than the rows allow: no scale of the goal
  // holds, and the levels fall back to their least error as where the box excludes rest; the
  // result says so (state_box_task_fallback_applied, task_used_fallback).
  road_->state_box_task_fallback_applied = true;
  for (ObjectiveSolveConfig& config : road_->levels.configs) {
    config.allow_min_error_fallback = true;
  }
  rung_ = GiveWayRung::FALL_BACK_WITHOUT_A_SCALE;
  return restack_hard_rows(*road_);
}

bool GiveWayLadder::tighten_checked_rows() {
  // A pose or balance check failed by the curvature of the step alone, its rows now tightened
  // by what it measured: the rungs again, the last answer standing.
  road_->geometric.resolve_requested = false;
  ++road_->geometric.resolves;
  end_ = LadderEnd::STOPPED;
  if (!restack_hard_rows(*road_)) return false;
  start_pass(GiveWayRung::TIGHTEN_CHECKED_ROWS);
  return true;
}

bool GiveWayLadder::climb(GiveWayReason reason) {
  if (reason == GiveWayReason::NONE) return false;
  if (!runs_.may_run()) {
    stand(reason);
    return false;
  }
  end_ = LadderEnd::REFUSED;
  switch (reason) {
    case GiveWayReason::HARD_ROWS_INFEASIBLE:
      return give_way_hard_rows(reason);
    case GiveWayReason::HELD_CHAIN_TOO_FAST:
    case GiveWayReason::HELD_CHAIN_CAP_UNMET:
      return cap_held_chain(reason);
    case GiveWayReason::NO_SCALE_HOLDS:
      return fall_back_without_a_scale();
    case GiveWayReason::CHECKED_ROWS_TIGHTENED:
      return tighten_checked_rows();
    case GiveWayReason::SPEED_CAPS_HELD_BACK:
      rung_ = GiveWayRung::DROP_SPEED_CAPS;
      lifted_.drop_caps();
      return true;
    case GiveWayReason::LIFTED_ROWS_INFEASIBLE:
      rung_ = GiveWayRung::EASE_ENVELOPES;
      return easing_->ease_envelopes();
    case GiveWayReason::SAMPLE_BELOW_FLOOR:
      rung_ = GiveWayRung::RAISE_FAILING_ROWS;
      return easing_->raise_failing_rows(*failed_samples_, *failed_answer_, failed_workspace_);
    default:
      return false;
  }
}

}  // namespace soravel::detail
