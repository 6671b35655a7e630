"""Multi-phase module initialisation: failures become ImportError, sub-interpreters are refused."""
import subprocess
import sys
import textwrap

import pytest


def run(code):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_python_error_in_module_body():
    out = run("""
        try:
            import _init_fail_py
        except ImportError as exc:
            print(type(exc).__name__, str(exc), type(exc.__cause__).__name__, sep="|")
    """)
    assert out.strip() == ("ImportError|Encountered an error while initializing the extension."
                           "|ModuleNotFoundError")


def test_cpp_exception_in_module_body():
    out = run("""
        try:
            import _init_fail_cpp
        except ImportError as exc:
            print(type(exc).__name__, str(exc), exc.__cause__, sep="|")
    """)
    assert out.strip() == "ImportError|boom|None"


@pytest.mark.parametrize("name", ["_soravel_impl", "_compat_probe"])
def test_sub_interpreters_are_refused(name):
    out = run(f"""
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import {name}")
        except interpreters.RunFailedError as exc:
            print(exc)
        else:
            print("imported")
    """)
    assert "ImportError" in out
    assert f"module {name} does not support loading in subinterpreters" in out
