// Internal: argument checks and the joint Jacobian columns shared by the Jacobian, centre-of-mass
// and centroidal algorithms.
#pragma once

#include <stdexcept>
#include <string>

#include "soravel/rigid_body/model.hpp"

namespace soravel::rigid_body::detail {

// std::invalid_argument unless every buffer of data has the model's sizes.
inline void check_data(const Model& model, const Data& data, const char* function) {
  // The fill functions below write through raw pointers and unchecked indices, so a Data made for
  // another model could be written out of bounds. Entry points call this first, and the functions
  // below rely on it.
  const std::size_t nj = static_cast<std::size_t>(model.njoints);
  const Eigen::Index nv = model.nv;
  const bool ok = data.liMi.size() == nj && data.oMi.size() == nj && data.v.size() == nj &&
                  data.a.size() == nj && data.ov.size() == nj && data.oa.size() == nj &&
                  data.oMf.size() == static_cast<std::size_t>(model.nframes) &&
                  data.J.rows() == 6 && data.J.cols() == nv && data.dJ.rows() == 6 &&
                  data.dJ.cols() == nv && data.jacobian_scratch.rows() == 6 &&
                  data.jacobian_scratch.cols() == nv && data.Jcom.cols() == nv &&
                  data.Ag.rows() == 6 && data.Ag.cols() == nv && data.dAg.rows() == 6 &&
                  data.dAg.cols() == nv && data.com_subtree.size() == nj &&
                  data.oYcrb.size() == nj && data.doYcrb.size() == nj;
  if (!ok) throw std::invalid_argument(std::string(function) + ": the Data was not made for this model");
}

// `what` names the argument and `function` the public entry point, so the message points at the
// caller's mistake, for example "kinematic_hessians: q has size 6, expected 7".
inline void check_size(Eigen::Index size, Eigen::Index expected, const char* what,
                       const char* function) {
  if (size != expected) {
    throw std::invalid_argument(std::string(function) + ": " + what + " has size " +
                                std::to_string(size) + ", expected " + std::to_string(expected));
  }
}

// A Ref cannot be resized to new dimensions, so the caller must bring an output of exactly this
// shape.
inline void check_matrix(const Eigen::Ref<MatrixXd>& M, Eigen::Index rows, Eigen::Index cols,
                         const char* function) {
  if (M.rows() != rows || M.cols() != cols) {
    throw std::invalid_argument(std::string(function) + ": the output is " +
                                std::to_string(M.rows()) + " x " + std::to_string(M.cols()) +
                                ", expected " + std::to_string(rows) + " x " +
                                std::to_string(cols));
  }
}

// Ad(M) S of one joint, written to its nv columns starting at cols (6 rows each, contiguous).
inline void joint_world_columns(const JointModel& joint, const SE3& M, double* cols) {
  // Motions are stored linear part first, angular part last. M is the joint's placement in the
  // world, so R turns local axes into world axes and p moves the reference point to the world
  // origin.
  const Matrix3d& R = M.rotation();
  const Vector3d& p = M.translation();
  Eigen::Map<Eigen::Matrix<double, 6, Eigen::Dynamic>> out(cols, 6, joint.nv);
  // The linear part is the velocity of the body point passing through the world origin. With p =
  // (1, 0, 0) and axis (0, 0, 1), p x axis = (0, -1, 0).
  auto revolute = [&](int c, const Vector3d& axis) {
    out.block<3, 1>(0, c) = p.cross(axis);
    out.block<3, 1>(3, c) = axis;
  };
  // A pure translation moves all points alike, so p plays no part and the angular half is zero.
  auto prismatic = [&](int c, const Vector3d& axis) {
    out.block<3, 1>(0, c) = axis;
    out.block<3, 1>(3, c).setZero();
  };
  switch (joint.kind) {
    case JointKind::RX:
    case JointKind::RY:
    case JointKind::RZ:
      // The enum value doubles as the axis index, so RX, RY and RZ must stay 0, 1 and 2.
      revolute(0, R.col(static_cast<int>(joint.kind)));
      return;
    case JointKind::RUBX:
    case JointKind::RUBY:
    case JointKind::RUBZ:
      // Subtracting 14 maps RUBX, RUBY and RUBZ to columns 0, 1 and 2; reordering JointKind would
      // break this, and likewise the offset of 9 for the prismatic kinds.
      revolute(0, R.col(static_cast<int>(joint.kind) - 14));
      return;
    case JointKind::RevoluteUnaligned:
    case JointKind::RevoluteUnboundedUnaligned:
      revolute(0, R * joint.axis);
      return;
    case JointKind::PX:
    case JointKind::PY:
    case JointKind::PZ:
      prismatic(0, R.col(static_cast<int>(joint.kind) - 9));
      return;
    case JointKind::PrismaticUnaligned:
      prismatic(0, R * joint.axis);
      return;
    case JointKind::FreeFlyer:
      // Full Ad(M): the joint's velocity is given in its own axes, linear then angular, so both
      // halves are turned by R and the angular half adds skew(p) * R to the linear one.
      out.topLeftCorner<3, 3>() = R;
      out.topRightCorner<3, 3>() = skew(p) * R;
      out.bottomLeftCorner<3, 3>().setZero();
      out.bottomRightCorner<3, 3>() = R;
      return;
    case JointKind::Planar:
      // Two translations in the joint's own x-y plane, then a rotation about its z axis, in the
      // order of the joint's three velocity entries.
      prismatic(0, R.col(0));
      prismatic(1, R.col(1));
      revolute(2, R.col(2));
      return;
  }
}

// Data::J from the current oMi, for the joints before `end` (the others left as they were).
inline void fill_joint_jacobians(const Model& model, Data& data, std::size_t end) {
  double* J = data.J.data();
  // Joint 0 is the fixed root and has no columns, so the loop starts at 1.
  for (std::size_t j = 1; j < end; ++j) {
    const JointModel& joint = model.joints[j];
    // J is column-major with 6 rows, so dof column idx_v begins 6 * idx_v doubles in: column 4
    // starts at double 24.
    joint_world_columns(joint, data.oMi[j], J + 6 * joint.idx_v);
  }
}

// Data::dJ from Data::J and the current ov: d/dt (Ad(oMi[k]) S_k) = ov[k] x (Ad(oMi[k]) S_k),
// for the joints before `end`.
inline void fill_joint_jacobians_time_variation(const Model& model, Data& data, std::size_t end) {
  // Reads J as well as ov, so fill_joint_jacobians must have run for the same oMi and at least the
  // same `end`.
  for (std::size_t j = 1; j < end; ++j) {
    const JointModel& joint = model.joints[j];
    for (int c = joint.idx_v; c < joint.idx_v + joint.nv; ++c) {
      Eigen::Map<Vector6d>(data.dJ.col(c).data()) =
          motion_cross(data.ov[j], Eigen::Map<const Vector6d>(data.J.col(c).data()));
    }
  }
}

inline void fill_joint_jacobians(const Model& model, Data& data) {
  fill_joint_jacobians(model, data, static_cast<std::size_t>(model.njoints));
}

inline void fill_joint_jacobians_time_variation(const Model& model, Data& data) {
  fill_joint_jacobians_time_variation(model, data, static_cast<std::size_t>(model.njoints));
}

}  // namespace soravel::rigid_body::detail
