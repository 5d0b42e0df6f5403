"""Render speech into a talking-head MP4 with the render host program.

An example parent of ``render_stream_ferrule``: it starts the program on an avatar bundle,
waits for its READY line, sends the speech as audio steps followed by a flush request, and
pipes the frames it gets back into ffmpeg together with the speech as the sound track.

    python examples/render_demo.py BUNDLE SPEECH.wav OUT.mp4 [--step-ms 100] [--threads N]

The speech may be any audio file ffmpeg can read; it is sent as 16 kHz mono float32.

The host does not read standard input while it writes frames, so a parent that sends long
audio must read standard output at the same time: here a writer thread feeds standard input
while the main thread reads the replies.
"""
from __future__ import annotations

import argparse
import json
import shutil
import struct
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np

FLUSH = 0xFFFFFFFF
END_MARKER = -1


def host_command() -> list[str]:
    """The render_stream_ferrule program installed next to this interpreter, else on PATH."""
    script = Path(sys.executable).parent / "render_stream_ferrule"
    if script.exists():
        return [str(script)]
    found = shutil.which("render_stream_ferrule")
    if found:
        return [found]
    return [sys.executable, "-m", "vorlane._marlow2._launcher"]


def decode_speech(path: str, sample_rate: int) -> np.ndarray:
    """The audio file as mono float32 samples at the host's sample rate."""
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-f", "f32le", "-ac", "1",
         "-ar", str(sample_rate), "-"],
        check=True, stdout=subprocess.PIPE,
    ).stdout
    return np.frombuffer(raw, dtype="<f4")


def read_exact(stream, n: int) -> bytes:
    data = stream.read(n)
    if len(data) != n:
        raise RuntimeError(f"render host ended early ({len(data)} of {n} bytes)")
    return data


def feed(stdin, pcm: np.ndarray, step: int) -> None:
    """Writer thread: audio steps, then a flush request, then end of input."""
    try:
        for start in range(0, len(pcm), step):
            part = np.ascontiguousarray(pcm[start:start + step], dtype="<f4")
            stdin.write(struct.pack("<I", len(part)))
            stdin.write(part.tobytes())
        stdin.write(struct.pack("<I", FLUSH))
        stdin.close()
    except BrokenPipeError:
        pass  # the host is gone; the reader reports why


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("bundle")
    ap.add_argument("speech")
    ap.add_argument("out")
    ap.add_argument("--step-ms", type=int, default=100, help="audio per step (default 100 ms)")
    ap.add_argument("--threads", type=int, default=0, help="LiteRT threads (default: automatic)")
    args = ap.parse_args(argv)

    cmd = host_command() + ["render-stream", args.bundle]
    if args.threads > 0:
        cmd += ["--threads", str(args.threads)]
    host = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    line = host.stdout.readline()
    if not line.startswith(b"READY "):
        host.kill()
        host.wait()
        print(f"render host did not start (status {host.returncode})", file=sys.stderr)
        return 1
    hello = json.loads(line[len(b"READY "):])
    width, height, fps, sr = hello["width"], hello["height"], hello["fps"], hello["sample_rate"]
    frame_bytes = width * height * 3

    pcm = decode_speech(args.speech, sr)
    step = max(1, sr * args.step_ms // 1000)
    writer = threading.Thread(target=feed, args=(host.stdin, pcm, step), daemon=True)
    writer.start()

    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    enc = subprocess.Popen(
        ["ffmpeg", "-v", "error", "-y",
         "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{width}x{height}", "-r", str(fps), "-i", "-",
         "-i", args.speech, "-map", "0:v", "-map", "1:a",
         "-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf", "18",
         "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", args.out],
        stdin=subprocess.PIPE,
    )

    # Each record's index is its presentation slot: slot i shows at i / fps seconds. The video
    # has one slot per frame period of the speech; slots before the first frame show the first
    # frame, a slot without a frame holds the last one, and frames past the speech are dropped.
    slots = -(-len(pcm) * fps // sr)
    next_slot = 0
    last = None
    frames = 0
    while True:
        (idx,) = struct.unpack("<i", read_exact(host.stdout, 4))
        if idx == END_MARKER:
            break
        rgb = read_exact(host.stdout, frame_bytes)
        frames += 1
        if idx < next_slot or next_slot >= slots:
            continue
        hold = rgb if last is None else last
        while next_slot < min(idx, slots):
            enc.stdin.write(hold)
            next_slot += 1
        if next_slot < slots:
            enc.stdin.write(rgb)
            next_slot += 1
        last = rgb
    while last is not None and next_slot < slots:
        enc.stdin.write(last)
        next_slot += 1

    writer.join()
    enc.stdin.close()
    host_status = host.wait()
    enc_status = enc.wait()
    if host_status != 0 or enc_status != 0:
        print(f"render host status {host_status}, ffmpeg status {enc_status}", file=sys.stderr)
        return 1
    print(f"{args.out}: {frames} frames for {len(pcm) / sr:.2f} s of speech")
    return 0


if __name__ == "__main__":
    sys.exit(main())
