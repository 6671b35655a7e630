"""Checks that numpy and the extension module import before any test runs."""
import sys

try:
    import numpy  # noqa: F401
except ImportError as exc:
    raise RuntimeError(
        f"numpy does not import with {sys.executable}; run the tests with /usr/bin/python3") from exc

try:
    import _soravel_impl  # noqa: F401
except ImportError as exc:
    raise RuntimeError(
        "the extension module _soravel_impl does not import: build it (make build) and put "
        "<build>/python on PYTHONPATH") from exc


import json  # noqa: E402
import os  # noqa: E402
import pathlib  # noqa: E402

import pytest  # noqa: E402

REPO = pathlib.Path(__file__).resolve().parents[2]
ARM_URDF = REPO / "examples" / "robots" / "sora_arm7" / "sora_arm7.urdf"
DATA = REPO / "tests" / "data"


def reference_dir():
    """The folder of the reference robots and their vectors; a missing folder fails the test."""
    for candidate in [DATA / "reference", pathlib.Path(os.environ.get("SORAVEL_REFERENCE_DIR", "/nonexistent"))]:
        if (candidate / "panda.jsonl").is_file():
            return candidate
    pytest.fail("reference robots not found (tests/data/reference or SORAVEL_REFERENCE_DIR)")


def load_reference(name):
    """(model line, samples, URDF path) of a reference robot."""
    folder = reference_dir()
    with open(folder / f"{name}.jsonl") as f:
        lines = [json.loads(line) for line in f if line.strip()]
    return lines[0], lines[1:], str(folder / lines[0]["urdf"])


@pytest.fixture
def arm():
    return _soravel_impl.RobotModel(str(ARM_URDF))


@pytest.fixture(scope="session")
def anymal_reference():
    return load_reference("anymal_b")


@pytest.fixture(scope="session")
def panda_reference():
    return load_reference("panda")


@pytest.fixture
def anymal(anymal_reference):
    return _soravel_impl.RobotModel(anymal_reference[2], True)
