#include "soravel/rigid_body/dynamics.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "rigid_body/jacobian_detail.hpp"
#include "rigid_body/kinematics_detail.hpp"
#include "soravel/rigid_body/kinematics.hpp"

namespace soravel::rigid_body {
namespace {

// Motions [v; w] and forces [f; t] as two 3-vectors: the passes below read and write halves
// only, which keeps the compiler from mixing 3-wide stores with 2-wide loads across the middle
// of a 6-vector (a store-forwarding stall that doubled the cost of these loops).
struct Pair {
  Vector3d lin;
  Vector3d ang;
};

// The helpers below are forced inline: in the passes with branches (the one after a joint
// moved) the compiler otherwise calls them, which cost that pass about a third more.
[[gnu::always_inline]] inline Pair load(const Vector6d& x) {
  return {x.head<3>(), x.tail<3>()};
}
[[gnu::always_inline]] inline void store(const Pair& x, Vector6d& out) {
  out.head<3>() = x.lin;
  out.tail<3>() = x.ang;
}

// Ad(M)^-1 m.
[[gnu::always_inline]] inline Pair motion_to_child(const SE3& M, const Pair& m) {
  const Matrix3d& R = M.rotation();
  return {R.transpose() * (m.lin - M.translation().cross(m.ang)), R.transpose() * m.ang};
}

// Ad(M)^-T f.
[[gnu::always_inline]] inline Pair force_to_parent(const SE3& M, const Pair& f) {
  const Vector3d force = M.rotation() * f.lin;
  return {force, M.rotation() * f.ang + M.translation().cross(force)};
}

// m1 x m2 (motions) and m x* f.
[[gnu::always_inline]] inline Pair cross_motion(const Pair& m1, const Pair& m2) {
  return {m1.ang.cross(m2.lin) + m1.lin.cross(m2.ang), m1.ang.cross(m2.ang)};
}
[[gnu::always_inline]] inline Pair cross_force(const Pair& m, const Pair& f) {
  return {m.ang.cross(f.lin), m.ang.cross(f.ang) + m.lin.cross(f.lin)};
}

// Y m, the momentum of the motion m.
[[gnu::always_inline]] inline Pair momentum(const Inertia& Y, const Pair& m) {
  const Vector3d& c = Y.lever();
  const Vector3d lin = Y.mass() * (m.lin - c.cross(m.ang));
  return {lin, c.cross(lin) + Y.inertia() * m.ang};
}

using CompositeInertia = Data::CompositeInertia;

// Y m in the composite form: (m v - h x w, h x v + I w).
[[gnu::always_inline]] inline Pair momentum(const CompositeInertia& Y, const Pair& m) {
  return {Y.mass * m.lin - Y.first_moment.cross(m.ang),
          Y.first_moment.cross(m.lin) + Y.rotational * m.ang};
}

// The body inertia Y of a joint placed at M, in world axes about the world origin: mass m,
// first moment h = m c (c the world CoM), rotational R Ic R^T + m (|c|^2 I - c c^T).
inline void world_composite(const Inertia& Y, const SE3& M, CompositeInertia& out) {
  const double m = Y.mass();
  const Vector3d c = M.act(Y.lever());
  const Vector3d h = m * c;
  Matrix3d RI;
  RI.noalias() = M.rotation() * Y.inertia();
  out.rotational.noalias() = RI * M.rotation().transpose();
  out.rotational.noalias() -= h * c.transpose();
  out.rotational.diagonal().array() += h.dot(c);
  out.mass = m;
  out.first_moment = h;
}

// A 6-row column [lin; ang] stored contiguously.
[[gnu::always_inline]] inline Pair load_column(const double* x) {
  return {Eigen::Map<const Vector3d>(x), Eigen::Map<const Vector3d>(x + 3)};
}

// Motion . force.
[[gnu::always_inline]] inline double dot(const Pair& m, const Pair& f) {
  return m.lin.dot(f.lin) + m.ang.dot(f.ang);
}

[[gnu::always_inline]] inline void add(Pair& x, const Pair& y) {
  x.lin += y.lin;
  x.ang += y.ang;
}

// S x for the joint's slice x of a velocity-sized vector.
[[gnu::always_inline]] inline Pair joint_motion(const JointModel& joint, const double* x) {
  switch (joint.kind) {
    case JointKind::FreeFlyer:
      return {Vector3d(x[0], x[1], x[2]), Vector3d(x[3], x[4], x[5])};
    case JointKind::Planar:
      return {Vector3d(x[0], x[1], 0.0), Vector3d(0.0, 0.0, x[2])};
    case JointKind::PX:
    case JointKind::PY:
    case JointKind::PZ:
    case JointKind::PrismaticUnaligned:
      return {x[0] * joint.axis, Vector3d::Zero()};
    default:
      return {Vector3d::Zero(), x[0] * joint.axis};
  }
}

// S^T f, the joint's generalized forces of the spatial force f.
[[gnu::always_inline]] inline void project_force(const JointModel& joint, const Pair& f,
                                                 double* out) {
  switch (joint.kind) {
    case JointKind::RX:
    case JointKind::RY:
    case JointKind::RZ:
      out[0] = f.ang(static_cast<int>(joint.kind));
      return;
    case JointKind::RUBX:
    case JointKind::RUBY:
    case JointKind::RUBZ:
      out[0] = f.ang(static_cast<int>(joint.kind) - 14);
      return;
    case JointKind::PX:
    case JointKind::PY:
    case JointKind::PZ:
      out[0] = f.lin(static_cast<int>(joint.kind) - 9);
      return;
    case JointKind::PrismaticUnaligned:
      out[0] = joint.axis.dot(f.lin);
      return;
    case JointKind::RevoluteUnaligned:
    case JointKind::RevoluteUnboundedUnaligned:
      out[0] = joint.axis.dot(f.ang);
      return;
    case JointKind::FreeFlyer:
      for (int i = 0; i < 3; ++i) {
        out[i] = f.lin(i);
        out[3 + i] = f.ang(i);
      }
      return;
    case JointKind::Planar:
      out[0] = f.lin(0);
      out[1] = f.lin(1);
      out[2] = f.ang(2);
      return;
  }
}

void check_vector(const char* what, const char* name, Eigen::Index size, int expected) {
  if (size != expected) {
    throw std::invalid_argument(std::string(what) + ": " + name + " has size " +
                                std::to_string(size) + ", expected " + std::to_string(expected));
  }
}

void check_data(const char* what, const Model& model, const Data& data) {
  const std::size_t nj = static_cast<std::size_t>(model.njoints);
  if (data.liMi.size() != nj || data.oMi.size() != nj || data.v.size() != nj ||
      data.a_gf.size() != nj || data.f.size() != nj || data.Ycrb.size() != nj ||
      data.oMf.size() != static_cast<std::size_t>(model.nframes) || data.tau.size() != model.nv ||
      data.g.size() != model.nv || data.Cv.size() != model.nv || data.M.rows() != model.nv ||
      data.M.cols() != model.nv || data.J.rows() != 6 || data.J.cols() != model.nv) {
    throw std::invalid_argument(std::string(what) + ": the Data was not made for this model");
  }
}

// Joint j's step of the forward pass below from its parent's motions vp and ap: its velocity,
// acceleration and own force into data.
// Inlined into each pass: called, it cost the whole-model passes a tenth more.
[[gnu::always_inline]] inline void forward_joint(const Model& model, Data& data, std::size_t j,
                                                const Vector6d& vp, const Vector6d& ap,
                                                const double* v, const double* a) {
  const JointModel& joint = model.joints[j];
  const JointIndex parent = model.parents[j];
  const SE3& liMi = data.liMi[j];
  Pair aj = motion_to_child(liMi, load(ap));
  Pair vj{Vector3d::Zero(), Vector3d::Zero()};
  if (v != nullptr) {
    const Pair sqd = joint_motion(joint, v + joint.idx_v);
    vj = sqd;
    if (parent != 0) add(vj, motion_to_child(liMi, load(vp)));
    add(aj, cross_motion(vj, sqd));
  }
  if (a != nullptr) add(aj, joint_motion(joint, a + joint.idx_v));
  const Inertia& Y = model.inertias[j];
  Pair fj = momentum(Y, aj);
  if (v != nullptr) add(fj, cross_force(vj, momentum(Y, vj)));
  store(vj, data.v[j]);
  store(aj, data.a_gf[j]);
  store(fj, data.f[j]);
}

// Newton-Euler passes on the placements of forward_kinematics(q). v or a null: zero. a0: the
// acceleration of the universe (-gravity, or zero to leave gravity out).
void newton_euler(const Model& model, Data& data, const double* v, const double* a,
                  const Vector6d& a0, VectorXd& out) {
  const std::size_t nj = static_cast<std::size_t>(model.njoints);
  data.v[0].setZero();
  data.a_gf[0] = a0;
  for (std::size_t j = 1; j < nj; ++j) {
    const JointIndex parent = model.parents[j];
    forward_joint(model, data, j, data.v[parent], data.a_gf[parent], v, a);
  }
  data.f[0].setZero();
  for (std::size_t j = nj - 1; j >= 1; --j) {
    const JointModel& joint = model.joints[j];
    const Pair fj = load(data.f[j]);
    project_force(joint, fj, out.data() + joint.idx_v);
    Pair fp = load(data.f[model.parents[j]]);
    add(fp, force_to_parent(data.liMi[j], fj));
    store(fp, data.f[model.parents[j]]);
  }
}

}  // namespace

const VectorXd& rnea(const Model& model, Data& data, const Eigen::Ref<const VectorXd>& q,
                     const Eigen::Ref<const VectorXd>& v, const Eigen::Ref<const VectorXd>& a) {
  check_vector("rnea", "q", q.size(), model.nq);
  check_vector("rnea", "v", v.size(), model.nv);
  check_vector("rnea", "a", a.size(), model.nv);
  check_data("rnea", model, data);
  forward_kinematics(model, data, q);
  newton_euler(model, data, v.data(), a.data(), -model.gravity, data.tau);
  return data.tau;
}

const VectorXd& generalized_gravity(const Model& model, Data& data,
                                    const Eigen::Ref<const VectorXd>& q) {
  check_vector("generalized_gravity", "q", q.size(), model.nq);
  check_data("generalized_gravity", model, data);
  forward_kinematics(model, data, q);
  newton_euler(model, data, nullptr, nullptr, -model.gravity, data.g);
  return data.g;
}

const VectorXd& detail::rnea_on_placements(const Model& model, Data& data, const double* v,
                                           const double* a) {
  newton_euler(model, data, v, a, -model.gravity, data.tau);
  return data.tau;
}

const VectorXd& detail::gravity_on_placements(const Model& model, Data& data) {
  newton_euler(model, data, nullptr, nullptr, -model.gravity, data.g);
  return data.g;
}

const VectorXd& detail::coriolis_on_placements(const Model& model, Data& data, const double* v) {
  newton_euler(model, data, v, nullptr, Vector6d::Zero(), data.Cv);
  return data.Cv;
}

namespace {

// The subtree and child indices of the passes after a move, taken again where the tree
// changed. Joints come after their parents: a subtree's joints all come before the next joint
// that is not in it, and the passes after a move stop at its last one.
void index_subtrees(const Model& model, detail::NewtonEulerRecord& record) {
  const std::size_t nj = static_cast<std::size_t>(model.njoints);
  if (record.indexed_parents.size() == nj && model.parents.size() == nj &&
      record.last.size() == nj && record.child_start.size() == nj + 1 &&
      record.child_slot.size() == nj && record.moved.size() == nj &&
      std::equal(model.parents.begin(), model.parents.end(), record.indexed_parents.begin())) {
    return;
  }
  record.last.resize(nj);
  for (std::size_t j = 0; j < nj; ++j) record.last[j] = j;
  for (std::size_t j = nj - 1; j >= 1; --j) {
    JointIndex& last = record.last[model.parents[j]];
    if (record.last[j] > last) last = record.last[j];
  }
  // Each joint's children from the last one down, those of joint p at [child_start[p],
  // child_start[p + 1]): counted, their starts summed, filled, and the starts shifted back.
  std::vector<std::size_t>& start = record.child_start;
  start.assign(nj + 1, 0);
  for (std::size_t j = 1; j < nj; ++j) ++start[model.parents[j] + 1];
  for (std::size_t p = 0; p < nj; ++p) start[p + 1] += start[p];
  record.children.resize(nj > 0 ? nj - 1 : 0);
  record.child_slot.assign(nj, 0);
  for (std::size_t j = nj - 1; j >= 1; --j) {
    record.child_slot[j] = start[model.parents[j]]++;
    record.children[record.child_slot[j]] = j;
  }
  for (std::size_t p = nj; p >= 1; --p) start[p] = start[p - 1];
  start[0] = 0;
  // In depth-first order (each joint's parent carries the joint before it, or is it) every
  // subtree is the run from its joint to its last one.
  record.depth_first = true;
  for (std::size_t j = 2; j < nj && record.depth_first; ++j) {
    JointIndex a = j - 1;
    while (a != model.parents[j] && a != 0) a = model.parents[a];
    record.depth_first = a == model.parents[j];
  }
  record.moved.assign(nj, 0);
  record.indexed_parents = model.parents;
}

}  // namespace

const VectorXd& detail::newton_euler_recorded(const Model& model, Data& data, const double* v,
                                              NewtonEulerRecord& record) {
  const std::size_t nj = static_cast<std::size_t>(model.njoints);
  record.out.resize(model.nv);
  const Vector6d a0 = v == nullptr ? Vector6d(-model.gravity) : Vector6d::Zero();
  data.v[0].setZero();
  data.a_gf[0] = a0;
  for (std::size_t j = 1; j < nj; ++j) {
    const JointIndex parent = model.parents[j];
    forward_joint(model, data, j, data.v[parent], data.a_gf[parent], v, nullptr);
  }
  record.v = data.v;
  record.a = data.a_gf;
  record.to_parent.resize(nj);
  record.before.resize(nj);
  data.f[0].setZero();
  for (std::size_t j = nj - 1; j >= 1; --j) {
    const JointModel& joint = model.joints[j];
    const Pair fj = load(data.f[j]);
    project_force(joint, fj, record.out.data() + joint.idx_v);
    Pair fp = load(data.f[model.parents[j]]);
    store(fp, record.before[j]);
    const Pair up = force_to_parent(data.liMi[j], fj);
    store(up, record.to_parent[j]);
    add(fp, up);
    store(fp, data.f[model.parents[j]]);
  }
  index_subtrees(model, record);
  return record.out;
}

void detail::newton_euler_after_joint(const Model& model, Data& data, const double* v,
                                      NewtonEulerRecord& record, JointIndex moved,
                                      VectorXd& out, const std::vector<char>* read) {
  const std::size_t nj = static_cast<std::size_t>(model.njoints);
  out = record.out;
  if (moved < 1 || moved >= nj) return;
  if (read != nullptr && read->size() != nj) read = nullptr;
  const auto wanted = [read](std::size_t j) { return read == nullptr || (*read)[j] != 0; };
  // The ancestors are redone up to the flagged one nearest the root: the walk stops at its
  // parent (at the root where every joint is wanted).
  JointIndex stop = 0;
  if (read != nullptr) {
    stop = model.parents[moved];
    for (JointIndex p = model.parents[moved]; p != 0; p = model.parents[p]) {
      if ((*read)[p]) stop = model.parents[p];
    }
  }
  // Indexed by the recorded pass; a record of another tree is indexed here.
  if (record.last.size() != nj || record.child_start.size() != nj + 1 ||
      record.child_slot.size() != nj || record.moved.size() != nj) {
    index_subtrees(model, record);
  }
  const std::size_t end = record.last[moved] + 1;
  if (record.depth_first) {
    // The joints it carries are those from it to the last of its subtree, each after its parent.
    forward_joint(model, data, moved, record.v[model.parents[moved]],
                  record.a[model.parents[moved]], v, nullptr);
    for (std::size_t j = moved + 1; j < end; ++j) {
      const JointIndex parent = model.parents[j];
      forward_joint(model, data, j, data.v[parent], data.a_gf[parent], v, nullptr);
    }
    // The backward pass: every sum takes its terms in the whole pass's order (a joint's
    // children from the last one down, each complete when it is added).
    for (std::size_t j = end; j-- > moved;) {
      const Pair fj = load(data.f[j]);
      if (wanted(j)) project_force(model.joints[j], fj, out.data() + model.joints[j].idx_v);
      if (j == moved) continue;
      const JointIndex parent = model.parents[j];
      Pair fp = load(data.f[parent]);
      add(fp, force_to_parent(data.liMi[j], fj));
      store(fp, data.f[parent]);
    }
  } else {
    // The joints it carries lie between it and the last of its subtree (none after); the
    // flags are all clear between passes.
    std::vector<char>& carried = record.moved;
    carried[moved] = 1;
    for (std::size_t j = moved + 1; j < end; ++j) carried[j] = carried[model.parents[j]];
    for (std::size_t j = moved; j < end; ++j) {
      if (!carried[j]) continue;
      const JointIndex parent = model.parents[j];
      const bool fresh = carried[parent] != 0;
      forward_joint(model, data, j, fresh ? data.v[parent] : record.v[parent],
                    fresh ? data.a_gf[parent] : record.a[parent], v, nullptr);
    }
    // Within the subtree, the children of a carried joint are carried and come after it.
    for (std::size_t j = end; j-- > moved;) {
      if (!carried[j]) continue;
      const Pair fj = load(data.f[j]);
      if (wanted(j)) project_force(model.joints[j], fj, out.data() + model.joints[j].idx_v);
      const JointIndex parent = model.parents[j];
      if (!carried[parent]) continue;
      Pair fp = load(data.f[parent]);
      add(fp, force_to_parent(data.liMi[j], fj));
      store(fp, data.f[parent]);
    }
    for (std::size_t j = moved; j < end; ++j) carried[j] = 0;
  }
  // Its ancestors, nearest first: of each one's children only the one on the way to the moved
  // joint changed. Its sum starts from the recorded one just before that child's term, and the
  // children after it bring their recorded terms as their parent's frame sees them.
  JointIndex changed = moved;
  for (JointIndex p = model.parents[moved]; p != stop; changed = p, p = model.parents[p]) {
    Pair fp = load(record.before[changed]);
    add(fp, force_to_parent(data.liMi[changed], load(data.f[changed])));
    for (std::size_t k = record.child_slot[changed] + 1; k < record.child_start[p + 1]; ++k) {
      add(fp, load(record.to_parent[record.children[k]]));
    }
    store(fp, data.f[p]);
    if (wanted(p)) project_force(model.joints[p], fp, out.data() + model.joints[p].idx_v);
  }
}

const VectorXd& coriolis_times_velocity(const Model& model, Data& data,
                                        const Eigen::Ref<const VectorXd>& q,
                                        const Eigen::Ref<const VectorXd>& v) {
  check_vector("coriolis_times_velocity", "q", q.size(), model.nq);
  check_vector("coriolis_times_velocity", "v", v.size(), model.nv);
  check_data("coriolis_times_velocity", model, data);
  forward_kinematics(model, data, q);
  // Gravity enters rnea only through a_0, so leaving it out gives rnea(q, v, 0) - g(q).
  return detail::coriolis_on_placements(model, data, v.data());
}

namespace {

// crba's sums on the oMi and Data::J as they stand.
const MatrixXd& crba_on_columns(const Model& model, Data& data) {
  const std::size_t nj = static_cast<std::size_t>(model.njoints);
  // Everything in world axes about the world origin: a column's momentum is then read by every
  // ancestor's world column as it stands, with no force carried joint by joint up the chain.
  for (std::size_t j = 1; j < nj; ++j) world_composite(model.inertias[j], data.oMi[j], data.Ycrb[j]);
  MatrixXd& M = data.M;
  M.setZero();
  const double* J = data.J.data();
  // Children come after their parents, so Ycrb[j] is complete when j is reached. Each entry is
  // written to both triangles, so M is exactly symmetric.
  for (std::size_t j = nj - 1; j >= 1; --j) {
    const JointModel& joint = model.joints[j];
    const CompositeInertia& Y = data.Ycrb[j];
    for (int k = 0; k < joint.nv; ++k) {
      const Eigen::Index col = joint.idx_v + k;
      const Pair S = load_column(J + 6 * col);
      const Pair F = momentum(Y, S);
      for (int r = 0; r <= k; ++r) {
        M(joint.idx_v + r, col) = M(col, joint.idx_v + r) = dot(load_column(J + 6 * (joint.idx_v + r)), F);
      }
      for (JointIndex i = model.parents[j]; i != 0; i = model.parents[i]) {
        const JointModel& ancestor = model.joints[i];
        for (int r = 0; r < ancestor.nv; ++r) {
          const Eigen::Index row = ancestor.idx_v + r;
          M(row, col) = M(col, row) = dot(load_column(J + 6 * row), F);
        }
      }
    }
    const JointIndex parent = model.parents[j];
    if (parent != 0) {
      CompositeInertia& P = data.Ycrb[parent];
      P.mass += Y.mass;
      P.first_moment += Y.first_moment;
      P.rotational += Y.rotational;
    }
  }
  return M;
}

}  // namespace

const MatrixXd& crba(const Model& model, Data& data, const Eigen::Ref<const VectorXd>& q) {
  check_vector("crba", "q", q.size(), model.nq);
  check_data("crba", model, data);
  detail::forward_kinematics_with_jacobians(model, data, q.data());
  return crba_on_columns(model, data);
}

const MatrixXd& detail::crba_on_placements(const Model& model, Data& data) {
  rigid_body::check_data("crba", model, data);
  // The columns forward_kinematics_with_jacobians writes, from the same oMi.
  double* J = data.J.data();
  const std::size_t nj = static_cast<std::size_t>(model.njoints);
  for (std::size_t j = 1; j < nj; ++j) {
    const JointModel& joint = model.joints[j];
    joint_world_columns(joint, data.oMi[j], J + 6 * joint.idx_v);
  }
  return crba_on_columns(model, data);
}

void set_gravity(Model& model, const Vector3d& linear) { model.gravity.head<3>() = linear; }

}  // namespace soravel::rigid_body
