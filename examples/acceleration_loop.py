"""Drives the bundled 7-DoF arm's tool to a reachable pose with AccelerationSolver.solve at 100 Hz:
a pose task with proportional and derivative gains, a posture that takes the freedom left, the
arm's acceleration limits set and its effort limits on. Each cycle advances q and dq from the
result's q_solution and joint_velocities_next.

Run from the repository root after `make build`:
    PYTHONPATH=build/python /usr/bin/python3 examples/acceleration_loop.py
"""
import pathlib
import time

import numpy as np

import _soravel_impl as soravel

ARM = pathlib.Path(__file__).resolve().parent / "robots" / "sora_arm7" / "sora_arm7.urdf"
DT = 0.01
ACCELERATION_LIMIT = 8.0  # rad/s^2 on every joint


def pose_errors(robot, target):
    pose = robot.get_frame_pose("tool")
    cos_angle = (np.trace(pose.rotation.T @ target.rotation) - 1.0) / 2.0
    return np.linalg.norm(pose.translation - target.translation), float(np.arccos(np.clip(cos_angle, -1.0, 1.0)))


def main():
    robot = soravel.RobotModel(str(ARM))
    robot.set_acceleration_limits(np.full(robot.nv, ACCELERATION_LIMIT))
    lower, upper = robot.get_joint_limits()
    v_max = robot.get_velocity_limits()

    # The target is the tool pose of a configuration inside the limits, so it is reachable.
    robot.update_configuration(np.clip([0.4, -0.6, 0.3, 1.2, -0.5, 0.8, 0.2], lower, upper))
    target = robot.get_frame_pose("tool")
    print("reachable target p = (%.3f, %.3f, %.3f):" % tuple(target.translation))

    solver = soravel.AccelerationSolver(robot)
    tool = solver.add_frame_task("tool", "tool", soravel.TaskType.FRAME_POSE)
    tool.set_target_pose(target.translation, target.rotation)
    # Far from the target the gains ask for more than the limits allow: the tool then takes the
    # least-error acceleration within them instead of failing the step.
    tool.solve_mode = soravel.TaskSolveMode.MIN_ERROR
    reference = soravel.AccelerationTaskReference()
    reference.proportional_gain = 25.0  # critically damped at 5 rad/s
    reference.derivative_gain = 10.0
    solver.set_task_reference("tool", reference)
    q = np.array([0.0, 0.5, 0.0, 1.3, 0.0, 0.6, 0.0])
    dq = np.zeros(robot.nv)
    posture = solver.add_posture_task("posture")
    posture.set_target_configuration(q)

    options = soravel.AccelerationSolveOptions()
    options.effort_constraints = soravel.EffortConstraintOptions()  # the model's effort limits
    options.collect_task_diagnostics = False

    inside = True
    total = 0.0
    step = 0
    result = None
    position_error = orientation_error = 0.0
    for step in range(1, 501):
        start = time.perf_counter()
        result = solver.solve(q, dq, DT, options)
        total += time.perf_counter() - start
        if result.status != soravel.SolverStatus.SUCCESS:
            print("  solve failed:", result.status.name, result.status_message)
            break
        q, dq = result.q_solution, result.joint_velocities_next
        inside = inside and bool(np.all((q >= lower) & (q <= upper)) and np.all(np.abs(dq) <= v_max))
        robot.update_configuration(q)
        position_error, orientation_error = pose_errors(robot, target)
        if step % 25 == 0:
            print("  t %5.2f s  position error %.6f m  orientation error %.6f rad  |dq| %.4f" % (
                step * DT, position_error, orientation_error, np.linalg.norm(dq)))
        if position_error < 1e-6 and orientation_error < 1e-6:
            break
    print("  done: %d steps, position error %.6f m, orientation error %.6f rad, %s" % (
        step, position_error, orientation_error, result.status.name))
    print("        mean solve from Python %.1f us" % (1e6 * total / step))
    print("        joints inside their limits:", "yes" if inside else "no")


if __name__ == "__main__":
    main()
