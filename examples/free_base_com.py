"""Holds the four feet of the free-base quadruped (the reference robot of the tests) in place while
its centre of mass moves 4 cm forward and 2 cm down, to within 1 mm, with solve_velocity at 100 Hz.

Run from the repository root after `make build`:
    PYTHONPATH=build/python /usr/bin/python3 examples/free_base_com.py
"""
import pathlib

import numpy as np

import _soravel_impl as soravel

ROBOT = (pathlib.Path(__file__).resolve().parents[1] / "tests" / "data" / "reference" / "robots" / "anymal_b"
         / "anymal_b.urdf")
FEET = ["LF_FOOT", "RF_FOOT", "LH_FOOT", "RH_FOOT"]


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


if __name__ == "__main__":
    main()
