// The rigid-body layer: spatial algebra, Lie groups, models, kinematics, configuration space,
// Jacobians, centre of mass, centroidal momentum, dynamics, reduced models.
#pragma once

#include "soravel/rigid_body/centroidal.hpp"
#include "soravel/rigid_body/com.hpp"
#include "soravel/rigid_body/configuration.hpp"
#include "soravel/rigid_body/dynamics.hpp"
#include "soravel/rigid_body/jacobians.hpp"
#include "soravel/rigid_body/kinematics.hpp"
#include "soravel/rigid_body/lie.hpp"
#include "soravel/rigid_body/model.hpp"
#include "soravel/rigid_body/reduced.hpp"
#include "soravel/rigid_body/spatial.hpp"
#include "soravel/rigid_body/urdf.hpp"
