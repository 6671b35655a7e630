"""The README's acceleration and balance snippets run as written, from the repository root."""
import os
import re
import subprocess
import sys

import pytest

from conftest import REPO


def python_blocks(section):
    """The ```python blocks of a README section, in order."""
    text = (REPO / "README.md").read_text()
    start = text.index("\n## " + section + "\n")
    end = text.find("\n## ", start + 1)
    return re.findall(r"```python\n(.*?)```", text[start:end], re.S)


@pytest.mark.parametrize("section,count", [("Acceleration control", 3), ("Balance", 3)])
def test_readme_section_runs_as_written(section, count):
    blocks = python_blocks(section)
    assert len(blocks) == count
    # Each later block goes on from what the earlier ones made, as a reader would run them.
    out = subprocess.run([sys.executable, "-c", "\n".join(blocks)], cwd=REPO, capture_output=True, text=True,
                         env=dict(os.environ), timeout=300)
    assert out.returncode == 0, out.stderr
