// Support polygon geometry shared by every balance constraint: the convex hull of the caller's
// vertices, shrunk toward the vertex mean by a margin, as one half-plane n_i . p <= b_i per edge,
// plus the support-frame rule and the point-in-polygon test of the acceptance checks.
#pragma once

#include <Eigen/Core>
#include <string>
#include <utility>
#include <vector>

#include "soravel/constraint_definitions.hpp"
#include "soravel/model.hpp"

namespace soravel::detail {

using SupportPoint2 = Eigen::Vector2d;

struct SupportPolygonGeometry {
  // Final polygon (after the margin), counter-clockwise from the lexicographically smallest
  // vertex.
  std::vector<SupportPoint2> vertices;
  Eigen::MatrixXd normals;           // n x 2, outward unit normal of edge i (vertex i to i + 1)
  Eigen::VectorXd offsets;           // n; p is inside edge i when normals.row(i) . p <= offsets[i]
  double characteristic_size = 0.0;  // mean vertex distance from the vertex mean, before the margin
  double inradius = 0.0;             // smallest distance of the final vertex mean to an edge line
  double proximity_threshold = 0.0;  // proximity_fraction x inradius, +inf for a fraction of 0

  // Inside up to 1e-8 beyond an edge line; an empty geometry contains no point.
  bool contains(const SupportPoint2& p) const;
};

struct SupportPolygonGeometryResult {
  int status = 0;
  std::string message;
  SupportPolygonGeometry geometry;
};

// prefix + " '" + name + "'".
std::string format_name_suffix(const std::string& prefix, const std::string& name);

// (distance <= 1e-12, distance).
std::pair<bool, double> is_same_2d_point(const SupportPoint2& a, const SupportPoint2& b);

// Monotone-chain hull, counter-clockwise from the lexicographically smallest point; duplicates
// and points within 1e-12 of an edge (cross product) are dropped. Two or fewer distinct points
// come back as they are.
std::vector<SupportPoint2> compute_convex_hull_2d(std::vector<SupportPoint2> points);

// Never throws for bad data: every failure is a status with a message that starts with
// format_name_suffix(label, source_id). frame_name is not read.
SupportPolygonGeometryResult prepare_support_polygon_geometry(
    const ComSupportPolygonConstraintDefinition& definition, const std::string& label,
    const std::string& source_id);

// Whether two definitions give the same geometry: the same polygon, margin and proximity
// fraction bit for bit (the frame does not enter the geometry).
bool same_support_polygon_geometry(const ComSupportPolygonConstraintDefinition& a,
                                   const ComSupportPolygonConstraintDefinition& b);

// "world", or a model frame that no joint with motion separates from the universe.
bool is_structurally_fixed_support_frame(const RobotModel& model, const std::string& frame_name);

}  // namespace soravel::detail
