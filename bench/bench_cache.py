"""Avatar cache timings, measured through the module's own functions in real processes.

    PYTHONPATH=src python bench/bench_cache.py [--mb 200] [--entries 1000] [--hits 2000]
                                               [--dir DIR]

Reports:

- cold materialise of an avatar file of --mb MiB (an IMX container of one large
  member): unfold, hash, publication and the sweep that follows, in a fresh process with an
  empty cache, as MB/s of the avatar file; and its parts, hashing (content key without a memo)
  and unfolding alone. The file is read from the page cache (it was just written).
- warm hit: a process's later hits of the same avatar (memo valid, entry held), median and
  99th percentile over --hits calls;
- first hit of a fresh process, which also sweeps, with the cache holding only that entry and
  with --entries further entries;
- a sweep over --entries entries that evicts nothing, and one that evicts them all (aged, cap 0).

Everything lives under --dir (default: a new temporary directory, removed at the end).
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import imx_from_bundle  # noqa: E402  (the IMX writer of the repository)

# Run in a child process: materialise SOURCE `hits` times and print the timings in seconds.
CHILD = """
import json, sys, time
from vorlane import _open
times = []
for _ in range(int(sys.argv[2])):
    t0 = time.perf_counter()
    _open._materialise(sys.argv[1])
    times.append(time.perf_counter() - t0)
print(json.dumps(times))
"""


def in_child(source, hits, env):
    out = subprocess.run([sys.executable, "-c", CHILD, source, str(hits)], env=env,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def write_avatar(path, mb):
    """An IMX container with a small canonical latent and one large model member."""
    big = os.urandom(1 << 20) * mb
    imx_from_bundle.write_imx(str(path), [("canon.bin", b"\0" * 299520),
                                          ("combined_litert.tflite", big)])
    return os.path.getsize(path)


def fill(avatars, n):
    """n complete entries of three small files each, as the unfolder leaves them."""
    for i in range(n):
        entry = os.path.join(avatars, f"sha256-{i:032x}")
        os.makedirs(entry)
        for name, size in (("manifest.json", 20), ("canon.bin", 4096), ("model.tflite", 8192)):
            with open(os.path.join(entry, name), "wb") as f:
                f.write(b"x" * size)


def age_all(avatars, seconds):
    t = time.time() - seconds
    for name in os.listdir(avatars):
        if not name.startswith("."):
            os.utime(os.path.join(avatars, name), (t, t))


def ms(s):
    return f"{s * 1e3:.3f} ms"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mb", type=int, default=200)
    ap.add_argument("--entries", type=int, default=1000)
    ap.add_argument("--hits", type=int, default=2000)
    ap.add_argument("--dir")
    args = ap.parse_args()
    base = Path(args.dir or tempfile.mkdtemp(prefix="bench-cache-"))
    base.mkdir(parents=True, exist_ok=True)
    try:
        run(base, args)
    finally:
        if not args.dir:
            shutil.rmtree(base, ignore_errors=True)


def run(base, args):
    from vorlane import _offline, _open

    env = dict(os.environ, VORLANE_CACHE_DIR=str(base / "cache"))
    env.pop("VORLANE_AVATAR_CACHE_GB", None)
    avatars = str(base / "cache" / "avatars")
    source = str(base / "avatar.imx")
    size = write_avatar(source, args.mb)
    mb = size / 1e6
    print(f"avatar file: {mb:.1f} MB")

    cold = in_child(source, 1, env)[0]
    print(f"cold materialise (unfold + hash + publish + sweep): {cold:.3f} s, "
          f"{mb / cold:.0f} MB/s")
    t0 = time.perf_counter()
    _open._content_key(source, os.stat(source), str(base / "no-memo"))
    hashed = time.perf_counter() - t0
    print(f"  hash alone (content key, no memo): {hashed:.3f} s, {mb / hashed:.0f} MB/s")
    unfolded = base / "unfold"
    unfolded.mkdir()
    t0 = time.perf_counter()
    _offline.unfold_imx(source, str(unfolded))
    spent = time.perf_counter() - t0
    print(f"  unfold alone: {spent:.3f} s, {mb / spent:.0f} MB/s")

    hits = in_child(source, args.hits + 1, env)
    warm = sorted(hits[1:])
    print(f"warm hit (a process's later hits, memo valid): median {ms(statistics.median(warm))},"
          f" p99 {ms(warm[int(len(warm) * 0.99)])} over {len(warm)} calls")
    print(f"first hit of a fresh process (sweeps 1 entry): {ms(hits[0])}")
    fill(avatars, args.entries)
    first = statistics.median(in_child(source, 1, env)[0] for _ in range(5))
    print(f"first hit of a fresh process (sweeps {args.entries + 1} entries): {ms(first)}"
          " (median of 5 processes)")

    keep = os.path.join(avatars, os.listdir(avatars)[0])
    t0 = time.perf_counter()
    _open._sweep(avatars, keep)
    print(f"sweep over {args.entries} entries, nothing to evict: "
          f"{ms(time.perf_counter() - t0)}")
    age_all(avatars, 7200)
    os.environ["VORLANE_AVATAR_CACHE_GB"] = "0"
    t0 = time.perf_counter()
    _open._sweep(avatars, keep)
    spent = time.perf_counter() - t0
    left = len([n for n in os.listdir(avatars) if not n.startswith(".")])
    print(f"sweep over {args.entries} entries, evicting all (cap 0): {ms(spent)}, "
          f"{left} entries left (the kept one)")


if __name__ == "__main__":
    main()
