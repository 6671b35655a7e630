"""The README's Python blocks run as pasted, each alone, from the repository root; its collision
recipe holds on every robot of the test data and the bundled ones."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import _soravel_impl as m
from conftest import DATA, REPO

README = (REPO / "README.md").read_text()
BLOCKS = re.findall(r"```python\n(.*?)```", README, re.S)


def first_line(block):
    return next(line for line in block.splitlines() if line and not line.startswith(("import", "from")))


def test_the_readme_has_its_python_blocks():
    assert len(BLOCKS) >= 12


@pytest.mark.parametrize("block", BLOCKS, ids=[f"{i + 1}: {first_line(b)[:40]}" for i, b in enumerate(BLOCKS)])
def test_readme_block_runs_alone(block):
    out = subprocess.run([sys.executable, "-c", block], cwd=REPO, capture_output=True, text=True,
                         env=dict(os.environ), timeout=300)
    assert out.returncode == 0, out.stderr


def defined_in(name):
    """What the README block that defines `name` defines (the block runs whole, from the root)."""
    block = next(b for b in BLOCKS if "\ndef %s(" % name in "\n" + b)
    scope = {}
    cwd = os.getcwd()
    os.chdir(REPO)
    try:
        exec(compile(block, "README.md", "exec"), scope)
    finally:
        os.chdir(cwd)
    return scope


ROBOTS = [("pr2", False), ("romeo_laas_small", True), ("ur10", False), ("hyq", True), ("anymal_c", True)]
URDFS = [pytest.param(str(DATA / "robots" / name / (name + ".urdf")), free, id=name) for name, free in ROBOTS] + [
    pytest.param(str(REPO / "examples" / "robots" / name / (name + ".urdf")), free, id=name)
    for name, free in [("sora_arm7", False), ("sora_dual", False), ("sora_biped", True)]]


def middle_of_the_ranges(robot):
    """Each one-coordinate joint with finite limits at the middle of its range, the rest neutral."""
    lower, upper = robot.get_joint_limits()
    q = robot.neutral_configuration()
    for joint in robot.get_joint_names():
        i = robot.get_joint_config_index(joint)
        if robot.get_joint_config_size(joint) == 1 and np.isfinite(lower[i]) and np.isfinite(upper[i]):
            q[i] = (lower[i] + upper[i]) / 2
    return q


@pytest.mark.parametrize("urdf,floating_base", URDFS)
def test_collision_recipe_leaves_a_first_solve_that_succeeds(urdf, floating_base):
    exclusions = defined_in("collision_exclusions")["collision_exclusions"]
    robot = m.RobotModel(urdf, floating_base)
    assert robot.has_collision_geometry()
    q = middle_of_the_ranges(robot)
    excluded = exclusions(robot, urdf, q, 0.02)
    robot.apply_collision_exclusions(excluded)
    solver = m.KinematicsSolver(robot)
    solver.configure_collision_constraint(0.02, max_constraints=8)
    posture = solver.add_posture_task("posture")
    posture.set_target_configuration(robot.integrate(q, np.full(robot.nv, 0.2), 1.0))
    result = solver.solve_velocity(q)
    assert result.status == m.SolverStatus.SUCCESS, result.status_message
    # What is left is apart at the start, and the solve moved.
    robot.update_configuration(q)
    assert robot.compute_min_collision_distance() >= 0.02
    assert np.linalg.norm(result.joint_velocities) > 0.0


def test_package_paths_load_through_the_readme_function(tmp_path):
    # The 6-DoF arm laid out as a ROS package elsewhere, its URDF naming meshes package://.
    package = tmp_path / "share" / "ur_description"
    shutil.copytree(DATA / "robots" / "ur10" / "meshes", package / "meshes")
    text = (DATA / "robots" / "ur10" / "ur10.urdf").read_text()
    text = re.sub(r'filename="meshes/', 'filename="package://ur_description/meshes/', text)
    assert "package://ur_description/meshes/" in text
    urdf = tmp_path / "robot" / "ur10.urdf"
    urdf.parent.mkdir()
    urdf.write_text(text)
    assert not m.RobotModel(str(urdf)).has_collision_geometry()   # the meshes are not beside it
    load_urdf = defined_in("load_urdf")["load_urdf"]
    robot = load_urdf(urdf, {"ur_description": package})
    assert robot.has_collision_geometry() and len(robot.get_collision_geometry_names()) == 8
    assert sorted(p.name for p in urdf.parent.iterdir()) == ["ur10.urdf"]   # the copy is gone
    with pytest.raises(RuntimeError, match="no collision geometry; check its mesh paths"):
        load_urdf(urdf)
