"""KinematicsSolver's balance families from Python: the CoM support polygon, capture point,
velocity ZMP and centroidal momentum bounds with their evaluators; refusals with exception types
and messages, the configuration a refusal keeps, and a closed loop with all four families whose
every SUCCESS is checked in numpy."""
import math

import numpy as np
import pytest

import _soravel_impl as m
from test_kinematics_solver_constraints import standing

FEET = ["LF_FOOT", "RF_FOOT", "RH_FOOT", "LH_FOOT"]  # around the support polygon
SQUARE = np.array([[0.3, 0.2], [-0.3, 0.2], [-0.3, -0.2], [0.3, -0.2]])
KEYS = ["status", "message", "point", "slacks", "force_z"]


@pytest.fixture
def solver(anymal):
    standing(anymal)
    return m.KinematicsSolver(anymal)


def feet_polygon(robot):
    return np.array([robot.get_frame_pose(f).translation[:2] for f in FEET])


def shrunk(polygon, margin):
    """Counter-clockwise vertices of a convex polygon whose vertices moved margin x (mean distance
    to the vertex mean) toward that mean."""
    mean = polygon.mean(axis=0)
    size = np.linalg.norm(polygon - mean, axis=1).mean()
    moved = np.array([v + size * margin / np.linalg.norm(mean - v) * (mean - v) for v in polygon])
    angles = np.arctan2(*(moved - moved.mean(axis=0)).T[::-1])
    return moved[np.argsort(angles)]


def excursion(vertices, p):
    """Largest distance of p beyond an edge of the counter-clockwise polygon (negative inside)."""
    worst = -math.inf
    for a, b in zip(vertices, np.roll(vertices, -1, axis=0)):
        edge = b - a
        normal = np.array([edge[1], -edge[0]]) / np.linalg.norm(edge)
        worst = max(worst, normal @ (p - a))
    return worst


def test_new_solver_state_and_docstrings(solver):
    assert solver.get_com_proximity_threshold() == 0.0
    bounds = solver.get_centroidal_momentum_bounds()
    assert type(bounds) is tuple and len(bounds) == 3
    assert all(b.dtype == np.float64 and b.shape == (0,) for b in bounds)
    docs = {
        "clear_com_constraint": "Disable CoM support-polygon constraint.",
        "configure_capture_point_constraint":
            "Configure capture-point support-polygon constraint on commanded CoM velocity. The support frame must "
            "be world or structurally root-fixed.",
        "clear_capture_point_constraint": "Disable capture-point constraint",
        "configure_velocity_zmp_constraint":
            "Configure physical finite-difference velocity-ZMP support rows. Subsequent solves must use "
            "solve_velocity_with_state() with explicit current_dq.",
        "clear_velocity_zmp_constraint": "Disable velocity-ZMP constraint",
        "evaluate_capture_point_constraint": "Evaluate capture-point constraint debug data without mutating solver "
                                             "state",
        "evaluate_velocity_zmp_constraint": "Evaluate velocity-ZMP debug data without mutating solver state",
        "configure_centroidal_momentum_bounds": "Configure hard selected-axis bounds on Ag(q) @ dq_command",
        "clear_centroidal_momentum_bounds": "Disable hard centroidal momentum bounds",
        "get_centroidal_momentum_bounds":
            "Return (lower_h, upper_h, axis_mask) for configured hard centroidal momentum bounds",
        "get_com_proximity_threshold":
            "Return the proximity threshold (m) computed by the last call to\nconfigure_com_constraint().  Equals "
            "proximity_fraction * inradius\nwhere the inradius is the minimum perpendicular distance from the\n"
            "polygon centroid to any edge.  Returns 0 if no constraint is set.",
    }
    for name, doc in docs.items():
        assert getattr(m.KinematicsSolver, name).__doc__.endswith("\n\n" + doc + "\n"), name
    com = m.KinematicsSolver.configure_com_constraint.__doc__
    assert com.startswith("configure_com_constraint(self: _soravel_impl.KinematicsSolver, support_polygon: numpy")
    for text in ("margin: float = 0.0", "frame_name: str = 'world'", "com_vel_max: float = 0.4",
                 "com_acc_max: float = 0.1", "use_acceleration_limits: bool = True", "proximity_fraction: float = 0.0",
                 "\n\nConfigure a CoM support-polygon inequality constraint.\n\nKeeps the 2D projection",
                 "(mean distance centroid\u2192vertices)", "Maximum CoM acceleration (m/s\u00b2).",
                 "Use get_com_proximity_threshold() to read back the computed\n    threshold in metres.\n"):
        assert text in com, text
    for name, text in [("configure_capture_point_constraint", "height: float = -1.0, omega: float = -1.0, "
                                                              "gravity_z: float = -9.81"),
                       ("configure_velocity_zmp_constraint", "fz_min: float = 1.0, gravity_z: float = -9.81"),
                       ("configure_centroidal_momentum_bounds",
                        "axis_mask: numpy.ndarray[dtype=float64, shape=(*), order='C'] = numpy.empty(0)")]:
        assert text in getattr(m.KinematicsSolver, name).__doc__, name


ROOT = "capture-point 'ik' "
# (call, args, exception, message)
FAILURES = [
    ("configure_com_constraint", (SQUARE, 0.0, "nope"), RuntimeError,
     "configure_com_constraint: frame 'nope' not found in robot model."),
    ("configure_com_constraint", (SQUARE, 0.0, "LF_FOOT"), ValueError,
     "configure_com_constraint: support frame must be world or structurally root-fixed; moving frames are "
     "unsupported."),
    ("configure_com_constraint", (SQUARE[:2],), ValueError,
     "configure_com_constraint: CoM support-polygon 'ik' support_polygon must have at least 3 rows and 2 columns"),
    ("configure_com_constraint", (SQUARE, 1.5), ValueError,
     "configure_com_constraint: CoM support-polygon 'ik' margin must be in [0, 1] and proximity_fraction must be "
     "non-negative"),
    ("configure_com_constraint", (SQUARE, 0.0, "world", 0.4, 0.1, True, -1.0), ValueError,
     "configure_com_constraint: CoM support-polygon 'ik' margin must be in [0, 1] and proximity_fraction must be "
     "non-negative"),
    ("configure_capture_point_constraint", (SQUARE, 0.0, "nope"), ValueError,
     "unknown capture-point support frame: nope"),
    ("configure_capture_point_constraint", (SQUARE, 0.0, "RF_FOOT"), ValueError,
     "capture-point support frame must be world or structurally root-fixed"),
    ("configure_capture_point_constraint", (SQUARE[:2],), ValueError,
     ROOT + "support_polygon must have at least 3 rows and 2 columns"),
    ("configure_capture_point_constraint", (np.array([[0.0, 0], [1, 1], [2, 2]]),), ValueError,
     ROOT + "convex hull is degenerate or collinear"),
    ("configure_capture_point_constraint", (np.full((3, 2), np.nan),), ValueError,
     ROOT + "geometry definition must contain only finite values"),
    ("configure_capture_point_constraint", (SQUARE, 0.0, "world", -1.0, -1.0, 9.81), ValueError,
     "capture-point omega and height must be finite and gravity_z must be finite and negative"),
    ("configure_capture_point_constraint", (SQUARE, 0.0, "world", 0.0), ValueError,
     "capture-point height must be positive when provided as an override"),
    ("configure_velocity_zmp_constraint", (SQUARE, 0.0, "nope"), ValueError, "unknown velocity-ZMP support frame: nope"),
    ("configure_velocity_zmp_constraint", (SQUARE, 0.0, "LH_FOOT"), ValueError,
     "velocity-ZMP support frame must be world or structurally root-fixed"),
    ("configure_velocity_zmp_constraint", (SQUARE, 0.0, "world", 0.0), ValueError,
     "velocity-ZMP fz_min must be positive and gravity_z must be finite and negative"),
    ("configure_velocity_zmp_constraint", (SQUARE[:2], 0.0, "world", 0.0), ValueError,  # numbers before polygon
     "velocity-ZMP fz_min must be positive and gravity_z must be finite and negative"),
    ("configure_velocity_zmp_constraint", (SQUARE, 1.0), ValueError,
     "velocity-ZMP 'ik' margin collapses the support polygon"),
    ("configure_centroidal_momentum_bounds", (np.zeros(6), np.ones(6), np.ones(5)), ValueError,
     "centroidal momentum axis_mask must be empty or finite 6D"),
    ("configure_centroidal_momentum_bounds", (np.zeros(0), np.zeros(0), np.zeros(6)), ValueError,
     "centroidal momentum bounds must select at least one axis"),
    ("configure_centroidal_momentum_bounds", (np.zeros(3), np.ones(3), np.array([1.0, 0, 0, 0, 0, 1])), ValueError,
     "centroidal momentum bounds size must match selected axis count"),
    ("configure_centroidal_momentum_bounds", (np.zeros(6), np.full(6, np.inf)), ValueError,
     "centroidal momentum bounds must be finite"),
    ("configure_centroidal_momentum_bounds", (np.ones(6), np.zeros(6)), ValueError,
     "centroidal momentum lower bound exceeds upper bound"),
    # Arguments that do not convert never reach the core.
    ("configure_com_constraint", (SQUARE.tolist(),), TypeError, None),
    ("configure_com_constraint", (SQUARE, 0.0, "world", 0.4, 0.1, 1), TypeError, None),
    ("configure_com_constraint", (SQUARE, 0.0, b"world"), TypeError, None),
    ("configure_capture_point_constraint", (SQUARE[:, 0],), TypeError, None),
    ("configure_velocity_zmp_constraint", (SQUARE, "0.1"), TypeError, None),
    ("configure_centroidal_momentum_bounds", ([0.0] * 6, np.ones(6)), TypeError, None),
    ("evaluate_capture_point_constraint", ([0.0] * 19, np.zeros(18)), TypeError, None),
    ("evaluate_velocity_zmp_constraint", (np.zeros(19), np.zeros(18), [0.0] * 18), TypeError, None),
]


@pytest.mark.parametrize("call,args,error,message", FAILURES, ids=[f"{f[0]}-{i}" for i, f in enumerate(FAILURES)])
def test_failures(solver, call, args, error, message):
    with pytest.raises(error) as raised:
        getattr(solver, call)(*args)
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value) == message


def test_momentum_bounds_read_back_as_stored(solver):
    mask = np.array([1.0, 0, 0, 0, 0, 1])
    solver.configure_centroidal_momentum_bounds(np.array([-1.0, -2.0]), np.array([1.0, 2.0]), mask)
    lower, upper, got = solver.get_centroidal_momentum_bounds()
    np.testing.assert_array_equal(lower, [-1.0, -2.0])
    np.testing.assert_array_equal(upper, [1.0, 2.0])
    np.testing.assert_array_equal(got, mask)
    lower[0] = 5.0  # a copy
    assert solver.get_centroidal_momentum_bounds()[0][0] == -1.0
    # A refused configure keeps the stored bounds.
    for args in [(np.zeros(3), np.ones(3), mask), (np.zeros(6), np.ones(6), np.zeros(6)), (np.ones(2), np.zeros(2), mask)]:
        with pytest.raises(ValueError):
            solver.configure_centroidal_momentum_bounds(*args)
        np.testing.assert_array_equal(solver.get_centroidal_momentum_bounds()[2], mask)
    solver.configure_centroidal_momentum_bounds(-np.ones(6), np.ones(6))
    np.testing.assert_array_equal(solver.get_centroidal_momentum_bounds()[2], np.ones(6))
    solver.clear_centroidal_momentum_bounds()
    solver.clear_centroidal_momentum_bounds()
    assert all(b.size == 0 for b in solver.get_centroidal_momentum_bounds())


def test_evaluators_report_bad_values_without_raising(solver, anymal):
    q = standing(anymal)
    nv = anymal.nv
    out = solver.evaluate_capture_point_constraint(q, np.zeros(nv))
    assert list(out) == KEYS
    assert out["status"] is m.SolverStatus.INVALID_INPUT
    assert out["message"] == "capture-point constraint is not configured"
    assert out["point"].dtype == np.float64 and out["point"].tolist() == [0.0, 0.0]
    assert out["slacks"].shape == (0,) and math.isnan(out["force_z"]) and type(out["force_z"]) is float
    out = solver.evaluate_velocity_zmp_constraint(q, np.zeros(nv), np.zeros(nv))
    assert (out["status"], out["message"]) == (m.SolverStatus.INVALID_INPUT, "velocity-ZMP constraint is not configured")
    polygon = feet_polygon(anymal)
    solver.configure_capture_point_constraint(polygon)
    solver.configure_velocity_zmp_constraint(polygon)
    bad = np.zeros(nv)
    bad[3] = np.nan
    cases = [
        ("evaluate_capture_point_constraint", (q[:-1], np.zeros(nv)), m.SolverStatus.INVALID_INPUT,
         "q/dq size mismatch"),
        ("evaluate_capture_point_constraint", (q, np.zeros(nv + 1)), m.SolverStatus.INVALID_INPUT,
         "q/dq size mismatch"),
        ("evaluate_capture_point_constraint", (q, bad), m.SolverStatus.NON_FINITE_INPUT,
         "q/dq contains non-finite values"),
        ("evaluate_velocity_zmp_constraint", (q, np.zeros(nv - 1), np.zeros(nv)), m.SolverStatus.INVALID_INPUT,
         "q/current_dq/dq_command size mismatch"),
        ("evaluate_velocity_zmp_constraint", (q, bad, np.zeros(nv)), m.SolverStatus.NON_FINITE_INPUT,
         "q/current_dq/dq_command contains non-finite values"),
        ("evaluate_velocity_zmp_constraint", (q, np.zeros(nv), np.zeros(0)), m.SolverStatus.INVALID_INPUT,
         "q/current_dq/dq_command size mismatch"),
    ]
    for call, args, status, message in cases:
        out = getattr(solver, call)(*args)
        assert list(out) == KEYS
        assert (out["status"], out["message"]) == (status, message), call
        assert math.isnan(out["force_z"]) and out["slacks"].size == 0


def test_evaluators_agree_with_numpy_and_change_nothing(solver, anymal):
    q = standing(anymal)
    nv = anymal.nv
    polygon = feet_polygon(anymal)
    solver.configure_capture_point_constraint(polygon)
    solver.configure_velocity_zmp_constraint(polygon, 0.0, "world", 5.0)
    dq = np.random.default_rng(3).normal(0.0, 0.05, nv)
    anymal.update_configuration(q)
    com = anymal.get_com_position()
    expected = com[:2] + (anymal.get_com_jacobian() @ dq)[:2] / math.sqrt(9.81 / com[2])
    moved = q.copy()
    moved[0] += 0.1
    anymal.update_configuration(moved)  # the evaluators read the given state, not the model's
    out = solver.evaluate_capture_point_constraint(q, dq)
    assert out["status"] is m.SolverStatus.SUCCESS and out["message"] == ""
    np.testing.assert_allclose(out["point"], expected, atol=1e-10)
    assert out["slacks"].shape == (4,) and math.isnan(out["force_z"])
    verts = shrunk(polygon, 0.0)
    assert out["slacks"].min() == pytest.approx(-excursion(verts, expected), abs=1e-10)
    still = solver.evaluate_velocity_zmp_constraint(q, np.zeros(nv), np.zeros(nv))
    assert still["status"] is m.SolverStatus.SUCCESS
    assert still["force_z"] == pytest.approx(9.81 * anymal.get_total_mass(), rel=1e-9)
    np.testing.assert_allclose(still["point"], com[:2], atol=1e-10)  # at rest the ZMP is under the CoM
    again = solver.evaluate_capture_point_constraint(q, dq)  # nothing changed in between
    assert np.array_equal(again["point"], out["point"]) and np.array_equal(again["slacks"], out["slacks"])
    np.testing.assert_array_equal(anymal.get_current_configuration(), moved)


def test_refused_configures_keep_the_previous_configuration(solver, anymal):
    q = standing(anymal)
    nv = anymal.nv
    polygon = feet_polygon(anymal)
    solver.configure_com_constraint(polygon, 0.0, "world", 0.4, 0.1, True, 0.5)
    threshold = solver.get_com_proximity_threshold()
    assert 0.0 < threshold < 1.0
    for args in [(polygon, 0.0, "nope"), (polygon[:2],), (polygon, 2.0)]:
        with pytest.raises((ValueError, RuntimeError)):
            solver.configure_com_constraint(*args)
        assert solver.get_com_proximity_threshold() == threshold
    solver.clear_com_constraint()
    assert solver.get_com_proximity_threshold() == 0.0
    solver.configure_capture_point_constraint(polygon)
    solver.configure_velocity_zmp_constraint(polygon)
    dq = np.full(nv, 0.01)
    cp = solver.evaluate_capture_point_constraint(q, dq)
    zmp = solver.evaluate_velocity_zmp_constraint(q, np.zeros(nv), dq)
    for call, args in [("configure_capture_point_constraint", (SQUARE, 0.0, "world", 0.0)),
                       ("configure_capture_point_constraint", (SQUARE, 0.0, "nope")),
                       ("configure_velocity_zmp_constraint", (SQUARE, 0.0, "world", -1.0)),
                       ("configure_velocity_zmp_constraint", (SQUARE, 1.0))]:
        with pytest.raises(ValueError):
            getattr(solver, call)(*args)
        np.testing.assert_array_equal(solver.evaluate_capture_point_constraint(q, dq)["slacks"], cp["slacks"])
        np.testing.assert_array_equal(solver.evaluate_velocity_zmp_constraint(q, np.zeros(nv), dq)["slacks"],
                                      zmp["slacks"])
    solver.clear_capture_point_constraint()
    solver.clear_velocity_zmp_constraint()
    assert solver.evaluate_capture_point_constraint(q, dq)["status"] is m.SolverStatus.INVALID_INPUT
    # Contact frames: the list is emptied first, so the name before the refused one stays.
    solver.add_contact_frame("RF_FOOT")
    with pytest.raises(ValueError, match="^unknown frame for contact projection: nope$"):
        solver.configure_contact_frames(["LF_FOOT", "nope"])
    assert solver.has_contact_frames()


def test_velocity_zmp_needs_the_current_velocity(solver, anymal):
    q = standing(anymal)
    solver.configure_velocity_zmp_constraint(feet_polygon(anymal))
    result = solver.solve_velocity(q)
    assert result.status is m.SolverStatus.INVALID_INPUT
    assert solver.solve_velocity_with_state(q, np.zeros(anymal.nv)).status is m.SolverStatus.SUCCESS


@pytest.mark.parametrize("layout", ["C", "F", "int32", "Nx3"])
def test_a_polygon_in_any_layout_configures_the_same_rows(anymal, layout):
    q = standing(anymal)
    polygon = np.round(feet_polygon(anymal) * 100.0)  # whole numbers (cm), so int32 is exact
    given = {"C": np.ascontiguousarray(polygon / 100.0), "F": np.asfortranarray(polygon / 100.0),
             "int32": polygon.astype(np.int32), "Nx3": np.hstack([polygon / 100.0, np.ones((4, 1))])}[layout]
    scale = 100.0 if layout == "int32" else 1.0

    def answer(p):
        s = m.KinematicsSolver(anymal)
        for foot in FEET:
            s.add_contact_frame(foot, m.ContactType.POINT_CONTACT)
        s.add_com_task("com").set_target_position(anymal.get_com_position() + np.array([0.3, 0.2, 0.0]) * scale)
        s.configure_com_constraint(p, 0.1)
        s.configure_capture_point_constraint(p, 0.1)
        return s.solve_velocity(q)

    if layout == "int32":
        # Shape and order survive the conversion: the same polygon scaled by 100 about the origin.
        reference = answer(np.ascontiguousarray(polygon))
    else:
        reference = answer(polygon / 100.0)
    record = m.ComSupportPolygonConstraintDefinition()
    record.support_polygon = given  # converted once on the way in, read back as float64
    for got in (answer(given), answer(record.support_polygon)):
        assert got.status == reference.status
        np.testing.assert_array_equal(got.joint_velocities, reference.joint_velocities)
    if given.shape[1] == 2:  # a transposed polygon (2 x N) is refused, not read back as N x 2
        with pytest.raises(ValueError, match="at least 3 rows and 2 columns$"):
            m.KinematicsSolver(anymal).configure_com_constraint(np.ascontiguousarray(given.T))


def test_hundred_cycles_with_all_four_families(anymal):
    """Every SUCCESS keeps the CoM in the shrunk polygon, the capture point of the commanded
    velocity inside it, the momentum inside its bounds and the velocity ZMP inside with the force
    above fz_min; the feet never move. The polygon (the feet's, shrunk to 30 % and moved 0.1 m
    forward) starts just ahead of the CoM, which is driven backward, so each family binds."""
    robot = anymal
    q = standing(robot)
    nv = robot.nv
    feet = feet_polygon(robot)
    polygon = feet.mean(axis=0) + 0.3 * (feet - feet.mean(axis=0)) + np.array([0.1, 0.0])
    margin, fz_min, tau = 0.1, 5.0, 1e-5
    h_max = 0.2 * robot.get_total_mass()
    lower_h, upper_h = np.array([-h_max, -0.1 * h_max, -0.5]), np.array([h_max, 0.1 * h_max, 0.5])
    solver = m.KinematicsSolver(robot)
    solver.configure_contact_frames(FEET, m.ContactType.POINT_CONTACT)
    com = solver.add_com_task("com")
    posture = solver.add_posture_task("posture")
    posture.set_target_configuration(q)
    posture.priority = 5
    solver.configure_com_constraint(polygon, margin)
    solver.configure_capture_point_constraint(polygon, margin)
    solver.configure_velocity_zmp_constraint(polygon, margin, "world", fz_min)
    solver.configure_centroidal_momentum_bounds(lower_h, upper_h, np.array([1.0, 1, 0, 0, 0, 1]))
    verts = shrunk(polygon, margin)
    rng = np.random.default_rng(100)
    dq0 = np.zeros(nv)
    successes = moved = 0
    binding = dict(com=0, capture=0, zmp=0, momentum=0)
    for k in range(100):
        if k % 25 == 0:
            a = math.pi + rng.uniform(-1.0, 1.0)
            direction = np.array([math.cos(a), math.sin(a), 0.0])
            robot.update_configuration(q)
            c = robot.get_com_position()
            com.set_target_position(c + 0.4 * direction)
            com.set_target_velocity(0.3 * direction)
        result = solver.solve_velocity_with_state(q, dq0)
        dq = result.joint_velocities
        assert dq.shape == (nv,)
        robot.update_configuration(q)
        for foot in FEET:
            J = robot.get_frame_jacobian(foot, m.ReferenceFrame.LOCAL_WORLD_ALIGNED)
            assert np.linalg.norm(J[:3] @ dq) < 1e-9, (foot, k)
        if result.status is not m.SolverStatus.SUCCESS:
            assert result.status_message, k
            # The weighted fallback's answer keeps every row but turns the CoM away from its
            # goal: no success, and it says so, but it still moves the robot.
            if not result.weighted_fallback_used:
                dq0 = np.zeros(nv)
                continue
            assert "does not realise the primary task as asked" in result.status_message, k
        else:
            successes += 1
        moved += 1
        c = robot.get_com_position()
        h = (robot.compute_centroidal_momentum_matrix(q) @ dq)[[0, 1, 5]]
        assert np.all(h >= lower_h - tau) and np.all(h <= upper_h + tau), (k, h)
        binding["momentum"] += bool(np.any(np.abs(h) > 0.999 * upper_h))
        capture = c[:2] + (robot.get_com_jacobian() @ dq)[:2] / math.sqrt(9.81 / c[2])
        assert excursion(verts, capture) <= tau + 1e-7, k
        binding["capture"] += excursion(verts, capture) > -1e-3
        zmp = solver.evaluate_velocity_zmp_constraint(q, dq0, dq)
        assert zmp["status"] is m.SolverStatus.SUCCESS and zmp["force_z"] >= fz_min - tau, k
        assert zmp["slacks"].min() >= -tau, k
        binding["zmp"] += zmp["slacks"].min() < 1e-3
        q = robot.integrate(q, dq, solver.dt)
        robot.update_configuration(q)
        assert excursion(verts, robot.get_com_position()[:2]) <= 1e-4, k
        binding["com"] += excursion(verts, robot.get_com_position()[:2]) > -1e-3
        dq0 = dq
    assert moved >= 80 and successes >= 70, (moved, successes)
    assert min(binding.values()) >= 5, binding


def test_velocity_zmp_weighs_the_bodies_behind_the_com():
    # The biped hung from its pelvis: the pelvis is in get_total_mass() but not in the CoM or the
    # momentum, so the rows' vertical force at rest is the weight of the rest, m c' / c' times g.
    from conftest import REPO
    biped = m.RobotModel(str(REPO / "examples" / "robots" / "sora_biped" / "sora_biped.urdf"))
    q, v = biped.neutral_configuration(), np.linspace(0.5, 1.0, biped.nv)
    biped.update_kinematics(q, v)
    mass = np.linalg.norm(biped.compute_centroidal_momentum(q, v)[:3]) / np.linalg.norm(biped.get_com_velocity())
    assert biped.get_total_mass() - mass > 1.0
    solver = m.KinematicsSolver(biped)
    solver.configure_velocity_zmp_constraint(np.array([[-0.2, -0.2], [0.2, -0.2], [0.2, 0.2], [-0.2, 0.2]]), 0.0,
                                             "ground")
    zero = np.zeros(biped.nv)
    evaluation = solver.evaluate_velocity_zmp_constraint(q, zero, zero)
    assert evaluation["force_z"] == pytest.approx(9.81 * mass, rel=1e-12)
