// Support polygon geometry: hull, margin, half-planes, containment and the support-frame rule.
#include "detail/constraints/support_polygon.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "soravel/types.hpp"

namespace soravel::detail {

namespace {

// Absolute and not scaled to the polygon: the same number serves as a length for point distances,
// edge lengths and inradius, and as an area for cross products and hull area.
constexpr double kGeometryTolerance = 1e-12;

// Twice the signed area of the triangle a, b, p, positive when p lies left of the line from a to
// b. For a = (0, 0), b = (1, 0), p = (0, 1) it is 1 * 1 - 0 * 0 = 1.
double cross(const SupportPoint2& a, const SupportPoint2& b, const SupportPoint2& p) {
  const SupportPoint2 ab = b - a;
  const SupportPoint2 ap = p - a;
  return ab.x() * ap.y() - ab.y() * ap.x();
}

// Shoelace sum, positive for counter-clockwise order. The modulo closes the last edge back to
// vertex 0. The unit square sums to 2 and gives 1; an empty list gives 0.
double signed_area(const std::vector<SupportPoint2>& polygon) {
  double twice = 0.0;
  const std::size_t n = polygon.size();
  for (std::size_t i = 0; i < n; ++i) {
    const SupportPoint2& a = polygon[i];
    const SupportPoint2& b = polygon[(i + 1) % n];
    twice += a.x() * b.y() - b.x() * a.y();
  }
  return 0.5 * twice;
}

// Mean of the vertices, not the area centroid, so closely spaced vertices pull it toward them. The
// list must not be empty, because the sum is divided by its size.
SupportPoint2 vertex_mean(const std::vector<SupportPoint2>& polygon) {
  SupportPoint2 sum = SupportPoint2::Zero();
  for (const SupportPoint2& v : polygon) sum += v;
  return sum / static_cast<double>(polygon.size());
}

}  // namespace

bool SupportPolygonGeometry::contains(const SupportPoint2& p) const {
  // The smaller of the two counts keeps the loop within both arrays should they disagree.
  const Eigen::Index n = std::min<Eigen::Index>(normals.rows(), offsets.size());
  // A geometry that was never prepared bounds nothing, so it vouches for no point.
  if (n == 0) return false;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double v = normals(i, 0) * p.x() + normals(i, 1) * p.y() - offsets[i];
    // The finiteness test has to be there because a NaN compares false with the limit and would
    // count as inside. The relative term passes 1e-8 only for |v| above 9999, where v is far
    // beyond either limit, so 1e-8 is the slack in effect.
    if (!std::isfinite(v) || v > std::max(1e-8, (std::abs(v) + 1.0) * 1e-12)) return false;
  }
  return true;
}

std::string format_name_suffix(const std::string& prefix, const std::string& name) {
  return prefix + " '" + name + "'";
}

std::pair<bool, double> is_same_2d_point(const SupportPoint2& a, const SupportPoint2& b) {
  const double distance = (a - b).norm();
  return {distance <= kGeometryTolerance, distance};
}

// Coordinates must be finite: a NaN would break the ordering that std::sort relies on.
// prepare_support_polygon_geometry checks this before it calls.
std::vector<SupportPoint2> compute_convex_hull_2d(std::vector<SupportPoint2> points) {
  std::sort(points.begin(), points.end(), [](const SupportPoint2& a, const SupportPoint2& b) {
    return a.x() < b.x() || (a.x() == b.x() && a.y() < b.y());
  });
  std::vector<SupportPoint2> unique;
  unique.reserve(points.size());
  // Sorting puts equal points next to each other, so comparing with the last kept point is enough
  // to drop exact repeats.
  for (const SupportPoint2& p : points)
    if (unique.empty() || !is_same_2d_point(unique.back(), p).first) unique.push_back(p);
  // Also keeps an empty list away from unique.size() - 1 below, which would wrap around.
  if (unique.size() <= 2) return unique;

  std::vector<SupportPoint2> hull;
  hull.reserve(2 * unique.size());
  for (const SupportPoint2& p : unique) {
    // Pops the last point unless the path turns left there by more than the tolerance. With (0,
    // 0), (1, 0) and then (2, 0) the cross product is 0, so (1, 0) goes.
    while (hull.size() >= 2 && cross(hull[hull.size() - 2], hull.back(), p) <= kGeometryTolerance)
      hull.pop_back();
    hull.push_back(p);
  }
  // The lower chain ends at the largest point. The upper chain starts from it and must never pop
  // it, hence the size test in the loop below.
  const std::size_t lower_size = hull.size();
  // Starts at the second-largest point, since the largest is already on the hull, and runs down to
  // index 0 without the unsigned index wrapping.
  for (std::size_t i = unique.size() - 1; i-- > 0;) {
    const SupportPoint2& p = unique[i];
    while (hull.size() > lower_size &&
           cross(hull[hull.size() - 2], hull.back(), p) <= kGeometryTolerance)
      hull.pop_back();
    hull.push_back(p);
  }
  // The upper chain ended by pushing the smallest point again. Collinear input is left with its
  // two end points here, which callers recognise by a size below 3.
  hull.pop_back();
  return hull;
}

SupportPolygonGeometryResult prepare_support_polygon_geometry(
    const ComSupportPolygonConstraintDefinition& definition, const std::string& label,
    const std::string& source_id) {
  SupportPolygonGeometryResult result;
  // Resets the geometry on each failure, so a caller never receives a partly built polygon along
  // with an error status.
  const auto fail = [&](SolverStatus status, const char* text) {
    result.status = static_cast<int>(status);
    result.message = format_name_suffix(label, source_id) + " " + text;
    result.geometry = SupportPolygonGeometry();
    return result;
  };
  const Eigen::MatrixXd& polygon = definition.support_polygon;
  if (polygon.rows() < 3 || polygon.cols() < 2)
    return fail(SolverStatus::INVALID_INPUT,
                "support_polygon must have at least 3 rows and 2 columns");
  // Must precede the range checks, as NaN compares false with every bound and would pass them.
  // Columns after the second are tested too, although only the first two supply coordinates.
  if (!polygon.allFinite() || !std::isfinite(definition.margin) ||
      !std::isfinite(definition.proximity_fraction))
    return fail(SolverStatus::NON_FINITE_INPUT,
                "geometry definition must contain only finite values");
  if (definition.margin < 0.0 || definition.margin > 1.0 || definition.proximity_fraction < 0.0)
    return fail(SolverStatus::INVALID_INPUT,
                "margin must be in [0, 1] and proximity_fraction must be non-negative");

  std::vector<SupportPoint2> points;
  points.reserve(static_cast<std::size_t>(polygon.rows()));
  for (Eigen::Index i = 0; i < polygon.rows(); ++i)
    points.emplace_back(polygon(i, 0), polygon(i, 1));
  std::vector<SupportPoint2> hull = compute_convex_hull_2d(std::move(points));
  // The negated comparison also refuses a NaN area, which a plain <= would let through.
  if (hull.size() < 3 || !(std::abs(signed_area(hull)) > kGeometryTolerance))
    return fail(SolverStatus::INVALID_INPUT, "convex hull is degenerate or collinear");
  if (signed_area(hull) < 0.0) std::reverse(hull.begin(), hull.end());

  const SupportPoint2 mean = vertex_mean(hull);
  double size = 0.0;
  for (const SupportPoint2& v : hull) size += (v - mean).norm();
  size /= static_cast<double>(hull.size());
  if (!(size > kGeometryTolerance && std::isfinite(size)))
    return fail(SolverStatus::INVALID_INPUT, "support polygon characteristic size is degenerate");

  // The margin moves each vertex a fixed distance along its ray to the mean, not the edges.
  const double shrink = size * definition.margin;
  // For corners at (+-1, +-1) the size is sqrt(2); a margin of 0.1 gives a shrink of 0.1414 and
  // moves the corner (1, 1) to (0.9, 0.9). A vertex no farther from the mean than the shrink stops
  // at the mean instead of crossing it. Vertices at unequal distances move by unequal fractions,
  // which can merge them or break convexity, so the hull is taken again.
  if (shrink > 0.0) {
    std::vector<SupportPoint2> moved;
    moved.reserve(hull.size());
    for (const SupportPoint2& v : hull) {
      const double r = (mean - v).norm();
      moved.push_back(r <= kGeometryTolerance || r <= shrink
                          ? mean
                          : SupportPoint2(v + (shrink / r) * (mean - v)));
    }
    hull = compute_convex_hull_2d(std::move(moved));
    if (hull.size() < 3 || !(std::abs(signed_area(hull)) > kGeometryTolerance))
      return fail(SolverStatus::INVALID_INPUT, "margin collapses the support polygon");
  }

  const Eigen::Index n = static_cast<Eigen::Index>(hull.size());
  const SupportPoint2 centre = vertex_mean(hull);
  Eigen::MatrixXd normals(n, 2);
  Eigen::VectorXd offsets(n);
  double inradius = std::numeric_limits<double>::infinity();
  for (Eigen::Index i = 0; i < n; ++i) {
    const SupportPoint2& a = hull[static_cast<std::size_t>(i)];
    const SupportPoint2& b = hull[static_cast<std::size_t>((i + 1) % n)];
    const SupportPoint2 e = b - a;
    const double length = e.norm();
    if (!(length > kGeometryTolerance))
      return fail(SolverStatus::INVALID_INPUT, "half-plane geometry is degenerate");
    // Turning a counter-clockwise edge by -90 degrees points it outward. The edge from (-1, -1) to
    // (1, -1) gives the normal (0, -1) and the offset 1, that is -y <= 1.
    SupportPoint2 normal(e.y() / length, -e.x() / length);
    double offset = normal.dot(a);
    // Keeps the centre on the inner side, so the sign of the inequality does not rest on vertex
    // order alone.
    if (normal.dot(centre) > offset) {
      normal = -normal;
      offset = -offset;
    }
    const double distance = offset - normal.dot(centre);
    if (!(distance > kGeometryTolerance && std::isfinite(distance)))
      return fail(SolverStatus::INVALID_INPUT, "half-plane geometry is degenerate");
    normals.row(i) = normal.transpose();
    offsets[i] = offset;
    inradius = std::min(inradius, distance);
  }
  if (!(std::isfinite(inradius) && inradius > kGeometryTolerance))
    return fail(SolverStatus::INVALID_INPUT, "half-plane geometry is degenerate");

  // Filled only after the last check, from locals that are not used again once moved.
  SupportPolygonGeometry& geometry = result.geometry;
  geometry.vertices = std::move(hull);
  geometry.normals = std::move(normals);
  geometry.offsets = std::move(offsets);
  geometry.characteristic_size = size;
  geometry.inradius = inradius;
  geometry.proximity_threshold = definition.proximity_fraction > 0.0
                                     ? definition.proximity_fraction * inradius
                                     : std::numeric_limits<double>::infinity();
  return result;
}

bool same_support_polygon_geometry(const ComSupportPolygonConstraintDefinition& a,
                                   const ComSupportPolygonConstraintDefinition& b) {
  // Compares bits rather than values: 0.0 and -0.0 differ, while a NaN equals a NaN with the same
  // bits. The row and column counts are compared first so that both buffers hold the number of
  // doubles memcmp reads.
  const auto same = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
  const Eigen::MatrixXd& p = a.support_polygon;
  const Eigen::MatrixXd& r = b.support_polygon;
  return p.rows() == r.rows() && p.cols() == r.cols() && same(a.margin, b.margin) &&
         same(a.proximity_fraction, b.proximity_fraction) &&
         (p.size() == 0 ||
          std::memcmp(p.data(), r.data(),
                      sizeof(double) * static_cast<std::size_t>(p.size())) == 0);
}

bool is_structurally_fixed_support_frame(const RobotModel& model, const std::string& frame_name) {
  if (frame_name == "world") return true;
  if (frame_name.empty() || !model.has_frame(frame_name)) return false;
  const rigid_body::Model& tree = model.model;
  const RobotModel::FrameIndex index = model.get_frame_id(frame_name);
  // frames is indexed directly below, so the index is checked against its size first.
  if (index >= tree.frames.size()) return false;
  // Every joint kind of the rigid-body layer has motion of its own (there are no composite or
  // mimic joints), so a frame behind any joint but the universe moves.
  return tree.frames[index].parent_joint == 0;
}

}  // namespace soravel::detail
