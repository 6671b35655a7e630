"""The Python example scripts run and print what they promise."""
import os
import subprocess
import sys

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
