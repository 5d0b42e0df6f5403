"""The README's Python blocks, and its command lines of the demo render and the live demo, run as
written on the demo avatar (in a folder holding what the demo script makes: out/demo-avatar and
out/speech.wav), with DeprecationWarning as an error (in every Python process they start: no
part of the package leans on what a newer Python is taking away), the live program also under a
Ctrl-C; the demo script's install step."""
import os
import re
import shutil
import signal
import subprocess
import sys
import wave
from pathlib import Path

import numpy as np
import pytest
from packaging.specifiers import SpecifierSet

from _support import with_signals

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text()
PYTHON_BLOCKS = re.findall(r"```python\n(.*?)```", README, re.S)
LIVE_DEMO = re.search(r"^\.venv/bin/python (examples/live_demo\.py .*)$", README, re.M)
DEMO_RENDER = re.search(r"`\.venv/bin/python (-m vorlane render [^`]*)`", README)
SPEECH_S = 2.5


@pytest.fixture(scope="module")
def workdir(tmp_path_factory, combined_bundle):
    """A folder like the repository's root after the demo script: the demo avatar and a WAV of
    speech-like tone bursts."""
    root = tmp_path_factory.mktemp("readme")
    shutil.copytree(combined_bundle, root / "out" / "demo-avatar")
    t = np.arange(int(SPEECH_S * 16000)) / 16000
    pcm = 0.5 * np.sin(2 * np.pi * 180 * t) * (np.sin(2 * np.pi * 1.3 * t) > 0)
    with wave.open(str(root / "out" / "speech.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(np.round(pcm * 32000).astype("<i2").tobytes())
    return root


def run(args, cwd):
    env = dict(os.environ)
    # The package as this test run imports it (installed, or the sources of an in-place build).
    pkg = str(Path(__import__("vorlane").__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (pkg, env.get("PYTHONPATH")) if p)
    env["PYTHONWARNINGS"] = "error::DeprecationWarning"
    return subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=180)


def test_the_readme_has_the_blocks_run_here():
    assert len(PYTHON_BLOCKS) == 2 and LIVE_DEMO is not None and DEMO_RENDER is not None


def test_the_demo_render_command_runs_as_written(workdir):
    done = run([sys.executable, *DEMO_RENDER.group(1).split()], workdir)
    assert done.returncode == 0, done.stderr
    assert (workdir / "out" / "demo.mp4").stat().st_size > 0


@pytest.mark.parametrize("block", range(len(PYTHON_BLOCKS)), ids=["render", "stream"])
def test_a_python_block_runs_as_written(workdir, block):
    done = run([sys.executable, "-c", PYTHON_BLOCKS[block]], workdir)
    assert done.returncode == 0, done.stderr
    if block == 0:
        assert (workdir / "out" / "again.mp4").stat().st_size > 0
        assert done.stdout == f"{int(SPEECH_S * 20)} pictures rendered; wrote out/again.mp4\n"
    else:
        # the utterance's own pictures: one per tick of the speech, the resting frames and any
        # tick repeated while the engine was behind left out
        assert done.stdout.split()[0] == str(int(SPEECH_S * 20))
        # every frame's audio played, the utterance's voice and the silence around it
        with wave.open(str(workdir / "out" / "heard.wav"), "rb") as heard:
            assert heard.getframerate() == 16000
            assert heard.getnframes() >= SPEECH_S * 16000


# Runs the README's live program (argv[2]) with a Ctrl-C made to land, by a profiler, as the
# argv[1]-th time-out of a timed wait fires on the event loop's thread (asyncio.timeout()'s from
# Python 3.11 on, asyncio.wait()'s before). In a stream at the model's size that is the playout
# clock's wait for the next frame's time: the clock releases the next picture to the consumer
# right after, in the loop step where the Ctrl-C's cancel of `main()` has come already.
LANDING = """
import os, signal, sys
count, calls = int(sys.argv[1]), 0

def profile(frame, event, arg):
    global calls
    if event == "call" and frame.f_code.co_name in ("_on_timeout", "_release_waiter"):
        calls += 1
        if calls == count:
            sys.setprofile(None)
            os.kill(os.getpid(), signal.SIGINT)

sys.setprofile(profile)
exec(compile(sys.argv[2], "live_program.py", "exec"), {"__name__": "__main__"})
"""

# Lines of the interrupt's own traceback: frames, the headers, and the exceptions it names.
TRACEBACK = ("Traceback (most recent call last):", "KeyboardInterrupt",
             "asyncio.exceptions.CancelledError",
             "During handling of the above exception, another exception occurred:", "")


@pytest.mark.parametrize("landing", [3, 20])
def test_the_live_program_ends_on_a_ctrl_c_with_only_its_interrupt(workdir, landing):
    """A Ctrl-C that comes as a picture is about to reach the consumer: `main()` ends (closing
    the WAV file that the consumer writes) before the consumer takes that picture. The consumer
    is cancelled first, so it never writes to the closed file (which failed it, printed as a
    task exception never retrieved): the program ends with its KeyboardInterrupt alone."""
    done = run(with_signals([sys.executable, "-c", LANDING, str(landing), PYTHON_BLOCKS[1]]),
               workdir)
    assert done.returncode == -signal.SIGINT, done.stderr
    lines = done.stderr.splitlines()
    assert lines[-1:] == ["KeyboardInterrupt"], done.stderr
    assert [line for line in lines if not line.startswith("  ") and line not in TRACEBACK] == []


def test_the_live_demo_command_runs_as_written(workdir):
    done = run([sys.executable, str(ROOT / "examples" / "live_demo.py"),
                *LIVE_DEMO.group(1).split()[1:]], workdir)
    assert done.returncode == 0, done.stderr
    assert "pictures +0 frames from their voice" in done.stdout
    assert re.search(r"^\s*0 frames without speech showed a picture ahead", done.stdout, re.M)
    assert (workdir / "out" / "live.mp4").stat().st_size > 0


# Stand-ins for the demo script's install step: an apt-get that says a lot, notes how it was run
# and fails at the step named by $FAIL; a sudo that runs its command; a python3 that can make no
# virtual environment, which ends the script once the install is done.
DEMO_STAND_INS = {
    "apt-get": 'echo "$* (${DEBIAN_FRONTEND:-interactive})" >> "$RAN"\n'
               'for ((i = 1; i <= 150; i++)); do echo "apt-get $1: line $i"; done\n'
               '[ "$1" != "$FAIL" ]\n',
    "sudo": 'exec "$@"\n',
    "python3": "exit 1\n",
}


@pytest.mark.parametrize("fail", ["", "update", "install"])
def test_the_demo_script_installs_in_one_line_and_shows_why_it_failed(tmp_path, fail):
    """Where espeak-ng, ffmpeg, a compiler and venv support are missing, the demo script says in
    one line what it installs with apt-get, which asks no question; apt-get's own output shows
    only when it fails: its last lines, and where the whole of it is."""
    (tmp_path / "examples").mkdir()
    shutil.copy(ROOT / "examples" / "demo.sh", tmp_path / "examples")
    bindir = tmp_path / "bin"
    bindir.mkdir()
    for tool in ("bash", "dirname", "id", "mktemp", "tail", "rm", "env"):
        (bindir / tool).symlink_to(shutil.which(tool))
    for name, body in DEMO_STAND_INS.items():
        (bindir / name).write_text("#!" + shutil.which("bash") + "\n" + body)
        (bindir / name).chmod(0o755)
    temp, ran = tmp_path / "temp", tmp_path / "ran"
    temp.mkdir()
    done = subprocess.run([shutil.which("bash"), str(tmp_path / "examples" / "demo.sh")],
                          env={"PATH": str(bindir), "TMPDIR": str(temp), "FAIL": fail,
                               "RAN": str(ran)},
                          capture_output=True, text=True, timeout=60)
    assert done.returncode != 0  # stopped by the python3 that makes no .venv, or by apt-get
    said = done.stdout.splitlines()
    assert said[0] == "demo: installing espeak-ng ffmpeg g++ python3-venv with apt-get"
    steps = [line.split() for line in ran.read_text().splitlines()]
    assert [step[0] for step in steps] == ["update", "install"][:1 if fail == "update" else 2]
    if fail != "update":  # asks no question, which nobody would see
        assert "-y" in steps[1] and steps[1][-5:] == ["espeak-ng", "ffmpeg", "g++",
                                                     "python3-venv", "(noninteractive)"]
    if not fail:
        assert said[1:] == ["demo: building the package and installing it into .venv (about a "
                            "minute)"]
        assert "apt-get" not in done.stderr and list(temp.iterdir()) == []
        return
    assert said[1:] == []
    [log] = temp.iterdir()
    shown = done.stderr.splitlines()
    assert shown[:-1] == [f"apt-get {fail}: line {i}" for i in range(131, 151)]
    assert shown[-1] == f"demo: apt-get failed; its whole output is in {log}"


def claimed_pythons():
    """(the Pythons that pyproject.toml's requires-python admits, as "3.X", the first one past
    them), judged as pip judges it; each minor version wholly admitted or not at all."""
    pyproject = (ROOT / "pyproject.toml").read_text()
    spec = SpecifierSet(re.search(r'^requires-python = "(.*)"$', pyproject, re.M).group(1))
    admitted = [minor for minor in range(40)
                if spec.contains(f"3.{minor}.0") or spec.contains(f"3.{minor}.99")]
    assert all(spec.contains(f"3.{m}.0") and spec.contains(f"3.{m}.99") for m in admitted)
    assert admitted == list(range(admitted[0], admitted[-1] + 1))
    return [f"3.{m}" for m in admitted], f"3.{admitted[-1] + 1}"


def test_the_pythons_claimed_are_those_ci_tests():
    """pyproject.toml (requires-python, classifiers), the README and .ci/run name the same
    Pythons, and this one is among them; requires-python admits no newer one, and the README
    says why."""
    pyproject = (ROOT / "pyproject.toml").read_text()
    tested = re.search(r"^SUPPORTED=\((.*)\)$", (ROOT / ".ci" / "run").read_text(),
                       re.M).group(1).split()
    claimed, past = claimed_pythons()
    classified = re.findall(r'"Programming Language :: Python :: (3\.\d+)"', pyproject)
    assert tested == claimed == classified
    prose = " ".join(README.split())
    assert prose.count(f"Python {claimed[0]} to {claimed[-1]} ") == 2  # both set-ups
    assert ", ".join(claimed[:-1]) + " and " + claimed[-1] in prose
    assert "%d.%d" % sys.version_info[:2] in claimed
    what_not = " ".join(README[README.index("## What it does not do"):].split("\n## ")[0].split())
    assert f"Python {past}" in what_not and "requires a different Python" in what_not
