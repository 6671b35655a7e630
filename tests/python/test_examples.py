"""The Python example scripts run and print what they promise."""
import os
import subprocess
import sys

import pytest

from conftest import REPO


def test_frame_task_example():
    out = subprocess.run([sys.executable, str(REPO / "examples" / "frame_task.py")], capture_output=True, text=True,
                         env=dict(os.environ), timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("RobotModel(nq=7, nv=7, floating_base=False")
    lines = out.stdout.splitlines()
    error = next(line for line in lines if line.startswith("error [linear; angular]:"))
    values = [float(x) for x in error.split("[", 2)[2].strip(" ]").split()]
    assert values == [0.0, 0.0, -0.05, 0.0, 0.0, 0.0]
    jacobian = lines[lines.index("Jacobian (6 x nv):") + 1:]
    assert len(jacobian) == 6 and all(len(row.strip(" []").split()) == 7 for row in jacobian)


def run_example(name):
    out = subprocess.run([sys.executable, str(REPO / "examples" / name)], capture_output=True, text=True,
                         env=dict(os.environ), timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def test_velocity_loop_example_reaches_its_target():
    lines = run_example("velocity_loop.py")
    assert lines[0].startswith("reachable target p = (")
    assert any(line.startswith("  t  0.00 s  position error") for line in lines)
    done = next(line for line in lines if line.startswith("  done:"))
    fields = done.replace(",", "").split()
    assert float(fields[5]) <= 1e-4 and float(fields[9]) <= 1e-4 and fields[-1] == "SUCCESS"
    assert "        joints inside their limits: yes" in lines


def test_position_ik_example_reaches_its_target():
    lines = run_example("position_ik.py")
    assert "status: SUCCESS " in lines[1] + " "
    error = next(line for line in lines if line.startswith("position error"))
    assert float(error.split()[2]) < 1e-3
    target = lines[0].split("[")[1].strip(" ]").split()
    reached = lines[-1].split("[")[1].strip(" ]").split()
    assert [float(x) for x in target] == pytest.approx([float(x) for x in reached], abs=2e-3)


def test_free_base_example_moves_the_com_with_the_feet_held_then_keeps_it_in_the_hull():
    lines = run_example("free_base_com.py")
    assert lines[0].startswith("RobotModel(") and "floating_base=True" in lines[0]
    done = next(line for line in lines if line.startswith("  done:"))
    fields = done.replace(",", "").split()
    assert float(fields[5]) <= 1e-3 and float(fields[10]) < 1e-4
    # Then the feet hull holds the CoM and the capture point against a pull outside it.
    assert any(line.startswith("pulled toward (") for line in lines)
    assert not any("solve failed" in line for line in lines)
    stopped = next(line for line in lines if line.startswith("  CoM stopped "))
    assert float(stopped.split()[2]) > 0.4  # held at the hull, 0.5 m short of the target
    assert lines[-1].startswith("smallest slack of the run: ")
    assert float(lines[-1].split()[-2]) > -1e-4


def test_collision_avoidance_example_starts_clear_and_keeps_its_distance():
    lines = run_example("collision_avoidance.py")
    assert lines[0].startswith("refused: include_pairs names 'link2'")
    assert lines[1].startswith("collision pairs: ") and "adjacent" in lines[1]
    assert lines[2].startswith("first solve: SUCCESS")
    assert lines[-1].endswith(": kept")


def test_acceleration_loop_example_reaches_its_target_within_three_seconds():
    lines = run_example("acceleration_loop.py")
    assert lines[0].startswith("reachable target p = (")
    samples = [line.split() for line in lines if line.startswith("  t ")]
    times = [float(f[1]) for f in samples]
    assert times == [0.25 * (i + 1) for i in range(len(times))]
    assert any(float(f[5]) < 1e-3 for f, t in zip(samples, times) if t <= 3.0), lines
    done = next(line for line in lines if line.startswith("  done:"))
    assert done.endswith(", SUCCESS")
    assert "        joints inside their limits: yes" in lines
