// Contact frames of the kinematics solver and the null-space projector that keeps them still.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "soravel/backend.hpp"
#include "soravel/kinematics_solver.hpp"

namespace soravel {

namespace {

// Point contacts hold the linear rows only; every other type is rigid.
Eigen::Index contact_row_count(ContactType type) {
  return type == ContactType::POINT_CONTACT ? 3 : 6;
}

}  // namespace

void KinematicsSolver::add_contact_frame(const std::string& frame_name, ContactType contact_type) {
  if (frame_name.empty()) throw std::invalid_argument("contact frame name must not be empty");
  if (!robot_->has_frame(frame_name))
    throw std::invalid_argument("unknown frame for contact projection: " + frame_name);
  for (ContactFrame& contact : contact_frames) {
    if (contact.frame_name == frame_name) {
      contact.contact_type = contact_type;
      return;
    }
  }
  contact_frames.push_back(ContactFrame{frame_name, contact_type});
}

void KinematicsSolver::configure_contact_frames(const std::vector<std::string>& frame_names,
                                                ContactType contact_type) {
  clear_contact_frames();
  for (const std::string& name : frame_names) add_contact_frame(name, contact_type);
}

Eigen::MatrixXd KinematicsSolver::compute_contact_projector() const {
  const Eigen::Index nv = robot_->nv();
  Eigen::MatrixXd P = Eigen::MatrixXd::Identity(nv, nv);
  Eigen::Index m = 0;
  for (const ContactFrame& contact : contact_frames) m += contact_row_count(contact.contact_type);
  if (m < 1) return P;

  Eigen::MatrixXd Jc(m, nv);
  Eigen::Index row = 0;
  for (const ContactFrame& contact : contact_frames) {
    const Eigen::Index k = contact_row_count(contact.contact_type);
    Jc.middleRows(row, k) =
        robot_->get_frame_jacobian(contact.frame_name, ReferenceFrame::LOCAL_WORLD_ALIGNED).topRows(k);
    row += k;
  }
  // The rank threshold drops the rows of redundant contacts. A NaN or infinite tolerance would
  // count every row as zero and silently free the contacts; the decomposition's own rounding-level
  // rank test still drops exactly dependent rows at 0.
  const double threshold =
      std::isfinite(constraint_tolerance) && constraint_tolerance > 0.0 ? constraint_tolerance : 0.0;
  const Eigen::MatrixXd Jc_pinv = cod_pseudo_inverse(Jc, threshold);
  P.noalias() -= Jc_pinv * Jc;
  return P;
}

}  // namespace soravel
