"""Resident memory of a live session under a long, busy soak: an m2 stream and a composed one.

    python bench/bench_live_memory.py [--seconds S] [--kinds m2,composed] [--seed N]
                                      [--against OTHER/src] [--bundle DIR]

One `AsyncAvatar` on the demo bundle (tests/data/bundles/combined), at the model's size (m2,
`output_size=None`) or composed at the default 1280 x 720, gets S seconds of speech (default
300) in 20 ms pieces at 16 and 24 kHz, pushed at three times real time, while a consumer reads
`run()` and enters it again whenever an iteration ends. Among utterances of 0.5 to 8 s come
some of 1 to 2400 samples; at random, seeded points come barge-ins (`interrupt()`), stops with
speech still queued (`stop()`), model changes to the same bundle (`set_model()`) and
keep-alive pieces (empty, `last_chunk=False`). Then `shutdown()`.

Each soak runs in a fresh process of its own, per build and per kind, which prints its resident
set size (VmRSS) once the package is imported and before the avatar is made ("start"), its peak
(VmHWM) and its size a second after `shutdown()` ("after"); with the frames read, the failures
that `run()` raised, the event loop's longest stall (a task sleeps 1 ms at a time and notes how
late it wakes) and the wall time. The render host's own memory is not in these figures.

The soaks run this tree's in-place build (dev/build.sh) when there is one, else the installed
package. --against names another build's source tree, built in place (the sources of the build
before a change, say): each soak then runs on both, side by side, the other first.

Goals (300 s of speech): peak at most 250 MiB, and after `shutdown()` within 40 MiB of the start.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import random
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _package import SRC, inplace_build  # noqa: E402  (which vorlane the soaks run)

ROOT = Path(__file__).resolve().parent.parent
DEMO = ROOT / "tests" / "data" / "bundles" / "combined"
SPEED = 3.0  # speech pushed at this many times real time
PIECE_S = 0.02
PEAK_GOAL_MIB = 250
AFTER_GOAL_MIB = 40


def vm(key):
    """A memory figure of this process's /proc status in MiB (VmRSS, VmHWM)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def speech(n, rate, rng):
    """`n` samples of speech-like sound at `rate` as int16: a voiced tone with noise under a
    syllable-rate envelope."""
    t = np.arange(n) / rate
    env = np.clip(np.sin(2 * np.pi * 3.0 * t + rng.uniform(0, 6.3)), 0.0, None) ** 2
    tone = 0.6 * np.sin(2 * np.pi * rng.uniform(120, 240) * t) + 0.2 * rng.standard_normal(n)
    return np.clip(env * tone * 32767, -32767, 32767).astype("<i2")


class Soak:
    """The feeder and the consumer of one soak, and what they counted."""

    def __init__(self, avatar, bundle, seconds, seed):
        self.avatar, self.bundle, self.seconds = avatar, bundle, seconds
        self.rnd = random.Random(seed)
        self.rng = np.random.default_rng(seed)
        self.done = False
        self.counts = dict(frames=0, pictures=0, failures=0, empty_runs=0, utterances=0,
                           barge_ins=0, stops=0, model_changes=0, keep_alives=0, tiny=0)

    async def consume(self):
        """Reads `run()` until the soak is done, entering it again whenever an iteration ends;
        a failure raised from it is counted and the reading goes on."""
        c = self.counts
        while not self.done:
            got = 0
            try:
                async for frame in self.avatar.run():
                    got += 1
                    c["frames"] += 1
                    if frame.bgr_image is not None:
                        c["pictures"] += 1
            except Exception:
                c["failures"] += 1
            if not got:
                c["empty_runs"] += 1
                await asyncio.sleep(0.01)

    async def feed(self):
        """Pushes `seconds` of speech at `SPEED` times real time, with the soak's events."""
        a, rnd, c = self.avatar, self.rnd, self.counts
        loop = asyncio.get_running_loop()
        t0, fed = loop.time(), 0.0  # seconds of speech pushed so far
        while fed < self.seconds:
            rate = rnd.choice((16000, 24000))
            if rnd.random() < 0.2:
                n = rnd.randint(1, 2400)
                c["tiny"] += 1
            else:
                n = int(rnd.uniform(0.5, 8.0) * rate)
            pcm = speech(n, rate, self.rng)
            piece = int(PIECE_S * rate)
            pieces = -(-n // piece)
            event = rnd.choices(("none", "barge-in", "stop", "model"), (70, 15, 10, 5))[0]
            at = rnd.randrange(pieces)  # the piece before which the event comes
            c["utterances"] += 1
            for k in range(pieces):
                if k == at and event != "none":
                    if event == "barge-in":
                        a.interrupt()
                        c["barge_ins"] += 1
                        break  # the rest of the cut utterance never comes
                    if event == "stop":
                        await a.stop()  # speech pushed ahead of the stream stays queued
                        c["stops"] += 1
                    else:
                        await a.set_model(self.bundle)
                        c["model_changes"] += 1
                if rnd.random() < 0.02:
                    await a.push_audio(b"", rate, last_chunk=False)
                    c["keep_alives"] += 1
                part = pcm[k * piece:(k + 1) * piece]
                last = k == pieces - 1
                await a.push_audio(part.tobytes(), rate, last_chunk=last and rnd.random() < 0.7)
                if last and not rnd.random() < 0.7:
                    await a.flush()
                fed += part.size / rate
                await asyncio.sleep(max(0.0, t0 + fed / SPEED - loop.time()))
            if rnd.random() < 0.3:  # a pause between turns
                pause = rnd.uniform(0.0, 1.0)
                await asyncio.sleep(pause)
                t0 += pause


async def beat(over):
    """Sleeps 1 ms at a time until the asyncio.Event `over` is set; returns the most any wake-up
    came late: the event loop's longest stall, in seconds."""
    longest = 0.0
    while not over.is_set():
        due = time.perf_counter() + 0.001
        await asyncio.sleep(0.001)
        longest = max(longest, time.perf_counter() - due)
    return longest


async def soak(kind, bundle, seconds, seed):
    from vorlane._avatar import AsyncAvatar

    start = vm("VmRSS")
    t0 = time.monotonic()
    size = None if kind == "m2" else (1280, 720)
    avatar = await AsyncAvatar.create(model_path=bundle, output_size=size)
    s = Soak(avatar, bundle, seconds, seed)
    consumer = asyncio.ensure_future(s.consume())
    over = asyncio.Event()  # the soak and its shutdown are over
    watch = asyncio.ensure_future(beat(over))
    try:
        await s.feed()
        await asyncio.sleep(2.0)  # the last utterance under way
    finally:
        s.done = True
        await avatar.shutdown()
        await consumer
        over.set()
        stall = await watch
    await asyncio.sleep(1.0)  # the render host's client ends its threads
    return dict(kind=kind, start=start, peak=vm("VmHWM"), after=vm("VmRSS"),
                wall=time.monotonic() - t0, stall_ms=1e3 * stall, **s.counts)


def run_child(tree, kind, args):
    """One soak in a fresh process that imports the package from the source tree `tree`, or
    the installed package when `tree` is None."""
    env = dict(os.environ)
    if tree is not None:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (str(tree), env.get("PYTHONPATH")) if p)
    cmd = [sys.executable, __file__, "--child", kind, "--seconds", str(args.seconds),
           "--seed", str(args.seed), "--bundle", str(args.bundle)]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=300.0, help="speech of each soak")
    ap.add_argument("--kinds", default="m2,composed", help="m2, composed or both")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--bundle", type=Path, default=DEMO)
    ap.add_argument("--against", type=Path, help="another build's source tree, run first")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(asyncio.run(soak(args.child, str(args.bundle), args.seconds,
                                          args.seed))))
        return
    this = SRC if inplace_build() else None
    trees = ([("other", args.against.resolve())] if args.against else []) + [("this", this)]
    kinds = [k for k in args.kinds.split(",") if k]
    print(f"live session memory: {args.seconds:.0f} s of speech at {SPEED:.0f}x real time, "
          f"seed {args.seed}; goals: peak <= {PEAK_GOAL_MIB} MiB, after shutdown() within "
          f"{AFTER_GOAL_MIB} MiB of the start")
    for label, tree in trees:
        print(f"  {label} build: {tree or 'the installed package'}")
    print(f"{'kind':9} {'build':6} {'start':>6} {'peak':>6} {'after':>6} {'after-start':>11} "
          f"{'frames':>7} {'failures':>8} {'stall ms':>8} {'wall s':>7}  (MiB)")
    for kind in kinds:
        for label, tree in trees:
            r = run_child(tree, kind, args)
            ok = r["peak"] <= PEAK_GOAL_MIB and r["after"] - r["start"] <= AFTER_GOAL_MIB
            print(f"{kind:9} {label:6} {r['start']:6.0f} {r['peak']:6.0f} {r['after']:6.0f} "
                  f"{r['after'] - r['start']:+11.0f} {r['frames']:7d} {r['failures']:8d} "
                  f"{r['stall_ms']:8.1f} {r['wall']:7.0f}  {'ok' if ok else 'OVER'}", flush=True)
            events = ", ".join(f"{k.replace('_', ' ')} {r[k]}" for k in (
                "utterances", "tiny", "barge_ins", "stops", "model_changes", "keep_alives",
                "empty_runs"))
            print(f"{'':16} {events}", flush=True)


if __name__ == "__main__":
    main()
