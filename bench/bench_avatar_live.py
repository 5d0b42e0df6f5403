"""The live facade on the demo bundle: the event loop's longest stalls, the memory of an m2
stream fed ahead of real time, and the marlow2 runtime's pull_frame rate.

    PYTHONPATH=src python bench/bench_avatar_live.py [--bundle DIR] [--seconds S]
                                                     [--rss-seconds S] [--skip-rss]

On the demo bundle (tests/data/bundles/combined) it prints:

- the event loop's longest stall (goal: under 5 ms on an otherwise idle loop). A task sleeps
  1 ms at a time and notes how late each wake-up comes. First on the idle loop (the machine's
  own share), then while a composed stream (1280x720) of S s of speech, pushed in real time in
  20 ms pieces, is read (after a first utterance, which started the engine worker), then during
  `shutdown()` of that avatar with its stream still running, and of an m2 avatar likewise;
  `cleanup()` is synchronous, so its whole run is a stall: its duration on an m2 avatar is
  printed too;
- the peak resident memory (VmHWM) of a process that runs an m2 stream of 60 s of speech fed
  within 2 s, against one fed in real time, each in a process of its own, with the render host's
  own peak beside it (goal: the fast-fed stream within 150 MiB of the real-time one);
- pictures per second through `pull_frame` of the marlow2 runtime (goal: at least 1000), and
  of a whole utterance pushed in 25600-sample slices and pulled as it becomes ready.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import resource
import subprocess
import sys
import time
from pathlib import Path

from bench_avatar_runtime import push_and_pull
from bench_avatar_stream import PIECE, SR, consume, pcm16
from bench_host import speech
from vorlane import _core
from vorlane._avatar import AsyncAvatar

ROOT = Path(__file__).resolve().parent.parent
_BEAT_S = 0.001


class StallWatch:
    """While entered, a task on the loop sleeps `_BEAT_S` at a time and notes how late each
    wake-up came: `longest_ms` is the loop's longest stall meanwhile."""

    async def __aenter__(self):
        self._late = []
        self._stop = asyncio.Event()
        self._task = asyncio.ensure_future(self._beat())
        await asyncio.sleep(0)  # running before the work to watch begins
        return self

    async def __aexit__(self, *exc):
        self._stop.set()
        await self._task

    async def _beat(self):
        while not self._stop.is_set():
            due = time.perf_counter() + _BEAT_S
            await asyncio.sleep(_BEAT_S)
            self._late.append(time.perf_counter() - due)

    @property
    def figure(self):
        """(longest stall in ms, stalls above 5 ms)."""
        return 1e3 * max(self._late, default=0.0), sum(late > 0.005 for late in self._late)


async def push_paced(avatar, pcm, within):
    """Pushes `pcm` in 20 ms pieces spread evenly over `within` seconds."""
    n = -(-pcm.size // PIECE)
    t0 = time.monotonic()
    for k, start in enumerate(range(0, pcm.size, PIECE)):
        await asyncio.sleep(max(0.0, t0 + k * within / n - time.monotonic()))
        await avatar.push_audio(pcm[start:start + PIECE].tobytes(), SR,
                                last_chunk=start + PIECE >= pcm.size)


async def play(avatar, pcm, within):
    """Plays one utterance of `pcm` through `avatar`'s stream, pushed within `within` seconds
    and read to its end; the stream still runs afterwards."""
    reading = asyncio.ensure_future(consume(avatar))
    await push_paced(avatar, pcm, within)
    await reading


async def streamed(bundle, output_size, seconds, within):
    """A new avatar on `bundle` whose stream has played one utterance of `seconds` of speech
    pushed within `within` seconds."""
    a = await AsyncAvatar.create(model_path=bundle, output_size=output_size)
    try:
        await play(a, pcm16(seconds), within)
    except BaseException:
        await a.shutdown()
        raise
    return a


async def stream_stalls(bundle, seconds):
    """{case: (longest stall in ms, stalls above 5 ms)}, with cleanup()'s duration on an m2
    avatar."""
    out = {}
    async with StallWatch() as w:
        await asyncio.sleep(3.0)
    out["idle loop, 3 s"] = w.figure
    # Warmed up by a first utterance: the engine worker thread is started by the first call.
    a = await streamed(bundle, (1280, 720), 2.0, 0.0)
    pcm = pcm16(seconds, seed=1)
    async with StallWatch() as w:
        await play(a, pcm, seconds)
    out[f"composed 1280x720 stream, {seconds:.0f} s of speech in real time"] = w.figure
    for label in ("that avatar", "an m2 avatar"):
        if label != "that avatar":
            a = await streamed(bundle, None, 3.0, 0.0)
        async with StallWatch() as w:
            await a.shutdown()
        out[f"shutdown() of {label}, its stream running"] = w.figure
    a = await streamed(bundle, None, 3.0, 0.0)
    t0 = time.perf_counter()
    a.cleanup()
    out["cleanup() of an m2 avatar, its stream running (its whole run)"] = \
        1e3 * (time.perf_counter() - t0), None
    return out


def peak_mib(status_path):
    with open(status_path) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


async def fed_stream(bundle, seconds, within):
    """One m2 stream of `seconds` of speech pushed within `within` seconds and read to its end,
    in this process: {"rss_mib": this process's peak, "host_mib": the render host's}."""
    a = await streamed(bundle, None, seconds, within)
    try:
        host = peak_mib(f"/proc/{a._runtime._host.pid}/status")
    finally:
        await a.shutdown()
    return {"rss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
            "host_mib": host}


def fed_stream_peak(bundle, seconds, within):
    """`fed_stream` in a process of its own, so that its peak is its own."""
    child = subprocess.run([sys.executable, __file__, "--bundle", bundle, "--fed-child",
                            f"{seconds},{within}"], capture_output=True, text=True, check=True)
    return json.loads(child.stdout.splitlines()[-1])


def pull_rate(bundle, seconds):
    rt = _core.Runtime(_core.Fixture(bundle))
    try:
        pulled, pull_s, wall = push_and_pull(rt, speech(int(seconds * SR)))
    finally:
        rt.close()
    return pulled / pull_s, pulled / wall


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bundle", default=str(ROOT / "tests/data/bundles/combined"))
    ap.add_argument("--seconds", type=float, default=10.0, help="composed stream's speech")
    ap.add_argument("--rss-seconds", type=float, default=60.0, help="speech of the m2 streams")
    ap.add_argument("--skip-rss", action="store_true", help="no memory figures")
    ap.add_argument("--fed-child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.fed_child:
        seconds, within = map(float, args.fed_child.split(","))
        print(json.dumps(asyncio.run(fed_stream(args.bundle, seconds, within))))
        return

    print(f"live facade on {args.bundle}")
    print("event loop's longest stall (goal: under 5 ms):")
    for case, (ms, n) in asyncio.run(stream_stalls(args.bundle, args.seconds)).items():
        print(f"  {case}: {ms:.2f} ms" + ("" if n is None else f", {n} stalls above 5 ms"))
    if not args.skip_rss:
        s = args.rss_seconds
        fast = fed_stream_peak(args.bundle, s, 2.0)
        real = fed_stream_peak(args.bundle, s, s)
        print(f"peak resident memory of an m2 stream of {s:.0f} s of speech (goal: fed within "
              "2 s, within 150 MiB of fed in real time):")
        for label, r in (("fed within 2 s", fast), ("fed in real time", real)):
            print(f"  {label}: {r['rss_mib']:.0f} MiB (render host {r['host_mib']:.0f} MiB)")
        print(f"  difference: {fast['rss_mib'] - real['rss_mib']:+.0f} MiB")
    per_pull, whole = pull_rate(args.bundle, 30.0)
    print(f"pull_frame: {per_pull:.0f} pictures/s (goal: at least 1000); 30 s of speech pushed "
          f"and pulled: {whole:.0f} pictures/s")


if __name__ == "__main__":
    main()
