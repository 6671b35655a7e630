#include "acceleration/row_families.hpp"

#include "acceleration/centroidal_bounds.hpp"
#include "acceleration/contact_rows.hpp"
#include "acceleration/frozen_next_velocity.hpp"
#include "acceleration/geometric_families.hpp"
#include "acceleration/task_bounds.hpp"
#include "acceleration/solve_road.hpp"
#include "detail/constraints/affine_rows.hpp"

namespace soravel::detail {

namespace {

// The caller's rows as given.
bool prepare_affine_rows(AccelerationSolveRoad& road) {
  const std::vector<AffineAccelerationConstraint>& list = road.options.affine_constraints;
  if (list.empty()) return true;
  Eigen::Index rows = 0;
  for (const AffineAccelerationConstraint& c : list) {
    rows += c.coefficient_matrix.rows();
  }
  road.row_families[kAffineSlot] = RowFamilySlot{&list, rows};
  return true;
}

bool rows_accept(const AccelerationSolveRoad&, const std::vector<AffineAccelerationConstraint>& rows,
                 const Eigen::VectorXd& ddq) {
  return accepted_row_families_satisfied(rows, ddq);
}

// Frozen rows are tested on the caller's next-velocity values, not on their rewrite.
bool frozen_accept(const AccelerationSolveRoad& road,
                   const std::vector<AffineAccelerationConstraint>&, const Eigen::VectorXd& ddq) {
  return accepted_frozen_next_velocity_satisfied(road.options.frozen_next_velocity_constraints,
                                                 road.dq, ddq, road.dt);
}

// Momentum-rate rows have norms of the order of the mass; they are accepted at a fixed 1e-7.
bool centroidal_accept(const AccelerationSolveRoad&,
                       const std::vector<AffineAccelerationConstraint>& rows,
                       const Eigen::VectorXd& ddq) {
  return accepted_centroidal_momentum_rate_bounds_satisfied(rows, ddq);
}

template <typename Constraint>
bool axes_of(const std::vector<Constraint>& list, const std::string& id, std::vector<int>& axes) {
  for (const Constraint& c : list) {
    if (c.source_id != id) continue;
    axes.clear();
    for (Eigen::Index k = 0; k < c.definition.axis_mask.size(); ++k) {
      if (c.definition.axis_mask[k] != 0.0) axes.push_back(static_cast<int>(k));
    }
    return true;
  }
  return false;
}

bool tight_point_axes(const AccelerationSolveOptions& o, const std::string& id,
                      std::vector<int>& axes) {
  return axes_of(o.tight_point_constraints, id, axes);
}
bool tight_frame_pose_axes(const AccelerationSolveOptions& o, const std::string& id,
                           std::vector<int>& axes) {
  return axes_of(o.tight_frame_pose_constraints, id, axes);
}
bool torso_pose_bound_axes(const AccelerationSolveOptions& o, const std::string& id,
                           std::vector<int>& axes) {
  return axes_of(o.torso_pose_bound_constraints, id, axes);
}
bool relative_pose_axes(const AccelerationSolveOptions& o, const std::string& id,
                        std::vector<int>& axes) {
  return axes_of(o.relative_pose_constraints, id, axes);
}

}  // namespace

const std::array<RowFamilyEntry, kRowFamilySlotCount> kRowFamilies = {{
    {"affine constraint", "failed to assemble affine acceleration constraints",
     "accepted acceleration violates an affine acceleration constraint", prepare_affine_rows, false, rows_accept,
     nullptr},
    {"frozen next-velocity constraint", "failed to assemble frozen next-velocity constraints",
     "accepted acceleration violates a frozen next-velocity constraint", prepare_frozen_next_velocity_rows, false, frozen_accept,
     nullptr},
    {"task acceleration bounds", "failed to assemble task acceleration bounds",
     "accepted acceleration violates task acceleration bounds", prepare_task_bound_rows, false, rows_accept, nullptr},
    {"centroidal momentum-rate bounds", "failed to assemble centroidal momentum-rate bounds",
     "accepted acceleration violates centroidal momentum-rate bounds", prepare_centroidal_bound_rows, true, centroidal_accept,
     nullptr},
    {"contact", "failed to assemble contact acceleration constraints",
     "accepted acceleration violates contact acceleration constraints", prepare_contact_rows, false, rows_accept,
     nullptr},
    {"tight point constraint", "failed to assemble tight point acceleration constraints",
     "accepted acceleration violates tight point acceleration constraints", prepare_tight_point_rows, false, rows_accept,
     tight_point_axes},
    {"tight frame pose constraint", "failed to assemble tight frame pose acceleration constraints",
     "accepted acceleration violates tight frame pose acceleration constraints", prepare_tight_frame_pose_rows, false,
     rows_accept, tight_frame_pose_axes},
    {"torso pose bound constraint", "failed to assemble torso pose bound acceleration constraints",
     "accepted acceleration violates torso pose bound acceleration constraints", prepare_torso_pose_bound_rows, false,
     rows_accept, torso_pose_bound_axes},
    {"relative pose constraint", "failed to assemble relative pose acceleration constraints",
     "accepted acceleration violates relative pose acceleration constraints", prepare_relative_pose_rows, false, rows_accept,
     relative_pose_axes},
    {"CoM support-polygon constraint",
     "failed to assemble CoM support-polygon acceleration constraints",
     "accepted acceleration violates CoM support-polygon acceleration constraints", prepare_com_support_polygon_rows, false,
     rows_accept, nullptr},
    {"capture-point constraint", "failed to assemble capture-point acceleration constraints",
     "accepted acceleration violates capture-point acceleration constraints", prepare_capture_point_rows, false, rows_accept,
     nullptr},
    {"ZMP constraint", "failed to assemble ZMP acceleration constraints",
     "accepted acceleration violates ZMP acceleration constraints", prepare_zmp_rows, false, rows_accept, nullptr},
}};

}  // namespace soravel::detail
