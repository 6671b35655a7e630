"""Holds the four feet of the free-base quadruped (the reference robot of the tests) in place while
its centre of mass moves 4 cm forward and 2 cm down, to within 1 mm, with solve_velocity at 100 Hz.
Then the feet hull becomes a CoM support polygon and a capture point constraint, and the centre of
mass is pulled toward a point 0.5 m left of the left feet: it stops at the hull instead, and the
smallest slack of that run (of the CoM and of the capture point against the hull) is printed.

Run from the repository root after `make build`:
    PYTHONPATH=build/python /usr/bin/python3 examples/free_base_com.py
"""
import pathlib

import numpy as np

import _soravel_impl as soravel

ROBOT = (pathlib.Path(__file__).resolve().parents[1] / "tests" / "data" / "reference" / "robots" / "anymal_b"
         / "anymal_b.urdf")
FEET = ["LF_FOOT", "RF_FOOT", "LH_FOOT", "RH_FOOT"]
HULL = ["LF_FOOT", "RF_FOOT", "RH_FOOT", "LH_FOOT"]  # around the feet


def hull_slacks(hull, point):
    """Distance of a point inside each edge of a counter-clockwise polygon (negative outside)."""
    edges = np.roll(hull, -1, axis=0) - hull
    normals = np.stack([edges[:, 1], -edges[:, 0]], axis=1) / np.linalg.norm(edges, axis=1)[:, None]
    return np.einsum("ij,ij->i", normals, hull - point)


def main():
    robot = soravel.RobotModel(str(ROBOT), True)
    print(robot)
    solver = soravel.KinematicsSolver(robot)
    solver.set_damping(1e-3)

    # A standing posture: base 0.5 m up, knees bent.
    q = robot.neutral_configuration()
    q[2] = 0.5
    for leg in ("LF", "RF", "LH", "RH"):
        front = 1.0 if leg[1] == "F" else -1.0
        q[robot.get_joint_config_index(leg + "_HFE")] = 0.4 * front
        q[robot.get_joint_config_index(leg + "_KFE")] = -0.8 * front
    robot.update_configuration(q)

    # Feet first (priority 0), then the centre of mass, then the posture.
    feet = {}
    for foot in FEET:
        feet[foot] = robot.get_frame_pose(foot).translation
        solver.add_frame_task(foot, foot, soravel.TaskType.FRAME_POSITION).set_target_position(feet[foot])
    com = solver.add_com_task("com")
    com.priority = 1
    start = robot.get_com_position()
    goal = start + np.array([0.04, 0.0, -0.02])
    com.set_target_position(goal)
    solver.add_posture_task("posture").set_target_configuration(q)
    print("centre of mass from (%.3f, %.3f, %.3f) to (%.3f, %.3f, %.3f)" % (*start, *goal))

    for step in range(1, 1501):
        result = solver.solve_velocity(q)
        if result.status != soravel.SolverStatus.SUCCESS:
            print("  solve failed:", result.status.name, result.status_message)
            break
        q = robot.integrate(q, result.joint_velocities, solver.dt)
        robot.update_configuration(q)
        com_error = np.linalg.norm(robot.get_com_position() - goal)
        foot_drift = max(np.linalg.norm(robot.get_frame_pose(f).translation - p) for f, p in feet.items())
        if step % 100 == 1:
            print("  t %4.2f s  CoM error %.5f m  largest foot drift %.6f m  %s" % (
                (step - 1) * solver.dt, com_error, foot_drift, result.status.name))
        if com_error < 1e-3:
            break
    print("  done: %d steps, CoM error %.6f m, largest foot drift %.6f m" % (step, com_error, foot_drift))

    # The feet hull as hard balance constraints: the CoM and the capture point of the commanded
    # velocity stay inside it while the CoM task asks for a point well outside.
    hull = np.array([feet[f][:2] for f in HULL])
    if np.cross(hull[1] - hull[0], hull[2] - hull[1]) < 0:
        hull = hull[::-1].copy()
    solver.configure_com_constraint(hull)
    solver.configure_capture_point_constraint(hull)
    outside = np.array([goal[0], hull[:, 1].max() + 0.5, goal[2]])
    com.set_target_position(outside)
    print("pulled toward (%.3f, %.3f, %.3f), outside the feet hull" % tuple(outside))
    smallest = np.inf
    for step in range(1, 501):
        result = solver.solve_velocity(q)
        if result.status != soravel.SolverStatus.SUCCESS:
            print("  solve failed:", result.status.name, result.status_message)
            break
        capture = solver.evaluate_capture_point_constraint(q, result.joint_velocities)
        q = robot.integrate(q, result.joint_velocities, solver.dt)
        robot.update_configuration(q)
        com_slack = hull_slacks(hull, robot.get_com_position()[:2]).min()
        smallest = min(smallest, com_slack, capture["slacks"].min())
        if step % 100 == 1:
            print("  t %4.2f s  CoM slack %.5f m  capture point slack %.5f m  %s" % (
                (step - 1) * solver.dt, com_slack, capture["slacks"].min(), result.status.name))
    foot_drift = max(np.linalg.norm(robot.get_frame_pose(f).translation - p) for f, p in feet.items())
    print("  CoM stopped %.4f m short of the target, largest foot drift %.6f m" % (
        np.linalg.norm(robot.get_com_position()[:2] - outside[:2]), foot_drift))
    print("smallest slack of the run: %.2e m" % smallest)


if __name__ == "__main__":
    main()
