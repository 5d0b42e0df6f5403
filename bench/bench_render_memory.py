"""Peak memory of rendering a long audio file, decoded by the ffmpeg program and by PyAV.

    python bench/bench_render_memory.py [--minutes 60] [--engine session|marlow2|both]
                                        [--wav FILE]

Writes (or takes with --wav) a 16 kHz mono 16-bit WAV file of speech-like sound, --minutes
long (60: 115 MB of samples), and renders it with `Avatar.render(path)` in a fresh process per
case, taking every frame and keeping none. Each case prints the peak resident set size of that
process (VmHWM), its size once the avatar was open and before the render (the modules loaded,
the engine built), the frames and the seconds the render took. The ffmpeg case runs with the
program on the search path; the PyAV case with a search path that does not hold it.

Engines:

- session (default): a "calder2-light" avatar at a picture size of 64 x 48 on the package's
  synthetic session engine. Its frames are tiny and quick to make, so the figures are those
  of the audio: the decoding, the whole clip, and the engine's conversion to float samples.
  An hour renders in well under a minute.
- marlow2: the demo avatar (tests/data/bundles/combined) on the render host program: the real
  engine, whose client also keeps up to 96 pictures (about 86 MB) ahead of the caller. An hour
  is 72000 pictures of 720 x 416 and takes about two minutes per case on a fast machine.

Goals for an hour: peak under 350 MiB through ffmpeg, under 500 MiB through PyAV.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

import numpy as np

from _package import child_env, use_package

ROOT = Path(__file__).resolve().parent.parent
DEMO = ROOT / "tests" / "data" / "bundles" / "combined"
SR = 16000
GOALS_MIB = {"ffmpeg": 350, "pyav": 500}

# Run in a child process: open the avatar, render the audio file, print the figures as JSON.
CHILD = """
import json, sys, time
import vorlane

def vm(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024.0

with vorlane.open(sys.argv[1]) as avatar:
    before = vm("VmRSS")
    t0 = time.perf_counter()
    frames = 0
    for _ in avatar.render(sys.argv[2]):
        frames += 1
    secs = time.perf_counter() - t0
print(json.dumps({"before": before, "peak": vm("VmHWM"), "frames": frames, "seconds": secs}))
"""


def speech(n, seed=0):
    """Speech-like sound: noise bursts under a syllable-rate envelope, as int16."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / SR
    env = np.clip(np.sin(2 * np.pi * 3.0 * t), 0.0, None) ** 2
    tone = 0.3 * np.sin(2 * np.pi * 180.0 * t) + 0.1 * rng.standard_normal(n)
    return (env * tone * 32767).astype("<i2")


def write_wav(path, seconds):
    """Writes the WAV file a minute at a time, so the bench itself stays small."""
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SR)
        left, seed = int(seconds * SR), 0
        while left:
            n = min(left, 60 * SR)
            w.writeframes(speech(n, seed).tobytes())
            left -= n
            seed += 1


def session_avatar(folder):
    path = Path(folder) / "session-avatar"
    path.mkdir()
    (path / "manifest.json").write_text(json.dumps(
        {"engine": "calder2-light", "frame_width": 64, "frame_height": 48}))
    return path


def run_case(avatar, wav, decoder, folder):
    env = child_env()
    if decoder == "pyav":
        hidden = Path(folder) / "no-ffmpeg"  # a search path without the ffmpeg program
        hidden.mkdir(exist_ok=True)
        env["PATH"] = str(hidden)
    out = subprocess.run([sys.executable, "-c", CHILD, str(avatar), str(wav)], env=env,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--minutes", type=float, default=60.0, help="length of the audio")
    ap.add_argument("--engine", choices=["session", "marlow2", "both"], default="session")
    ap.add_argument("--wav", type=Path, help="render this WAV file instead of writing one")
    args = ap.parse_args()
    label = use_package()
    if shutil.which("ffmpeg") is None:
        sys.exit("the ffmpeg program is not installed")
    engines = ["session", "marlow2"] if args.engine == "both" else [args.engine]
    with tempfile.TemporaryDirectory() as folder:
        wav = args.wav
        if wav is None:
            wav = Path(folder) / "speech.wav"
            write_wav(wav, args.minutes * 60)
        with wave.open(str(wav), "rb") as w:
            seconds = w.getnframes() / w.getframerate()
        mb = os.path.getsize(wav) / 1e6
        print(f"render memory bench ({label}): {wav.name}, {seconds / 60:.1f} min, {mb:.0f} MB")
        print(f"{'engine':8} {'decoder':7} {'peak MiB':>9} {'goal':>5} {'before':>7} "
              f"{'frames':>7} {'seconds':>8}")
        session = session_avatar(folder)
        for engine in engines:
            avatar = session if engine == "session" else DEMO
            for decoder in ("ffmpeg", "pyav"):
                t0 = time.perf_counter()
                got = run_case(avatar, wav, decoder, folder)
                goal = GOALS_MIB[decoder]
                mark = "ok" if got["peak"] < goal else "OVER"
                print(f"{engine:8} {decoder:7} {got['peak']:9.0f} {goal:5d} {got['before']:7.0f} "
                      f"{got['frames']:7d} {got['seconds']:8.1f}  {mark}"
                      f"  ({time.perf_counter() - t0:.0f} s in all)", flush=True)


if __name__ == "__main__":
    main()
