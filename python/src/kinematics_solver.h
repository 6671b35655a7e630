// Steps of bind_kinematics_solver: each adds one run of KinematicsSolver members, and
// kinematics_solver.cpp calls them in the class's member order (which is also the order in which
// the overloads of one name are tried).
#pragma once

#include "common.h"

namespace soravel::python {

using SolverClass = py::class_<KinematicsSolver>;

// kinematics_solver.cpp: construction, task creation and pose task groups.
void bind_solver_task_creation(SolverClass& cls);  // __init__ .. pose_task_group
void bind_solver_task_registry(SolverClass& cls);  // remove_task .. get_task

// kinematics_solver_solves.cpp
void bind_solver_velocity_solves(SolverClass& cls);  // solve_velocity .. solve_velocity_dq
void bind_solver_position_solves(SolverClass& cls);  // solve_position .. solve_position_in_tcp
void bind_solver_position_step_options(SolverClass& cls);  // make_position_step_options

// kinematics_solver_settings.cpp
void bind_solver_limits(SolverClass& cls);             // enable_velocity_limits .. clear_base_bounds
void bind_solver_scalar_settings(SolverClass& cls);    // set_tolerance .. runtime_config
void bind_solver_recovery_settings(SolverClass& cls);  // set_limit_recovery_gain .. enable_position_ik_debug

// kinematics_solver_collision.cpp
void bind_collision_debug_info(py::module_& m);      // CollisionDebugInfo
void bind_solver_collision(SolverClass& cls);         // configure_collision_constraint .. sphere_broadphase_enabled
void bind_solver_stall_and_band(SolverClass& cls);    // enable_stall_handler .. elastic_band_is_expanded
void bind_solver_collision_debug(SolverClass& cls);   // get_last_collision_debug .. get_active_collision_pairs

// kinematics_solver_balance.cpp
void bind_solver_balance(SolverClass& cls);         // configure_centroidal_momentum_bounds .. evaluate_velocity_zmp_...
void bind_solver_com_constraint(SolverClass& cls);  // configure_com_constraint .. clear_com_constraint

// kinematics_solver_constraints.cpp
void bind_solver_relative_pose(SolverClass& cls);        // configure_relative_pose_constraint, clear_...
void bind_solver_generic_constraints(SolverClass& cls);  // set_linear_velocity_constraints .. clear_tight_point_...
void bind_solver_velocity_box(SolverClass& cls);         // calculate_velocity_box_constraint

}  // namespace soravel::python
