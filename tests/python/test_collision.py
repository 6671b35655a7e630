"""RobotModel collision queries and the collision geometry listing."""
import math

import numpy as np
import pytest

import _soravel_impl as m
from conftest import DATA

KEYS = ["name", "parent_frame", "parent_joint", "placement_translation", "placement_rotation", "geometry_type",
        "params"]
KINDS = {"GEOM_BOX": "box", "GEOM_CYLINDER": "cylinder", "GEOM_SPHERE": "sphere", "BV_OBBRSS": "convex"}


@pytest.mark.parametrize("robot", ["panda", "anymal"])
def test_geometry_listing_matches_reference(robot, request):
    model_line, _, urdf = request.getfixturevalue(f"{robot}_reference")
    model = m.RobotModel(urdf, model_line["base"] == "free")
    geometries = model.get_collision_geometries()
    assert len(geometries) == len(model_line["geometries"])
    frames = [f["name"] for f in model_line["frames"]]
    for ours, ref in zip(geometries, model_line["geometries"]):
        assert list(ours) == KEYS
        assert ours["name"] == ref["name"]
        assert ours["parent_joint"] == ref["parentJoint"]
        assert ours["parent_frame"] == frames[ref["parentFrame"]]
        placement = np.array(ref["placement"])
        assert ours["placement_translation"].shape == (3,)
        np.testing.assert_allclose(ours["placement_translation"], placement[:3, 3], atol=1e-12)
        np.testing.assert_allclose(ours["placement_rotation"], placement[:3, :3], atol=1e-12)
        assert ours["geometry_type"] == KINDS[ref["node_type"]]
        params = ours["params"]
        if ours["geometry_type"] == "box":
            assert list(params) == ["half_extents"] and params["half_extents"].shape == (3,)
        elif ours["geometry_type"] == "cylinder":
            assert list(params) == ["radius", "half_length"]
        elif ours["geometry_type"] == "sphere":
            assert list(params) == ["radius"] and params["radius"] > 0
        else:
            assert params == {}
    assert model.get_collision_geometry_names() == [g["name"] for g in geometries]


def test_arm_shape_parameters(arm):
    by_name = {g["name"]: g for g in arm.get_collision_geometries()}
    tool_box = by_name["tool_link_0"]
    assert tool_box["geometry_type"] == "box"
    np.testing.assert_allclose(tool_box["params"]["half_extents"], [0.04, 0.02, 0.03])
    assert by_name["tool_link_1"]["params"] == {"radius": pytest.approx(0.02)}
    cylinder = by_name["link1_0"]["params"]
    assert (cylinder["radius"], cylinder["half_length"]) == (pytest.approx(0.07), pytest.approx(0.1))


def test_distances_pairs_and_exclusions():
    model = m.RobotModel(str(DATA / "model" / "spheres.urdf"))
    assert model.has_collision_geometry()
    pairs = model.get_collision_pair_names()
    assert all(type(p) is tuple and len(p) == 2 for p in pairs)
    distances = model.compute_collision_distances()
    assert len(distances) == len(pairs)
    assert model.compute_min_collision_distance() == pytest.approx(min(distances))
    assert model.check_collision() == model.check_collision(0.0) is False
    minimum = model.compute_min_collision_distance()
    assert model.check_collision(minimum) is True
    assert model.check_collision(minimum - 1e-9) is False
    with pytest.raises(TypeError):
        model.apply_collision_exclusions([("base_0",)])
    with pytest.raises(TypeError):
        model.apply_collision_exclusions([("base_0", 1)])
    assert model.get_collision_pair_names() == pairs
    model.apply_collision_exclusions([pairs[0], list(reversed(pairs[1]))])
    assert model.get_collision_pair_names() == pairs[2:]
    assert len(model.compute_collision_distances()) == len(pairs) - 2


@pytest.mark.parametrize("urdf", ["missing_mesh.urdf", "no_geometry.urdf"])
def test_model_without_collision_geometry(urdf):
    model = m.RobotModel(str(DATA / "model" / urdf))
    # Geometry that failed to build is absent; a file without collision elements has none either.
    assert model.has_collision_geometry() is False
    assert model.get_collision_geometries() == []
    assert model.get_collision_geometry_names() == [] and model.get_collision_pair_names() == []
    assert model.compute_collision_distances() == []
    assert model.compute_min_collision_distance() == math.inf
    assert model.check_collision(1e9) is False
    assert "Returns True if any pair has distance <= min_distance." in m.RobotModel.check_collision.__doc__
