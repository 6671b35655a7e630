// The rigid-body layer: spatial algebra, Lie groups, models, kinematics, configuration space.
#pragma once

#include "soravel/rigid_body/lie.hpp"
#include "soravel/rigid_body/spatial.hpp"
