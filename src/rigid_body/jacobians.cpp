/*
 * Computes joint and frame Jacobians, their time derivatives and kinematic Hessians in three
 * reference frames. The work has two stages that share Data: the compute functions fill J and dJ
 * with world columns for the whole tree, and the queries then pick out the columns on one joint's
 * support and re-express them. A query does not recompute those columns, so a compute call for the
 * current configuration must come first, and the time-variation queries also need ov and dJ for
 * the current velocity. Joint queries take their placement from oMi, while frame queries refresh
 * the frame's placement and use its parent joint's support. Columns off the support stay zero.
 */
#include "soravel/rigid_body/jacobians.hpp"

#include <stdexcept>
#include <string>

#include "rigid_body/frame_detail.hpp"
#include "rigid_body/jacobian_detail.hpp"
#include "rigid_body/kinematics_detail.hpp"
#include "soravel/rigid_body/kinematics.hpp"

namespace soravel::rigid_body {
namespace {

using ColumnMap = Eigen::Map<Vector6d>;
using ConstColumnMap = Eigen::Map<const Vector6d>;

// Index 0 is accepted: its support is empty, so the queries return an all-zero matrix for it.
void check_joint(const Model& model, JointIndex joint, const char* function) {
  if (joint >= static_cast<JointIndex>(model.njoints)) {
    throw std::out_of_range(std::string(function) + ": joint index " + std::to_string(joint) +
                            " out of range");
  }
}

// The checks of the queries, which read oMi, oMf, ov, J and dJ only.
void check_query(const Model& model, const Data& data, const Eigen::Ref<MatrixXd>& out,
                 Eigen::Index out_cols, const char* function) {
  // Smaller than detail::check_data, since a query touches fewer buffers. It still has to run
  // before any access, because in_col and out_col do unchecked pointer arithmetic.
  const Eigen::Index nv = model.nv;
  if (data.oMi.size() != static_cast<std::size_t>(model.njoints) ||
      data.ov.size() != static_cast<std::size_t>(model.njoints) ||
      data.oMf.size() != static_cast<std::size_t>(model.nframes) || data.J.rows() != 6 ||
      data.J.cols() != nv || data.dJ.rows() != 6 || data.dJ.cols() != nv || data.jacobian_scratch.cols() != nv) {
    throw std::invalid_argument(std::string(function) + ": the Data was not made for this model");
  }
  detail::check_matrix(out, 6, out_cols, function);
}

// Calls f(column index) for every dof column of the joints on the support of `joint`.
template <typename F>
inline void for_each_support_column(const Model& model, JointIndex joint, F&& f) {
  // Walks from the joint to the root through the parent list and stops at joint 0, which has no
  // dofs. Columns of one joint come in rising order, but joints come leaf first, so f must not
  // depend on the overall order.
  for (JointIndex j = joint; j != 0; j = model.parents[j]) {
    const JointModel& jm = model.joints[j];
    for (int c = jm.idx_v; c < jm.idx_v + jm.nv; ++c) f(c);
  }
}

// Zeroes a 6-row output in one sweep when its columns are contiguous (Eigen's Ref would clear
// column by column).
inline void set_zero(Eigen::Ref<MatrixXd>& M) {
  // Equal stride and row count mean no gaps between columns, so the block can be treated as one
  // vector. With a larger stride that sweep would overwrite memory between the columns that
  // belongs to the caller's bigger matrix.
  if (M.outerStride() == M.rows()) {
    Eigen::Map<VectorXd>(M.data(), M.size()).setZero();
  } else {
    M.setZero();
  }
}

// Column c of a 6-row output (outer stride allowed).
inline Eigen::Map<Vector6d> out_col(Eigen::Ref<MatrixXd>& M, int c) {
  return Eigen::Map<Vector6d>(M.data() + static_cast<Eigen::Index>(c) * M.outerStride());
}
// The fixed step of 6 is valid because J and dJ are plain matrices whose 6 rows check_query has
// confirmed.
inline ConstColumnMap in_col(const MatrixXd& M, int c) {
  return ConstColumnMap(M.data() + 6 * static_cast<Eigen::Index>(c));
}

// Jacobian of the point/axes oMf carried by `joint`, from the world columns Jw.
void jacobian_in_frame(const Model& model, const MatrixXd& Jw, JointIndex joint, const SE3& oMf,
                       ReferenceFrame rf, Eigen::Ref<MatrixXd> J) {
  // Must come first: the loops below write support columns alone, and the caller's matrix may hold
  // old values.
  set_zero(J);
  const Vector3d& p = oMf.translation();
  switch (rf) {
    case ReferenceFrame::WORLD:
      // World columns describe the body's motion at the world origin, so they do not depend on
      // where the frame sits and are copied unchanged.
      for_each_support_column(model, joint, [&](int c) { out_col(J, c) = in_col(Jw, c); });
      return;
    case ReferenceFrame::LOCAL_WORLD_ALIGNED:
      for_each_support_column(model, joint, [&](int c) {
        const ConstColumnMap w = in_col(Jw, c);
        Eigen::Map<Vector6d> o = out_col(J, c);
        // Moves the reference point from the world origin to p and keeps world axes. For a z
        // rotation at the origin, w = (0, 0, 0; 0, 0, 1); with p = (1, 0, 0), p x z = (0, -1, 0),
        // so the linear part becomes (0, 1, 0), the velocity of a point circling the origin.
        o.head<3>() = w.head<3>() - p.cross(w.tail<3>());
        o.tail<3>() = w.tail<3>();
      });
      return;
    case ReferenceFrame::LOCAL:
      // The inverse action changes both the reference point and the axes to those of the frame.
      for_each_support_column(model, joint,
                              [&](int c) { out_col(J, c) = oMf.act_inv_motion(in_col(Jw, c)); });
      return;
  }
  throw std::invalid_argument("unknown reference frame");
}

void jacobian_time_variation_in_frame(const Model& model, const Data& data, JointIndex joint,
                                      const SE3& oMf, ReferenceFrame rf, Eigen::Ref<MatrixXd> dJ) {
  set_zero(dJ);
  const MatrixXd& Jw = data.J;
  const MatrixXd& dJw = data.dJ;
  const Vector3d& p = oMf.translation();
  // The frame is rigidly attached to `joint`, so the joint's world motion is also the frame's.
  const Vector6d& ov = data.ov[joint];
  switch (rf) {
    case ReferenceFrame::WORLD:
      for_each_support_column(model, joint, [&](int c) { out_col(dJ, c) = in_col(dJw, c); });
      return;
    case ReferenceFrame::LOCAL_WORLD_ALIGNED: {
      // Velocity of the frame origin: ov gives the motion at the world origin, and w x p carries
      // it to p.
      const Vector3d pdot = ov.head<3>() + ov.tail<3>().cross(p);
      for_each_support_column(model, joint, [&](int c) {
        const ConstColumnMap w = in_col(Jw, c);
        const ConstColumnMap dw = in_col(dJw, c);
        Eigen::Map<Vector6d> o = out_col(dJ, c);
        // Product rule on w_lin - p x w_ang. The pdot term is there because the reference point
        // itself moves; without it the result would hold just for an origin at rest.
        o.head<3>() = dw.head<3>() - pdot.cross(w.tail<3>()) - p.cross(dw.tail<3>());
        o.tail<3>() = dw.tail<3>();
      });
      return;
    }
    case ReferenceFrame::LOCAL: {
      const Vector6d vf = oMf.act_inv_motion(ov);
      for_each_support_column(model, joint, [&](int c) {
        const Vector6d local = oMf.act_inv_motion(in_col(Jw, c));
        // The moving frame adds a term: d/dt (Ad^-1 Jw) = Ad^-1 dJw - vf x (Ad^-1 Jw), with vf the
        // frame's own motion in local axes.
        out_col(dJ, c) = oMf.act_inv_motion(in_col(dJw, c)) - motion_cross(vf, local);
      });
      return;
    }
  }
  throw std::invalid_argument("unknown reference frame");
}

// dJ_W[:, j]/dq_k is J_k x J_j when k's joint is j's or one of its ancestors, else 0. LOCAL
// (Ad(oMf)^-1 is a Lie algebra map): H_k[:, j] = J_L,j x J_L,k when j's joint is a strict
// ancestor of k's, else 0. LWA differentiates [J_lin - p x J_ang; J_ang] with dp/dq_k = J_LWA,lin k.
void hessian_in_frame(const Model& model, Data& data, JointIndex joint, const SE3& oMf,
                      ReferenceFrame rf, Eigen::Ref<MatrixXd> H) {
  // H is 6 x nv*nv, one 6 x nv slice per differentiation variable k: d(column j)/dq_k is column k
  // * nv + j. With nv = 3, k = 1 and j = 2 that is column 5. Pairs the loops skip are zero by this
  // call.
  set_zero(H);
  const int nv = model.nv;
  const std::vector<JointIndex>& parents = model.parents;
  const MatrixXd& Jw = data.J;
  // The support chain is walked up from `joint` through the parent list.
  if (rf == ReferenceFrame::LOCAL) {
    // Just the support columns of the scratch matrix are refreshed here, and the rest keep values
    // from earlier calls. The loops below stay on the support, so they never read a stale column.
    MatrixXd& JL = data.jacobian_scratch;
    for_each_support_column(model, joint, [&](int c) {
      JL.col(c) = oMf.act_inv_motion(ConstColumnMap(Jw.col(c).data()));
    });
    for (JointIndex kb = joint; kb != 0; kb = parents[kb]) {
      const JointModel& jk = model.joints[kb];
      for (int k = jk.idx_v; k < jk.idx_v + jk.nv; ++k) {
        const ConstColumnMap Lk(JL.col(k).data());
        // Starting at the parent leaves out pairs within one joint: moving joint k does not change
        // its own columns as seen from a frame that it carries.
        for (JointIndex ka = parents[kb]; ka != 0; ka = parents[ka]) {  // strict ancestors
          const JointModel& jj = model.joints[ka];
          for (int j = jj.idx_v; j < jj.idx_v + jj.nv; ++j) {
            H.col(static_cast<Eigen::Index>(k) * nv + j) =
                motion_cross(ConstColumnMap(JL.col(j).data()), Lk);
          }
        }
      }
    }
    return;
  }
  if (rf != ReferenceFrame::WORLD && rf != ReferenceFrame::LOCAL_WORLD_ALIGNED) {
    throw std::invalid_argument("unknown reference frame");
  }
  const bool lwa = rf == ReferenceFrame::LOCAL_WORLD_ALIGNED;
  const Vector3d& p = oMf.translation();
  for (JointIndex kb = joint; kb != 0; kb = parents[kb]) {
    const JointModel& jk = model.joints[kb];
    for (int k = jk.idx_v; k < jk.idx_v + jk.nv; ++k) {
      const ConstColumnMap Wk(Jw.col(k).data());
      // Change of the frame origin per unit of q_k, which is the linear part of column k once
      // moved to p.
      const Vector3d dp = Wk.head<3>() + Wk.tail<3>().cross(p);
      // ka runs from `joint` upwards: at or below kb first, then (LWA only) above it.
      bool at_or_below = true;
      for (JointIndex ka = joint; ka != 0; ka = parents[ka]) {
        // In WORLD a joint above kb does not move with q_k, so its derivative is zero and the walk
        // can end. LWA must go on: the reference point p still moves with q_k.
        if (!at_or_below && !lwa) break;
        const JointModel& jj = model.joints[ka];
        for (int j = jj.idx_v; j < jj.idx_v + jj.nv; ++j) {
          const ConstColumnMap Wj(Jw.col(j).data());
          Vector6d hw = Vector6d::Zero();
          if (at_or_below) hw = motion_cross(Wk, Wj);
          ColumnMap out(H.col(static_cast<Eigen::Index>(k) * nv + j).data());
          if (lwa) {
            // Same product rule as in the time derivative, with q_k in place of time. Above kb, hw
            // is zero and just -dp x Wj_ang remains.
            out.head<3>() = hw.head<3>() - dp.cross(Wj.tail<3>()) - p.cross(hw.tail<3>());
            out.tail<3>() = hw.tail<3>();
          } else {
            out = hw;
          }
        }
        // Cleared after kb's own columns are done, so pairs within one joint still count as at or
        // below.
        if (ka == kb) at_or_below = false;
      }
    }
  }
}

}  // namespace

const MatrixXd& compute_joint_jacobians(const Model& model, Data& data,
                                        const Eigen::Ref<const VectorXd>& q) {
  detail::check_data(model, data, "compute_joint_jacobians");
  detail::check_size(q.size(), model.nq, "q", "compute_joint_jacobians");
  // Places the joints and fills J in one sweep. Velocities and frame placements in data are left
  // as they were.
  detail::forward_kinematics_with_jacobians(model, data, q.data());
  return data.J;
}

const MatrixXd& compute_joint_jacobians(const Model& model, Data& data) {
  detail::check_data(model, data, "compute_joint_jacobians");
  // Uses the oMi already in data, so forward kinematics must have run for the wanted
  // configuration. The returned reference is to data.J itself and changes with the next
  // computation.
  detail::fill_joint_jacobians(model, data);
  return data.J;
}

const MatrixXd& compute_joint_jacobians_time_variation(const Model& model, Data& data,
                                                       const Eigen::Ref<const VectorXd>& q,
                                                       const Eigen::Ref<const VectorXd>& v) {
  const char* fn = "compute_joint_jacobians_time_variation";
  detail::check_data(model, data, fn);
  detail::check_size(q.size(), model.nq, "q", fn);
  detail::check_size(v.size(), model.nv, "v", fn);
  // The order matters: kinematics gives oMi and ov, J needs oMi, and dJ needs both J and ov.
  forward_kinematics(model, data, q, v);
  detail::fill_joint_jacobians(model, data);
  detail::fill_joint_jacobians_time_variation(model, data);
  return data.dJ;
}

const MatrixXd& compute_joint_jacobians_time_variation(const Model& model, Data& data) {
  detail::check_data(model, data, "compute_joint_jacobians_time_variation");
  // Takes oMi and ov as stored, so the last kinematics call must have been one that was given v
  // and updates ov.
  detail::fill_joint_jacobians(model, data);
  detail::fill_joint_jacobians_time_variation(model, data);
  return data.dJ;
}

void joint_jacobian(const Model& model, const Data& data, JointIndex joint, ReferenceFrame rf,
                    Eigen::Ref<MatrixXd> J) {
  const char* fn = "joint_jacobian";
  check_joint(model, joint, fn);
  check_query(model, data, J, model.nv, fn);
  jacobian_in_frame(model, data.J, joint, data.oMi[joint], rf, J);
}

void frame_jacobian(const Model& model, Data& data, FrameIndex frame, ReferenceFrame rf,
                    Eigen::Ref<MatrixXd> J) {
  const char* fn = "frame_jacobian";
  check_query(model, data, J, model.nv, fn);
  // Data is not const here because the stored placement of this one frame is refreshed from its
  // parent joint, so update_frame_placements is not needed beforehand.
  const SE3& oMf = detail::refresh_frame_placement(model, data, frame, fn);
  jacobian_in_frame(model, data.J, model.frames[frame].parent_joint, oMf, rf, J);
}

void joint_jacobian_time_variation(const Model& model, const Data& data, JointIndex joint,
                                   ReferenceFrame rf, Eigen::Ref<MatrixXd> dJ) {
  const char* fn = "joint_jacobian_time_variation";
  check_joint(model, joint, fn);
  check_query(model, data, dJ, model.nv, fn);
  jacobian_time_variation_in_frame(model, data, joint, data.oMi[joint], rf, dJ);
}

void frame_jacobian_time_variation(const Model& model, Data& data, FrameIndex frame,
                                   ReferenceFrame rf, Eigen::Ref<MatrixXd> dJ) {
  const char* fn = "frame_jacobian_time_variation";
  check_query(model, data, dJ, model.nv, fn);
  const SE3& oMf = detail::refresh_frame_placement(model, data, frame, fn);
  jacobian_time_variation_in_frame(model, data, model.frames[frame].parent_joint, oMf, rf, dJ);
}

// Prepares oMi and J, all that the two Hessian queries below need; the second derivatives
// themselves are formed per query, from products of columns of J.
void kinematic_hessians(const Model& model, Data& data, const Eigen::Ref<const VectorXd>& q) {
  detail::check_data(model, data, "kinematic_hessians");
  detail::check_size(q.size(), model.nq, "q", "kinematic_hessians");
  detail::forward_kinematics_with_jacobians(model, data, q.data());
}

void joint_kinematic_hessian(const Model& model, Data& data, JointIndex joint, ReferenceFrame rf,
                             Eigen::Ref<MatrixXd> H) {
  const char* fn = "joint_kinematic_hessian";
  check_joint(model, joint, fn);
  // The cast comes before the product so that nv * nv is computed in Eigen::Index and not in int.
  check_query(model, data, H, static_cast<Eigen::Index>(model.nv) * model.nv, fn);
  hessian_in_frame(model, data, joint, data.oMi[joint], rf, H);
}

void frame_kinematic_hessian(const Model& model, Data& data, FrameIndex frame, ReferenceFrame rf,
                             Eigen::Ref<MatrixXd> H) {
  const char* fn = "frame_kinematic_hessian";
  check_query(model, data, H, static_cast<Eigen::Index>(model.nv) * model.nv, fn);
  const SE3& oMf = detail::refresh_frame_placement(model, data, frame, fn);
  hessian_in_frame(model, data, model.frames[frame].parent_joint, oMf, rf, H);
}

}  // namespace soravel::rigid_body
