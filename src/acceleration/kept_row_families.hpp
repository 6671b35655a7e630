// The joint box, effort, native collision, lock, contact, task-bound and lifted-row families of
// the acceleration solve with their storage, kept between solves so that a steady loop allocates
// nothing (the native rows' is made fresh as each solve starts), and the stack of every family's
// hard rows; a solve's road works in them.
#pragma once

#include <Eigen/Core>

#include <optional>
#include <string>
#include <vector>

#include "acceleration/effort_constraints.hpp"
#include "acceleration/frozen_next_velocity.hpp"
#include "acceleration/joint_state_box.hpp"
#include "acceleration/lifted_row_family.hpp"
#include "acceleration/native_collision_road.hpp"
#include "acceleration/prepared_records.hpp"
#include "acceleration/row_families.hpp"
#include "detail/constraints/affine_rows.hpp"
#include "detail/constraints/hard_row_assembly.hpp"
#include "soravel/rigid_body/model.hpp"

namespace soravel::detail {

struct PreparedTaskAccelerationBounds {
  int status = 0;
  std::string message;
  Eigen::Index row_count = 0;
};

// The effort and holding rows' preparation at the state and at the predicted next state, the
// accepted answer's torques, and the workspace of their dynamics.
struct EffortRowFamily {
  bool in_force = false;  // the solve has torque limits: `prepared` holds its rows
  PreparedEffortConstraints prepared, next_state;
  AcceptedEffortEvaluation accepted;
  std::optional<rigid_body::Data> dynamics_workspace;
};

// The solve's stacked hard rows and the family blocks they are copied from.
struct StackedHardRows {
  HardRowAssembly assembly;
  std::vector<HardRowBlock> blocks;
};

struct LockRowFamily {
  PreparedAccelerationLocks prepared;  // no rows unless a lock list is non-empty
  bool present = false;                // the solve has a lock list
};

struct TaskBoundRowFamily {
  PreparedTaskAccelerationBounds prepared;
  std::vector<AffineAccelerationConstraint> rows;  // one record per bounds entry
};

struct KeptRowFamilies {
  JointStateBoxFamily box;
  EffortRowFamily effort;
  // Set where box.state and effort.prepared were prepared, as the next solve would prepare them,
  // at the very state, step, limits and options of that solve (the velocity collision lift
  // shapes its rows on them first): that solve takes them as they are and clears it.
  bool state_prepared_for_next_solve = false;
  NativeCollisionFamily native;  // made fresh as every solve starts
  // The caller's frozen next-velocity and centroidal bound rows, made fresh as every solve starts.
  PreparedFrozenNextVelocityConstraints frozen;
  PreparedCentroidalMomentumRateBounds centroidal_bounds;
  LockRowFamily locks;
  PreparedContactFamily contacts;
  TaskBoundRowFamily task_bounds;
  LiftedRowFamily lifted;  // kept as it is between the solves of the lift's call
  StackedHardRows stack;

  // Hard rows of the solver's own beside those of the caller's options: the lift's, for the
  // solves of its call.
  bool adds_rows() const { return lifted.in_force; }
  // The state box's joint acceleration interval, as it stands or is prepared.
  JointAccelerationInterval state_box_ends() const { return {box.state.lower, box.state.upper}; }
  // The same, where the box's preparation succeeded; none where it failed.
  std::optional<JointAccelerationInterval> state_interval() const {
    if (box.state.status != 0) return std::nullopt;
    return state_box_ends();
  }

  // Fresh for the next solve, but for the storage kept between solves (a member added here is
  // reset here or kept).
  void restart() {
    effort.in_force = false;
    native.restart();
    frozen = {};
    centroidal_bounds = {};
    locks.present = false;
    task_bounds.prepared.status = 0;
    task_bounds.prepared.message.clear();
    task_bounds.prepared.row_count = 0;
  }
};

// The joint box of the state (q, dq) into kept.box.state, after the effort rows' dynamics that
// also bound its braking where the options have torque limits (into kept.effort.prepared, then
// in force; both prepared only where `prepare`, else taken as they are).
void prepare_state_box(KeptRowFamilies& kept, RobotModel& model, const Eigen::VectorXd& q,
                       const Eigen::VectorXd& dq, const Eigen::VectorXd& limits,
                       const AccelerationSolveOptions& options, double dt, bool prepare);

}  // namespace soravel::detail
