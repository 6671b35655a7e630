"""KinematicsSolver: member list and order, construction, ownership of model and tasks, the task
registry, properties, repr and the refusals with their exception types."""
import gc
import weakref

import numpy as np
import pytest

import _soravel_impl as m
from lifetime import tracked
from conftest import DATA

# Every member of the class in registration order (overloads share one entry).
MEMBERS = [
    '__init__', 'add_frame_task', 'add_com_task', 'add_centroidal_momentum_task', 'add_posture_task',
    'add_manipulability_task', 'add_joint_limit_avoidance_task', 'add_joint_task', 'add_relative_frame_task',
    'add_absolute_frame_task', 'add_pose_task_group', 'pose_task_group', 'configure_relative_pose_constraint',
    'clear_relative_pose_constraint', 'remove_task', 'clear_tasks', 'clear_all_target_velocities', 'get_task',
    'solve_velocity', 'solve_velocity_with_state', 'solve_velocity_dq', 'enable_velocity_limits',
    'set_joint_velocity_limit', 'clear_joint_velocity_limit_overrides', 'set_joint_metric_weights',
    'clear_joint_metric_weights', 'enable_position_limits', 'enable_acceleration_limits',
    'set_acceleration_limits', 'set_previous_joint_velocities', 'get_previous_joint_velocities',
    'set_base_position_bounds', 'set_base_orientation_bounds', 'clear_base_bounds',
    'configure_centroidal_momentum_bounds', 'clear_centroidal_momentum_bounds',
    'get_centroidal_momentum_bounds', 'configure_capture_point_constraint', 'clear_capture_point_constraint',
    'configure_velocity_zmp_constraint', 'clear_velocity_zmp_constraint', 'evaluate_capture_point_constraint',
    'evaluate_velocity_zmp_constraint', 'solve_position', 'solve_position_step', 'solve_position_in_tcp', 'dt',
    'set_tolerance', 'set_regularization_epsilon', 'set_constraint_tolerance', 'enable_timing_breakdown',
    'set_max_iterations', 'set_damping', 'configure_runtime', 'reset_adaptive_state', 'runtime_config',
    'make_position_step_options', 'set_limit_recovery_gain', 'set_limit_recovery_hysteresis',
    'set_limit_exit_release_margin', 'enable_saturation_exit_behavior', 'saturation_exit_behavior_enabled',
    'set_solver_recovery_enabled', 'solver_recovery_enabled', 'enable_position_ik_debug',
    'configure_collision_constraint', 'add_collision_constraint', 'set_collision_min_distance',
    'get_collision_min_distance', 'set_proximity_gated_collision_activation_enabled',
    'get_proximity_gated_collision_activation_enabled', 'set_collision_constraint_activation_multiplier',
    'get_collision_constraint_activation_multiplier', 'get_collision_constraint_activation_margin',
    'clear_collision_constraint', 'set_collision_pair_min_distance', 'clear_collision_pair_min_distance',
    'get_collision_pair_min_distance_overrides', 'set_collision_repulsion_deadband',
    'get_collision_repulsion_deadband', 'set_collision_recovery_scale', 'get_collision_recovery_scale',
    'set_non_worsening_collision_floor_enabled', 'get_non_worsening_collision_floor_enabled',
    'set_collision_structural_floor', 'get_collision_structural_floor',
    'set_collision_max_separation_speed_nonpenetrating', 'get_collision_max_separation_speed_nonpenetrating',
    'enable_collision_pair_cache', 'set_collision_refinement_time_budget_us',
    'get_collision_refinement_time_budget_us', 'set_collision_tuning_mode', 'get_collision_tuning_mode',
    'enable_sphere_broadphase', 'sphere_broadphase_enabled', 'enable_stall_handler', 'disable_stall_handler',
    'stall_handler_enabled', 'configure_stall_handler', 'stall_handler_is_relaxed',
    'stall_handler_current_min_distance', 'stall_handler_consecutive_stall_steps', 'stall_handler_threshold',
    'stall_handler_restore_rate', 'stall_handler_floor_fraction', 'enable_elastic_band', 'disable_elastic_band',
    'elastic_band_enabled', 'configure_elastic_band', 'elastic_band_max_delta', 'elastic_band_deltas',
    'elastic_band_is_expanded', 'configure_com_constraint', 'get_com_proximity_threshold',
    'clear_com_constraint', 'set_linear_velocity_constraints', 'append_linear_velocity_constraints',
    'clear_linear_velocity_constraints', 'get_linear_velocity_constraint_rows', 'add_contact_frame',
    'configure_contact_frames', 'clear_contact_frames', 'has_contact_frames', 'add_tight_frame_pose_constraint',
    'clear_tight_frame_pose_constraints', 'add_tight_point_constraint', 'clear_tight_point_constraints',
    'get_last_collision_debug', 'get_last_collision_debug_list', 'evaluate_collision_debug',
    'evaluate_post_step_collision_distance', 'get_last_post_step_collision_exact_distance_queries',
    'get_last_post_step_collision_motion_bound_culled_pairs', 'evaluate_min_collision_distance',
    'get_active_collision_pairs', 'calculate_velocity_box_constraint', 'robot', 'tasks', '__repr__'
]


@pytest.fixture
def solver(arm):
    return m.KinematicsSolver(arm)


def test_members_in_registration_order():
    own = [name for name in m.KinematicsSolver.__dict__ if name in MEMBERS or not name.startswith("_")]
    assert own == MEMBERS
    assert "Overloaded function" in m.KinematicsSolver.add_posture_task.__doc__
    assert "2. add_posture_task" in m.KinematicsSolver.add_posture_task.__doc__


def test_registration_order_of_the_types():
    names = list(vars(m))
    assert names.index("TaskType") < names.index("CollisionDebugInfo") < names.index("ContactType") \
        < names.index("KinematicsSolver")
    assert [(c.name, c.value) for c in m.ContactType] == [("POINT_CONTACT", 0), ("RIGID_CONTACT", 1)]
    assert m.KinematicsSolver.__doc__ == "High-level kinematics solver providing simple API for IK problems"
    assert "Create a kinematics solver for the given robot model" in m.KinematicsSolver.__init__.__doc__
    assert m.KinematicsSolver.dt.__doc__ == "Time step for velocity integration"
    assert m.KinematicsSolver.tasks.__doc__ == "Get all tasks"


def test_new_solver(solver, arm):
    assert solver.tasks == [] and repr(solver) == "KinematicsSolver(tasks=0)"
    assert solver.dt == 0.01
    assert solver.robot is arm
    solver.dt = 2
    assert solver.dt == 2.0 and type(solver.dt) is float
    for name in ("robot", "tasks"):
        with pytest.raises(AttributeError):
            setattr(solver, name, None)
    with pytest.raises(AttributeError):
        solver.extra = 1
    with pytest.raises(TypeError):
        m.KinematicsSolver.__new__(m.KinematicsSolver).add_com_task("c")


def test_model_lives_while_solver_or_its_tasks_live():
    model = tracked(m.RobotModel)(str(DATA.parent.parent / "examples" / "robots" / "sora_arm7" / "sora_arm7.urdf"))
    alive = weakref.ref(model)
    solver = m.KinematicsSolver(model)
    task = solver.add_com_task("com")
    del model
    gc.collect()
    assert alive() is not None and solver.robot is alive()
    del solver
    gc.collect()
    assert alive() is not None
    task.set_target_position(np.zeros(3))
    del task
    gc.collect()
    assert alive() is None


def test_tasks_are_returned_as_the_same_objects_of_their_own_class(solver):
    com = solver.add_com_task("com")
    assert type(com) is m.COMTask
    assert solver.get_task("com") is com and solver.tasks[0] is com
    frame = solver.add_frame_task("tool", "tool")
    assert type(solver.get_task("tool")) is m.FrameTask and solver.get_task("tool") is frame
    group = solver.add_pose_task_group("g", "tool")
    assert solver.pose_task_group("g") is group
    assert solver.get_task("g__position") is group.position_task


def test_task_creation_and_registry(solver, arm):
    made = [
        solver.add_posture_task("posture"),
        solver.add_frame_task("frame", "tool", m.TaskType.FRAME_POSITION),
        solver.add_joint_limit_avoidance_task("limits"),
        solver.add_com_task("com"),
    ]
    assert [type(t) for t in made] == [m.PostureTask, m.FrameTask, m.JointLimitAvoidanceTask, m.COMTask]
    assert [t.name for t in solver.tasks] == ["posture", "frame", "limits", "com"]
    assert [(t.priority, t.weight) for t in made] == [(10, 0.1), (0, 1.0), (10, 0.01), (0, 1.0)]
    solver.add_pose_task_group("g", "tool", merged_pose=True)
    assert [t.name for t in solver.tasks] == ["frame", "com", "g", "posture", "limits"]
    assert repr(solver) == "KinematicsSolver(tasks=5)"

    partial = solver.add_posture_task("some", [0, 2])
    everything = solver.add_posture_task("all", [])
    assert partial.get_dimension() == 2 and everything.get_dimension() == arm.nv
    assert type(solver.add_centroidal_momentum_task("h")) is m.CentroidalMomentumTask
    assert type(solver.add_manipulability_task("manip", "tool")) is m.ManipulabilityTask
    assert type(solver.add_joint_task("j", "joint2", 0.3)) is m.JointTask
    assert type(solver.add_relative_frame_task("rel", "tool", "link3")) is m.RelativeFrameTask
    assert solver.add_absolute_frame_task("abs", "tool", "link3").get_alpha() == 0.5

    solver.add_pose_task_group("split", "tool")
    solver.add_pose_task_group("switch", "tool", auto_switch=True)
    assert solver.get_task("split") is None and type(solver.get_task("split__orientation")) is m.FrameTask
    assert sum(t.name.startswith("switch") for t in solver.tasks) == 3

    assert solver.get_task("missing") is None and solver.pose_task_group("missing") is None
    count = len(solver.tasks)
    assert solver.remove_task("missing") is None and len(solver.tasks) == count
    removed = solver.get_task("com")
    solver.remove_task("com")
    assert solver.get_task("com") is None and len(solver.tasks) == count - 1
    removed.set_target_position(np.zeros(3))
    solver.add_com_task("com")
    solver.remove_task("split__position")
    assert solver.pose_task_group("split") is None and solver.get_task("split__orientation") is not None
    solver.clear_tasks()
    assert solver.tasks == [] and solver.pose_task_group("switch") is None


def test_clear_all_target_velocities(solver, arm):
    task = solver.add_frame_task("tool", "tool")
    task.set_target_velocity(np.ones(6))
    arm.update_configuration(np.zeros(arm.nq))
    task.update(arm)
    assert np.allclose(task.get_velocity(), 1.0)
    solver.clear_all_target_velocities()
    task.update(arm)
    assert not np.allclose(task.get_velocity(), 1.0)


REFUSALS = [
    ("duplicate", lambda s: s.add_joint_task("com", "joint1"), RuntimeError, "Task with name 'com' already exists"),
    ("unknown frame", lambda s: s.add_frame_task("f", "nope"), ValueError, "Frame 'nope' not found in robot model"),
    ("unknown joint", lambda s: s.add_joint_task("j", "nope"), ValueError, "Joint 'nope' not found in robot model"),
    ("frame task type", lambda s: s.add_frame_task("f", "tool", m.TaskType.COM), ValueError,
     "Invalid task type for FrameTask"),
    ("manipulability type", lambda s: s.add_manipulability_task("f", "tool", m.TaskType.POSTURE), ValueError,
     "Invalid frame task type for ManipulabilityTask"),
    ("group flags", lambda s: s.add_pose_task_group("g", "tool", merged_pose=True, auto_switch=True), RuntimeError,
     "Pose task group 'g' cannot use merged_pose and auto_switch together"),
    ("group name", lambda s: s.add_pose_task_group("com", "tool", merged_pose=True), RuntimeError,
     "Pose task group 'com' conflicts with an existing task name"),
    ("dt", lambda s: setattr(s, "dt", -1.0), ValueError, "dt must be finite and > 0"),
    ("acceleration limits size", lambda s: s.set_acceleration_limits(np.ones(6)), ValueError,
     "acceleration limits must have size nv"),
    ("acceleration limits sign", lambda s: s.set_acceleration_limits(-np.ones(7)), ValueError,
     "acceleration limits must be finite and non-negative"),
    ("previous velocities", lambda s: s.set_previous_joint_velocities(np.full(7, np.nan)), ValueError,
     "previous joint velocities must be finite"),
    ("metric size", lambda s: s.set_joint_metric_weights(np.ones(3)), ValueError,
     "joint metric weights must have size nv"),
]


@pytest.mark.parametrize("call,error,message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals_raise_with_the_core_message(solver, call, error, message):
    solver.add_com_task("com")
    count = len(solver.tasks)
    with pytest.raises(error) as info:
        call(solver)
    assert str(info.value) == message
    assert len(solver.tasks) == count and solver.dt == 0.01


CONVERSIONS = [
    ("no model", lambda s: m.KinematicsSolver(None)),
    ("int for a bool", lambda s: s.add_pose_task_group("g", "tool", merged_pose=1)),
    ("int for apply_limits", lambda s: s.solve_velocity(np.zeros(7), 1)),
    ("bytes name", lambda s: s.add_com_task(b"c")),
    ("list for an array", lambda s: s.solve_velocity([0.0] * 7)),
    ("float index", lambda s: s.add_posture_task("p", [0.5])),
    ("two-entry bound", lambda s: s.set_base_position_bounds(np.zeros(2), np.ones(2))),
    ("tuning mode", lambda s: s.set_collision_tuning_mode(5)),
    ("None for a mode", lambda s: s.set_collision_tuning_mode(None)),
    ("task type value", lambda s: s.add_frame_task("f", "tool", 9)),
]


@pytest.mark.parametrize("call", [c[1] for c in CONVERSIONS], ids=[c[0] for c in CONVERSIONS])
def test_arguments_that_do_not_convert_raise_type_error(solver, call):
    with pytest.raises(TypeError):
        call(solver)
    assert solver.tasks == []
