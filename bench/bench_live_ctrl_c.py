"""A Ctrl-C at random instants of a live program: how long it takes to end, and what it prints.

    python bench/bench_live_ctrl_c.py [--runs N] [--parallel P] [--seconds S] [--seed K]

The program is the README's: an `AsyncAvatar` on the demo bundle at the model's size, inside
`async with` (or, every other run, created and never shut down), with S s of speech (default 3)
pushed in 20 ms pieces at the pace of live speech and a consumer that counts the pictures until
the end of speech, under `asyncio.run()`. Each run sends it SIGINT at an instant drawn uniformly
from its start (the interpreter's) to the end it has when nobody interrupts it, measured first:
during its imports, the avatar's creation, the stream, its end and the program's own ending.

It prints, for the Python that runs it: the runs, those that the signal reached before the
program had ended, how many of them ended within 5 s of the signal (and the longest), how many
printed only the interrupt's traceback (that of the KeyboardInterrupt, and on Python 3.11 on of
the CancelledError it was raised from; or nothing, where the program ended without it or was
ended by the signal itself as the interpreter finished), and how many left a render host
running; then each faulty run's instant, time to end and output.
"""
from __future__ import annotations

import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from _package import child_env, use_package

ROOT = Path(__file__).resolve().parent.parent
BUNDLE = ROOT / "tests" / "data" / "bundles" / "combined"
END_BOUND_S = 5.0

PROGRAM = textwrap.dedent("""
    import asyncio, os, sys
    import numpy as np
    from vorlane import AsyncAvatar

    bundle, seconds, mode = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    rng = np.random.default_rng(1)
    n = int(16000 * seconds)
    t = np.arange(n) / 16000
    speech = (np.sin(2 * np.pi * 3 * t) ** 2 * (0.3 * np.sin(2 * np.pi * 180 * t)
              + 0.1 * rng.standard_normal(n)) * 32767).astype(np.int16).tobytes()

    async def consume(avatar):
        pictures = 0
        async for frame in avatar.run():
            if frame.bgr_image is not None and frame.source_message_id is not None:
                pictures += 1
            if frame.end_of_speech:
                return pictures

    async def speak(avatar):
        consumer = asyncio.create_task(consume(avatar))
        loop = asyncio.get_running_loop()
        start = loop.time()
        pieces = 0
        for i in range(0, len(speech), 640):
            await avatar.push_audio(speech[i:i + 640], 16000, last_chunk=False)
            pieces += 1
            await asyncio.sleep(start + pieces * 0.02 - loop.time())
        await avatar.flush()
        print(await consumer, "pictures", flush=True)

    async def main():
        if mode == "with":
            async with await AsyncAvatar.create(model_path=bundle, output_size=None) as avatar:
                await speak(avatar)
        else:
            await speak(await AsyncAvatar.create(model_path=bundle, output_size=None))

    asyncio.run(main())
""")

# Lines of the interrupt's own traceback: frames, the headers, and the exceptions it names.
_TRACEBACK_LINES = ("Traceback (most recent call last):", "KeyboardInterrupt",
                    "asyncio.exceptions.CancelledError",
                    "During handling of the above exception, another exception occurred:", "")


def only_the_interrupt(err):
    """Whether standard error holds the KeyboardInterrupt's traceback and nothing else."""
    lines = err.splitlines()
    return (bool(lines) and lines[-1] == "KeyboardInterrupt"
            and all(line.startswith("  ") or line in _TRACEBACK_LINES for line in lines))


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


def one_run(script, seconds, mode, at):
    """Runs the program, sends SIGINT `at` seconds after its start; (reached, seconds to end,
    output ok, hosts left, standard error)."""
    proc = subprocess.Popen([sys.executable, script, str(BUNDLE), str(seconds), mode],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=child_env(), start_new_session=True)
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
    parser.add_argument("--runs", type=int, default=150)
    parser.add_argument("--parallel", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    label = use_package()
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "live_program.py")
        # The render hosts inherit this mark, by which those left behind are found.
        Path(script).write_text("import os\nos.environ['VORLANE_BENCH_PARENT'] = str(os.getpid())\n"
                                + PROGRAM)
        start = time.monotonic()
        whole = subprocess.run([sys.executable, script, str(BUNDLE), str(args.seconds), "with"],
                               capture_output=True, text=True, env=child_env(), timeout=300)
        length = time.monotonic() - start
        assert whole.returncode == 0, whole.stderr
        rng = random.Random(args.seed)
        plan = [("with" if i % 2 == 0 else "never", rng.uniform(0.0, length))
                for i in range(args.runs)]
        with ThreadPoolExecutor(args.parallel) as pool:
            results = list(pool.map(lambda p: (p, one_run(script, args.seconds, *p)), plan))
    reached = [(p, r) for p, r in results if r[0]]
    in_time = [r for _, r in reached if r[1] <= END_BOUND_S]
    quiet = [r for _, r in reached if r[2]]
    clean = [r for _, r in results if not r[3]]
    print(f"Python {sys.version.split()[0]}, {label}; program of {args.seconds:g} s of speech, "
          f"{length:.1f} s uninterrupted")
    print(f"runs: {len(results)}; SIGINT reached the program before its end: {len(reached)}")
    print(f"ended within {END_BOUND_S:g} s of the signal: {len(in_time)} of {len(reached)} "
          f"(longest {max((r[1] for _, r in reached), default=0.0):.2f} s)")
    print(f"printed only the interrupt's traceback: {len(quiet)} of {len(reached)}")
    print(f"left no render host: {len(clean)} of {len(results)}")
    for (mode, at), r in results:
        if r[0] and (r[1] > END_BOUND_S or not r[2]) or r[3]:
            print(f"--- {mode} at {at:.2f} s: ended after {r[1]:.2f} s, hosts left {r[3]}")
            print(textwrap.indent(r[4][-3000:], "    "))


if __name__ == "__main__":
    main()
