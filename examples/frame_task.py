"""Loads the bundled 7-DoF arm, makes a frame task on its tool and prints the task's error and
Jacobian at a bent posture.

Run from the repository root after `make build`:
    PYTHONPATH=build/python /usr/bin/python3 examples/frame_task.py
"""
import pathlib

import numpy as np

import _soravel_impl as soravel

ARM = pathlib.Path(__file__).resolve().parent / "robots" / "sora_arm7" / "sora_arm7.urdf"


def main():
    model = soravel.RobotModel(str(ARM))
    print(model)

    model.update_configuration(np.array([0.0, 0.4, 0.0, -1.2, 0.0, 0.8, 0.0]))
    tool = model.get_frame_pose("tool")
    print("tool position:", tool.translation)

    # Ask for the tool 5 cm lower, keeping its orientation.
    task = soravel.FrameTask("reach", model, "tool", soravel.TaskType.FRAME_POSE)
    task.set_target_pose(tool.translation + np.array([0.0, 0.0, -0.05]), tool.rotation)
    task.update(model)

    np.set_printoptions(precision=4, suppress=True, linewidth=120)
    print("error [linear; angular]:", task.get_error())
    print("Jacobian (6 x nv):")
    print(task.get_jacobian())


if __name__ == "__main__":
    main()
