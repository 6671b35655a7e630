// Internal: urdfdom parsing with its console messages turned into errors, and the link order
// the model builder uses (shared with the geometry builder).
#pragma once

#include <string>
#include <urdf_model/model.h>
#include <vector>

namespace soravel::detail {

// What a parse is for. A defect in one kind of geometry must not sink the others: when the whole
// text fails, the parse for KINEMATICS is retried without any geometry (and without the robot's
// materials, which only visuals use), that for COLLISION without the visuals and materials, and
// that for VISUAL without the collision elements.
enum class UrdfUse { ALL, KINEMATICS, VISUAL, COLLISION };

// Parses a URDF file (or text). Errors urdfdom only logs become failures here: throws
// std::invalid_argument "<what>: <reason>" where what is the path or "<string>".
urdf::ModelInterfaceSharedPtr parse_urdf_file(const std::string& path, UrdfUse use = UrdfUse::ALL);
urdf::ModelInterfaceSharedPtr parse_urdf_string(const std::string& xml, UrdfUse use = UrdfUse::ALL);

// Child joints of a link in ascending byte-wise order of their names.
std::vector<urdf::JointSharedPtr> ordered_child_joints(const urdf::Link& link);

// Links in the model builder's depth-first pre-order from the root.
std::vector<urdf::LinkConstSharedPtr> links_in_tree_order(const urdf::ModelInterface& model);

}  // namespace soravel::detail
