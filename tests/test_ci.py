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


PAST = f"3.{int(CLAIMED[-1].split('.')[1]) + 1}"  # the first Python the package does not claim


@pytest.mark.skipif(shutil.which(f"python{PAST}") is None,
                    reason=f"no python{PAST} here (CI's Debian sid root has one)")
def test_pip_refuses_the_first_python_not_claimed(tmp_path):
    """By the package's own requires-python, before it looks for any dependency (one that
    publishes nothing for that Python yet would fail the install less clearly)."""
    venv = tmp_path / "venv"
    subprocess.run([shutil.which(f"python{PAST}"), "-m", "venv", str(venv)], check=True,
                   timeout=300)
    done = subprocess.run([str(venv / "bin" / "pip"), "install", "--dry-run", str(ROOT)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode != 0
    assert "requires a different Python" in done.stderr, done.stdout[-2000:] + done.stderr[-2000:]


SID_ROOT = ROOT / ".ci" / "sid-root"


@pytest.fixture
def half_made(tmp_path):
    """A root left half made by an interrupted run (no mark of completion), a part of another
    one beside it, and a debootstrap (first on the PATH) that makes a part of a root and fails;
    yields the environment of the root script and the root's path."""
    root = tmp_path / "root"
    (root / "usr" / "bin").mkdir(parents=True)
    (tmp_path / "root.part" / "etc").mkdir(parents=True)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "debootstrap"
    fake.write_text('#!/bin/sh\nmkdir -p "$4/usr" && echo cut short && exit 1\n')
    fake.chmod(0o755)
    env = dict(os.environ, VORLANE_SID_ROOT=str(root),
               PATH=os.pathsep.join([str(bin_dir), os.environ["PATH"]]))
    yield env, root


def test_a_half_made_root_is_removed_and_never_run_in(half_made):
    env, root = half_made
    bash = shutil.which("bash")
    made = subprocess.run([bash, str(SID_ROOT), "make"], env=env, capture_output=True,
                          text=True, timeout=60)
    assert made.returncode != 0 and made.stdout == ""  # no root to run in
    assert "cut short" in made.stderr and "debootstrap failed" in made.stderr
    assert not root.exists()  # what the next make finds is only a part, under another name
    ran = subprocess.run([bash, str(SID_ROOT), "run", str(ROOT), "true"], env=env,
                         capture_output=True, text=True, timeout=60)
    assert ran.returncode != 0 and "no root at" in ran.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting needs root")
def test_a_root_with_a_mount_inside_is_never_removed(half_made, tmp_path):
    """Removing it would remove what is mounted there too."""
    env, root = half_made
    kept = tmp_path / "kept"
    kept.mkdir()
    (kept / "work").write_text("precious")
    (root / "mnt").mkdir()
    made = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "--fork", "sh", "-c",
         'mount --bind "$1" "$2" && echo mounted && exec bash "$3" make', "sh", str(kept),
         str(root / "mnt"), str(SID_ROOT)], env=env, capture_output=True, text=True, timeout=60)
    if not made.stdout.startswith("mounted"):  # in a chroot, say, whose / is no mount point
        pytest.skip(f"no private mount namespace here: {made.stderr.strip()}")
    assert made.returncode != 0 and "something is mounted inside it" in made.stderr
    assert (kept / "work").read_text() == "precious" and (root / "usr" / "bin").is_dir()
