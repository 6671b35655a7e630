"""KinematicsSolver solve entry points from Python: a closed velocity loop that reaches its target
with the limits held, the velocity variants, the position solves and the position-step options."""
import numpy as np
import pytest

import _soravel_impl as m

BENT = np.array([0.0, 0.4, 0.0, -1.2, 0.0, 0.8, 0.0])


@pytest.fixture
def solver(arm):
    return m.KinematicsSolver(arm)


def reachable_target(arm):
    lower, upper = arm.get_joint_limits()
    goal = np.clip(np.array([0.4, -0.6, 0.3, 1.2, -0.5, 0.8, 0.2]), lower, upper)
    arm.update_configuration(goal)
    return arm.get_frame_pose("tool")


def test_closed_loop_reaches_the_target_within_the_limits(solver, arm):
    target = reachable_target(arm)
    lower, upper = arm.get_joint_limits()
    velocity = arm.get_velocity_limits()
    solver.set_damping(1e-3)
    tool = solver.add_frame_task("tool", "tool")
    tool.set_target_pose(target.translation, target.rotation)
    solver.add_posture_task("posture")
    q = arm.neutral_configuration()
    for _ in range(1500):
        result = solver.solve_velocity(q)
        assert result.status == m.SolverStatus.SUCCESS, result.status_message
        dq = result.joint_velocities
        assert np.all(np.abs(dq) <= velocity + 1e-9)
        q = arm.integrate(q, dq, solver.dt)
        assert np.all(q >= lower - 1e-9) and np.all(q <= upper + 1e-9)
        arm.update_configuration(q)
        if np.linalg.norm(arm.get_frame_pose("tool").translation - target.translation) < 1e-4:
            break
    pose = arm.get_frame_pose("tool")
    assert np.linalg.norm(pose.translation - target.translation) < 1e-4
    assert np.linalg.norm(pose.rotation - target.rotation) < 1e-3


def test_limits_hold_a_target_out_of_reach(solver, arm):
    lower, upper = arm.get_joint_limits()
    solver.add_frame_task("tool", "tool", m.TaskType.FRAME_POSITION).set_target_position(np.array([0.5, 0.0, -0.6]))
    q = arm.neutral_configuration()
    for _ in range(300):
        result = solver.solve_velocity(q)
        q = arm.integrate(q, result.joint_velocities, solver.dt)
        assert np.all(q >= lower - 1e-9) and np.all(q <= upper + 1e-9)
    assert result.task_scales[0] < 1.0 or result.status != m.SolverStatus.SUCCESS


def test_velocity_variants(solver, arm):
    arm.update_configuration(BENT)
    goal = arm.get_frame_pose("tool").translation + np.array([0.05, 0.0, -0.05])
    solver.add_frame_task("tool", "tool", m.TaskType.FRAME_POSITION).set_target_position(goal)
    at_model = solver.solve_velocity()
    assert at_model.status == m.SolverStatus.SUCCESS and not solver.stall_handler_enabled()
    given = solver.solve_velocity(BENT, True, False)
    np.testing.assert_allclose(at_model.joint_velocities, given.joint_velocities, atol=1e-12)
    dq = solver.solve_velocity_dq(BENT)
    assert type(dq) is np.ndarray and dq.dtype == np.float64 and dq.flags.owndata
    np.testing.assert_allclose(dq, given.joint_velocities, atol=1e-12)
    np.testing.assert_allclose(solver.solve_velocity_with_state(BENT, np.zeros(7)).joint_velocities,
                               given.joint_velocities, atol=1e-12)
    # Another dtype is converted; the caller's array is not written.
    q32 = BENT.astype(np.float32)
    assert solver.solve_velocity(q32).status == m.SolverStatus.SUCCESS
    np.testing.assert_array_equal(q32, BENT.astype(np.float32))
    solver.solve_velocity(BENT, stall_recovery=True)
    assert solver.stall_handler_enabled()


@pytest.mark.parametrize("call,status,message", [
    (lambda s: s.solve_velocity(np.zeros(3)), m.SolverStatus.INVALID_INPUT,
     "current configuration size does not match robot nq in solve_velocity"),
    (lambda s: s.solve_velocity_with_state(BENT, np.zeros(3)), m.SolverStatus.INVALID_INPUT,
     "current_dq size does not match robot nv in solve_velocity_with_state"),
    (lambda s: s.solve_velocity_with_state(BENT, np.full(7, np.nan)), m.SolverStatus.NON_FINITE_INPUT,
     "current_dq contains non-finite values in solve_velocity_with_state"),
])
def test_bad_solve_input_is_reported_in_the_status(solver, call, status, message):
    solver.add_com_task("com")
    result = call(solver)
    assert result.status == status and message in result.status_message


def test_solve_position_reaches_a_target(solver, arm):
    target = reachable_target(arm)
    options = m.PositionIKOptions()
    options.max_iterations = 300
    result = solver.solve_position(arm.neutral_configuration(), target.homogeneous(), "tool", options)
    assert type(result) is m.PositionIKResult
    assert result.status == m.SolverStatus.SUCCESS, result.status_message
    assert result.position_error < 1e-3 and result.orientation_error < 1e-3
    arm.update_configuration(result.q_solution)
    np.testing.assert_allclose(arm.get_frame_pose("tool").translation, target.translation, atol=1e-3)
    assert solver.tasks == []
    default = solver.solve_position(arm.neutral_configuration(), target.homogeneous(), "tool")
    assert default.status in (m.SolverStatus.SUCCESS, m.SolverStatus.NO_PROGRESS, m.SolverStatus.INFEASIBLE)


def test_random_restarts_leave_a_start_caught_at_a_limit(solver, arm):
    # From the middle of the ranges the one-shot loop ends with a joint held at its limit margin,
    # far from this pose; restarts from random configurations reach it, the same way every call.
    lower, upper = arm.get_joint_limits()
    arm.update_configuration(np.array([1.6698, 0.6028, -0.0332, 0.3846, 0.3852, -1.6612, -0.8829]))
    target = arm.get_frame_pose("tool").homogeneous()
    solver.enable_velocity_limits(False)
    solver.set_tolerance(0.001)
    solver.set_damping(0.0001)
    options = m.PositionIKOptions()
    options.position_tolerance, options.orientation_tolerance = 1e-5, 1e-4
    options.dt, options.max_iterations = 0.1, 400
    options.primary_solve_mode = m.TaskSolveMode.MIN_ERROR
    plain = solver.solve_position((lower + upper) / 2, target, "tool", options)
    assert plain.status != m.SolverStatus.SUCCESS and plain.position_error > 0.1
    options.random_restarts, options.random_restart_seed = 20, 3
    runs = [solver.solve_position((lower + upper) / 2, target, "tool", options) for _ in range(2)]
    for run in runs:
        assert run.status == m.SolverStatus.SUCCESS, run.status_message
        assert run.position_error < 1e-5 and run.orientation_error < 1e-4
        assert np.all(run.q_solution >= lower) and np.all(run.q_solution <= upper)
    np.testing.assert_array_equal(runs[0].q_solution, runs[1].q_solution)
    options.random_restart_after = 2
    assert options.random_restart_after == 2 and options.random_restarts == 20 and options.random_restart_seed == 3
    with pytest.raises(TypeError):
        options.random_restart_seed = -1


def test_solve_position_in_tcp(solver, arm):
    seed = BENT
    offset = np.eye(4, order="F")
    offset[:3, 3] = [0.0, 0.0, 0.03]
    result = solver.solve_position_in_tcp(seed, offset, "tool")
    assert result.status == m.SolverStatus.SUCCESS, result.status_message
    arm.update_configuration(seed)
    expected = arm.get_frame_pose("tool").homogeneous() @ offset
    arm.update_configuration(result.q_solution)
    np.testing.assert_allclose(arm.get_frame_pose("tool").translation, expected[:3, 3], atol=1e-3)


@pytest.mark.parametrize("seed,frame,message", [
    (np.zeros(3), "tool", "seed_q size does not match robot nq in solve_position"),
    (np.zeros(7), "nope", "frame_name not found in robot model in solve_position"),
])
@pytest.mark.parametrize("solve", ["solve_position", "solve_position_in_tcp"])
def test_bad_position_input_is_reported_in_the_status(solver, solve, seed, frame, message):
    result = getattr(solver, solve)(seed, np.eye(4, order="F"), frame)
    assert result.status == m.SolverStatus.INVALID_INPUT and result.status_message == message


def test_make_position_step_options(solver):
    def fields(o):
        return {f: getattr(o, f) for f in ("max_steps", "adaptive_dt", "adaptive_dt_max_scale",
                                           "adaptive_dt_reference_distance", "dt", "position_gain")}

    assert fields(solver.make_position_step_options()) == fields(m.PositionStepOptions())
    config = m.SolverRuntimeConfig()
    config.position_step_max_steps = 3
    config.adaptive_dt = True
    config.adaptive_dt_max_scale = 2.0
    config.adaptive_dt_reference_distance = 0.1
    config.damping = 0.05
    solver.configure_runtime(config)
    options = solver.make_position_step_options()
    assert type(options) is m.PositionStepOptions
    assert fields(options) == {"max_steps": 3, "adaptive_dt": True, "adaptive_dt_max_scale": 2.0,
                               "adaptive_dt_reference_distance": 0.1, "dt": -1.0, "position_gain": 1.0}
    options.max_steps = 9
    assert solver.make_position_step_options().max_steps == 3
