/*
 * Two tasks that steer whole-body quantities of a robot model: the centre of mass position and the
 * centroidal momentum. update() copies the quantity and its Jacobian out of the model it is given,
 * and the error and Jacobian methods then describe the state of that last update. The masks act
 * differently: COMTask keeps three rows and scales them, while CentroidalMomentumTask drops the
 * rows whose mask entry is zero.
 */
#include <stdexcept>
#include <typeinfo>

#include "soravel/rigid_body/com.hpp"
#include "soravel/rigid_body/jacobians.hpp"
#include "soravel/tasks.hpp"
#include "tasks/task_support.hpp"

namespace soravel {

// ---------------------------------------------------------------------------------------------
// COMTask
// ---------------------------------------------------------------------------------------------

COMTask::COMTask(const std::string& name, std::shared_ptr<RobotModel> robot_model, int priority,
                 double weight)
    : Task(name, priority, weight), robot(std::move(robot_model)) {
  detail::require_model(robot);
}

// The position waits in a local until the Jacobian has been obtained. If the Jacobian call throws,
// current_position and com_jacobian both still belong to the previous update.
void COMTask::update(const RobotModel& model) {
  const Eigen::Vector3d position = model.get_com_position();
  if (model.kinematics_updated) {
    // get_com_jacobian's computation, written into the task's own storage instead of a copy.
    if (!model.jacobians_computed) rigid_body::compute_joint_jacobians(model.model, model.data);
    com_jacobian = rigid_body::com_jacobian(model.model, model.data);
  } else {
    com_jacobian = model.get_com_jacobian();  // refuses the state as the getter does
  }
  current_position = position;
}

// Masked axes stay as zero rows: target (1, 2, 3), current (0.5, 2, 2) and mask (1, 1, 0) give
// (0.5, 0, 0). The weight is not applied here.
Eigen::VectorXd COMTask::getError() const {
  return (target_position - current_position).cwiseProduct(position_mask);
}

void COMTask::writeError(Eigen::VectorXd& error) const {
  error = (target_position - current_position).cwiseProduct(position_mask);
}

Eigen::VectorXd COMTask::referenceRowScale() const { return detail::mask_row_scale(position_mask); }

void COMTask::writeReferenceRowScale(Eigen::VectorXd& scale) const {
  scale = detail::mask_row_scale(position_mask);
}

Eigen::MatrixXd COMTask::buildPhysicalJacobian() const {
  return detail::scale_rows(com_jacobian, referenceRowScale());
}

// Gives the result of buildPhysicalJacobian in the caller's storage. The row cap keeps the loop
// inside J when com_jacobian has fewer than three rows. Columns of excluded joints are kept,
// unlike in getJacobian.
void COMTask::writePhysicalJacobian(Eigen::MatrixXd& J) const {
  J = com_jacobian;
  const Eigen::Vector3d scale = detail::mask_row_scale(position_mask);
  const Eigen::Index rows = std::min<Eigen::Index>(J.rows(), 3);
  for (Eigen::Index i = 0; i < rows; ++i) J.row(i) *= scale[i];
}

Eigen::MatrixXd COMTask::getJacobian() const {
  return detail::scaled_jacobian_without_excluded(com_jacobian, referenceRowScale(),
                                                  excluded_joint_indices);
}

bool COMTask::writeLevelRows(Eigen::Ref<Eigen::VectorXd> velocity,
                             Eigen::Ref<Eigen::MatrixXd> jacobian) const {
  // A subclass may answer getVelocity or getJacobian its own way: it keeps the by-value path.
  if (typeid(*this) != typeid(COMTask)) return false;
  // The Ref arguments cannot be resized, so their sizes must already fit. All checks come before
  // the first write, so a false return leaves both outputs untouched.
  if (velocity.size() != 3 || jacobian.rows() != 3) return false;
  if (target_velocity && target_velocity->size() != 3) return false;
  if (com_jacobian.rows() != 3 || com_jacobian.cols() != jacobian.cols()) return false;
  // A set target_velocity replaces the position term and takes neither mask nor weight. Otherwise
  // an error of 0.1 with mask 1 and weight 5 gives 0.5.
  if (target_velocity)
    velocity = *target_velocity;
  else
    velocity = (target_position - current_position).cwiseProduct(position_mask) * weight;
  jacobian = com_jacobian;
  const Eigen::Vector3d scale = detail::mask_row_scale(position_mask);
  for (Eigen::Index i = 0; i < 3; ++i) jacobian.row(i) *= scale[i];
  detail::zero_excluded_columns(jacobian, excluded_joint_indices);
  return true;
}

void COMTask::setTargetPosition(const Eigen::Vector3d& position) {
  detail::require_finite(position, "Target position must be finite");
  detail::store_if_changed(target_position, position, revision);
}

// ---------------------------------------------------------------------------------------------
// CentroidalMomentumTask
// ---------------------------------------------------------------------------------------------

CentroidalMomentumTask::CentroidalMomentumTask(const std::string& name,
                                               std::shared_ptr<RobotModel> robot_model,
                                               int priority, double weight)
    : Task(name, priority, weight), robot(std::move(robot_model)) {
  detail::require_model(robot);
}

void CentroidalMomentumTask::update(const RobotModel& model) {
  const Vector6d momentum = model.get_centroidal_momentum();
  momentum_matrix = model.get_centroidal_momentum_matrix();
  current_momentum = momentum;
}

// The mask only selects and does not scale: (0, 0, 1, 0, 0, 2) yields rows 2 and 5, and an
// all-zero mask yields none.
std::vector<int> CentroidalMomentumTask::selectedRows() const {
  std::vector<int> rows;
  for (int i = 0; i < 6; ++i) {
    if (axis_mask[i] != 0.0) rows.push_back(i);
  }
  return rows;
}

// One entry per selected row, in the order getJacobian uses, since both take it from
// selectedRows().
Eigen::VectorXd CentroidalMomentumTask::getError() const {
  const std::vector<int> rows = selectedRows();
  Eigen::VectorXd error(static_cast<Eigen::Index>(rows.size()));
  for (std::size_t k = 0; k < rows.size(); ++k) {
    error[static_cast<Eigen::Index>(k)] = target_momentum[rows[k]] - current_momentum[rows[k]];
  }
  return error;
}

Eigen::MatrixXd CentroidalMomentumTask::getJacobian() const {
  const std::vector<int> rows = selectedRows();
  // Before the first update the momentum matrix is empty: nv columns from the model then.
  const Eigen::Index cols = momentum_matrix.rows() == 6 ? momentum_matrix.cols() : robot->model.nv;
  // Starting from zeros gives a matrix of the right shape even before the first update, when there
  // are no momentum rows to copy.
  Eigen::MatrixXd J = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(rows.size()), cols);
  if (momentum_matrix.rows() == 6) {
    for (std::size_t k = 0; k < rows.size(); ++k) {
      J.row(static_cast<Eigen::Index>(k)) = momentum_matrix.row(rows[k]);
    }
  }
  detail::zero_excluded_columns(J, excluded_joint_indices);
  return J;
}

void CentroidalMomentumTask::setTargetMomentum(const Vector6d& momentum) {
  if (!momentum.allFinite()) {
    throw std::invalid_argument("Target centroidal momentum must be finite");
  }
  detail::store_if_changed(target_momentum, momentum, target_revision);
}

void CentroidalMomentumTask::setAxisMask(const Vector6d& mask) {
  if (!mask.allFinite()) {
    throw std::invalid_argument("Centroidal momentum axis mask must be finite");
  }
  // A new mask can change how many rows the task returns. It is stored with revision, while a new
  // target, which changes only values, is stored with target_revision.
  detail::store_if_changed(axis_mask, mask, revision);
}

}  // namespace soravel
