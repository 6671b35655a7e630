// bind_robot_model: the geometry types first (RobotModel's defaults use ReferenceFrame), then
// RobotModel with its collision queries.
#include "common.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace soravel::python {
namespace {

namespace rb = soravel::rigid_body;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::VectorXd;
using pycompat::checked_self;
using pycompat::field_view;

// Builds the one-line text that repr() shows, from the model's current sizes. nq and nv can
// differ: with a free base the base takes seven configuration values (position and quaternion) but
// six velocities, so six one-variable joints on such a base give nq=13, nv=12.
std::string model_repr(const RobotModel& model) {
  return "RobotModel(nq=" + std::to_string(model.nq()) + ", nv=" + std::to_string(model.nv()) +
         ", floating_base=" + (model.is_floating_base ? "True" : "False") +
         ", frames=" + std::to_string(model.get_frame_names().size()) + ")";
}

// The shape kind and parameters of one geometry object, by its node type.
void describe_shape(const rb::GeometryObject& object, py::dict& params, std::string& kind) {
  // Set before any early return, so the caller gets a usable label on each path. An object without
  // a shape stays "unknown" and its params dict is left as it was passed in, which is empty when
  // called from collision_geometries.
  kind = "unknown";
  const std::shared_ptr<rb::CollisionShape> shape = object.shape;  // held while read
  if (!shape) {
    return;
  }
  // The plain number is needed only for the range test in the default branch, since the named
  // cases compare the enum itself.
  const int type = static_cast<int>(shape->node_type());
  switch (shape->node_type()) {
    case rb::NodeType::GEOM_BOX: {
      kind = "box";
      // Half the side lengths, not the full ones: a box of 0.2 x 0.4 x 0.6 is listed as [0.1, 0.2,
      // 0.3]. The local copy is copied again into the array by py::cast, so the Python value does
      // not depend on the shape's lifetime.
      const Vector3d half = shape->half_sides();
      params["half_extents"] = py::cast(half);
      return;
    }
    case rb::NodeType::GEOM_SPHERE:
      kind = "sphere";
      params["radius"] = shape->radius();
      return;
    // Capsule and cylinder fill the same two keys, so a reader of the dicts has to look at
    // geometry_type to tell them apart; the params alone do not say which one it is.
    case rb::NodeType::GEOM_CAPSULE:
      kind = "capsule";
      params["radius"] = shape->radius();
      params["half_length"] = shape->half_length();
      return;
    case rb::NodeType::GEOM_CYLINDER:
      kind = "cylinder";
      params["radius"] = shape->radius();
      params["half_length"] = shape->half_length();
      return;
    // Only the label is given here. params stays empty, so code that draws or measures a convex
    // shape can't get its points from this dict.
    case rb::NodeType::GEOM_CONVEX:
      kind = "convex";
      return;
    // The range test relies on the numeric order of NodeType: a value of 3 gives "convex", while
    // 0, or a value above 8 without its own case, gives "mesh". Renumbering the enum would change
    // these labels without a compile error. Both labels leave params empty, so neither carries
    // dimensions.
    default:
      // Bounding-volume hierarchies (loaded meshes) list as convex; the cone, the plane-like
      // shapes, the ellipsoid and an unknown kind as mesh.
      kind = (type >= 1 && type <= 8) ? "convex" : "mesh";
      return;
  }
}

// Makes a new list of new dicts on every call, reading the collision model and leaving it
// unchanged. Edits made in Python to the result therefore don't reach the robot. A model without
// collision geometry gives an empty list rather than None or an exception, so callers can loop
// over the result without a check.
py::list collision_geometries(const RobotModel& model) {
  py::list out;
  if (!model.collision_model) {
    return out;
  }
  for (const rb::GeometryObject& object : model.collision_model->objects) {
    py::dict entry;
    entry["name"] = object.name;
    // The unsigned type lets one comparison cover both ends of the range, because a negative index
    // would turn into a very large number. With 12 frames, index 11 gives that frame's name, while
    // 12 or a converted -1 gives an empty string instead of reading past the vector.
    const auto frame = static_cast<std::size_t>(object.parent_frame);
    entry["parent_frame"] = frame < model.model.frames.size() ? model.model.frames[frame].name : std::string();
    // The joint is given as its index, unlike the frame above, which is given by name. The cast to
    // a plain integer type makes it arrive in Python as an int.
    entry["parent_joint"] = static_cast<unsigned long>(object.parent_joint);
    // The explicit Vector3d, like the Matrix3d below, makes a separate value that py::cast then
    // hands to the array. The arrays stay valid if the geometry object is later changed or
    // destroyed.
    entry["placement_translation"] = py::cast(Vector3d(object.placement.translation()));
    entry["placement_rotation"] = py::cast(Eigen::Matrix3d(object.placement.rotation()));
    // Both are created inside the loop so that nothing carries over between objects. With a shared
    // dict, the radius of a sphere would still be present in the entry of a mesh listed after it,
    // and earlier entries would change too, as they would hold the same dict.
    py::dict params;
    std::string kind;
    describe_shape(object, params, kind);
    entry["geometry_type"] = kind;
    entry["params"] = params;
    out.append(entry);
  }
  return out;
}

// An absent object gives None; pybind11 would report a null pointer of an unregistered type as
// a conversion failure.
template <typename T>
auto geometry_getter(std::unique_ptr<T> RobotModel::*field) {
  // The returned getter captures only the member pointer, so one template serves the models and
  // data of both the visual and the collision geometry. It takes self as a Python object rather
  // than a RobotModel reference because the cast at the end needs the owning Python object as its
  // parent.
  return [field](const py::object& self) -> py::object {
    // A borrowed pointer: the unique_ptr in the RobotModel keeps ownership, and the getter must
    // not hand it over to Python.
    T* object = (checked_self<RobotModel>(self).*field).get();
    if (object == nullptr) {
      return py::none();
    }
    // reference_internal wraps the object without copying it and keeps self alive as long as the
    // wrapper exists. A policy that takes ownership would have Python delete an object that the
    // unique_ptr deletes as well.
    return py::cast(object, py::return_value_policy::reference_internal, self);
  };
}

// Registers the class and its methods in a few chains on the same cls object. The methods fall
// into two groups: the get_ calls for poses, Jacobians and momentum read the current state, so
// update_configuration or update_kinematics has to come first, while calls such as
// compute_mass_matrix and rnea take q, v or a as arguments. The optional v defaults to an empty
// vector, which stands for "not given"; its arg_v text is what the Python signature shows in place
// of the value.
void bind_model_class(py::module_& m) {
  using RM = RobotModel;
  // No holder type is named, so pybind11 uses std::unique_ptr: each Python RobotModel owns its C++
  // object. The constructors and the geometry properties below both build on that ownership.
  py::class_<RM> cls(
      m, "RobotModel",
      "A robot loaded from a URDF (RobotModel(path), RobotModel(path, True) for a free base) or a xacro file "
      "(RobotModel.from_xacro): its kinematics, dynamics, limits, frames and collision geometry at the current "
      "configuration. A free-base configuration starts with the base position x, y, z and its orientation as the "
      "quaternion qx, qy, qz, qw, then the joints. Mesh paths, package://<package>/ ones too, resolve under the "
      "URDF's folder; a collision mesh that cannot be read leaves the model without collision geometry "
      "(has_collision_geometry)");
  // pybind11 tries the two constructors in the order they are registered. RobotModel(path, True)
  // matches this one; RobotModel(path, ["j1", "j2"]) fails here because a list is not a bool, and
  // goes on to the second. StrictBool takes only True or False, so RobotModel(path, 1) fits
  // neither and raises a TypeError.
  cls.def(py::init([](const std::string& urdf_path, StrictBool floating_base) {
            // The unique_ptr passes straight into the Python object's holder. If the constructor
            // throws, no half-built model is left and the exception reaches Python.
            return std::make_unique<RM>(urdf_path, floating_base);
          }),
          py::arg("urdf_path"), py::arg("floating_base") = StrictBool(false), "Load robot model from URDF file")
      .def(py::init([](const std::string& urdf_path, const std::vector<std::string>& actuated_joint_names,
                       StrictBool floating_base) {
             // The joint names come before floating_base here, so the second positional argument
             // decides which overload runs. To ask for a free base on a reduced model, pass
             // floating_base third or by keyword.
             return std::make_unique<RM>(urdf_path, actuated_joint_names, floating_base);
           }),
           py::arg("urdf_path"), py::arg("actuated_joint_names"), py::arg("floating_base") = StrictBool(false),
           "Load reduced robot model with only actuated joints.\n\n"
           "Builds a reduced model by locking all joints not in actuated_joint_names\n"
           "at their neutral configuration. model.nq/nv match the actuated joint\n"
           "count, eliminating index mapping when integrating with external systems.")
      .def_static(
          "from_xacro",
          [](const std::string& xacro_path, StrictBool floating_base) { return RM::from_xacro(xacro_path, floating_base); },
          py::arg("xacro_path"), py::arg("floating_base") = StrictBool(false), "Create robot model from XACRO file")
      .def("update_configuration", &RM::update_configuration, py::arg("q"),
           "Update robot configuration and compute forward kinematics")
      .def("update_kinematics", &RM::update_kinematics, py::arg("q"),
           py::arg_v("v", VectorXd(), "numpy.empty(0)"), "Update robot configuration and optionally velocity")
      .def("get_frame_pose", &RM::get_frame_pose, py::arg("frame_name"),
           "Get the world pose of a frame at the current configuration")
      .def("get_frame_jacobian", &RM::get_frame_jacobian, py::arg("frame_name"),
           py::arg_v("reference_frame", ReferenceFrame::LOCAL_WORLD_ALIGNED, "ReferenceFrame.LOCAL_WORLD_ALIGNED"),
           "Get the 6 x nv frame Jacobian, rows [linear; angular]")
      .def("get_com_position", &RM::get_com_position, "Get the centre of mass position (world)")
      .def("get_com_velocity", &RM::get_com_velocity, "Get the centre of mass velocity (world)")
      .def("get_com_jacobian", &RM::get_com_jacobian, "Get the 3 x nv centre of mass Jacobian")
      .def("get_total_mass", &RM::get_total_mass, "Get the total mass in kg")
      .def("get_centroidal_momentum_matrix", &RM::get_centroidal_momentum_matrix,
           "Get the centroidal momentum matrix Ag at the current configuration, row-ordered [linear; angular], "
           "so that Ag v is in kg m/s and kg m^2/s")
      .def("get_centroidal_momentum", &RM::get_centroidal_momentum,
           "Get the centroidal momentum h = Ag v at the current state, [linear; angular] in kg m/s and kg m^2/s")
      .def("get_centroidal_momentum_matrix_time_variation", &RM::get_centroidal_momentum_matrix_time_variation,
           "Get dAg at the current state, row-ordered [linear; angular], with hdot = Ag a + dAg v")
      .def("get_centroidal_momentum_matrix_bias", &RM::get_centroidal_momentum_matrix_bias,
           "Get the momentum rate bias dAg v at the current state, [linear; angular] in N and N m")
      .def("compute_centroidal_momentum_matrix", &RM::compute_centroidal_momentum_matrix, py::arg("q"),
           py::arg_v("v", VectorXd(), "numpy.empty(0)"),
           "Compute centroidal momentum matrix Ag(q), row-ordered [linear; angular]. If v is omitted, zero "
           "velocity is used.")
      .def("compute_centroidal_momentum", &RM::compute_centroidal_momentum, py::arg("q"), py::arg("v"),
           "Compute the centroidal momentum h = Ag(q) v, [linear; angular] in kg m/s and kg m^2/s")
      .def("compute_centroidal_momentum_matrix_time_variation",
           &RM::compute_centroidal_momentum_matrix_time_variation, py::arg("q"), py::arg("v"),
           "Compute dAg(q, v), row-ordered [linear; angular], with hdot = Ag a + dAg v")
      .def("compute_centroidal_momentum_matrix_bias", &RM::compute_centroidal_momentum_matrix_bias, py::arg("q"),
           py::arg("v"), "Compute the momentum rate bias dAg(q, v) v, [linear; angular] in N and N m")
      .def("get_frame_names", &RM::get_frame_names, "Get all frame names in frame order, universe included")
      .def("get_joint_names", &RM::get_joint_names, "Get the joint names in joint order, universe excluded")
      .def("get_joint_limits", &RM::get_joint_limits, "Get joint position limits as (lower, upper) pair")
      .def("set_joint_limits", &RM::set_joint_limits, py::arg("lower"), py::arg("upper"),
           "Set joint position limits (nq each) and clamp the current configuration into them")
      .def("get_velocity_limits", &RM::get_velocity_limits, "Get joint velocity limits")
      .def("get_acceleration_limits", &RM::get_acceleration_limits,
           "Get joint acceleration limits (returns defaults if not specified in URDF)")
      .def("set_acceleration_limits", &RM::set_acceleration_limits, py::arg("accel_limits"),
           "Set custom joint acceleration limits (nv entries)")
      .def("get_effort_limits", &RM::get_effort_limits, "Get joint effort limits")
      .def("has_frame", &RM::has_frame, py::arg("frame_name"), "Check whether a frame exists")
      .def("has_joint", &RM::has_joint, py::arg("joint_name"), "Check whether a joint exists")
      .def("get_joint_id", &RM::get_joint_id, py::arg("joint_name"),
           "Get the index of a joint in the model's joint list (universe is 0)\n\n"
           "Args:\n    joint_name: Name of the joint\n\n"
           "Returns:\n    Joint index\n\n"
           "Raises:\n    RuntimeError: If joint not found")
      .def("get_joint_config_index", &RM::get_joint_config_index, py::arg("joint_name"),
           "Get first configuration index of a joint\n\n"
           "Args:\n    joint_name: Name of the joint\n\n"
           "Returns:\n    Index of the joint's first variable in q\n\n"
           "Raises:\n    RuntimeError: If joint not found")
      .def("get_joint_config_size", &RM::get_joint_config_size, py::arg("joint_name"),
           "Get number of configuration variables for a joint\n\n"
           "For revolute joints this is typically 1, for continuous joints\n"
           "it is 2 (cos \xce\xb8, sin \xce\xb8 representation).\n\n"
           "Args:\n    joint_name: Name of the joint\n\n"
           "Returns:\n    Number of configuration variables (nq)\n\n"
           "Raises:\n    RuntimeError: If joint not found")
      .def("get_joint_velocity_index", &RM::get_joint_velocity_index, py::arg("joint_name"),
           "Get first velocity index of a joint\n\n"
           "Args:\n    joint_name: Name of the joint\n\n"
           "Returns:\n    Index of the joint's first variable in v\n\n"
           "Raises:\n    RuntimeError: If joint not found")
      .def("get_joint_velocity_size", &RM::get_joint_velocity_size, py::arg("joint_name"),
           "Get number of velocity variables for a joint\n\n"
           "Args:\n    joint_name: Name of the joint\n\n"
           "Returns:\n    Number of velocity variables (nv)\n\n"
           "Raises:\n    RuntimeError: If joint not found")
      .def("integrate", &RM::integrate, py::arg("q"), py::arg("v"), py::arg("dt") = 1.0,
           "Integrate a velocity from a configuration: q (+) v * dt\n\n"
           "Args:\n    q: Configuration (nq)\n    v: Velocity (nv)\n"
           "    dt: Time step (default 1.0, i.e. v is already scaled)\n\n"
           "Returns:\n    The integrated configuration (nq)")
      .def("difference", &RM::difference, py::arg("q0"), py::arg("q1"),
           "Tangent vector v (nv) with q1 = integrate(q0, v)")
      .def("neutral_configuration", &RM::neutral_configuration, "Get the neutral configuration")
      .def("random_configuration", &RM::random_configuration, "Get a random configuration within the limits")
      .def("normalize", &RM::normalize, py::arg("q"), "Normalize a configuration (unit quaternions)")
      .def("compute_generalized_gravity", &RM::compute_generalized_gravity, py::arg("q"),
           "Compute the generalized gravity torques g(q)")
      .def("rnea", &RM::rnea, py::arg("q"), py::arg("v"), py::arg("a"),
           "Inverse dynamics: tau = M(q) a + C(q, v) v + g(q)")
      .def("compute_mass_matrix", &RM::compute_mass_matrix, py::arg("q"), "Compute the joint-space mass matrix M(q)")
      .def("compute_coriolis", &RM::compute_coriolis, py::arg("q"), py::arg("v"), "Compute C(q, v) v")
      .def("set_gravity", &RM::set_gravity, py::arg("gravity"),
           "Set the gravity vector for the model.\n\n"
           "Default is [0, 0, -9.81]. Affects gravity torque computations.\n\n"
           "Args:\n    gravity: 3D gravity vector (e.g. [0, 0, -9.81])")
      .def("get_gravity", &RM::get_gravity, "Get the gravity vector")
      .def("check_collision", &RM::check_collision, py::arg("min_distance") = 0.0,
           "Check whether any collision pair has distance below a threshold.\n\n"
           "Returns True if any pair has distance <= min_distance.\n"
           "With default min_distance=0.0, checks for actual contact/overlap.\n\n"
           "Args:\n    min_distance: Distance threshold (default 0.0)\n\n"
           "Returns:\n    True if collision detected, False otherwise")
      .def(
          "get_current_configuration",
          [](const py::object& self) { return field_view(self, checked_self<RM>(self).current_configuration); },
          "Get current joint configuration")
      .def(
          "get_current_velocity",
          [](const py::object& self) { return field_view(self, checked_self<RM>(self).current_velocity); },
          "Get current joint velocities")
      .def_property_readonly("nq", &RM::nq, "Number of configuration variables")
      .def_property_readonly("nv", &RM::nv, "Number of velocity variables")
      .def_property_readonly(
          "is_floating_base", [](const RM& model) { return model.is_floating_base; }, "Whether robot has floating base");

  // The rigid-body objects: no Python type is registered for them here, so a present object
  // raises the return-conversion TypeError; an absent geometry object gives None.
  const auto internal = py::return_value_policy::reference_internal;
  // The model and its data are plain members and so are always present, which is why they use
  // simple lambdas, while the geometry objects sit behind pointers that may be null and go through
  // geometry_getter. The written return types matter: without "-> const rb::Model&" the lambda
  // would return by value and copy the whole model on each read.
  cls.def_property_readonly(
         "_pinocchio_model", [](const RM& model) -> const rb::Model& { return model.model; }, internal,
         "Internal Pinocchio model (for visualization)")
      .def_property_readonly(
          "_pinocchio_data", [](const RM& model) -> const rb::Data& { return model.data; }, internal,
          "Internal Pinocchio data (for visualization)")
      .def_property_readonly("visual_model", geometry_getter(&RM::visual_model), "Visual geometry model (may be None)")
      .def_property_readonly("collision_model", geometry_getter(&RM::collision_model),
                             "Collision geometry model (may be None)")
      .def_property_readonly("collision_data", geometry_getter(&RM::collision_data),
                             "Collision geometry data (may be None)")
      .def_property_readonly("visual_data", geometry_getter(&RM::visual_data), "Visual geometry data (may be None)");

  // get_collision_geometries is bound to the free function above; pybind11 passes self as its
  // first argument, so it looks like a method from Python. In the list of distances an inactive
  // pair keeps its place with inf, so taking the minimum ignores it: [0.12, inf, 0.03] still gives
  // 0.03.
  cls.def("get_collision_geometry_names", &RM::get_collision_geometry_names,
          "Return the list of collision geometry object names")
      .def("get_collision_pair_names", &RM::get_collision_pair_names,
           "Return the list of collision pairs as name tuples")
      .def("has_collision_geometry", &RM::has_collision_geometry, "Check if collision geometry is available")
      .def("get_collision_geometries", &collision_geometries,
           "Get collision geometries as list of dicts with name, parent_frame, placement, geometry_type, and params")
      .def("apply_collision_exclusions", &RM::apply_collision_exclusions, py::arg("collision_pairs"),
           "Disable the provided collision pairs using an SRDF-style specification")
      .def("compute_min_collision_distance", &RM::compute_min_collision_distance,
           "Compute minimum collision distance at current configuration.\n\n"
           "Returns:\n    Minimum distance across all collision pairs, or inf if no collision geometry")
      .def("compute_collision_distances", &RM::compute_collision_distances,
           "Compute one distance per collision pair at the current configuration (inf for an inactive pair)");

  // These getters return copies, so changing a value read from Python has no effect on the model:
  // model.controlled_joint_names.append("j1") alters only a temporary list. Read the list, change
  // it and assign it back. Names and indices are separate fields and each setter replaces just its
  // own, so a caller that changes one has to assign the other as well to keep them in agreement.
  cls.def_property_readonly(
         "urdf_path", [](const RM& model) { return model.urdf_path; }, "Path to URDF file")
      .def_property(
          "controlled_joint_names", [](const RM& model) { return model.controlled_joint_names; },
          [](RM& model, std::vector<std::string> names) { model.controlled_joint_names = std::move(names); },
          "List of controlled joint names")
      .def_property(
          "controlled_joint_indices", [](const RM& model) { return model.controlled_joint_indices; },
          [](RM& model, std::unordered_map<std::string, int> indices) {
            // The map arrives by value, already converted from the Python dict, so moving it
            // avoids a second copy. It replaces the old map as a whole: keys missing from the new
            // dict are gone, not merged. A key that is not a string or a value that does not fit
            // an int fails in the conversion, before the old map is touched.
            model.controlled_joint_indices = std::move(indices);
          },
          "Dictionary mapping joint names to indices")
      .def("__repr__", &model_repr);
}

}  // namespace

void bind_robot_model(py::module_& m) {
  // Has to run first because pybind11 converts default arguments while a method is being
  // registered, not when it is called. get_frame_jacobian has a ReferenceFrame default, so with
  // the two calls swapped the import of the module would fail. Types registered by then also
  // appear under their Python names in the generated signatures.
  bind_spatial(m);
  bind_model_class(m);
}

}  // namespace soravel::python
