"""The option, result and configuration records of the module body: defaults, conversions,
registration order and docstrings."""
import math
from decimal import Decimal

import numpy as np
import pytest

import _soravel_impl as m

RECORD_ORDER = ["BasicSolverConfig", "JointConfiguration", "SolverResult", "VelocitySolverResult",
                "VelocityBoxHeadroomPolicy", "TorsoPoseConstraintOptions", "PositionIKOptions",
                "PositionStepOptions", "TaskTarget", "SolveDiagnostics", "SolverRuntimeConfig",
                "PositionIKResult"]

NAN = float("nan")
EYE4 = np.eye(4)

DEFAULTS = {
    "BasicSolverConfig": dict(epsilon=1e-6, iteration_limit=20, regularization=0.1),
    "JointConfiguration": dict(positions=[]),
    "VelocityBoxHeadroomPolicy": dict(enabled=False, fraction=0.1, activation_margin=0.01),
    "TorsoPoseConstraintOptions": dict(
        enabled=False, frame_name="", target_orientation=None, orientation_mask=np.array([1.0, 1.0, 0.0]),
        orientation_gain=1.0, pose_bounds_reference_pose=None, pose_lower_bounds=None, pose_upper_bounds=None,
        pose_axis_mask=np.ones(6), velocity_limits=np.full(6, 0.5), acceleration_limits=np.ones(6),
        pose_bound_softening_enabled=False, pose_bound_softening_fraction=0.1),
    "PositionIKOptions": dict(
        position_tolerance=1e-3, orientation_tolerance=1e-3, max_iterations=100, dt=0.01,
        stagnation_tolerance=1e-6, stagnation_iterations=5, classify_stagnation_as_no_progress=True,
        limit_change_from_seed=False, nullspace_bias=None, nullspace_gain=0.1, nullspace_active_joints=[],
        nullspace_joint_weights=None, excluded_joint_indices=[], max_linear_step=0.3, max_angular_step=0.3,
        position_gain=1.0, orientation_gain=1.0, primary_solve_mode=("TaskSolveMode", "SCALE"),
        primary_allow_min_error_fallback=False, stall_recovery=False, random_restarts=0,
        random_restart_after=0, random_restart_seed=0),
    "PositionStepOptions": dict(
        position_gain=1.0, orientation_gain=1.0, max_steps=1, dt=-1.0, current_joint_velocity=np.zeros(0),
        max_linear_speed=0.0, max_angular_speed=0.0, max_configuration_step_norm=0.0,
        continuity_reference_frame="", continuity_command_revision=-1, excluded_joint_indices=[],
        locked_joint_indices=[], integration_zero_velocity_indices=[], stall_recovery=False,
        elastic_band=False, limit_change_from_seed=False, no_progress_max_steps=0,
        no_progress_error_tolerance=1e-8, no_progress_dq_norm_tolerance=1e-8, adaptive_dt=False,
        adaptive_dt_max_scale=5.0, adaptive_dt_reference_distance=0.05, primary_solve_mode=("TaskSolveMode", "SCALE"),
        primary_allow_min_error_fallback=False, preferred_locked_joint_indices=[],
        preferred_lock_solve_mode=("TaskSolveMode", "MIN_ERROR"), preferred_lock_tracking_tolerance=0.035,
        preferred_lock_orientation_tolerance=0.25, preferred_lock_max_step_norm=0.35,
        preferred_lock_min_error_reduction_ratio=0.02),
    "TaskTarget": dict(task_name="", target_pose=EYE4, position_gain=1.0, orientation_gain=1.0,
                       secondary_target_pose=EYE4, has_secondary_target_pose=False,
                       priority_position_tolerance=-1.0, priority_orientation_tolerance=-1.0),
    "SolverRuntimeConfig": dict(
        damping=0.1, position_step_max_steps=1, adaptive_dt=False, adaptive_dt_max_scale=5.0,
        adaptive_dt_reference_distance=0.05, joint_limit_non_worsening_enabled=False,
        joint_limit_non_worsening_margin=0.04, weighted_advisor_enabled=False, weighted_fallback_enabled=True,
        advisor_position_weight_scale=1.0, advisor_orientation_weight_scale=1.0,
        enable_advisor_scale_adapt=False, advisor_scale_adapt_ki=0.25, advisor_scale_adapt_target_ratio=0.5,
        advisor_scale_min=0.25, advisor_scale_max=8.0, advisor_scale_epoch_s=0.1,
        enable_auto_task_layout=False, auto_layout_binding_threshold_high=0.3,
        auto_layout_binding_threshold_low=0.15, auto_layout_cooldown_ticks=20),
}

# Enum members are named as (enum class, member), looked up when the case runs.
DEFAULT_CASES = [(cls, field, value) for cls, fields in DEFAULTS.items() for field, value in fields.items()]


def assert_same_value(got, expected):
    if isinstance(expected, tuple):
        assert got is getattr(getattr(m, expected[0]), expected[1])
    elif isinstance(expected, np.ndarray):
        assert isinstance(got, np.ndarray) and got.dtype == np.float64
        np.testing.assert_array_equal(got, expected)
    elif isinstance(expected, float) and math.isnan(expected):
        assert type(got) is float and math.isnan(got)
    else:
        assert type(got) is type(expected) and got == expected


@pytest.mark.parametrize("cls,field,value", DEFAULT_CASES, ids=[f"{c}.{f}" for c, f, _ in DEFAULT_CASES])
def test_defaults(cls, field, value):
    assert_same_value(getattr(getattr(m, cls)(), field), value)


def test_properties_register_in_declaration_order():
    for cls, fields in DEFAULTS.items():
        props = [k for k, v in vars(getattr(m, cls)).items() if isinstance(v, property)]
        expected = list(fields)
        if cls == "TorsoPoseConstraintOptions":
            expected.insert(expected.index("pose_bound_softening_enabled"), "velocity_box_headroom")
        if cls == "PositionIKOptions":
            expected.insert(expected.index("excluded_joint_indices"), "torso_constraint")
        if cls == "PositionStepOptions":
            expected.insert(expected.index("excluded_joint_indices"), "torso_constraint")
        if cls == "TaskTarget":
            expected = ["task_name", "target_pose", "secondary_target_pose", "position_gain", "orientation_gain",
                        "has_secondary_target_pose", "priority_position_tolerance",
                        "priority_orientation_tolerance"]
        assert props == expected, cls


def test_registration_order():
    names = list(vars(m))
    pos = [names.index(n) for n in RECORD_ORDER]
    assert pos == sorted(pos)
    assert names.index("SolverRecoveryStage") < pos[0]
    functions = [names.index(n) for n in ["pose_error_norm", "computeMultiObjectiveVelocitySolutionEigen",
                                          "computeConstrainedWeightedVelocitySolutionEigen"]]
    assert pos[-1] < functions[0] < functions[1] < functions[2] < names.index("__version__")
    assert names.index("DEFAULT_REGULARIZATION") < names.index("SE3")
    metrics = [names.index(n) for n in ["joint_limit_distance", "joint_limit_distance_gradient",
                                        "velocity_manipulability", "singularity_joint_limit_metric"]]
    assert names.index("SE3") < metrics[0] and metrics == sorted(metrics)


def test_result_inheritance():
    assert issubclass(m.VelocitySolverResult, m.SolverResult)
    assert issubclass(m.PositionIKResult, m.VelocitySolverResult)
    props = [k for k, v in vars(m.PositionIKResult).items() if isinstance(v, property)]
    assert props == ["q_solution", "achieved_pose", "position_error", "orientation_error", "iterations_used",
                     "position_error_trace", "orientation_error_trace", "collision_rejection_count",
                     "stall_escape_count", "position_step_hold_active", "diagnostics"]
    assert "elastic_band" not in vars(m.PositionIKOptions)


CLASS_DOCS = {
    "BasicSolverConfig": "Basic configuration for solver",
    "JointConfiguration": "Joint positions container",
    "SolverResult": "Result from IK solve step",
    "VelocitySolverResult": "Extended result for velocity-level solving",
    "VelocityBoxHeadroomPolicy": "Shared velocity-box minimum-headroom policy",
    "TorsoPoseConstraintOptions": "Optional torso orientation tracking and 6D torso pose bounds for position IK",
    "TaskTarget": "Per-task target and gains for multi-task solve_position_step()",
    "SolveDiagnostics": "Bundled diagnostics copied from a single PositionIKResult.",
    "SolverRuntimeConfig": "Bundled runtime defaults for interactive solver loops.",
    "PositionIKResult": "Result from position-level IK solving",
    "PositionIKOptions": "Options for position-level IK solving",
    "PositionStepOptions": (
        "Options for solve_position_step(): gains, timestep, and optional joint controls. Field names match "
        "PositionIKOptions where applicable (excluded_joint_indices uses the same nv convention as "
        "PositionIKOptions and Task.set_excluded_joint_indices). SCALE-family primary targets that are "
        "soft-infeasible and only induce self-motion return NO_PROGRESS with q_solution held at current_q."),
}

PROPERTY_DOCS = [
    ("VelocitySolverResult", "pinocchio_kinematics_time_ms", "Time spent in Pinocchio forward kinematics (ms)"),
    ("VelocitySolverResult", "collision_sphere_culled_pairs",
     "Number of collision pairs culled by sphere broadphase"),
    ("VelocitySolverResult", "binding_score", "Binding score used by the optional auto-switcher"),
    ("VelocityBoxHeadroomPolicy", "fraction", "Fraction in [0, 1] of velocity limit used as minimum headroom"),
    ("TorsoPoseConstraintOptions", "orientation_mask",
     "Orientation mask [roll, pitch, yaw] in radians (1=enabled, 0=disabled)"),
    ("TorsoPoseConstraintOptions", "pose_bound_softening_fraction",
     "Deprecated alias for velocity_box_headroom.fraction"),
    ("TaskTarget", "priority_orientation_tolerance",
     "Admissible protected-task orientation error for an acceleration-aware finite-step viability row; "
     "<=0 keeps only the default final candidate guard"),
    ("PositionIKOptions", "limit_change_from_seed",
     "When True, tighten each solve_position iteration so q stays within seed_q \u00b1 velocity_limit*dt"),
    ("PositionStepOptions", "locked_joint_indices",
     "Nv-indices forced to v=0 inside the velocity QP (bounds + zeroed Jacobian columns). Preferred for "
     "consistent diagnostics. Out-of-range \u2192 InvalidInput."),
    ("PositionStepOptions", "stall_recovery",
     "When True, enable automatic stall recovery. Detects consecutive stalled velocity solves (non-success "
     "with near-zero ||dq||) and temporarily relaxes/restores the effective collision min_distance. "
     "Default False."),
    ("SolverRuntimeConfig", "enable_auto_task_layout",
     "Enable opt-in stateful PoseTaskGroup merged/split layout switching at solve boundaries"),
]


def test_docstrings():
    for cls, doc in CLASS_DOCS.items():
        assert getattr(m, cls).__doc__ == doc
    for cls, prop, doc in PROPERTY_DOCS:
        assert vars(getattr(m, cls))[prop].__doc__ == doc


@pytest.mark.parametrize("cls", ["SolverResult", "VelocitySolverResult", "SolveDiagnostics", "PositionIKResult"])
def test_results_have_no_constructor(cls):
    for args, kwargs in [((), {}), ((1,), {"x": 2})]:
        with pytest.raises(TypeError) as info:
            getattr(m, cls)(*args, **kwargs)
        assert str(info.value) == f"_soravel_impl.{cls}: no constructor defined!"


def test_backend_result_is_read_only():
    r = m.computeMultiObjectiveVelocitySolutionEigen([np.ones(1)], [np.eye(1)], np.eye(1), -np.ones(1),
                                                     np.ones(1))
    assert r.status == m.SolverStatus.SUCCESS
    for name in ["solution", "status", "iterations", "status_message", "condition_number", "task_scales"]:
        with pytest.raises(AttributeError):
            setattr(r, name, getattr(r, name))
    first = r.solution
    first.append(9.0)
    assert r.solution == [1.0]


BOOL_FIELDS = [("SolverRuntimeConfig", "adaptive_dt"), ("VelocityBoxHeadroomPolicy", "enabled"),
               ("TorsoPoseConstraintOptions", "pose_bound_softening_enabled"),
               ("TaskTarget", "has_secondary_target_pose"), ("PositionIKOptions", "stall_recovery"),
               ("PositionStepOptions", "primary_allow_min_error_fallback")]


@pytest.mark.parametrize("cls,field", BOOL_FIELDS)
@pytest.mark.parametrize("value", [1, 0, None, np.bool_(True)], ids=["1", "0", "None", "numpy_bool"])
def test_bool_fields_take_only_true_and_false(cls, field, value):
    r = getattr(m, cls)()
    with pytest.raises(TypeError):
        setattr(r, field, value)
    setattr(r, field, True)
    assert getattr(r, field) is True


INT_FIELDS = [("SolverRuntimeConfig", "position_step_max_steps", -2**31, 2**31 - 1),
              ("SolverRuntimeConfig", "auto_layout_cooldown_ticks", -2**31, 2**31 - 1),
              ("BasicSolverConfig", "iteration_limit", 0, 2**32 - 1),
              ("PositionIKOptions", "max_iterations", -2**31, 2**31 - 1),
              ("PositionStepOptions", "no_progress_max_steps", -2**31, 2**31 - 1),
              ("PositionStepOptions", "continuity_command_revision", -2**63, 2**63 - 1)]


@pytest.mark.parametrize("cls,field,lowest,highest", INT_FIELDS)
def test_integer_fields_refuse_out_of_range_and_non_integers(cls, field, lowest, highest):
    r = getattr(m, cls)()
    before = getattr(r, field)
    for bad in [lowest - 1, highest + 1, 2.0, np.float32(2.5), Decimal("3"), "3", None]:
        with pytest.raises(TypeError):
            setattr(r, field, bad)
        assert getattr(r, field) == before
    for good in [lowest, highest, np.int64(3)]:
        setattr(r, field, good)
        assert getattr(r, field) == good and type(getattr(r, field)) is int


def test_float_and_str_fields():
    c = m.SolverRuntimeConfig()
    c.damping = 1
    assert c.damping == 1.0 and type(c.damping) is float
    c.damping = np.float32(0.5)
    assert c.damping == 0.5
    with pytest.raises(TypeError):
        c.damping = "0.5"
    t = m.TaskTarget()
    t.task_name = "hand_é"
    assert t.task_name == "hand_é"
    with pytest.raises(TypeError):
        t.task_name = b"hand"


def test_joint_configuration_positions_are_copied_lists():
    j = m.JointConfiguration()
    j.positions = (1, 2.5)
    assert j.positions == [1.0, 2.5] and all(type(x) is float for x in j.positions)
    read = j.positions
    read.append(3.0)
    assert j.positions == [1.0, 2.5]
    j.positions = np.array([4.0])
    assert j.positions == [4.0]
    with pytest.raises(TypeError):
        j.positions = ["a"]
    with pytest.raises(TypeError):
        j.positions = "12"


def test_uninitialised_instances_are_refused():
    for cls in ["TaskTarget", "TorsoPoseConstraintOptions", "SolverRuntimeConfig", "SolverResult"]:
        blank = getattr(m, cls).__new__(getattr(m, cls))
        with pytest.raises(TypeError):
            blank.status if cls == "SolverResult" else getattr(blank, list(DEFAULTS[cls])[0])


def test_task_target_constructors_and_factories():
    pose = np.arange(16.0).reshape(4, 4)
    t = m.TaskTarget("hand", pose, 2.0)
    np.testing.assert_array_equal(t.target_pose, pose)  # row-major input, same elements
    assert (t.position_gain, t.orientation_gain) == (2.0, 1.0)
    np.testing.assert_array_equal(t.secondary_target_pose, EYE4)
    assert t.has_secondary_target_pose is False and t.priority_position_tolerance == -1.0
    ints = m.TaskTarget(task_name="hand", target_pose=np.arange(16).reshape(4, 4), orientation_gain=3)
    np.testing.assert_array_equal(ints.target_pose, pose)
    assert ints.orientation_gain == 3.0
    with pytest.raises(TypeError):
        m.TaskTarget("hand", pose.tolist())
    with pytest.raises(TypeError):
        m.TaskTarget(1, pose)

    R = m.exp3(np.array([0.1, -0.2, 0.3]))
    T1 = m.SE3(R, np.array([1.0, 2.0, 3.0]))
    T2 = m.SE3(R.T, np.array([-1.0, 0.5, 0.0]))
    single = m.TaskTarget.from_se3("hand", T1, position_gain=0.5)
    np.testing.assert_array_equal(single.target_pose, T1.homogeneous())
    np.testing.assert_array_equal(single.secondary_target_pose, EYE4)
    assert single.has_secondary_target_pose is False and single.position_gain == 0.5
    pair = m.TaskTarget.from_se3_pair("grasp", T1, T2, 1.0, 0.25)
    np.testing.assert_array_equal(pair.target_pose, T1.homogeneous())
    np.testing.assert_array_equal(pair.secondary_target_pose, T2.homogeneous())
    assert pair.has_secondary_target_pose is True and pair.orientation_gain == 0.25
    assert pair.priority_orientation_tolerance == -1.0
    with pytest.raises(TypeError):
        m.TaskTarget.from_se3("hand", T1.homogeneous())
    for factory in [m.TaskTarget.from_se3, m.TaskTarget.from_se3_pair]:
        assert "target_pose: _soravel_impl.SE3" in factory.__doc__
        assert "position_gain: float = 1.0" in factory.__doc__


def test_torso_options_conversions():
    o = m.TorsoPoseConstraintOptions()
    o.orientation_mask = np.array([0, 0, 1])
    assert_same_value(o.orientation_mask, np.array([0.0, 0.0, 1.0]))
    for bad in [np.ones(4), [1.0, 1.0, 1.0], np.ones((3, 1))]:
        with pytest.raises(TypeError):
            o.orientation_mask = bad
    assert_same_value(o.orientation_mask, np.array([0.0, 0.0, 1.0]))
    # The softening aliases are stored apart from the headroom policy.
    o.pose_bound_softening_enabled = True
    assert o.velocity_box_headroom.enabled is False
    o.pose_bound_softening_enabled = False
    o.velocity_box_headroom.enabled = True
    assert o.pose_bound_softening_enabled is False
    with pytest.raises(TypeError):
        o.frame_name = 3


@pytest.mark.parametrize("cls", ["PositionIKOptions", "PositionStepOptions"])
def test_index_lists_are_snapshots(cls):
    o = getattr(m, cls)()
    read = o.excluded_joint_indices
    read.append(3)
    assert o.excluded_joint_indices == []
    o.excluded_joint_indices = read
    assert o.excluded_joint_indices == [3]
    o.excluded_joint_indices = (np.int64(1), 2)
    assert o.excluded_joint_indices == [1, 2]
    for bad in [[1.0], [2**31], "12", [None], 3]:
        with pytest.raises(TypeError):
            o.excluded_joint_indices = bad
        assert o.excluded_joint_indices == [1, 2]


def test_continuity_command_revision_takes_large_values():
    o = m.PositionStepOptions()
    o.continuity_command_revision = 2**40
    assert o.continuity_command_revision == 2**40


@pytest.mark.parametrize("cls,field", [("PositionIKOptions", "primary_solve_mode"),
                                       ("PositionStepOptions", "preferred_lock_solve_mode")])
def test_solve_mode_fields_take_members_or_their_values(cls, field):
    o = getattr(m, cls)()
    setattr(o, field, m.TaskSolveMode.SCALE_ELASTIC)
    assert getattr(o, field) is m.TaskSolveMode.SCALE_ELASTIC
    setattr(o, field, 1)
    assert getattr(o, field) is m.TaskSolveMode.MIN_ERROR
    for bad in [3, True, "SCALE", 0.0, m.TaskLayout.SPLIT]:
        with pytest.raises(TypeError):
            setattr(o, field, bad)
        assert getattr(o, field) is m.TaskSolveMode.MIN_ERROR
