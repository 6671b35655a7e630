// Free functions of the velocity solve's stages (row validation, joint-limit braking, status
// resolution, collision recovery margins); the solver and its tests call them.
#pragma once

#include <Eigen/Core>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "soravel/kinematics_records.hpp"
#include "soravel/model.hpp"
#include "soravel/types.hpp"

namespace soravel {

// True when lower <= C dq <= upper is a valid row block over nv velocities (C nv columns,
// matching finite bounds, lower <= upper); otherwise false with the reason in *message.
bool validate_linear_velocity_constraints(const Eigen::MatrixXd& C, const Eigen::VectorXd& lower,
                                          const Eigen::VectorXd& upper, int nv,
                                          std::string* message = nullptr);

// Largest velocity toward a limit at distance from which braking with acceleration per step of dt
// still stops in time (discrete braking model); never above distance / dt.
double limit_braking_bound(double distance, double acceleration, double dt);

// Joint-limit non-worsening rows for the robot's current configuration. Joints inside margin of a
// limit may not move toward it; joints outside it (with acceleration limits) may approach it at most
// at the braking speed. The side states (0 clear, 1 inside the margin, 2 reached the limit) persist
// from call to call and are resized to nv when needed. Empty when no row exists.
std::optional<JointLimitNonWorseningRows> clamp_velocity_box_near_limits(
    const RobotModel& robot, const std::vector<int>& velocity_to_config,
    const std::vector<int>& excluded_indices, bool use_acceleration_limits,
    const Eigen::VectorXd& acceleration_limits, double margin, double dt,
    std::vector<int>& lower_states, std::vector<int>& upper_states);

// Status of a velocity solve from the backend's: backend failures pass unchanged; a primary level
// that asked for motion (demand > 1e-9) but whose scale collapsed to zero is INFEASIBLE unless it
// ran in MIN_ERROR mode or used its fallback. Where the collapse decides, *reason (when given)
// becomes PRIMARY_SCALE_COLLAPSED; otherwise the message and its reason pass unchanged.
std::pair<SolverStatus, std::string> resolve_velocity_status(
    SolverStatus status, const std::string& message, const std::vector<double>& task_scales,
    const std::vector<TaskSolveMode>& task_modes_effective,
    const std::vector<bool>& task_used_fallback, double demand, StatusReason* reason = nullptr);


// Candidate recovery margins (distance minus floor, one per pair) may not make any pair worse:
// pairs at or above the floor stay there, pairs below it drop by at most 5e-4.
bool recovery_margins_non_worsening(const std::vector<double>& before,
                                    const std::vector<double>& after, double floor);

}  // namespace soravel
