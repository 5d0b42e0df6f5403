"""Render host throughput, latency and memory, measured through real pipes.

    python bench/bench_host.py [--bundle DIR] [--cpus N] [--threads N]
                                              [--pipe-kb K] [--seconds S] [--skip-max]

Starts the render_stream_ferrule program on the demo bundle (tests/data/bundles/combined)
and reports:

- time from starting the program to its READY line;
- frames per second and real-time factor (wall time / audio time) over one long utterance
  sent in 100 ms steps while the replies are read concurrently;
- latency from writing the audio step that completes a chunk to the first byte of that
  chunk's first record and to the last byte of its last record, with the audio sent in
  800-sample steps;
- peak resident memory of the program (VmHWM) over 200 chunks fed in 800-sample steps, after
  the 2nd, 10th, 50th and 200th chunk, and over one maximal step of 16,777,216 samples.

--cpus pins the program to that many processors (e.g. 2 to match a 2-core machine);
--pipe-kb sets the capacity of both pipes, as a parent may (Linux F_SETPIPE_SZ).
"""
from __future__ import annotations

import argparse
import fcntl
import json
import os
import statistics
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _package import child_env, use_package  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
FLUSH = 0xFFFFFFFF
RESET = 0xFFFFFFFE
FRAME_BYTES = 720 * 416 * 3
SR = 16000
MAX_STEP = 16777216
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)


def program_cmd():
    script = Path(sys.executable).parent / "render_stream_ferrule"
    if script.exists():
        return [str(script)]
    return [sys.executable, "-m", "vorlane._marlow2._launcher"]


def need(ci):
    s0 = 0 if ci <= 1 else (ci - 1) * 25600
    return min(s0 + 44000, (ci + 1) * 25600)


def speech(n, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / SR
    env = np.clip(np.sin(2 * np.pi * 3.0 * t), 0.0, None) ** 2
    return (env * (0.3 * np.sin(2 * np.pi * 180.0 * t) + 0.1 * rng.standard_normal(n))).astype("<f4")


def vm(pid, key):
    """A memory figure of /proc/<pid>/status in MiB (VmRSS, VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


class Host:
    def __init__(self, args):
        cpus = None
        if args.cpus:
            cpus = sorted(os.sched_getaffinity(0))[: args.cpus]
        cmd = program_cmd() + ["render-stream", str(args.bundle)]
        if args.threads:
            cmd += ["--threads", str(args.threads)]
        env = child_env()
        self.t_start = time.perf_counter()
        self.p = subprocess.Popen(
            cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
            preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None, bufsize=0,
        )
        if args.pipe_kb:
            # The parent's choice of pipe capacity: fewer writer/reader hand-overs per frame.
            for f in (self.p.stdin, self.p.stdout):
                fcntl.fcntl(f.fileno(), F_SETPIPE_SZ, args.pipe_kb * 1024)
        self.err = []
        self.err_reader = threading.Thread(
            target=lambda: self.err.extend(self.p.stderr.read().decode().splitlines()), daemon=True)
        self.err_reader.start()
        self.out = self.p.stdout
        self.sink = bytearray(FRAME_BYTES)
        line = self.readline()
        self.t_ready = time.perf_counter() - self.t_start
        assert line.startswith(b"READY "), line
        self.hello = json.loads(line[6:])

    def readline(self):
        buf = b""
        while not buf.endswith(b"\n"):
            c = self.out.read(1)
            if not c:
                raise RuntimeError("program ended before READY: " + "\n".join(self.err))
            buf += c
        return buf

    def readinto(self, mv):
        got = 0
        while got < len(mv):
            k = self.out.readinto(mv[got:])
            if not k:
                raise RuntimeError("stdout ended")
            got += k

    def token(self):
        """Index of the next record (its pixels are read and dropped), or -1 for an end marker."""
        head = bytearray(4)
        self.readinto(memoryview(head))
        (idx,) = struct.unpack("<i", head)
        if idx != -1:
            self.readinto(memoryview(self.sink))
        return idx

    def send(self, data):
        self.p.stdin.write(data)

    def close(self):
        self.p.stdin.close()
        self.out.read()
        status = self.p.wait()
        self.err_reader.join()
        assert status == 0, (status, self.err[-5:])


def step(pcm):
    return struct.pack("<I", len(pcm)) + pcm.tobytes()


def bench_throughput(args):
    host = Host(args)
    audio = speech(int(args.seconds * SR), seed=1)
    steps = [audio[i:i + 1600] for i in range(0, len(audio), 1600)]

    def write():
        for s in steps:
            host.send(step(s))
        host.send(struct.pack("<I", FLUSH))

    t0 = time.perf_counter()
    w = threading.Thread(target=write)
    w.start()
    frames = 0
    while host.token() != -1:
        frames += 1
    wall = time.perf_counter() - t0
    w.join()
    host.close()
    rtf_lines = [ln for ln in host.err if "rtf=" in ln]
    return host.t_ready, frames, wall, len(audio) / SR, rtf_lines[-1] if rtf_lines else "(none)"


def bench_latency_and_memory(args, chunks=200):
    """800-sample steps; for every step that completes a chunk, the time from writing it to
    the first byte of the chunk's first record and to the last byte of its last record; peak
    memory after selected chunks."""
    host = Host(args)
    audio = speech(need(chunks - 1), seed=2)
    pid = host.p.pid
    lat, last, hwm = [], [], {}
    fed, ci = 0, 0
    first = bytearray(1)
    for pos in range(0, len(audio), 800):
        part = audio[pos:pos + 800]
        fed += len(part)
        t0 = time.perf_counter()
        host.send(step(part))
        if fed < need(ci):
            continue
        host.readinto(memoryview(first))
        lat.append(time.perf_counter() - t0)
        rest = bytearray(3)
        host.readinto(memoryview(rest))
        host.readinto(memoryview(host.sink))
        for _ in range((22 if ci == 0 else 32) - 1):
            host.token()
        last.append(time.perf_counter() - t0)
        ci += 1
        if ci in (1, 2, 10, 50, chunks):
            hwm[ci] = vm(pid, "VmHWM")
    host.close()
    return lat, last, hwm


def bench_max_step(args):
    host = Host(args)
    pid = host.p.pid
    base = vm(pid, "VmHWM")
    audio = speech(MAX_STEP, seed=3)
    expected = 0
    ci = 0
    while need(ci) <= MAX_STEP:
        expected += 22 if ci == 0 else 32
        ci += 1

    def write():
        host.send(step(audio))

    t0 = time.perf_counter()
    w = threading.Thread(target=write)
    w.start()
    frames = 0
    for _ in range(expected):
        host.token()
        frames += 1
    wall = time.perf_counter() - t0
    w.join()
    peak = vm(pid, "VmHWM")
    host.close()
    return base, peak, frames, ci, wall


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bundle", default=ROOT / "tests" / "data" / "bundles" / "combined")
    ap.add_argument("--cpus", type=int, default=0)
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--pipe-kb", type=int, default=0,
                    help="set the capacity of both pipes (KiB; default: the system's 64)")
    ap.add_argument("--seconds", type=float, default=60.0, help="length of the long utterance")
    ap.add_argument("--skip-max", action="store_true", help="skip the maximal-step run")
    ap.add_argument("--only-throughput", action="store_true", help="measure the long utterance only")
    args = ap.parse_args()

    pinned = f"{args.cpus} CPUs" if args.cpus else f"{len(os.sched_getaffinity(0))} CPUs"
    which = use_package()
    print(f"render host bench ({which}): bundle={args.bundle} pinned to {pinned} threads={args.threads or 'auto'} "
          f"pipes={args.pipe_kb or 64} KiB")

    starts = []
    for _ in range(5):
        h = Host(args)
        starts.append(h.t_ready)
        h.close()
    print(f"time to READY:            {statistics.median(starts) * 1000:8.1f} ms "
          f"(median of 5, min {min(starts) * 1000:.1f}, max {max(starts) * 1000:.1f})")

    _, frames, wall, audio_s, rtf_line = bench_throughput(args)
    print(f"long utterance:           {audio_s:8.1f} s of audio, {frames} frames in {wall:.2f} s")
    print(f"  frames per second:      {frames / wall:8.1f}")
    print(f"  real-time factor:       {wall / audio_s:8.4f}  (host's own line: {rtf_line.split('] ')[-1]})")

    if args.only_throughput:
        return
    lat, last, hwm = bench_latency_and_memory(args)
    for what, times in (("first record byte", lat), ("last record byte", last)):
        ms = sorted(x * 1000 for x in times)
        print(f"chunk latency ({len(ms)} chunks, step word -> {what}):")
        print(f"  chunk 0 {times[0] * 1000:.1f} ms, median {statistics.median(ms):.1f} ms, "
              f"p90 {ms[int(0.9 * (len(ms) - 1))]:.1f} ms, max {ms[-1]:.1f} ms")
    first_ms = statistics.median(lat) * 1000
    share = statistics.median(f / t for f, t in zip(lat, last))
    print(f"goals: median first record {first_ms:.1f} ms (< 40 ms) {'met' if first_ms < 40 else 'NOT met'}; "
          f"first / last record, median {share:.2f} (< 0.5) {'met' if share < 0.5 else 'NOT met'}; "
          f"real-time factor {wall / audio_s:.4f} (< 0.05) {'met' if wall / audio_s < 0.05 else 'NOT met'}")
    print("peak RSS (VmHWM) over 800-sample steps: " +
          ", ".join(f"after chunk {k}: {v:.1f} MiB" for k, v in sorted(hwm.items())))

    if not args.skip_max:
        base, peak, frames, chunks, wall = bench_max_step(args)
        print(f"one maximal step ({MAX_STEP} samples, {chunks} chunks, {frames} frames in {wall:.1f} s):")
        print(f"  peak RSS {peak:.1f} MiB (at READY {base:.1f} MiB)")


if __name__ == "__main__":
    main()
