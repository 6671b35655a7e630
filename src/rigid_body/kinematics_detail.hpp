// Internal: forward kinematics fused with the joint Jacobian columns, for the algorithms that
// need both (one sweep over the joints instead of two), and the sweep that centre-of-mass paths
// need.
#pragma once

#include <vector>

#include "soravel/rigid_body/model.hpp"

namespace soravel::rigid_body::detail {

// liMi, oMi and Data::J at q (q has the model's nq entries; sizes are the caller's to check).
void forward_kinematics_with_jacobians(const Model& model, Data& data, const double* q);

// forward_kinematics(q, v, a) without the world-axes motions: liMi, oMi and the local v and a,
// all that center_of_mass(ACCELERATION) reads; ov and oa are left as they were. Sizes checked.
void forward_kinematics_local_motions(const Model& model, Data& data,
                                      const Eigen::Ref<const VectorXd>& q,
                                      const Eigen::Ref<const VectorXd>& v,
                                      const Eigen::Ref<const VectorXd>& a);

// forward_kinematics(q, v) for the joints before `end` only: a joint's placement and motion
// depend on its ancestors alone, which come before it. Sizes are the caller's to check.
void forward_kinematics_through(const Model& model, Data& data, const double* q, const double* v,
                                std::size_t end);

// Data::liMi at q from liMi placed at `placed` (both with the model's nq entries): only the
// joints whose coordinates differ bit for bit are placed again; oMi are left as they were.
void replace_moved_joints(const Model& model, Data& data, const double* q, const double* placed);

// Data::liMi[j] at q alone (q has the model's nq entries): what replace_moved_joints places for a
// joint whose coordinates moved, without the search for the others. oMi are left as they were.
void place_joint(const Model& model, Data& data, JointIndex j, const double* q);
// Every joint's liMi at q, as forward_kinematics places them, without the oMi (all that the
// Newton-Euler passes on placements read).
void place_joints(const Model& model, Data& data, const double* q);

// rnea(q, v, a) on the liMi as they stand (placed at q; sizes are the caller's to check): the
// forward kinematics a caller already ran at q is not run again.
const VectorXd& rnea_on_placements(const Model& model, Data& data, const double* v,
                                   const double* a);

// crba(q) on the oMi as they stand (placed at q by any forward kinematics of this model): bit
// for bit what crba gives there, without placing the joints again. Data::J is written.
const MatrixXd& crba_on_placements(const Model& model, Data& data);

// generalized_gravity on the liMi as they stand (sizes are the caller's to check).
const VectorXd& gravity_on_placements(const Model& model, Data& data);

// coriolis_times_velocity at velocity v (the model's nv entries) on the liMi as they stand.
const VectorXd& coriolis_on_placements(const Model& model, Data& data, const double* v);

// One Newton-Euler pass (gravity_on_placements with v null, coriolis_on_placements otherwise)
// with each joint's motion and forces kept, so that the pass after one joint moved redoes only
// that joint's subtree and its ancestors. Sized at the first pass; allocates nothing after.
struct NewtonEulerRecord {
  std::vector<Vector6d> v, a;              // each joint's velocity and acceleration
  std::vector<Vector6d> to_parent;         // each joint's sum in its parent's frame
  std::vector<Vector6d> before;            // its parent's sum just before that term came in
  std::vector<JointIndex> last;            // the last joint of each joint's subtree
  std::vector<std::size_t> child_start;    // joint p's children: children[child_start[p]..[p + 1])
  std::vector<JointIndex> children;        // each joint's children, the last one first
  std::vector<std::size_t> child_slot;     // each joint's place in children
  VectorXd out;                            // the pass's torques
  std::vector<char> moved;                 // the joints the moved one carries (clear between passes)
  std::vector<JointIndex> indexed_parents;  // the tree the indices above are of
  bool depth_first = false;                // every subtree the run from its joint to its last
};

// gravity_on_placements (v null) or coriolis_on_placements into record.out, kept in record.
const VectorXd& newton_euler_recorded(const Model& model, Data& data, const double* v,
                                      NewtonEulerRecord& record);

// The recorded pass again after joint `moved` alone changed (its liMi, or its entries of v):
// bit for bit what the whole pass gives, into out. Its ancestors and the joints it carries are
// redone; the others keep their recorded forces. Data's motions and forces are left partial.
// With `read` (a flag per joint), only the flagged joints' torques are wanted: the others keep
// the recorded pass's entries in out, and no ancestor above the flagged ones is redone; the
// flagged entries are the whole pass's bit for bit.
void newton_euler_after_joint(const Model& model, Data& data, const double* v,
                              NewtonEulerRecord& record, JointIndex moved, VectorXd& out,
                              const std::vector<char>* read = nullptr);

}  // namespace soravel::rigid_body::detail
