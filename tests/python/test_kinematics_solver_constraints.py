"""KinematicsSolver's generic velocity constraints from Python: relative pose, caller rows, contact
frames, tight point and pose constraints and the velocity box calculator; their refusals with
exception types and messages, the state a refusal keeps, and the rows' effect on a solve."""
import numpy as np
import pytest

import _soravel_impl as m

FEET = ["LF_FOOT", "RF_FOOT", "LH_FOOT", "RH_FOOT"]


@pytest.fixture
def solver(arm):
    return m.KinematicsSolver(arm)


def standing(robot):
    """The quadruped standing: base 0.5 m up, knees bent."""
    q = robot.neutral_configuration()
    q[2] = 0.5
    for leg in ("LF", "RF", "LH", "RH"):
        front = 1.0 if leg[1] == "F" else -1.0
        q[robot.get_joint_config_index(leg + "_HFE")] = 0.4 * front
        q[robot.get_joint_config_index(leg + "_KFE")] = -0.8 * front
    robot.update_configuration(q)
    return q


@pytest.fixture
def quadruped(anymal):
    q = standing(anymal)
    solver = m.KinematicsSolver(anymal)
    solver.set_damping(1e-3)
    base = solver.add_frame_task("base", "base", m.TaskType.FRAME_POSITION)
    base.set_target_position(anymal.get_frame_pose("base").translation + np.array([0.05, 0.03, -0.02]))
    return anymal, solver, q


def frame_velocity(robot, q, frame, dq):
    robot.update_configuration(q)
    return robot.get_frame_jacobian(frame, m.ReferenceFrame.LOCAL_WORLD_ALIGNED) @ dq


def test_contact_type_and_new_solver_state(solver):
    assert [(c.name, c.value) for c in m.ContactType] == [("POINT_CONTACT", 0), ("RIGID_CONTACT", 1)]
    assert not solver.has_contact_frames()
    assert solver.get_linear_velocity_constraint_rows() == 0
    lower, upper = solver.calculate_velocity_box_constraint(1.0, 1.0, 2.0, 10.0, 0.01)
    assert type(lower) is float and type(upper) is float and lower == -2.0 and upper == 2.0


# (call, args, exception, message); an `...` message checks the beginning only.
FAILURES = [
    ("add_contact_frame", ("",), ValueError, "contact frame name must not be empty"),
    ("add_contact_frame", ("nope",), ValueError, "unknown frame for contact projection: nope"),
    ("configure_contact_frames", (["tool", ""],), ValueError, "contact frame name must not be empty"),
    ("configure_relative_pose_constraint", ("tool", "base_link", np.zeros(3), np.zeros(3)), ValueError,
     "lower_bounds and upper_bounds must be 6D (pos xyz + ori xyz)"),
    ("configure_relative_pose_constraint", ("tool", "base_link", np.zeros(6), np.zeros(6), np.ones(5)), ValueError,
     "axis_mask must be empty or 6D"),
    ("set_linear_velocity_constraints", (np.zeros((2, 8)), np.zeros(2), np.zeros(2)), ValueError,
     "linear constraint matrix C must have 7 columns (nv); got 8"),
    ("append_linear_velocity_constraints", (np.zeros((2, 7)), np.zeros(1), np.zeros(2)), ValueError,
     "linear constraint bounds must match C rows; got C.rows=2, lower.size=1, upper.size=2"),
    ("set_linear_velocity_constraints", (np.full((1, 7), np.nan), np.zeros(1), np.zeros(1)), ValueError,
     "linear constraints require finite C/lower_bounds/upper_bounds"),
    ("set_linear_velocity_constraints", (np.eye(2, 7), np.array([0.0, 1.0]), np.array([0.0, 0.5])), ValueError,
     "linear constraint lower_bounds[1] > upper_bounds[1]"),
    ("add_tight_frame_pose_constraint", ("nope", np.eye(4)), ValueError,
     "unknown frame for tight pose constraint: nope"),
    ("add_tight_frame_pose_constraint", ("tool", np.eye(4), 0.0), ValueError,
     "tight pose constraint epsilons must be finite and > 0"),
    ("add_tight_frame_pose_constraint", ("tool", np.eye(4), 1e-5, np.inf), ValueError,
     "tight pose constraint epsilons must be finite and > 0"),
    ("add_tight_frame_pose_constraint", ("tool", np.eye(4), 1e-5, 1e-4, np.ones(3)), ValueError,
     "tight pose constraint axis_mask must be empty or finite 6D"),
    ("add_tight_point_constraint", ("nope", np.zeros(3)), ValueError,
     "unknown frame for tight point constraint: nope"),
    ("add_tight_point_constraint", ("tool", np.array([0.0, np.nan, 0.0])), ValueError,
     "tight point constraint target must be finite"),
    ("add_tight_point_constraint", ("tool", np.zeros(3), 0.0), ValueError,
     "tight point constraint position_epsilon must be finite and > 0"),
    ("add_tight_point_constraint", ("tool", np.zeros(3), 1e-5, np.array([1.0, np.inf, 1.0])), ValueError,
     "tight point constraint axis_mask must be finite"),
    # Arguments that do not convert never reach the core.
    ("add_contact_frame", ("tool", 2), TypeError, None),
    ("add_contact_frame", ("tool", True), TypeError, None),
    ("add_contact_frame", (b"tool",), TypeError, None),
    ("configure_contact_frames", ("tool",), TypeError, None),
    ("add_tight_point_constraint", ("tool", np.zeros(4)), TypeError, None),
    ("add_tight_point_constraint", ("tool", [0.0, 0.0, 0.0]), TypeError, None),
    ("add_tight_frame_pose_constraint", ("tool", np.eye(3)), TypeError, None),
    ("set_linear_velocity_constraints", (np.zeros(7), np.zeros(1), np.zeros(1)), TypeError, None),
    ("set_linear_velocity_constraints", ([[0.0] * 7], np.zeros(1), np.zeros(1)), TypeError, None),
    ("calculate_velocity_box_constraint", (1.0, 1.0, 2.0, 10.0, "0.01"), TypeError, None),
]


@pytest.mark.parametrize("call,args,error,message", FAILURES, ids=[f"{f[0]}-{i}" for i, f in enumerate(FAILURES)])
def test_failures(solver, call, args, error, message):
    with pytest.raises(error) as raised:
        getattr(solver, call)(*args)
    if message is not None:
        assert str(raised.value) == message
    assert type(raised.value) is error


def test_docstrings(solver):
    docs = {
        "clear_relative_pose_constraint": "Disable relative pose constraint",
        "set_linear_velocity_constraints":
            "Replace user-defined linear velocity constraints.\n\nEnforces lower_bounds <= C @ dq <= upper_bounds.",
        "append_linear_velocity_constraints": "Append user-defined linear velocity constraints.",
        "clear_linear_velocity_constraints": "Clear all user-defined linear velocity constraints.",
        "get_linear_velocity_constraint_rows": "Return active user-defined linear constraint row count.",
        "add_contact_frame": "Add a contact frame for contact-root Jacobian projection.\n\nPOINT_CONTACT constrains "
                             "linear velocity only (3 rows).\nRIGID_CONTACT constrains full spatial velocity (6 rows).",
        "configure_contact_frames": "Clear and configure multiple contact frames with a shared contact type.",
        "clear_contact_frames": "Disable contact-root Jacobian projection.",
        "has_contact_frames": "Return true if contact-root projection is active.",
        "add_tight_frame_pose_constraint": "Add a tight 6D frame pose epsilon-box constraint.",
        "clear_tight_frame_pose_constraints": "Clear all tight frame pose constraints.",
        "add_tight_point_constraint": "Add a tight 3D point epsilon-box constraint.",
        "clear_tight_point_constraints": "Clear all tight point constraints.",
        "calculate_velocity_box_constraint": "Compute velocity bounds from position/velocity/acceleration limits.",
        "configure_relative_pose_constraint":
            "Configure a relative pose inequality constraint.\n\nConstrains each masked axis of T_a^{-1} * T_b to stay "
            "within\nthe given bounds. Uses relative Jacobian as QP inequality rows.\n\nArgs:\n  frame_a: Reference "
            "frame name\n  frame_b: Target frame name\n  lower_bounds: 6D lower bounds (pos xyz + ori xyz)\n  "
            "upper_bounds: 6D upper bounds (pos xyz + ori xyz)\n  axis_mask: 6D mask (1=constrained, 0=free). Empty "
            "= all.",
    }
    for name, doc in docs.items():
        assert "\n\n" + doc + "\n" in getattr(m.KinematicsSolver, name).__doc__, name
    box = m.KinematicsSolver.calculate_velocity_box_constraint.__doc__
    assert "min_velocity_headroom: float = -1.0" in box and "headroom_activation_margin: float = 0.01" in box
    assert "position_epsilon: float = 1e-05" in m.KinematicsSolver.add_tight_point_constraint.__doc__
    assert "orientation_epsilon: float = 0.0001" in m.KinematicsSolver.add_tight_frame_pose_constraint.__doc__


def test_linear_rows_count_and_bind_the_solve(solver, arm):
    rows = np.eye(2, 7)
    solver.set_linear_velocity_constraints(rows, np.full(2, -0.01), np.full(2, 0.01))
    solver.append_linear_velocity_constraints(np.eye(3, 7, 2), np.full(3, -0.02), np.full(3, 0.02))
    assert solver.get_linear_velocity_constraint_rows() == 5
    with pytest.raises(ValueError):
        solver.append_linear_velocity_constraints(np.zeros((1, 7)), np.ones(1), np.zeros(1))
    assert solver.get_linear_velocity_constraint_rows() == 5  # a refused append keeps the rows
    lower, upper = arm.get_joint_limits()
    q = 0.5 * (lower + upper)
    arm.update_configuration(q)
    solver.add_frame_task("tool", "tool", m.TaskType.FRAME_POSITION).set_target_position(
        arm.get_frame_pose("tool").translation + np.array([0.1, 0.1, -0.1]))
    dq = solver.solve_velocity(q).joint_velocities
    tol = 1e-6
    assert np.all(np.abs(dq[:2]) <= 0.01 + tol) and np.all(np.abs(dq[2:5]) <= 0.02 + tol)
    assert np.abs(dq[:5]).max() > 0.009  # the rows bind: the task asks for more
    solver.clear_linear_velocity_constraints()
    assert solver.get_linear_velocity_constraint_rows() == 0
    solver.append_linear_velocity_constraints(rows, np.zeros(2), np.zeros(2))
    assert solver.get_linear_velocity_constraint_rows() == 2


def test_contact_frames_hold_the_feet_and_a_refused_configure_keeps_the_names_before(quadruped):
    robot, solver, q = quadruped
    solver.add_contact_frame("LF_FOOT", m.ContactType.POINT_CONTACT)
    solver.add_contact_frame("LF_FOOT")  # the same frame again: its type is replaced, RIGID by default
    dq = solver.solve_velocity(q).joint_velocities
    assert np.abs(frame_velocity(robot, q, "LF_FOOT", dq)).max() < 1e-8
    assert np.abs(dq).max() > 1e-3
    solver.configure_contact_frames(["RF_FOOT"], 0)
    with pytest.raises(ValueError, match="^unknown frame for contact projection: nope$"):
        solver.configure_contact_frames(["LF_FOOT", "nope"])
    assert solver.has_contact_frames()
    dq = solver.solve_velocity(q).joint_velocities
    assert np.abs(frame_velocity(robot, q, "LF_FOOT", dq)).max() < 1e-8  # kept: it came before "nope"
    assert np.abs(frame_velocity(robot, q, "RF_FOOT", dq)[:3]).max() > 1e-4  # RF_FOOT went with the clear
    solver.configure_contact_frames([])
    assert not solver.has_contact_frames()
    solver.configure_contact_frames(FEET, m.ContactType.POINT_CONTACT)
    dq = solver.solve_velocity(q).joint_velocities
    for foot in FEET:
        assert np.abs(frame_velocity(robot, q, foot, dq)[:3]).max() < 1e-8
    solver.clear_contact_frames()
    assert not solver.has_contact_frames()


def test_tight_point_and_pose_hold_the_tool(solver, arm):
    lower, upper = arm.get_joint_limits()
    q = 0.5 * (lower + upper)
    arm.update_configuration(q)
    pose = arm.get_frame_pose("tool")
    solver.add_frame_task("tool", "tool", m.TaskType.FRAME_POSITION).set_target_position(
        pose.translation + np.array([0.1, 0.0, 0.0]))
    free = solver.solve_velocity(q).joint_velocities
    assert np.abs(frame_velocity(arm, q, "tool", free)[:3]).max() > 0.05
    solver.add_tight_point_constraint("tool", pose.translation, 1e-4)
    dq = solver.solve_velocity(q).joint_velocities
    step = frame_velocity(arm, q, "tool", dq)[:3] * solver.dt
    assert np.abs(step).max() <= 1e-4 + 1e-7
    solver.clear_tight_point_constraints()
    target = np.eye(4)
    target[:3, :3], target[:3, 3] = pose.rotation, pose.translation
    solver.add_tight_frame_pose_constraint("tool", target, 1e-4, 1e-3, np.array([1.0, 0, 0, 0, 0, 0]))
    dq = solver.solve_velocity(q).joint_velocities
    assert abs(frame_velocity(arm, q, "tool", dq)[0] * solver.dt) <= 1e-4 + 1e-7
    solver.clear_tight_frame_pose_constraints()
    np.testing.assert_allclose(solver.solve_velocity(q).joint_velocities, free, atol=1e-9)


def test_relative_pose_bounds_the_solve_and_a_refused_configure_keeps_the_old_one(solver, arm):
    lower, upper = arm.get_joint_limits()
    q = 0.5 * (lower + upper)
    arm.update_configuration(q)
    solver.add_frame_task("tool", "tool", m.TaskType.FRAME_POSITION).set_target_position(
        arm.get_frame_pose("tool").translation + np.array([0.1, 0.0, 0.0]))
    free = solver.solve_velocity(q).joint_velocities
    # A bound on the x offset of the tool seen from the base holds it within one period.
    x = arm.get_frame_pose("tool").translation[0] - arm.get_frame_pose("base_link").translation[0]
    mask = np.array([1.0, 0, 0, 0, 0, 0])
    solver.configure_relative_pose_constraint("base_link", "tool", np.full(6, -10.0), np.full(6, x + 5e-4), mask)
    bounded = solver.solve_velocity(q).joint_velocities
    assert frame_velocity(arm, q, "tool", free)[0] * solver.dt > 9e-4
    assert frame_velocity(arm, q, "tool", bounded)[0] * solver.dt <= 5e-4 + 1e-7
    # Unknown frames are refused when configured (not at the next solve), like bad sizes.
    for args, message in [(("no_such_frame", "tool", -np.ones(6), np.ones(6)),
                           "relative pose frame 'no_such_frame' not found in robot model"),
                          (("base_link", "tool", np.zeros(5), np.zeros(6)),
                           "lower_bounds and upper_bounds must be 6D (pos xyz + ori xyz)")]:
        with pytest.raises(ValueError) as raised:
            solver.configure_relative_pose_constraint(*args)
        assert str(raised.value) == message
        np.testing.assert_allclose(solver.solve_velocity(q).joint_velocities, bounded, atol=1e-12)
    solver.clear_relative_pose_constraint()
    np.testing.assert_allclose(solver.solve_velocity(q).joint_velocities, free, atol=1e-12)


def test_velocity_box_calculator_is_pure_and_ordered(solver):
    before = solver.calculate_velocity_box_constraint(0.001, 1.0, 2.0, 10.0, 0.01)
    assert before == solver.calculate_velocity_box_constraint(0.001, 1.0, 2.0, 10.0, 0.01, -1.0, 0.01)
    lower, upper = before
    assert -2.0 < lower < 0.0 < upper == 2.0
    lower, upper = solver.calculate_velocity_box_constraint(-0.01, 1.0, 2.0, 10.0, 0.01)
    assert 0.0 < lower <= upper  # a violated lower limit drives back inside
