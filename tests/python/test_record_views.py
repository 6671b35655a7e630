"""Views and copies of record fields: writes through views persist, views keep their owner alive,
reassigning a viewed field of another size never frees memory a view still reads.

Also run under valgrind by CTest: every case must leave no invalid read or write behind.
"""
import gc
import weakref

import numpy as np
import pytest

import _soravel_impl as m
from lifetime import tracked

TORSO_VECTORS = ["pose_axis_mask", "velocity_limits", "acceleration_limits"]


@pytest.mark.parametrize("field", TORSO_VECTORS)
def test_torso_vector_views_write_through_and_keep_the_owner_alive(field):
    o = tracked(m.TorsoPoseConstraintOptions)()
    owner = weakref.ref(o)
    v = getattr(o, field)
    v[0] = 0.25
    assert getattr(o, field)[0] == 0.25
    del o
    gc.collect()
    assert owner() is not None
    v[1] = 2.0
    assert v[1] == 2.0
    del v
    gc.collect()
    assert owner() is None


@pytest.mark.parametrize("field", TORSO_VECTORS)
def test_torso_vectors_reassigned_at_any_length(field):
    o = m.TorsoPoseConstraintOptions()
    old = getattr(o, field)
    original = old.copy()
    # Same length: in place, the old view follows.
    setattr(o, field, np.arange(6))
    np.testing.assert_array_equal(old, np.arange(6.0))
    # Another length: the old view keeps its (detached) storage.
    setattr(o, field, np.array([7.0, 8.0, 9.0]))
    np.testing.assert_array_equal(getattr(o, field), [7.0, 8.0, 9.0])
    np.testing.assert_array_equal(old, np.arange(6.0))
    old[:] = -1.0  # writes land in the retired storage, not in freed memory
    np.testing.assert_array_equal(getattr(o, field), [7.0, 8.0, 9.0])
    newer = getattr(o, field)
    setattr(o, field, original)
    del o
    gc.collect()
    np.testing.assert_array_equal(newer, [7.0, 8.0, 9.0])
    assert old.sum() == -6.0
    empty = m.TorsoPoseConstraintOptions()
    setattr(empty, field, np.zeros(0))
    assert getattr(empty, field).shape == (0,)


def test_repeated_resizes_leave_an_old_view_detached():
    o = m.TorsoPoseConstraintOptions()
    view = o.velocity_limits
    for n in [1, 12, 0, 6, 3]:
        o.velocity_limits = np.full(n, float(n))
        np.testing.assert_array_equal(o.velocity_limits, np.full(n, float(n)))
    np.testing.assert_array_equal(view, np.full(6, 0.5))  # detached at the first resize
    del o
    gc.collect()
    view[:] = 0.0


def test_orientation_mask_view():
    o = m.TorsoPoseConstraintOptions()
    mask = o.orientation_mask
    o.orientation_mask = np.array([0.0, 1.0, 1.0])
    np.testing.assert_array_equal(mask, [0.0, 1.0, 1.0])
    mask[2] = 0.5
    assert o.orientation_mask[2] == 0.5


def test_headroom_policy_is_a_reference_into_the_torso_options():
    o = tracked(m.TorsoPoseConstraintOptions)()
    owner = weakref.ref(o)
    h = o.velocity_box_headroom
    h.enabled = True
    h.fraction = 0.3
    assert o.velocity_box_headroom.enabled is True and o.velocity_box_headroom.fraction == 0.3
    replacement = m.VelocityBoxHeadroomPolicy()
    replacement.activation_margin = 0.2
    o.velocity_box_headroom = replacement
    assert h.activation_margin == 0.2 and h.enabled is False  # copied into the member h refers to
    replacement.activation_margin = 0.7
    assert o.velocity_box_headroom.activation_margin == 0.2
    del o
    gc.collect()
    assert owner() is not None
    del h
    gc.collect()
    assert owner() is None
    with pytest.raises(TypeError):
        m.TorsoPoseConstraintOptions().velocity_box_headroom = None


OPTIONALS = [("target_orientation", np.eye(3), np.eye(4)),
             ("pose_bounds_reference_pose", np.eye(4), np.eye(3)),
             ("pose_lower_bounds", np.arange(6.0), np.ones((6, 1))),
             ("pose_upper_bounds", np.arange(2.0), np.ones((2, 2)))]


@pytest.mark.parametrize("field,value,wrong_shape", OPTIONALS, ids=[o[0] for o in OPTIONALS])
def test_optional_fields_read_none_or_copies(field, value, wrong_shape):
    o = m.TorsoPoseConstraintOptions()
    assert getattr(o, field) is None
    setattr(o, field, value.astype(np.int64))  # converted inside the setter
    copy = getattr(o, field)
    np.testing.assert_array_equal(copy, value)
    assert copy.dtype == np.float64 and (copy.ndim == 1 or copy.flags.f_contiguous)
    copy.flat[0] = 42.0
    np.testing.assert_array_equal(getattr(o, field), value)
    for bad in [value.tolist(), wrong_shape, "x"]:
        with pytest.raises(RuntimeError):
            setattr(o, field, bad)
        np.testing.assert_array_equal(getattr(o, field), value)
    setattr(o, field, None)
    assert getattr(o, field) is None


def test_task_target_pose_views():
    t = tracked(m.TaskTarget)()
    owner = weakref.ref(t)
    pose = t.target_pose
    assert pose.shape == (4, 4) and pose.flags.f_contiguous and pose.flags.writeable
    pose[0, 3] = 1.5
    assert t.target_pose[0, 3] == 1.5
    t.target_pose = np.full((4, 4), 2.0)
    np.testing.assert_array_equal(pose, np.full((4, 4), 2.0))
    with pytest.raises(TypeError):
        t.target_pose = np.eye(3)
    np.testing.assert_array_equal(t.target_pose, np.full((4, 4), 2.0))
    second = t.secondary_target_pose
    second[1, 1] = -1.0
    assert t.secondary_target_pose[1, 1] == -1.0
    del t
    gc.collect()
    assert owner() is not None
    del pose, second
    gc.collect()
    assert owner() is None


def test_current_joint_velocity_view_and_resize():
    o = m.PositionStepOptions()
    assert o.current_joint_velocity.shape == (0,)
    o.current_joint_velocity = np.arange(3)
    v = o.current_joint_velocity
    v[0] = 9.0
    assert o.current_joint_velocity[0] == 9.0
    o.current_joint_velocity = np.array([1.0, 2.0, 3.0])
    np.testing.assert_array_equal(v, [1.0, 2.0, 3.0])
    o.current_joint_velocity = np.ones(7)
    np.testing.assert_array_equal(v, [1.0, 2.0, 3.0])
    v[:] = 0.0
    np.testing.assert_array_equal(o.current_joint_velocity, np.ones(7))
    o.current_joint_velocity = np.zeros(0)
    del o
    gc.collect()
    assert v.sum() == 0.0


@pytest.mark.parametrize("cls", ["PositionIKOptions", "PositionStepOptions"])
def test_torso_constraint_is_a_reference_and_assignment_copies_into_it(cls):
    o = tracked(getattr(m, cls))()
    owner = weakref.ref(o)
    torso = o.torso_constraint
    torso.enabled = True
    torso.velocity_box_headroom.fraction = 0.5
    assert o.torso_constraint.enabled is True and o.torso_constraint.velocity_box_headroom.fraction == 0.5
    mask = torso.pose_axis_mask
    limits = o.torso_constraint.velocity_limits
    source = m.TorsoPoseConstraintOptions()
    source.frame_name = "torso"
    source.pose_axis_mask = np.zeros(6)          # same size: the old view follows
    source.velocity_limits = np.array([1.0, 2.0])  # new size: the old view is detached, still valid
    source.pose_lower_bounds = -np.ones(6)
    o.torso_constraint = source
    assert torso.frame_name == "torso" and torso.enabled is False
    np.testing.assert_array_equal(mask, np.zeros(6))
    np.testing.assert_array_equal(limits, np.full(6, 0.5))
    np.testing.assert_array_equal(o.torso_constraint.velocity_limits, [1.0, 2.0])
    np.testing.assert_array_equal(o.torso_constraint.pose_lower_bounds, -np.ones(6))
    source.frame_name = "other"
    assert o.torso_constraint.frame_name == "torso"
    o.torso_constraint = o.torso_constraint  # self-assignment keeps everything
    np.testing.assert_array_equal(o.torso_constraint.velocity_limits, [1.0, 2.0])
    del o, torso
    gc.collect()
    assert owner() is not None  # the views keep it
    limits[0] = 3.0
    del mask, limits
    gc.collect()
    assert owner() is None


@pytest.mark.parametrize("field", ["nullspace_bias", "nullspace_joint_weights"])
def test_nullspace_optionals(field):
    o = m.PositionIKOptions()
    assert getattr(o, field) is None
    setattr(o, field, np.array([1, 2, 3]))
    copy = getattr(o, field)
    copy[0] = 5.0
    np.testing.assert_array_equal(getattr(o, field), [1.0, 2.0, 3.0])
    for bad in [[1.0, 2.0], np.ones((2, 2))]:
        with pytest.raises(RuntimeError):
            setattr(o, field, bad)
        np.testing.assert_array_equal(getattr(o, field), [1.0, 2.0, 3.0])
    setattr(o, field, None)
    assert getattr(o, field) is None
