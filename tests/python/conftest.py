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
