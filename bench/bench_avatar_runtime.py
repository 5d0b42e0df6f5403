"""The live facade's marlow2 runtime on the real render host program.

    PYTHONPATH=src python bench/bench_avatar_runtime.py [--bundle DIR] [--threads N]
                                                        [--seconds S] [--starts K]

Reports, for the runtime behind `AsyncAvatar` on the demo bundle (tests/data/bundles/combined):

- time from `Runtime(fx)` to a ready runtime (the host started, its resting picture rendered);
- time from the first pushed sample of an utterance to its first pullable picture, with the
  utterance pushed at once in slices of 25600 samples (the render latency) and in 20 ms pieces
  at the pace of real speech (where the first chunk's 1.6 s of audio come first);
- pictures per second through `pull_frame` (their BGR order is written as the client reads the
  host's records), and the whole utterance's pictures per second pushed in 25600-sample slices
  and pulled as they become ready.
"""
from __future__ import annotations

import argparse
import statistics
import time
from pathlib import Path

from bench_host import speech  # the speech-like signal of the render host's bench
from vorlane import _core

ROOT = Path(__file__).resolve().parent.parent
SR = 16000
SLICE = 25600
PIECE = 320  # 20 ms


def first_picture_burst(rt, pcm):
    rt.reset_stream()
    t0 = time.perf_counter()
    rt.push_audio(pcm[:SLICE])
    assert rt.ticks_available() > 0
    return time.perf_counter() - t0


def first_picture_real_time(rt, pcm):
    rt.reset_stream()
    t0 = time.perf_counter()
    for k, start in enumerate(range(0, pcm.size, PIECE)):
        rt.push_audio(pcm[start:start + PIECE])
        if rt.ticks_available():
            return time.perf_counter() - t0
        pause = t0 + (k + 1) * PIECE / SR - time.perf_counter()
        if pause > 0:
            time.sleep(pause)
    raise RuntimeError("no picture")


def push_and_pull(rt, pcm):
    """Pushes `pcm` as a new stream in slices of 25600 samples and pulls every picture ready
    after each: (pictures pulled, seconds spent in pull_frame, wall seconds)."""
    rt.reset_stream()
    pulled, pull_s = 0, 0.0
    t0 = time.perf_counter()
    for start in range(0, pcm.size, SLICE):
        rt.push_audio(pcm[start:start + SLICE])
        t1 = time.perf_counter()
        for _ in range(rt.ticks_available()):
            rt.pull_frame(-1)
            pulled += 1
        pull_s += time.perf_counter() - t1
    return pulled, pull_s, time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bundle", default=str(ROOT / "tests/data/bundles/combined"))
    ap.add_argument("--threads", type=int, default=0, help="host threads (default: automatic)")
    ap.add_argument("--seconds", type=float, default=30.0, help="length of the long utterance")
    ap.add_argument("--starts", type=int, default=3, help="runtimes started for the start time")
    args = ap.parse_args()

    fx = _core.Fixture(args.bundle, intra_op_threads=args.threads)
    starts = []
    for _ in range(args.starts):
        t0 = time.perf_counter()
        rt = _core.Runtime(fx)
        starts.append(time.perf_counter() - t0)
        rt.close()
    rt = _core.Runtime(fx)
    try:
        pcm = speech(int(args.seconds * SR))
        burst = [first_picture_burst(rt, pcm) for _ in range(5)]
        live = [first_picture_real_time(rt, pcm) for _ in range(2)]
        pulled, pull_s, wall = push_and_pull(rt, pcm)
    finally:
        rt.close()

    print(f"marlow2 runtime bench: bundle={args.bundle} host threads={args.threads or 'auto'}")
    print(f"Runtime(fx) to ready:         {statistics.median(starts) * 1000:8.1f} ms "
          f"(median of {len(starts)}; min {min(starts) * 1000:.1f}, max {max(starts) * 1000:.1f})")
    print("first pushed sample to first pullable picture:")
    print(f"  25600 samples at once:      {statistics.median(burst) * 1000:8.1f} ms "
          f"(median of {len(burst)})")
    print(f"  20 ms pieces in real time:  {statistics.median(live) * 1000:8.1f} ms "
          f"({(statistics.median(live) - SLICE / SR) * 1000:.1f} ms after the first chunk's "
          f"{SLICE / SR:.1f} s of audio)")
    print(f"pull_frame:                   {pulled / pull_s:8.1f} pictures/s "
          f"({pull_s / pulled * 1000:.2f} ms each)")
    print(f"{args.seconds:.0f} s utterance, pushed and pulled: {pulled} pictures in {wall:.2f} s, "
          f"{pulled / wall:.1f} pictures/s, real-time factor {wall / args.seconds:.3f}")


if __name__ == "__main__":
    main()
