"""RobotModel from Python: constructors, state views, queries against the reference vectors,
caller-owned properties, the rigid-body object properties and the text form."""
import gc
import weakref

import numpy as np
import pytest

import _soravel_impl as m
from lifetime import tracked
from conftest import ARM_URDF, DATA


def close(ours, ref, tol):
    ref = np.asarray(ref, dtype=float)
    assert np.shape(ours) == ref.shape
    assert np.max(np.abs(np.asarray(ours) - ref), initial=0.0) <= tol * max(1.0, np.max(np.abs(ref), initial=0.0))


# ---------------------------------------------------------------------------------------------
# Construction and overloads

def test_fixed_base_arm_starts_at_neutral(arm):
    assert arm.is_floating_base is False
    assert (arm.nq, arm.nv) == (7, 7)
    np.testing.assert_array_equal(arm.get_current_configuration(), arm.neutral_configuration())
    np.testing.assert_array_equal(arm.get_current_velocity(), np.zeros(7))
    assert arm.urdf_path == str(ARM_URDF)


def test_constructor_overloads():
    path = str(ARM_URDF)
    assert m.RobotModel(path, True).is_floating_base
    assert m.RobotModel(path, floating_base=True).nq == 14
    reduced = m.RobotModel(path, ["joint2", "joint4"])
    assert (reduced.nq, reduced.nv, reduced.is_floating_base) == (2, 2, False)
    reduced = m.RobotModel(path, actuated_joint_names=["joint2"], floating_base=True)
    assert (reduced.nq, reduced.nv, reduced.is_floating_base) == (8, 7, True)


@pytest.mark.parametrize("args", [(1,), (None,), (0,), ("yes",), ([1, 2],), (["joint1"], 1)],
                         ids=["int", "none", "zero", "str", "int-list", "names-int"])
def test_constructor_refuses_bad_arguments(args):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        m.RobotModel(str(ARM_URDF), *args)


def test_missing_file():
    with pytest.raises(RuntimeError, match="URDF file not found: /no/such.urdf"):
        m.RobotModel("/no/such.urdf")


def test_from_xacro_hands_over_the_model(tmp_path, monkeypatch):
    # The external xacro command, stood in by a script that copies the file.
    tool = tmp_path / "bin" / "xacro"
    tool.parent.mkdir()
    tool.write_text('#!/bin/sh\ncat "$1"\n')
    tool.chmod(0o755)
    monkeypatch.setenv("PATH", f"{tool.parent}:/usr/bin:/bin")
    model = m.RobotModel.from_xacro(str(DATA / "model" / "mesh_arm.urdf.xacro"))
    assert type(model) is m.RobotModel
    assert model.nq > 0
    assert not __import__("os").path.exists(model.urdf_path)


# ---------------------------------------------------------------------------------------------
# State and its views

def test_state_updates_and_views(arm):
    q_view = arm.get_current_configuration()
    v_view = arm.get_current_velocity()
    q = np.linspace(-0.5, 0.5, 7)
    v = np.arange(7.0)
    arm.update_kinematics(q, v)
    np.testing.assert_array_equal(q_view, q)
    np.testing.assert_array_equal(v_view, v)
    arm.update_kinematics(q * 0.5)
    np.testing.assert_array_equal(v_view, np.zeros(7))
    arm.update_kinematics(q, v)
    arm.update_configuration(q)
    np.testing.assert_array_equal(v_view, np.zeros(7))
    # A write goes into the model's own state.
    q_view[0] = 0.25
    assert arm.get_current_configuration()[0] == 0.25


def test_view_keeps_the_model_alive():
    model = tracked(m.RobotModel)(str(ARM_URDF))
    alive = weakref.ref(model)
    view = model.get_current_configuration()
    del model
    gc.collect()
    assert alive() is not None
    view[1] = 0.1
    np.testing.assert_array_equal(alive().get_current_configuration()[1], 0.1)
    del view
    gc.collect()
    assert alive() is None


def test_state_size_errors(arm):
    with pytest.raises(RuntimeError, match="Configuration vector size mismatch. Expected 7, got 3"):
        arm.update_configuration(np.zeros(3))
    with pytest.raises(TypeError):
        arm.update_configuration([0.0] * 7)


# ---------------------------------------------------------------------------------------------
# Queries against the reference vectors (poses, Jacobians, CoM, dynamics)

REFERENCE_FRAMES = [("J_world", m.ReferenceFrame.WORLD), ("J_local", m.ReferenceFrame.LOCAL),
                    ("J_lwa", m.ReferenceFrame.LOCAL_WORLD_ALIGNED)]


@pytest.mark.parametrize("robot", ["panda", "anymal_b"])
def test_queries_match_reference_vectors(robot, request):
    model_line, samples, urdf = request.getfixturevalue(f"{robot.split('_')[0]}_reference")
    model = m.RobotModel(urdf, model_line["base"] == "free")
    assert (model.nq, model.nv) == (model_line["nq"], model_line["nv"])
    names = model.get_frame_names()
    assert names == [f["name"] for f in model_line["frames"]]
    for sample in samples[:2]:
        q, v, a = (np.array(sample[k]) for k in ("q", "v", "a"))
        model.update_kinematics(q, v)
        for f, name in enumerate(names):
            pose = model.get_frame_pose(name)
            close(pose.homogeneous(), sample["oMf"][f], 1e-9)
            for key, frame in REFERENCE_FRAMES:
                close(model.get_frame_jacobian(name, frame), sample[key][f], 1e-9)
        close(model.get_com_position(), sample["com"], 1e-9)
        close(model.get_com_jacobian(), sample["Jcom"], 1e-9)
        close(model.rnea(q, v, a), sample["rnea"], 1e-8)
        close(model.compute_mass_matrix(q), sample["M"], 1e-8)
        close(model.compute_generalized_gravity(q), sample["g"], 1e-8)
        close(model.get_centroidal_momentum_matrix(), sample["Ag"], 1e-8)
        close(model.get_centroidal_momentum(), sample["hg"], 1e-8)
        close(model.compute_centroidal_momentum_matrix_time_variation(q, v), sample["dAg"], 1e-8)
        close(model.integrate(q, v), sample["integrate_q_v"], 1e-9)
        close(model.difference(q, np.array(sample["q1"])), sample["difference_q_q1"], 1e-9)


def test_result_layout(anymal):
    J = anymal.get_frame_jacobian("base")
    assert J.shape == (6, 18) and J.flags.f_contiguous and J.flags.writeable and J.flags.owndata
    np.testing.assert_array_equal(J, anymal.get_frame_jacobian("base", m.ReferenceFrame.LOCAL_WORLD_ALIGNED))
    assert anymal.get_com_position().shape == (3,)
    assert anymal.compute_mass_matrix(anymal.neutral_configuration()).shape == (18, 18)


def test_defaults_equal_explicit_values(anymal):
    q = anymal.random_configuration()
    v = np.linspace(-1, 1, 18)
    np.testing.assert_array_equal(anymal.compute_centroidal_momentum_matrix(q),
                                  anymal.compute_centroidal_momentum_matrix(q, np.zeros(18)))
    np.testing.assert_array_equal(anymal.integrate(q, v), anymal.integrate(q, v, 1.0))
    np.testing.assert_allclose(anymal.rnea(q, np.zeros(18), np.zeros(18)), anymal.compute_generalized_gravity(q))
    with pytest.raises(TypeError):
        anymal.compute_centroidal_momentum(q)
    with pytest.raises(ValueError):
        anymal.compute_centroidal_momentum(q, np.zeros(3))


def test_joints_limits_and_gravity(arm):
    names = arm.get_joint_names()
    assert names[0] == "joint1" and len(names) == 7
    assert arm.get_joint_id(names[0]) == 1
    assert arm.get_joint_id("universe") == 0 and arm.has_joint("universe")
    assert arm.get_joint_config_index("joint3") == 2 and arm.get_joint_config_size("joint3") == 1
    assert arm.get_joint_velocity_index("joint3") == 2 and arm.get_joint_velocity_size("joint3") == 1
    with pytest.raises(RuntimeError, match="Joint not found: nope"):
        arm.get_joint_config_index("nope")
    assert arm.has_frame("tool") and not arm.has_frame("nope")
    with pytest.raises(RuntimeError, match="Frame not found: nope"):
        arm.get_frame_pose("nope")
    lower, upper = arm.get_joint_limits()
    assert lower.shape == upper.shape == (7,)
    arm.set_joint_limits(lower * 0.5, upper * 0.5)
    np.testing.assert_array_equal(arm.get_joint_limits()[0], lower * 0.5)
    with pytest.raises(ValueError):
        arm.set_joint_limits(upper, lower)
    np.testing.assert_array_equal(arm.get_acceleration_limits(), np.full(7, 100.0))
    arm.set_acceleration_limits(np.full(7, 3.0))
    np.testing.assert_array_equal(arm.get_acceleration_limits(), np.full(7, 3.0))
    assert arm.get_velocity_limits().shape == arm.get_effort_limits().shape == (7,)
    np.testing.assert_array_equal(arm.get_gravity(), [0, 0, -9.81])
    q = arm.neutral_configuration()
    arm.set_gravity(np.zeros(3))
    np.testing.assert_array_equal(arm.compute_generalized_gravity(q), np.zeros(7))
    np.testing.assert_array_equal(arm.compute_coriolis(q, np.zeros(7)), np.zeros(7))
    np.testing.assert_array_equal(arm.normalize(q), q)
    assert arm.get_com_velocity().shape == (3,)
    assert arm.get_centroidal_momentum_matrix_bias().shape == (6,)
    assert arm.get_centroidal_momentum_matrix_time_variation().shape == (6, 7)
    assert arm.compute_centroidal_momentum_matrix_bias(q, np.ones(7)).shape == (6,)


# ---------------------------------------------------------------------------------------------
# Caller-owned properties, rigid-body objects, text

def test_controlled_joint_properties(arm):
    assert arm.controlled_joint_names == [] and arm.controlled_joint_indices == {}
    arm.controlled_joint_names = ("joint1", "joint2")
    names = arm.controlled_joint_names
    names.append("joint3")
    assert arm.controlled_joint_names == ["joint1", "joint2"]
    with pytest.raises(TypeError):
        arm.controlled_joint_names = ["joint1", 2]
    assert arm.controlled_joint_names == ["joint1", "joint2"]
    arm.controlled_joint_indices = {"joint1": 0, "joint2": 1}
    assert arm.controlled_joint_indices == {"joint1": 0, "joint2": 1}
    arm.controlled_joint_indices["joint3"] = 2
    assert len(arm.controlled_joint_indices) == 2
    with pytest.raises(TypeError):
        arm.controlled_joint_indices = {"joint1": "zero"}
    assert arm.controlled_joint_indices == {"joint1": 0, "joint2": 1}


def test_rigid_body_objects_are_not_python_types(arm):
    no_geometry = m.RobotModel(str(DATA / "model" / "missing_mesh.urdf"))
    assert no_geometry.collision_model is None and no_geometry.collision_data is None
    for name in ["_pinocchio_model", "_pinocchio_data", "collision_model", "collision_data"]:
        with pytest.raises(TypeError, match="Unable to convert function return value to a Python type"):
            getattr(arm, name)
    for name in ["_pinocchio_model", "visual_model", "urdf_path", "nq", "nv", "is_floating_base"]:
        with pytest.raises(AttributeError):
            setattr(arm, name, None)


def test_repr(arm, anymal):
    assert repr(arm) == f"RobotModel(nq=7, nv=7, floating_base=False, frames={len(arm.get_frame_names())})"
    assert repr(anymal) == "RobotModel(nq=19, nv=18, floating_base=True, frames=47)"


def test_docstrings():
    assert m.RobotModel.nq.__doc__ == "Number of configuration variables"
    assert m.RobotModel.controlled_joint_indices.__doc__ == "Dictionary mapping joint names to indices"
    assert m.RobotModel.collision_model.__doc__ == "Collision geometry model (may be None)"
    assert "Load robot model from URDF file" in m.RobotModel.__init__.__doc__
    assert "at their neutral configuration. model.nq/nv match the actuated joint\n" in m.RobotModel.__init__.__doc__
    assert "dt: Time step (default 1.0, i.e. v is already scaled)" in m.RobotModel.integrate.__doc__
    assert "Raises:\n    RuntimeError: If joint not found" in m.RobotModel.get_joint_config_size.__doc__
    assert "Default is [0, 0, -9.81]. Affects gravity torque computations." in m.RobotModel.set_gravity.__doc__


def test_uninitialised_instance_is_refused():
    raw = m.RobotModel.__new__(m.RobotModel)
    with pytest.raises(TypeError):
        raw.get_current_configuration()
    with pytest.raises(TypeError):
        raw.nq
    with pytest.raises(TypeError):
        m.FrameTask("t", raw, "tool")
