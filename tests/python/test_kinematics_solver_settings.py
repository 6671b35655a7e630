"""KinematicsSolver settings: the clamps and stores of the setters (read back through the probe
module where the class has no getter), the acceleration state, the runtime configuration and the
base bounds."""
import math

import numpy as np
import pytest

import _soravel_impl as m
import _solver_probe as probe

NAN = float("nan")

# (setter, arguments, {stored setting: value}); each row starts on a new solver.
CLAMPS = [
    ("set_limit_recovery_gain", (1.5,), {"limit_recovery_gain": 1.0}),
    ("set_limit_recovery_gain", (-0.2,), {"limit_recovery_gain": 0.0}),
    ("set_limit_recovery_gain", (0.3,), {"limit_recovery_gain": 0.3}),
    ("set_limit_recovery_hysteresis", (-1.0, 0.5), {"limit_recovery_enter_epsilon": 0.0,
                                                    "limit_recovery_exit_epsilon": 0.5}),
    ("set_limit_recovery_hysteresis", (0.2, 0.1), {"limit_recovery_enter_epsilon": 0.2,
                                                   "limit_recovery_exit_epsilon": 0.2}),
    ("set_limit_recovery_hysteresis", (NAN, NAN), {"limit_recovery_enter_epsilon": 0.0,
                                                   "limit_recovery_exit_epsilon": 0.0}),
    ("set_limit_exit_release_margin", (-3.0,), {"limit_exit_release_margin": 0.0}),
    ("set_limit_exit_release_margin", (NAN,), {"limit_exit_release_margin": 0.0}),
    ("set_limit_exit_release_margin", (0.02,), {"limit_exit_release_margin": 0.02}),
    ("set_tolerance", (0.05,), {"tolerance": 0.05}),
    ("set_regularization_epsilon", (0.25,), {"tolerance": 0.25}),
    ("set_constraint_tolerance", (1e-9,), {"constraint_tolerance": 1e-9}),
    ("set_max_iterations", (3,), {"max_iterations": 3}),
    ("set_damping", (0.3,), {"damping": 0.3}),
    ("set_joint_velocity_limit", (2, 0.0), {"joint_velocity_limit_overrides": {2: 0.0}}),
    ("set_joint_velocity_limit", (6, 0.5), {"joint_velocity_limit_overrides": {6: 0.5}}),
    ("enable_velocity_limits", (False,), {"velocity_limits_enabled": False}),
    ("enable_position_limits", (False,), {"position_limits_enabled": False}),
    ("enable_timing_breakdown", (True,), {"timing_breakdown_enabled": True}),
    ("enable_saturation_exit_behavior", (True,), {"saturation_exit_behavior": True}),
    ("enable_position_ik_debug", (True,), {"position_ik_debug": True}),
]


def same(a, b):
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return a == b


@pytest.fixture
def solver(arm):
    return m.KinematicsSolver(arm)


def test_defaults(solver):
    s = probe.settings(solver)
    assert (s["tolerance"], s["constraint_tolerance"], s["max_iterations"], s["damping"]) == (0.1, 1e-6, 20, 0.1)
    assert (s["limit_recovery_gain"], s["limit_recovery_enter_epsilon"], s["limit_recovery_exit_epsilon"],
            s["limit_exit_release_margin"]) == (0.5, 1e-4, 1e-4, 0.0)
    assert s["velocity_limits_enabled"] and s["position_limits_enabled"]
    assert not (s["saturation_exit_behavior"] or s["timing_breakdown_enabled"] or s["acceleration_limits_enabled"]
                or s["position_ik_debug"])
    assert not solver.saturation_exit_behavior_enabled()


@pytest.mark.parametrize("setter,args,stored", CLAMPS, ids=[f"{c[0]}{c[1]}" for c in CLAMPS])
def test_setter_clamps_and_stores(solver, setter, args, stored):
    assert getattr(solver, setter)(*args) is None
    s = probe.settings(solver)
    for key, value in stored.items():
        assert same(s[key], value), key


def test_overrides_replace_and_clear(solver):
    solver.set_joint_velocity_limit(2, 1.0)
    solver.set_joint_velocity_limit(2, 0.25)
    assert probe.settings(solver)["joint_velocity_limit_overrides"] == {2: 0.25}
    solver.clear_joint_velocity_limit_overrides()
    assert probe.settings(solver)["joint_velocity_limit_overrides"] == {}


def test_overridden_velocity_limit_bounds_the_solve(solver, arm):
    q = np.array([0.0, 0.4, 0.0, -1.2, 0.0, 0.8, 0.0])
    arm.update_configuration(q)
    tool = solver.add_frame_task("tool", "tool", m.TaskType.FRAME_POSITION)
    tool.set_target_position(arm.get_frame_pose("tool").translation + np.array([0.3, 0.2, -0.2]))
    free = solver.solve_velocity(q).joint_velocities
    solver.set_joint_velocity_limit(1, 0.01)
    held = solver.solve_velocity(q).joint_velocities
    assert abs(free[1]) > 0.05 and abs(held[1]) <= 0.01 + 1e-9


@pytest.mark.parametrize("weights,scales", [
    (np.ones(7), []),
    (np.full(7, 1.0 + 1e-13), []),
    (np.array([4.0, 1, 1, 1, 1, 1, 1]), np.array([4.0, 1, 1, 1, 1, 1, 1]) ** -0.5 * 4 ** (1 / 14)),
    (np.array([0.0, 1, 1, 1, 1, 1, 1]), np.array([1e-12, 1, 1, 1, 1, 1, 1]) ** -0.5 * 1e-12 ** (1 / 14)),
])
def test_joint_metric_weights(solver, weights, scales):
    solver.set_joint_metric_weights(np.full(7, 2.0))
    solver.set_joint_metric_weights(weights)
    np.testing.assert_allclose(probe.settings(solver)["joint_metric_weights"], scales, rtol=1e-12)


def test_empty_metric_weights_clear(solver):
    solver.set_joint_metric_weights(np.full(7, 2.0) ** np.arange(7))
    solver.set_joint_metric_weights(np.empty(0))
    assert probe.settings(solver)["joint_metric_weights"].size == 0
    solver.set_joint_metric_weights(np.full(7, 2.0) ** np.arange(7))
    solver.clear_joint_metric_weights()
    assert probe.settings(solver)["joint_metric_weights"].size == 0


def test_acceleration_state(solver):
    v = np.arange(7.0)
    assert solver.get_previous_joint_velocities().size == 0
    solver.set_previous_joint_velocities(v)
    np.testing.assert_array_equal(solver.get_previous_joint_velocities(), v)
    solver.enable_acceleration_limits(True)
    np.testing.assert_array_equal(solver.get_previous_joint_velocities(), np.zeros(7))
    solver.set_previous_joint_velocities(v)
    np.testing.assert_array_equal(solver.get_previous_joint_velocities(), v)
    solver.enable_acceleration_limits(False)
    assert solver.get_previous_joint_velocities().size == 0

    solver.set_acceleration_limits(np.full(7, 2.0))
    limits = np.full(7, 2.0)
    limits[3] = -0.0
    solver.set_acceleration_limits(limits)
    for bad in (np.full(6, 1.0), np.array([1, 1, 1, -1, 1, 1, 1.0]), np.array([1, 1, 1, np.inf, 1, 1, 1.0])):
        with pytest.raises(ValueError):
            solver.set_acceleration_limits(bad)
    np.testing.assert_array_equal(probe.settings(solver)["acceleration_limits"], limits)
    with pytest.raises(ValueError, match="previous joint velocities must have size nv"):
        solver.set_previous_joint_velocities(np.zeros(3))


def test_acceleration_limits_bound_the_change_per_tick(solver, arm):
    q = np.array([0.0, 0.4, 0.0, -1.2, 0.0, 0.8, 0.0])
    arm.update_configuration(q)
    tool = solver.add_frame_task("tool", "tool", m.TaskType.FRAME_POSITION)
    tool.set_target_position(arm.get_frame_pose("tool").translation + np.array([0.3, 0.2, -0.2]))
    solver.set_acceleration_limits(np.full(7, 5.0))
    solver.enable_acceleration_limits(True)
    previous = np.zeros(7)
    for _ in range(3):
        dq = solver.solve_velocity(q).joint_velocities
        assert np.all(np.abs(dq - previous) <= 5.0 * solver.dt * (1.0 + 1e-9))
        np.testing.assert_array_equal(solver.get_previous_joint_velocities(), dq)
        previous = dq
        q = arm.integrate(q, dq, solver.dt)


def test_runtime_configuration(solver):
    fresh = m.SolverRuntimeConfig()
    fields = [name for name in dir(fresh) if not name.startswith("_")]
    assert len(fields) == 21

    def as_dict(c):
        return {f: getattr(c, f) for f in fields}

    assert as_dict(solver.runtime_config()) == as_dict(fresh)
    solver.reset_adaptive_state()
    assert as_dict(solver.runtime_config()) == as_dict(fresh)

    bad = m.SolverRuntimeConfig()
    bad.joint_limit_non_worsening_enabled = True
    bad.joint_limit_non_worsening_margin = 0.0
    with pytest.raises(ValueError, match="joint_limit_non_worsening_margin must be finite and > 0"):
        solver.configure_runtime(bad)
    assert as_dict(solver.runtime_config()) == as_dict(fresh)
    bad.joint_limit_non_worsening_enabled = False
    solver.configure_runtime(bad)

    c = m.SolverRuntimeConfig()
    c.damping = 0.02
    c.advisor_position_weight_scale = 3.0
    c.position_step_max_steps = 4
    solver.configure_runtime(c)
    assert as_dict(solver.runtime_config()) == as_dict(c)
    assert probe.settings(solver)["damping"] == 0.02
    assert probe.settings(solver)["advisor_position_weight_scale_current"] == 3.0
    copy = solver.runtime_config()
    copy.damping = 0.7
    assert solver.runtime_config().damping == 0.02
    solver.set_damping(0.3)
    expected = as_dict(c)
    expected["damping"] = 0.3
    assert as_dict(solver.runtime_config()) == expected


def test_deprecated_recovery_switch(solver):
    solver.set_solver_recovery_enabled(True)
    assert solver.solver_recovery_enabled() is False


def test_base_bounds(anymal):
    solver = m.KinematicsSolver(anymal)
    solver.set_base_position_bounds(np.array([1.0, 1, 1]), np.array([0.0, 0, 0]))
    solver.set_base_orientation_bounds(np.full(3, -0.1), np.full(3, 0.1))
    solver.clear_base_bounds()
    with pytest.raises(ValueError):
        solver.set_base_position_bounds(np.full(3, np.nan), np.zeros(3))
    for bad in (np.zeros(2), np.zeros(4), [0.0, 0.0, 0.0]):
        with pytest.raises(TypeError):
            solver.set_base_orientation_bounds(bad, np.zeros(3))
