"""examples/live_demo.py as its users run it: a child process on the command line."""
import os
import shlex
import subprocess
import sys
import wave
from pathlib import Path

import numpy as np
import pytest

DEMO = Path(__file__).resolve().parents[2] / "examples" / "live_demo.py"

# Runs the demo with the livekit package absent from the module table, as if not installed.
ABSENT = ("import runpy, sys; sys.modules['livekit'] = None; sys.argv[0] = sys.argv.pop(1); "
          "runpy.run_path(sys.argv[0], run_name='__main__')")


@pytest.mark.parametrize("hidden", ["not installed", "broken"])
def test_sync_without_livekit_says_so_in_one_line(tmp_path, make_speech, hidden):
    speech = tmp_path / "speech.wav"
    with wave.open(str(speech), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes((make_speech(16000) * 32767).astype("<i2").tobytes())
    path = list(sys.path)
    if hidden == "broken":  # a livekit package that fails to import, found before any other
        fake = tmp_path / "hide" / "livekit"
        fake.mkdir(parents=True)
        (fake / "__init__.py").write_text("raise ImportError('livekit is broken here')\n")
        path.insert(0, str(fake.parent))
    cmd = [sys.executable, str(DEMO), str(speech), str(tmp_path / "out.mp4"), "--sync"]
    if hidden == "not installed":
        cmd[1:1] = ["-c", ABSENT]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    # Bounded: a demo that hangs fails the test instead of stalling the suite.
    done = subprocess.run(cmd, capture_output=True, text=True, env=env, cwd=tmp_path,
                          timeout=60)
    assert done.returncode == 2 and done.stdout == ""
    pip = f"{shlex.quote(sys.executable)} -m pip"  # this Python's own, not whichever is first
    assert done.stderr.splitlines() == [
        "live_demo.py: --sync needs the livekit package, which cannot be imported here: "
        f"install it with `{pip} install livekit` (or the project's test extra: "
        f"`{pip} install '.[test]'`)"]
    assert not (tmp_path / "out.mp4").exists()  # nothing was started
