"""Solves the bundled 7-DoF arm's position IK once: from a bent configuration to a tool pose,
then prints the joint solution and the pose it reaches.

solve_position's defaults step like a 100 Hz velocity loop (dt 0.01, velocity limits and damping
0.1 on), which moves the frame only part of the way in 100 passes. A one-shot call wants full
Gauss-Newton steps: the temporary pose task's weight (its gain) is 10, so dt 0.1 closes the
whole error in one pass; MIN_ERROR lets the other joints go on when one sits at its limit; the
velocity limits are off (a position solve is not a motion) and the damping is light.

Run from the repository root after `make build`:
    PYTHONPATH=build/python /usr/bin/python3 examples/position_ik.py
"""
import pathlib

import numpy as np

import _soravel_impl as soravel

ARM = pathlib.Path(__file__).resolve().parent / "robots" / "sora_arm7" / "sora_arm7.urdf"


def main():
    robot = soravel.RobotModel(str(ARM))
    solver = soravel.KinematicsSolver(robot)
    solver.enable_velocity_limits(False)
    solver.set_tolerance(0.01)
    solver.set_damping(1e-3)

    lower, upper = robot.get_joint_limits()
    robot.update_configuration(np.clip([0.4, -0.6, 0.3, 1.2, -0.5, 0.8, 0.2], lower, upper))
    target = robot.get_frame_pose("tool").homogeneous()
    print("target position:", np.round(target[:3, 3], 4))

    options = soravel.PositionIKOptions()
    options.dt = 0.1
    options.primary_solve_mode = soravel.TaskSolveMode.MIN_ERROR
    options.stagnation_iterations = 20
    options.position_tolerance = 1e-4
    options.orientation_tolerance = 1e-4
    seed = np.array([0.0, 0.5, 0.0, 1.3, 0.0, 0.6, 0.0])  # bent: the neutral arm is straight, a singular pose
    result = solver.solve_position(seed, target, "tool", options)

    np.set_printoptions(precision=4, suppress=True)
    print("status:", result.status.name, result.status_message)
    print("iterations:", result.iterations_used)
    print("q_solution:", result.q_solution)
    print("position error %.6f m, orientation error %.6f rad" % (result.position_error, result.orientation_error))
    robot.update_configuration(result.q_solution)
    print("reached position:", np.round(robot.get_frame_pose("tool").translation, 4))


if __name__ == "__main__":
    main()
