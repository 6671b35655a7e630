// Visual and collision geometry from a URDF, attached to a built model's link frames.
#include <cmath>
#include <stdexcept>
#include <string>

#include <urdf_model/model.h>
#include <urdf_parser/urdf_parser.h>

#include "rigid_body/urdf_detail.hpp"
#include "soravel/rigid_body/geometry.hpp"

namespace soravel::rigid_body {

namespace {

// Non-finite components are refused here, before they can spread into the rotation matrix and the
// placement product. The exception is an invalid_argument because that is the type build() catches
// in order to add the geometry's name. The quaternion is not normalised here.
SE3 origin_of(const urdf::Pose& pose) {
  const urdf::Rotation& r = pose.rotation;
  const urdf::Vector3& p = pose.position;
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) || !std::isfinite(r.x) ||
      !std::isfinite(r.y) || !std::isfinite(r.z) || !std::isfinite(r.w)) {
    throw std::invalid_argument("geometry origin is not finite");
  }
  // Eigen's scalar constructor takes w first, then x, y, z.
  const Eigen::Quaterniond q(r.w, r.x, r.y, r.z);
  return SE3(q.toRotationMatrix(), Vector3d(p.x, p.y, p.z));
}

// Shape, mesh path and scale of one <geometry> element.
void fill_shape(const urdf::Geometry& geometry, const std::string& package_dir,
                GeometryObject& obj) {
  // The type tag alone picks the static_cast in each case, so it must match the object's real
  // class.
  switch (geometry.type) {
    case urdf::Geometry::BOX: {
      const auto& box = static_cast<const urdf::Box&>(geometry);
      obj.shape = CollisionShape::box(box.dim.x, box.dim.y, box.dim.z);
      // A primitive has no file, so mesh_path holds a fixed word instead; the size error at the
      // end prints the same word.
      obj.mesh_path = "BOX";
      break;
    }
    case urdf::Geometry::CYLINDER: {
      const auto& cyl = static_cast<const urdf::Cylinder&>(geometry);
      obj.shape = CollisionShape::cylinder(cyl.radius, cyl.length);
      obj.mesh_path = "CYLINDER";
      break;
    }
    case urdf::Geometry::SPHERE: {
      const auto& sphere = static_cast<const urdf::Sphere&>(geometry);
      obj.shape = CollisionShape::sphere(sphere.radius);
      obj.mesh_path = "SPHERE";
      break;
    }
    case urdf::Geometry::MESH: {
      const auto& mesh = static_cast<const urdf::Mesh&>(geometry);
      // The scale goes into obj first because load_mesh below reads it from there, as it does the
      // resolved path.
      obj.mesh_scale = Eigen::Vector3d(mesh.scale.x, mesh.scale.y, mesh.scale.z);
      obj.mesh_path = resolve_mesh_path(mesh.filename, package_dir);
      obj.shape = load_mesh(obj.mesh_path, obj.mesh_scale);
      // Leaves before the size check below, which is worded for primitives and would print a file
      // path as the shape's name.
      return;
    }
    default: throw std::invalid_argument("unknown geometry type");
  }
  if (!obj.shape->valid()) {
    throw std::invalid_argument(std::string(obj.mesh_path) + " with a negative or non-finite size");
  }
}

// Objects are added link by link in tree order and, within a link, in element order, so an
// object's index follows from the URDF for a given kind. The first bad element ends the build with
// an exception and no partial model is returned.
GeometryModel build(const Model& model, const urdf::ModelInterface& urdf, GeometryType type,
                    const std::string& package_dir) {
  GeometryModel gm;
  for (const auto& link : detail::links_in_tree_order(urdf)) {
    const std::string& name = link->name;
    const FrameIndex f = model.find_frame(name, BODY);
    // An index at or past the end of frames is how a failed lookup shows, so this must come before
    // frames[f] is read.
    if (f >= model.frames.size()) {
      throw std::invalid_argument("link '" + name + "' has no frame in the model");
    }
    const Frame& frame = model.frames[f];
    const auto add = [&](std::size_t k, const urdf::Pose& origin,
                         const urdf::GeometrySharedPtr& geometry) {
      GeometryObject obj;
      // k counts within one link and one kind: the second collision element of link "arm" becomes
      // "arm_1", and its second visual element gets the same name in the visual model.
      obj.name = name + "_" + std::to_string(k);
      obj.parent_joint = frame.parent_joint;
      obj.parent_frame = f;
      try {
        if (!geometry) throw std::invalid_argument("no geometry");
        // frame.placement is relative to the parent joint and the URDF origin is relative to the
        // link, so the product places the shape in the parent joint's frame.
        obj.placement = frame.placement * origin_of(origin);
        fill_shape(*geometry, package_dir, obj);
      } catch (const std::invalid_argument& e) {
        // Errors gain context on the way out, for example "robot.urdf: geometry 'arm_0': no
        // geometry". Exceptions of other types pass through unchanged.
        throw std::invalid_argument("geometry '" + obj.name + "': " + e.what());
      }
      gm.add_object(obj);
    };
    if (type == GeometryType::COLLISION) {
      for (std::size_t k = 0; k < link->collision_array.size(); ++k) {
        const auto& c = link->collision_array[k];
        if (!c) throw std::invalid_argument("link '" + name + "' has an empty collision element");
        add(k, c->origin, c->geometry);
      }
    } else {
      for (std::size_t k = 0; k < link->visual_array.size(); ++k) {
        const auto& v = link->visual_array[k];
        if (!v) throw std::invalid_argument("link '" + name + "' has an empty visual element");
        add(k, v->origin, v->geometry);
      }
    }
  }
  return gm;
}

// The other kind's defects are no concern of this one.
detail::UrdfUse use_of(GeometryType type) {
  return type == GeometryType::COLLISION ? detail::UrdfUse::COLLISION : detail::UrdfUse::VISUAL;
}

}  // namespace

GeometryModel build_geometry_from_urdf(const Model& model, const std::string& urdf_path,
                                       GeometryType type, const std::string& package_dir) {
  // Parsing stays outside the try block, so the path is prefixed here just to errors raised by
  // build().
  const urdf::ModelInterfaceSharedPtr parsed = detail::parse_urdf_file(urdf_path, use_of(type));
  try {
    return build(model, *parsed, type, package_dir);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(urdf_path + ": " + e.what());
  }
}

GeometryModel build_geometry_from_urdf_string(const Model& model, const std::string& urdf_xml,
                                              GeometryType type, const std::string& package_dir) {
  const urdf::ModelInterfaceSharedPtr parsed = detail::parse_urdf_string(urdf_xml, use_of(type));
  try {
    return build(model, *parsed, type, package_dir);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("<string>: ") + e.what());
  }
}

}  // namespace soravel::rigid_body
