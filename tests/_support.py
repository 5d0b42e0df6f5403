"""Helpers that tests of every folder import by name, as `_support`: the command that
starts the render host program under test, a command run with SIGCHLD ignored or reaped by a
handler of its own, a command that starts a program with the stop signals' dispositions a test
chooses, a speech-like test signal, a process's children, whether a process is gone, the
children a program has left running, and the pictures of a live avatar's utterance. (A test
module never imports `conftest` by name: every folder's conftest module is called so; a test's
own program puts this folder on its path to import it.)"""
import os
import sys
import time
from pathlib import Path

import numpy as np


def program_cmd():
    """Command that starts the render_stream_ferrule program of the package under test."""
    script = Path(sys.executable).parent / "render_stream_ferrule"
    if script.exists():
        return [str(script)]
    # In-place development builds have no installed script: run the launcher module.
    return [sys.executable, "-m", "vorlane._marlow2._launcher"]


def ignoring_sigchld(cmd):
    """The command `cmd` run with SIGCHLD ignored, as daemons and the programs they start run
    (the kernel then reaps each of their children itself): a Python program ignores it and
    execs `cmd`, through which an ignored signal stays ignored, so the process started is the
    one that runs `cmd`."""
    code = ("import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); "
            "os.execvp(sys.argv[1], sys.argv[1:])")
    return [sys.executable, "-c", code, *map(str, cmd)]


# Reaps every child as SIGCHLD comes, as supervisors do, then runs the Python program of the
# arguments that follow ("-c CODE ARGS..." or "-m MODULE ARGS...") in this interpreter.
_REAPING = """\
import os, runpy, signal, sys

def reap(signum, frame):
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return

signal.signal(signal.SIGCHLD, reap)
how, what, *args = sys.argv[1:]
if how == "-c":
    sys.argv = ["-c", *args]
    exec(compile(what, "<string>", "exec"), {"__name__": "__main__"})
else:
    sys.argv = [what, *args]
    runpy.run_module(what, run_name="__main__", alter_sys=True)
"""


def with_sigchld(cmd, how):
    """The command `cmd` run with SIGCHLD at its default ("default"), ignored ("ignored", see
    `ignoring_sigchld`), or caught by a handler that reaps every child ("reaping"), for which
    `cmd` is this interpreter running "-c CODE ..." or "-m MODULE ...". Where either of the
    last two reaps a child of the program, that child's exit status is lost."""
    cmd = [str(c) for c in cmd]
    if how == "default":
        return cmd
    if how == "ignored":
        return ignoring_sigchld(cmd)
    assert how == "reaping" and cmd[1] in ("-c", "-m"), cmd
    return [sys.executable, "-c", _REAPING, *cmd[1:]]


# Sets the dispositions, then becomes the program: its process id is the one the test holds.
_WITH_SIGNALS = """\
import os, signal, sys
ignored = {int(s) for s in sys.argv[1].split(",") if s}
for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(s, signal.SIG_IGN if s in ignored else signal.SIG_DFL)
for s in (signal.SIGPIPE, signal.SIGXFSZ):  # ignored by this Python, as subprocess restores them
    signal.signal(s, signal.SIG_DFL)
os.execv(sys.argv[2], sys.argv[2:])
"""


def with_signals(argv, ignored=()):
    """A command that runs `argv`, whose first item is a program's path, with SIGINT, SIGTERM
    and SIGHUP at their default dispositions, but for those in `ignored`, which it starts with
    ignored (as `nohup` starts a program with SIGHUP ignored, and a shell its background job with
    SIGINT ignored). A test that sends a program one of these signals then sees the program's own
    doing, whatever the suite was started with: a signal the suite ignores (under `nohup`, say)
    stays ignored in every program it starts, through `exec`."""
    return [sys.executable, "-c", _WITH_SIGNALS, ",".join(str(int(s)) for s in ignored), *argv]


def speech(n, seed=0):
    """Deterministic speech-like test signal: noise bursts under a syllable-rate envelope."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 16000.0
    env = np.clip(np.sin(2 * np.pi * 3.0 * t), 0.0, None) ** 2
    tone = 0.3 * np.sin(2 * np.pi * 180.0 * t) + 0.1 * rng.standard_normal(n)
    return (env * tone).astype(np.float32)


def children_of(pid):
    """{pid: command name} of the children of process `pid`, zombies included."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    head, _, rest = f.read().rpartition(")")
            except OSError:
                continue
            if int(rest.split()[1]) == pid:
                found[int(entry)] = head.partition("(")[2]
    return found


def gone_within(pid, within_s):
    """Whether process `pid` is gone (reaped) within `within_s` seconds."""
    deadline = time.monotonic() + within_s
    while os.path.exists(f"/proc/{pid}"):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


async def utterance_pictures(avatar, timeout=60.0):
    """The frames of `avatar.run()` that show a picture of speech, up to the end of the
    utterance, within `timeout` seconds; the iteration stays open."""
    import asyncio

    pictures = []

    async def read():
        async for f in avatar.run():
            if f.bgr_image is not None and f.source_message_id is not None:
                pictures.append(f)
            if f.end_of_speech:
                return
    await asyncio.wait_for(read(), timeout)
    return pictures


def children_running(within_s=10.0):
    """The children of this process still running `within_s` seconds on, or as soon as none is
    (a render host being ended takes a moment to exit)."""
    deadline = time.monotonic() + within_s
    while True:
        running = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rpartition(")")[2].split()
            except OSError:
                continue
            if fields[0] != "Z" and int(fields[1]) == os.getpid():
                running.append(int(pid))
        if not running or time.monotonic() >= deadline:
            return running
        time.sleep(0.02)
