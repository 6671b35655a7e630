"""Python-side cost of one KinematicsSolver.solve_velocity call on the bundled arm, against the
same call in C++ (BM_SolveVelocityArmPose of bench_velocity_solve): the difference is what the
binding adds (argument conversion, moving the result into a Python object). Budget: 5 us.

Run from the repository root after `make build`:
    PYTHONPATH=build/python /usr/bin/python3 bench/python_solve_overhead.py [--build build]
Exit status 1 when the overhead exceeds the budget.
"""
import argparse
import json
import pathlib
import subprocess
import sys
import time

import numpy as np

import _soravel_impl as soravel

REPO = pathlib.Path(__file__).resolve().parents[1]
ARM = REPO / "examples" / "robots" / "sora_arm7" / "sora_arm7.urdf"
BUDGET_US = 5.0


def arm_problem():
    """The problem of BM_SolveVelocityArmPose: at 30 % of the joint ranges, the tool sent to the
    pose it has at mid-range, the joint-limit non-worsening rows on."""
    robot = soravel.RobotModel(str(ARM))
    solver = soravel.KinematicsSolver(robot)
    config = solver.runtime_config()
    config.joint_limit_non_worsening_enabled = True
    solver.configure_runtime(config)
    lower, upper = robot.get_joint_limits()
    q = lower + 0.3 * (upper - lower)
    robot.update_kinematics(lower + 0.5 * (upper - lower))
    goal = robot.get_frame_pose("tool")
    solver.add_frame_task("tool", "tool", soravel.TaskType.FRAME_POSE).set_target_pose(goal.translation, goal.rotation)
    return robot, solver, q


def python_us(batches, calls):
    """Fastest mean per call over the batches, in microseconds."""
    robot, solver, q = arm_problem()
    first = solver.solve_velocity(q)
    if first.status != soravel.SolverStatus.SUCCESS:
        sys.exit("first solve did not succeed: " + first.status_message)
    solve = solver.solve_velocity
    best = float("inf")
    for _ in range(batches):
        start = time.perf_counter_ns()
        for _ in range(calls):
            solve(q)
        best = min(best, (time.perf_counter_ns() - start) / calls / 1e3)
    return best


def cpp_us(build, repetitions):
    """Fastest repetition of the C++ benchmark, in microseconds."""
    program = pathlib.Path(build) / "bench" / "bench_velocity_solve"
    if not program.is_file():
        sys.exit(f"{program} not found: build the benchmarks first (make build)")
    out = subprocess.run([str(program), "--benchmark_filter=^BM_SolveVelocityArmPose$", "--benchmark_format=json",
                          f"--benchmark_repetitions={repetitions}", "--benchmark_min_time=0.2"],
                         capture_output=True, text=True, check=True)
    runs = [b for b in json.loads(out.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}
    return min(b["real_time"] * scale[b["time_unit"]] for b in runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(REPO / "build"), help="build folder (default: build)")
    parser.add_argument("--batches", type=int, default=7)
    parser.add_argument("--calls", type=int, default=20000)
    args = parser.parse_args()

    cpp = cpp_us(args.build, args.batches)
    py = python_us(args.batches, args.calls)
    overhead = py - cpp
    print(f"solve_velocity, arm, pose task: C++ {cpp:.2f} us, Python {py:.2f} us, "
          f"overhead {overhead:.2f} us per call (budget {BUDGET_US:.0f} us)")
    return 0 if overhead <= BUDGET_US else 1


if __name__ == "__main__":
    sys.exit(main())
