"""Streams through the live facade `AsyncAvatar`: its own cost per tick, and the marlow2 runtime.

    PYTHONPATH=src python bench/bench_avatar_stream.py [--seconds S] [--m2-seconds S]
                                                       [--bundle DIR] [--skip-m2]

With the synthetic runtime (streaming, composed at 640x360, and the v2 family), speech pushed
in 20 ms pieces ahead of the consumer, which never waits:

- the facade's own time per tick, producer plus `run()` consumer: the CPU time of the event
  loop's thread between two frames (with room for one frame in the output queue, so that the
  two take turns at every tick), less the runtime's calls made on that thread: median and p99
  (goals: under 100 us and under 1 ms). Blocking runtime calls go to the engine worker thread;
  the loop's own cost of handing a call over and taking its result back (asyncio's
  run_in_executor) is measured apart, and the figure is also shown without it;
- frames per second through `run()`, with the default output queue;
- the longest event-loop stall during the stream (goal: none above 5 ms), measured in a third
  run by a task that yields to the loop and times how long it waits to run again; the same
  task on an idle loop shows what the machine itself adds.

Then a long utterance (60 s) pushed in 20 ms pieces through the marlow2 runtime on the demo
bundle (tests/data/bundles/combined), as an m2 stream and composed at 1280x720: frames out, wall
time over the speech's length (for the m2 stream that is the playout clock's pacing, about 1),
and the runtime's own real-time factor: the time of its calls on the engine worker, each less
the time of a call handed over and awaited with the loop asleep (nothing else to do), over the
speech's length.
"""
from __future__ import annotations

import argparse
import asyncio
import concurrent.futures
import json
import statistics
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

from bench_host import speech  # the speech-like signal of the render host's bench
from vorlane import _core
from vorlane._avatar import AsyncAvatar

ROOT = Path(__file__).resolve().parent.parent
SR = 16000
PIECE = 320  # 20 ms


class Spent:
    """CPU seconds of the runtime calls made on the event loop's thread (`loop_cpu`), and the
    number of calls handed to the engine worker (`calls`)."""

    def __init__(self):
        self.loop_thread = threading.current_thread()
        self.loop_cpu = 0.0
        self.calls = 0


class Timed:
    """A runtime whose calls are counted in a `Spent`."""

    def __init__(self, inner, spent):
        self._inner, self._spent = inner, spent

    def __getattr__(self, name):
        attr = getattr(self._inner, name)
        if not callable(attr):
            return attr
        spent = self._spent

        def call(*args):
            if threading.current_thread() is not spent.loop_thread:
                return attr(*args)  # on the engine worker: not the loop's time
            t0 = time.thread_time()
            try:
                return attr(*args)
            finally:
                spent.loop_cpu += time.thread_time() - t0
        return call


def timed_runtimes():
    """Counts the loop's time in every runtime made, and the facade's engine worker calls."""
    spent = Spent()
    real_runtime, real_engine = _core.Runtime, AsyncAvatar._engine

    async def engine(self, fn, *args):
        spent.calls += 1
        return await real_engine(self, fn, *args)

    _core.Runtime = lambda fx: Timed(real_runtime(fx), spent)
    AsyncAvatar._engine = engine

    def restore():
        _core.Runtime, AsyncAvatar._engine = real_runtime, real_engine
    return spent, restore


def pcm16(seconds, seed=0):
    return np.clip(np.round(speech(int(seconds * SR), seed=seed) * 3 * 32767),
                   -32767, 32767).astype(np.int16)


async def push_all(avatar, pcm):
    for start in range(0, pcm.size, PIECE):
        await avatar.push_audio(pcm[start:start + PIECE].tobytes(), SR,
                                last_chunk=start + PIECE >= pcm.size)


async def consume(avatar, marks=None, spent=None):
    """Reads `run()` up to the end of speech; with `marks`, notes per frame the loop thread's
    CPU time and the part of it spent in runtime calls. Returns the frames read."""
    n = 0
    async for f in avatar.run():
        if marks is not None:
            marks.append((time.thread_time(), spent.loop_cpu, spent.calls))
        n += 1
        if f.end_of_speech:
            return n


async def heartbeat(stop, stalls):
    """Yields to the loop over and over and notes how long each wait to run again took: the
    longest is the longest stall of the loop."""
    last = time.perf_counter()
    while not stop.is_set():
        await asyncio.sleep(0)
        now = time.perf_counter()
        stalls.append(now - last)
        last = now


async def hand_over(n=2000):
    """One call handed to a worker thread and awaited (asyncio's run_in_executor, as the engine
    worker is called), while the loop has nothing else to do and sleeps until the result comes:
    (the loop thread's CPU time, the wall time), medians."""
    loop = asyncio.get_running_loop()
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as worker:
        cpu, wall = [], []
        for _ in range(n):
            c0, t0 = time.thread_time(), time.perf_counter()
            await loop.run_in_executor(worker, int)
            cpu.append(time.thread_time() - c0)
            wall.append(time.perf_counter() - t0)
    return statistics.median(cpu), statistics.median(wall)


def timed_engine_calls():
    """Times every call of the facade's engine worker from the loop: returns a dict of their
    count and wall seconds, and the function that restores the facade."""
    spent = {"calls": 0, "wall_s": 0.0}
    real_engine = AsyncAvatar._engine

    async def engine(self, fn, *args):
        t0 = time.perf_counter()
        try:
            return await real_engine(self, fn, *args)
        finally:
            spent["calls"] += 1
            spent["wall_s"] += time.perf_counter() - t0

    AsyncAvatar._engine = engine

    def restore():
        AsyncAvatar._engine = real_engine
    return spent, restore


async def synthetic_case(model, output_size, seconds, hand_over):
    spent, restore = timed_runtimes()
    try:
        # Per tick: with room for one frame, producer and consumer take turns at every tick.
        a = await AsyncAvatar.create(model_path=model, output_size=output_size,
                                     output_buffer_size=1)
        await push_all(a, pcm16(seconds))
        marks = []
        await consume(a, marks, spent)
        pairs = list(zip(marks, marks[1:]))
        per_tick = sorted((c1 - c0) - (s1 - s0) for (c0, s0, _), (c1, s1, _) in pairs)
        own = sorted((c1 - c0) - (s1 - s0) - (n1 - n0) * hand_over
                     for (c0, s0, n0), (c1, s1, n1) in pairs)
        calls_per_tick = spent.calls / max(1, len(marks))
        await a.shutdown()

        # Throughput and stalls with the default output queue.
        a = await AsyncAvatar.create(model_path=model, output_size=output_size)
        await push_all(a, pcm16(seconds, seed=1))
        t0 = time.perf_counter()
        frames = await consume(a)
        wall = time.perf_counter() - t0
        await a.stop()
        await push_all(a, pcm16(seconds, seed=2))
        stop, stalls = asyncio.Event(), []
        beat = asyncio.ensure_future(heartbeat(stop, stalls))
        await consume(a)
        stop.set()
        await beat
        await a.shutdown()
    finally:
        restore()
    return {
        "frames": frames,
        "median_us": 1e6 * statistics.median(per_tick),
        "p99_us": 1e6 * per_tick[int(0.99 * (len(per_tick) - 1))],
        "own_median_us": 1e6 * statistics.median(own),
        "own_p99_us": 1e6 * own[int(0.99 * (len(own) - 1))],
        "calls_per_tick": calls_per_tick,
        "fps": frames / wall,
        "stall_ms": 1e3 * max(stalls),
        "stalls_5ms": sum(s > 0.005 for s in stalls),
    }


async def idle_stalls(seconds):
    """The heartbeat on an otherwise idle loop: what the machine itself costs."""
    stop, stalls = asyncio.Event(), []
    beat = asyncio.ensure_future(heartbeat(stop, stalls))
    await asyncio.sleep(seconds)
    stop.set()
    await beat
    return 1e3 * max(stalls), sum(s > 0.005 for s in stalls)


async def marlow2_case(bundle, output_size, seconds, hand_over):
    a = await AsyncAvatar.create(model_path=bundle, output_size=output_size)
    spent, restore = timed_engine_calls()
    try:
        pcm = pcm16(seconds)
        stop, stalls = asyncio.Event(), []
        beat = asyncio.ensure_future(heartbeat(stop, stalls))
        reading = asyncio.ensure_future(consume(a))
        t0 = time.perf_counter()
        await push_all(a, pcm)
        frames = await reading
        wall = time.perf_counter() - t0
        stop.set()
        await beat
    finally:
        restore()
        await a.shutdown()
    own = spent["wall_s"] - spent["calls"] * hand_over
    return {"frames": frames, "wall_s": wall, "pace": wall / seconds, "rtf": own / seconds,
            "calls": spent["calls"], "stall_ms": 1e3 * max(stalls),
            "stalls_5ms": sum(s > 0.005 for s in stalls)}


async def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=60.0, help="synthetic utterance length")
    ap.add_argument("--m2-seconds", type=float, default=60.0, help="marlow2 utterance length")
    ap.add_argument("--bundle", default=str(ROOT / "tests/data/bundles/combined"))
    ap.add_argument("--skip-m2", action="store_true", help="only the synthetic runtime")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        hand_over_cpu, hand_over_wall = await hand_over()
        print(f"synthetic runtime, {args.seconds:.0f} s of speech in 20 ms pieces "
              f"(a call handed to a worker thread costs the loop {1e6 * hand_over_cpu:.0f} us "
              "of CPU here):")
        for label, engine, out in (("streaming", "calder1", None),
                                   ("composed 640x360", "calder1", (640, 360)),
                                   ("v2 streaming", "calder2-light", None)):
            model = Path(tmp) / f"{engine}.json"
            model.write_text(json.dumps({"engine": engine}))
            r = await synthetic_case(str(model), out, args.seconds, hand_over_cpu)
            print(f"  {label}: {r['frames']} frames, {r['calls_per_tick']:.1f} engine worker "
                  "calls a tick")
            print(f"    facade per tick (loop CPU, runtime calls subtracted): median "
                  f"{r['median_us']:.1f} us, p99 {r['p99_us']:.1f} us; without the worker "
                  f"hand-overs: median {r['own_median_us']:.1f} us, p99 {r['own_p99_us']:.1f} us")
            print(f"    {r['fps']:.0f} frames/s through run(); longest loop stall "
                  f"{r['stall_ms']:.2f} ms, {r['stalls_5ms']} stalls above 5 ms")
        idle_ms, idle_n = await idle_stalls(3.0)
        print(f"  idle loop, 3 s: longest stall {idle_ms:.2f} ms, {idle_n} above 5 ms")
    if args.skip_m2:
        return
    print(f"marlow2 runtime on {args.bundle}, {args.m2_seconds:.0f} s of speech pushed in "
          f"20 ms pieces (a call handed to a worker thread and awaited on a sleeping loop takes "
          f"{1e6 * hand_over_wall:.0f} us here):")
    for label, out in (("m2 stream", None), ("composed 1280x720", (1280, 720))):
        r = await marlow2_case(args.bundle, out, args.m2_seconds, hand_over_wall)
        paced = " (paced by the playout clock)" if out is None else ""
        print(f"  {label}: {r['frames']} frames in {r['wall_s']:.2f} s, wall time over speech "
              f"{r['pace']:.3f}{paced}; the runtime's own real-time factor {r['rtf']:.3f} "
              f"({r['calls']} engine worker calls); longest loop stall {r['stall_ms']:.1f} ms, "
              f"{r['stalls_5ms']} above 5 ms")


if __name__ == "__main__":
    asyncio.run(main())
