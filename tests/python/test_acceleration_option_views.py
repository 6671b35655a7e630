"""Items read from the record lists of AccelerationSolveOptions refer to the stored records; a
reassignment of the list never frees a record an item still refers to, and writes through old
items never reach the new list.

Also run under valgrind by CTest: every case must leave no invalid read or write behind.
"""
import gc

import numpy as np
import pytest

import _soravel_impl as m

LISTS = [(name, getattr(m, cls)) for name, cls in [
    ("affine_constraints", "AffineAccelerationConstraint"),
    ("frozen_next_velocity_constraints", "FrozenNextVelocityConstraint"),
    ("task_acceleration_bounds", "TaskAccelerationBounds"),
    ("centroidal_momentum_rate_objectives", "CentroidalMomentumRateObjective"),
    ("centroidal_momentum_rate_bounds", "CentroidalMomentumRateBounds"),
    ("contact_acceleration_constraints", "ContactAccelerationConstraint"),
    ("tight_point_constraints", "TightPointAccelerationConstraint"),
    ("tight_frame_pose_constraints", "TightFramePoseAccelerationConstraint"),
    ("relative_pose_constraints", "RelativePoseAccelerationConstraint"),
    ("torso_pose_bound_constraints", "TorsoPoseBoundAccelerationConstraint"),
    ("com_support_polygon_constraints", "ComSupportPolygonAccelerationConstraint"),
    ("capture_point_constraints", "CapturePointAccelerationConstraint"),
    ("zmp_constraints", "ZmpAccelerationConstraint"),
]]


def named(cls, name):
    r = cls()
    r.source_id = name
    return r


@pytest.mark.parametrize("field,cls", LISTS, ids=[f for f, _ in LISTS])
def test_items_outlive_a_reassignment_without_touching_the_new_list(field, cls):
    o = m.AccelerationSolveOptions()
    setattr(o, field, [named(cls, "a0"), named(cls, "a1")])
    items = getattr(o, field)
    setattr(o, field, [])
    items[0].source_id = "x"  # writes into the detached old record
    items[1].source_id = "y" * 100  # a heap write into the old record's string
    assert getattr(o, field) == []
    assert [i.source_id for i in items] == ["x", "y" * 100]
    setattr(o, field, [named(cls, "b0")])
    older = getattr(o, field)
    setattr(o, field, [named(cls, "c")] * 3)
    del items
    gc.collect()
    assert older[0].source_id == "b0"
    assert [i.source_id for i in getattr(o, field)] == ["c"] * 3
    del o
    gc.collect()
    older[0].source_id = "z" * 64  # the item alone keeps the options alive
    assert older[0].source_id == "z" * 64


def test_array_fields_of_an_old_item_stay_readable():
    o = m.AccelerationSolveOptions()
    c = m.AffineAccelerationConstraint()
    c.coefficient_matrix = np.ones((2, 3))
    o.affine_constraints = [c]
    item = o.affine_constraints[0]
    o.affine_constraints = [m.AffineAccelerationConstraint()] * 5
    item.coefficient_matrix = np.full((4, 3), 2.0)
    assert item.coefficient_matrix.sum() == 24.0
    assert all(r.coefficient_matrix.shape == (0, 0) for r in o.affine_constraints)


def test_result_items_outlive_the_result(arm):
    arm.set_acceleration_limits(np.full(arm.nv, 5.0))
    s = m.AccelerationSolver(arm)
    s.add_posture_task("posture")
    r = s.solve(np.zeros(arm.nq), np.zeros(arm.nv), 0.01)
    items = r.task_diagnostics
    assert len(items) == 1
    del r
    gc.collect()
    assert items[0].task_name == "posture" and items[0].residual.shape == (arm.nv,)
