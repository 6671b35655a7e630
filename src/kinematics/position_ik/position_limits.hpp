// Joint-limit helpers of the position solvers. Velocity indices are mapped to configuration
// coordinates with the solver's velocity-to-configuration map; negative (unmapped) or
// out-of-range entries are skipped, as are non-finite values. None of them throws.
#pragma once

#include <Eigen/Core>

#include <vector>

namespace soravel::detail {

// Tightens the box [lower_i, upper_i] of the first n velocity indices so that q_c + dq_i dt stays
// within max(vmax_i dt, 0) of seed_c. Crossed bounds become their midpoint. An empty map uses
// configuration index i for velocity index i.
void apply_limit_change_from_seed(Eigen::VectorXd& lower, Eigen::VectorXd& upper,
                                  const Eigen::VectorXd& seed, const Eigen::VectorXd& q,
                                  const Eigen::VectorXd& velocity_limits,
                                  const std::vector<int>& velocity_to_config, double dt, int n);

// Widens finite position limits by the band width of their velocity index.
void widen_limits_by_elastic_band(Eigen::VectorXd& lower, Eigen::VectorXd& upper,
                                  const Eigen::VectorXd& widths,
                                  const std::vector<int>& velocity_to_config, int n);

// Clamps dq so that q + dq dt stays 1e-4 inside both limits; where the limits are closer than
// that, dq aims at the middle.
void clamp_step_to_position_limits(Eigen::VectorXd& dq, const Eigen::VectorXd& q,
                                   const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
                                   const std::vector<int>& velocity_to_config, double dt, int n);

// Clamps q into the limits, without margin.
void clamp_configuration_to_limits(Eigen::VectorXd& q, const Eigen::VectorXd& lower,
                                   const Eigen::VectorXd& upper,
                                   const std::vector<int>& velocity_to_config, int n);

}  // namespace soravel::detail
