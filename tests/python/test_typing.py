"""The shipped stubs type-check the examples and a typed caller (tests/typing) under mypy --strict,
which also makes sure that the calls marked as wrong there are refused."""

import os
import pathlib
import subprocess
import sys

import pypelvane

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent


def test_mypy_strict_over_examples_and_typed_caller(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(pypelvane.__file__).resolve().parent.parent))
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path),
         str(ROOT / "examples"), str(ROOT / "tests" / "typing")],
        capture_output=True, text=True, env=env, cwd=tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr
