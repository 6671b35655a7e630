"""Python-side cost of one KinematicsSolver.solve_velocity call and one AccelerationSolver.solve
call on the bundled arm, and of one KinematicsSolver.solve_velocity_with_state call on the
quadruped with all four balance families, against the same calls in C++ (BM_SolveVelocityArmPose of
bench_velocity_solve; BM_AccelerationSolveArmPose of bench_acceleration_solve, with default options
and with one record in each of three lists; BM_SolveVelocityQuadrupedBalance/1 of bench_balance):
the difference is what the binding adds (argument conversion, moving the result into a Python
object). Budget: 5 us each.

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
QUADRUPED = REPO / "tests" / "data" / "reference" / "robots" / "anymal_b" / "anymal_b.urdf"
FEET = ["LF_FOOT", "RF_FOOT", "RH_FOOT", "LH_FOOT"]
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


def quadruped_balance_problem():
    """The problem of BM_SolveVelocityQuadrupedBalance/1: the quadruped standing on its feet as point
    contacts, the CoM sent 0.3 m forward and 0.1 m left, a posture task below it, the feet polygon
    as CoM polygon, capture point and velocity ZMP (margin 0.1, fz_min 5 N) and momentum bounds."""
    robot = soravel.RobotModel(str(QUADRUPED), True)
    solver = soravel.KinematicsSolver(robot)
    stance = robot.neutral_configuration()
    stance[2] = 0.5
    for leg in ("LF", "RF", "LH", "RH"):
        front = 1.0 if leg[1] == "F" else -1.0
        stance[robot.get_joint_config_index(leg + "_HFE")] = 0.4 * front
        stance[robot.get_joint_config_index(leg + "_KFE")] = -0.8 * front
    robot.update_kinematics(stance)
    polygon = np.array([robot.get_frame_pose(foot).translation[:2] for foot in FEET])
    for foot in FEET:
        solver.add_contact_frame(foot, soravel.ContactType.POINT_CONTACT)
    solver.add_com_task("com").set_target_position(robot.get_com_position() + np.array([0.3, 0.1, 0.0]))
    solver.add_posture_task("posture").set_target_configuration(stance)
    solver.get_task("posture").priority = 5
    solver.configure_com_constraint(polygon, 0.1)
    solver.configure_capture_point_constraint(polygon, 0.1)
    solver.configure_velocity_zmp_constraint(polygon, 0.1, "world", 5.0)
    h = 0.05 * robot.get_total_mass()
    solver.configure_centroidal_momentum_bounds(np.array([-h, -h, -0.5]), np.array([h, h, 0.5]),
                                                np.array([1.0, 1.0, 0.0, 0.0, 0.0, 1.0]))
    q = stance.copy()
    q[:3] += np.array([0.005, -0.003, -0.01])
    return solver, (q, np.full(robot.nv, 0.01))


def acceleration_problem(with_records):
    """The problem of BM_AccelerationSolveArmPose: a pose task 2 cm off and a MIN_ERROR posture
    from a moving state, default options, or one record in each of three lists."""
    robot = soravel.RobotModel(str(ARM))
    robot.set_acceleration_limits(np.full(robot.nv, 10.0))
    solver = soravel.AccelerationSolver(robot)
    pose = solver.add_frame_task("pose", "tool", soravel.TaskType.FRAME_POSE)
    posture = solver.add_posture_task("posture")
    posture.solve_mode = soravel.TaskSolveMode.MIN_ERROR
    q = np.array([0.1, 0.5, -0.2, 1.3, 0.1, 0.6, 0.2])
    dq = np.linspace(-0.2, 0.2, robot.nv)
    robot.update_configuration(q)
    tool = robot.get_frame_pose("tool")
    pose.set_target_pose(tool.translation + np.array([0.02, -0.01, 0.01]), tool.rotation)
    posture.set_target_configuration(np.zeros(robot.nv))
    if not with_records:
        return solver, (q, dq, 0.01)
    options = soravel.AccelerationSolveOptions()
    row = soravel.AffineAccelerationConstraint()
    row.source_id = "wide_row"
    row.coefficient_matrix = np.eye(1, robot.nv)
    row.affine_bias, row.lower_bounds, row.upper_bounds = np.zeros(1), np.full(1, -100.0), np.full(1, 100.0)
    options.affine_constraints = [row]
    bounds = soravel.TaskAccelerationBounds()
    bounds.source_id, bounds.task_name = "pose_bounds", "pose"
    bounds.lower_bounds, bounds.upper_bounds = np.full(6, -100.0), np.full(6, 100.0)
    options.task_acceleration_bounds = [bounds]
    objective = soravel.CentroidalMomentumRateObjective()
    objective.source_id, objective.h_target, objective.priority = "momentum", np.zeros(6), 20
    objective.solve_mode = soravel.TaskSolveMode.MIN_ERROR
    options.centroidal_momentum_rate_objectives = [objective]
    return solver, (q, dq, 0.01, options)


def fastest_us(solve, args, batches, calls):
    """Fastest mean per call over the batches, in microseconds."""
    first = solve(*args)
    if first.status != soravel.SolverStatus.SUCCESS:
        sys.exit("first solve did not succeed: " + first.status_message)
    best = float("inf")
    for _ in range(batches):
        start = time.perf_counter_ns()
        for _ in range(calls):
            solve(*args)
        best = min(best, (time.perf_counter_ns() - start) / calls / 1e3)
    return best


def python_us(batches, calls):
    robot, solver, q = arm_problem()
    return fastest_us(solver.solve_velocity, (q,), batches, calls)


def cpp_us(build, repetitions, program="bench_velocity_solve", name="BM_SolveVelocityArmPose", min_time=0.2):
    """Fastest repetition of the C++ benchmark, in microseconds."""
    program = pathlib.Path(build) / "bench" / program
    if not program.is_file():
        sys.exit(f"{program} not found: build the benchmarks first (make build)")
    out = subprocess.run([str(program), f"--benchmark_filter=^{name}$", "--benchmark_format=json",
                          f"--benchmark_repetitions={repetitions}", f"--benchmark_min_time={min_time}"],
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
    worst = overhead
    for with_records, label in [(False, "default options"), (True, "three records")]:
        cpp = cpp_us(args.build, args.batches, "bench_acceleration_solve",
                     f"BM_AccelerationSolveArmPose/{int(with_records)}")
        solver, solve_args = acceleration_problem(with_records)
        py = fastest_us(solver.solve, solve_args, args.batches, args.calls // 2)
        print(f"AccelerationSolver.solve, arm, {label}: C++ {cpp:.2f} us, Python {py:.2f} us, "
              f"overhead {py - cpp:.2f} us per call (budget {BUDGET_US:.0f} us)")
        worst = max(worst, py - cpp)
    # A solve of some 40 us: many short runs on both sides, so that the fastest of each is one
    # that no other process interrupted.
    cpp = cpp_us(args.build, 5 * args.batches, "bench_balance", "BM_SolveVelocityQuadrupedBalance/1", 0.02)
    solver, solve_args = quadruped_balance_problem()
    py = fastest_us(solver.solve_velocity_with_state, solve_args, 5 * args.batches, max(1, args.calls // 40))
    print(f"solve_velocity_with_state, quadruped, four balance families: C++ {cpp:.2f} us, Python {py:.2f} us, "
          f"overhead {py - cpp:.2f} us per call (budget {BUDGET_US:.0f} us)")
    worst = max(worst, py - cpp)
    return 0 if worst <= BUDGET_US else 1


if __name__ == "__main__":
    sys.exit(main())
