"""Interrupts that land anywhere in the package's own code, made to land there by a tracer: the
command line stops with the signal's status, a program gets its KeyboardInterrupt, and nothing
is lost ("Exception ignored") or left behind (a temporary video, a render host, an ffmpeg)."""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from _render_util import speech, write_wav
from _support import ignoring_sigchld, with_signals

HERE = Path(__file__).resolve().parent


def run_landings(mode, bundle, work):
    """What `landing.py` reports: (the landings, what was lost, whether a render ran whole
    afterwards, its standard error)."""
    proc = subprocess.run(with_signals([sys.executable, str(HERE / "landing.py"), mode,
                                        str(bundle), str(work)]),
                          capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, proc.stderr
    records = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    runs = [r for r in records if "place" in r]
    [lost] = [r["unraisable"] for r in records if "unraisable" in r]
    after = any(r.get("after") == "rendered" for r in records)
    return runs, lost, after, proc.stderr


@pytest.mark.parametrize("mode", ["command", "mp4", "frames"])
def test_an_interrupt_landing_anywhere_in_the_package_is_never_lost(tmp_path, combined_bundle,
                                                                    mode):
    """`python -m vorlane render` (SIGINT, SIGTERM and SIGHUP in turn) exits with 128 plus the
    signal's number; a program's own SIGINT handler's KeyboardInterrupt reaches it, from
    `render(..., out_mp4=...)` or from iterating `render()`. Each time the signal lands in
    another function of the package that runs on the main thread during a render, a
    finaliser's included. The temporary video is gone (the video is there only when it was in
    place before the signal), the render host has ended, and the package renders again."""
    runs, lost, after, err = run_landings(mode, combined_bundle, tmp_path)
    landed = [r for r in runs if r["landed"]]
    assert len(landed) >= 10 and len(landed) >= 0.8 * len(runs), runs
    for r in landed:
        want = 128 + r["signal"] if mode == "command" else "interrupted"
        assert r["outcome"] == want, r
        assert r["left"] == (["out.mp4"] if r["in_place"] else []), r
        assert r["hosts"] == [], r
    assert lost == [] and "Exception ignored" not in err, (lost, err)
    assert after


@pytest.mark.parametrize("sigchld", ["default", "ignored"])
def test_an_interrupt_landing_while_ffmpeg_starts_or_runs_ends_it(tmp_path, sigchld):
    """An interrupt at each line of Python that runs on the way through an audio file's
    decoding, from the call to its end: ffmpeg, when it was started, has been killed and
    reaped by the time the KeyboardInterrupt arrives; also in a process that ignores SIGCHLD,
    where the kernel reaps it, and where the decoding that no interrupt cut is whole."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    pids = tmp_path / "pids"
    ffmpeg = bindir / "ffmpeg"
    # It says on its progress pipe (descriptor 3), as ffmpeg does, that it decoded the whole file.
    # Its pause ends between two of the slices in which the decoding waits, so that each run
    # goes through the same lines.
    ffmpeg.write_text(f'#!/bin/sh\necho $$ >> "{pids}"\nsleep 0.25\nprintf abcd\n'
                      'echo progress=end >&3\n')
    ffmpeg.chmod(0o755)
    wav = write_wav(tmp_path / "x.wav", speech(0.1))
    code = textwrap.dedent(f"""
        import json, os, signal, sys
        import vorlane._open as m

        def alive(pid):
            try:
                with open(f"/proc/{{pid}}/stat") as f:
                    return f.read().rpartition(")")[2].split()[0] != "Z"
            except OSError:
                return False

        class Tracer:
            def __init__(self, at):
                self.at, self.lines = at, 0
            def __call__(self, frame, event, arg):
                return self.local
            def local(self, frame, event, arg):
                if event == "line":
                    self.lines += 1
                    if self.lines == self.at:
                        os.kill(os.getpid(), signal.SIGINT)
                return self.local

        def decode(tracer):
            sys.settrace(tracer)
            try:
                return m._pcm({str(wav)!r})
            finally:
                sys.settrace(None)

        whole = Tracer(0)
        assert decode(whole) == b"abcd"
        left, landed = [], 0
        for at in range(1, whole.lines + 1):
            try:
                decode(Tracer(at))
            except KeyboardInterrupt:
                landed += 1
            with open({str(pids)!r}) as f:
                left += [int(p) for p in f.read().split() if alive(int(p))]
        print(json.dumps({{"lines": whole.lines, "landed": landed, "left": left}}))
    """)
    env = dict(os.environ, PATH=f"{bindir}{os.pathsep}{os.environ['PATH']}")
    cmd = with_signals([sys.executable, "-c", code])
    proc = subprocess.run(ignoring_sigchld(cmd) if sigchld == "ignored" else cmd,
                          capture_output=True, text=True, env=env, timeout=600)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout)
    assert got["landed"] >= 3 and got["landed"] >= got["lines"] - 2, got
    assert got["left"] == [], got
    assert "Exception ignored" not in proc.stderr
