"""KinematicsSolver.solve_position_step from Python: streaming runs on the arm that reach their
targets within the limits, the argument conversions and the refusals with their Python exception
types."""
import numpy as np
import pytest

import _soravel_impl as m

BENT = np.array([0.0, 0.4, 0.0, -1.2, 0.0, 0.8, 0.0])
GAIN = 20.0


def goal_poses(arm):
    """Tool pose and elbow (link4) pose of one configuration within the limits."""
    lower, upper = arm.get_joint_limits()
    arm.update_configuration(np.clip(np.array([0.4, -0.6, 0.3, 1.2, -0.5, 0.8, 0.2]), lower, upper))
    poses = arm.get_frame_pose("tool"), arm.get_frame_pose("link4")
    arm.update_configuration(arm.neutral_configuration())
    return poses


def make_solver(arm, elbow=True):
    # The posture task holds the configuration the model is in when the task is made.
    arm.update_configuration(arm.neutral_configuration())
    solver = m.KinematicsSolver(arm)
    solver.add_frame_task("tool", "tool")
    if elbow:
        solver.add_frame_task("elbow", "link4", m.TaskType.FRAME_POSITION).priority = 1
    solver.add_posture_task("posture").priority = 2
    return solver


@pytest.fixture
def solver(arm):
    return make_solver(arm)


def fast_options(solver):
    options = solver.make_position_step_options()
    options.max_steps = 5
    options.position_gain = GAIN
    options.orientation_gain = GAIN
    return options


def stream(solver, arm, step, cycles=200):
    """Runs step(q, options) from the neutral configuration until the error is below 1e-4,
    checking the limits and the step length of every cycle; returns the last result."""
    lower, upper = arm.get_joint_limits()
    velocity = arm.get_velocity_limits()
    options = fast_options(solver)
    q = arm.neutral_configuration()
    for _ in range(cycles):
        result = step(q, options)
        assert type(result) is m.PositionIKResult
        assert result.status == m.SolverStatus.SUCCESS, result.status_message
        assert np.all(result.q_solution >= lower - 1e-9) and np.all(result.q_solution <= upper + 1e-9)
        # Each of the cycle's velocity solves moves at most one time step at the velocity limits.
        assert np.all(np.abs(result.q_solution - q) <= options.max_steps * solver.dt * velocity + 1e-9)
        q = result.q_solution
        if result.position_error < 1e-4 and result.orientation_error < 1e-4:
            break
    assert result.position_error < 1e-4 and result.orientation_error < 1e-4
    arm.update_configuration(q)
    return result


def test_targets_stream_to_the_goal_within_the_limits(solver, arm):
    tool, elbow = goal_poses(arm)
    targets = [m.TaskTarget("tool", tool.homogeneous(), GAIN, GAIN), m.TaskTarget.from_se3("elbow", elbow, GAIN, GAIN)]
    stream(solver, arm, lambda q, options: solver.solve_position_step(q, targets, options))
    np.testing.assert_allclose(arm.get_frame_pose("tool").translation, tool.translation, atol=1e-4)
    np.testing.assert_allclose(arm.get_frame_pose("tool").rotation, tool.rotation, atol=1e-3)
    np.testing.assert_allclose(arm.get_frame_pose("link4").translation, elbow.translation, atol=1e-3)
    # The step uses the registered tasks and adds none of its own; the targets are not modified.
    assert [t.name for t in solver.tasks] == ["tool", "elbow", "posture"]
    np.testing.assert_array_equal(targets[0].target_pose, tool.homogeneous())
    assert targets[1].task_name == "elbow" and targets[1].position_gain == GAIN


def test_targets_as_list_or_tuple_and_default_options(arm):
    tool, _ = goal_poses(arm)
    target = m.TaskTarget("tool", tool.homogeneous())
    results = [make_solver(arm).solve_position_step(BENT, [target]),
               make_solver(arm).solve_position_step(BENT, (target,)),
               make_solver(arm).solve_position_step(current_q=BENT, targets=[target],
                                                    options=m.PositionStepOptions())]
    for result in results:
        assert result.status == m.SolverStatus.SUCCESS, result.status_message
        np.testing.assert_array_equal(result.q_solution, results[0].q_solution)
    # The caller's arrays are read, not written, nor shared with the result.
    q = BENT.astype(np.float32)
    assert make_solver(arm).solve_position_step(q, [target]).status == m.SolverStatus.SUCCESS
    np.testing.assert_array_equal(q, BENT.astype(np.float32))
    assert not np.shares_memory(results[0].q_solution, BENT)


@pytest.mark.parametrize("q,targets,options,status,message", [
    (BENT, [], {}, m.SolverStatus.INVALID_INPUT, "targets must be non-empty in solve_position_step"),
    (np.zeros(3), None, {}, m.SolverStatus.INVALID_INPUT,
     "current_q size does not match robot nq in solve_position_step"),
    (BENT, [m.TaskTarget("nope", np.eye(4, order="F"))], {}, m.SolverStatus.INVALID_INPUT,
     "no task named 'nope' registered on this solver"),
    (BENT, [m.TaskTarget("posture", np.eye(4, order="F"))], {}, m.SolverStatus.INVALID_INPUT,
     "task 'posture' is not a supported pose task type"),
    (BENT, None, {"current_joint_velocity": np.zeros(3)}, m.SolverStatus.INVALID_INPUT,
     "PositionStepOptions.current_joint_velocity size does not match robot nv"),
    (BENT, None, {"max_configuration_step_norm": -1.0}, m.SolverStatus.INVALID_INPUT,
     "max_configuration_step_norm must be finite and >= 0"),
])
def test_bad_targets_are_reported_in_the_status(solver, arm, q, targets, options, status, message):
    if targets is None:
        targets = [m.TaskTarget("tool", goal_poses(arm)[0].homogeneous())]
    record = m.PositionStepOptions()
    for field, value in options.items():
        setattr(record, field, value)
    result = solver.solve_position_step(q, targets, record)
    assert result.status == status
    assert result.status_message == message


@pytest.mark.parametrize("args", [
    pytest.param(lambda t: (BENT, [t, "tool"]), id="string among the targets"),
    pytest.param(lambda t: (BENT, [t, None]), id="None among the targets"),
    pytest.param(lambda t: (BENT, t), id="a single target"),
    pytest.param(lambda t: (list(BENT), [t]), id="list configuration"),
    pytest.param(lambda t: (BENT, [t], m.PositionIKOptions()), id="position solve options"),
])
def test_arguments_that_do_not_convert_raise_type_error(solver, arm, args):
    target = m.TaskTarget("tool", goal_poses(arm)[0].homogeneous())
    at_rest = arm.get_frame_pose("tool")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        solver.solve_position_step(*args(target))
    # Nothing was solved: the model was not moved.
    assert arm.get_frame_pose("tool") == at_rest


# --- one target: a 4x4 array or an SE3 for a registered frame task ---

def test_one_target_streams_to_the_goal_within_the_limits(arm):
    solver = make_solver(arm, elbow=False)
    tool, _ = goal_poses(arm)
    stream(solver, arm, lambda q, options: solver.solve_position_step(q, tool.homogeneous(), "tool", options))
    np.testing.assert_allclose(arm.get_frame_pose("tool").translation, tool.translation, atol=1e-4)
    np.testing.assert_allclose(arm.get_frame_pose("tool").rotation, tool.rotation, atol=1e-3)
    assert [t.name for t in solver.tasks] == ["tool", "posture"]


def test_target_forms_give_equal_results(arm):
    tool, _ = goal_poses(arm)
    homogeneous = tool.homogeneous()
    assert homogeneous.flags.f_contiguous
    results = []
    for form in [homogeneous, tool, np.ascontiguousarray(homogeneous), homogeneous.astype(np.float32)]:
        solver = make_solver(arm, elbow=False)
        results.append(solver.solve_position_step(BENT, form, "tool", fast_options(solver)))
    for result in results:
        assert result.status == m.SolverStatus.SUCCESS, result.status_message
    for result in results[1:3]:
        np.testing.assert_array_equal(result.q_solution, results[0].q_solution)
        assert result.position_error == results[0].position_error
    np.testing.assert_allclose(results[3].q_solution, results[0].q_solution, atol=1e-5)


def test_one_target_reads_its_arguments_and_defaults_to_fresh_options(arm):
    homogeneous = goal_poses(arm)[0].homogeneous()
    pose = homogeneous.copy(order="F")
    q = BENT.copy()
    omitted = make_solver(arm, elbow=False).solve_position_step(q, pose, "tool")
    given = make_solver(arm, elbow=False).solve_position_step(current_q=q, target_pose=pose, frame_task_name="tool",
                                                              options=m.PositionStepOptions())
    assert omitted.status == given.status == m.SolverStatus.SUCCESS, omitted.status_message
    np.testing.assert_array_equal(omitted.q_solution, given.q_solution)
    np.testing.assert_array_equal(q, BENT)
    np.testing.assert_array_equal(pose, homogeneous)
    assert not np.shares_memory(omitted.q_solution, q)


@pytest.mark.parametrize("q,pose,task,options,status,message", [
    (np.zeros(3), None, "tool", {}, m.SolverStatus.INVALID_INPUT,
     "current_q size does not match robot nq in solve_position_step"),
    (np.full(7, np.nan), None, "tool", {}, m.SolverStatus.NON_FINITE_INPUT,
     "current_q contains non-finite values in solve_position_step"),
    (BENT, None, "nope", {}, m.SolverStatus.INVALID_INPUT, "no task named 'nope' registered on this solver"),
    (BENT, None, "posture", {}, m.SolverStatus.INVALID_INPUT, "task 'posture' is not a FrameTask"),
    (BENT, np.full((4, 4), np.nan, order="F"), "tool", {}, m.SolverStatus.NON_FINITE_INPUT,
     "target_pose contains non-finite values in solve_position_step"),
    (BENT, None, "tool", {"current_joint_velocity": np.zeros(3)}, m.SolverStatus.INVALID_INPUT,
     "PositionStepOptions.current_joint_velocity size does not match robot nv"),
    (BENT, None, "tool", {"max_configuration_step_norm": -1.0}, m.SolverStatus.INVALID_INPUT,
     "max_configuration_step_norm must be finite and >= 0"),
])
def test_bad_one_target_input_is_reported_in_the_status(solver, arm, q, pose, task, options, status, message):
    if pose is None:
        pose = goal_poses(arm)[0].homogeneous()
    record = m.PositionStepOptions()
    for field, value in options.items():
        setattr(record, field, value)
    result = solver.solve_position_step(q, pose, task, record)
    assert result.status == status
    assert result.status_message == message


@pytest.mark.parametrize("args", [
    pytest.param(lambda pose: (list(BENT), pose, "tool"), id="list configuration"),
    pytest.param(lambda pose: (BENT, pose.tolist(), "tool"), id="list target"),
    pytest.param(lambda pose: (BENT, np.eye(3), "tool"), id="3x3 target"),
    pytest.param(lambda pose: (BENT, np.eye(4)[None], "tool"), id="3-d target"),
    pytest.param(lambda pose: (BENT, pose, 7), id="integer task name"),
    pytest.param(lambda pose: (BENT, pose, "tool", m.PositionIKOptions()), id="position solve options"),
])
def test_one_target_arguments_that_do_not_convert_raise_type_error(solver, arm, args):
    pose = goal_poses(arm)[0].homogeneous()
    at_rest = arm.get_frame_pose("tool")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        solver.solve_position_step(*args(pose))
    assert arm.get_frame_pose("tool") == at_rest


def test_docstrings():
    doc = m.KinematicsSolver.solve_position_step.__doc__
    assert "1. solve_position_step(" in doc and "target_pose: numpy.ndarray[dtype=float64, shape=(4, 4)" in doc
    assert "2. solve_position_step(" in doc and "target_pose: _soravel_impl.SE3" in doc
    assert "3. solve_position_step(" in doc and "targets: List[_soravel_impl.TaskTarget]" in doc
    assert doc.index("shape=(4, 4)") < doc.index("_soravel_impl.SE3") < doc.index("List[_soravel_impl.TaskTarget]")
    assert "Stepping position IK using the solver's registered tasks. Sets the target pose on the named " \
           "FrameTask," in doc
    assert "Stepping position IK overload that accepts SE3/Rt directly. Equivalent to passing " \
           "target_pose.homogeneous()." in doc
    assert "Stepping position IK for multiple registered pose tasks. Each TaskTarget carries task_name, " \
           "target_pose, and per-task position/orientation gains." in doc
    assert doc.count("Preferred-lock candidate/fallback policy handoffs are evaluated as a single integration "
                     "step from the entry configuration.") == 2
    assert doc.count("options: _soravel_impl.PositionStepOptions = PositionStepOptions()") == 3
