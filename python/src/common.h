// First include of every file of the extension module: the compatibility layer, then the
// casters of the core's own types (every file must see all of them), then the registration steps.
#pragma once

#include "compat/compat.h"

#include "soravel/acceleration_records.hpp"
#include "soravel/acceleration_solver.hpp"
#include "soravel/collision_records.hpp"
#include "soravel/config_records.hpp"
#include "soravel/constraint_definitions.hpp"
#include "soravel/kinematics_solver.hpp"
#include "soravel/model.hpp"
#include "soravel/position_ik.hpp"
#include "soravel/rigid_body/model.hpp"
#include "soravel/rigid_body/spatial.hpp"
#include "soravel/solve_diagnostics.hpp"
#include "soravel/solver_records.hpp"
#include "soravel/tasks.hpp"
#include "soravel/types.hpp"

// Gives every source file of the module the same view of the core: its headers, one macro line per
// enum or class that crosses into Python, and the declarations of the registration steps. The
// macro lines stand at global scope with full type names, because a template specialisation cannot
// be written inside an unrelated namespace such as soravel::python. They come before any binding
// code since a specialisation must be visible ahead of its first use, and files that disagree on
// one break the one-definition rule. The steps below then run from basic types to the classes that
// use them.
SORAVEL_PY_ENUM(soravel::SolverStatus, "SolverStatus")
SORAVEL_PY_ENUM(soravel::CollisionTuningMode, "CollisionTuningMode")
SORAVEL_PY_ENUM(soravel::TaskLayout, "TaskLayout")
SORAVEL_PY_ENUM(soravel::SolverRecoveryStage, "SolverRecoveryStage")
SORAVEL_PY_ENUM(soravel::rigid_body::ReferenceFrame, "ReferenceFrame")
SORAVEL_PY_ENUM(soravel::TaskSolveMode, "TaskSolveMode")

SORAVEL_GUARD_UNINITIALISED(soravel::rigid_body::SE3)

// The module's records.
SORAVEL_GUARD_UNINITIALISED(soravel::BasicSolverConfig)
SORAVEL_GUARD_UNINITIALISED(soravel::JointConfiguration)
SORAVEL_GUARD_UNINITIALISED(soravel::SolverResult)
SORAVEL_GUARD_UNINITIALISED(soravel::VelocitySolverResult)
SORAVEL_GUARD_UNINITIALISED(soravel::VelocityBoxHeadroomPolicy)
SORAVEL_GUARD_UNINITIALISED(soravel::TorsoPoseConstraintOptions)
SORAVEL_GUARD_UNINITIALISED(soravel::PositionIKOptions)
SORAVEL_GUARD_UNINITIALISED(soravel::PositionStepOptions)
SORAVEL_GUARD_UNINITIALISED(soravel::TaskTarget)
SORAVEL_GUARD_UNINITIALISED(soravel::SolveDiagnostics)
SORAVEL_GUARD_UNINITIALISED(soravel::SolverRuntimeConfig)
SORAVEL_GUARD_UNINITIALISED(soravel::PositionIKResult)

// Robot model and tasks.
SORAVEL_PY_ENUM(soravel::TaskType, "TaskType")
SORAVEL_SHARED_FROM_PYTHON(soravel::RobotModel)
SORAVEL_GUARD_UNINITIALISED(soravel::RobotModel)
SORAVEL_GUARD_UNINITIALISED(soravel::Task)
SORAVEL_GUARD_UNINITIALISED(soravel::FrameTask)
SORAVEL_GUARD_UNINITIALISED(soravel::COMTask)
SORAVEL_GUARD_UNINITIALISED(soravel::CentroidalMomentumTask)
SORAVEL_GUARD_UNINITIALISED(soravel::PostureTask)
SORAVEL_GUARD_UNINITIALISED(soravel::JointTask)
SORAVEL_GUARD_UNINITIALISED(soravel::MultiJointTask)
SORAVEL_GUARD_UNINITIALISED(soravel::ManipulabilityTask)
SORAVEL_GUARD_UNINITIALISED(soravel::JointLimitAvoidanceTask)
SORAVEL_GUARD_UNINITIALISED(soravel::RelativeFrameTask)
SORAVEL_GUARD_UNINITIALISED(soravel::AbsoluteFrameTask)
SORAVEL_GUARD_UNINITIALISED(soravel::AbsoluteFrameTask::GraspDivergenceDiagnostic)
SORAVEL_GUARD_UNINITIALISED(soravel::ECTSConfig)
SORAVEL_GUARD_UNINITIALISED(soravel::PoseTaskGroup)

// The kinematics solver.
SORAVEL_PY_ENUM(soravel::ContactType, "ContactType")
SORAVEL_GUARD_UNINITIALISED(soravel::KinematicsSolver)
SORAVEL_GUARD_UNINITIALISED(soravel::KinematicsSolver::CollisionDebugInfo)

// The acceleration solver's records and enums.
SORAVEL_PY_ENUM(soravel::ComSupportPolygonOutsidePolicy, "ComSupportPolygonOutsidePolicy")
SORAVEL_PY_ENUM(soravel::CollisionConstraintOutsidePolicy, "CollisionConstraintOutsidePolicy")
SORAVEL_PY_ENUM(soravel::AccelerationCollisionRegime, "AccelerationCollisionRegime")
SORAVEL_GUARD_UNINITIALISED(soravel::CollisionGeometryPair)
SORAVEL_GUARD_UNINITIALISED(soravel::CollisionPairMinimumDistance)
SORAVEL_GUARD_UNINITIALISED(soravel::CollisionConstraintDefinition)
SORAVEL_GUARD_UNINITIALISED(soravel::ComSupportPolygonConstraintDefinition)
SORAVEL_GUARD_UNINITIALISED(soravel::RelativePoseConstraintDefinition)
SORAVEL_GUARD_UNINITIALISED(soravel::TightPointConstraintDefinition)
SORAVEL_GUARD_UNINITIALISED(soravel::TightFramePoseConstraintDefinition)
SORAVEL_GUARD_UNINITIALISED(soravel::TorsoPoseBoundDefinition)
SORAVEL_GUARD_UNINITIALISED(soravel::AffineAccelerationConstraint)
SORAVEL_GUARD_UNINITIALISED(soravel::FrozenNextVelocityConstraint)
SORAVEL_GUARD_UNINITIALISED(soravel::TaskAccelerationBounds)
SORAVEL_GUARD_UNINITIALISED(soravel::CentroidalMomentumRateObjective)
SORAVEL_GUARD_UNINITIALISED(soravel::CentroidalMomentumRateBounds)
SORAVEL_GUARD_UNINITIALISED(soravel::GeneralizedAccelerationAllocation)
SORAVEL_GUARD_UNINITIALISED(soravel::EffortConstraintOptions)
SORAVEL_GUARD_UNINITIALISED(soravel::ContactAccelerationConstraint)
SORAVEL_GUARD_UNINITIALISED(soravel::GeometricConstraintAccelerationPolicy)
SORAVEL_GUARD_UNINITIALISED(soravel::ComSupportPolygonAccelerationPolicy)
SORAVEL_GUARD_UNINITIALISED(soravel::ComSupportPolygonAccelerationConstraint)
SORAVEL_GUARD_UNINITIALISED(soravel::CapturePointAccelerationConstraint)
SORAVEL_GUARD_UNINITIALISED(soravel::ZmpAccelerationConstraint)
SORAVEL_GUARD_UNINITIALISED(soravel::TightPointAccelerationConstraint)
SORAVEL_GUARD_UNINITIALISED(soravel::TightFramePoseAccelerationConstraint)
SORAVEL_GUARD_UNINITIALISED(soravel::RelativePoseAccelerationConstraint)
SORAVEL_GUARD_UNINITIALISED(soravel::TorsoPoseBoundAccelerationConstraint)
SORAVEL_GUARD_UNINITIALISED(soravel::CollisionConstraintAccelerationPolicy)
SORAVEL_GUARD_UNINITIALISED(soravel::AccelerationTaskReference)
SORAVEL_GUARD_UNINITIALISED(soravel::AccelerationSolveOptions)
SORAVEL_GUARD_UNINITIALISED(soravel::VelocityCollisionLiftOptions)
SORAVEL_GUARD_UNINITIALISED(soravel::AccelerationTaskDiagnostics)
SORAVEL_GUARD_UNINITIALISED(soravel::AccelerationAllocationDiagnostics)
SORAVEL_GUARD_UNINITIALISED(soravel::CentroidalMomentumRateDiagnostics)
SORAVEL_GUARD_UNINITIALISED(soravel::CapturePointAccelerationDiagnostics)
SORAVEL_GUARD_UNINITIALISED(soravel::ZmpAccelerationDiagnostics)
SORAVEL_GUARD_UNINITIALISED(soravel::AccelerationAnalyticCollisionPairDiagnostics)
SORAVEL_GUARD_UNINITIALISED(soravel::AccelerationSolverResult)
SORAVEL_GUARD_UNINITIALISED(soravel::AccelerationSolverCapabilities)
SORAVEL_GUARD_UNINITIALISED(soravel::AccelerationSolver)

namespace soravel::python {

namespace py = pybind11;
using pycompat::StrictBool;

// Registration steps of module_init, in their order.
void bind_records(py::module_& m);           // the option, result and configuration records
// Comes before SE3 is registered, so a function added here cannot have an SE3 default value:
// pybind11 converts defaults at registration and would throw. A mere SE3 parameter would work, as
// argument types are looked up at call time.
void bind_module_functions(py::module_& m);  // pose_error_norm and the two backends
// RobotModel has to be known to Python before a solver can be built, as the AccelerationSolver
// constructor takes it as a shared_ptr. The SORAVEL_SHARED_FROM_PYTHON line above is for that kind
// of argument.
void bind_robot_model(py::module_& m);       // ReferenceFrame, SE3, rotation functions, RobotModel
// Kept apart from bind_records because it needs two earlier steps: TaskTarget from the records and
// SE3 from the robot model.
void bind_task_target_factories(py::module_& m);  // TaskTarget.from_se3 and from_se3_pair, once SE3 exists
// Has to precede bind_acceleration_solver, where add_frame_task converts its default
// TaskType.FRAME_POSE to a Python object while it is being registered.
void bind_tasks(py::module_& m);            // task enums, Task and the task classes, dual-arm helpers
// Placed ahead of the acceleration solver, whose solve_with_velocity_collision takes a
// KinematicsSolver. Registered later, the class would still work in calls, but that method's
// docstring would show the raw C++ type name.
void bind_kinematics_solver(py::module_& m);  // CollisionDebugInfo, ContactType, KinematicsSolver
void bind_metric_functions(py::module_& m);  // joint-limit and manipulability metrics
// Last because it leans on the earlier steps: SolverResult as the base of its result, RobotModel
// for its constructor, TaskType for a default value and KinematicsSolver as an argument. It has an
// inner order as well, with the options before the solver class, whose solve methods build default
// option records at registration.
void bind_acceleration_solver(py::module_& m);  // the acceleration solver's records, enums and class

// Parts of bind_robot_model.
void bind_spatial(py::module_& m);  // ReferenceFrame, SE3 and the rotation functions

// Parts of bind_tasks, in their order.
void bind_task_base(py::module_& m);         // TaskType, TaskSolveMode, Task
// Follows bind_task_base, since pybind11 requires a base class to be registered before a class
// that names it as its base.
void bind_frame_task(py::module_& m);        // FrameTask
void bind_pose_task_group(py::module_& m);   // PoseTaskGroup
// AccelerationSolver.add_com_task returns a centre-of-mass task. Without the class registered here
// the module would still import, and the trouble would show only when a task is handed out.
void bind_momentum_tasks(py::module_& m);    // COMTask, CentroidalMomentumTask
// PostureTask is what add_posture_task hands back; its controlled_joints argument lists velocity
// indices, with an empty list meaning every joint.
void bind_posture_task(py::module_& m);      // PostureTask
void bind_gradient_tasks(py::module_& m);    // ManipulabilityTask, JointLimitAvoidanceTask
// A single-joint task comes back from AccelerationSolver.add_joint_task, and get_task can return
// it later as its most derived class, which relies on that class being registered.
void bind_joint_tasks(py::module_& m);       // JointTask, MultiJointTask
void bind_dual_arm(py::module_& m);          // dual-arm tasks, records and functions

}  // namespace soravel::python
