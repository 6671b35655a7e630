#include "acceleration/effort_constraints.hpp"

#include "acceleration/joint_queries.hpp"
#include "detail/constraints/affine_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <vector>

#include "acceleration/solver_options.hpp"
#include "rigid_body/kinematics_detail.hpp"
#include "soravel/model.hpp"
#include "soravel/rigid_body/dynamics.hpp"
#include "soravel/rigid_body/kinematics.hpp"

namespace soravel::detail {
namespace {

// A sum with an infinite or NaN term is not finite: only a sum that overflows needs the
// entries' own check.
bool all_finite(const Eigen::MatrixXd& m) { return std::isfinite(m.sum()) || m.allFinite(); }

bool same_bits(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

// Element by element as stored (types of doubles and indices alone, no padding).
template <typename T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(T) * a.size()) == 0;
}

bool same_joints(const std::vector<rigid_body::JointModel>& a,
                 const std::vector<rigid_body::JointModel>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t j = 0; j < a.size(); ++j) {
    if (a[j].kind != b[j].kind || a[j].idx_q != b[j].idx_q || a[j].idx_v != b[j].idx_v ||
        a[j].nq != b[j].nq || a[j].nv != b[j].nv ||
        std::memcmp(a[j].axis.data(), b[j].axis.data(), sizeof(double) * 3) != 0) {
      return false;
    }
  }
  return true;
}

// prepared.gravity_bound, taken again only where what it is taken from changed.
void gravity_bound_over_poses(const RobotModel& model, PreparedEffortConstraints& prepared) {
  const rigid_body::Model& m = model.model;
  PreparedEffortConstraints::GravityBoundSource& source = prepared.gravity_bound_source;
  if (source.nv == model.nv() && source.njoints == m.njoints &&
      prepared.gravity_bound.size() == model.nv() && same_joints(source.joints, m.joints) &&
      same_bytes(source.parents, m.parents) && same_bytes(source.placements, m.joint_placements) &&
      same_bytes(source.inertias, m.inertias) &&
      std::memcmp(source.gravity.data(), m.gravity.data(), sizeof(double) * 6) == 0) {
    return;
  }
  gravity_torque_bound(model, prepared.gravity_bound, prepared.gravity_bound_scratch);
  source.nv = model.nv();
  source.njoints = m.njoints;
  source.joints = m.joints;
  source.parents = m.parents;
  source.placements = m.joint_placements;
  source.inertias = m.inertias;
  source.gravity = m.gravity;
}

// A preparation that failed: its status and message, and no rows.
void fail_preparation(PreparedEffortConstraints& out, SolverStatus status, std::string message) {
  out.status = static_cast<int>(status);
  out.message = std::move(message);
  out.mass_matrix.resize(0, 0);
  out.row_norms.resize(0);
  out.bias.resize(0);
  out.limits.resize(0);
}

// out.limits: the caller's limits (or the model's) less the margin; false (out failed) where
// they are not finite positive limits of the model's size.
bool take_torque_limits(PreparedEffortConstraints& out, const RobotModel& model,
                        const EffortConstraintOptions& options) {
  const double m = options.margin_fraction;
  if (!std::isfinite(m)) {
    fail_preparation(out, SolverStatus::NON_FINITE_INPUT, "effort margin fraction must be finite");
    return false;
  }
  if (m < 0.0 || m >= 1.0) {
    fail_preparation(out, SolverStatus::INVALID_INPUT, "effort margin fraction must be in [0, 1)");
    return false;
  }
  const Eigen::Index nv = model.nv();
  const Eigen::VectorXd& limits = options.limits_override ? *options.limits_override
                                                          : model.model.effort_limit;
  if (options.limits_override) {
    if (limits.size() != nv) {
      fail_preparation(out, SolverStatus::SHAPE_MISMATCH,
                       "effort limits override must have size nv");
      return false;
    }
    if (!limits.allFinite()) {
      fail_preparation(out, SolverStatus::NON_FINITE_INPUT,
                       "effort limits override must be finite");
      return false;
    }
  } else {
    if (limits.size() != nv) {
      fail_preparation(out, SolverStatus::SHAPE_MISMATCH, "model effort limits must have size nv");
      return false;
    }
    if (!limits.allFinite()) {
      fail_preparation(out, SolverStatus::INVALID_INPUT,
                       "model effort limits must be finite and positive");
      return false;
    }
  }
  if ((limits.array() <= 0.0).any()) {
    fail_preparation(out, SolverStatus::INVALID_INPUT, "effort limits must be strictly positive");
    return false;
  }
  Eigen::VectorXd& torque_limits = out.limits;
  torque_limits = (1.0 - m) * limits;
  if (!torque_limits.allFinite() || !(torque_limits.array() > 0.0).all()) {
    fail_preparation(out, SolverStatus::INVALID_INPUT,
                     "effort margin must leave finite positive limits");
    return false;
  }
  return true;
}

// crba(q) in data; where the model's own kinematics stand at q (placed by the same forward
// kinematics), on their placements, bit for bit the same.
const Eigen::MatrixXd& workspace_mass_matrix(const RobotModel& model, const Eigen::VectorXd& q,
                                             rigid_body::Data& data) {
  const rigid_body::Data& placed = model.data;
  if (model.kinematics_updated && same_bits(model.get_current_configuration(), q) &&
      placed.liMi.size() == data.liMi.size() && placed.oMi.size() == data.oMi.size()) {
    data.liMi = placed.liMi;
    data.oMi = placed.oMi;
    return rigid_body::detail::crba_on_placements(model.model, data);
  }
  return rigid_body::crba(model.model, data, q);
}

// out.mass_matrix (M, symmetrised) and out.bias (rnea(q, dq, 0)), in data when given; false (out
// failed) where the dynamics throw.
bool take_effort_dynamics(PreparedEffortConstraints& out, const RobotModel& model,
                          const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                          rigid_body::Data* data) {
  const Eigen::Index nv = model.nv();
  Eigen::MatrixXd& mass = out.mass_matrix;
  Eigen::VectorXd& bias = out.bias;
  try {
    // With a workspace, the model's crba and rnea run in it, so that nothing is allocated.
    Eigen::MatrixXd own_mass;
    if (data != nullptr && (q.size() != model.model.nq || dq.size() != nv)) {
      throw std::runtime_error("configuration and velocity must match the model");
    }
    if (data == nullptr) own_mass = model.compute_mass_matrix(q);
    const Eigen::MatrixXd& M = data == nullptr ? own_mass : workspace_mass_matrix(model, q, *data);
    if (data != nullptr && mass.rows() == nv && mass.cols() == nv) {
      // crba writes each entry to both triangles, so M is its own symmetric part bit for bit:
      // it is taken as it stands, its storage traded for the last one's.
      mass.swap(data->M);
    } else if (data != nullptr) {
      mass = M;
    } else {
      mass.resize(M.rows(), M.cols());
      if (M.rows() == M.cols()) {
        for (Eigen::Index j = 0; j < M.cols(); ++j) {
          for (Eigen::Index i = 0; i < M.rows(); ++i) mass(i, j) = 0.5 * (M(i, j) + M(j, i));
        }
      } else {
        mass = M;
      }
    }
    out.zero_acceleration.setZero(nv);
    if (data != nullptr) {
      // On the placements crba left at q.
      bias = rigid_body::detail::rnea_on_placements(model.model, *data, dq.data(),
                                                    out.zero_acceleration.data());
    } else {
      bias = model.rnea(q, dq, out.zero_acceleration);
    }
  } catch (const std::exception& e) {
    fail_preparation(out, SolverStatus::NUMERICAL_ERROR,
                     std::string("effort dynamics evaluation failed: ") + e.what());
    return false;
  }
  return true;
}

}  // namespace

PreparedEffortConstraints prepare_effort_constraints(const RobotModel& model,
                                                     const Eigen::VectorXd& q,
                                                     const Eigen::VectorXd& dq,
                                                     const EffortConstraintOptions& options) {
  PreparedEffortConstraints out;
  prepare_effort_constraints(out, model, q, dq, options, nullptr);
  return out;
}

void prepare_effort_constraints(PreparedEffortConstraints& out, const RobotModel& model,
                                const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                                const EffortConstraintOptions& options, rigid_body::Data* data) {
  out.status = 0;
  out.message.clear();
  out.holding_scratch.placed = false;
  out.terms_kept = false;
  if (!take_torque_limits(out, model, options)) return;
  if (!take_effort_dynamics(out, model, q, dq, data)) return;
  const Eigen::Index nv = model.nv();
  const Eigen::VectorXd& torque_limits = out.limits;
  const Eigen::MatrixXd& mass = out.mass_matrix;
  const Eigen::VectorXd& bias = out.bias;
  if (mass.rows() != nv || mass.cols() != nv || bias.size() != nv) {
    return fail_preparation(out, SolverStatus::SHAPE_MISMATCH,
                            "effort dynamics returned inconsistent dimensions");
  }
  if (!all_finite(mass) || !bias.allFinite()) {
    return fail_preparation(out, SolverStatus::NUMERICAL_ERROR,
                            "effort dynamics returned non-finite values");
  }
  if (!(-torque_limits - bias).allFinite() || !(torque_limits - bias).allFinite()) {
    return fail_preparation(out, SolverStatus::NUMERICAL_ERROR,
                            "shifted effort bounds are not finite");
  }
  out.row_norms.resize(nv);
  for (Eigen::Index i = 0; i < nv; ++i) out.row_norms[i] = mass.row(i).stableNorm();
  if (data != nullptr) {
    out.terms_q = q;
    out.terms_dq = dq;
    out.terms_kept = true;
  }
  // The holding rows at this state start from the placements crba left here.
  PreparedEffortConstraints::HoldingScratch& holding = out.holding_scratch;
  if (data != nullptr && holding.workspace && holding.workspace->liMi.size() == data->liMi.size()) {
    holding.workspace->liMi = data->liMi;
    holding.placed_q = q;
    holding.placed = true;
  }
}

void single_joint_effort_reach(const PreparedEffortConstraints& prepared, Eigen::VectorXd& positive,
                               Eigen::VectorXd& negative) {
  const Eigen::Index n = prepared.limits.size();
  positive.setConstant(n, std::numeric_limits<double>::infinity());
  negative.setConstant(n, std::numeric_limits<double>::infinity());
  // Where holding the state breaks a limit, no joint's braking alone is assured.
  if ((prepared.bias.cwiseAbs().array() > prepared.limits.array()).any()) {
    positive.setZero();
    negative.setZero();
    return;
  }
  // Each column's minima in registers (the results' storage could alias the inputs' for all the
  // compiler knows).
  const double* mass = prepared.mass_matrix.data();
  const double* limit = prepared.limits.data();
  const double* bias = prepared.bias.data();
  for (Eigen::Index i = 0; i < n; ++i) {
    double up = std::numeric_limits<double>::infinity();
    double down = std::numeric_limits<double>::infinity();
    const double* column = mass + i * prepared.mass_matrix.rows();
    for (Eigen::Index j = 0; j < n; ++j) {
      const double m = column[j];
      const double room_up = limit[j] - bias[j];    // torque left upward
      const double room_down = limit[j] + bias[j];  // and downward
      if (m > 0.0) {
        up = std::min(up, room_up / m);
        down = std::min(down, room_down / m);
      } else if (m < 0.0) {
        up = std::min(up, room_down / -m);
        down = std::min(down, room_up / -m);
      }
    }
    positive[i] = up;
    negative[i] = down;
  }
}

namespace {

// After the levers, the last joint of each joint's subtree: joints come after their parents,
// so none it carries comes later (the sums below take the same terms in the same order).
void mark_subtree_ends(const rigid_body::Model& m, Eigen::VectorXd& reach) {
  const Eigen::Index nj = m.njoints;
  reach.resize(2 * nj);
  for (Eigen::Index k = 0; k < nj; ++k) reach[nj + k] = static_cast<double>(k);
  for (Eigen::Index k = nj - 1; k >= 1; --k) {
    double& last = reach[nj + static_cast<Eigen::Index>(m.parents[static_cast<std::size_t>(k)])];
    last = std::max(last, reach[nj + k]);
  }
}

// Whether gravity loads the joint through levers (revolute) or straight (prismatic); false for
// a joint of any other kind, which has no bound.
bool gravity_loaded_kind(const rigid_body::JointModel& joint, bool& revolute) {
  revolute = false;
  switch (joint.kind) {
    case rigid_body::JointKind::RX: case rigid_body::JointKind::RY: case rigid_body::JointKind::RZ:
    case rigid_body::JointKind::RevoluteUnaligned: case rigid_body::JointKind::RUBX:
    case rigid_body::JointKind::RUBY: case rigid_body::JointKind::RUBZ:
    case rigid_body::JointKind::RevoluteUnboundedUnaligned:
      revolute = true;
      return true;
    case rigid_body::JointKind::PX: case rigid_body::JointKind::PY: case rigid_body::JointKind::PZ:
    case rigid_body::JointKind::PrismaticUnaligned:
      return true;
    default:
      return false;
  }
}

// The mass joint j carries, each body's weighted by its lever where j is revolute: one pass
// over j's subtree finds the bodies and their levers (-1 for a body it does not carry).
double carried_mass(const rigid_body::Model& m, rigid_body::JointIndex j, bool revolute,
                    Eigen::VectorXd& reach) {
  const Eigen::Index nj = m.njoints;
  double total = 0.0;
  const rigid_body::JointIndex end =
      static_cast<rigid_body::JointIndex>(reach[nj + static_cast<Eigen::Index>(j)]) + 1;
  for (rigid_body::JointIndex k = j; k < end; ++k) {
    const rigid_body::JointIndex parent = m.parents[k];
    if (k == j) {
      reach[k] = 0.0;
    } else if (parent >= j && reach[parent] >= 0.0) {
      reach[k] = reach[parent] + m.joint_placements[k].translation().norm();
    } else {
      reach[k] = -1.0;
      continue;
    }
    const rigid_body::Inertia& body = m.inertias[k];
    total += body.mass() * (revolute ? reach[k] + body.lever().norm() : 1.0);
  }
  return total;
}

}  // namespace

void gravity_torque_bound(const RobotModel& model, Eigen::VectorXd& bound, Eigen::VectorXd& reach) {
  const rigid_body::Model& m = model.model;
  bound.setConstant(model.nv(), std::numeric_limits<double>::infinity());
  mark_subtree_ends(m, reach);
  const double g = m.gravity.head<3>().norm();
  for (rigid_body::JointIndex j = 1; j < static_cast<rigid_body::JointIndex>(m.njoints); ++j) {
    const rigid_body::JointModel& joint = m.joints[j];
    if (joint.nv != 1) continue;
    bool revolute = false;
    if (!gravity_loaded_kind(joint, revolute)) continue;
    // A joint on the base turns about a fixed axis: only gravity across that axis loads it.
    double across = 1.0;
    if (revolute && m.parents[j] == 0 && g > 0.0) {
      const Eigen::Vector3d axis = (m.joint_placements[j].rotation() * joint.axis).normalized();
      across = axis.cross(m.gravity.head<3>() / g).norm();
    }
    const double total = carried_mass(m, j, revolute, reach);
    bound[joint.idx_v] = g * across * total;
  }
}

Eigen::VectorXd gravity_torque_bound(const RobotModel& model) {
  Eigen::VectorXd bound, reach;
  gravity_torque_bound(model, bound, reach);
  return bound;
}

namespace {

// Swaps the holding rows' storage with the spare storage for k rows.
void swap_holding_storage(PreparedEffortConstraints& prepared, Eigen::Index k) {
  std::vector<PreparedEffortConstraints::HoldingScratch::Rows>& spare =
      prepared.holding_scratch.spare_rows;
  if (static_cast<Eigen::Index>(spare.size()) <= k) spare.resize(static_cast<std::size_t>(k) + 1);
  PreparedEffortConstraints::HoldingScratch::Rows& rows = spare[static_cast<std::size_t>(k)];
  prepared.holding_matrix.swap(rows.matrix);
  prepared.holding_bias.swap(rows.bias);
  prepared.holding_lower.swap(rows.lower);
  prepared.holding_upper.swap(rows.upper);
}

}  // namespace

void set_aside_holding_rows(PreparedEffortConstraints& prepared) {
  const Eigen::Index k = prepared.holding_matrix.rows();
  if (k > 0) swap_holding_storage(prepared, k);
  prepared.holding_matrix.resize(0, 0);
  prepared.holding_bias.resize(0);
  prepared.holding_lower.resize(0);
  prepared.holding_upper.resize(0);
  prepared.holding_joints.clear();
}

namespace {

using HoldingScratch = PreparedEffortConstraints::HoldingScratch;

// Storage for every count of holding rows and for the lists of one per joint, taken once, so
// that a change of count from solve to solve allocates nothing.
void reserve_holding_storage(PreparedEffortConstraints& prepared, Eigen::Index n) {
  HoldingScratch& kept = prepared.holding_scratch;
  if (kept.spare_rows.size() != static_cast<std::size_t>(n) + 1) {
    kept.spare_rows.assign(static_cast<std::size_t>(n) + 1, {});
    for (Eigen::Index k = 1; k <= n; ++k) {
      HoldingScratch::Rows& rows = kept.spare_rows[static_cast<std::size_t>(k)];
      rows.matrix.resize(k, n);
      rows.bias.resize(k);
      rows.lower.resize(k);
      rows.upper.resize(k);
    }
  }
  prepared.holding_joints.reserve(static_cast<std::size_t>(n));
  kept.lower.reserve(static_cast<std::size_t>(n));
  kept.upper.reserve(static_cast<std::size_t>(n));
}

// The model's gravity torques near q: in the kept workspace where the state fits it (direct: q
// and v of one size), through the model otherwise.
struct GravitySampler {
  const RobotModel& model;
  const Eigen::VectorXd& q;
  HoldingScratch& kept;
  Eigen::Index n;
  bool direct;

  void gravity_at(const Eigen::VectorXd& at, Eigen::VectorXd& out) const {
    if (direct) {
      // generalized_gravity(at) on placements alone (the passes read no oMi).
      rigid_body::detail::place_joints(model.model, *kept.workspace, at.data());
      out = rigid_body::detail::gravity_on_placements(model.model, *kept.workspace);
    } else {
      out = model.compute_generalized_gravity(at);
    }
  }
  // q moved by step, into kept.displaced.
  template <typename Step>
  void displace(const Step& step) const {
    if (model.nq() == n) {
      kept.displaced = q + step;
    } else {
      kept.displaced = model.integrate(q, Eigen::VectorXd(step), 1.0);
    }
  }
};

// Each joint of a coordinate (q and v have the same entries here).
void map_joint_coordinates(const rigid_body::Model& m, Eigen::Index n, HoldingScratch& kept) {
  kept.joint_of_q.assign(static_cast<std::size_t>(n), 0);
  kept.joint_of_v.assign(static_cast<std::size_t>(n), 0);
  for (std::size_t j = 1; j < static_cast<std::size_t>(m.njoints); ++j) {
    const rigid_body::JointModel& joint = m.joints[j];
    for (int c = 0; c < joint.nq; ++c) {
      kept.joint_of_q[static_cast<std::size_t>(joint.idx_q + c)] = j;
    }
    for (int c = 0; c < joint.nv; ++c) {
      kept.joint_of_v[static_cast<std::size_t>(joint.idx_v + c)] = j;
    }
  }
}

// A joint's gravity and motion torques move only with the joints it carries and those that
// carry it: the columns of the other joints are zero in every row that may hold (a joint whose
// gravity bound reaches its limit), and are not evaluated.
void mark_needed_joints(const rigid_body::Model& m, const Eigen::VectorXd& most_gravity,
                        const Eigen::VectorXd& limits, HoldingScratch& kept) {
  const std::size_t nj = static_cast<std::size_t>(m.njoints);
  std::vector<char>& needed = kept.needed_joints;
  needed.assign(2 * nj, 0);  // [0, nj): needed; [nj, 2 nj): carried by a holding joint
  kept.holding_candidates.assign(nj, 0);
  for (std::size_t j = 1; j < nj; ++j) {
    const rigid_body::JointModel& joint = m.joints[j];
    bool holds = false;
    for (int c = 0; c < joint.nv; ++c) {
      const Eigen::Index k = joint.idx_v + c;
      holds = holds || !(most_gravity[k] < limits[k]);
    }
    kept.holding_candidates[j] = holds;
    needed[nj + j] = holds || needed[nj + m.parents[j]];
    if (!holds) continue;
    for (rigid_body::JointIndex p = j; p != 0 && !needed[p]; p = m.parents[p]) needed[p] = 1;
  }
  for (std::size_t j = 1; j < nj; ++j) needed[j] = needed[j] || needed[nj + j];
}

// q + h e_i differs from q in entry i alone where no entry is -0 (which + 0 turns into +0) or
// NaN.
bool one_entry_moves(const Eigen::VectorXd& q) {
  if (q.hasNaN()) return false;
  for (Eigen::Index k = 0; k < q.size(); ++k) {
    if (q[k] == 0.0 && std::signbit(q[k])) return false;
  }
  return true;
}

// The gravity torques at q + h e_i into column, where that moves entry i alone: only the joint
// of that coordinate is placed again, and back.
void gravity_with_one_entry_moved(const GravitySampler& s, Eigen::Index i, double h,
                                  Eigen::VectorXd& column) {
  HoldingScratch& kept = s.kept;
  const Eigen::VectorXd& q = s.q;
  Eigen::VectorXd& displaced = kept.displaced;
  rigid_body::Data& data = *kept.workspace;
  const rigid_body::JointIndex joint = kept.joint_of_q[static_cast<std::size_t>(i)];
  displaced[i] = q[i] + h;
  const bool moved = std::memcmp(&displaced[i], &q[i], sizeof(double)) != 0;
  // Its placement at q is put back as it was (what placing it at q again gives).
  rigid_body::SE3& placement = data.liMi[joint];
  const rigid_body::SE3 at_q = placement;
  if (moved) rigid_body::detail::place_joint(s.model.model, data, joint, displaced.data());
  rigid_body::detail::newton_euler_after_joint(s.model.model, data, nullptr, kept.record, joint,
                                               column, &kept.holding_candidates);
  placement = at_q;
  displaced[i] = q[i];
}

// The gravity torques at q displaced by h along coordinate i into column.
void gravity_displaced_along(const GravitySampler& s, Eigen::Index i, double h,
                             Eigen::VectorXd& column) {
  HoldingScratch& kept = s.kept;
  s.displace(h * Eigen::VectorXd::Unit(s.n, i));
  if (s.direct) {
    // Only the joint of coordinate i moves: the others keep their placements and forces at q,
    // and the joint goes back to q after.
    rigid_body::Data& data = *kept.workspace;
    rigid_body::detail::replace_moved_joints(s.model.model, data, kept.displaced.data(),
                                             s.q.data());
    rigid_body::detail::newton_euler_after_joint(
        s.model.model, data, nullptr, kept.record, kept.joint_of_q[static_cast<std::size_t>(i)],
        column, &kept.holding_candidates);
    rigid_body::detail::replace_moved_joints(s.model.model, data, s.q.data(),
                                             kept.displaced.data());
  } else {
    s.gravity_at(kept.displaced, column);
  }
}

// kept.gravity_jacobian by forward differences of the gravity torques (kept.gravity at q).
void take_gravity_jacobian(const GravitySampler& s) {
  HoldingScratch& kept = s.kept;
  Eigen::MatrixXd& G = kept.gravity_jacobian;
  constexpr double h = 1e-6;
  Eigen::VectorXd& column = kept.ahead;
  const bool one_entry = s.direct && one_entry_moves(s.q);
  if (one_entry) kept.displaced = s.q;
  for (Eigen::Index i = 0; i < s.n; ++i) {
    if (s.direct && !kept.needed_joints[kept.joint_of_q[static_cast<std::size_t>(i)]]) {
      G.col(i).setZero();
      continue;
    }
    if (one_entry) {
      gravity_with_one_entry_moved(s, i, h, column);
    } else {
      gravity_displaced_along(s, i, h, column);
    }
    G.col(i) = (column - kept.gravity) / h;
  }
}

// Rate and curvature of the gravity torques along the motion, by central differences, into
// kept.slope and kept.bend.
void take_gravity_along_motion(const GravitySampler& s, const Eigen::VectorXd& dq) {
  HoldingScratch& kept = s.kept;
  const double speed = dq.lpNorm<Eigen::Infinity>();
  if (speed > 0.0) {
    const double e = 1e-4 / speed;
    Eigen::VectorXd& ahead = kept.ahead;
    Eigen::VectorXd& behind = kept.behind;
    s.displace(e * dq);
    s.gravity_at(kept.displaced, ahead);
    s.displace(-e * dq);
    s.gravity_at(kept.displaced, behind);
    kept.slope = (ahead - behind) / (2.0 * e);
    kept.bend = (ahead - 2.0 * kept.gravity + behind) / (e * e);
  } else {
    kept.slope.setZero(s.n);
    kept.bend.setZero(s.n);
  }
}

// The motion's torque C(q, v) v at the step's end, at q + dt dq and v = dq + dt qdd, first order
// in qdd, by forward differences along each joint's speed (it is quadratic in v: their error is
// the step times C(q, e_i) e_i), into kept.motion and kept.motion_jacobian. Direct states only.
void take_motion_torque_at_step_end(const GravitySampler& s, const Eigen::VectorXd& dq,
                                    double dt) {
  HoldingScratch& kept = s.kept;
  const rigid_body::Model& m = s.model.model;
  Eigen::VectorXd& column = kept.ahead;
  s.displace(dt * dq);
  // coriolis_times_velocity(q + dt dq, dq), its pass kept for the columns.
  rigid_body::detail::place_joints(m, *kept.workspace, kept.displaced.data());
  kept.motion = rigid_body::detail::newton_euler_recorded(m, *kept.workspace, dq.data(),
                                                          kept.record);
  Eigen::VectorXd& v = kept.speed;
  constexpr double step = 1e-6;
  v = dq;
  for (Eigen::Index i = 0; i < s.n; ++i) {
    if (!kept.needed_joints[kept.joint_of_v[static_cast<std::size_t>(i)]]) {
      kept.motion_jacobian.col(i).setZero();
      continue;
    }
    v[i] += step;
    // Still placed at q + dt dq; only the joint of speed i and those it carries move.
    rigid_body::detail::newton_euler_after_joint(m, *kept.workspace, v.data(), kept.record,
                                                 kept.joint_of_v[static_cast<std::size_t>(i)],
                                                 column, &kept.holding_candidates);
    kept.motion_jacobian.col(i) = (column - kept.motion) / step;
    v[i] = dq[i];
  }
}

// Into kept: the gravity torques at q, their Jacobian, their rate and curvature along the motion
// and, while a direct state moves, the motion's torque at the step's end. False where a pass
// throws.
bool sample_holding_torques(const RobotModel& model, const Eigen::VectorXd& q,
                            const Eigen::VectorXd& dq, double dt, bool moving, bool direct,
                            bool placed_at_q, PreparedEffortConstraints& prepared) {
  HoldingScratch& kept = prepared.holding_scratch;
  const Eigen::Index n = model.nv();
  kept.gravity_jacobian.resize(n, n);
  // Sized at rest too, so that the first moving step allocates nothing; read only when moving.
  kept.behind.resize(n);
  kept.speed.resize(n);
  kept.motion.resize(n);
  kept.motion_jacobian.resize(n, n);
  try {
    if (direct && !kept.workspace) {
      kept.workspace.emplace(model.model);
      kept.placed_q.resize(model.nq());  // sized here, so that the copy of q allocates nothing
    }
    const GravitySampler sampler{model, q, kept, n, direct};
    if (direct) {
      map_joint_coordinates(model.model, n, kept);
      mark_needed_joints(model.model, prepared.gravity_bound, prepared.limits, kept);
      // As gravity_at(q), with the pass kept for the columns (on the effort rows' placements
      // where they are at q).
      if (!placed_at_q) rigid_body::detail::place_joints(model.model, *kept.workspace, q.data());
      kept.gravity =
          rigid_body::detail::newton_euler_recorded(model.model, *kept.workspace, nullptr,
                                                    kept.record);
    } else {
      sampler.gravity_at(q, kept.gravity);
    }
    take_gravity_jacobian(sampler);
    take_gravity_along_motion(sampler, dq);
    if (moving && direct) take_motion_torque_at_step_end(sampler, dq, dt);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// What every joint's holding row is built from at one state (the passes above filled kept).
struct HoldingRowInputs {
  const RobotModel& model;
  const Eigen::VectorXd& q;
  const Eigen::VectorXd& dq;
  const Eigen::VectorXd& acceleration_limits;
  const Eigen::VectorXd& box_lower;
  const Eigen::VectorXd& box_upper;
  const PreparedEffortConstraints& prepared;
  HoldingScratch& kept;
  Eigen::Index n;
  double dt;
  bool position_limits, moving, direct;
  // Each row holds the whole torque at zero acceleration at the step's end (see below).
  bool whole;
  // The most the step can close on a limit at.
  double fastest;
};

// Deceleration of g_j the acceleration along d (-+G_j) gives within the torque and acceleration
// limits, the other joints' torques included.
double reach_along(const HoldingRowInputs& in, const Eigen::VectorXd& d) {
  const PreparedEffortConstraints& prepared = in.prepared;
  Eigen::VectorXd& md = in.kept.mass_direction;
  md.noalias() = prepared.mass_matrix * d;
  double alpha = std::numeric_limits<double>::infinity();
  for (Eigen::Index k = 0; k < in.n; ++k) {
    if (md[k] > 0.0) alpha = std::min(alpha, (prepared.limits[k] - prepared.bias[k]) / md[k]);
    if (md[k] < 0.0) alpha = std::min(alpha, (prepared.limits[k] + prepared.bias[k]) / -md[k]);
    if (d[k] != 0.0) alpha = std::min(alpha, in.acceleration_limits[k] / std::abs(d[k]));
  }
  return std::isfinite(alpha) ? std::max(alpha, 0.0) : 0.0;
}

// Joint j's torque as its holding row sees it.
struct HeldTorque {
  double norm = 0.0;   // of the joint's row
  double full = 0.0;   // the prepared limit
  double limit = 0.0;  // that limit less the motion's share
  double s = 0.0;      // the torque the row holds, at the step's end
  double rate = 0.0;   // the gravity torque's rate along the motion
  // Torque kept free for braking toward a position limit, on each side.
  double reserve_up = 0.0, reserve_down = 0.0;
  // What the joint box reaches of g_j'' (the rows leave out a side that cannot bind).
  double least = 0.0, most = 0.0;
};

void box_reach(const HoldingRowInputs& in, Eigen::Index j, HeldTorque& t) {
  const Eigen::MatrixXd& R = in.kept.rows;
  const Eigen::VectorXd& bend = in.kept.bend;
  t.most = bend[j];
  t.least = bend[j];
  for (Eigen::Index i = 0; i < in.n; ++i) {
    const double c = R(j, i);
    t.most += c * (c > 0.0 ? in.box_upper[i] : in.box_lower[i]);
    t.least += c * (c > 0.0 ? in.box_lower[i] : in.box_upper[i]);
  }
}

// Braking toward the position limit the joint moves to takes torque on one side: as much as
// stopping there at a constant rate needs is kept free of what holds the arm (at most half the
// limit). The joint box counts on that braking, and the torque rows alone left none.
void reserve_position_braking(const HoldingRowInputs& in, Eigen::Index j, HeldTorque& t) {
  const Eigen::VectorXd& q = in.q;
  const Eigen::VectorXd& dq = in.dq;
  if (!(in.position_limits && in.direct && dq[j] != 0.0)) return;
  const double room = dq[j] > 0.0 ? in.model.upper_joint_limits()[j] - q[j]
                                  : q[j] - in.model.lower_joint_limits()[j];
  const double braking =
      std::min(in.acceleration_limits[j], dq[j] * dq[j] / (2.0 * std::max(room, 1e-9)));
  const double reserve = std::min(in.prepared.mass_matrix(j, j) * braking, 0.5 * t.limit);
  if (std::isfinite(reserve) && reserve > 0.0) {
    (dq[j] > 0.0 ? t.reserve_down : t.reserve_up) = reserve;
  }
}

// The closing rate k: g_j' <= k (limit - g_j) asks for a braking of g_j that grows as k^2 times
// the distance, and the braking the torque limits give shrinks with that distance (holding
// takes all the torque at the limit). On the side the torque moves to (the nearer one at rest),
// k asks for kHoldingBrakingRoom of the braking a row may ask for (below), the curvature of g_j
// along the motion taken off, so that the arm uses the torque it has and still never reaches the
// limit; never below kHoldingRate.
double closing_rate(const HoldingRowInputs& in, Eigen::Index j, const HeldTorque& t) {
  double k = kHoldingRate;
  // Steps of kHoldingStepShare / kHoldingRate and longer close at kHoldingRate whatever the
  // braking left.
  if (!(in.fastest > k)) return k;
  const Eigen::VectorXd& bend = in.kept.bend;
  Eigen::VectorXd& d = in.kept.direction;
  // The braking a row may ask for on that side (as below), from the joint box and the torque
  // limits alike.
  const bool upward = t.rate != 0.0 ? t.rate > 0.0 : t.s > 0.0;
  d = in.kept.rows.row(j).transpose() / t.norm;
  if (upward) d = -d;
  const double keep = kHoldingBoxShare * (t.most - t.least);
  const double torque = kHoldingBrakingShare * reach_along(in, d) * t.norm;
  const double braking = upward ? std::min(torque - bend[j], -(t.least + keep))
                                : std::min(torque + bend[j], t.most - keep);
  const double room = upward ? t.limit - t.reserve_up - t.s : t.limit - t.reserve_down + t.s;
  if (room > 0.0 && braking > 0.0) {
    const double fast = std::min(in.fastest, std::sqrt(kHoldingBrakingRoom * braking / room));
    if (std::isfinite(fast) && fast > k) k = fast;
  }
  return k;
}

// The sides [lo, hi] of joint j's row closing at rate k (den from k); false where the box
// keeps g_j'' within them or they leave nothing.
bool holding_sides(const HoldingRowInputs& in, Eigen::Index j, const HeldTorque& t, double k,
                   double den, double& lo, double& hi) {
  const Eigen::VectorXd& bend = in.kept.bend;
  Eigen::VectorXd& d = in.kept.direction;
  // g_j'' (with the motion's part) <= hi keeps g_j' <= k (limit - h_j) at the end of the step;
  // lo alike below.
  hi = (k * (t.limit - t.reserve_up - t.s - t.rate * in.dt) - t.rate) / den;
  lo = (-k * (t.limit - t.reserve_down + t.s + t.rate * in.dt) - t.rate) / den;
  // Each side asks for no more braking than a share of what the torque limits give along
  // -+G_j, nor for more than the box keeps of its range.
  if (t.most <= hi && t.least >= lo) return false;
  d = in.kept.rows.row(j).transpose() / t.norm;
  const double keep = kHoldingBoxShare * (t.most - t.least);
  d = -d;
  const double back = reach_along(in, d);
  d = -d;
  hi = std::max({hi, bend[j] - kHoldingBrakingShare * back * t.norm, t.least + keep});
  lo = std::min({lo, bend[j] + kHoldingBrakingShare * reach_along(in, d) * t.norm, t.most - keep});
  return lo <= hi;
}

// Joint j's holding row, into row j of kept.rows, and its sides; false where it needs none.
bool holding_row(const HoldingRowInputs& in, Eigen::Index j, double& lo, double& hi) {
  const HoldingScratch& kept = in.kept;
  Eigen::MatrixXd& R = in.kept.rows;
  HeldTorque t;
  t.norm = R.row(j).norm();
  t.full = in.prepared.limits[j];
  if (!(t.norm > 1e-6 * t.full) || in.prepared.gravity_bound[j] < t.full) return false;
  // Where the motion's torque has no first-order form (a configuration of another size than
  // the velocity), the motion's torque now takes its share of both sides of the limit.
  const double motion =
      in.moving && !in.whole ? std::abs(in.prepared.bias[j] - kept.gravity[j]) : 0.0;
  t.limit = std::isfinite(motion) ? std::max(t.full - motion, 0.0) : t.full;
  t.s = kept.gravity[j] + (in.whole ? kept.motion[j] : 0.0);
  t.rate = kept.slope[j];
  reserve_position_braking(in, j, t);
  box_reach(in, j, t);
  const double k = closing_rate(in, j, t);
  const double den = in.dt * (1.0 + 0.5 * k * in.dt);
  if (in.whole && k != kHoldingRate) {
    R.row(j) = kept.gravity_jacobian.row(j) + (k * in.dt / den) * kept.motion_jacobian.row(j);
    t.norm = R.row(j).norm();
    if (!(t.norm > 1e-6 * t.full)) return false;
    box_reach(in, j, t);
  }
  return holding_sides(in, j, t, k, den, lo, hi);
}

// The rows of prepared.holding_joints (with their sides in kept.lower, kept.upper) into the
// holding fields, in storage kept for their count.
void store_holding_rows(PreparedEffortConstraints& prepared, Eigen::Index n) {
  const HoldingScratch& kept = prepared.holding_scratch;
  const Eigen::Index k = static_cast<Eigen::Index>(prepared.holding_joints.size());
  if (k > 0) swap_holding_storage(prepared, k);  // empty before: set aside by the caller
  prepared.holding_matrix.resize(k, n);
  prepared.holding_bias.resize(k);
  prepared.holding_lower.resize(k);
  prepared.holding_upper.resize(k);
  for (Eigen::Index r = 0; r < k; ++r) {
    const Eigen::Index j = prepared.holding_joints[static_cast<std::size_t>(r)];
    prepared.holding_matrix.row(r) = kept.rows.row(j);
    prepared.holding_bias[r] = kept.bend[j];
    prepared.holding_lower[r] = kept.lower[static_cast<std::size_t>(r)];
    prepared.holding_upper[r] = kept.upper[static_cast<std::size_t>(r)];
  }
}

// The holding rows from the sampled torques: a row per joint that needs one, stored in
// `prepared`.
void draw_holding_rows(const RobotModel& model, const Eigen::VectorXd& q,
                       const Eigen::VectorXd& dq, const Eigen::VectorXd& acceleration_limits,
                       const Eigen::VectorXd& box_lower, const Eigen::VectorXd& box_upper,
                       double dt, bool position_limits, bool moving, bool direct,
                       PreparedEffortConstraints& prepared) {
  HoldingScratch& kept = prepared.holding_scratch;
  const Eigen::Index n = model.nv();
  // While the arm moves, each row holds the whole torque at zero acceleration at the step's end:
  // the gravity torque along the step as at rest, and the motion's torque, which the step's
  // acceleration changes at once through the velocity. Counting only the motion's torque now
  // against the limit let the other joints' speeds grow it until no torque was left to brake.
  const bool whole =
      moving && direct && kept.motion.allFinite() && all_finite(kept.motion_jacobian);
  // A pose past holding keeps its rows (it had none, and fell): there a row asks no more than
  // that its torque not move outward ever faster, and where the rows leave no acceleration they
  // give way.
  const double den0 = dt * (1.0 + 0.5 * kHoldingRate * dt);
  kept.lower.clear();
  kept.upper.clear();
  kept.rows = kept.gravity_jacobian;
  if (whole) kept.rows.noalias() += (kHoldingRate * dt / den0) * kept.motion_jacobian;
  // The most the step can close on a limit at: a rate whose braking stays within what the
  // steps can give, at most kHoldingStepShare of a step's reciprocal.
  const double fastest = std::max(kHoldingRate, kHoldingStepShare / dt);
  const HoldingRowInputs in{model, q, dq, acceleration_limits, box_lower, box_upper, prepared,
                            kept, n, dt, position_limits, moving, direct, whole, fastest};
  for (Eigen::Index j = 0; j < n; ++j) {
    double lo = 0.0, hi = 0.0;
    if (!holding_row(in, j, lo, hi)) continue;
    prepared.holding_joints.push_back(static_cast<int>(j));
    kept.lower.push_back(lo);
    kept.upper.push_back(hi);
  }
  store_holding_rows(prepared, n);
}

}  // namespace

void prepare_effort_holding_rows(const RobotModel& model, const Eigen::VectorXd& q,
                                 const Eigen::VectorXd& dq,
                                 const Eigen::VectorXd& acceleration_limits,
                                 const Eigen::VectorXd& box_lower, const Eigen::VectorXd& box_upper,
                                 double dt, bool position_limits,
                                 PreparedEffortConstraints& prepared) {
  set_aside_holding_rows(prepared);
  HoldingScratch& kept = prepared.holding_scratch;
  const bool placed_at_q = kept.placed && same_bits(kept.placed_q, q);
  kept.placed = false;  // the passes below move them
  const Eigen::Index n = model.nv();
  // On a floating base the weight is held by contacts, not by the joints' torques.
  if (model.is_floating_base || prepared.status != 0 || prepared.limits.size() != n ||
      acceleration_limits.size() != n || box_lower.size() != n || box_upper.size() != n ||
      !(dt > 0.0) || !std::isfinite(dt)) {
    return;
  }
  // Joints that hold themselves up in every pose need no row; most robots at their rated
  // torques pay nothing more.
  Eigen::VectorXd& most_gravity = prepared.gravity_bound;
  gravity_bound_over_poses(model, prepared);
  if ((most_gravity.array() < prepared.limits.array()).all()) return;
  reserve_holding_storage(prepared, n);
  const bool moving = dq.lpNorm<Eigen::Infinity>() > 0.0;
  const bool direct = q.size() == model.nq() && model.nq() == n;
  if (!sample_holding_torques(model, q, dq, dt, moving, direct, placed_at_q, prepared)) {
    return;  // the effort rows alone, as before
  }
  if (!all_finite(kept.gravity_jacobian) || !kept.gravity.allFinite() ||
      !kept.slope.allFinite() || !kept.bend.allFinite()) {
    return;
  }
  draw_holding_rows(model, q, dq, acceleration_limits, box_lower, box_upper, dt, position_limits,
                    moving, direct, prepared);
}

namespace {

// The gravity torques at q into the scratch's relaxing_gravity; false where they cannot be had
// or are not finite.
bool gravity_for_relaxing(const RobotModel& model, const Eigen::VectorXd& q,
                          PreparedEffortConstraints& prepared) {
  const Eigen::Index n = prepared.limits.size();
  PreparedEffortConstraints::HoldingScratch& scratch = prepared.holding_scratch;
  Eigen::VectorXd& gravity = scratch.relaxing_gravity;
  try {
    // In the preparation's workspace where it fits the state, as there.
    if (scratch.workspace && q.size() == model.nq() && model.nq() == n) {
      gravity = rigid_body::generalized_gravity(model.model, *scratch.workspace, q);
    } else {
      gravity = model.compute_generalized_gravity(q);
    }
  } catch (const std::exception&) {
    return false;
  }
  return gravity.size() == n && gravity.allFinite();
}

// The holding row of the joint whose gravity torque takes the largest share of its limit (the
// first of equals).
std::size_t most_loaded_holding_row(const PreparedEffortConstraints& prepared,
                                    const Eigen::VectorXd& gravity) {
  std::size_t kept = 0;
  double most = -1.0;
  for (std::size_t r = 0; r < prepared.holding_joints.size(); ++r) {
    const int j = prepared.holding_joints[r];
    const double share = std::abs(gravity[j]) / prepared.limits[j];
    if (share > most) {
      most = share;
      kept = r;
    }
  }
  return kept;
}

}  // namespace

bool relax_effort_holding_rows(const RobotModel& model, const Eigen::VectorXd& q,
                               PreparedEffortConstraints& prepared) {
  const std::size_t k = prepared.holding_joints.size();
  if (k < 2 || prepared.holding_matrix.rows() != static_cast<Eigen::Index>(k)) {
    set_aside_holding_rows(prepared);
    return false;
  }
  // The rows of the other joints are what gives way first. Dropping them all let a step free of
  // every row carry the most loaded joint past holding (the panda at 18.5 % of its torques, its
  // shoulder and elbow rows at odds while the base spun at its velocity limit), from where
  // nothing holds the arm.
  PreparedEffortConstraints::HoldingScratch& scratch = prepared.holding_scratch;
  scratch.placed = false;
  if (!gravity_for_relaxing(model, q, prepared)) {
    set_aside_holding_rows(prepared);
    return false;
  }
  const std::size_t kept = most_loaded_holding_row(prepared, scratch.relaxing_gravity);
  // The kept row goes into the spare storage of one row, which then comes in.
  const Eigen::Index i = static_cast<Eigen::Index>(kept);
  if (scratch.spare_rows.size() < 2) scratch.spare_rows.resize(2);
  PreparedEffortConstraints::HoldingScratch::Rows& one = scratch.spare_rows[1];
  one.matrix.resize(1, prepared.holding_matrix.cols());
  one.matrix.row(0) = prepared.holding_matrix.row(i);
  one.bias.setConstant(1, prepared.holding_bias[i]);
  one.lower.setConstant(1, prepared.holding_lower[i]);
  one.upper.setConstant(1, prepared.holding_upper[i]);
  const int joint = prepared.holding_joints[kept];
  set_aside_holding_rows(prepared);
  swap_holding_storage(prepared, 1);
  prepared.holding_joints.assign(1, joint);
  return true;
}

HardRowBlock make_effort_row_block(const PreparedEffortConstraints& prepared, Eigen::Index nv) {
  HardRowBlock block;
  fill_effort_row_block(prepared, nv, block);
  return block;
}

void fill_effort_row_block(const PreparedEffortConstraints& prepared, Eigen::Index nv,
                           HardRowBlock& block) {
  block.softening.resize(0);
  block.row_labels.clear();
  if (prepared.mass_matrix.cols() != nv) {
    block.matrix.resize(0, nv);
    block.bias.resize(0);
    block.lower.resize(0);
    block.upper.resize(0);
    return;
  }
  const Eigen::Index k = prepared.holding_matrix.cols() == nv ? prepared.holding_matrix.rows() : 0;
  block.matrix.resize(nv + k, nv);
  block.bias.resize(nv + k);
  block.lower.resize(nv + k);
  block.upper.resize(nv + k);
  block.matrix.topRows(nv) = prepared.mass_matrix;
  block.bias.head(nv) = prepared.bias;
  block.lower.head(nv) = -prepared.limits;
  block.upper.head(nv) = prepared.limits;
  if (k > 0) {
    block.matrix.bottomRows(k) = prepared.holding_matrix;
    block.bias.tail(k) = prepared.holding_bias;
    block.lower.tail(k) = prepared.holding_lower;
    block.upper.tail(k) = prepared.holding_upper;
  }
  narrow_rows_to_backend_tolerance(block);
}

bool append_effort_rows(const PreparedEffortConstraints& prepared, Eigen::Index nv,
                        HardRowAssembly& assembly) {
  if (prepared.mass_matrix.cols() != nv) return true;
  const Eigen::Index k = prepared.holding_matrix.cols() == nv ? prepared.holding_matrix.rows() : 0;
  if (assembly.cols != nv) return false;
  const std::int64_t first = assembly.open_rows(nv + k);
  if (first < 0) return false;
  // As fill_effort_row_block, narrowed and stored as bound - bias by append.
  // The torque rows' norms are those the preparation took of the same rows.
  const bool norms = prepared.row_norms.size() == nv;
  const auto write = [&](Eigen::Index at, const auto& row, double lower, double upper,
                         double bias, const double* norm) {
    assembly.matrix.row(at) = row;
    narrow_sides_to_backend_tolerance(norm ? *norm : assembly.matrix.row(at).stableNorm(), lower,
                                      upper);
    assembly.lower[at] = lower - bias;
    assembly.upper[at] = upper - bias;
  };
  for (Eigen::Index i = 0; i < nv; ++i) {
    write(first + i, prepared.mass_matrix.row(i), -prepared.limits[i], prepared.limits[i],
          prepared.bias[i], norms ? &prepared.row_norms[i] : nullptr);
  }
  for (Eigen::Index r = 0; r < k; ++r) {
    write(first + nv + r, prepared.holding_matrix.row(r), prepared.holding_lower[r],
          prepared.holding_upper[r], prepared.holding_bias[r], nullptr);
  }
  return true;
}

AcceptedEffortEvaluation evaluate_accepted_effort(const RobotModel& model,
                                                  const Eigen::VectorXd& q,
                                                  const Eigen::VectorXd& dq,
                                                  const Eigen::VectorXd& ddq) {
  AcceptedEffortEvaluation out;
  evaluate_accepted_effort(out, model, q, dq, ddq, nullptr);
  return out;
}

void evaluate_accepted_effort(AcceptedEffortEvaluation& out, const RobotModel& model,
                              const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                              const Eigen::VectorXd& ddq, rigid_body::Data* data,
                              const PreparedEffortConstraints* prepared) {
  out.status = 0;
  out.message.clear();
  const auto fail = [&out](SolverStatus status, std::string message) {
    out.status = static_cast<int>(status);
    out.message = std::move(message);
    out.torques.resize(0);
  };
  if (ddq.size() != model.nv()) {
    return fail(SolverStatus::SHAPE_MISMATCH, "accepted acceleration must have size nv");
  }
  if (!ddq.allFinite()) {
    return fail(SolverStatus::NON_FINITE_INPUT, "accepted acceleration must be finite");
  }
  try {
    if (data != nullptr && (q.size() != model.model.nq || dq.size() != model.nv())) {
      throw std::runtime_error("configuration and velocity must match the model");
    }
    const Eigen::Index nv = model.nv();
    if (prepared != nullptr && prepared->terms_kept && prepared->mass_matrix.rows() == nv &&
        prepared->mass_matrix.cols() == nv && prepared->bias.size() == nv &&
        same_bits(prepared->terms_q, q) && same_bits(prepared->terms_dq, dq)) {
      // rnea(q, dq, ddq) = M ddq + rnea(q, dq, 0): linear in ddq.
      out.torques.resize(nv);
      out.torques.noalias() = prepared->mass_matrix * ddq;
      out.torques += prepared->bias;
    } else if (data != nullptr) {
      out.torques = rigid_body::rnea(model.model, *data, q, dq, ddq);
    } else {
      out.torques = model.rnea(q, dq, ddq);
    }
  } catch (const std::exception& e) {
    return fail(SolverStatus::NUMERICAL_ERROR,
                std::string("inverse dynamics evaluation failed: ") + e.what());
  }
  if (out.torques.size() != model.nv()) {
    return fail(SolverStatus::SHAPE_MISMATCH, "inverse dynamics returned inconsistent dimensions");
  }
  if (!out.torques.allFinite()) {
    return fail(SolverStatus::NUMERICAL_ERROR, "inverse dynamics returned non-finite torques");
  }
}

EffortAcceptance check_accepted_effort(const PreparedEffortConstraints& prepared,
                                       const Eigen::VectorXd& torques, const Eigen::VectorXd& ddq,
                                       std::vector<int>& saturated) {
  EffortAcceptance out;
  saturated.clear();
  const Eigen::Index n = prepared.limits.size();
  if (torques.size() != n || prepared.mass_matrix.rows() != n) {
    out.status = static_cast<int>(SolverStatus::NUMERICAL_ERROR);
    out.message = "accepted acceleration violates effort constraints";
    return out;
  }
  const double ddq_norm = ddq.stableNorm();
  for (Eigen::Index i = 0; i < n; ++i) {
    const double limit = prepared.limits[i];
    const double row_norm = prepared.row_norms.size() == n ? prepared.row_norms[i]
                                                           : prepared.mass_matrix.row(i).stableNorm();
    const double tol = acceptance_band(std::max(limit, row_norm * ddq_norm));
    const double magnitude = std::abs(torques[i]);
    if (!(magnitude <= limit + tol)) {
      saturated.clear();
      out.status = static_cast<int>(SolverStatus::NUMERICAL_ERROR);
      out.message = "accepted acceleration violates effort constraints";
      return out;
    }
    // The backend's row stands 2e-8 |row| inside the limit and holds within 1e-8 |row|: a torque
    // that close below its limit is held there.
    if (limit - magnitude <= tol + 3e-8 * row_norm) saturated.push_back(static_cast<int>(i));
  }
  return out;
}

void report_held_joints(const RobotModel& model, const PreparedEffortConstraints& prepared,
                        const Eigen::VectorXd& ddq, std::string& message) {
  const Eigen::Index k = prepared.holding_matrix.rows();
  if (prepared.holding_matrix.cols() != ddq.size() || prepared.holding_bias.size() != k ||
      prepared.holding_lower.size() != k || prepared.holding_upper.size() != k ||
      static_cast<Eigen::Index>(prepared.holding_joints.size()) != k) {
    return;
  }
  // Room for every row's joint at once, so that the message's storage, kept from solve to
  // solve, never grows while the rows are the same.
  std::size_t room = 64;
  for (const int joint : prepared.holding_joints) {
    room += 16 + velocity_joint_name(model, joint).size();
  }
  if (message.capacity() < message.size() + room) message.reserve(message.size() + room);
  int held = 0;
  std::size_t plural_at = 0;  // where "joint" becomes "joints" once a second joint is held
  for (Eigen::Index r = 0; r < k; ++r) {
    const double value = prepared.holding_matrix.row(r).dot(ddq) + prepared.holding_bias[r];
    // The backend's row stands 2e-8 |row| inside each side and holds within 1e-8 |row|.
    const double band = 3e-8 * prepared.holding_matrix.row(r).stableNorm();
    const double lo = prepared.holding_lower[r], hi = prepared.holding_upper[r];
    if (!(value <= lo + band + 1e-12 * (std::abs(lo) + 1.0) ||
          value >= hi - band - 1e-12 * (std::abs(hi) + 1.0))) {
      continue;
    }
    const int joint = prepared.holding_joints[static_cast<std::size_t>(r)];
    if (held++ == 0) {
      if (!message.empty()) message += "; ";
      message += "gravity torque holding held the step back at joint";
      plural_at = message.size();
    } else {
      message += ",";
    }
    message += ' ';
    message += std::to_string(joint);
    const std::string& name = velocity_joint_name(model, joint);
    if (!name.empty()) {
      message += " '";
      message += name;
      message += '\'';
    }
  }
  if (held > 1) message.insert(plural_at, 1, 's');
}

}  // namespace soravel::detail
