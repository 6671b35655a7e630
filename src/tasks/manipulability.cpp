// Manipulability task and the manipulability metrics.
#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <cmath>
#include <stdexcept>

#include "soravel/metrics.hpp"
#include "soravel/rigid_body/jacobians.hpp"
#include "soravel/tasks.hpp"
#include "tasks/task_support.hpp"

namespace soravel {

namespace rb = rigid_body;

double velocity_manipulability(const Eigen::MatrixXd& jacobian) {
  // Zero rows give an empty matrix, whose determinant is 1 by convention.
  if (jacobian.rows() == 0) return 1.0;
  const Eigen::MatrixXd M = jacobian * jacobian.transpose();
  const double det = M.partialPivLu().determinant();
  // Rounding can push the determinant of a singular M slightly below 0, and the clamp keeps sqrt
  // from returning NaN. A Jacobian diag(2, 3) gives det 36 and a result of 6.
  return std::sqrt(std::max(det, 0.0));
}

double singularity_joint_limit_metric(const Eigen::VectorXd& q, const Eigen::MatrixXd& jacobian,
                                      const Eigen::VectorXd& q_lower,
                                      const Eigen::VectorXd& q_upper, double epsilon) {
  const double w = velocity_manipulability(jacobian);
  const double s = joint_limit_distance(q, q_lower, q_upper, epsilon).second;
  // w = 6 with a limit sum of 2 gives 6 / 5 = 1.2; with the joints at mid-range s is 0 and w
  // passes through unchanged.
  return w / (1.0 + s * s);
}

// ---------------------------------------------------------------------------------------------
// ManipulabilityTask
// ---------------------------------------------------------------------------------------------

ManipulabilityTask::ManipulabilityTask(const std::string& name,
                                       std::shared_ptr<RobotModel> robot_model,
                                       const std::string& frame, TaskType type, int priority,
                                       double weight)
    : Task(name, priority, weight),
      robot(std::move(robot_model)),
      frame_name(frame),
      frame_task_type(type) {
  const RobotModel& model = detail::require_model(robot);
  if (frame_task_type != TaskType::FRAME_POSITION &&
      frame_task_type != TaskType::FRAME_ORIENTATION && frame_task_type != TaskType::FRAME_POSE) {
    throw std::invalid_argument("Invalid frame task type for ManipulabilityTask");
  }
  detail::require_frame(model, frame_name);
  gradient = Eigen::VectorXd::Zero(model.model.nv);
  rebuildVelocityToConfigIndex();
  updateJacobian();
}

void ManipulabilityTask::rebuildVelocityToConfigIndex() {
  velocity_to_config_index = detail::make_scalar_velocity_to_config_index(*robot);
}

int ManipulabilityTask::getDimension() const {
  return controlled_joint_indices.empty() ? robot->model.nv
                                          : static_cast<int>(controlled_joint_indices.size());
}

std::vector<int> ManipulabilityTask::taskVelocityIndices() const {
  return detail::task_velocity_indices(controlled_joint_indices, robot->model.nv);
}

// Excluded joints keep a row in the task but leave the metric, so the score describes the motion
// that the remaining joints can produce.
std::vector<int> ManipulabilityTask::metricVelocityIndices() const {
  std::vector<int> metric;
  for (int v : taskVelocityIndices()) {
    if (!detail::is_excluded(excluded_joint_indices, v)) metric.push_back(v);
  }
  return metric;
}

Eigen::MatrixXd ManipulabilityTask::selectTaskRows(const Eigen::MatrixXd& six_rows) const {
  switch (frame_task_type) {
    case TaskType::FRAME_POSITION:
      return six_rows.topRows(3);
    case TaskType::FRAME_ORIENTATION:
      return six_rows.bottomRows(3);
    case TaskType::FRAME_POSE:
      return six_rows;
    default:
      return Eigen::MatrixXd(0, six_rows.cols());
  }
}

// Each row picks one controlled velocity out of the full vector, in the same order as the gradient
// entries; rows of excluded joints end up zero.
void ManipulabilityTask::updateJacobian() {
  const std::vector<int> rows = taskVelocityIndices();
  const int nv = robot->model.nv;
  jacobian = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(rows.size()), nv);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] >= 0 && rows[i] < nv) jacobian(static_cast<Eigen::Index>(i), rows[i]) = 1.0;
  }
  detail::zero_excluded_columns(jacobian, excluded_joint_indices);
}

void ManipulabilityTask::set_excluded_joint_indices(const std::vector<int>& indices) {
  Task::set_excluded_joint_indices(indices);
  updateJacobian();
}

void ManipulabilityTask::clear_excluded_joint_indices() {
  Task::clear_excluded_joint_indices();
  updateJacobian();
}

void ManipulabilityTask::setRegularization(double value) {
  // NaN fails the comparison and is refused as well. A positive value is what keeps the matrix in
  // evaluate() positive definite at a singular pose.
  if (!(value > 0.0) || !std::isfinite(value)) {
    throw std::invalid_argument("Manipulability regularization must be > 0");
  }
  detail::store_if_changed(regularization, value, revision);
}

void ManipulabilityTask::setJointLimitPenalty(double penalty, double epsilon) {
  if (!(penalty >= 0.0) || !std::isfinite(penalty)) {
    throw std::invalid_argument("Joint-limit penalty must be finite and >= 0");
  }
  if (!(epsilon > 0.0) || !std::isfinite(epsilon)) {
    throw std::invalid_argument("Joint-limit epsilon must be finite and > 0");
  }
  if (detail::exactly_changed(joint_limit_penalty, penalty) ||
      detail::exactly_changed(joint_limit_epsilon, epsilon)) {
    joint_limit_penalty = penalty;
    joint_limit_epsilon = epsilon;
    ++revision;
  }
}

void ManipulabilityTask::setControlledJointIndices(const std::vector<int>& indices) {
  const int nv = robot->model.nv;
  for (int v : indices) {
    if (v < 0 || v >= nv) throw std::invalid_argument("Controlled joint index out of bounds");
  }
  // An unchanged list returns early and keeps the last gradient; a new one resets it, since its
  // length follows the list.
  if (indices == controlled_joint_indices) return;
  controlled_joint_indices = indices;
  ++revision;
  gradient = Eigen::VectorXd::Zero(getDimension());
  updateJacobian();
}

void ManipulabilityTask::update(const RobotModel& model) {
  const std::vector<int> T = taskVelocityIndices();
  const std::vector<int> M = metricVelocityIndices();
  // Zeros of the right length are set first, so the early returns in evaluate() leave a usable
  // no-motion result.
  gradient = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(T.size()));
  score = 0.0;
  if (M.empty()) return;
  try {
    evaluate(model, T, M);
  } catch (...) {
    // A gradient objective must never stop a solve: no gradient this cycle instead.
    gradient.setZero();
    score = 0.0;
  }
}

void ManipulabilityTask::evaluate(const RobotModel& model, const std::vector<int>& T,
                                  const std::vector<int>& M) {
  const rb::Model& m = model.model;
  const int nv = m.nv;
  const Eigen::VectorXd& q = model.current_configuration;

  const rb::FrameIndex frame = m.find_frame(frame_name);
  if (frame >= static_cast<rb::FrameIndex>(m.nframes)) return;

  // A work data of our own, so the model's cached Jacobians keep describing its current state.
  if (hessian_data_.oMi.size() != static_cast<std::size_t>(m.njoints) ||
      hessian_data_.oMf.size() != static_cast<std::size_t>(m.nframes) ||
      hessian_data_.J.cols() != nv) {
    hessian_data_ = rb::Data(m);
  }
  // Fills the data that frame_jacobian and frame_kinematic_hessian read below, so it has to run
  // before both.
  rb::kinematic_hessians(m, hessian_data_, q);
  // Both queries zero their output first: the buffers only need the right shape.
  hessian_jacobian_.resize(6, nv);
  // Going from local to world-aligned axes would only rotate the rows, which leaves the
  // determinant as it is. The Hessian further down has to use the same reference frame as this
  // Jacobian.
  rb::frame_jacobian(m, hessian_data_, frame, rb::ReferenceFrame::LOCAL, hessian_jacobian_);

  const Eigen::MatrixXd Jt = selectTaskRows(hessian_jacobian_);
  const Eigen::Index r = Jt.rows();
  const auto metric_count = static_cast<Eigen::Index>(M.size());
  Eigen::MatrixXd Jm(r, metric_count);
  for (Eigen::Index j = 0; j < metric_count; ++j) Jm.col(j) = Jt.col(M[j]);

  const double lambda = regularization;
  // The lambda squared term holds the eigenvalues away from zero, so the Cholesky factorisation
  // and the logarithm still work when Jm loses rank.
  const Eigen::MatrixXd A = Jm * Jm.transpose() + lambda * lambda * Eigen::MatrixXd::Identity(r, r);
  const Eigen::LLT<Eigen::MatrixXd> llt(A);
  if (llt.info() != Eigen::Success) return;
  const Eigen::MatrixXd X = llt.solve(Jm);
  if (!X.allFinite()) return;

  const auto L = llt.matrixLLT().diagonal();
  double log_det_half = 0.0;
  // The determinant of A is the squared product of the diagonal of L, so the sum of logs is log
  // sqrt(det A). Diagonal entries 2, 3 and 1 give log 6, about 1.792.
  for (Eigen::Index i = 0; i < r; ++i) log_det_half += std::log(L(i));
  if (std::isfinite(log_det_half)) score = log_det_half;

  const bool penalised = joint_limit_penalty > 0.0;
  Eigen::VectorXd limit_gradient;
  if (penalised) {
    const auto limits = model.get_joint_limits();
    const auto distance = joint_limit_distance(q, limits.first, limits.second, joint_limit_epsilon);
    limit_gradient =
        joint_limit_distance_gradient(q, limits.first, limits.second, joint_limit_epsilon);
    double penalty_sum = 0.0;
    // The penalty counts the metric joints. k is a velocity index and must be mapped to a
    // configuration index before it can address the distances; a mapping of -1 adds nothing.
    for (int k : M) {
      const int c =
          k < static_cast<int>(velocity_to_config_index.size()) ? velocity_to_config_index[k] : -1;
      if (c >= 0 && c < distance.first.size()) penalty_sum += distance.first[c];
    }
    score -= joint_limit_penalty * penalty_sum;
  }

  hessian_.resize(6, static_cast<Eigen::Index>(nv) * nv);
  rb::frame_kinematic_hessian(m, hessian_data_, frame, rb::ReferenceFrame::LOCAL, hessian_);
  // The task rows of every slice, read in place.
  const auto H = hessian_.middleRows(frame_task_type == TaskType::FRAME_ORIENTATION ? 3 : 0, r);

  const auto rows = static_cast<Eigen::Index>(T.size());
  Eigen::VectorXd s = Eigen::VectorXd::Zero(rows);
  Eigen::VectorXd l = Eigen::VectorXd::Zero(rows);
  Eigen::MatrixXd Dk(r, metric_count);
  for (Eigen::Index b = 0; b < rows; ++b) {
    const int k = T[b];
    if (k < 0 || k >= nv || detail::is_excluded(excluded_joint_indices, k)) continue;
    // The Hessian is read as nv blocks of nv columns, block k being the derivative with respect to
    // joint k. With nv = 7, k = 2 and M[j] = 4 the column is 18.
    const Eigen::Index slice = static_cast<Eigen::Index>(k) * nv;
    for (Eigen::Index j = 0; j < metric_count; ++j) Dk.col(j) = H.col(slice + M[j]);
    // The derivative of half log det A along joint k is trace(A^-1 Dk Jm^T), which equals this sum
    // of elementwise products and needs no further matrix product.
    s[b] = X.cwiseProduct(Dk).sum();
    if (penalised) {
      const int c =
          k < static_cast<int>(velocity_to_config_index.size()) ? velocity_to_config_index[k] : -1;
      if (c >= 0 && c < limit_gradient.size()) l[b] = limit_gradient[c];
    }
  }

  if (penalised && l.allFinite()) {
    // Drop the part of the manipulability ascent that pushes into a limit, then add the push
    // away from the limits.
    const double n2 = l.squaredNorm();
    const double u = l.dot(s);
    // l points away from the limits, so a negative dot product means s moves toward one. With s =
    // (1, 1) and l = (-2, 0), u is -2 and n2 is 4, leaving s = (0, 1). The n2 test prevents
    // dividing by a vanishing l.
    if (n2 > 1e-18 && std::isfinite(u) && u < 0.0) s -= (u / n2) * l;
    s += joint_limit_penalty * l;
  }
  if (!s.allFinite()) s.setZero();
  const double N = s.norm();
  // Keeps the norm below 1 while small gradients pass nearly unchanged: N = 3 shrinks to about
  // 0.949, N = 0.1 to about 0.0995.
  if (std::isfinite(N)) gradient = s / std::sqrt(N * N + 1.0);
}

}  // namespace soravel
