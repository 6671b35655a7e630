"""Dual-arm tasks, the coordination functions and records, and the two gradient tasks."""
import math

import numpy as np
import pytest

import _soravel_impl as m
from conftest import DATA

TWO_ARMS = str(DATA / "tasks" / "two_arm_mixed.urdf")


def Rx(a):
    c, s = math.cos(a), math.sin(a)
    return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])


def Ry(a):
    c, s = math.cos(a), math.sin(a)
    return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])


def Rz(a):
    c, s = math.cos(a), math.sin(a)
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


@pytest.fixture
def two_arms():
    model = m.RobotModel(TWO_ARMS)
    model.update_configuration(model.integrate(model.neutral_configuration(), np.linspace(0.1, 0.5, model.nv)))
    return model


def test_rotation_from_rpy():
    np.testing.assert_allclose(m.rotation_from_rpy(0.4, 0.0, 0.0), Rx(0.4), atol=1e-15)
    np.testing.assert_allclose(m.rotation_from_rpy(0.0, 0.0, -1.2), Rz(-1.2), atol=1e-15)
    R = m.rotation_from_rpy(0.3, -0.7, 1.1)
    np.testing.assert_allclose(R, Rz(1.1) @ Ry(-0.7) @ Rx(0.3), atol=1e-14)
    assert not np.allclose(R, Rx(0.3) @ Ry(-0.7) @ Rz(1.1))
    assert R.shape == (3, 3) and R.flags.f_contiguous


def test_coordination_functions_and_config():
    config = m.ECTSConfig()
    assert (config.alpha, config.coordinated) == (0.5, True)
    config.alpha = 2.0
    config.coordinated = False
    assert (config.alpha, config.coordinated) == (2.0, False)
    with pytest.raises(TypeError):
        config.coordinated = 1
    modes = {"orthogonal": (0.5, False), "serial_left": (1.0, True), "serial_right": (0.0, True),
             "parallel": (0.5, True), "blended": (0.5, True)}
    for name, expected in modes.items():
        out = m.map_ects_mode(name)
        assert (out.alpha, out.coordinated) == expected
    with pytest.raises(ValueError):
        m.map_ects_mode("sideways")
    with pytest.raises(TypeError):
        m.map_ects_mode(b"parallel")
    assert m.map_ects_mode_blended(0.25).alpha == 0.25
    T1 = m.SE3(Rz(0.5), np.array([1.0, 0.0, 0.0]))
    T2 = m.SE3(Rx(0.2), np.array([0.0, 2.0, 0.0]))
    np.testing.assert_allclose(m.compute_absolute_frame(T1, T2, 1.0).homogeneous(), T1.homogeneous(), atol=1e-15)
    np.testing.assert_allclose(m.compute_absolute_frame(T1, T2, 0.0).homogeneous(), T2.homogeneous(), atol=1e-15)
    np.testing.assert_allclose(m.compute_relative_frame(T1, T2).homogeneous(), (T1.inverse() * T2).homogeneous(),
                               atol=1e-15)
    with pytest.raises(TypeError):
        m.compute_relative_frame(T1.homogeneous(), T2)
    assert "Supported modes: orthogonal, serial_left, serial_right, parallel, blended" in m.map_ects_mode.__doc__


def test_relative_frame_task(two_arms):
    task = m.RelativeFrameTask("rel", two_arms, "l_tcp", "r_tcp", 1, 2.0)
    assert (task.frame_a, task.frame_b, task.priority, task.weight) == ("l_tcp", "r_tcp", 1, 2.0)
    position = task.current_position
    task.update(two_arms)
    expected = two_arms.get_frame_pose("l_tcp").inverse() * two_arms.get_frame_pose("r_tcp")
    np.testing.assert_allclose(position, expected.translation, atol=1e-14)
    np.testing.assert_allclose(task.current_orientation, expected.rotation, atol=1e-14)
    task.capture_current_as_target()
    np.testing.assert_allclose(task.get_error(), np.zeros(6), atol=1e-12)
    task.set_target_pose(expected.translation + [0.0, 0.0, 0.1], expected.rotation)
    task.set_position_mask(np.array([1.0, 1.0, 0.0]))
    task.set_orientation_mask(np.ones(3))
    np.testing.assert_allclose(task.get_error(), np.zeros(6), atol=1e-12)
    assert task.get_jacobian().shape == (6, two_arms.nv)
    with pytest.raises(ValueError):
        m.RelativeFrameTask("rel", two_arms, "l_tcp", "nope")


def test_absolute_frame_task_and_grasp_divergence(two_arms):
    task = m.AbsoluteFrameTask("abs", two_arms, "l_tcp", "r_tcp")
    assert task.get_alpha() == 0.5 and task.grasp_offsets_calibrated is False
    assert m.AbsoluteFrameTask("abs", two_arms, "l_tcp", "r_tcp", 1.5).get_alpha() == 1.5
    divergence = task.get_grasp_divergence()
    assert (divergence.linear_m, divergence.angular_rad) == (0.0, 0.0)
    with pytest.raises(AttributeError):
        divergence.linear_m = 1.0
    with pytest.raises(RuntimeError, match="call update"):
        task.calibrate_grasp_offsets(np.eye(4), np.eye(4))
    with pytest.raises(RuntimeError):
        task.set_target_from_arm_targets(np.eye(4), np.eye(4))
    task.update(two_arms)
    T_L = two_arms.get_frame_pose("l_tcp").homogeneous()
    T_R = two_arms.get_frame_pose("r_tcp").homogeneous()
    task.calibrate_grasp_offsets(T_L, T_R)
    assert task.grasp_offsets_calibrated is True
    assert (divergence.linear_m, divergence.angular_rad) == (0.0, 0.0)
    moved = T_R.copy()
    moved[0, 3] += 0.1
    task.set_target_from_arm_targets(T_L, moved)
    assert divergence.linear_m == pytest.approx(0.1, abs=1e-12)
    del task
    assert divergence.linear_m == pytest.approx(0.1, abs=1e-12)  # the record keeps its task alive

    other = m.AbsoluteFrameTask("abs", two_arms, "l_tcp", "r_tcp", 0.5)
    other.set_alpha(1.0)
    other.update(two_arms)
    np.testing.assert_allclose(other.current_position, T_L[:3, 3], atol=1e-12)
    np.testing.assert_allclose(other.current_orientation, T_L[:3, :3], atol=1e-12)
    other.set_tcp_offsets(np.eye(4), np.eye(4))
    other.set_object_center_frame(np.eye(4))
    other.set_target_pose(np.zeros(3), np.eye(3))
    other.set_position_mask(np.ones(3))
    other.set_orientation_mask(np.ones(3))
    assert other.get_error().shape == (6,)
    with pytest.raises(TypeError):
        other.set_tcp_offsets(np.eye(3), np.eye(4))


def test_manipulability_task(arm):
    task = m.ManipulabilityTask("manip", arm, "tool")
    assert task.frame_task_type is m.TaskType.FRAME_POSITION and task.frame_name == "tool"
    assert (task.priority, task.weight, task.regularization, task.joint_limit_penalty) == (10, 1.0, 1e-6, 0.0)
    assert (task.joint_limit_epsilon, task.score, task.controlled_joint_indices) == (0.04, 0.0, [])
    for bad in [0.0, -1.0, math.inf]:
        with pytest.raises(ValueError):
            task.set_regularization(bad)
        assert task.regularization == 1e-6
    task.set_joint_limit_penalty(0.5, 0.1)
    assert (task.joint_limit_penalty, task.joint_limit_epsilon) == (0.5, 0.1)
    task.set_joint_limit_penalty(0.5)
    assert task.joint_limit_epsilon == 0.04
    task.set_controlled_joint_indices([1, 1, 3])
    indices = task.controlled_joint_indices
    indices.append(0)
    assert task.controlled_joint_indices == [1, 1, 3]
    with pytest.raises(ValueError):
        task.set_controlled_joint_indices([7])
    arm.update_configuration(np.full(7, 0.4))
    task.update(arm)
    assert task.score != 0.0 and task.get_error().shape == (task.get_dimension(),)
    with pytest.raises(ValueError):
        m.ManipulabilityTask("manip", arm, "tool", m.TaskType.COM)
    with pytest.raises(TypeError):
        m.ManipulabilityTask("manip", arm, "tool", "FRAME_POSE")
    for attribute in ["score", "frame_name", "frame_task_type", "regularization"]:
        with pytest.raises(AttributeError):
            setattr(task, attribute, getattr(task, attribute))


def test_joint_limit_avoidance_task(arm):
    task = m.JointLimitAvoidanceTask("limits", arm)
    assert (task.priority, task.weight, task.activation_margin, task.controlled_joint_indices) == (10, 0.01, 0.05, [])
    with pytest.raises(ValueError):
        task.set_controlled_joint_indices([1, 1])
    with pytest.raises(ValueError):
        m.JointLimitAvoidanceTask("limits", arm, [7])
    for bad in [0.0, -0.1, math.nan]:
        with pytest.raises(ValueError):
            task.set_activation_margin(bad)
    assert task.activation_margin == 0.05
    task.set_activation_margin(0.2)
    task.set_controlled_joint_indices([0, 3])
    assert task.controlled_joint_indices == [0, 3]
    lower, _ = arm.get_joint_limits()
    q = arm.neutral_configuration()
    q[0] = lower[0]
    arm.update_configuration(q)
    task.update(arm)
    assert task.get_error()[0] == pytest.approx(1.0)
    with pytest.raises(TypeError):
        task.set_controlled_joint_indices(3)
