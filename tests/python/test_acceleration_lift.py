"""AccelerationSolver.solve_with_velocity_collision from Python: its option record, the tests it
reports in its status (sub-steps, the same model, the state), and the default records it shares
between calls, which the lift never writes."""
import numpy as np
import pytest

import _soravel_impl as m
from conftest import ARM_URDF

L = m.VelocityCollisionLiftOptions
SAME_MODEL = "velocity collision lift requires a KinematicsSolver sharing the same RobotModel"


@pytest.fixture
def pair(arm):
    arm.set_acceleration_limits(np.full(arm.nv, 5.0))
    s = m.AccelerationSolver(arm)
    s.add_frame_task("tool", "tool")
    s.add_posture_task("posture")
    k = m.KinematicsSolver(arm)
    k.configure_collision_constraint(0.01)
    return arm, s, k


def test_lift_options_record():
    assert L.__doc__ is None and [n for n in vars(L) if not n.startswith("_")] == ["validation_substeps"]
    o = L()
    assert o.validation_substeps == 1
    for good in [0, -5, 2 ** 31 - 1, np.int64(3)]:
        o.validation_substeps = good
        assert o.validation_substeps == int(good)
    for bad in [2 ** 31, -2 ** 31 - 1, 1.0, None, "1", np.float64(2.0)]:
        with pytest.raises(TypeError):
            o.validation_substeps = bad
        assert o.validation_substeps == 3
    with pytest.raises(TypeError):
        L(1)
    with pytest.raises(AttributeError):
        o.other = 1
    names = list(vars(m))
    assert names.index("AccelerationSolveOptions") + 1 == names.index("VelocityCollisionLiftOptions")


def test_statuses_in_order_of_the_tests(pair):
    arm, s, k = pair
    q, dq = np.zeros(arm.nq), np.zeros(arm.nv)
    lift = L()
    for n in [0, 1025, -1]:
        lift.validation_substeps = n
        r = s.solve_with_velocity_collision(k, q[:-1], dq, np.nan, m.AccelerationSolveOptions(), lift)
        assert (r.status, r.status_message) == (m.SolverStatus.INVALID_INPUT,
                                                "velocity collision lift validation_substeps must be in [1, 1024]")
    other = m.KinematicsSolver(m.RobotModel(str(ARM_URDF)))  # the same file, another model
    other.configure_collision_constraint(0.01)
    r = s.solve_with_velocity_collision(other, q, dq, 0.01)
    assert (r.status, r.status_message) == (m.SolverStatus.INVALID_INPUT, SAME_MODEL)
    cases = [((q[:-1], dq, 0.01), m.SolverStatus.SHAPE_MISMATCH, "q and dq must match robot nq/nv"),
             ((q, dq + np.nan, 0.01), m.SolverStatus.NON_FINITE_INPUT, "q, dq, and dt must be finite"),
             ((q, dq, np.nan), m.SolverStatus.NON_FINITE_INPUT, "q, dq, and dt must be finite"),
             ((q, dq, 0.0), m.SolverStatus.INVALID_INPUT, "dt must be positive")]
    for args, status, message in cases:
        r = s.solve_with_velocity_collision(k, *args)
        assert (r.status, r.status_message) == (status, message)
        assert r.joint_accelerations.size == 0
    bare = m.KinematicsSolver(arm)  # the same Python model, its own shared pointer
    r = s.solve_with_velocity_collision(bare, q, dq, 0.01)
    assert (r.status, r.status_message) == (m.SolverStatus.INVALID_INPUT,
                                            "velocity collision lift requires a configured collision constraint")
    r = s.solve_with_velocity_collision(k, q, dq, 0.01)  # past every test: the lift ran
    assert isinstance(r, m.SolverResult) and r.velocity_collision_lift_applied is True
    assert r.status_message not in (SAME_MODEL, "dt must be positive")


def test_defaults_are_shared_and_never_written(pair):
    arm, s, k = pair
    q, dq = np.full(arm.nq, 0.2), np.full(arm.nv, 0.1)
    fresh = s.solve(q, dq, 0.01, m.AccelerationSolveOptions())
    assert fresh.status == m.SolverStatus.SUCCESS, fresh.status_message
    lifted = [s.solve_with_velocity_collision(k, q, dq, 0.01) for _ in range(3)]
    assert all(r.velocity_collision_lift_applied for r in lifted)
    assert len({(r.status, r.status_message, r.joint_accelerations.tobytes()) for r in lifted}) == 1
    for _ in range(2):
        again = s.solve(q, dq, 0.01)
        assert again.status == m.SolverStatus.SUCCESS, again.status_message
        assert np.array_equal(again.joint_accelerations, fresh.joint_accelerations)
    mine = m.AccelerationSolveOptions()
    lift = L()
    lift.validation_substeps = 4
    for _ in range(2):
        r = s.solve_with_velocity_collision(k, q, dq, 0.01, mine, lift)
        assert r.velocity_collision_lift_applied and "duplicate" not in r.status_message
    assert mine.frozen_next_velocity_constraints == [] and mine.affine_constraints == []
    assert lift.validation_substeps == 4


def test_only_ill_typed_arguments_raise(pair):
    arm, s, k = pair
    q, dq = np.zeros(arm.nq), np.zeros(arm.nv)
    for args in [(s, q, dq, 0.01), (None, q, dq, 0.01), (k, list(q), dq, 0.01), (k, q, dq, 0.01, L()),
                 (k, q, dq, 0.01, m.AccelerationSolveOptions(), m.AccelerationSolveOptions()),
                 (k, q, dq, 0.01, None), (m.KinematicsSolver.__new__(m.KinematicsSolver), q, dq, 0.01)]:
        with pytest.raises(TypeError):
            s.solve_with_velocity_collision(*args)


def test_fuzz_of_the_lift_only_statuses(pair):
    from test_acceleration_solver_fuzz import random_array, random_options
    arm, s, k = pair
    rng = np.random.default_rng(4439)
    n = arm.nq
    for i in range(500):
        q = random_array(rng, n) if rng.random() < 0.5 else rng.normal(0, 0.5, n)
        dq = random_array(rng, n) if rng.random() < 0.5 else rng.normal(0, 0.2, n)
        dt = float(rng.choice([0.01, 0.01, 0.0, np.nan, np.inf, 1e-12]))
        lift = L()
        lift.validation_substeps = int(rng.choice([1, 1, 4, 0, 1025, -3]))
        options = random_options(rng, n) if rng.random() < 0.5 else m.AccelerationSolveOptions()
        r = s.solve_with_velocity_collision(k, q, dq, dt, options, lift)
        assert options.frozen_next_velocity_constraints == [] or all(
            c.source_id != "velocity_collision_lift" for c in options.frozen_next_velocity_constraints)
        if r.status == m.SolverStatus.SUCCESS:
            assert all(np.all(np.isfinite(getattr(r, f))) and getattr(r, f).size == arm.nv
                       for f in ["joint_accelerations", "joint_velocities_next", "q_solution"]), i
        else:
            assert r.joint_accelerations.size == 0 and r.status_message, i
