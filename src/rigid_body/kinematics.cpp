/*
 * Propagates joint positions, velocities and accelerations through the kinematic tree and stores
 * the results in Data. Each sweep visits joints in index order: it builds the joint's placement in
 * its parent (liMi), chains it to the world (oMi), and carries the parent's motion into the
 * joint's frame before adding the joint's own. This needs every parent to have a smaller index
 * than its children. Local motions go to v and a, and their world forms to ov and oa. Frame
 * placements are not part of the sweeps: they come from oMi in a later step. The detail functions
 * check no sizes themselves, except the one that shares the acceleration sweep.
 */
#include "soravel/rigid_body/kinematics.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "rigid_body/frame_detail.hpp"
#include "rigid_body/jacobian_detail.hpp"
#include "rigid_body/kinematics_detail.hpp"
#include "rigid_body/rotation_detail.hpp"

namespace soravel::rigid_body {
namespace {

// Rotation about unit axis a by (c, s) = (cos, sin).
Matrix3d axis_rotation(const Vector3d& a, double c, double s) {
  return soravel::detail::rodrigues(a, c, s, 1.0 - c);
}

// Rotation about the k-th axis by (c, s) applied on the right of P's rotation: two columns mix.
inline void rotate_columns(const Matrix3d& P, int k, double c, double s, Matrix3d& R) {
  // i and j follow k cyclically, which gives the signs of a right-handed rotation. For k = 2, i =
  // 0 and j = 1: new x = c x + s y and new y = c y - s x. R must not alias P, since P.col(i) is
  // read again after R.col(i) is written.
  const int i = (k + 1) % 3;
  const int j = (k + 2) % 3;
  R.col(k) = P.col(k);
  R.col(i) = c * P.col(i) + s * P.col(j);
  R.col(j) = c * P.col(j) - s * P.col(i);
}

// out = placement * X_j(q), specialised per kind.
inline void placed_joint_transform(const SE3& placement, const JointModel& joint, const double* q,
                                   SE3& out) {
  switch (joint.kind) {
    case JointKind::RX:
    case JointKind::RY:
    case JointKind::RZ: {
      const int k = static_cast<int>(joint.kind);
      // Turning about an axis through the joint's origin leaves that origin in place, so the
      // translation is copied.
      rotate_columns(placement.rotation(), k, std::cos(q[0]), std::sin(q[0]), out.rotation());
      out.translation() = placement.translation();
      return;
    }
    case JointKind::RUBX:
    case JointKind::RUBY:
    case JointKind::RUBZ: {
      const int k = static_cast<int>(joint.kind) - 14;
      // An unbounded joint stores (cos, sin) in q in place of an angle. The pair is used as
      // stored, so one that is off the unit circle would give a matrix that is not a rotation.
      rotate_columns(placement.rotation(), k, q[0], q[1], out.rotation());
      out.translation() = placement.translation();
      return;
    }
    case JointKind::PX:
    case JointKind::PY:
    case JointKind::PZ: {
      const int k = static_cast<int>(joint.kind) - 9;
      out.rotation() = placement.rotation();
      // The slide is along the placement's own k-th axis, which is column k of its rotation; no
      // matrix product is needed.
      out.translation() = placement.translation() + q[0] * placement.rotation().col(k);
      return;
    }
    case JointKind::PrismaticUnaligned:
      out.rotation() = placement.rotation();
      out.translation() = placement.translation() + placement.rotation() * (q[0] * joint.axis);
      return;
    default:
      // Unaligned revolute, free-flyer and planar joints take the general product.
      out = placement * joint_transform(joint, q);
      return;
  }
}

// S_j qdot_j (local), accumulated into m.
inline void add_joint_motion(const JointModel& joint, const double* qd, Vector6d& m) {
  // Adds to m and does not clear it, so the caller must first set m to zero or to the motion
  // carried over from the parent. Entries 0 to 2 are linear and 3 to 5 angular.
  switch (joint.kind) {
    case JointKind::RX:
    case JointKind::RY:
    case JointKind::RZ:
      m(3 + static_cast<int>(joint.kind)) += qd[0];
      return;
    case JointKind::RUBX:
    case JointKind::RUBY:
    case JointKind::RUBZ:
      // For RUBY, which must have the value 15, this is entry 3 + 15 - 14 = 4, the angular y
      // component.
      m(3 + static_cast<int>(joint.kind) - 14) += qd[0];
      return;
    case JointKind::PX:
    case JointKind::PY:
    case JointKind::PZ:
      m(static_cast<int>(joint.kind) - 9) += qd[0];
      return;
    case JointKind::PrismaticUnaligned:
      m.head<3>() += qd[0] * joint.axis;
      return;
    case JointKind::RevoluteUnaligned:
    case JointKind::RevoluteUnboundedUnaligned:
      m.tail<3>() += qd[0] * joint.axis;
      return;
    case JointKind::FreeFlyer:
      m += Eigen::Map<const Vector6d>(qd);
      return;
    case JointKind::Planar:
      // The planar joint has three velocities, x, y and the turn about z, which land in entries 0,
      // 1 and 5.
      m(0) += qd[0];
      m(1) += qd[1];
      m(5) += qd[2];
      return;
  }
}

// A null nv or na means that the caller has no such vector, and the check is skipped. J and the
// other Jacobian buffers are not looked at, so this does not replace detail::check_data.
void check_sizes(const Model& model, const Data& data, Eigen::Index nq, const Eigen::Index* nv,
                 const Eigen::Index* na) {
  if (nq != model.nq) {
    throw std::invalid_argument("forward_kinematics: q has size " + std::to_string(nq) +
                                ", expected " + std::to_string(model.nq));
  }
  if (nv != nullptr && *nv != model.nv) {
    throw std::invalid_argument("forward_kinematics: v has size " + std::to_string(*nv) +
                                ", expected " + std::to_string(model.nv));
  }
  if (na != nullptr && *na != model.nv) {
    throw std::invalid_argument("forward_kinematics: a has size " + std::to_string(*na) +
                                ", expected " + std::to_string(model.nv));
  }
  const std::size_t nj = static_cast<std::size_t>(model.njoints);
  if (data.liMi.size() != nj || data.oMi.size() != nj || data.v.size() != nj ||
      data.a.size() != nj || data.ov.size() != nj || data.oa.size() != nj ||
      data.oMf.size() != static_cast<std::size_t>(model.nframes)) {
    throw std::invalid_argument("forward_kinematics: the Data was not made for this model");
  }
}

inline void position_step(const Model& model, Data& data, std::size_t j, const double* q) {
  const JointModel& joint = model.joints[j];
  // q is the whole configuration vector; idx_q leads to this joint's part of it.
  placed_joint_transform(model.joint_placements[j], joint, q + joint.idx_q, data.liMi[j]);
  const JointIndex parent = model.parents[j];
  // The root is the world frame, so the product with its identity placement is left out. For other
  // joints oMi[parent] must already be up to date.
  if (parent == 0) {
    data.oMi[j] = data.liMi[j];
  } else {
    data.oMi[j] = data.oMi[parent] * data.liMi[j];
  }
}

}  // namespace

SE3 joint_transform(const JointModel& joint, const double* q) {
  switch (joint.kind) {
    case JointKind::RX:
    case JointKind::RY:
    case JointKind::RZ:
    case JointKind::RevoluteUnaligned:
      // This general form reads joint.axis for the aligned kinds too, so the axis must be filled
      // in as a unit vector even where the kind already names it.
      return SE3(axis_rotation(joint.axis, std::cos(q[0]), std::sin(q[0])), Vector3d::Zero());
    case JointKind::RUBX:
    case JointKind::RUBY:
    case JointKind::RUBZ:
    case JointKind::RevoluteUnboundedUnaligned:
      return SE3(axis_rotation(joint.axis, q[0], q[1]), Vector3d::Zero());
    case JointKind::PX:
    case JointKind::PY:
    case JointKind::PZ:
    case JointKind::PrismaticUnaligned:
      return SE3(Matrix3d::Identity(), q[0] * joint.axis);
    case JointKind::FreeFlyer: {
      // The quaternion is used as stored (x, y, z, w).
      const Eigen::Quaterniond quat(q[6], q[3], q[4], q[5]);
      return SE3(quat.toRotationMatrix(), Vector3d(q[0], q[1], q[2]));
    }
    case JointKind::Planar: {
      Matrix3d R = Matrix3d::Identity();
      // q is (x, y, cos, sin): four position entries against three velocities, so idx_q and idx_v
      // drift apart after such a joint.
      R(0, 0) = q[2];
      R(0, 1) = -q[3];
      R(1, 0) = q[3];
      R(1, 1) = q[2];
      return SE3(R, Vector3d(q[0], q[1], 0.0));
    }
  }
  return SE3::Identity();
}

void detail::replace_moved_joints(const Model& model, Data& data, const double* q,
                                  const double* placed) {
  // `placed` must be the configuration that the current liMi were built from, because a joint
  // whose entries match keeps its old liMi. Neither `placed` nor oMi is updated here.
  const std::size_t nj = static_cast<std::size_t>(model.njoints);
  for (std::size_t j = 1; j < nj; ++j) {
    const JointModel& joint = model.joints[j];
    // Bit patterns compared in place (a call to memcmp per joint cost more than the test).
    bool same = true;
    for (int c = 0; c < joint.nq && same; ++c) {
      std::uint64_t a, b;
      std::memcpy(&a, q + joint.idx_q + c, sizeof a);
      std::memcpy(&b, placed + joint.idx_q + c, sizeof b);
      // Comparing bits differs from == in two cases: 0.0 and -0.0 count as a change and cost one
      // needless placement, while a NaN with unchanged bits counts as the same.
      same = a == b;
    }
    if (same) continue;
    placed_joint_transform(model.joint_placements[j], joint, q + joint.idx_q, data.liMi[j]);
  }
}

void detail::place_joint(const Model& model, Data& data, JointIndex j, const double* q) {
  // Updates liMi[j] alone; oMi of this joint and of its descendants still reflects the earlier
  // placement.
  const JointModel& joint = model.joints[j];
  placed_joint_transform(model.joint_placements[j], joint, q + joint.idx_q, data.liMi[j]);
}

void detail::place_joints(const Model& model, Data& data, const double* q) {
  // liMi depends on the joint's own part of q and not on its parent, so no world placement is
  // needed or updated.
  const std::size_t nj = static_cast<std::size_t>(model.njoints);
  for (std::size_t j = 1; j < nj; ++j) {
    const JointModel& joint = model.joints[j];
    placed_joint_transform(model.joint_placements[j], joint, q + joint.idx_q, data.liMi[j]);
  }
}

void forward_kinematics(const Model& model, Data& data, const Eigen::Ref<const VectorXd>& q) {
  // Position pass only: v, ov, a and oa keep whatever an earlier call left in them.
  check_sizes(model, data, q.size(), nullptr, nullptr);
  const double* qp = q.data();
  const std::size_t nj = static_cast<std::size_t>(model.njoints);
  for (std::size_t j = 1; j < nj; ++j) position_step(model, data, j, qp);
}

void detail::forward_kinematics_through(const Model& model, Data& data, const double* q,
                                        const double* v, std::size_t end) {
  // The root does not move. Its entries are cleared because code that indexes by joint, such as a
  // query on joint 0, may read them.
  data.v[0].setZero();
  data.ov[0].setZero();
  // `end` is exclusive. Joints from `end` on keep their old values, so a caller may use just the
  // part that was swept.
  for (std::size_t j = 1; j < end; ++j) {
    position_step(model, data, j, q);
    const JointModel& joint = model.joints[j];
    const JointIndex parent = model.parents[j];
    Vector6d& vj = data.v[j];
    if (parent == 0) {
      vj.setZero();
    } else {
      // The parent's motion expressed in this joint's frame; the joint's own velocity is added to
      // it below.
      vj = data.liMi[j].act_inv_motion(data.v[parent]);
    }
    add_joint_motion(joint, v + joint.idx_v, vj);
    // Needs the finished vj and this joint's new oMi, so it comes last.
    data.ov[j] = data.oMi[j].act_motion(vj);
  }
}

void forward_kinematics(const Model& model, Data& data, const Eigen::Ref<const VectorXd>& q,
                        const Eigen::Ref<const VectorXd>& v) {
  const Eigen::Index nv = v.size();
  check_sizes(model, data, q.size(), &nv, nullptr);
  detail::forward_kinematics_through(model, data, q.data(), v.data(),
                                     static_cast<std::size_t>(model.njoints));
}

namespace {

// v x (s e_k) for a motion v (its linear or angular part at offset): what the cross product
// gives when all but entry k of the second factor is zero, the zero terms left out.
inline void add_axis_cross(const Vector6d& v, int offset, int k, double s, Vector6d& out,
                           int out_offset) {
  // For k = 0, v x (s, 0, 0) = (0, v2 s, -v1 s): i = 1 receives v2 s and l = 2 receives -v1 s.
  const int i = (k + 1) % 3;
  const int l = (k + 2) % 3;
  out(out_offset + i) += v(offset + l) * s;
  out(out_offset + l) += -v(offset + i) * s;
}

// vj += S qd, then aj += S qdd + vj x S qd. The axis-aligned joints write out their one-entry S
// (the values are those of the general form: only terms that are zero are dropped), which also
// keeps S qd out of memory between its scalar writes and the vector reads that follow.
inline void add_joint_motions(const JointModel& joint, const double* qd, const double* qdd,
                              Vector6d& vj, Vector6d& aj) {
  // A k that stays negative marks a joint without a single aligned axis, which takes the general
  // path below.
  int k = -1;
  bool angular = true;
  switch (joint.kind) {
    case JointKind::RX:
    case JointKind::RY:
    case JointKind::RZ:
      k = static_cast<int>(joint.kind);
      break;
    case JointKind::RUBX:
    case JointKind::RUBY:
    case JointKind::RUBZ:
      k = static_cast<int>(joint.kind) - 14;
      break;
    case JointKind::PX:
    case JointKind::PY:
    case JointKind::PZ:
      k = static_cast<int>(joint.kind) - 9;
      angular = false;
      break;
    default:
      break;
  }
  if (k < 0) {
    // S qd gets its own vector here because it is needed twice: added to vj and as the second
    // factor of the cross product.
    Vector6d sqd = Vector6d::Zero();
    add_joint_motion(joint, qd, sqd);
    vj += sqd;
    add_joint_motion(joint, qdd, aj);
    // aj must already hold the parent's acceleration in this frame. The cross product is the
    // velocity-dependent part, which arises because the joint axis is carried along by the moving
    // body.
    aj += motion_cross(vj, sqd);
    return;
  }
  const double s = qd[0];
  if (angular) {
    // S qd = (0, s e_k): linear v x s e_k, angular w x s e_k.
    vj(3 + k) += s;
    aj(3 + k) += qdd[0];
    // Entry k of vj, changed just above, is not read here: a vector along e_k has no cross product
    // with e_k.
    add_axis_cross(vj, 0, k, s, aj, 0);
    add_axis_cross(vj, 3, k, s, aj, 3);
  } else {
    // S qd = (s e_k, 0): linear w x s e_k.
    vj(k) += s;
    aj(k) += qdd[0];
    add_axis_cross(vj, 3, k, s, aj, 0);
  }
}

// The second-order sweep: liMi, oMi and the local v and a, and with World also ov and oa.
// Flattened, as forward_kinematics_with_jacobians.
template <bool World>
[[gnu::flatten]] void acceleration_sweep(const Model& model, Data& data,
                                         const Eigen::Ref<const VectorXd>& q,
                                         const Eigen::Ref<const VectorXd>& v,
                                         const Eigen::Ref<const VectorXd>& a) {
  const Eigen::Index nv = v.size();
  const Eigen::Index na = a.size();
  check_sizes(model, data, q.size(), &nv, &na);
  const std::size_t nj = static_cast<std::size_t>(model.njoints);
  // With a zero root acceleration, the accelerations that follow contain no gravity term.
  data.v[0].setZero();
  data.a[0].setZero();
  // Without World, ov and oa are not touched at all, so they may belong to an earlier
  // configuration.
  if constexpr (World) {
    data.ov[0].setZero();
    data.oa[0].setZero();
  }
  for (std::size_t j = 1; j < nj; ++j) {
    position_step(model, data, j, q.data());
    const JointModel& joint = model.joints[j];
    const JointIndex parent = model.parents[j];
    Vector6d& vj = data.v[j];
    Vector6d& aj = data.a[j];
    if (parent == 0) {
      vj.setZero();
      aj.setZero();
    } else {
      vj = data.liMi[j].act_inv_motion(data.v[parent]);
      // Both carried-over motions are set before add_joint_motions, which adds to them and needs
      // the full vj for its cross product.
      aj = data.liMi[j].act_inv_motion(data.a[parent]);
    }
    add_joint_motions(joint, v.data() + joint.idx_v, a.data() + joint.idx_v, vj, aj);
    if constexpr (World) {
      data.ov[j] = data.oMi[j].act_motion(vj);
      data.oa[j] = data.oMi[j].act_motion(aj);
    }
  }
}

}  // namespace

void forward_kinematics(const Model& model, Data& data, const Eigen::Ref<const VectorXd>& q,
                        const Eigen::Ref<const VectorXd>& v, const Eigen::Ref<const VectorXd>& a) {
  acceleration_sweep<true>(model, data, q, v, a);
}

void detail::forward_kinematics_local_motions(const Model& model, Data& data,
                                              const Eigen::Ref<const VectorXd>& q,
                                              const Eigen::Ref<const VectorXd>& v,
                                              const Eigen::Ref<const VectorXd>& a) {
  acceleration_sweep<false>(model, data, q, v, a);
}


void bias_accelerations(const Model& model, Data& data) {
  // Passing model.nq makes the q check trivially true; what is really tested is the size of the
  // Data buffers.
  check_sizes(model, data, model.nq, nullptr, nullptr);
  const std::size_t nj = static_cast<std::size_t>(model.njoints);
  // Gives the accelerations at zero joint acceleration, from the liMi, oMi and v of an earlier
  // kinematics call with v. It overwrites a and oa, so accelerations from a full sweep are lost.
  data.a[0].setZero();
  data.oa[0].setZero();
  for (std::size_t j = 1; j < nj; ++j) {
    const JointIndex parent = model.parents[j];
    const Vector6d& vj = data.v[j];
    Vector6d& aj = data.a[j];
    if (parent == 0) {
      // v_j = S qdot_j, which is parallel to itself.
      aj.setZero();
    } else {
      // S qdot_j = v_j - liMi^-1 v_parent, and a_j = liMi^-1 a_parent + v_j x S qdot_j.
      const Vector6d sqd = vj - data.liMi[j].act_inv_motion(data.v[parent]);
      aj = data.liMi[j].act_inv_motion(data.a[parent]) + motion_cross(vj, sqd);
    }
    data.oa[j] = data.oMi[j].act_motion(aj);
  }
}

// Flattened: position_step and joint_world_columns are not inlined otherwise, which costs more
// than the second sweep this saves.
[[gnu::flatten]] void detail::forward_kinematics_with_jacobians(const Model& model, Data& data,
                                                                 const double* q) {
  double* J = data.J.data();
  const std::size_t nj = static_cast<std::size_t>(model.njoints);
  // The columns of joint j - 1 are written after placing joint j: reading a placement right
  // after storing it stalls on store forwarding.
  for (std::size_t j = 1; j < nj; ++j) {
    position_step(model, data, j, q);
    if (j > 1) {
      const JointModel& previous = model.joints[j - 1];
      joint_world_columns(previous, data.oMi[j - 1], J + 6 * previous.idx_v);
    }
  }
  // The last joint has no successor to trigger its columns. With nj = 1 there is just the root,
  // and nothing to write.
  if (nj > 1) {
    const JointModel& last = model.joints[nj - 1];
    joint_world_columns(last, data.oMi[nj - 1], J + 6 * last.idx_v);
  }
}

void update_frame_placements(const Model& model, Data& data) {
  const std::size_t nf = static_cast<std::size_t>(model.nframes);
  // oMi is checked too, since the loop indexes it by each frame's parent joint.
  if (data.oMf.size() != nf || data.oMi.size() != static_cast<std::size_t>(model.njoints)) {
    throw std::invalid_argument("update_frame_placements: the Data was not made for this model");
  }
  // Frame 0 is the world itself, so it is set directly and not derived from a joint.
  if (nf > 0) data.oMf[0].setIdentity();
  for (std::size_t f = 1; f < nf; ++f) {
    const Frame& frame = model.frames[f];
    // oMi must be current. A frame attached to joint 0 reads oMi[0], which the sweeps above never
    // write, so that entry has to stay the identity.
    data.oMf[f] = data.oMi[frame.parent_joint] * frame.placement;
  }
}

const SE3& frame_placement(const Model& model, Data& data, FrameIndex frame) {
  // Updates this one frame, so a caller that needs few frames can skip the full update; oMi must
  // still be current.
  return detail::refresh_frame_placement(model, data, frame, "frame_placement");
}

}  // namespace soravel::rigid_body
