"""The AccelerationSolver class: registration order of the acceleration names, its members in
order, the exception table, ownership of the model and the tasks, identity of tasks, the
half-made instance, and solves that report bad input in their status instead of raising."""
import gc
import weakref

import numpy as np
import pytest

import _soravel_impl as m
from lifetime import tracked
from conftest import ARM_URDF, DATA

S = m.AccelerationSolver
# The nine registration steps, each with its names in order.
STEPS = [
    ["CollisionGeometryPair", "CollisionPairMinimumDistance", "CollisionConstraintDefinition",
     "ComSupportPolygonConstraintDefinition", "RelativePoseConstraintDefinition", "TightPointConstraintDefinition",
     "TightFramePoseConstraintDefinition", "TorsoPoseBoundDefinition"],
    ["ComSupportPolygonOutsidePolicy", "CollisionConstraintOutsidePolicy", "AccelerationCollisionRegime"],
    ["AffineAccelerationConstraint", "FrozenNextVelocityConstraint", "TaskAccelerationBounds",
     "CentroidalMomentumRateObjective", "CentroidalMomentumRateBounds", "GeneralizedAccelerationAllocation",
     "EffortConstraintOptions", "ContactAccelerationConstraint"],
    ["GeometricConstraintAccelerationPolicy", "ComSupportPolygonAccelerationPolicy",
     "ComSupportPolygonAccelerationConstraint", "CapturePointAccelerationConstraint", "ZmpAccelerationConstraint",
     "TightPointAccelerationConstraint", "TightFramePoseAccelerationConstraint", "RelativePoseAccelerationConstraint",
     "TorsoPoseBoundAccelerationConstraint"],
    ["AccelerationSolveOptions", "VelocityCollisionLiftOptions"],
    ["CollisionConstraintAccelerationPolicy"],
    ["AccelerationTaskReference"],
    ["AccelerationTaskDiagnostics", "AccelerationAllocationDiagnostics", "CentroidalMomentumRateDiagnostics",
     "CapturePointAccelerationDiagnostics", "ZmpAccelerationDiagnostics",
     "AccelerationAnalyticCollisionPairDiagnostics", "AccelerationSolverResult", "AccelerationSolverCapabilities"],
    ["AccelerationSolver"],
]
MEMBERS = ["__init__", "capabilities", "add_frame_task", "add_com_task", "add_posture_task", "add_joint_task",
           "set_task_reference", "get_task", "remove_task", "clear_tasks", "configure_collision_constraint",
           "clear_collision_constraint", "has_collision_constraint", "get_collision_min_distance",
           "get_collision_constraint_definition", "get_collision_constraint_policy", "get_active_collision_pairs",
           "solve", "solve_with_velocity_collision"]
SOLVE_ARGS = ("q", "dq", "dt", "options")


def limited(model, a=5.0):
    model.set_acceleration_limits(np.full(model.nv, a))
    return model


@pytest.fixture
def solver(arm):
    return S(limited(arm))


def test_module_names_of_the_nine_steps_in_order_and_last():
    names = list(vars(m))
    flat = [n for step in STEPS for n in step]
    positions = [names.index(n) for n in flat]
    assert positions == sorted(positions)
    public = [n for n in names if not n.startswith("_")]
    assert public[-len(flat):] == flat, "bind_acceleration_solver runs last"
    assert names.index("KinematicsSolver") < positions[0]


def test_members_in_order_each_with_a_docstring():
    own = [n for n in vars(S) if n in MEMBERS or not n.startswith("_")]
    assert own == MEMBERS
    assert S.__doc__.startswith("Acceleration-level prioritized solver for a fixed-base robot")
    for name in MEMBERS:  # one signature line and a docstring each, no overload
        doc = getattr(S, name).__doc__
        assert doc.startswith(name + "(") and doc.endswith("\n"), name
        assert doc.count("\n") == 3 and "Overloaded" not in doc, name
    assert "KinematicsSolver.configure_collision_constraint" in S.configure_collision_constraint.__doc__
    assert "solve_with_velocity_collision" in S.configure_collision_constraint.__doc__
    assert isinstance(vars(S)["capabilities"], staticmethod)
    assert "numpy.ndarray[dtype=float64, shape=(*), order='C']" in S.solve.__doc__
    assert all(f"{a}:" in S.solve.__doc__ for a in SOLVE_ARGS)
    assert "-> _soravel_impl.FrameTask" in S.add_frame_task.__doc__
    assert "-> _soravel_impl.Task" in S.get_task.__doc__


REFUSALS = [
    (lambda s: s.add_frame_task("", "nowhere"), "Task name must not be empty"),
    (lambda s: s.add_com_task(""), "Task name must not be empty"),
    (lambda s: s.add_posture_task(""), "Task name must not be empty"),
    (lambda s: s.add_joint_task("", "nowhere"), "Task name must not be empty"),
    (lambda s: s.add_frame_task("t", "tool", m.TaskType.COM), "Invalid task type for FrameTask"),
    (lambda s: s.add_frame_task("t", "nowhere"), "Frame 'nowhere' not found in robot model"),
    (lambda s: s.add_joint_task("t", "nowhere"), "Joint 'nowhere' not found in robot model"),
    (lambda s: s.set_task_reference("nobody", m.AccelerationTaskReference()), "Unknown acceleration task: nobody"),
]


@pytest.mark.parametrize("call,message", REFUSALS)
def test_refusals_raise_value_error_and_register_nothing(solver, call, message):
    with pytest.raises(ValueError) as info:
        call(solver)
    assert str(info.value) == message
    assert solver.get_task("t") is None and solver.get_task("") is None
    solver.add_com_task("t")  # the name stayed free


def test_duplicates_and_reference_refusals(solver, arm):
    solver.add_joint_task("j", arm.get_joint_names()[0])
    for call in [lambda: solver.add_com_task("j"), lambda: solver.add_frame_task("j", "tool"),
                 lambda: solver.add_posture_task("j"), lambda: solver.add_joint_task("j", "nowhere")]:
        with pytest.raises(ValueError, match="^Duplicate task name: j$"):
            call()
    solver.add_frame_task("tool", "tool")
    bad_size, bad_value = m.AccelerationTaskReference(), m.AccelerationTaskReference()
    bad_size.desired_velocity = np.zeros(5)
    bad_value.proportional_gain = -1.0
    with pytest.raises(ValueError, match="^AccelerationTaskReference dimension must match task dimension$"):
        solver.set_task_reference("tool", bad_size)
    with pytest.raises(ValueError, match="^AccelerationTaskReference values and gains must be finite$"):
        solver.set_task_reference("tool", bad_value)


def test_construction_refusals_and_the_half_made_instance(anymal):
    with pytest.raises(ValueError, match="^AccelerationSolver v1 does not support floating-base models$"):
        S(anymal)
    with pytest.raises(ValueError, match=r"^AccelerationSolver v1 requires fixed-base joints with nq == nv == 1$"):
        S(m.RobotModel(str(DATA / "model" / "no_geometry.urdf")))
    with pytest.raises(TypeError):
        S(None)
    half = S.__new__(S)
    with pytest.raises(ValueError):
        half.__init__(anymal)
    arm = limited(m.RobotModel(str(ARM_URDF)))
    q = np.zeros(arm.nq)
    calls = [lambda: half.add_com_task("c"), lambda: half.get_task("c"), lambda: half.clear_tasks(),
             lambda: half.has_collision_constraint(), lambda: half.get_active_collision_pairs(),
             lambda: half.solve(q, q, 0.01), lambda: half.remove_task("c"), lambda: half.capabilities().__class__,
             lambda: m.AccelerationSolver.solve(half, q, q, 0.01)]
    for call in calls[:-2]:
        with pytest.raises(TypeError):
            call()
    assert calls[-2]() is m.AccelerationSolverCapabilities  # static: needs no instance
    with pytest.raises(TypeError):
        calls[-1]()


def test_model_and_tasks_outlive_the_callers_references():
    arm = limited(tracked(m.RobotModel)(str(ARM_URDF)))
    model_ref = weakref.ref(arm)
    s = S(arm)
    tool = s.add_frame_task("tool", "tool")
    tool.weight = 2.5
    del arm, tool
    gc.collect()
    assert model_ref() is not None
    assert s.get_task("tool").weight == 2.5  # the solver kept the task
    nq = model_ref().nq
    r = s.solve(np.zeros(nq), np.zeros(nq), 0.01)
    assert r.status == m.SolverStatus.SUCCESS, r.status_message
    task = s.get_task("tool")
    s.remove_task("tool")
    del s
    gc.collect()
    assert model_ref() is not None  # the task still holds the model
    assert task.get_dimension() == 6
    del task
    gc.collect()
    assert model_ref() is None  # so the task that held it is gone too


def test_tasks_come_back_as_the_same_objects_of_their_own_class(solver, arm):
    made = [solver.add_frame_task("f", "tool"), solver.add_com_task("c"), solver.add_posture_task("p"),
            solver.add_joint_task("j", arm.get_joint_names()[2])]
    assert [type(t).__name__ for t in made] == ["FrameTask", "COMTask", "PostureTask", "JointTask"]
    assert [solver.get_task(n) for n in "fcpj"] == made and all(solver.get_task(n) is t for n, t in zip("fcpj", made))
    assert solver.get_task("nobody") is None
    assert solver.remove_task("nobody") is None
    solver.remove_task("f")
    assert solver.get_task("f") is None
    assert made[0].name == "f" and made[0].get_dimension() == 6  # the caller's task still works
    solver.clear_tasks()
    assert [solver.get_task(n) for n in "cpj"] == [None] * 3


def test_collision_constraint_members(solver):
    assert solver.has_collision_constraint() is False
    assert solver.get_collision_min_distance() == -1.0
    assert solver.get_collision_constraint_definition() is None and solver.get_collision_constraint_policy() is None
    assert solver.get_active_collision_pairs() == []
    with pytest.raises(ValueError, match="^native collision"):
        solver.configure_collision_constraint(m.CollisionConstraintDefinition(),
                                              m.CollisionConstraintAccelerationPolicy())
    sliders = limited(m.RobotModel(str(DATA / "model" / "four_sliders.urdf")))
    s = S(sliders)
    definition = m.CollisionConstraintDefinition()
    definition.min_distance = 0.02
    s.configure_collision_constraint(definition, m.CollisionConstraintAccelerationPolicy())
    definition.min_distance = 0.5  # copied by the core
    assert s.has_collision_constraint() and s.get_collision_min_distance() == 0.02
    got = s.get_collision_constraint_definition()
    got.min_distance = 0.9
    assert s.get_collision_constraint_definition().min_distance == 0.02
    pairs = s.get_active_collision_pairs()
    assert len(pairs) == 14 and all(isinstance(p, m.CollisionGeometryPair) for p in pairs)
    pairs[0].geometry_a = "changed"
    assert s.get_active_collision_pairs()[0].geometry_a != "changed"
    assert isinstance(s.get_collision_constraint_policy(), m.CollisionConstraintAccelerationPolicy)
    s.clear_collision_constraint()
    assert not s.has_collision_constraint() and s.get_active_collision_pairs() == []


def test_defaults_of_the_task_members(solver, arm):
    assert solver.add_frame_task("f", "tool").get_type() == m.TaskType.FRAME_POSE
    assert solver.add_posture_task("all").get_dimension() == arm.nv
    assert solver.add_joint_task("j", arm.get_joint_names()[0]).get_dimension() == 1
    with pytest.raises(TypeError):
        solver.add_frame_task("g", "tool", 2.0)
    solver.add_frame_task("g", "tool", 0)  # an int equal to a member converts
    with pytest.raises(TypeError):
        solver.add_frame_task("h", "tool", 7)
    with pytest.raises(TypeError):
        solver.add_frame_task(b"h", "tool")
    with pytest.raises(TypeError):
        solver.add_posture_task("p", [0, 2 ** 31])
    with pytest.raises(TypeError):
        solver.add_posture_task("p", [0.0])
    assert type(solver.add_posture_task("p", (0, np.int64(1)))).__name__ == "PostureTask"


def solve_args(arm):
    return np.zeros(arm.nq), np.zeros(arm.nv), 0.01


NAN, INF = float("nan"), float("inf")
# (what changes, expected status, expected message or None)
BAD_STATES = [
    ("q NaN", lambda q, dq, dt: (np.full_like(q, NAN), dq, dt), m.SolverStatus.NON_FINITE_INPUT),
    ("q inf", lambda q, dq, dt: (q + np.r_[INF, np.zeros(q.size - 1)], dq, dt), m.SolverStatus.NON_FINITE_INPUT),
    ("dq NaN", lambda q, dq, dt: (q, dq + NAN, dt), m.SolverStatus.NON_FINITE_INPUT),
    ("dq -inf", lambda q, dq, dt: (q, dq - INF, dt), m.SolverStatus.NON_FINITE_INPUT),
    ("dt NaN", lambda q, dq, dt: (q, dq, NAN), m.SolverStatus.NON_FINITE_INPUT),
    ("dt inf", lambda q, dq, dt: (q, dq, INF), m.SolverStatus.NON_FINITE_INPUT),
    ("dt 0", lambda q, dq, dt: (q, dq, 0.0), m.SolverStatus.INVALID_INPUT),
    ("dt negative", lambda q, dq, dt: (q, dq, -0.01), m.SolverStatus.INVALID_INPUT),
    ("q short", lambda q, dq, dt: (q[:-1], dq, dt), m.SolverStatus.SHAPE_MISMATCH),
    ("dq long", lambda q, dq, dt: (q, np.zeros(dq.size + 1), dt), m.SolverStatus.SHAPE_MISMATCH),
    ("both empty", lambda q, dq, dt: (np.zeros(0), np.zeros(0), dt), m.SolverStatus.SHAPE_MISMATCH),
    ("q huge", lambda q, dq, dt: (q + 1e308, dq, dt), None),
]
MESSAGES = {m.SolverStatus.NON_FINITE_INPUT: "q, dq, and dt must be finite",
            m.SolverStatus.INVALID_INPUT: "dt must be positive",
            m.SolverStatus.SHAPE_MISMATCH: "q and dq must match robot nq/nv"}


@pytest.mark.parametrize("name,change,status", BAD_STATES, ids=[c[0] for c in BAD_STATES])
def test_a_solve_reports_bad_states_in_its_status(solver, arm, name, change, status):
    solver.add_frame_task("tool", "tool")
    r = solver.solve(*change(*solve_args(arm)))
    if status is None:
        assert r.status != m.SolverStatus.SUCCESS
    else:
        assert (r.status, r.status_message) == (status, MESSAGES[status])
    assert r.joint_accelerations.size == 0 and r.q_solution.size == 0


def test_only_ill_typed_arguments_raise(solver, arm):
    q, dq, dt = solve_args(arm)
    assert solver.solve(q, dq, 1).status == m.SolverStatus.SUCCESS  # an int dt converts
    assert solver.solve(q.astype(np.int32), dq.astype(np.float32), dt).status == m.SolverStatus.SUCCESS
    for args in [(list(q), dq, dt), (q, tuple(dq), dt), (q.reshape(1, -1), dq, dt), (None, dq, dt), (q, dq, None),
                 (q, dq, "0.01"), (q, dq, dt, None), (q, dq, dt, m.VelocitySolverResult.__new__(m.VelocitySolverResult)),
                 (q, dq, dt, m.EffortConstraintOptions())]:
        with pytest.raises(TypeError):
            solver.solve(*args)


def test_default_options_behave_as_fresh_ones_on_every_call(solver, arm):
    solver.add_frame_task("tool", "tool")
    q, dq = np.full(arm.nq, 0.3), np.full(arm.nv, 0.2)
    fresh = solver.solve(q, dq, 0.01, m.AccelerationSolveOptions())
    for _ in range(3):
        again = solver.solve(q, dq, 0.01)
        assert again.status == fresh.status == m.SolverStatus.SUCCESS
        assert np.array_equal(again.joint_accelerations, fresh.joint_accelerations)
    o = m.AccelerationSolveOptions()
    o.affine_constraints = [m.AffineAccelerationConstraint()]
    assert solver.solve(q, dq, 0.01, o).status != m.SolverStatus.SUCCESS
    assert len(o.affine_constraints) == 1 and o.affine_constraints[0].source_id == ""
    assert np.array_equal(solver.solve(q, dq, 0.01).joint_accelerations, fresh.joint_accelerations)


def test_default_posture_and_default_pose_constraint_solve():
    arm = limited(m.RobotModel(str(ARM_URDF)))
    s = S(arm)
    tool = s.add_frame_task("tool", "tool")
    s.add_posture_task("posture")  # SCALE at priority 10, below the pose task's six rows
    q = np.array([0.1, 0.5, -0.2, 1.3, 0.1, 0.6, 0.2])
    arm.update_configuration(q)
    pose = arm.get_frame_pose("tool")
    tool.set_target_pose(pose.translation + np.array([0.02, 0.0, 0.0]), pose.rotation)
    r = s.solve(q, np.zeros(arm.nv), 0.01)
    assert r.status == m.SolverStatus.SUCCESS, r.status_message
    assert 0.0 <= r.task_scales[1] <= 1.0 and r.task_errors[1] > 0.0
    bound = m.TorsoPoseBoundAccelerationConstraint()  # its policy as made: six entries
    bound.source_id = "wrist"
    definition = bound.definition
    definition.frame_name = "link6"
    definition.reference_pose = arm.get_frame_pose("link6").homogeneous()
    definition.lower_bounds, definition.upper_bounds = np.full(6, -0.2), np.full(6, 0.2)
    bound.definition = definition
    options = m.AccelerationSolveOptions()
    options.torso_pose_bound_constraints = [bound]
    r = s.solve(q, np.zeros(arm.nv), 0.01, options)
    assert r.status == m.SolverStatus.SUCCESS, r.status_message
