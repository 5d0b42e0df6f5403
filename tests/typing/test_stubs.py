"""The type stubs of the native modules: they match the built modules (mypy's stubtest), a
caller's code that uses them well passes `mypy --strict`, and each mistake marked in the misuse
example is reported."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import vorlane

HERE = Path(__file__).parent


def mypy_env():
    """The environment in which mypy finds the package under test: installed, it is found
    beside the interpreter; an in-place build is named on MYPYPATH."""
    env = dict(os.environ)
    root = Path(vorlane.__file__).resolve().parent.parent
    if root.name not in ("site-packages", "dist-packages"):
        env["MYPYPATH"] = str(root)
    return env


def run(args, cwd):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=mypy_env(),
                          capture_output=True, text=True, timeout=300)


def test_the_stubs_match_the_native_modules(tmp_path):
    r = run(["mypy.stubtest", "vorlane._avatar", "vorlane._open", "vorlane._child"], tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.fixture(scope="module")
def reported(tmp_path_factory):
    """{example file name: the line numbers of mypy --strict's errors in it}."""
    cwd = tmp_path_factory.mktemp("mypy")
    examples = [HERE / "example_usage.py", HERE / "example_misuse.py"]
    r = run(["mypy", "--strict", "--follow-imports=silent", "--no-error-summary",
             "--cache-dir", str(cwd / "cache"), *map(str, examples)], cwd)
    lines = {p.name: set() for p in examples}
    for m in re.finditer(r"^(.+?):(\d+): error:", r.stdout, re.M):
        name = Path(m.group(1)).name
        assert name in lines, r.stdout + r.stderr  # no error outside the examples
        lines[name].add(int(m.group(2)))
    assert r.returncode == (1 if any(lines.values()) else 0), r.stdout + r.stderr
    return lines, r.stdout


def test_good_use_passes_strict_checking(reported):
    lines, out = reported
    assert lines["example_usage.py"] == set(), out


def test_each_mistake_is_reported(reported):
    lines, out = reported
    source = (HERE / "example_misuse.py").read_text().splitlines()
    marked = {n for n, text in enumerate(source, 1) if text.rstrip().endswith("# E")}
    assert len(marked) > 10
    assert lines["example_misuse.py"] == marked, out
