"""Self-collision avoidance on the bundled 7-DoF arm: the pairs on one moving body, on two bodies
a joint joins and those closer than the minimum distance at the start are excluded with an
SRDF-style list read from the URDF's joints (the README's recipe), then the tool is driven toward a
point beside the arm's own base with the collision constraint on.

Run from the repository root after `make build`:
    PYTHONPATH=build/python /usr/bin/python3 examples/collision_avoidance.py
"""
import pathlib
import xml.etree.ElementTree as ET

import numpy as np

import _soravel_impl as soravel

ARM = pathlib.Path(__file__).resolve().parent / "robots" / "sora_arm7" / "sora_arm7.urdf"
MIN_DISTANCE = 0.03


def body_pairs(robot, urdf_path):
    """(geometry, geometry) pairs on one moving body or on two bodies that a joint joins, as an SRDF
    lists them "Adjacent". Links joined by fixed joints are one body; only the URDF's top-level
    joints count (a <transmission> holds <joint> elements of its own).

    Collision geometry objects are named after their link: <link>_0, <link>_1, ...
    """
    joints = ET.parse(urdf_path).getroot().findall("joint")
    body = {}

    def body_of(link):
        while link in body:
            link = body[link]
        return link

    for joint in joints:
        if joint.get("type") == "fixed":
            child, parent = body_of(joint.find("child").get("link")), body_of(joint.find("parent").get("link"))
            if child != parent:
                body[child] = parent
    joined = {frozenset((body_of(j.find("parent").get("link")), body_of(j.find("child").get("link"))))
              for j in joints}

    def link_of(geometry):
        return body_of(geometry.rsplit("_", 1)[0])

    return [(a, b) for a, b in robot.get_collision_pair_names()
            if link_of(a) == link_of(b) or frozenset((link_of(a), link_of(b))) in joined]


def main():
    robot = soravel.RobotModel(str(ARM))
    solver = soravel.KinematicsSolver(robot)
    solver.set_damping(1e-3)
    q = robot.neutral_configuration()
    q[1], q[3] = 0.6, 1.2

    # A link name where a geometry name is meant is refused, not taken as "no pair".
    try:
        solver.add_collision_constraint([("link2", "link6")], MIN_DISTANCE)
    except ValueError as error:
        print("refused:", str(error).split(",")[0])

    pairs = len(robot.get_collision_pair_names())
    excluded = body_pairs(robot, ARM)
    robot.apply_collision_exclusions(excluded)
    # Whatever still lies within the minimum distance at the start is left out too.
    robot.update_kinematics(q)
    near = [p for p, d in zip(robot.get_collision_pair_names(), robot.compute_collision_distances())
            if d < MIN_DISTANCE]
    robot.apply_collision_exclusions(near)
    print("collision pairs: %d, %d adjacent and %d near at the start excluded, %d kept"
          % (pairs, len(excluded), len(near), len(robot.get_collision_pair_names())))

    solver.configure_collision_constraint(MIN_DISTANCE, max_constraints=8)
    point = solver.add_frame_task("tool_point", "tool", soravel.TaskType.FRAME_POSITION)
    beside_base = np.array([0.12, 0.0, 0.08])
    point.set_target_position(beside_base)
    smallest = np.inf
    statuses = set()
    for step in range(400):
        result = solver.solve_velocity(q)
        statuses.add(result.status.name)
        if step == 0:
            print("first solve:", result.status.name, result.status_message)
        q = robot.integrate(q, result.joint_velocities, solver.dt)
        robot.update_kinematics(q)
        smallest = min(smallest, robot.compute_min_collision_distance())
    error = np.linalg.norm(robot.get_frame_pose("tool").translation - beside_base)
    print("after 4 s: tool %.3f m from the point, statuses %s" % (error, ", ".join(sorted(statuses))))
    print("smallest pair distance %.4f m, minimum distance %.2f m: %s"
          % (smallest, MIN_DISTANCE, "kept" if smallest >= MIN_DISTANCE - 1e-4 else "CROSSED"))


if __name__ == "__main__":
    main()
