"""Pacing of an m2 stream by the playout clock of `AsyncAvatar`, through the real render host.

    PYTHONPATH=src python bench/bench_avatar_playout.py [--seconds S] [--bundle DIR]
                                                        [--skip-sync]

Speech-like audio is pushed in real time, in 20 ms pieces, into an m2 stream on the demo bundle
(tests/data/bundles/combined; the render host on its default threads), and `run()` is read as
a voice agent reads it (the parent of examples/live_demo.py, without writing video). Printed:

- the lateness of each frame out of `run()` against its due step of the clock, each step due a
  whole number of frame periods after the clock started: median, p99 and max (goal: p99 under
  2 ms), and the number of catch-up skips;
- the time from the first pushed audio to the first frame of the utterance out of `run()`, and
  the gap between that and the earliest start that the engine's delivery of pictures allowed
  (the latest of "picture i arrived" less i frame periods);
- repeated pictures while the utterance played (underruns; goal: none after the start);
- frames without speech (the avatar at rest, repeats) that showed a picture ahead of its voice,
  one of the utterance not shown yet (goal: none);
- the offset of the pictures against their voice in frames, measured from the pictures: the
  shift at which they look most like the offline render of the same speech, and how many are
  equal to its frames there (goal: 0, and all equal);
- in sync mode, against a real LiveKit `rtc.AudioSource` into which every voice is captured as
  it comes: how far each picture left from when it was due, 0.025 s before its voice started
  playing out of the source or, when the voice was handed over later, at the hand-over: median,
  p99 and max of the absolute error (goal: p99 under 5 ms).

First, as the machine's own share in these figures, the lateness of the same asyncio timed waits
at 20 per second on an otherwise idle event loop.
"""
from __future__ import annotations

import argparse
import asyncio
import statistics
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
from bench_host import speech  # noqa: E402  (the speech-like signal of the render host's bench)
from live_demo import print_figures, stream  # noqa: E402

SR = 16000


async def idle_lateness(seconds=10.0, period=0.05):
    """Lateness of timed waits one period apart on an idle loop: median, p99, max in ms."""
    late, due = [], time.monotonic()
    for _ in range(int(seconds / period)):
        due += period
        await asyncio.sleep(due - time.monotonic())
        late.append(time.monotonic() - due)
    late.sort()
    return (1e3 * statistics.median(late), 1e3 * late[int(0.99 * (len(late) - 1))],
            1e3 * late[-1])


def livekit_missing():
    try:
        from livekit import rtc  # noqa: F401
    except Exception as e:
        return f"{type(e).__name__}: {e}"
    return None


async def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=20.0, help="length of the utterance")
    ap.add_argument("--bundle", default=str(ROOT / "tests/data/bundles/combined"))
    ap.add_argument("--skip-sync", action="store_true", help="only the plain mode")
    args = ap.parse_args()

    pcm = np.clip(np.round(speech(int(args.seconds * SR)) * 3 * 32767),
                  -32767, 32767).astype(np.int16)
    idle = await idle_lateness()
    print("asyncio timed waits at 20/s on an idle loop, lateness: median %.2f ms, p99 %.2f ms, "
          "max %.2f ms" % idle)
    print(f"m2 stream on {args.bundle}, {args.seconds:.0f} s of speech pushed in real time in "
          "20 ms pieces:")
    modes = [("plain", False)]
    missing = livekit_missing()
    if not args.skip_sync:
        if missing is None:
            modes.append(("sync to an rtc.AudioSource", True))
        else:
            print(f"  (sync mode skipped: livekit cannot be used here, {missing})")
    for label, sync in modes:
        timing = await stream(args.bundle, pcm, SR, sync=sync)
        print(f" {label}:")
        print_figures(timing.figures())
    print("goals: lateness p99 under 2 ms, no repeated pictures after the start, no picture "
          "ahead of its voice while at rest, pictures 0 frames from their voice, sync release "
          "error p99 under 5 ms")


if __name__ == "__main__":
    asyncio.run(main())
