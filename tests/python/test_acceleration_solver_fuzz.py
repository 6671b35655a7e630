"""A fuzz of 5,000 AccelerationSolver.solve calls mixing wrong shapes, lists, NaN, inf, None, other
dtypes, wrong record classes and bad option contents: only TypeError or a failed status comes out,
and a SUCCESS carries finite motion."""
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


# The fuzz: each call is either well typed (it must return a result, never raise) or carries one
# ill-typed argument (it must raise TypeError). A SUCCESS must carry finite motion.
SPECIAL = [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e308, -1e308, 5e-324, 1.0, -1.0]


def random_array(rng, n):
    shape = int(rng.choice([n, n, n, 0, n - 1, n + 1, 3 * n]))
    a = rng.normal(0.0, 1.0, shape)
    if shape and rng.random() < 0.4:
        a[rng.integers(shape)] = rng.choice(SPECIAL)
    dtype = rng.choice([np.float64, np.float64, np.float32, np.int64, np.int16])
    with np.errstate(all="ignore"):
        return a.astype(dtype) if dtype is not np.float64 else a


def random_rows(rng, cls, nv):
    r = cls()
    k = int(rng.integers(0, 3))
    if hasattr(r, "coefficient_matrix"):
        r.coefficient_matrix = rng.normal(size=(k, int(rng.choice([nv, nv, nv - 1]))))
        r.affine_bias = random_array(rng, k + 1)[:k] if k else np.zeros(0)
    if hasattr(r, "lower_bounds"):
        n = k if hasattr(r, "coefficient_matrix") else int(rng.choice([6, 6, 2]))
        r.lower_bounds = -np.abs(random_array(rng, max(n, 1)))
        r.upper_bounds = np.abs(random_array(rng, max(n, 1)))
        if rng.random() < 0.3:
            r.lower_bound_active = [bool(b) for b in rng.integers(0, 2, n)]
    if hasattr(r, "task_name"):
        r.task_name = str(rng.choice(["tool", "posture", "", "nobody"]))
    if hasattr(r, "h_target"):
        r.h_target = random_array(rng, 6)
        r.proportional_gain = float(rng.choice([1.0, -1.0, np.nan]))
    if hasattr(r, "frame_name"):
        r.frame_name = str(rng.choice(["tool", "", "nowhere"]))
    if hasattr(r, "source_id"):
        r.source_id = str(rng.choice(["a", "b", "", "a"]))
    return r


LIST_FIELDS = [("affine_constraints", m.AffineAccelerationConstraint),
               ("frozen_next_velocity_constraints", m.FrozenNextVelocityConstraint),
               ("task_acceleration_bounds", m.TaskAccelerationBounds),
               ("centroidal_momentum_rate_objectives", m.CentroidalMomentumRateObjective),
               ("centroidal_momentum_rate_bounds", m.CentroidalMomentumRateBounds),
               ("contact_acceleration_constraints", m.ContactAccelerationConstraint),
               ("tight_point_constraints", m.TightPointAccelerationConstraint),
               ("relative_pose_constraints", m.RelativePoseAccelerationConstraint),
               ("com_support_polygon_constraints", m.ComSupportPolygonAccelerationConstraint),
               ("capture_point_constraints", m.CapturePointAccelerationConstraint),
               ("zmp_constraints", m.ZmpAccelerationConstraint)]


def random_options(rng, nv):
    o = m.AccelerationSolveOptions()
    if rng.random() < 0.3:
        o.acceleration_limits_override = random_array(rng, nv)
    for f in ["apply_velocity_limits", "apply_position_limits", "allow_state_box_task_fallback",
              "collect_task_diagnostics"]:
        setattr(o, f, bool(rng.random() < 0.7))
    if rng.random() < 0.2:
        a = m.GeneralizedAccelerationAllocation()
        a.metric_diagonal, a.reference_acceleration = random_array(rng, nv), random_array(rng, nv)
        o.generalized_acceleration_allocation = a
    if rng.random() < 0.3:
        e = m.EffortConstraintOptions()
        e.margin_fraction = float(rng.choice([0.0, 0.1, 0.99, 1.0, -0.1, np.nan]))
        if rng.random() < 0.3:
            e.limits_override = random_array(rng, nv)
        o.effort_constraints = e
    if rng.random() < 0.3:
        field, cls = LIST_FIELDS[int(rng.integers(len(LIST_FIELDS)))]
        setattr(o, field, [random_rows(rng, cls, nv) for _ in range(int(rng.integers(1, 3)))])
    for f in ["zero_acceleration_joint_indices", "zero_next_velocity_joint_indices",
              "fixed_current_position_joint_indices"]:
        if rng.random() < 0.1:
            setattr(o, f, [int(i) for i in rng.integers(-2, nv + 2, int(rng.integers(1, 3)))])
    return o


ILL_TYPED = [
    lambda rng, n: list(rng.normal(size=n)),
    lambda rng, n: tuple(rng.normal(size=n)),
    lambda rng, n: None,
    lambda rng, n: rng.normal(size=(n, 1)),
    lambda rng, n: "q",
    lambda rng, n: m.AccelerationSolveOptions(),
]
ILL_OPTIONS = [None, m.EffortConstraintOptions(), m.VelocityCollisionLiftOptions() if hasattr(
    m, "VelocityCollisionLiftOptions") else 1, m.AccelerationSolveOptions.__new__(m.AccelerationSolveOptions), {}, 3]


def test_fuzz_of_5000_calls_only_type_errors_or_statuses(arm_solver):
    arm, s = arm_solver
    rng = np.random.default_rng(4405)
    n = arm.nq
    counts = {"raised": 0, "success": 0, "failed": 0}
    for i in range(5000):
        q = random_array(rng, n) if rng.random() < 0.5 else np.clip(rng.normal(0, 0.5, n), -1.5, 1.5)
        dq = random_array(rng, n) if rng.random() < 0.5 else rng.normal(0, 0.2, n)
        dt = float(rng.choice([DT, DT, 0.0, -DT, np.nan, np.inf, 1e-12, 10.0]))
        args = [q, dq, dt, random_options(rng, n) if rng.random() < 0.7 else m.AccelerationSolveOptions()]
        ill = rng.random() < 0.3
        if ill:
            slot = int(rng.integers(4))
            if slot < 2:
                args[slot] = ILL_TYPED[int(rng.integers(len(ILL_TYPED)))](rng, n)
            elif slot == 2:
                args[2] = [None, "0.01", b"1", [DT], 1j][int(rng.integers(5))]
            else:
                args[3] = ILL_OPTIONS[int(rng.integers(len(ILL_OPTIONS)))]
            with pytest.raises(TypeError):
                s.solve(*args)
            counts["raised"] += 1
            continue
        r = s.solve(*args)
        if r.status == m.SolverStatus.SUCCESS:
            counts["success"] += 1
            for f in ["joint_accelerations", "joint_velocities_next", "q_solution"]:
                v = getattr(r, f)
                assert v.size == arm.nv and np.all(np.isfinite(v)), (i, f)
            assert np.all(np.isfinite(r.predicted_torques))
        else:
            counts["failed"] += 1
            assert r.joint_accelerations.size == 0 and r.q_solution.size == 0, (i, r.status_message)
            assert r.status_message, i
    assert counts["raised"] > 1000 and counts["success"] > 200 and counts["failed"] > 1000, counts
