"""Random Python values thrown at every property of the acceleration records and at every argument
of KinematicsSolver's constraint members: only TypeError, ValueError or RuntimeError may come out,
nothing crashes, and a refused assignment or configure leaves what was stored."""
import enum
import random

import numpy as np
import pytest

import _soravel_impl as m
from acceleration_record_table import FIELDS, RECORDS, snapshot
from test_kinematics_solver_constraints import standing

ALLOWED = (TypeError, ValueError, RuntimeError)
# numpy's own notes on lossy casts of the random arrays (complex to real, bool as index).
pytestmark = [pytest.mark.filterwarnings("ignore::numpy.ComplexWarning"),
              pytest.mark.filterwarnings("ignore::DeprecationWarning")]
ENUMS = [m.TaskSolveMode, m.ContactType, m.SolverStatus, m.ComSupportPolygonOutsidePolicy,
         m.CollisionConstraintOutsidePolicy, m.AccelerationCollisionRegime]


class Float(float):
    pass


class Int(int):
    pass


class Str(str):
    pass


class List(list):
    pass


class Array(np.ndarray):
    pass


class Index:
    """An integer-like object that is not an int."""

    def __index__(self):
        return 1


class Broken:
    """Raises from every conversion hook a binding might try."""

    def __index__(self):
        raise OverflowError("index")

    def __float__(self):
        raise ZeroDivisionError("float")

    def __len__(self):
        raise KeyError("len")

    def __iter__(self):
        raise LookupError("iter")


def random_array(rng):
    ndim = rng.choice([0, 1, 1, 2, 2, 3])
    shape = tuple(rng.choice([0, 1, 2, 3, 4, 6]) for _ in range(ndim))
    dtype = rng.choice([np.float64, np.float64, np.float32, np.int32, np.int64, np.bool_, np.complex128, object])
    a = np.asarray(np.random.default_rng(rng.randrange(1 << 30)).standard_normal(shape) * 3).astype(dtype)
    if a.size and rng.random() < 0.2 and dtype not in (np.bool_, object):
        a.flat[rng.randrange(a.size)] = rng.choice([np.nan, np.inf]) if a.dtype.kind in "fc" else 0
    pick = rng.random()
    if pick < 0.15 and a.ndim >= 1:
        a = a[::-1]
    elif pick < 0.3:
        a = np.asfortranarray(a)
    elif pick < 0.4:
        a = a.view(Array)
    elif pick < 0.45 and dtype is not object:
        a = a.copy()
        a.setflags(write=False)
    return a


def random_scalar(rng):
    return rng.choice([
        None, True, False, 0, 1, -1, 2, 5, 2 ** 31, -2 ** 31 - 1, 2 ** 63, 10 ** 400, Int(1), Index(),
        0.0, -1.0, 0.05, float("nan"), float("inf"), -float("inf"), 1e308, Float(0.5), np.float64(1.0),
        np.float32(2.0), np.int64(1), np.bool_(True), 1j, "", "world", "LF_FOOT", "\ud800", Str("world"),
        b"world", bytearray(b"x"), object(), Broken(), {}, set(),
    ])


def random_value(rng, records):
    """Any kind of value: scalars, arrays, sequences (of anything), enum members, records."""
    kind = rng.random()
    if kind < 0.3:
        return random_scalar(rng)
    if kind < 0.55:
        return random_array(rng)
    if kind < 0.65:
        return rng.choice(list(rng.choice(ENUMS)))
    if kind < 0.8:
        cls = rng.choice(records)
        return cls.__new__(cls) if rng.random() < 0.1 else cls()
    n = rng.choice([0, 1, 2, 3, 6])
    items = [random_value(rng, records) if rng.random() < 0.3 else rng.choice([True, 1.0, "LF_FOOT"])
             for _ in range(n)]
    return rng.choice([list, tuple, List])(items)


def test_ten_thousand_record_assignments():
    rng = random.Random(20261216)
    classes = [cls for cls, _, _ in RECORDS]
    objects = {cls: cls() for cls in classes}
    outcomes = {"refused": 0, "stored": 0}
    for _ in range(10000):
        cls = rng.choice(classes)
        field = rng.choice(FIELDS[cls])[0]
        record = objects[cls]
        value = random_value(rng, classes)
        before = snapshot(record)
        try:
            setattr(record, field, value)
        except ALLOWED:
            outcomes["refused"] += 1
            assert snapshot(record) == before, (cls.__name__, field, value)
        else:
            outcomes["stored"] += 1
            snapshot(getattr(record, field))  # reads back as a value of its kind
            rest = [f for f, _, _ in FIELDS[cls] if f != field]
            assert [snapshot(getattr(record, f)) for f in rest] == \
                [before[1][[f for f, _, _ in FIELDS[cls]].index(f)] for f in rest]
    assert outcomes["refused"] > 5000 and outcomes["stored"] > 500


SQUARE = np.array([[0.3, 0.2], [-0.3, 0.2], [-0.3, -0.2], [0.3, -0.2]])


def valid_arguments(robot):
    """A valid argument list of every constraint member (the fuzz replaces some of them)."""
    q = standing(robot)
    nq, nv = robot.nq, robot.nv
    pose = np.eye(4)
    return {
        "configure_centroidal_momentum_bounds": [-np.ones(6), np.ones(6), np.ones(6)],
        "clear_centroidal_momentum_bounds": [],
        "get_centroidal_momentum_bounds": [],
        "configure_capture_point_constraint": [SQUARE, 0.0, "world", -1.0, -1.0, -9.81],
        "clear_capture_point_constraint": [],
        "configure_velocity_zmp_constraint": [SQUARE, 0.0, "world", 1.0, -9.81],
        "clear_velocity_zmp_constraint": [],
        "evaluate_capture_point_constraint": [q, np.zeros(nv)],
        "evaluate_velocity_zmp_constraint": [q, np.zeros(nv), np.zeros(nv)],
        "configure_com_constraint": [SQUARE, 0.0, "world", 0.4, 0.1, True, 0.0],
        "get_com_proximity_threshold": [],
        "clear_com_constraint": [],
        "configure_relative_pose_constraint": ["LF_FOOT", "RF_FOOT", -np.ones(6), np.ones(6), np.ones(6)],
        "clear_relative_pose_constraint": [],
        "set_linear_velocity_constraints": [np.eye(2, nv), -np.ones(2), np.ones(2)],
        "append_linear_velocity_constraints": [np.eye(1, nv), -np.ones(1), np.ones(1)],
        "clear_linear_velocity_constraints": [],
        "get_linear_velocity_constraint_rows": [],
        "add_contact_frame": ["LF_FOOT", m.ContactType.POINT_CONTACT],
        "configure_contact_frames": [["LF_FOOT", "RF_FOOT"], m.ContactType.RIGID_CONTACT],
        "clear_contact_frames": [],
        "has_contact_frames": [],
        "add_tight_frame_pose_constraint": ["base", pose, 1e-5, 1e-4, np.ones(6)],
        "clear_tight_frame_pose_constraints": [],
        "add_tight_point_constraint": ["base", np.zeros(3), 1e-5, np.ones(3)],
        "clear_tight_point_constraints": [],
        "calculate_velocity_box_constraint": [0.1, 0.1, 2.0, 10.0, 0.01, -1.0, 0.01],
    }, q, nq


def observed(solver, q, nv):
    """What a caller can read of the constraint families."""
    bounds = solver.get_centroidal_momentum_bounds()
    cp = solver.evaluate_capture_point_constraint(q, np.zeros(nv))
    zmp = solver.evaluate_velocity_zmp_constraint(q, np.zeros(nv), np.zeros(nv))
    return (tuple(snapshot(b) for b in bounds), snapshot(solver.get_com_proximity_threshold()),
            solver.get_linear_velocity_constraint_rows(), solver.has_contact_frames(),
            tuple((k, snapshot(v) if not isinstance(v, enum.Enum) else v) for k, v in cp.items()),
            tuple((k, snapshot(v) if not isinstance(v, enum.Enum) else v) for k, v in zmp.items()))


def test_constraint_members_take_random_arguments(anymal):
    rng = random.Random(43)
    solver = m.KinematicsSolver(anymal)
    members, q, nq = valid_arguments(anymal)
    nv = anymal.nv
    names = sorted(members)
    classes = [cls for cls, _, _ in RECORDS]
    evaluators = {"evaluate_capture_point_constraint", "evaluate_velocity_zmp_constraint"}
    counts = {"ok": 0, "refused": 0}
    for _ in range(4000):
        name = rng.choice(names)
        args = list(members[name])
        for i in range(len(args)):
            if rng.random() < 0.5:
                args[i] = random_value(rng, classes)
        if args and rng.random() < 0.1:
            args = args[:rng.randrange(len(args))]
        before = observed(solver, q, nv)
        try:
            out = getattr(solver, name)(*args)
        except ALLOWED as error:
            counts["refused"] += 1
            if name in evaluators:
                assert type(error) is TypeError, (name, args, error)
            if name != "configure_contact_frames":  # refuses after emptying the list, by design
                assert observed(solver, q, nv) == before, (name, args, error)
        else:
            counts["ok"] += 1
            if name in evaluators:
                assert list(out) == ["status", "message", "point", "slacks", "force_z"]
    assert counts["ok"] > 500 and counts["refused"] > 1000
