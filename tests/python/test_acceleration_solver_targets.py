"""AccelerationSolver.solve on 500 random reachable targets of the arm with effort limits on, every
answer checked in numpy: the integration of the next state, its limits, and the torques by inverse
dynamics against the effort limits; a failed solve carries no motion."""
import numpy as np
import pytest

import _soravel_impl as m

DT = 0.01
A_MAX = 6.0


@pytest.fixture
def arm_solver(arm):
    arm.set_acceleration_limits(np.full(arm.nv, A_MAX))
    s = m.AccelerationSolver(arm)
    s.add_frame_task("tool", "tool")
    s.add_posture_task("posture")
    return arm, s


def effort_options():
    o = m.AccelerationSolveOptions()
    o.effort_constraints = m.EffortConstraintOptions()
    return o


def test_500_random_targets_checked_in_numpy(arm_solver):
    arm, s = arm_solver
    rng = np.random.default_rng(44)
    lower, upper = arm.get_joint_limits()
    v_max, tau_max = arm.get_velocity_limits(), arm.get_effort_limits()
    mid, half = 0.5 * (lower + upper), 0.5 * (upper - lower)
    tool = s.get_task("tool")
    reference = m.AccelerationTaskReference()
    reference.proportional_gain, reference.derivative_gain = 25.0, 10.0
    s.set_task_reference("tool", reference)
    options = effort_options()
    successes = 0
    for _ in range(500):
        arm.update_configuration(mid + half * rng.uniform(-0.8, 0.8, arm.nq))
        target = arm.get_frame_pose("tool")
        tool.set_target_pose(target.translation, target.rotation)
        q = mid + half * rng.uniform(-0.9, 0.9, arm.nq)
        dq = v_max * rng.uniform(-0.3, 0.3, arm.nv)
        r = s.solve(q, dq, DT, options)
        if r.status != m.SolverStatus.SUCCESS:
            for f in ["joint_accelerations", "joint_velocities_next", "q_solution", "predicted_torques"]:
                assert getattr(r, f).size == 0, (f, r.status_message)
            assert r.solution == [] and r.saturated_effort_indices == []
            continue
        successes += 1
        ddq, dq_next, q_next = r.joint_accelerations, r.joint_velocities_next, r.q_solution
        assert np.all(np.isfinite(ddq)) and np.array_equal(np.asarray(r.solution), ddq)
        np.testing.assert_allclose(q_next, q + DT * dq + 0.5 * DT * DT * ddq, rtol=0, atol=1e-14)
        np.testing.assert_allclose(dq_next, dq + DT * ddq, rtol=0, atol=1e-14)
        assert np.all(np.abs(ddq) <= A_MAX * (1 + 1e-9))
        assert np.all(q_next >= lower - 1e-12) and np.all(q_next <= upper + 1e-12)
        assert np.all(np.abs(dq_next) <= v_max * (1 + 1e-9))
        tau = arm.rnea(q, dq, ddq)
        bias = arm.rnea(q, dq, np.zeros(arm.nv))
        mass = np.column_stack([arm.rnea(q, dq, e) - bias for e in np.eye(arm.nv)])
        tol = np.maximum(1e-8, 1e-12 * np.maximum(tau_max, np.linalg.norm(mass, axis=1) * np.linalg.norm(ddq)))
        assert np.all(np.abs(tau) <= tau_max + tol + 1e-9 * tau_max), (tau, tau_max)
        np.testing.assert_allclose(r.predicted_torques, tau, rtol=1e-9, atol=1e-9)
        assert r.effort_limits_applied is True
    assert successes >= 400, successes
