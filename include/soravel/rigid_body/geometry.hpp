// Collision and visual geometry: shapes, geometry objects attached to a model's joints, collision
// pairs, world placements and signed distances.
//
// Distance conventions (every shape pair): d > 0 is the separation, d < 0 minus the penetration
// depth. The witness points are in world coordinates, p1 on the pair's first object and p2 on the
// second, with p2 - p1 = d n: n points from the first object to the second and |p2 - p1| = |d|.
// Triangle meshes are surfaces (hollow): a shape inside a closed mesh is separated from it.
#pragma once

#include <array>
#include <cfloat>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "soravel/rigid_body/model.hpp"
#include "soravel/rigid_body/spatial.hpp"

namespace fcl {
template <typename S>
class CollisionGeometry;
}  // namespace fcl

namespace soravel::rigid_body {

// Shape kinds, numbered like the usual collision-library convention (bounding-volume kinds 1-8
// for triangle meshes, primitives from 9). Meshes built here are always BV_OBBRSS.
enum class NodeType : int {
  BV_UNKNOWN = 0,
  BV_AABB = 1,
  BV_OBB = 2,
  BV_RSS = 3,
  BV_kIOS = 4,
  BV_OBBRSS = 5,
  BV_KDOP16 = 6,
  BV_KDOP18 = 7,
  BV_KDOP24 = 8,
  GEOM_BOX = 9,
  GEOM_SPHERE = 10,
  GEOM_CAPSULE = 11,
  GEOM_CONE = 12,
  GEOM_CYLINDER = 13,
  GEOM_CONVEX = 14,
  GEOM_PLANE = 15,
  GEOM_HALFSPACE = 16,
  GEOM_TRIANGLE = 17,
  GEOM_OCTREE = 18,
  GEOM_ELLIPSOID = 19,
};

// "GEOM_BOX", "BV_OBBRSS", ...
const char* node_type_name(NodeType type);

struct AABB {
  Eigen::Vector3d min = Eigen::Vector3d::Zero();
  Eigen::Vector3d max = Eigen::Vector3d::Zero();
  Eigen::Vector3d center() const { return 0.5 * (min + max); }
  Eigen::Vector3d half_extents() const { return 0.5 * (max - min); }
};

// An immutable collision shape in its own local frame. Capsules, cylinders and cones lie along
// local z, centred on the origin (the cone's apex at +z). Factories take full lengths, as URDF
// does; the accessors return half lengths.
//
// Factories accept any numbers; a shape with a negative or non-finite size is kept (its
// accessors report what was given) but every distance query on it throws std::runtime_error.
class CollisionShape {
 public:
  using Triangle = std::array<int, 3>;

  static std::shared_ptr<CollisionShape> sphere(double radius);
  // Full side lengths.
  static std::shared_ptr<CollisionShape> box(double x, double y, double z);
  // `length` is the length of the cylindrical part (between the two cap centres).
  static std::shared_ptr<CollisionShape> capsule(double radius, double length);
  static std::shared_ptr<CollisionShape> cylinder(double radius, double length);
  static std::shared_ptr<CollisionShape> cone(double radius, double length);
  static std::shared_ptr<CollisionShape> ellipsoid(double rx, double ry, double rz);
  // Triangle surface as one bounding-volume hierarchy. std::invalid_argument on an index out of
  // range, a non-finite vertex or no triangle.
  static std::shared_ptr<CollisionShape> mesh(std::vector<Eigen::Vector3d> vertices,
                                              std::vector<Triangle> triangles);

  NodeType node_type() const { return type_; }
  bool is_mesh() const { return type_ == NodeType::BV_OBBRSS; }
  const char* type_name() const { return node_type_name(type_); }

  // Sphere, capsule, cylinder and cone radius; std::logic_error for other kinds.
  double radius() const;
  // Half length of a capsule's, cylinder's or cone's axis; std::logic_error for other kinds.
  double half_length() const;
  // Box half sides; std::logic_error for other kinds.
  Eigen::Vector3d half_sides() const;
  // Ellipsoid radii; std::logic_error for other kinds.
  Eigen::Vector3d radii() const;
  // Mesh vertices and triangles (empty for primitives).
  const std::vector<Eigen::Vector3d>& vertices() const { return vertices_; }
  const std::vector<Triangle>& triangles() const { return triangles_; }
  // The mesh's distinct vertex positions (a mesh file repeats them per triangle): the points
  // whose hull the distance queries use as a bound.
  const std::vector<Eigen::Vector3d>& hull_points() const { return hull_points_; }

  // True for a closed mesh whose vertices all lie behind each triangle's plane (to 1e-6 of its
  // size): its surface bounds a convex solid, so distances to it while apart are those of its
  // vertices' hull. Tested when the mesh is built, for meshes up to ten million vertex-plane
  // checks; larger meshes count as not convex.
  bool closed_convex() const { return closed_convex_; }

  // Axis-aligned bounding box in the shape's frame (without the swept-sphere radius).
  AABB local_aabb() const;

  // Radius of a sphere swept over the shape; 0 unless set. Distances subtract it.
  double swept_sphere_radius() const { return swept_radius_; }
  void set_swept_sphere_radius(double radius) { swept_radius_ = radius; }

  // True when every size is finite and not negative (a mesh is always valid).
  bool valid() const;

  // The underlying collision-library object (null when the sizes are invalid).
  const std::shared_ptr<const fcl::CollisionGeometry<double>>& fcl_geometry() const { return fcl_; }

  // Bounding-volume tree over a mesh's triangles, for culling distance queries: each node has
  // a sphere and an oriented box around its triangles, the box along the principal axes of its
  // vertices (a surface patch gets a thin box) or along the mesh axes, whichever is smaller.
  // Node 0 is the root; a leaf (left < 0) holds the triangles bound_tree_order()[begin, end).
  struct BoundNode {
    Eigen::Matrix3d axes;    // box axes (columns, a rotation) in the mesh frame
    Eigen::Vector3d center;  // sphere centre, also the box centre
    double radius;
    Eigen::Vector3d half_extents;  // of the box, along its axes
    int left, right;
    int begin, end;
  };
  const std::vector<BoundNode>& bound_tree() const { return tree_; }
  const std::vector<int>& bound_tree_order() const { return tree_order_; }

 private:
  CollisionShape() = default;
  static std::shared_ptr<CollisionShape> make_primitive(NodeType type, const Eigen::Vector3d& p);

  NodeType type_ = NodeType::BV_UNKNOWN;
  // box: half sides; sphere: (r, 0, 0); capsule, cylinder, cone: (r, half length, 0);
  // ellipsoid: radii.
  Eigen::Vector3d params_ = Eigen::Vector3d::Zero();
  double swept_radius_ = 0.0;
  std::vector<Eigen::Vector3d> vertices_;
  std::vector<Triangle> triangles_;
  std::vector<Eigen::Vector3d> hull_points_;
  std::vector<BoundNode> tree_;
  std::vector<int> tree_order_;
  AABB mesh_aabb_;
  bool closed_convex_ = false;
  std::shared_ptr<const fcl::CollisionGeometry<double>> fcl_;
};

// Loads every mesh of a file (STL, DAE, OBJ, ...) into one triangle surface: node transforms
// applied (the scene root's own transform only to meshes on the root), then the per-axis scale.
// COLLADA keeps its axes (no up-axis rotation). std::invalid_argument when the file cannot be
// read or holds no triangle.
std::shared_ptr<CollisionShape> load_mesh(const std::string& path,
                                          const Eigen::Vector3d& scale = Eigen::Vector3d::Ones());

struct DistanceRequest {
  // Witness points come with every distance here at no extra cost; the flag is kept for
  // callers that record what they asked for.
  bool enable_nearest_points = true;
  // When false, penetration is reported as distance 0.
  bool enable_signed_distance = true;
};

struct DistanceResult {
  double min_distance = DBL_MAX;
  std::array<Eigen::Vector3d, 2> nearest_points{Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
  Eigen::Vector3d normal = Eigen::Vector3d::Zero();
  // Triangle of each side that realised the distance (-1 for a primitive side). The next query
  // of the same pair starts its search there, which only speeds it up: clear() keeps them.
  std::array<int, 2> triangles{-1, -1};

  void clear() {
    min_distance = DBL_MAX;
    nearest_points[0].setZero();
    nearest_points[1].setZero();
    normal.setZero();
  }
};

// Signed distance between shape a at world placement Ma and shape b at Mb. The result is
// cleared first. std::runtime_error when a shape is invalid, a placement is not finite or the
// collision library fails; the call never blocks or aborts.
const DistanceResult& shape_distance(const CollisionShape& a, const SE3& Ma, const CollisionShape& b,
                                     const SE3& Mb, const DistanceRequest& request,
                                     DistanceResult& result);
DistanceResult shape_distance(const CollisionShape& a, const SE3& Ma, const CollisionShape& b,
                              const SE3& Mb, const DistanceRequest& request = DistanceRequest());

// A lower bound of the signed distance of a pair with a mesh, far cheaper than the distance
// itself: the distance of the mesh's vertex hull (which holds the surface) to the other shape
// or its hull. -infinity when the hulls touch, for two primitives (their exact distance costs
// as little) and for a placement that is not finite.
double shape_distance_lower_bound(const CollisionShape& a, const SE3& Ma, const CollisionShape& b,
                                  const SE3& Mb);
// The same bound, made to tell whether the pair lies beyond `threshold`: where the hulls do not
// show it, a pair with a mesh has its triangles searched for one nearer than the threshold
// (nearest first, from `hint`, the triangles of the pair's last answer), which costs far less
// than the distance when none is and ends at the first that is. The result exceeds `threshold`
// exactly when the search shows that every triangle lies beyond it; it is -infinity when the
// hinted triangles themselves lie within it.
double shape_distance_lower_bound(const CollisionShape& a, const SE3& Ma, const CollisionShape& b,
                                  const SE3& Mb, double threshold,
                                  const std::array<int, 2>& hint = {-1, -1},
                                  const Eigen::Vector3d& last_normal = Eigen::Vector3d::Zero());

// ---------------------------------------------------------------------------------------------
// Geometry objects attached to a model.

using GeomIndex = std::size_t;
using PairIndex = std::size_t;

enum class GeometryType { VISUAL = 0, COLLISION = 1 };

struct GeometryObject {
  std::string name;            // "<link>_<k>" when built from a URDF
  JointIndex parent_joint = 0;
  FrameIndex parent_frame = 0;
  SE3 placement;               // in parent_joint's frame
  std::shared_ptr<CollisionShape> shape;  // may be null
  std::string mesh_path;       // resolved mesh file, or "BOX", "CYLINDER", "SPHERE", ...
  Eigen::Vector3d mesh_scale = Eigen::Vector3d::Ones();
};

// Two geometry indices, in the order they were given.
struct CollisionPair {
  GeomIndex first = 0;
  GeomIndex second = 0;
  CollisionPair() = default;
  CollisionPair(GeomIndex a, GeomIndex b) : first(a), second(b) {}
  // Unordered: (a, b) equals (b, a).
  bool operator==(const CollisionPair& o) const {
    return (first == o.first && second == o.second) || (first == o.second && second == o.first);
  }
  bool operator!=(const CollisionPair& o) const { return !(*this == o); }
};

struct GeometryModel {
  std::vector<GeometryObject> objects;
  std::vector<CollisionPair> collision_pairs;

  std::size_t ngeoms() const { return objects.size(); }
  std::size_t npairs() const { return collision_pairs.size(); }

  // Appends an object and returns its index.
  GeomIndex add_object(const GeometryObject& object);
  // Index of the first object of that name, ngeoms() when there is none.
  GeomIndex find_object(const std::string& name) const;
  bool exists_object(const std::string& name) const { return find_object(name) < ngeoms(); }

  // Appends a pair unless it is already listed (either order). std::invalid_argument for an
  // index out of range or a pair of one object with itself.
  void add_collision_pair(const CollisionPair& pair);
  // Replaces the pairs by every (i, j), i < j, whose objects hang on different joints, ordered
  // by i, then j.
  void add_all_collision_pairs();
  // Index of the pair (either order), npairs() when absent.
  PairIndex find_collision_pair(const CollisionPair& pair) const;
  // Removes the pair if listed; the other pairs keep their order.
  void remove_collision_pair(const CollisionPair& pair);
  // Removes every pair for which remove(pair) is true; the others keep their order.
  template <typename Predicate>
  void remove_collision_pairs_if(Predicate remove) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < collision_pairs.size(); ++i) {
      if (!remove(collision_pairs[i])) collision_pairs[k++] = collision_pairs[i];
    }
    collision_pairs.resize(k);
  }
  void remove_all_collision_pairs() { collision_pairs.clear(); }
};

// Workspace of a GeometryModel, independent of the model's Data; copyable.
struct GeometryData {
  GeometryData() = default;
  explicit GeometryData(const GeometryModel& model);

  std::vector<SE3> oMg;                      // world placement of every object
  std::vector<bool> active_collision_pairs;  // one per pair, all true; empty: all active
  std::vector<DistanceRequest> distance_requests;  // one per pair
  std::vector<DistanceResult> distance_results;    // one per pair, cleared

  bool pair_active(PairIndex k) const {
    return active_collision_pairs.empty() ||
           (k < active_collision_pairs.size() && active_collision_pairs[k]);
  }
};

// oMg[g] = data.oMi[parent_joint(g)] * placement(g); no forward kinematics.
void update_geometry_placements(const Model& model, const Data& data,
                                const GeometryModel& geom_model, GeometryData& geom_data);
// Runs forward kinematics for q first.
void update_geometry_placements(const Model& model, Data& data, const GeometryModel& geom_model,
                                GeometryData& geom_data, const Eigen::Ref<const VectorXd>& q);

// Distance of pair k at the current placements: clears the pair's result, queries with the
// pair's request, stores and returns the result. std::out_of_range for a bad index;
// std::runtime_error when an object has no shape or the query fails.
const DistanceResult& compute_distance(const GeometryModel& geom_model, GeometryData& geom_data,
                                       PairIndex k);
// shape_distance_lower_bound of pair k at the current placements; std::out_of_range for a bad
// index, -infinity when an object has no shape.
double compute_distance_lower_bound(const GeometryModel& geom_model, const GeometryData& geom_data,
                                    PairIndex k);
// The thresholded bound of pair k, its search starting from the triangles and normal of the
// pair's stored result.
double compute_distance_lower_bound(const GeometryModel& geom_model, const GeometryData& geom_data,
                                    PairIndex k, double threshold);
// Every active pair; returns the index of the smallest finite distance (npairs() when none).
PairIndex compute_distances(const GeometryModel& geom_model, GeometryData& geom_data);

// Resolves a URDF mesh file name against the package directory: "package://" and "model://"
// names and relative paths are looked up under package_dir (they must exist), "file://" names
// and absolute paths are taken as they are. std::invalid_argument for another scheme or a mesh
// that is not found.
std::string resolve_mesh_path(const std::string& filename, const std::string& package_dir);

// Geometry of the URDF's links (their <collision> or <visual> elements) attached to the model's
// link frames: links in the model's depth-first order, elements in file order. Adds no
// collision pair. std::invalid_argument when the file cannot be parsed, a mesh cannot be found
// or loaded, or a link has no frame in the model.
GeometryModel build_geometry_from_urdf(const Model& model, const std::string& urdf_path,
                                       GeometryType type, const std::string& package_dir);
GeometryModel build_geometry_from_urdf_string(const Model& model, const std::string& urdf_xml,
                                              GeometryType type, const std::string& package_dir);

}  // namespace soravel::rigid_body
