"""Open-and-render on the marlow-2 engine, against the render host's own rate.

    PYTHONPATH=src python bench/bench_open_render.py [--bundle DIR] [--seconds S] [--runs K]

For the demo bundle (tests/data/bundles/combined) and one utterance of speech-like audio:

- frames per second of `Avatar.render` on `Marlow2Engine` (the host program through its
  client, the render loop, its clock and the short-render check), beside the host's own rate
  on the same audio read straight from its pipes in 25600-sample steps; their ratio is what the
  client and the render loop cost (the host's bench sends the same speech in 100 ms steps);
- time from asking `Avatar.render` for its first frame to getting it (the host's first chunk
  takes 44000 samples, 2.75 s of audio);
- time to write the same render as an MP4 file (`render(audio, out_mp4=...)`: H.264 and AAC),
  per second of video, in all and beyond the render itself.

Each figure is the median of K runs, the three measures taking turns.
"""
from __future__ import annotations

import argparse
import statistics
import tempfile
import time
from pathlib import Path

from bench_host import bench_throughput, speech  # the render host's bench: raw pipes
from vorlane._marlow2 import Marlow2Engine
from vorlane._open import Avatar

ROOT = Path(__file__).resolve().parent.parent
SR = 16000


def host_rate(args):
    """Frames per second of the host program alone on the same audio, read from its pipes."""
    _, frames, wall, _, _ = bench_throughput(argparse.Namespace(
        bundle=args.bundle, cpus=0, threads=0, pipe_kb=0, seconds=args.seconds))
    return frames / wall


def render_rate(avatar, clip):
    """(frames per second of the whole render, seconds to its first frame)."""
    t0 = time.perf_counter()
    frames = avatar.render(clip)
    next(frames)
    first = time.perf_counter() - t0
    n = 1 + sum(1 for _ in frames)
    return n / (time.perf_counter() - t0), first


def mp4_time(avatar, clip, out):
    t0 = time.perf_counter()
    avatar.render(clip, out_mp4=out)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bundle", default=ROOT / "tests" / "data" / "bundles" / "combined")
    ap.add_argument("--seconds", type=float, default=30.0, help="length of the utterance")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    pcm = speech(int(args.seconds * SR), seed=1)  # the audio of the host's bench
    clip = (pcm * 32767).astype("<i2").tobytes()
    video_s = pcm.size / SR
    avatar = Avatar(Marlow2Engine(str(args.bundle)), "marlow2")
    host, renders, mp4 = [], [], []
    with avatar, tempfile.TemporaryDirectory() as tmp:
        for _ in range(args.runs):  # interleaved, so that a busy machine weighs on each alike
            host.append(host_rate(args))
            renders.append(render_rate(avatar, clip))
            mp4.append(mp4_time(avatar, clip, Path(tmp) / "bench.mp4"))
    fps = statistics.median(r[0] for r in renders)
    host_fps = statistics.median(host)
    first = statistics.median(r[1] for r in renders)
    write_s = statistics.median(mp4)
    print(f"open-and-render bench: bundle={args.bundle}, {video_s:.1f} s of speech, "
          f"median of {args.runs} runs")
    print(f"Avatar.render (Marlow2Engine): {fps:8.1f} frames/s")
    print(f"render host alone (pipes):     {host_fps:8.1f} frames/s")
    print(f"  ratio render / host:         {fps / host_fps:8.3f}")
    print(f"time to the first frame:       {first * 1000:8.1f} ms")
    print(f"MP4 written in {write_s:.2f} s:       {write_s / video_s * 1000:8.1f} ms per second "
          f"of video ({(write_s - video_s * 20 / fps) / video_s * 1000:.1f} ms beyond the render)")


if __name__ == "__main__":
    main()
