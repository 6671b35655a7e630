"""What a newcomer's first mistakes are told: each message names the cause and the way out."""
import numpy as np
import pytest

import _soravel_impl as m
from conftest import ARM_URDF, DATA

XACRO = str(DATA / "model" / "mesh_arm.urdf.xacro")
LIFT_HINT = ("; for this robot use solve_with_velocity_collision with a KinematicsSolver on the same model "
             "whose configure_collision_constraint is set")


def arm():
    robot = m.RobotModel(str(ARM_URDF))
    robot.set_acceleration_limits(np.full(robot.nv, 8.0))
    return robot


CASES = [
    ("from_xacro without the xacro command", lambda: m.RobotModel.from_xacro(XACRO), RuntimeError,
     "Failed to process XACRO file: " + XACRO + " (the xacro command is not on the search path: install "
     "xacro, or expand the file to a URDF and load that)"),
    ("a mistyped frame in add_frame_task", lambda: m.KinematicsSolver(arm()).add_frame_task("t", "tool0"),
     ValueError, "Frame 'tool0' not found in robot model (nearest frame names: tool)"),
    ("the same in the acceleration solver", lambda: m.AccelerationSolver(arm()).add_frame_task("t", "Tool"),
     ValueError, "Frame 'Tool' not found in robot model (nearest frame names: tool, tool_link, tool_joint)"),
    ("a mistyped frame in get_frame_pose", lambda: arm().get_frame_pose("link_7"), RuntimeError,
     "Frame not found: link_7 (nearest frame names: link7, link1, link2)"),
    ("a name near nothing keeps the short form", lambda: arm().get_frame_pose("nope"), RuntimeError,
     "Frame not found: nope"),
    ("native collision rows on a revolute arm",
     lambda: m.AccelerationSolver(arm()).configure_collision_constraint(
         m.CollisionConstraintDefinition(), m.CollisionConstraintAccelerationPolicy()),
     ValueError, "native collision certification requires fixed-base all-prismatic scalar joints" + LIFT_HINT),
    ("velocity collision rows on a model whose only mesh is missing",
     lambda: m.KinematicsSolver(m.RobotModel(str(DATA / "model" / "missing_mesh.urdf")))
     .configure_collision_constraint(0.02),
     RuntimeError,
     "Collision geometry is not available for this robot model. Check has_collision_geometry() right after "
     "loading: a URDF without <collision> elements, a collision mesh file that is missing (relative and "
     "package://<package>/ paths resolve under the URDF's own folder) or an unexpanded xacro value leaves the "
     "model without any collision geometry."),
]


@pytest.mark.parametrize("what,call,kind,message", CASES, ids=[c[0] for c in CASES])
def test_first_mistakes_are_told_what_to_do(what, call, kind, message, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))  # an empty folder: no xacro command anywhere
    with pytest.raises(kind) as info:
        call()
    assert str(info.value) == message
