#include "acceleration/row_families.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "acceleration/centroidal_bounds.hpp"
#include "acceleration/contact_rows.hpp"
#include "acceleration/effort_constraints.hpp"
#include "acceleration/frozen_next_velocity.hpp"
#include "acceleration/geometric_families.hpp"
#include "acceleration/joint_state_box.hpp"
#include "acceleration/lifted_row_family.hpp"
#include "acceleration/lock_rows.hpp"
#include "acceleration/solver_options.hpp"
#include "acceleration/task_bounds.hpp"
#include "acceleration/solve_road.hpp"
#include "soravel/model.hpp"
#include "detail/constraints/affine_rows.hpp"

namespace soravel::detail {

namespace {

// The state's joint box, kept by the levels.
PreparedJointStateBox& state_box(AccelerationSolveRoad& road) { return road.kept.box.state; }
const PreparedJointStateBox& state_box(const AccelerationSolveRoad& road) {
  return road.kept.box.state;
}

// The effort rows' preparation at the state, kept by the levels, where the solve has torque
// limits; null otherwise.
PreparedEffortConstraints* state_effort(AccelerationSolveRoad& road) {
  return road.kept.effort.in_force ? &road.kept.effort.prepared : nullptr;
}
const PreparedEffortConstraints* state_effort(const AccelerationSolveRoad& road) {
  return road.kept.effort.in_force ? &road.kept.effort.prepared : nullptr;
}

// The joint box at (q, dq), with the effort rows' dynamics that also bound its braking (their
// failure is reported where the effort rows are prepared); as they are where the solve's caller
// prepared them.
bool prepare_joint_box(AccelerationSolveRoad& road) {
  prepare_state_box(road.kept, road.model, road.q, road.dq, road.acceleration_limits, road.options,
                    road.dt, !road.state_prepared);
  if (state_box(road).status != 0) {
    return road.fail_fresh(static_cast<SolverStatus>(state_box(road).status),
                           std::move(state_box(road).message));
  }
  return true;
}

// The joint box, searched within the share of it a re-solve keeps about its point nearest rest.
Eigen::Index joint_box_rows(const AccelerationSolveRoad& road) { return road.model.nv(); }

bool stack_joint_box(AccelerationSolveRoad& road, HardRowBlock& box, HardRowAssembly& assembly) {
  const Eigen::Index nv = road.model.nv();
  box.matrix.setIdentity(nv, nv);
  box.bias.setZero(nv);
  box.lower = state_box(road).lower;
  box.upper = state_box(road).upper;
  const double share = road.geometric.box_share;
  if (share < 1.0) {
    for (Eigen::Index i = 0; i < nv; ++i) {
      const double rest = std::clamp(0.0, box.lower[i], box.upper[i]);
      box.lower[i] = rest + share * (box.lower[i] - rest);
      box.upper[i] = rest + share * (box.upper[i] - rest);
    }
  }
  return assembly.append(box);
}

void label_joint_box(const AccelerationSolveRoad& road, std::vector<ConflictLabel>& labels) {
  for (Eigen::Index j = 0; j < road.model.nv(); ++j) {
    labels.push_back({"joint state box", nullptr, ConflictUnit::JOINTS, static_cast<int>(j),
                      &velocity_joint_name(road.model, j)});
  }
}

bool accept_joint_box(AccelerationSolveRoad& road, Eigen::VectorXd& ddq) {
  const Eigen::Index nv = road.model.nv();
  for (Eigen::Index i = 0; i < nv; ++i) {
    if (state_box(road).lower[i] - kAcceptanceBand > ddq[i] ||
        ddq[i] > state_box(road).upper[i] + kAcceptanceBand) {
      return road.fail_working(SolverStatus::NUMERICAL_ERROR,
                               "accepted acceleration violates the compatible state box");
    }
  }
  // The box holds its guarantee (a next state whose box is not empty) only for accelerations
  // inside it: a braking end taken within the tolerance but short of it would leave the next
  // state beyond its braking envelope. So the answer is moved onto the box (by at most the
  // tolerance) before the other families check it and the state is integrated.
  for (Eigen::Index i = 0; i < nv; ++i) {
    const double inside =
        std::min(std::max(ddq[i], state_box(road).lower[i]), state_box(road).upper[i]);
    if (inside != ddq[i]) {
      ddq[i] = inside;
      road.working.joint_accelerations[i] = inside;
      if (static_cast<Eigen::Index>(road.working.solution.size()) == nv) {
        road.working.solution[static_cast<std::size_t>(i)] = inside;
      }
    }
  }
  return true;
}

// The holding rows, within the joint box, on the dynamics prepared with it.
bool prepare_effort_rows(AccelerationSolveRoad& road) {
  if (!state_effort(road)) return true;
  if (state_effort(road)->status != 0) {
    return road.fail_fresh(static_cast<SolverStatus>(state_effort(road)->status),
                           std::move(state_effort(road)->message));
  }
  prepare_effort_holding_rows(road.model, road.q, road.dq, road.acceleration_limits,
                              state_box(road).lower, state_box(road).upper, road.dt,
                              road.options.apply_position_limits, *state_effort(road));
  return true;
}

// The next state's velocities and positions within the limits, a joint on its way back from
// past a position limit within what coasting takes it.
bool accept_joint_box_next_state(AccelerationSolveRoad& road, const JointAccelerationInterval&) {
  const AccelerationSolverResult& w = road.working;
  const double dt = road.dt;
  if (road.options.apply_velocity_limits) {
    const Eigen::VectorXd& v = road.model.velocity_limits();
    const Eigen::VectorXd& vn = w.joint_velocities_next;
    for (Eigen::Index i = 0; i < vn.size(); ++i) {
      if (-v[i] - kAcceptanceBand > vn[i] || vn[i] > v[i] + kAcceptanceBand) {
        return road.fail_working(SolverStatus::NUMERICAL_ERROR,
                                 "accepted acceleration violates next velocity limits");
      }
    }
  }
  if (road.options.apply_position_limits) {
    const Eigen::VectorXd& lo = road.model.lower_joint_limits();
    const Eigen::VectorXd& hi = road.model.upper_joint_limits();
    const Eigen::VectorXd& qn = w.q_solution;
    // A joint the step starts past a limit, or unable to stop short of it, is on its way back:
    // it may end no further out than coasting would take it (the box brakes it at full rate).
    const std::vector<std::uint8_t>& back = state_box(road).recovering;
    const bool coordinates = road.q.size() == road.dq.size() &&
                             static_cast<Eigen::Index>(back.size()) == qn.size();
    for (Eigen::Index i = 0; i < qn.size(); ++i) {
      double low = lo[i], high = hi[i];
      if (coordinates && back[static_cast<std::size_t>(i)]) {
        low = std::min(low, road.q[i] + dt * std::min(road.dq[i], 0.0));
        high = std::max(high, road.q[i] + dt * std::max(road.dq[i], 0.0));
      }
      if (low - kAcceptanceBand > qn[i] || qn[i] > high + kAcceptanceBand) {
        return road.fail_working(SolverStatus::NUMERICAL_ERROR,
                                 "accepted acceleration violates next position limits");
      }
    }
  }
  return true;
}

// The effort rows and the holding rows after them, where torque limits apply.
Eigen::Index effort_rows(const AccelerationSolveRoad& road) {
  return state_effort(road) ? effort_row_count(*state_effort(road), road.model.nv()) : 0;
}

bool stack_effort_rows(AccelerationSolveRoad& road, HardRowBlock&, HardRowAssembly& assembly) {
  return !state_effort(road) || append_effort_rows(*state_effort(road), road.model.nv(), assembly);
}

void label_effort_rows(const AccelerationSolveRoad& road, std::vector<ConflictLabel>& labels) {
  if (!state_effort(road)) return;
  const Eigen::Index nv = road.model.nv();
  const PreparedEffortConstraints& e = *state_effort(road);
  for (Eigen::Index j = 0; j < nv; ++j) {
    ConflictLabel label{"effort limits", nullptr, ConflictUnit::JOINTS, static_cast<int>(j),
                        &velocity_joint_name(road.model, j)};
    if (e.bias.size() == nv && e.limits.size() == nv && std::abs(e.bias[j]) > e.limits[j]) {
      label.holding_breaks = true;
      label.need = e.bias[j];
      label.limit = e.limits[j];
    }
    labels.push_back(label);
  }
  if (e.holding_matrix.cols() == nv) {
    for (const int j : e.holding_joints) {
      labels.push_back({"gravity torque holding", nullptr, ConflictUnit::JOINTS, j,
                        &velocity_joint_name(road.model, j)});
    }
  }
}

// The torques of the accepted answer by full inverse dynamics.
bool accept_effort_rows(AccelerationSolveRoad& road, Eigen::VectorXd& ddq) {
  if (!state_effort(road)) return true;
  EffortRowFamily& effort = road.kept.effort;
  AcceptedEffortEvaluation& torques = effort.accepted;
  evaluate_accepted_effort(torques, road.model, road.q, road.dq, ddq,
                           effort.dynamics_workspace ? &*effort.dynamics_workspace : nullptr,
                           state_effort(road));
  // The saturated joints go straight to the result; a failure below empties it.
  std::vector<int>& saturated = road.working.saturated_effort_indices;
  const std::size_t nv = static_cast<std::size_t>(ddq.size());
  if (saturated.capacity() < nv) saturated.reserve(nv);  // room for every joint
  const EffortAcceptance check =
      torques.status != 0 ? EffortAcceptance{torques.status,
                                             "accepted effort evaluation failed: " + torques.message}
                          : check_accepted_effort(*state_effort(road), torques.torques, ddq, saturated);
  if (check.status != 0) {
    road.fail_fresh(static_cast<SolverStatus>(check.status), check.message);
    road.out.effort_limits_applied = true;
    return false;
  }
  report_held_joints(road.model, *state_effort(road), ddq, road.working.status_message);
  road.working.predicted_torques = torques.torques;
  return true;
}

// The locks: rows of their own, no rows from an earlier solve's locks.
bool prepare_lock_rows(AccelerationSolveRoad& road) {
  const AccelerationSolveOptions& options = road.options;
  LockRowFamily& locks = road.kept.locks;
  if (!options.zero_acceleration_joint_indices.empty() ||
      !options.zero_next_velocity_joint_indices.empty() ||
      !options.fixed_current_position_joint_indices.empty()) {
    prepare_acceleration_locks(locks.prepared, options, road.dq, road.dt);
    if (locks.prepared.status != 0) {
      return road.fail_fresh(static_cast<SolverStatus>(locks.prepared.status),
                             std::move(locks.prepared.message));
    }
    locks.present = true;
  } else if (locks.prepared.matrix.rows() != 0) {
    locks.prepared.matrix.resize(0, 0);
  }
  return true;
}

Eigen::Index lock_rows(const AccelerationSolveRoad& road) {
  return road.kept.locks.prepared.matrix.rows();
}

bool stack_lock_rows(AccelerationSolveRoad& road, HardRowBlock& block, HardRowAssembly& assembly) {
  if (road.kept.locks.prepared.matrix.rows() == 0) return true;
  fill_acceleration_lock_row_block(road.kept.locks.prepared, road.model.nv(), block);
  return assembly.append(block);
}

void label_lock_rows(const AccelerationSolveRoad& road, std::vector<ConflictLabel>& labels) {
  for (Eigen::Index k = 0; k < road.kept.locks.prepared.matrix.rows(); ++k) {
    labels.push_back({"joint locks", nullptr, ConflictUnit::ROWS, static_cast<int>(k)});
  }
}

bool accept_lock_rows(AccelerationSolveRoad& road, Eigen::VectorXd& ddq) {
  if (road.kept.locks.present &&
      !accepted_acceleration_locks_satisfied(road.options, road.dq, ddq, road.dt)) {
    return road.fail_fresh(SolverStatus::NUMERICAL_ERROR,
                           "accepted acceleration violates an acceleration lock constraint");
  }
  return true;
}

const OwnRowFamily kJointBox{joint_box_rows, stack_joint_box, label_joint_box, accept_joint_box,
                             false};
const OwnRowFamily kEffortRows{effort_rows, stack_effort_rows, label_effort_rows,
                               accept_effort_rows, true};
const OwnRowFamily kLockRows{lock_rows, stack_lock_rows, label_lock_rows, accept_lock_rows, false};

// A state whose pairs are all far has no native rows (and an empty row record).
bool native_accept(const AccelerationSolveRoad& road,
                   const std::vector<AffineAccelerationConstraint>& rows, const Eigen::VectorXd& ddq) {
  return road.kept.native.prepared.rows.coefficient_matrix.rows() == 0 ||
         accepted_row_families_satisfied(rows, ddq);
}

// The caller's rows as given.
bool prepare_affine_rows(AccelerationSolveRoad& road) {
  const std::vector<AffineAccelerationConstraint>& list = road.options.affine_constraints;
  if (list.empty()) return true;
  Eigen::Index rows = 0;
  for (const AffineAccelerationConstraint& c : list) {
    rows += c.coefficient_matrix.rows();
  }
  road.row_families[kAffineSlot] = RowFamilySlot{&list, rows};
  return true;
}

// The caller's affine rows checked with the frozen and lifted rows, before any is prepared.
bool validate_affine_rows(AccelerationSolveRoad& road) {
  AccelerationConstraintFamilyValidation v = validate_acceleration_constraint_family(
      road.options.affine_constraints, road.model.nv(), road.source_ids);
  if (v.status != 0) {
    return road.fail_fresh(static_cast<SolverStatus>(v.status), std::move(v.message));
  }
  return true;
}

bool rows_accept(const AccelerationSolveRoad&, const std::vector<AffineAccelerationConstraint>& rows,
                 const Eigen::VectorXd& ddq) {
  return accepted_row_families_satisfied(rows, ddq);
}

// How messages name the frozen rows, the caller's and the lift's alike.
constexpr const char* kFrozenName = "frozen next-velocity constraint";
constexpr const char* kFrozenAssemblyFailure = "failed to assemble frozen next-velocity constraints";
constexpr const char* kFrozenAcceptanceFailure =
    "accepted acceleration violates a frozen next-velocity constraint";

// Frozen rows are tested on the caller's next-velocity values, not on their rewrite.
bool frozen_accept(const AccelerationSolveRoad& road,
                   const std::vector<AffineAccelerationConstraint>&, const Eigen::VectorXd& ddq) {
  return accepted_frozen_next_velocity_satisfied(road.options.frozen_next_velocity_constraints,
                                                 road.dq, ddq, road.dt);
}

// Momentum-rate rows have norms of the order of the mass; they are accepted at a fixed 1e-7.
bool centroidal_accept(const AccelerationSolveRoad&,
                       const std::vector<AffineAccelerationConstraint>& rows,
                       const Eigen::VectorXd& ddq) {
  return accepted_centroidal_momentum_rate_bounds_satisfied(rows, ddq);
}

template <typename Constraint>
bool axes_of(const std::vector<Constraint>& list, const std::string& id, std::vector<int>& axes) {
  for (const Constraint& c : list) {
    if (c.source_id != id) continue;
    axes.clear();
    for (Eigen::Index k = 0; k < c.definition.axis_mask.size(); ++k) {
      if (c.definition.axis_mask[k] != 0.0) axes.push_back(static_cast<int>(k));
    }
    return true;
  }
  return false;
}

bool tight_point_axes(const AccelerationSolveOptions& o, const std::string& id,
                      std::vector<int>& axes) {
  return axes_of(o.tight_point_constraints, id, axes);
}
bool tight_frame_pose_axes(const AccelerationSolveOptions& o, const std::string& id,
                           std::vector<int>& axes) {
  return axes_of(o.tight_frame_pose_constraints, id, axes);
}
bool torso_pose_bound_axes(const AccelerationSolveOptions& o, const std::string& id,
                           std::vector<int>& axes) {
  return axes_of(o.torso_pose_bound_constraints, id, axes);
}
bool relative_pose_axes(const AccelerationSolveOptions& o, const std::string& id,
                        std::vector<int>& axes) {
  return axes_of(o.relative_pose_constraints, id, axes);
}

// Said by a success whose joint box braked at the acceleration limits (the box's last way of
// giving way); kept as the box's message, which is otherwise empty on success, so that a
// re-solve says it too.
constexpr const char* kBrakingGaveWay =
    "the joint box brakes at the acceleration limits: with the braking the torque limits give "
    "each joint alone no acceleration met the hard rows";

// With torque limits the joint box brakes each joint toward its position limits at what the
// torque limits give the joint alone (nothing where holding the state already breaks a limit),
// stricter than the robot's limits; its last way of giving way brakes at the acceleration
// limits, and the result says so.
bool joint_box_may_give_way(const AccelerationSolveRoad& road, GiveWayReason reason) {
  return reason == GiveWayReason::HARD_ROWS_INFEASIBLE && state_effort(road) &&
         road.options.apply_position_limits && !state_box(road).braking_gave_way;
}

GiveWayOutcome joint_box_give_way(AccelerationSolveRoad& road, GiveWayReason) {
  prepare_joint_state_box(state_box(road), road.model, road.q, road.dq, road.acceleration_limits,
                          road.options, road.dt, false);
  if (state_box(road).status != 0) {
    road.fail_working(static_cast<SolverStatus>(state_box(road).status), state_box(road).message);
    return GiveWayOutcome::FAILED;
  }
  state_box(road).message = kBrakingGaveWay;
  state_box(road).braking_gave_way = true;
  return GiveWayOutcome::GAVE_WAY;
}

// As a pass starts, the answer of a box that braked at the acceleration limits says so; the box
// asks no rung.
GiveWayReason joint_box_check_answer(AccelerationSolveRoad& road, bool pass_starts) {
  if (pass_starts && state_box(road).braking_gave_way) {
    road.working.status_message = state_box(road).message;
  }
  return GiveWayReason::NONE;
}

// The holding rows give way: the row of the most loaded joint alone, then none.
bool effort_may_give_way(const AccelerationSolveRoad& road, GiveWayReason reason) {
  return reason == GiveWayReason::HARD_ROWS_INFEASIBLE && state_effort(road) &&
         !state_effort(road)->holding_joints.empty();
}

GiveWayOutcome effort_give_way(AccelerationSolveRoad& road, GiveWayReason) {
  relax_effort_holding_rows(road.model, road.q, *state_effort(road));
  return GiveWayOutcome::GAVE_WAY;
}

// A held frame's rows that bring it to rest within the step widen to between keeping its
// velocity and coming to rest (see contact_rows.hpp).
bool contacts_may_give_way(const AccelerationSolveRoad& road, GiveWayReason reason) {
  return reason == GiveWayReason::HARD_ROWS_INFEASIBLE &&
         road.row_families[kContactSlot].rows != nullptr &&
         has_moving_contact_rows(road.kept.contacts);
}

// Near a singular pose of a chain holding a contact frame, holding it needs an acceleration that
// grows as the chain's speed squared (see contact_rows.hpp). Where the state the answer leaves
// would need more than kHeldChainNeedShare of the acceleration limits for that alone, the chain's
// speed at the step's end is capped so as to bring the need to about kHeldChainAimShare: the
// margin keeps the next states holdable while a 50 ms step closes in on the singular pose enough
// to multiply the need tenfold. The cap gives way before the frames' rows and the holding rows,
// which give way only where the rows leave no answer without it.
constexpr double kHeldChainNeedShare = 0.1;
constexpr double kHeldChainAimShare = 0.05;

// Whether the answer leaves a held chain too fast to hold its frames, while this pass has cap
// solves left and its cap was not given back.
GiveWayReason contacts_check_answer(AccelerationSolveRoad& road, bool pass_starts) {
  PreparedContactFamily& contacts = road.kept.contacts;
  PreparedContactFamily::HeldChainCap& held = contacts.held_chain;
  if (pass_starts) {
    held.solves = 0;
    held.restored = false;
  }
  if (held.restored || road.row_families[kContactSlot].rows == nullptr ||
      held.solves >= kHeldChainCapSolves) {
    return GiveWayReason::NONE;
  }
  held.share = predicted_holding_share(contacts, road.model,
                                       road.options.contact_acceleration_constraints, road.q,
                                       road.dq, road.ddq, road.dt, road.acceleration_limits);
  return held.share > kHeldChainNeedShare ? GiveWayReason::HELD_CHAIN_TOO_FAST
                                          : GiveWayReason::NONE;
}

// The held chain capped at its cap where a cap solve is left and the cap can be drawn; else the
// cap before this pass's caps is restored (the answer before them, solved once more).
GiveWayOutcome cap_or_restore_held_chain(AccelerationSolveRoad& road, GiveWayOutcome capping) {
  PreparedContactFamily& contacts = road.kept.contacts;
  PreparedContactFamily::HeldChainCap& held = contacts.held_chain;
  GiveWayOutcome outcome = capping;
  if (held.solves < kHeldChainCapSolves &&
      cap_held_chain_speed(contacts, road.dq, state_box(road).lower, state_box(road).upper, road.dt,
                           held.cap)) {
    ++held.solves;
  } else {
    restore_held_chain_speed_cap(contacts);
    held.restored = true;
    outcome = GiveWayOutcome::CAP_RESTORED;
  }
  road.row_families[kContactSlot].row_count = contacts.row_count;
  return outcome;
}

GiveWayOutcome contacts_give_way(AccelerationSolveRoad& road, GiveWayReason reason) {
  PreparedContactFamily& contacts = road.kept.contacts;
  PreparedContactFamily::HeldChainCap& held = contacts.held_chain;
  switch (reason) {
    case GiveWayReason::HELD_CHAIN_TOO_FAST:
      held.fastest = held_chain_fastest(contacts);
      held.cap = std::sqrt(kHeldChainAimShare / held.share) * held.fastest;
      keep_held_chain_speed_cap(contacts);
      return cap_or_restore_held_chain(road, GiveWayOutcome::CAPPED);
    case GiveWayReason::HELD_CHAIN_CAP_UNMET:
      // A cap the chain cannot brake to within the step while its frames are held is eased
      // halfway back toward the answer's speed.
      held.cap = 0.5 * (held.cap + held.fastest);
      return cap_or_restore_held_chain(road, GiveWayOutcome::CAP_EASED);
    default:
      widen_moving_contact_rows(contacts);
      return GiveWayOutcome::GAVE_WAY;
  }
}

const GiveWayHook kJointBoxGiveWay{joint_box_may_give_way, joint_box_give_way, true,
                                   joint_box_check_answer};
const GiveWayHook kEffortGiveWay{effort_may_give_way, effort_give_way, false, nullptr};
const GiveWayHook kContactGiveWay{contacts_may_give_way, contacts_give_way, false,
                                  contacts_check_answer};
const GiveWayHook kStopRowsGiveWay{stop_rows_may_give_way, stop_rows_give_way, false, nullptr};

// With torque limits the acceleration limit is not all there for braking: each joint's braking
// toward a position limit is what it reaches alone within the torque limits at the effort
// preparation's state (the others unaccelerated), with a margin for the joints braking together
// and for the dynamics changing on the way. A failed effort preparation is the effort rows' to
// report. True where box.reach_up and box.reach_down hold that reach.
bool effort_braking_reach(PreparedJointStateBox& box, const RobotModel& model,
                          const AccelerationSolveOptions& options,
                          const PreparedEffortConstraints* effort) {
  const Eigen::Index nv = model.nv();
  if (!options.apply_position_limits || effort == nullptr || effort->status != 0 ||
      effort->limits.size() != nv) {
    return false;
  }
  single_joint_effort_reach(*effort, box.reach_up, box.reach_down);
  return box.reach_up.size() == nv;
}

}  // namespace

void prepare_state_box(KeptRowFamilies& kept, RobotModel& model, const Eigen::VectorXd& q,
                       const Eigen::VectorXd& dq, const Eigen::VectorXd& limits,
                       const AccelerationSolveOptions& options, double dt, bool prepare) {
  PreparedEffortConstraints* effort = nullptr;
  kept.effort.in_force = options.effort_constraints.has_value();
  if (kept.effort.in_force) {
    std::optional<rigid_body::Data>& data = kept.effort.dynamics_workspace;
    if (!data) data.emplace(model.model);
    effort = &kept.effort.prepared;
    if (prepare) {
      prepare_effort_constraints(*effort, model, q, dq, *options.effort_constraints, &*data);
    }
  }
  if (prepare) {
    const bool reach = effort_braking_reach(kept.box.state, model, options, effort);
    prepare_joint_state_box(kept.box.state, model, q, dq, limits, options, dt, reach);
  }
}

namespace {

// The joint box of the integrated next state, which the checks there work within; with torque
// limits it brakes with the effort at the next state, prepared here in the effort family's
// storage.
bool prepare_next_state_box(AccelerationSolveRoad& road) {
  const AccelerationSolverResult& w = road.working;
  PreparedEffortConstraints* next_effort = nullptr;
  if (road.options.effort_constraints && road.options.apply_position_limits) {
    std::optional<rigid_body::Data>& data = road.kept.effort.dynamics_workspace;
    if (!data) data.emplace(road.model.model);
    next_effort = &road.kept.effort.next_state;
    prepare_effort_constraints(*next_effort, road.model, w.q_solution, w.joint_velocities_next,
                               *road.options.effort_constraints, &*data);
  }
  PreparedJointStateBox& next_box = road.kept.box.next_state;
  const bool reach = effort_braking_reach(next_box, road.model, road.options, next_effort);
  prepare_joint_state_box(next_box, road.model, w.q_solution, w.joint_velocities_next,
                          road.acceleration_limits, road.options, road.dt, reach);
  if (next_box.status != 0) {
    return road.fail_working(
        static_cast<SolverStatus>(next_box.status),
        "accepted geometric constraints could not construct the predicted joint acceleration "
        "support box: " + next_box.message);
  }
  return true;
}

}  // namespace

bool prepare_families(AccelerationSolveRoad& road, SlotRun run) {
  for (std::size_t s = run.first; s < run.end; ++s) {
    const RowFamilyEntry& family = kRowFamilies[s];
    if (family.validate && !family.validate(road)) return false;
  }
  for (std::size_t s = run.first; s < run.end; ++s) {
    if (!kRowFamilies[s].prepare(road)) return false;
  }
  return true;
}

// Each family present at the next state, in the order of kNextStateCheckOrder; those before
// the joint box on one joint box of the next state, prepared as the first of them asks for it.
bool accept_next_state(AccelerationSolveRoad& road) {
  bool next_box_prepared = false;
  for (const RowFamilySlotIndex s : kNextStateCheckOrder) {
    const RowFamilyEntry& family = kRowFamilies[s];
    if (!family.own && !road.row_families[s].rows) continue;
    if (s != kJointBoxSlot && !next_box_prepared) {
      if (!prepare_next_state_box(road)) return false;
      next_box_prepared = true;
    }
    const PreparedJointStateBox& next_box = road.kept.box.next_state;
    if (!family.accepts_next_state(road, {next_box.lower, next_box.upper})) return false;
  }
  return true;
}

bool families_read_level_answers(const AccelerationSolveRoad& road) {
  return road.row_families[kComSupportPolygonSlot].rows != nullptr;
}

bool joint_box_excludes_rest(const AccelerationSolveRoad& road) {
  return state_box_excludes_zero(state_box(road).lower, state_box(road).upper);
}

Eigen::Index hard_row_room(const AccelerationSolveRoad& road, Eigen::Index rows) {
  const Eigen::Index nv = road.model.nv();
  const Eigen::Index holding = state_effort(road) ? effort_row_count(*state_effort(road), nv) - nv : 0;
  return state_effort(road) ? rows + nv - holding : rows;
}

StateTorqueDynamics state_torque_dynamics(const AccelerationSolveRoad& road) {
  const PreparedEffortConstraints* effort = state_effort(road);
  if (effort == nullptr || effort->status != 0) return {};
  return {&effort->mass_matrix, &effort->bias, &effort->limits};
}

void report_families_in_force(AccelerationSolveRoad& road) {
  AccelerationSolverResult& w = road.working;
  w.effort_limits_applied = state_effort(road) != nullptr;
  const NativeCollisionFamily& native = road.kept.native;
  w.native_collision_constraint_applied = native.in_force;
  if (native.in_force) {
    w.native_collision_diagnostics = native.prepared.diagnostics;
    w.native_collision_pair_evaluations = native.prepared.pair_evaluations;
  }
}

// The joints at an end of the box the answer stands on, listed by the end's reasons.
void list_saturated_joints(AccelerationSolveRoad& road) {
  AccelerationSolverResult& w = road.working;
  const PreparedJointStateBox& box = state_box(road);
  // Room for every joint: a later step that saturates more joints allocates nothing.
  const std::size_t nv = static_cast<std::size_t>(road.ddq.size());
  for (std::vector<int>* list : {&w.saturated_acceleration_indices, &w.saturated_velocity_indices,
                                 &w.saturated_position_indices}) {
    if (list->capacity() < nv) list->reserve(nv);
  }
  for (Eigen::Index i = 0; i < road.ddq.size(); ++i) {
    const std::size_t j = static_cast<std::size_t>(i);
    const bool at_lower = std::abs(road.ddq[i] - box.lower[i]) <= kAcceptanceBand;
    const bool at_upper = std::abs(road.ddq[i] - box.upper[i]) <= kAcceptanceBand;
    std::uint32_t reasons = 0;
    if (at_lower) reasons |= static_cast<std::uint32_t>(box.lower_reasons[j]);
    if (at_upper) reasons |= static_cast<std::uint32_t>(box.upper_reasons[j]);
    const int index = static_cast<int>(i);
    if (reasons & 1u) w.saturated_acceleration_indices.push_back(index);
    if (reasons & 2u) w.saturated_velocity_indices.push_back(index);
    if (reasons & (4u | 8u | 16u | 32u)) w.saturated_position_indices.push_back(index);
  }
}

// Prepared in slot order: the joint box and the native rows with the state, the effort rows
// after the allocation (see solve_road.cpp).
const std::array<RowFamilyEntry, kRowFamilySlotCount> kRowFamilies = {{
    {"joint state box", "failed to assemble acceleration constraints",
     "accepted acceleration violates the compatible state box", prepare_joint_box, nullptr, false,
     nullptr, accept_joint_box_next_state, nullptr, false, true, &kJointBox, &kJointBoxGiveWay},
    {"native collision", "failed to assemble native collision acceleration constraints",
     "accepted acceleration violates native collision constraints", prepare_native_collision_rows,
     nullptr, false, native_accept, certify_native_collision, nullptr, true, true, nullptr,
     nullptr},
    {"effort limits", "failed to assemble effort constraints", nullptr, prepare_effort_rows,
     nullptr, false, nullptr, nullptr, nullptr, false, false, &kEffortRows, &kEffortGiveWay},
    {"affine constraint", "failed to assemble affine acceleration constraints",
     "accepted acceleration violates an affine acceleration constraint", prepare_affine_rows,
     validate_affine_rows, false, rows_accept, nullptr, nullptr, false, false, nullptr, nullptr},
    {kFrozenName, kFrozenAssemblyFailure, kFrozenAcceptanceFailure,
     prepare_frozen_next_velocity_rows, validate_frozen_next_velocity_rows, false, frozen_accept,
     nullptr, nullptr, false, false, nullptr, nullptr},
    // Named, stacked and accepted as the caller's frozen rows are.
    {kFrozenName, kFrozenAssemblyFailure, kFrozenAcceptanceFailure, prepare_lifted_rows,
     validate_lifted_rows, false, lifted_rows_accept, nullptr, nullptr, false, false, nullptr,
     nullptr},
    {"joint locks", "failed to assemble acceleration lock constraints",
     "accepted acceleration violates an acceleration lock constraint", prepare_lock_rows, nullptr,
     false, nullptr, nullptr, nullptr, false, false, &kLockRows, nullptr},
    {"task acceleration bounds", "failed to assemble task acceleration bounds",
     "accepted acceleration violates task acceleration bounds", prepare_task_bound_rows, nullptr,
     false, rows_accept, nullptr, nullptr, false, false, nullptr, nullptr},
    {"centroidal momentum-rate bounds", "failed to assemble centroidal momentum-rate bounds",
     "accepted acceleration violates centroidal momentum-rate bounds",
     prepare_centroidal_bound_rows, nullptr, true, centroidal_accept, nullptr, nullptr, false,
     false, nullptr, nullptr},
    {"contact", "failed to assemble contact acceleration constraints",
     "accepted acceleration violates contact acceleration constraints", prepare_contact_rows,
     nullptr, false, rows_accept, nullptr, nullptr, false, false, nullptr, &kContactGiveWay},
    {"tight point constraint", "failed to assemble tight point acceleration constraints",
     "accepted acceleration violates tight point acceleration constraints",
     prepare_tight_point_rows, nullptr, false, rows_accept, accept_tight_point_next_state,
     tight_point_axes, false, false, nullptr, nullptr},
    {"tight frame pose constraint", "failed to assemble tight frame pose acceleration constraints",
     "accepted acceleration violates tight frame pose acceleration constraints",
     prepare_tight_frame_pose_rows, nullptr, false, rows_accept,
     accept_tight_frame_pose_next_state, tight_frame_pose_axes, false, false, nullptr, nullptr},
    {"torso pose bound constraint", "failed to assemble torso pose bound acceleration constraints",
     "accepted acceleration violates torso pose bound acceleration constraints",
     prepare_torso_pose_bound_rows, nullptr, false, rows_accept,
     accept_torso_pose_bound_next_state, torso_pose_bound_axes, false, false, nullptr,
     &kStopRowsGiveWay},
    {"relative pose constraint", "failed to assemble relative pose acceleration constraints",
     "accepted acceleration violates relative pose acceleration constraints",
     prepare_relative_pose_rows, nullptr, false, rows_accept, accept_relative_pose_next_state,
     relative_pose_axes, false, false, nullptr, nullptr},
    {"CoM support-polygon constraint",
     "failed to assemble CoM support-polygon acceleration constraints",
     "accepted acceleration violates CoM support-polygon acceleration constraints",
     prepare_com_support_polygon_rows, nullptr, false, rows_accept,
     accept_com_support_polygon_next_state, nullptr, false, false, nullptr, nullptr},
    {"capture-point constraint", "failed to assemble capture-point acceleration constraints",
     "accepted acceleration violates capture-point acceleration constraints",
     prepare_capture_point_rows, nullptr, false, rows_accept, accept_capture_point_next_state,
     nullptr, false, false, nullptr, nullptr},
    {"ZMP constraint", "failed to assemble ZMP acceleration constraints",
     "accepted acceleration violates ZMP acceleration constraints", prepare_zmp_rows, nullptr,
     false, rows_accept, accept_zmp_next_state, nullptr, false, false, nullptr, nullptr},
}};

}  // namespace soravel::detail
