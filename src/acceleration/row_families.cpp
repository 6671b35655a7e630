#include "acceleration/row_families.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "acceleration/centroidal_bounds.hpp"
#include "acceleration/contact_rows.hpp"
#include "acceleration/frozen_next_velocity.hpp"
#include "acceleration/geometric_families.hpp"
#include "acceleration/joint_state_box.hpp"
#include "acceleration/lock_rows.hpp"
#include "acceleration/solver_options.hpp"
#include "acceleration/task_bounds.hpp"
#include "acceleration/solve_road.hpp"
#include "detail/constraints/affine_rows.hpp"

namespace soravel::detail {

namespace {

std::string quoted_joint_name(const RobotModel& model, Eigen::Index i) {
  const std::string& name = velocity_joint_name(model, i);
  return name.empty() ? std::string() : " '" + name + "'";
}

// The joint box at (q, dq), with the effort rows' dynamics that also bound its braking (their
// failure is reported where the effort rows are prepared); as they are where the solve's caller
// prepared them.
bool prepare_joint_box(AccelerationSolveRoad& road) {
  if (road.options.effort_constraints) {
    std::optional<rigid_body::Data>& data = road.kept.effort.dynamics_workspace;
    if (!data) data.emplace(road.model.model);
    road.effort = &road.kept.effort.prepared;
    if (!road.state_prepared) {
      prepare_effort_constraints(*road.effort, road.model, road.q, road.dq,
                                 *road.options.effort_constraints, &*data);
    }
  }
  if (!road.state_prepared) {
    prepare_joint_state_box(road.box, road.model, road.q, road.dq, road.acceleration_limits,
                            road.options, road.dt, road.effort);
  }
  if (road.box.status != 0) {
    return road.fail_fresh(static_cast<SolverStatus>(road.box.status), std::move(road.box.message));
  }
  return true;
}

// The joint box, searched within the share of it a re-solve keeps about its point nearest rest.
Eigen::Index joint_box_rows(const AccelerationSolveRoad& road) { return road.model.nv(); }

bool stack_joint_box(AccelerationSolveRoad& road, HardRowBlock& box, HardRowAssembly& assembly) {
  const Eigen::Index nv = road.model.nv();
  box.matrix.setIdentity(nv, nv);
  box.bias.setZero(nv);
  box.lower = road.box.lower;
  box.upper = road.box.upper;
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
    labels.push_back({"joint state box", "joints", static_cast<int>(j),
                      quoted_joint_name(road.model, j)});
  }
}

bool accept_joint_box(AccelerationSolveRoad& road, Eigen::VectorXd& ddq) {
  const Eigen::Index nv = road.model.nv();
  for (Eigen::Index i = 0; i < nv; ++i) {
    if (road.box.lower[i] - kAcceptanceBand > ddq[i] || ddq[i] > road.box.upper[i] + kAcceptanceBand) {
      return road.fail_working(SolverStatus::NUMERICAL_ERROR,
                               "accepted acceleration violates the compatible state box");
    }
  }
  // The box holds its guarantee (a next state whose box is not empty) only for accelerations
  // inside it: a braking end taken within the tolerance but short of it would leave the next
  // state beyond its braking envelope. So the answer is moved onto the box (by at most the
  // tolerance) before the other families check it and the state is integrated.
  for (Eigen::Index i = 0; i < nv; ++i) {
    const double inside = std::min(std::max(ddq[i], road.box.lower[i]), road.box.upper[i]);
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
  if (!road.effort) return true;
  if (road.effort->status != 0) {
    return road.fail_fresh(static_cast<SolverStatus>(road.effort->status),
                           std::move(road.effort->message));
  }
  prepare_effort_holding_rows(road.model, road.q, road.dq, road.acceleration_limits,
                              road.box.lower, road.box.upper, road.dt,
                              road.options.apply_position_limits, *road.effort);
  return true;
}

// The effort rows and the holding rows after them, where torque limits apply.
Eigen::Index effort_rows(const AccelerationSolveRoad& road) {
  return road.effort ? effort_row_count(*road.effort, road.model.nv()) : 0;
}

bool stack_effort_rows(AccelerationSolveRoad& road, HardRowBlock&, HardRowAssembly& assembly) {
  return !road.effort || append_effort_rows(*road.effort, road.model.nv(), assembly);
}

void label_effort_rows(const AccelerationSolveRoad& road, std::vector<ConflictLabel>& labels) {
  if (!road.effort) return;
  const Eigen::Index nv = road.model.nv();
  const PreparedEffortConstraints& e = *road.effort;
  for (Eigen::Index j = 0; j < nv; ++j) {
    std::string note = quoted_joint_name(road.model, j);
    if (e.bias.size() == nv && e.limits.size() == nv && std::abs(e.bias[j]) > e.limits[j]) {
      char torque[96];
      std::snprintf(torque, sizeof torque, " (holding the state needs %.4g against its limit %.4g)",
                    e.bias[j], e.limits[j]);
      note += torque;
    }
    labels.push_back({"effort limits", "joints", static_cast<int>(j), std::move(note)});
  }
  if (e.holding_matrix.cols() == nv) {
    for (const int j : e.holding_joints) {
      labels.push_back({"gravity torque holding", "joints", j, quoted_joint_name(road.model, j)});
    }
  }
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
    labels.push_back({"joint locks", "rows", static_cast<int>(k), {}});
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

const OwnRowFamily kJointBox{joint_box_rows, stack_joint_box, label_joint_box, accept_joint_box};
const OwnRowFamily kEffortRows{effort_rows, stack_effort_rows, label_effort_rows, nullptr};
const OwnRowFamily kLockRows{lock_rows, stack_lock_rows, label_lock_rows, accept_lock_rows};

// A state whose pairs are all far has no native rows (and an empty row record).
bool native_accept(const AccelerationSolveRoad& road,
                   const std::vector<AffineAccelerationConstraint>& rows, const Eigen::VectorXd& ddq) {
  return road.native.rows.coefficient_matrix.rows() == 0 ||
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

bool rows_accept(const AccelerationSolveRoad&, const std::vector<AffineAccelerationConstraint>& rows,
                 const Eigen::VectorXd& ddq) {
  return accepted_row_families_satisfied(rows, ddq);
}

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

}  // namespace

// Prepared in slot order: the joint box and the native rows with the state, the effort rows
// after the allocation (see solve_road.cpp).
const std::array<RowFamilyEntry, kRowFamilySlotCount> kRowFamilies = {{
    {"joint state box", "failed to assemble acceleration constraints",
     "accepted acceleration violates the compatible state box", prepare_joint_box, false, nullptr,
     nullptr, false, true, &kJointBox},
    {"native collision", "failed to assemble native collision acceleration constraints",
     "accepted acceleration violates native collision constraints", prepare_native_collision_rows,
     false, native_accept, nullptr, true, true, nullptr},
    {"effort limits", "failed to assemble effort constraints", nullptr, prepare_effort_rows, false,
     nullptr, nullptr, false, false, &kEffortRows},
    {"affine constraint", "failed to assemble affine acceleration constraints",
     "accepted acceleration violates an affine acceleration constraint", prepare_affine_rows, false, rows_accept,
     nullptr, false, false, nullptr},
    {"frozen next-velocity constraint", "failed to assemble frozen next-velocity constraints",
     "accepted acceleration violates a frozen next-velocity constraint", prepare_frozen_next_velocity_rows, false, frozen_accept,
     nullptr, false, false, nullptr},
    {"joint locks", "failed to assemble acceleration lock constraints",
     "accepted acceleration violates an acceleration lock constraint", prepare_lock_rows, false,
     nullptr, nullptr, false, false, &kLockRows},
    {"task acceleration bounds", "failed to assemble task acceleration bounds",
     "accepted acceleration violates task acceleration bounds", prepare_task_bound_rows, false, rows_accept, nullptr, false, false, nullptr},
    {"centroidal momentum-rate bounds", "failed to assemble centroidal momentum-rate bounds",
     "accepted acceleration violates centroidal momentum-rate bounds", prepare_centroidal_bound_rows, true, centroidal_accept,
     nullptr, false, false, nullptr},
    {"contact", "failed to assemble contact acceleration constraints",
     "accepted acceleration violates contact acceleration constraints", prepare_contact_rows, false, rows_accept,
     nullptr, false, false, nullptr},
    {"tight point constraint", "failed to assemble tight point acceleration constraints",
     "accepted acceleration violates tight point acceleration constraints", prepare_tight_point_rows, false, rows_accept,
     tight_point_axes, false, false, nullptr},
    {"tight frame pose constraint", "failed to assemble tight frame pose acceleration constraints",
     "accepted acceleration violates tight frame pose acceleration constraints", prepare_tight_frame_pose_rows, false,
     rows_accept, tight_frame_pose_axes, false, false, nullptr},
    {"torso pose bound constraint", "failed to assemble torso pose bound acceleration constraints",
     "accepted acceleration violates torso pose bound acceleration constraints", prepare_torso_pose_bound_rows, false,
     rows_accept, torso_pose_bound_axes, false, false, nullptr},
    {"relative pose constraint", "failed to assemble relative pose acceleration constraints",
     "accepted acceleration violates relative pose acceleration constraints", prepare_relative_pose_rows, false, rows_accept,
     relative_pose_axes, false, false, nullptr},
    {"CoM support-polygon constraint",
     "failed to assemble CoM support-polygon acceleration constraints",
     "accepted acceleration violates CoM support-polygon acceleration constraints", prepare_com_support_polygon_rows, false,
     rows_accept, nullptr, false, false, nullptr},
    {"capture-point constraint", "failed to assemble capture-point acceleration constraints",
     "accepted acceleration violates capture-point acceleration constraints", prepare_capture_point_rows, false, rows_accept,
     nullptr, false, false, nullptr},
    {"ZMP constraint", "failed to assemble ZMP acceleration constraints",
     "accepted acceleration violates ZMP acceleration constraints", prepare_zmp_rows, false, rows_accept, nullptr, false, false, nullptr},
}};

}  // namespace soravel::detail
