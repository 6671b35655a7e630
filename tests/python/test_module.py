"""Module attributes and the shared enums of _soravel_impl."""
import enum
import importlib
import weakref

import numpy as np
import pytest

import _soravel_impl as m


def test_second_import_is_the_same_module():
    assert importlib.import_module("_soravel_impl") is m
    import _soravel_impl as again
    assert again is m


def test_attributes():
    assert m.__doc__ == "soravel: High-performance inverse kinematics with Pinocchio"
    assert m.__version__ == "0.22.0" and type(m.__version__) is str
    assert m.DEFAULT_REGULARIZATION == 0.1 and type(m.DEFAULT_REGULARIZATION) is float


ENUMS = [
    ("SolverStatus", ["SUCCESS", "INVALID_INPUT", "NUMERICAL_ERROR", "SHAPE_MISMATCH", "EMPTY_PROBLEM",
                      "CONSTRAINT_BOUNDS_MISMATCH", "NON_FINITE_INPUT", "INFEASIBLE", "NO_PROGRESS",
                      "COLLISION_VIOLATED"]),
    ("CollisionTuningMode", ["PRECISE", "BALANCED", "SPEED"]),
    ("TaskLayout", ["SPLIT", "MERGED"]),
    ("SolverRecoveryStage", ["PRIORITIZED", "WEIGHTED_FALLBACK"]),
]


@pytest.mark.parametrize("name,members", ENUMS, ids=[e[0] for e in ENUMS])
def test_shared_enums(name, members):
    cls = getattr(m, name)
    assert issubclass(cls, enum.Enum) and not issubclass(cls, int)
    assert [c.name for c in cls] == members
    assert [c.value for c in cls] == list(range(len(members)))
    assert cls.__module__ == "_soravel_impl" and cls.__qualname__ == name


def test_enum_docs():
    assert m.SolverStatus.__doc__ == "Status codes for soravel baseline"
    assert m.CollisionTuningMode.__doc__ == "High-level collision tuning presets for speed/accuracy tradeoffs"


def test_enum_members_are_not_ints():
    assert m.SolverStatus.COLLISION_VIOLATED.value == 9
    assert m.SolverStatus.SUCCESS != 0
    assert m.SolverStatus(6) is m.SolverStatus.NON_FINITE_INPUT


def test_exported_members():
    assert m.SPLIT is m.TaskLayout.SPLIT
    assert m.MERGED is m.TaskLayout.MERGED
    assert m.PRIORITIZED is m.SolverRecoveryStage.PRIORITIZED
    assert m.WEIGHTED_FALLBACK is m.SolverRecoveryStage.WEIGHTED_FALLBACK
    for absent in ["SUCCESS", "PRECISE", "BALANCED", "INVALID_INPUT"]:
        assert not hasattr(m, absent)


def test_no_class_takes_weak_references():
    classes = [c for c in vars(m).values() if isinstance(c, type) and not issubclass(c, enum.Enum)]
    assert len(classes) > 50
    for cls in classes:
        assert cls.__weakrefoffset__ == 0, cls.__name__
    with pytest.raises(TypeError, match="cannot create weak reference"):
        weakref.ref(m.AccelerationSolveOptions())


@pytest.mark.parametrize("q", [np.zeros(7, dtype=complex), np.array(["0.1"] * 7), np.array([0.1] * 7, dtype=object)],
                         ids=["complex", "numeric strings", "objects"])
def test_non_real_arrays_raise_type_error(arm, q):
    with pytest.raises(TypeError):
        arm.update_configuration(q)
    solver = m.KinematicsSolver(arm)
    with pytest.raises(TypeError):
        solver.solve_velocity(q)
    arm.update_configuration(np.zeros(7, dtype=np.int64))  # integers are real numbers
