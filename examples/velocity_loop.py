"""Drives the bundled 7-DoF arm's tool to a reachable pose with solve_velocity at 100 Hz, the
Python form of the loop in soravel_demo.cpp.

Run from the repository root after `make build`:
    PYTHONPATH=build/python /usr/bin/python3 examples/velocity_loop.py
"""
import pathlib
import time

import numpy as np

import _soravel_impl as soravel

ARM = pathlib.Path(__file__).resolve().parent / "robots" / "sora_arm7" / "sora_arm7.urdf"


def main():
    robot = soravel.RobotModel(str(ARM))
    solver = soravel.KinematicsSolver(robot)
    solver.dt = 0.01
    solver.set_damping(1e-3)
    lower, upper = robot.get_joint_limits()

    # The target is the tool pose of a configuration inside the limits, so it is reachable.
    robot.update_configuration(np.clip([0.4, -0.6, 0.3, 1.2, -0.5, 0.8, 0.2], lower, upper))
    target = robot.get_frame_pose("tool")
    tool = solver.add_frame_task("tool_pose", "tool", soravel.TaskType.FRAME_POSE)
    tool.set_target_pose(target.translation, target.rotation)
    print("reachable target p = (%.3f, %.3f, %.3f):" % tuple(target.translation))

    q = np.array([0.0, 0.5, 0.0, 1.3, 0.0, 0.6, 0.0])  # bent: the neutral arm is straight, a singular pose
    position_error = orientation_error = 0.0
    total = 0.0
    step = 0
    for step in range(1, 1501):
        start = time.perf_counter()
        result = solver.solve_velocity(q)
        total += time.perf_counter() - start
        if result.status != soravel.SolverStatus.SUCCESS:
            print("  solve failed:", result.status.name, result.status_message)
            break
        q = robot.integrate(q, result.joint_velocities, solver.dt)
        robot.update_configuration(q)
        pose = robot.get_frame_pose("tool")
        position_error = np.linalg.norm(pose.translation - target.translation)
        cos_angle = (np.trace(pose.rotation.T @ target.rotation) - 1.0) / 2.0
        orientation_error = float(np.arccos(np.clip(cos_angle, -1.0, 1.0)))
        if step % 100 == 1:
            print("  t %5.2f s  position error %.5f m  orientation error %.5f rad  |dq| %.4f  %s" % (
                (step - 1) * solver.dt, position_error, orientation_error,
                np.linalg.norm(result.joint_velocities), result.status.name))
        if position_error < 1e-4 and orientation_error < 1e-4:
            break
    print("  done: %d steps, position error %.6f m, orientation error %.6f rad, status %s" % (
        step, position_error, orientation_error, result.status.name))
    print("        mean solve from Python %.1f us" % (1e6 * total / step))
    inside = np.all((q >= lower) & (q <= upper))
    print("        joints inside their limits:", "yes" if inside else "no")


if __name__ == "__main__":
    main()
