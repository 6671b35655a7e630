#include "soravel/rigid_body/centroidal.hpp"

#include "rigid_body/jacobian_detail.hpp"
#include "rigid_body/kinematics_detail.hpp"
#include "soravel/rigid_body/kinematics.hpp"

namespace soravel::rigid_body {
namespace {

using ConstColumnMap = Eigen::Map<const Vector6d>;

// Spatial inertia of body j at the world origin, world axes:
// [[m I, -[h]x], [[h]x, R Ic R^T + m (|c|^2 I - c c^T)]] with c the world CoM and h = m c.
inline void world_inertia(const Model& model, const Data& data, std::size_t j, Matrix6d& Y) {
  const Inertia& body = model.inertias[j];
  const SE3& M = data.oMi[j];
  const double m = body.mass();
  const Vector3d c = M.act(body.lever());
  const Vector3d h = m * c;
  Matrix3d RI;
  RI.noalias() = M.rotation() * body.inertia();
  Y.bottomRightCorner<3, 3>().noalias() = RI * M.rotation().transpose();
  Y.bottomRightCorner<3, 3>().noalias() -= h * c.transpose();
  Y.bottomRightCorner<3, 3>().diagonal().array() += h.dot(c);
  Y.topLeftCorner<3, 3>() = m * Matrix3d::Identity();
  Y.bottomLeftCorner<3, 3>() = skew(h);
  Y.topRightCorner<3, 3>() = -Y.bottomLeftCorner<3, 3>();
}

// Total mass and CoM of the summed subtrees (oYcrb[0]): mass at (0, 0), m [c]x bottom left.
inline void com_from_composite(Data& data) {
  const Matrix6d& Y = data.oYcrb[0];
  data.mass = Y(0, 0);
  data.com = unskew(Y.bottomLeftCorner<3, 3>()) / data.mass;
}

// Moves the angular rows of a momentum column from the world origin to the CoM.
inline void shift_to_com(const Vector3d& c, Eigen::Ref<MatrixXd> A, int col) {
  A.col(col).tail<3>() -= c.cross(A.col(col).head<3>());
}

void check_state(const Model& model, const Data& data, Eigen::Index nq, const Eigen::Index* nv,
                 const char* fn) {
  detail::check_data(model, data, fn);
  detail::check_size(nq, model.nq, "q", fn);
  if (nv != nullptr) detail::check_size(*nv, model.nv, "v", fn);
}

}  // namespace

const MatrixXd& centroidal_map(const Model& model, Data& data, const Eigen::Ref<const VectorXd>& q) {
  check_state(model, data, q.size(), nullptr, "centroidal_map");
  detail::forward_kinematics_with_jacobians(model, data, q.data());
  const std::size_t nj = static_cast<std::size_t>(model.njoints);
  data.oYcrb[0].setZero();
  for (std::size_t j = 1; j < nj; ++j) world_inertia(model, data, j, data.oYcrb[j]);
  for (std::size_t j = nj - 1; j >= 1; --j) data.oYcrb[model.parents[j]] += data.oYcrb[j];
  com_from_composite(data);
  for (std::size_t j = 1; j < nj; ++j) {
    const JointModel& joint = model.joints[j];
    for (int c = joint.idx_v; c < joint.idx_v + joint.nv; ++c) {
      data.Ag.col(c).noalias() = data.oYcrb[j] * ConstColumnMap(data.J.col(c).data());
      shift_to_com(data.com, data.Ag, c);
    }
  }
  return data.Ag;
}

const Vector6d& centroidal_momentum(const Model& model, Data& data,
                                    const Eigen::Ref<const VectorXd>& q,
                                    const Eigen::Ref<const VectorXd>& v) {
  const Eigen::Index nv = v.size();
  check_state(model, data, q.size(), &nv, "centroidal_momentum");
  forward_kinematics(model, data, q, v);
  Vector6d h = Vector6d::Zero();
  Vector3d mc = Vector3d::Zero();
  double m = 0.0;
  for (std::size_t j = 1; j < static_cast<std::size_t>(model.njoints); ++j) {
    const Inertia& Y = model.inertias[j];
    h += data.oMi[j].act_force(Y * data.v[j]);
    mc += Y.mass() * data.oMi[j].act(Y.lever());
    m += Y.mass();
  }
  data.mass = m;
  data.com = mc / m;
  data.vcom = h.head<3>() / m;
  data.hg.head<3>() = h.head<3>();
  data.hg.tail<3>() = h.tail<3>() - data.com.cross(h.head<3>());
  return data.hg;
}

const MatrixXd& centroidal_map_time_variation(const Model& model, Data& data,
                                              const Eigen::Ref<const VectorXd>& q,
                                              const Eigen::Ref<const VectorXd>& v) {
  const Eigen::Index nv = v.size();
  check_state(model, data, q.size(), &nv, "centroidal_map_time_variation");
  forward_kinematics(model, data, q, v);
  detail::fill_joint_jacobians(model, data);
  detail::fill_joint_jacobians_time_variation(model, data);
  const std::size_t nj = static_cast<std::size_t>(model.njoints);
  // World inertias and their rates d/dt Y = ov x* Y - Y (ov x), summed over subtrees.
  data.oYcrb[0].setZero();
  data.doYcrb[0].setZero();
  Vector6d h = Vector6d::Zero();
  for (std::size_t j = 1; j < nj; ++j) {
    Matrix6d& Y = data.oYcrb[j];
    world_inertia(model, data, j, Y);
    Matrix6d YX;
    YX.noalias() = Y * motion_cross_matrix(data.ov[j]);
    data.doYcrb[j] = -YX.transpose() - YX;  // ov x* = -(ov x)^T and Y is symmetric
    h.noalias() += Y * data.ov[j];
  }
  for (std::size_t j = nj - 1; j >= 1; --j) {
    data.oYcrb[model.parents[j]] += data.oYcrb[j];
    data.doYcrb[model.parents[j]] += data.doYcrb[j];
  }
  com_from_composite(data);
  const Vector3d& c = data.com;
  data.vcom = h.head<3>() / data.mass;
  const Vector3d& cdot = data.vcom;
  data.hg.head<3>() = h.head<3>();
  data.hg.tail<3>() = h.tail<3>() - c.cross(h.head<3>());
  for (std::size_t j = 1; j < nj; ++j) {
    const JointModel& joint = model.joints[j];
    for (int k = joint.idx_v; k < joint.idx_v + joint.nv; ++k) {
      const ConstColumnMap Jk(data.J.col(k).data());
      const Vector6d A = data.oYcrb[j] * Jk;
      const Vector6d dA = data.doYcrb[j] * Jk + data.oYcrb[j] * ConstColumnMap(data.dJ.col(k).data());
      data.Ag.col(k).head<3>() = A.head<3>();
      data.Ag.col(k).tail<3>() = A.tail<3>() - c.cross(A.head<3>());
      data.dAg.col(k).head<3>() = dA.head<3>();
      data.dAg.col(k).tail<3>() =
          dA.tail<3>() - cdot.cross(A.head<3>()) - c.cross(dA.head<3>());
    }
  }
  return data.dAg;
}

}  // namespace soravel::rigid_body
