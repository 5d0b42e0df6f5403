""".ci/run, CI's script: it runs the README's test command, and a run that cannot find a
Python the package claims fails, saying which and how to install it."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
CI = ROOT / ".ci" / "run"
README = (ROOT / "README.md").read_text()
CLAIMED = re.search(r"^SUPPORTED=\((.*)\)$", CI.read_text(), re.M).group(1).split()


def test_ci_runs_the_readmes_test_command():
    section = README[README.index("## Run the tests"):]
    command = re.search(r"```sh\n(.*?)\n```", section, re.S).group(1)
    assert "-rs" in command.split()  # every skip says why
    assert command in CI.read_text()


@pytest.fixture
def bare_machine(tmp_path):
    """The environment of a machine without any Python: a search path holding only the few
    programs the script uses besides them (and an `ffmpeg` that stands for the installed one),
    no pyenv, and an empty home."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("dirname", "id", "ls", "sort"):
        os.symlink(shutil.which(tool), bin_dir / tool)
    fake = bin_dir / "ffmpeg"
    fake.write_text("#!/bin/sh\nexit 0\n")
    fake.chmod(0o755)
    home = tmp_path / "home"
    home.mkdir()
    return {"PATH": str(bin_dir), "HOME": str(home), "PYENV_ROOT": str(tmp_path / "no-pyenv")}


# Claimed Pythons that the script would find nowhere on a machine without them: not in the
# system's own places, which it looks in too.
ABSENT = [v for v in CLAIMED
          if not any(os.access(f"{d}/python{v}", os.X_OK) for d in ("/usr/local/bin", "/usr/bin"))]


@pytest.mark.skipif(not ABSENT, reason="every claimed Python is installed in a system place")
@pytest.mark.parametrize("wanted", [ABSENT[-1:], ABSENT], ids=["one", "each missing"])
def test_a_claimed_python_that_is_missing_fails_the_run(bare_machine, wanted):
    """Each one it cannot find is named, with how to install it, and the run goes on to the
    next before it fails."""
    bash = shutil.which("bash")
    done = subprocess.run([bash, str(CI), *wanted], env=bare_machine, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode != 0
    results = done.stdout[done.stdout.index("=== Results"):].splitlines()[1:]
    assert len(results) == len(wanted)
    for v, line in zip(wanted, results):
        assert line.startswith(f"Python {v}: NOT TESTED, FAILED") and f"pyenv install {v}" in line


@pytest.mark.parametrize("folders", [["tests/open", "tests/ferrule"],
                                     ["tests/ferrule", "tests/avatar", "tests/open"]])
def test_any_set_of_the_suites_folders_is_collected_together(folders):
    """Each folder's helpers import by names of their own: none takes another's `conftest`."""
    done = subprocess.run([sys.executable, "-m", "pytest", "--collect-only", "-q",
                           "-p", "no:cacheprovider", *folders], cwd=ROOT, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
