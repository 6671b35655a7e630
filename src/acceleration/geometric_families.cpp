#include "acceleration/geometric_families.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <initializer_list>
#include <utility>

#include "acceleration/solve_road.hpp"
#include "acceleration/torso_pose_bound_family.hpp"
#include "soravel/model.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {

namespace {

template <typename Family>
bool take(AccelerationSolveRoad& road, Family& family, RowFamilySlotIndex slot) {
  if (family.status != 0) {
    return road.fail_fresh(static_cast<SolverStatus>(family.status), std::move(family.message));
  }
  road.row_families[slot] =
      RowFamilySlot{&family.rows, static_cast<Eigen::Index>(family.row_count)};
  road.geometric.any = true;
  return true;
}

// Tightening of the rows of a failed check for the one re-solve: the failure's measured excess,
// half again, plus a hair. Returns whether any row changed.
constexpr double kResolveFactor = 1.5;
constexpr double kResolveHair = 1e-9;

bool tighten_com_rows(AccelerationSolveRoad& road, std::size_t j) {
  const PreparedComSupportPolygonConstraint& p = road.geometric.com_support_polygon.prepared[j];
  AffineAccelerationConstraint& rows = road.geometric.com_support_polygon.rows[j];
  ComPathExcess excess;
  try {
    excess = measure_com_support_polygon_path_excess(p, road.model, road.q, road.dq, road.ddq, road.dt);
  } catch (const std::exception&) {
    return false;
  }
  bool changed = false;
  if (rows.coefficient_matrix.cols() != road.ddq.size() ||
      rows.affine_bias.size() != rows.coefficient_matrix.rows()) {
    return false;
  }
  // Moved inward from the row's value under the failed ddq, which need not lie on the bound
  // when the excess comes from the true path alone. A side that would cross the other is left
  // alone: the backend refuses crossed rows.
  const Eigen::VectorXd linear = rows.coefficient_matrix * road.ddq + rows.affine_bias;
  for (Eigen::Index i = 0; i < excess.upper.size() && i < rows.upper_bounds.size(); ++i) {
    if (excess.upper[i] > 0.0) {
      const double bound = std::min(rows.upper_bounds[i], linear[i]) - kResolveFactor * excess.upper[i] -
                           kResolveHair;
      if (std::isfinite(bound) && bound >= rows.lower_bounds[i]) {
        rows.upper_bounds[i] = bound;
        changed = true;
      }
    }
    if (excess.lower[i] > 0.0) {
      const double bound = std::max(rows.lower_bounds[i], linear[i]) + kResolveFactor * excess.lower[i] +
                           kResolveHair;
      if (std::isfinite(bound) && bound <= rows.upper_bounds[i]) {
        rows.lower_bounds[i] = bound;
        changed = true;
      }
    }
  }
  return changed;
}

// Rows whose point left the polygon at the next state: the gap between the point of the rows
// and the point of the true next state, taken off the row's own bound (`offsets`, before any
// tightening: a later re-solve measures its gap against that bound too).
bool tighten_half_planes(AffineAccelerationConstraint& rows, Eigen::Index first_plane,
                         const Eigen::VectorXd& ddq, const Eigen::VectorXd& slacks,
                         double scale, const Eigen::VectorXd& offsets) {
  if (slacks.size() + first_plane != rows.coefficient_matrix.rows() || !slacks.allFinite() ||
      offsets.size() != slacks.size() || !offsets.allFinite() || !std::isfinite(scale)) {
    return false;
  }
  const Eigen::VectorXd linear = rows.coefficient_matrix * ddq + rows.affine_bias;
  bool changed = false;
  for (Eigen::Index i = 0; i < slacks.size(); ++i) {
    if (slacks[i] >= 0.0) continue;
    const Eigen::Index r = first_plane + i;
    const double gap = offsets[i] - slacks[i] * scale - linear[r];
    if (!(gap > 0.0) || !std::isfinite(gap)) continue;
    const double bound = offsets[i] - kResolveFactor * gap - kResolveHair;
    if (!(bound < rows.upper_bounds[r])) continue;
    rows.upper_bounds[r] = bound;
    changed = true;
  }
  return changed;
}

// A row whose step broke its limits along the true path: its side moved inward from the row's
// acceleration under the failed ddq by the excess, half again, plus a hair. A side that would
// cross the other is left alone.
bool tighten_scalar_rows(AccelerationSolveRoad& road, const std::function<RowPathExcess()>& measure,
                         AffineAccelerationConstraint& rows) {
  RowPathExcess excess;
  try {
    excess = measure();
  } catch (const std::exception&) {
    return false;
  }
  if (excess.upper.size() != rows.coefficient_matrix.rows() ||
      rows.affine_bias.size() != rows.coefficient_matrix.rows() ||
      rows.coefficient_matrix.cols() != road.ddq.size()) {
    return false;
  }
  const Eigen::VectorXd linear = rows.coefficient_matrix * road.ddq + rows.affine_bias;
  bool changed = false;
  for (Eigen::Index i = 0; i < excess.upper.size(); ++i) {
    if (excess.upper[i] > 0.0) {
      const double bound = linear[i] - kResolveFactor * excess.upper[i] - kResolveHair;
      if (std::isfinite(bound) && bound < rows.upper_bounds[i] && bound >= rows.lower_bounds[i]) {
        rows.upper_bounds[i] = bound;
        changed = true;
      }
    }
    if (excess.lower[i] > 0.0) {
      const double bound = linear[i] + kResolveFactor * excess.lower[i] + kResolveHair;
      if (std::isfinite(bound) && bound > rows.lower_bounds[i] && bound <= rows.upper_bounds[i]) {
        rows.lower_bounds[i] = bound;
        changed = true;
      }
    }
  }
  return changed;
}

}  // namespace

PreparedTightPointFamily prepare_tight_point_family(
    const RobotModel& model, const std::vector<TightPointAccelerationConstraint>& constraints,
    double dt, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    SourceIdRegistry& registry) {
  return prepare_geometric_family<PreparedTightPointConstraint>(
      constraints, kTightPointLabel, registry,
      [&](const TightPointAccelerationConstraint& c) {
        return prepare_tight_point_constraint(c, model, dt, lower, upper);
      },
      [](const PreparedTightPointConstraint& p) -> const AffineAccelerationConstraint& {
        return p.scalar_constraint.state_box.constraint;
      });
}

PreparedRelativePoseFamily prepare_relative_pose_family(
    const RobotModel& model, const std::vector<RelativePoseAccelerationConstraint>& constraints,
    double dt, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    SourceIdRegistry& registry) {
  return prepare_geometric_family<PreparedRelativePoseConstraint>(
      constraints, kRelativePoseLabel, registry,
      [&](const RelativePoseAccelerationConstraint& c) {
        return prepare_relative_pose_constraint(c, model, dt, lower, upper);
      },
      [](const PreparedRelativePoseConstraint& p) -> const AffineAccelerationConstraint& {
        return p.scalar_constraint.state_box.constraint;
      });
}

PreparedComSupportPolygonFamily prepare_com_support_polygon_family(
    const RobotModel& model, const std::vector<ComSupportPolygonAccelerationConstraint>& constraints,
    double dt, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    SourceIdRegistry& registry) {
  return prepare_geometric_family<PreparedComSupportPolygonConstraint>(
      constraints, kComSupportPolygonLabel, registry,
      [&](const ComSupportPolygonAccelerationConstraint& c) {
        return prepare_com_support_polygon_constraint(c, model, dt, lower, upper);
      },
      [](const PreparedComSupportPolygonConstraint& p) -> const AffineAccelerationConstraint& {
        return p.box.constraint;
      });
}

bool prepare_geometric_balance_families(AccelerationSolveRoad& road) {
  const AccelerationSolveOptions& o = road.options;
  const RobotModel& model = road.model;
  const double dt = road.dt;
  const Eigen::VectorXd& lower = road.box.lower;
  const Eigen::VectorXd& upper = road.box.upper;
  GeometricBalanceFamilies& g = road.geometric;
  if (!o.tight_point_constraints.empty()) {
    g.tight_point = prepare_tight_point_family(model, o.tight_point_constraints, dt, lower, upper,
                                               road.source_ids);
    if (!take(road, g.tight_point, kTightPointSlot)) return false;
  }
  if (!o.tight_frame_pose_constraints.empty()) {
    g.tight_frame_pose = prepare_tight_frame_pose_family(model, o.tight_frame_pose_constraints,
                                                         lower, upper, road.source_ids, dt);
    if (!take(road, g.tight_frame_pose, kTightFramePoseSlot)) return false;
  }
  if (!o.torso_pose_bound_constraints.empty()) {
    g.torso_pose_bound = prepare_torso_pose_bound_family(model, o.torso_pose_bound_constraints,
                                                         lower, upper, road.source_ids, dt);
    if (!take(road, g.torso_pose_bound, kTorsoPoseBoundSlot)) return false;
  }
  if (!o.relative_pose_constraints.empty()) {
    g.relative_pose = prepare_relative_pose_family(model, o.relative_pose_constraints, dt, lower,
                                                   upper, road.source_ids);
    if (!take(road, g.relative_pose, kRelativePoseSlot)) return false;
  }
  if (!o.com_support_polygon_constraints.empty()) {
    g.com_support_polygon = prepare_com_support_polygon_family(
        model, o.com_support_polygon_constraints, dt, lower, upper, road.source_ids);
    if (!take(road, g.com_support_polygon, kComSupportPolygonSlot)) return false;
  }
  if (!o.capture_point_constraints.empty()) {
    g.capture_point =
        prepare_capture_point_constraints(model, o.capture_point_constraints, road.source_ids, dt);
    if (!take(road, g.capture_point, kCapturePointSlot)) return false;
  }
  if (!o.zmp_constraints.empty()) {
    g.zmp = prepare_zmp_constraints(model, o.zmp_constraints, road.source_ids);
    if (!take(road, g.zmp, kZmpSlot)) return false;
  }
  return true;
}

bool validate_predicted_geometric_balance_families(AccelerationSolveRoad& road,
                                                   const PreparedJointStateBox& next_box) {
  GeometricBalanceFamilies& g = road.geometric;
  if (!g.any) return true;
  AccelerationSolverResult& w = road.working;
  const RobotModel& model = road.model;
  const Eigen::VectorXd& lo = next_box.lower;
  const Eigen::VectorXd& hi = next_box.upper;
  const auto fail = [&](ScalarGeometricConstraintResult& r) {
    return road.fail_fresh(static_cast<SolverStatus>(r.status), std::move(r.message));
  };
  ScalarGeometricConstraintResult r;
  for (std::size_t j = 0; j < g.tight_point.prepared.size(); ++j) {
    const PreparedTightPointConstraint& p = g.tight_point.prepared[j];
    r = validate_tight_point_constraint_acceptance(p, model, road.q, road.dq, road.ddq, road.dt, lo, hi);
    if (r.status != 0) {
      g.resolve_requested =
          g.resolves < kGeometricResolveLimit && j < g.tight_point.rows.size() &&
          tighten_scalar_rows(road, [&] {
            return measure_tight_point_path_excess(p, road.model, road.q, road.dq, road.ddq, road.dt);
          }, g.tight_point.rows[j]);
      return fail(r);
    }
  }
  for (PreparedFixedFramePoseFamily* family : {&g.tight_frame_pose, &g.torso_pose_bound}) {
    for (std::size_t j = 0; j < family->prepared.size(); ++j) {
      const PreparedFixedFramePoseConstraint& p = family->prepared[j];
      r = validate_fixed_frame_pose_constraint_acceptance(p, model, road.q, road.dq, road.ddq,
                                                          road.dt, lo, hi);
      if (r.status != 0) {
        g.resolve_requested =
            g.resolves < kGeometricResolveLimit && j < family->rows.size() &&
            tighten_scalar_rows(road, [&] {
              return measure_fixed_frame_pose_path_excess(p, road.model, road.q, road.dq, road.ddq,
                                                          road.dt);
            }, family->rows[j]);
        return fail(r);
      }
    }
  }
  for (std::size_t j = 0; j < g.relative_pose.prepared.size(); ++j) {
    const PreparedRelativePoseConstraint& p = g.relative_pose.prepared[j];
    r = validate_relative_pose_constraint_acceptance(p, model, road.q, road.dq, road.ddq, road.dt,
                                                     lo, hi);
    if (r.status != 0) {
      g.resolve_requested =
          g.resolves < kGeometricResolveLimit && j < g.relative_pose.rows.size() &&
          tighten_scalar_rows(road, [&] {
            return measure_relative_pose_path_excess(p, road.model, road.q, road.dq, road.ddq,
                                                     road.dt);
          }, g.relative_pose.rows[j]);
      return fail(r);
    }
  }
  for (std::size_t j = 0; j < g.com_support_polygon.prepared.size(); ++j) {
    r = validate_com_support_polygon_constraint_acceptance(g.com_support_polygon.prepared[j], model,
                                                           road.q, road.dq, road.ddq, road.dt, lo, hi,
                                                           &road.levels.state_workspace);
    if (r.status != 0) {
      g.resolve_requested = g.resolves < kGeometricResolveLimit && tighten_com_rows(road, j);
      return fail(r);
    }
  }
  for (std::size_t j = 0; j < g.capture_point.constraints.size(); ++j) {
    CapturePointAccelerationDiagnostics d;
    r = validate_capture_point_constraint_acceptance(g.capture_point.constraints[j], model,
                                                     w.q_solution, w.joint_velocities_next, &d,
                                                     &road.levels.state_workspace);
    if (r.status != 0) {
      g.resolve_requested =
          g.resolves < kGeometricResolveLimit &&
          tighten_half_planes(g.capture_point.rows[j], 0, road.ddq, d.half_plane_slacks, 1.0,
                              g.capture_point.constraints[j].geometry.offsets);
      return fail(r);
    }
    w.capture_point_diagnostics.push_back(std::move(d));
  }
  for (std::size_t j = 0; j < g.zmp.constraints.size(); ++j) {
    ZmpAccelerationDiagnostics d;
    r = validate_zmp_constraint_acceptance(g.zmp.constraints[j], model, w.q_solution,
                                           w.joint_velocities_next, road.ddq, &d,
                                           &road.levels.state_workspace);
    if (r.status != 0) {
      if (g.resolves < kGeometricResolveLimit && std::isfinite(d.force_z)) {
        AffineAccelerationConstraint& rows = g.zmp.rows[j];
        const double gate = rows.coefficient_matrix.row(0).dot(road.ddq) + rows.affine_bias[0];
        const double fz_min = g.zmp.constraints[j].constraint.fz_min;
        bool changed = false;
        if (d.force_z < fz_min && gate > d.force_z) {
          rows.lower_bounds[0] = std::max(rows.lower_bounds[0], fz_min + kResolveFactor * (gate - d.force_z)) +
                                 kResolveHair;
          changed = true;
        } else if (d.force_z > 0.0) {
          // Half-plane rows are (n . p - d) f_z: the slack in metres times the force.
          changed = tighten_half_planes(rows, 1, road.ddq, d.half_plane_slacks, d.force_z,
                                        Eigen::VectorXd::Zero(d.half_plane_slacks.size()));
        }
        g.resolve_requested = changed;
      }
      return fail(r);
    }
    w.zmp_diagnostics.push_back(std::move(d));
  }
  return true;
}

}  // namespace soravel::detail
