"""Task classes from Python: the enums, the common Task members, frame, CoM, momentum, posture and
joint tasks, ownership of the model, and the refusals of bad input."""
import enum
import gc
import weakref

import numpy as np
import pytest

import _soravel_impl as m
from lifetime import tracked
from conftest import ARM_URDF

TASK_CLASSES = ["Task", "FrameTask", "COMTask", "CentroidalMomentumTask", "PostureTask", "ManipulabilityTask",
                "JointLimitAvoidanceTask", "JointTask", "MultiJointTask", "RelativeFrameTask", "AbsoluteFrameTask"]


def make_tasks(model):
    """One task of every class made by a Python constructor, each with its defaults."""
    return {
        "FrameTask": m.FrameTask("frame", model, "tool"),
        "COMTask": m.COMTask("com", model),
        "CentroidalMomentumTask": m.CentroidalMomentumTask("momentum", model),
        "PostureTask": m.PostureTask("posture", model),
        "ManipulabilityTask": m.ManipulabilityTask("manip", model, "tool"),
        "JointLimitAvoidanceTask": m.JointLimitAvoidanceTask("limits", model),
        "JointTask": m.JointTask("joint", model, "joint2"),
        "MultiJointTask": m.MultiJointTask("multi", model, [1, 2]),
        "RelativeFrameTask": m.RelativeFrameTask("relative", model, "link3", "tool"),
        "AbsoluteFrameTask": m.AbsoluteFrameTask("absolute", model, "link3", "tool"),
    }


def test_enums():
    assert [t.name for t in m.TaskType] == ["FRAME_POSITION", "FRAME_ORIENTATION", "FRAME_POSE", "COM",
                                            "CENTROIDAL_MOMENTUM", "POSTURE", "JOINT"]
    assert m.TaskType(6) is m.TaskType.CENTROIDAL_MOMENTUM
    assert m.TaskType.POSTURE.value == 4 and m.TaskType.POSTURE != 4
    assert issubclass(m.TaskType, enum.Enum) and not issubclass(m.TaskType, int)
    assert [t.name for t in m.TaskSolveMode] == ["SCALE", "MIN_ERROR", "SCALE_ELASTIC"]
    for absent in ["SCALE", "FRAME_POSE", "POSTURE"]:
        assert not hasattr(m, absent)


def test_class_tree_and_no_constructor():
    for name in TASK_CLASSES[1:]:
        assert issubclass(getattr(m, name), m.Task)
    for name in TASK_CLASSES + ["PoseTaskGroup", "GraspDivergenceDiagnostic"]:
        if name != "FrameTask":  # the task a newcomer meets first says what it is
            assert getattr(m, name).__doc__ in (None, "Adapter around split position/orientation or merged pose "
                                                      "frame tasks")
    assert m.FrameTask.__doc__.startswith("Task on a frame's position, orientation or pose")
    with pytest.raises(TypeError) as info:
        m.Task()
    assert str(info.value) == "_soravel_impl.Task: no constructor defined!"
    for name in ["PoseTaskGroup", "GraspDivergenceDiagnostic"]:
        with pytest.raises(TypeError, match=f"_soravel_impl.{name}: no constructor defined!"):
            getattr(m, name)()


def test_every_task_has_the_common_members_and_defaults(arm):
    for name, task in make_tasks(arm).items():
        assert type(task).__name__ == name and isinstance(task, m.Task)
        assert task.active is True and task.solve_mode is m.TaskSolveMode.SCALE
        assert task.allow_min_error_fallback is False
        assert task.last_effective_mode is m.TaskSolveMode.SCALE and task.used_min_error_fallback is False
        assert task.get_excluded_joint_indices() == []
        task.update(arm)
        error, jacobian = task.get_error(), task.get_jacobian()
        assert error.shape == (task.get_dimension(),)
        assert jacobian.shape == (task.get_dimension(), 7) and jacobian.flags.f_contiguous
        assert isinstance(task.get_type(), m.TaskType)


def test_common_properties(arm):
    task = m.FrameTask("frame", arm, "tool", m.TaskType.FRAME_POSITION, 2, 0.5)
    assert (task.name, task.priority, task.weight) == ("frame", 2, 0.5)
    assert task.get_type() is m.TaskType.FRAME_POSITION
    task.priority = 3
    task.weight = 0.0
    task.active = False
    task.solve_mode = m.TaskSolveMode.MIN_ERROR
    task.allow_min_error_fallback = True
    assert (task.priority, task.weight, task.active) == (3, 0.0, False)
    assert task.solve_mode is m.TaskSolveMode.MIN_ERROR and task.allow_min_error_fallback is True
    for attribute, value in [("priority", 1.5), ("priority", 2**31), ("active", 1), ("active", None),
                             ("allow_min_error_fallback", 0), ("solve_mode", "SCALE"), ("weight", "1")]:
        with pytest.raises(TypeError):
            setattr(task, attribute, value)
    for attribute in ["name", "last_effective_mode", "used_min_error_fallback"]:
        with pytest.raises(AttributeError):
            setattr(task, attribute, getattr(task, attribute))
    task.set_excluded_joint_indices((2, 4))
    indices = task.get_excluded_joint_indices()
    assert indices == [2, 4]
    indices.append(5)
    assert task.get_excluded_joint_indices() == [2, 4]
    task.update(arm)
    assert not task.get_jacobian()[:, [2, 4]].any()
    task.clear_excluded_joint_indices()
    assert task.get_excluded_joint_indices() == []


def test_velocity_follows_target_velocity_or_error(arm):
    task = m.FrameTask("frame", arm, "tool", weight=2.0)
    task.set_target_position(np.array([0.3, 0.1, 0.5]))
    task.update(arm)
    v = np.arange(6.0)
    task.set_target_velocity(v)
    out = task.get_velocity()
    np.testing.assert_array_equal(out, v)
    out[0] = 9.0
    np.testing.assert_array_equal(task.get_velocity(), v)
    task.clear_target_velocity()
    np.testing.assert_array_equal(task.get_velocity(), 2.0 * task.get_error())


# ---------------------------------------------------------------------------------------------
# Ownership

def test_task_keeps_a_deleted_model_alive():
    model = tracked(m.RobotModel)(str(ARM_URDF))
    alive = weakref.ref(model)
    task = m.FrameTask("frame", model, "tool")
    del model
    gc.collect()
    assert alive() is not None
    task.update(alive())
    assert task.get_error().shape == (6,)
    del task
    gc.collect()
    assert alive() is None


def test_update_refuses_a_model_of_other_sizes(arm, anymal):
    tasks = make_tasks(arm)
    for task in tasks.values():
        with pytest.raises(ValueError, match=r"was built for a model with nq=7, nv=7; the given model has nq=19"):
            task.update(anymal)
    # Another model of the same sizes is read as it is.
    other = m.RobotModel(str(ARM_URDF))
    other.update_configuration(np.full(7, 0.2))
    task = tasks["JointTask"]
    task.update(other)
    assert task.get_error()[0] == pytest.approx(-0.2)


@pytest.mark.parametrize("bad", [None, "model", 1])
def test_model_argument_must_be_a_model(bad, arm):
    with pytest.raises(TypeError):
        m.FrameTask("frame", bad, "tool")
    with pytest.raises(TypeError):
        m.COMTask("com", arm).update(bad)


# ---------------------------------------------------------------------------------------------
# FrameTask, COMTask, CentroidalMomentumTask

def test_frame_task_refusals(arm):
    with pytest.raises(ValueError) as info:
        m.FrameTask("frame", arm, "nope")
    assert str(info.value) == "Frame 'nope' not found in robot model"
    for frame in ["tool", "nope"]:
        with pytest.raises(ValueError, match="^Invalid task type for FrameTask$"):
            m.FrameTask("frame", arm, frame, m.TaskType.COM)


def test_frame_task_velocities(arm):
    pose = m.FrameTask("pose", arm, "tool")
    pose.set_target_position_velocity(np.array([1.0, 2.0, 3.0]))
    np.testing.assert_array_equal(pose.get_velocity(), [1, 2, 3, 0, 0, 0])
    pose.set_target_angular_velocity(np.array([4.0, 5.0, 6.0]))
    np.testing.assert_array_equal(pose.get_velocity(), [0, 0, 0, 4, 5, 6])
    cases = [(pose, 3, "Pose task requires 6D velocity (linear + angular)"),
             (m.FrameTask("p", arm, "tool", m.TaskType.FRAME_POSITION), 6, "Position task requires 3D velocity"),
             (m.FrameTask("o", arm, "tool", m.TaskType.FRAME_ORIENTATION), 6,
              "Orientation task requires 3D angular velocity")]
    for task, size, message in cases:
        with pytest.raises(ValueError) as info:
            task.set_target_velocity(np.zeros(size))
        assert str(info.value) == message
    with pytest.raises(RuntimeError, match="Cannot set position velocity for orientation-only task"):
        cases[2][0].set_target_position_velocity(np.zeros(3))
    with pytest.raises(RuntimeError, match="Cannot set angular velocity for position-only task"):
        cases[1][0].set_target_angular_velocity(np.zeros(3))


def test_frame_task_targets_and_views(arm):
    task = m.FrameTask("frame", arm, "tool")
    position, orientation = task.current_position, task.current_orientation
    arm.update_configuration(np.full(7, 0.3))
    task.update(arm)
    pose = arm.get_frame_pose("tool")
    np.testing.assert_array_equal(position, pose.translation)
    np.testing.assert_array_equal(orientation, pose.rotation)
    assert orientation.flags.f_contiguous
    with pytest.raises(AttributeError):
        task.current_position = np.zeros(3)
    task.set_target_pose(pose.translation + [0.1, 0, 0], pose.rotation)
    np.testing.assert_allclose(task.get_error(), [0.1, 0, 0, 0, 0, 0], atol=1e-12)
    task.set_position_mask(np.array([0.0, 1.0, 1.0]))
    np.testing.assert_allclose(task.get_error(), np.zeros(6), atol=1e-12)
    task.set_target_position(np.array([1, 2, 3]))  # int64 converts
    task.set_target_orientation(np.eye(3))
    task.set_orientation_mask(np.ones(3))
    with pytest.raises(TypeError):
        task.set_target_position(np.zeros(4))
    with pytest.raises(TypeError):
        task.set_target_position([0.0, 0.0, 0.0])


def test_com_and_momentum_tasks(anymal):
    com = m.COMTask("com", anymal, 1, 2.0)
    view = com.current_position
    com.update(anymal)
    np.testing.assert_allclose(view, anymal.get_com_position(), rtol=0, atol=1e-15)
    np.testing.assert_allclose(com.get_error(), -anymal.get_com_position(), rtol=0, atol=1e-15)
    com.set_target_position(np.array([0.0, 0.0, 1.0]))
    com.set_position_mask(np.array([0.0, 0.0, 1.0]))
    assert com.get_error()[:2].tolist() == [0.0, 0.0]

    task = m.CentroidalMomentumTask("momentum", anymal)
    target, mask = task.target_momentum, task.axis_mask
    np.testing.assert_array_equal(target, np.zeros(6))
    np.testing.assert_array_equal(mask, np.ones(6))
    task.set_target_momentum(np.arange(6.0))
    np.testing.assert_array_equal(target, np.arange(6.0))
    with pytest.raises(ValueError, match="^Target centroidal momentum must be finite$"):
        task.set_target_momentum(np.array([0, 0, np.nan, 0, 0, 0]))
    np.testing.assert_array_equal(task.target_momentum, np.arange(6.0))
    with pytest.raises(ValueError, match="^Centroidal momentum axis mask must be finite$"):
        task.set_axis_mask(np.array([np.inf, 0, 0, 0, 0, 0]))
    task.set_axis_mask(np.array([1.0, 0, 0, 0, 0, 1]))
    np.testing.assert_array_equal(mask, [1, 0, 0, 0, 0, 1])
    anymal.update_kinematics(anymal.neutral_configuration(), np.linspace(-1, 1, 18))
    task.update(anymal)
    assert task.get_dimension() == 2
    h = anymal.get_centroidal_momentum()
    np.testing.assert_allclose(task.get_error(), np.array([0.0, 5.0]) - h[[0, 5]], atol=1e-12)


# ---------------------------------------------------------------------------------------------
# PostureTask, JointTask, MultiJointTask

def test_posture_task(arm):
    everything = m.PostureTask("posture", arm)
    listed = m.PostureTask("posture", arm, [0, 2])
    for task in (everything, listed):
        assert (task.priority, task.weight) == (10, 0.1)
    assert everything.controlled_joint_indices == [] and listed.controlled_joint_indices == [0, 2]
    assert listed.get_dimension() == 2
    q = np.linspace(0.1, 0.7, 7)
    everything.set_target_configuration(q)
    everything.update(arm)
    np.testing.assert_allclose(everything.get_error(), q - arm.get_current_configuration())
    for method, message in [(everything.set_target_configuration, "Target configuration size mismatch"),
                            (everything.set_reference_configuration, "Reference configuration size mismatch")]:
        with pytest.raises(ValueError, match=f"^{message}$"):
            method(np.zeros(3))
    with pytest.raises(ValueError, match="^Target values size must match number of controlled joints$"):
        listed.set_controlled_joint_targets(np.zeros(3))
    with pytest.raises(ValueError, match="^Weights size must match number of controlled joints$"):
        listed.set_controlled_joint_weights(np.zeros(3))
    listed.set_controlled_joint_targets(np.array([0.5, -0.5]))
    listed.set_controlled_joint_weights(np.array([1.0, 2.0]))
    listed.set_joint_mask(np.ones(7))
    listed.set_joint_weights(np.ones(7))
    listed.set_reference_configuration(q)
    listed.set_controlled_joint_indices((1,))
    indices = listed.controlled_joint_indices
    indices.append(3)
    assert listed.controlled_joint_indices == [1]
    with pytest.raises(TypeError):
        listed.set_controlled_joint_indices([1.0])


def test_joint_task_overloads(arm):
    by_name = m.JointTask("j", arm, "joint3", 0.5)
    by_index = m.JointTask("j", arm, 2, 0.5)
    arm.update_configuration(np.full(7, 0.2))
    for task in (by_name, by_index):
        task.update(arm)
        np.testing.assert_allclose(task.get_error(), [0.3])
        assert task.get_jacobian()[0].tolist() == [0, 0, 1, 0, 0, 0, 0]
        assert (task.priority, task.weight) == (0, 1.0)
    by_index.set_target_value(0.0)
    np.testing.assert_allclose(by_index.get_error(), [-0.2])
    with pytest.raises(ValueError, match="^Joint index out of bounds$"):
        m.JointTask("j", arm, 7)
    with pytest.raises(ValueError, match="^Joint 'nope' not found in robot model$"):
        m.JointTask("j", arm, "nope")
    with pytest.raises(TypeError):
        m.JointTask("j", arm, 2.0)


def test_multi_joint_task(arm):
    arm.update_configuration(np.linspace(0.1, 0.7, 7))
    task = m.MultiJointTask("multi", arm, [1, 2])
    targets = task.target_values
    np.testing.assert_array_equal(targets, arm.get_current_configuration()[[1, 2]])
    task.set_target_values(np.array([0.5, 0.6]))
    np.testing.assert_array_equal(targets, [0.5, 0.6])
    task.set_target_value(1, 0.9)
    np.testing.assert_array_equal(targets, [0.5, 0.9])
    for idx in (2, -1):
        with pytest.raises(ValueError, match="^Index out of bounds for controlled joints$"):
            task.set_target_value(idx, 0.0)
    with pytest.raises(ValueError, match="^Target values size must match number of controlled joints$"):
        task.set_target_values(np.zeros(3))
    with pytest.raises(ValueError, match="^Weights size must match number of controlled joints$"):
        task.set_joint_weights(np.zeros(3))
    task.set_joint_weights(np.array([2.0, 1.0]))
    joints = task.joint_indices
    joints.append(4)
    assert task.joint_indices == [1, 2]
    assert m.MultiJointTask("multi", arm, []).get_dimension() == 0
    by_name = m.MultiJointTask("multi", arm, ["joint2", "joint3"], np.array([0.0, 0.0]))
    assert by_name.joint_indices == [1, 2]
    cases = [(lambda: m.MultiJointTask("m", arm, [1, 7]), "Joint index 7 out of bounds"),
             (lambda: m.MultiJointTask("m", arm, [1, 2], np.zeros(3)),
              "Target values size must match number of joint indices"),
             (lambda: m.MultiJointTask("m", arm, ["joint2"], np.zeros(3)),
              "Target values size must match number of joint names"),
             (lambda: m.MultiJointTask("m", arm, ["nope"]), "Joint 'nope' not found in robot model")]
    for make, message in cases:
        with pytest.raises(ValueError) as info:
            make()
        assert str(info.value) == message


@pytest.mark.parametrize("joint", ["universe", "root_joint"])
def test_joint_tasks_refuse_joints_without_one_velocity_index(joint):
    model = m.RobotModel(str(ARM_URDF), True)
    message = f"^Joint '{joint}' does not have a single velocity coordinate$"
    with pytest.raises(ValueError, match=message):
        m.JointTask("j", model, joint)
    with pytest.raises(ValueError, match=message):
        m.MultiJointTask("m", model, ["joint1", joint])


def test_same_task_object_through_a_group(arm):
    import _group_probe
    group = _group_probe.make_group(arm, "tool_group", "tool", 0, 1, False, False)
    assert group.position_task is group.position_task
    assert isinstance(group.position_task, m.FrameTask)


def test_registration_order():
    names = list(vars(m))
    order = ["ReferenceFrame", "SE3", "RobotModel", "TaskType", "TaskSolveMode", "Task", "FrameTask", "PoseTaskGroup",
             "COMTask", "CentroidalMomentumTask", "PostureTask", "ManipulabilityTask", "JointLimitAvoidanceTask",
             "JointTask", "MultiJointTask", "RelativeFrameTask", "AbsoluteFrameTask", "GraspDivergenceDiagnostic",
             "ECTSConfig", "map_ects_mode", "map_ects_mode_blended", "compute_absolute_frame",
             "compute_relative_frame", "rotation_from_rpy"]
    positions = [names.index(n) for n in order]
    assert positions == sorted(positions)
