"""Bad settings are refused where they enter, from Python as from C++: ValueError with the core's
message naming the argument and the value, and the value set before stays. Bad options of a solve
are reported in its status instead."""
import math
import pathlib

import numpy as np
import pytest

import _soravel_impl as m
import _solver_probe as probe

from conftest import DATA

NAN, INF = math.nan, math.inf
SPHERES = str(DATA / "model" / "spheres.urdf")
JOINTLESS = str(DATA / "kinematics" / "jointless.urdf")
NOT_ROTATION = "Target orientation must be a rotation (orthonormal, determinant +1); got "
GEOMETRY_HINT = ("which is no collision geometry object (geometry names are the link's name and an index, "
                 "e.g. '<link>_0'; RobotModel::get_collision_geometry_names lists them)")


@pytest.fixture
def setup(arm):
    """A solver with a value of every refused setting already set, and a collision solver on three spheres."""
    solver = m.KinematicsSolver(arm)
    tool = solver.add_frame_task("tool", "tool", m.TaskType.FRAME_POSE)
    solver.set_damping(0.05)
    solver.set_tolerance(1e-5)
    solver.set_constraint_tolerance(1e-7)
    solver.set_joint_velocity_limit(1, 0.4)
    tool.weight = 0.5
    tool.set_excluded_joint_indices([2])
    tool.set_target_pose(np.array([0.3, 0.1, 0.5]), np.eye(3))
    posture = solver.add_posture_task("posture", [1, 3])
    solver.set_joint_metric_weights(np.array([4.0, 1, 1, 1, 1, 1, 1]))
    spheres = m.RobotModel(SPHERES)
    collision = m.KinematicsSolver(spheres)
    collision.configure_collision_constraint(0.02, [("a_0", "base_0")])
    collision.set_collision_pair_min_distance("a", "base", 0.03, False)
    return arm, solver, tool, collision, posture


def snapshot(arm, solver, tool, collision, posture):
    s = probe.settings(solver)
    lower, upper = arm.get_joint_limits()
    return (s["damping"], solver.runtime_config().damping, s["tolerance"], s["constraint_tolerance"],
            tuple(sorted(s["joint_velocity_limit_overrides"].items())), tool.weight,
            tuple(tool.get_excluded_joint_indices()),
            tuple(s["joint_metric_weights"]), tuple(lower), tuple(upper), tuple(collision.get_active_collision_pairs()),
            collision.get_collision_min_distance(), tuple(collision.get_collision_pair_min_distance_overrides()),
            tuple(posture.controlled_joint_indices), tuple(arm.get_gravity()),
            tuple(task_error(arm, tool)))


def task_error(arm, task):
    """The task's error at the arm's state: it moves with the task's target."""
    task.update(arm)
    return task.get_error()


def nan_upper(arm):
    lower, upper = arm.get_joint_limits()
    upper = upper.copy()
    upper[2] = NAN
    return lower, upper


def nan_damping_config():
    config = m.SolverRuntimeConfig()
    config.damping = NAN
    return config


REFUSALS = [
    ("NaN damping", lambda a, s, t, c, p: s.set_damping(NAN), "damping must be finite and >= 0; got nan"),
    ("negative damping", lambda a, s, t, c, p: s.set_damping(-1.0), "damping must be finite and >= 0; got -1"),
    ("NaN tolerance", lambda a, s, t, c, p: s.set_tolerance(NAN), "tolerance must be finite and >= 0; got nan"),
    ("negative tolerance", lambda a, s, t, c, p: s.set_tolerance(-5.0), "tolerance must be finite and >= 0; got -5"),
    ("infinite regularization epsilon", lambda a, s, t, c, p: s.set_regularization_epsilon(INF),
     "epsilon must be finite and >= 0; got inf"),
    ("negative constraint tolerance", lambda a, s, t, c, p: s.set_constraint_tolerance(-1e-9),
     "constraint tolerance must be finite and >= 0; got -1e-09"),
    ("velocity limit index nv", lambda a, s, t, c, p: s.set_joint_velocity_limit(7, 0.5),
     "nv_idx must be a valid nv index in [0, 6]; got 7"),
    ("velocity limit index -1", lambda a, s, t, c, p: s.set_joint_velocity_limit(-1, 0.5),
     "nv_idx must be a valid nv index in [0, 6]; got -1"),
    ("negative velocity limit", lambda a, s, t, c, p: s.set_joint_velocity_limit(2, -1.0),
     "joint velocity limit must be >= 0; got -1"),
    ("NaN velocity limit", lambda a, s, t, c, p: s.set_joint_velocity_limit(1, NAN),
     "joint velocity limit must be >= 0; got nan"),
    ("negative task weight", lambda a, s, t, c, p: setattr(t, "weight", -1.0), "Task weight must be finite and >= 0; got -1"),
    ("NaN task weight", lambda a, s, t, c, p: setattr(t, "weight", NAN), "Task weight must be finite and >= 0; got nan"),
    ("negative weight of a new task", lambda a, s, t, c, p: m.PostureTask("p", a, weight=-2.0),
     "Task weight must be finite and >= 0; got -2"),
    ("excluded joint the robot lacks", lambda a, s, t, c, p: t.set_excluded_joint_indices([1, 7]),
     "excluded_joint_indices must list valid nv indices in [0, 6]; got 7"),
    ("NaN damping in configure_runtime", lambda a, s, t, c, p: s.configure_runtime(nan_damping_config()),
     "damping must be finite and >= 0; got nan"),
    ("negative metric weight", lambda a, s, t, c, p: s.set_joint_metric_weights(np.array([1.0, 1, 1, 1, -1, 1, 1])),
     "joint metric weight 4 must be >= 0; got -1"),
    ("all-zero metric weights", lambda a, s, t, c, p: s.set_joint_metric_weights(np.zeros(7)),
     "joint metric weights must not all be 0"),
    ("NaN joint limit", lambda a, s, t, c, p: a.set_joint_limits(*nan_upper(a)), "Joint limit upper[2] must not be NaN"),
    ("link name as include pair", lambda a, s, t, c, p: c.configure_collision_constraint(0.02, [("a", "base_0")]),
     "include_pairs names 'a', " + GEOMETRY_HINT),
    ("typo in an exclude pair", lambda a, s, t, c, p: c.configure_collision_constraint(0.02, [], [("a_0", "bsae_0")]),
     "exclude_pairs names 'bsae_0', " + GEOMETRY_HINT),
    ("link names in add_collision_constraint", lambda a, s, t, c, p: c.add_collision_constraint([("a", "b")]),
     "include_pairs names 'a', " + GEOMETRY_HINT),
    ("pair override on no geometry", lambda a, s, t, c, p: c.set_collision_pair_min_distance("a", "wrist", 0.1),
     "link_b 'wrist' matches no collision geometry (no geometry object's link name contains it)"),
    ("pair override cleared on no geometry", lambda a, s, t, c, p: c.clear_collision_pair_min_distance("arm", "base"),
     "link_a 'arm' matches no collision geometry (no geometry object's link name contains it)"),
    ("posture index the robot lacks", lambda a, s, t, c, p: p.set_controlled_joint_indices([1, 99]),
     "controlled_joint_indices must list valid nv indices in [0, 6]; got 99"),
    ("posture index -1 at construction", lambda a, s, t, c, p: m.PostureTask("q", a, [-1]),
     "controlled_joint_indices must list valid nv indices in [0, 6]; got -1"),
    ("posture index 7 through add_posture_task", lambda a, s, t, c, p: s.add_posture_task("q", [7]),
     "controlled_joint_indices must list valid nv indices in [0, 6]; got 7"),
    ("zero target orientation", lambda a, s, t, c, p: t.set_target_orientation(np.zeros((3, 3))),
     NOT_ROTATION + "determinant 0, max |R^T R - I| 1"),
    ("scaled target pose", lambda a, s, t, c, p: t.set_target_pose(np.zeros(3), 1000 * np.eye(3)),
     NOT_ROTATION + "determinant 1e+09, max |R^T R - I| 999999"),
    ("doubled target pose", lambda a, s, t, c, p: t.set_target_pose(np.zeros(3), 2 * np.eye(3)),
     NOT_ROTATION + "determinant 8, max |R^T R - I| 3"),
    ("mirrored target pose", lambda a, s, t, c, p: t.set_target_pose(np.zeros(3), np.diag([1.0, 1.0, -1.0])),
     NOT_ROTATION + "determinant -1, max |R^T R - I| 0"),
    ("NaN minimum distance", lambda a, s, t, c, p: c.configure_collision_constraint(NAN, [("a_0", "base_0")]),
     "min_distance must be finite and >= 0; got nan"),
    ("negative minimum distance", lambda a, s, t, c, p: c.configure_collision_constraint(-5.0, [("a_0", "base_0")]),
     "min_distance must be finite and >= 0; got -5"),
    ("negative minimum distance set later", lambda a, s, t, c, p: c.set_collision_min_distance(-0.5),
     "min_distance must be finite and >= 0; got -0.5"),
    ("NaN pair minimum distance", lambda a, s, t, c, p: c.set_collision_pair_min_distance("a", "base", NAN),
     "min_distance must be a number; got nan"),
    ("NaN gravity", lambda a, s, t, c, p: a.set_gravity(np.array([0.0, NAN, -9.81])),
     "gravity must be finite; got (0, nan, -9.81)"),
]


@pytest.mark.parametrize("call,message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refused_with_the_message_and_the_old_value_kept(setup, call, message):
    before = snapshot(*setup)
    with pytest.raises(ValueError) as info:
        call(*setup)
    assert str(info.value) == message
    assert snapshot(*setup) == before


def test_the_docstrings_say_the_pairs_are_geometry_names():
    assert "collision geometry pairs" in m.KinematicsSolver.add_collision_constraint.__doc__
    assert "not link names" in m.KinematicsSolver.add_collision_constraint.__doc__
    assert "collision geometry object names" in m.KinematicsSolver.configure_collision_constraint.__doc__


def bent_arm(arm):
    q = np.array([0.4, -0.6, 0.3, 1.2, -0.5, 0.8, 0.2])
    arm.update_configuration(q)
    return q, arm.get_frame_pose("tool").homogeneous()


def with_rotation(pose, rotation):
    pose = pose.copy()
    pose[:3, :3] = rotation
    return np.asfortranarray(pose)


def ik_options(**fields):
    options = m.PositionIKOptions()
    for name, value in fields.items():
        setattr(options, name, value)
    return options


def step_options(**fields):
    options = m.PositionStepOptions()
    for name, value in fields.items():
        setattr(options, name, value)
    return options


def test_bad_solve_options_are_reported_in_the_status(arm):
    solver = m.KinematicsSolver(arm)
    solver.add_frame_task("tool", "tool", m.TaskType.FRAME_POSE)
    q, pose = bent_arm(arm)
    mirror = np.diag([1.0, 1.0, -1.0])
    cases = [
        (lambda: solver.solve_position(q, with_rotation(pose, np.zeros((3, 3))), "tool"), m.SolverStatus.INVALID_INPUT,
         "target_pose rotation block is not a rotation (orthonormal, determinant +1) in solve_position"),
        (lambda: solver.solve_position(q, with_rotation(pose, 1000 * np.eye(3)), "tool"), m.SolverStatus.INVALID_INPUT,
         "target_pose rotation block is not a rotation (orthonormal, determinant +1) in solve_position"),
        (lambda: solver.solve_position(q, with_rotation(pose, mirror), "tool"), m.SolverStatus.INVALID_INPUT,
         "target_pose rotation block is not a rotation (orthonormal, determinant +1) in solve_position"),
        (lambda: solver.solve_position(q, pose, "tool", ik_options(excluded_joint_indices=[9])),
         m.SolverStatus.INVALID_INPUT, "excluded_joint_indices must list valid nv indices in [0, 6]; got 9"),
        (lambda: solver.solve_position(q, pose, "tool", ik_options(position_gain=NAN)), m.SolverStatus.INVALID_INPUT,
         "position_gain must be finite and >= 0 in solve_position; got nan"),
        (lambda: solver.solve_position(q, pose, "tool", ik_options(max_iterations=10**9)), m.SolverStatus.INVALID_INPUT,
         "max_iterations must be <= 10000 in solve_position; got 1000000000"),
        (lambda: solver.solve_position_step(q, pose, "tool", step_options(dt=INF)), m.SolverStatus.INVALID_INPUT,
         "dt must be finite (<= 0 uses the solver's dt); got inf"),
        (lambda: solver.solve_position_step(q, pose, "tool", step_options(dt=NAN)), m.SolverStatus.INVALID_INPUT,
         "dt must be finite (<= 0 uses the solver's dt); got nan"),
        (lambda: solver.solve_position_step(q, pose, "tool", step_options(orientation_gain=NAN)),
         m.SolverStatus.INVALID_INPUT, "orientation_gain must be finite and >= 0; got nan"),
        (lambda: solver.solve_position_step(q, pose, "tool", step_options(max_steps=10**9)),
         m.SolverStatus.INVALID_INPUT, "max_steps must be <= 1000; got 1000000000"),
        (lambda: solver.solve_position_step(q, [m.TaskTarget("tool", pose, NAN, 1.0)], m.PositionStepOptions()),
         m.SolverStatus.INVALID_INPUT, "gains of target 'tool' must be finite and >= 0; got nan"),
        (lambda: solver.solve_position_step(q, with_rotation(pose, mirror), "tool", m.PositionStepOptions()),
         m.SolverStatus.INVALID_INPUT,
         "target_pose rotation block is not a rotation (orthonormal, determinant +1) in solve_position_step"),
    ]
    for call, status, message in cases:
        result = call()
        assert (result.status, result.status_message) == (status, message)


def test_a_zero_base_quaternion_and_a_frame_fixed_to_the_world_are_reported():
    floating = m.RobotModel(str(pathlib.Path(DATA).parents[1] / "examples" / "robots" / "sora_arm7" / "sora_arm7.urdf"),
                            True)
    solver = m.KinematicsSolver(floating)
    solver.add_frame_task("tool", "tool", m.TaskType.FRAME_POSITION)
    q = floating.neutral_configuration()
    q[3:7] = 0.0
    result = solver.solve_velocity(q)
    assert result.status == m.SolverStatus.INVALID_INPUT
    assert result.status_message.startswith("current configuration holds a quaternion of norm 0 at entries 3 to 6")
    assert np.all(result.joint_velocities == 0.0)

    jointless = m.RobotModel(JOINTLESS)
    fixed = m.KinematicsSolver(jointless)
    result = fixed.solve_position(jointless.neutral_configuration(), np.eye(4, order="F"), "base")
    assert (result.status, result.status_message) == (
        m.SolverStatus.INVALID_INPUT, "Frame 'base' is fixed to the world; no joint can move it")
