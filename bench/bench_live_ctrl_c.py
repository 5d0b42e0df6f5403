"""A Ctrl-C at random instants of the README's live program: how long it takes to end, and what
it prints.

    python bench/bench_live_ctrl_c.py [--loop asyncio|uvloop] [--runs N] [--parallel P]
                                      [--seconds S] [--seed K]

The program is the README's own live program (its second Python block, read from README.md as
it stands), run in a folder laid out as the demo script leaves the repository: `out/demo-avatar`
is the test bundle, `out/speech.wav` S s of speech-like sound (default 3). With `--loop uvloop`
it imports uvloop with its other modules, and its last line, `asyncio.run(main())`, becomes
`uvloop.run(main())`, which runs the same program on uvloop's event loop (through asyncio.Runner
from Python 3.11 on). Each run sends it SIGINT at an instant drawn uniformly from the end of its
imports (a line that the bench adds after them tells it) to the end it has when nobody
interrupts it, measured first: during the avatar's creation, the stream, its end and the
program's own ending. An interrupt that comes while the interpreter starts or the program
imports is Python's own business (under Python's own handler, before any avatar exists): Python
reports it as its own, or swallows it, and on 3.10 one that lands in the bookkeeping of its
import locks can leave them held, so that the next import waits for ever.

It prints, for the Python that runs it: the runs, those that the signal reached before the
program had ended, how many of them ended within 5 s of the signal (and the longest), how many
printed only the interrupt's traceback (that of the KeyboardInterrupt, shown with what it was
raised from: on Python 3.11 on the CancelledError of the main task, or an exception of Python's
own import machinery that it landed in; or nothing, where the program ended without it or was
ended by the signal itself as the interpreter finished), and how many left a render host
running; then each faulty run's instant, time to end and output.
"""
from __future__ import annotations

import argparse
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import wave
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

from _package import child_env, use_package

ROOT = Path(__file__).resolve().parent.parent
BUNDLE = ROOT / "tests" / "data" / "bundles" / "combined"
END_BOUND_S = 5.0
RUN_LINE = "\nasyncio.run(main())\n"
# What the bench puts before the program: a mark in the environment, which the render hosts
# inherit and by which those left behind are found; and after its imports, a byte to the bench
# on the pipe it gave.
MARK = 'import os\nos.environ["VORLANE_BENCH_PARENT"] = str(os.getpid())\n'
IMPORTED = textwrap.dedent("""\
    _imported = int(os.environ.pop("VORLANE_BENCH_STARTED"))
    os.write(_imported, b".")
    os.close(_imported)
""")


def readme_program(loop):
    """The README's live program, on `loop`'s event loop, as the bench runs it (`MARK` first,
    `IMPORTED` after its imports)."""
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
    [program] = [b for b in blocks if "AsyncAvatar" in b]
    assert program.count(RUN_LINE) == 1, "the README's live program ends otherwise now"
    if loop == "uvloop":
        program = "import uvloop\n" + program.replace(RUN_LINE, "\nuvloop.run(main())\n")
    lines = program.splitlines(keepends=True)
    imports = 0
    while imports < len(lines) and (not lines[imports].strip()
                                    or lines[imports].startswith(("import ", "from "))):
        imports += 1
    return MARK + "".join(lines[:imports]) + IMPORTED + "".join(lines[imports:])


def make_folder(root, seconds):
    """What the program reads, where the demo script puts it: the avatar and its speech."""
    out = root / "out"
    out.mkdir()
    (out / "demo-avatar").symlink_to(BUNDLE)
    n = int(16000 * seconds)
    t = np.arange(n) / 16000
    rng = np.random.default_rng(1)
    speech = np.sin(2 * np.pi * 3 * t) ** 2 * (0.3 * np.sin(2 * np.pi * 180 * t)
                                               + 0.1 * rng.standard_normal(n))
    with wave.open(str(out / "speech.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes((np.clip(speech, -1, 1) * 32767).astype("<i2").tobytes())


# The header between an exception and the one raised while it was handled.
_DURING = "\nDuring handling of the above exception, another exception occurred:\n\n"


def only_the_interrupt(err):
    """Whether standard error holds the KeyboardInterrupt's traceback and nothing else: that of
    the interrupt, after those of what it was raised from (the exceptions it shows as its
    context): the main task's CancelledError, or one that Python's import machinery raised and
    handled as the interrupt landed (all of whose frames are Python's own, frozen ones)."""
    *raised_from, interrupt = err.split(_DURING)
    for i, part in enumerate([*raised_from, interrupt]):
        lines = part.rstrip("\n").splitlines()
        if not lines or lines[0] != "Traceback (most recent call last):":
            return False
        frames, exception = lines[1:-1], lines[-1]
        if any(line and not line.startswith("  ") for line in frames):
            return False
        if i == len(raised_from):
            return exception == "KeyboardInterrupt"
        pythons_own = all(line.startswith('  File "<frozen ') for line in frames
                          if line.startswith("  File "))
        if exception != "asyncio.exceptions.CancelledError" and not pythons_own:
            return False


def hosts_left(parent):
    """Render hosts of the ended program `parent` still running 10 s on: reparented, they are
    found by the mark that the program put in their environment."""
    deadline = time.monotonic() + 10
    while True:
        left = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    env = f.read()
            except OSError:
                continue
            if f"VORLANE_BENCH_PARENT={parent}".encode() in env:
                left.append(int(entry))
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.05)


def started(script, folder):
    """Starts the program in `folder`; returns its Popen once it has imported what it imports
    (`IMPORTED` tells it through a pipe of its own)."""
    ours, its = os.pipe()
    env = child_env()
    env["VORLANE_BENCH_STARTED"] = str(its)
    proc = subprocess.Popen([sys.executable, script], cwd=folder, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, pass_fds=(its,),
                            start_new_session=True)
    os.close(its)
    try:
        os.read(ours, 1)  # nothing, when it ended before
    finally:
        os.close(ours)
    return proc


def one_run(script, folder, at):
    """Runs the program, sends SIGINT `at` seconds after its imports; (reached, seconds to end,
    output ok, hosts left, standard error)."""
    proc = started(script, folder)
    try:
        time.sleep(at)
        reached = proc.poll() is None
        sent = time.monotonic()
        if reached:
            proc.send_signal(signal.SIGINT)
        try:
            out, err = proc.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            return reached, float("inf"), False, [], err
        took = time.monotonic() - sent
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    left = hosts_left(proc.pid)
    if not reached or proc.returncode == 0:
        ok = err == ""
    else:
        # An uncaught KeyboardInterrupt ends the interpreter by SIGINT; a signal that came as it
        # ended, its handler gone, ended it so too, printing nothing.
        ok = only_the_interrupt(err) or proc.returncode == -signal.SIGINT and err == ""
    return reached, took, ok, left, err


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--loop", choices=("asyncio", "uvloop"), default="asyncio")
    parser.add_argument("--runs", type=int, default=150)
    parser.add_argument("--parallel", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    label = use_package()
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "live_program.py")
        Path(script).write_text(readme_program(args.loop))
        folders = []
        for i in range(args.parallel):  # one each: a run writes its out/heard.wav there
            folders.append(Path(tmp) / f"run{i}")
            folders[-1].mkdir()
            make_folder(folders[-1], args.seconds)
        whole = started(script, folders[0])
        start = time.monotonic()
        _, err = whole.communicate(timeout=300)
        length = time.monotonic() - start
        assert whole.returncode == 0, err
        rng = random.Random(args.seed)
        plan = [rng.uniform(0.0, length) for _ in range(args.runs)]
        free = list(folders)

        def run(at):
            folder = free.pop()  # as many folders as runs at a time
            try:
                return at, one_run(script, folder, at)
            finally:
                free.append(folder)

        with ThreadPoolExecutor(args.parallel) as pool:
            results = list(pool.map(run, plan))
    reached = [(at, r) for at, r in results if r[0]]
    in_time = [r for _, r in reached if r[1] <= END_BOUND_S]
    quiet = [r for _, r in reached if r[2]]
    clean = [r for _, r in results if not r[3]]
    print(f"Python {sys.version.split()[0]}, {label}, {args.loop}'s event loop; the README's "
          f"live program on {args.seconds:g} s of speech, {length:.1f} s uninterrupted")
    print(f"runs: {len(results)}; SIGINT reached the program before its end: {len(reached)}")
    print(f"ended within {END_BOUND_S:g} s of the signal: {len(in_time)} of {len(reached)} "
          f"(longest {max((r[1] for _, r in reached), default=0.0):.2f} s)")
    print(f"printed only the interrupt's traceback: {len(quiet)} of {len(reached)}")
    print(f"left no render host: {len(clean)} of {len(results)}")
    for at, r in results:
        if r[0] and (r[1] > END_BOUND_S or not r[2]) or r[3]:
            print(f"--- at {at:.2f} s: ended after {r[1]:.2f} s, hosts left {r[3]}")
            print(textwrap.indent(r[4][-3000:], "    "))


if __name__ == "__main__":
    main()
