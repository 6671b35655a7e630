// Centroidal momentum: h = [linear momentum; angular momentum about the centre of mass] in world
// axes, its matrix Ag (h = Ag v) and the time variation dAg (dh/dt = Ag a + dAg v).
//
// Bodies are summed as in com.hpp (the universe left out). Sizes are checked
// (std::invalid_argument), as is the Data against the model. No heap allocation.
#pragma once

#include "soravel/rigid_body/model.hpp"

namespace soravel::rigid_body {

// Forward kinematics at q, Data::J, Data::com, Data::mass and Data::Ag (6 x nv). Returns Data::Ag.
const MatrixXd& centroidal_map(const Model& model, Data& data, const Eigen::Ref<const VectorXd>& q);

// Forward kinematics at (q, v), Data::com, Data::vcom, Data::mass and Data::hg. Returns Data::hg.
const Vector6d& centroidal_momentum(const Model& model, Data& data,
                                    const Eigen::Ref<const VectorXd>& q,
                                    const Eigen::Ref<const VectorXd>& v);

// Forward kinematics at (q, v), Data::J, Data::dJ, Data::com, Data::vcom, Data::mass, Data::Ag,
// Data::hg and Data::dAg (6 x nv). Returns Data::dAg.
const MatrixXd& centroidal_map_time_variation(const Model& model, Data& data,
                                              const Eigen::Ref<const VectorXd>& q,
                                              const Eigen::Ref<const VectorXd>& v);

}  // namespace soravel::rigid_body
