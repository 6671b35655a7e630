"""PoseTaskGroup from Python: the three modes, the stored target and its read-only view."""
import numpy as np
import pytest

import _group_probe as probe
import _soravel_impl as m


def group(model, merged=False, auto=False, offset=1):
    return probe.make_group(model, "g", "tool", 2, offset, merged, auto)


def test_merged_group(arm):
    g = group(arm, merged=True, offset=5)
    assert (g.name, g.tcp_frame, g.base_priority, g.rotation_priority_offset) == ("g", "tool", 2, 0)
    assert g.merged_pose is True and g.auto_switch is False
    assert g.current_layout is m.TaskLayout.MERGED
    pose = g.position_task
    assert isinstance(pose, m.FrameTask) and pose.get_type() is m.TaskType.FRAME_POSE and pose.name == "g"
    assert g.orientation_task is None and g.merged_task is None
    g.set_active(False)
    assert pose.active is False
    g.set_solve_mode(m.TaskSolveMode.MIN_ERROR)
    g.set_allow_min_error_fallback(True)
    assert pose.solve_mode is m.TaskSolveMode.MIN_ERROR and pose.allow_min_error_fallback is True
    for attribute in ["name", "merged_pose", "last_target", "target_set", "position_task"]:
        with pytest.raises(AttributeError):
            setattr(g, attribute, None)


def test_split_group_targets(arm):
    g = group(arm)
    assert g.current_layout is m.TaskLayout.SPLIT
    assert [g.position_task.name, g.orientation_task.name] == ["g__position", "g__orientation"]
    assert g.orientation_task.priority == 3
    with pytest.raises(RuntimeError) as info:
        g.task_targets()
    assert str(info.value) == "PoseTaskGroup 'g': set_target() must be called before task_targets()"
    np.testing.assert_array_equal(g.last_target, np.eye(4))
    assert (g.last_position_gain, g.last_rotation_gain, g.target_set) == (1.0, 1.0, False)
    view = g.last_target
    T = np.eye(4)
    T[:3, 3] = [0.1, 0.2, 0.3]
    g.set_target(T, 2.0, 0.5)
    np.testing.assert_array_equal(view, T)
    assert (g.last_position_gain, g.last_rotation_gain, g.target_set) == (2.0, 0.5, True)
    targets = g.task_targets()
    assert all(type(t) is m.TaskTarget for t in targets)
    assert [(t.task_name, t.position_gain, t.orientation_gain) for t in targets] == [
        ("g__position", 2.0, 0.0), ("g__orientation", 0.0, 0.5)]
    for t in targets:
        np.testing.assert_array_equal(t.target_pose, T)
        np.testing.assert_array_equal(t.secondary_target_pose, np.eye(4))
        assert t.has_secondary_target_pose is False
        assert (t.priority_position_tolerance, t.priority_orientation_tolerance) == (-1.0, -1.0)
    # Each record is its own object, independent of the group.
    targets[0].position_gain = 9.0
    assert g.task_targets()[0].position_gain == 2.0
    with pytest.raises(TypeError):
        g.set_target(np.eye(3), 1.0, 1.0)
    with pytest.raises(TypeError):
        g.set_active(1)


def test_last_target_view_is_read_only(arm):
    g = group(arm)
    view = g.last_target
    assert not view.flags.writeable
    with pytest.raises(ValueError):
        view[0, 3] = 1.0
    assert g.target_set is False
    np.testing.assert_array_equal(g.last_target, np.eye(4))


def test_automatic_group(arm):
    g = group(arm, auto=True)
    pose, position, orientation = g.merged_task, g.position_task, g.orientation_task
    assert g.current_layout is m.TaskLayout.MERGED
    assert (pose.active, position.active, orientation.active) == (True, False, False)
    probe.switch_layout(g, m.TaskLayout.SPLIT.value)
    assert g.current_layout is m.TaskLayout.SPLIT
    g.set_active(True)
    assert (pose.active, position.active, orientation.active) == (False, True, True)
    g.set_active(False)
    assert (pose.active, position.active, orientation.active) == (False, False, False)
    g.set_solve_mode(m.TaskSolveMode.SCALE_ELASTIC)
    assert all(t.solve_mode is m.TaskSolveMode.SCALE_ELASTIC for t in (pose, position, orientation))
    g.set_target(np.eye(4), 3.0, 4.0)
    assert [(t.task_name, t.position_gain, t.orientation_gain) for t in g.task_targets()] == [
        ("g", 3.0, 4.0), ("g__position", 3.0, 0.0), ("g__orientation", 0.0, 4.0)]


def test_group_tasks_are_the_same_objects(arm):
    g = group(arm)
    task = g.position_task
    assert g.position_task is task and g.orientation_task is g.orientation_task
    task.priority = 7
    assert g.position_task.priority == 7
