// Model building from URDF (urdfdom parser, our validation and tree walk).
#pragma once

#include <string>

#include "soravel/rigid_body/model.hpp"

namespace soravel::rigid_body {

// Builds the kinematic model of a URDF file. With floating_base, joint 1 is a free flyer named
// root_name that carries the root link. Moving URDF joints follow in depth-first order from the
// root link, siblings in ascending byte-wise order of their names; fixed joints become frames and
// their links' inertias are merged into the carrying joint. Mimic tags are ignored.
// Throws std::invalid_argument (naming the file) when the file cannot be read or parsed, when
// urdfdom reports an error, and for what we refuse: an unknown joint type, a zero or non-finite
// axis, a negative or non-finite mass, non-finite numbers, lower > upper, or a URDF joint named
// root_name on a floating base.
Model build_model_from_urdf(const std::string& path, bool floating_base,
                            const std::string& root_name = "root_joint");

// Same, from the URDF text itself (messages say "<string>" instead of a path).
Model build_model_from_urdf_string(const std::string& xml, bool floating_base,
                                   const std::string& root_name = "root_joint");

}  // namespace soravel::rigid_body
