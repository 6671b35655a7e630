#include "soravel/rigid_body/com.hpp"

#include "rigid_body/jacobian_detail.hpp"
#include "rigid_body/kinematics_detail.hpp"
#include "soravel/rigid_body/kinematics.hpp"

namespace soravel::rigid_body {
namespace {

// Data::com and Data::mass from the current oMi.
void com_from_placements(const Model& model, Data& data) {
  Vector3d mc = Vector3d::Zero();
  double m = 0.0;
  for (std::size_t j = 1; j < static_cast<std::size_t>(model.njoints); ++j) {
    const Inertia& Y = model.inertias[j];
    mc += Y.mass() * data.oMi[j].act(Y.lever());
    m += Y.mass();
  }
  data.mass = m;
  data.com = mc / m;
}

}  // namespace

const Vector3d& center_of_mass(const Model& model, Data& data, const Eigen::Ref<const VectorXd>& q) {
  detail::check_data(model, data, "center_of_mass");
  detail::check_size(q.size(), model.nq, "q", "center_of_mass");
  forward_kinematics(model, data, q);
  com_from_placements(model, data);
  return data.com;
}

const Vector3d& center_of_mass(const Model& model, Data& data, const Eigen::Ref<const VectorXd>& q,
                               const Eigen::Ref<const VectorXd>& v) {
  detail::check_data(model, data, "center_of_mass");
  detail::check_size(q.size(), model.nq, "q", "center_of_mass");
  detail::check_size(v.size(), model.nv, "v", "center_of_mass");
  forward_kinematics(model, data, q, v);
  return center_of_mass(model, data, KinematicLevel::VELOCITY);
}

const Vector3d& center_of_mass(const Model& model, Data& data, const Eigen::Ref<const VectorXd>& q,
                               const Eigen::Ref<const VectorXd>& v,
                               const Eigen::Ref<const VectorXd>& a) {
  detail::check_data(model, data, "center_of_mass");
  detail::check_size(q.size(), model.nq, "q", "center_of_mass");
  detail::check_size(v.size(), model.nv, "v", "center_of_mass");
  detail::check_size(a.size(), model.nv, "a", "center_of_mass");
  forward_kinematics(model, data, q, v, a);
  return center_of_mass(model, data, KinematicLevel::ACCELERATION);
}

const Vector3d& center_of_mass(const Model& model, Data& data, KinematicLevel level) {
  detail::check_data(model, data, "center_of_mass");
  if (level == KinematicLevel::POSITION) {
    com_from_placements(model, data);
    return data.com;
  }
  // One sweep: position, velocity and, when asked, acceleration of the body CoM points.
  Vector3d mc = Vector3d::Zero();
  Vector3d mv = Vector3d::Zero();
  Vector3d ma = Vector3d::Zero();
  double m = 0.0;
  const bool acceleration = level == KinematicLevel::ACCELERATION;
  for (std::size_t j = 1; j < static_cast<std::size_t>(model.njoints); ++j) {
    const Inertia& Y = model.inertias[j];
    const Vector3d& c = Y.lever();
    const SE3& M = data.oMi[j];
    const Vector3d w = data.v[j].tail<3>();
    // Velocity of the body's CoM point and its classical acceleration, body axes.
    const Vector3d vc = data.v[j].head<3>() + w.cross(c);
    mc += Y.mass() * M.act(c);
    mv += Y.mass() * (M.rotation() * vc);
    if (acceleration) {
      const Vector3d ac = data.a[j].head<3>() + data.a[j].tail<3>().cross(c) + w.cross(vc);
      ma += Y.mass() * (M.rotation() * ac);
    }
    m += Y.mass();
  }
  data.mass = m;
  data.com = mc / m;
  data.vcom = mv / m;
  if (acceleration) data.acom = ma / m;
  return data.com;
}

const Eigen::Matrix3Xd& com_jacobian(const Model& model, Data& data,
                                     const Eigen::Ref<const VectorXd>& q) {
  detail::check_data(model, data, "com_jacobian");
  detail::check_size(q.size(), model.nq, "q", "com_jacobian");
  detail::forward_kinematics_with_jacobians(model, data, q.data());
  return com_jacobian(model, data);
}

const Eigen::Matrix3Xd& com_jacobian(const Model& model, Data& data) {
  detail::check_data(model, data, "com_jacobian");
  // One backward sweep: joints follow their parents, so a joint's subtree sums (m c, m) are
  // complete once its own body is added, and its columns are written then.
  const std::size_t nj = static_cast<std::size_t>(model.njoints);
  double mass = 0.0;
  for (std::size_t j = 0; j < nj; ++j) {
    data.com_subtree[j].setZero();
    if (j > 0) mass += model.inertias[j].mass();
  }
  // Column of joint k: (m_sub J_lin - (m c)_sub x J_ang) / M.
  const double inv_mass = 1.0 / mass;
  const double* J = data.J.data();
  for (std::size_t j = nj - 1; j >= 1; --j) {
    const Inertia& Y = model.inertias[j];
    Vector4d& sub = data.com_subtree[j];
    sub.head<3>() += Y.mass() * data.oMi[j].act(Y.lever());
    sub(3) += Y.mass();
    const JointModel& joint = model.joints[j];
    const double m = sub(3) * inv_mass;
    const Vector3d mc = sub.head<3>() * inv_mass;
    for (int c = joint.idx_v; c < joint.idx_v + joint.nv; ++c) {
      const Eigen::Map<const Vector3d> lin(J + 6 * c);
      const Eigen::Map<const Vector3d> ang(J + 6 * c + 3);
      data.Jcom.col(c) = m * lin - mc.cross(ang);
    }
    data.com_subtree[model.parents[j]] += sub;
  }
  data.mass = data.com_subtree[0](3);
  data.com = data.com_subtree[0].head<3>() / data.mass;
  return data.Jcom;
}

}  // namespace soravel::rigid_body
