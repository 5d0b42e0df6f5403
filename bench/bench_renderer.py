#!/usr/bin/env python3
"""Where the time of one render host chunk goes.

Drives the Renderer with the committed combined test bundle and prints, for chunk 0 and for a
steady chunk of 32 frames, the wall time of each stage (window and WSOLA, each model call,
history shifts, decoder inputs, RGB conversion on 1, 2 and 4 threads), the host's share of the
chunk (everything but the model calls) as a fraction of the chunk's 1.6 s of media, the
conversion's throughput beside a plain memory copy of the same bytes, and WSOLA's time per
44000-sample window; then the host work of each chunk on the program's own way (the serving
loop on a LitertChain, whose records leave as their frames are converted).

    python bench/bench_renderer.py [--bundle DIR] [--steady N] [--litert-threads N]

The renderer itself converts on one thread (MARLOW2_RGB_THREADS=1), so its host share is the
one-thread figure. The host share comes from the renderer's own chunk wall time minus the model
calls; the per-stage lines are best-of-N standalone calls of the same stage on the same inputs
(the 1, 2 and 4 thread conversions on fresh copies of the chunk's decoded frames).
"""
from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _package import use_package  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
CHUNK_MEDIA_S = 1.6
GOAL_HOST_SHARE = 0.03
GOAL_DIRECT_HOST_SHARE = 0.015
GOAL_WSOLA_S = 0.002


class TimedChain:
    """The real chain, with every call timed and the inputs of the last chunk kept."""

    def __init__(self, chain):
        self._chain = chain
        self.times: dict[str, list[float]] = {}
        self.last_lats: list = []
        self.last_xs = None
        self.last_n = 0

    def begin_chunk(self):
        self.times = {k: [] for k in ("run_enc", "run_tok", "run_step", "shift_hist", "run_dec_frames")}
        self.last_lats = []

    def _timed(self, name, fn, *args):
        t0 = time.perf_counter()
        out = fn(*args)
        self.times[name].append(time.perf_counter() - t0)
        return out

    def new_hist(self):
        return self._chain.new_hist()

    def shift_hist(self, h, lat):
        return self._timed("shift_hist", self._chain.shift_hist, h, lat)

    def run_enc(self, tempo):
        return self._timed("run_enc", self._chain.run_enc, tempo)

    def run_tok(self, feats):
        return self._timed("run_tok", self._chain.run_tok, feats)

    def run_step(self, hist, atok):
        lat = self._timed("run_step", self._chain.run_step, hist, atok)
        self.last_lats.append(lat)
        return lat

    def run_dec_frames(self, xs, n):
        self.last_xs, self.last_n = xs, n
        return self._timed("run_dec_frames", self._chain.run_dec_frames, xs, n)

    def model_time(self):
        return sum(sum(self.times[k]) for k in ("run_enc", "run_tok", "run_step", "run_dec_frames"))


class TimedInterpreter:
    """An interpreter as a chain's runners see it, with the time of every run added up."""

    def __init__(self, real, spent):
        self._real, self._spent = real, spent

    def __getattr__(self, name):
        return getattr(self._real, name)

    def Invoke(self, sub):
        t0 = time.perf_counter()
        self._real.Invoke(sub)
        self._spent[0] += time.perf_counter() - t0


class ChunkMeter:
    """Standard output of an in-process serving loop: discards the records and, at each
    reply's flush, notes the renderer's chunk wall time and the model time so far."""

    def __init__(self, renderer, spent):
        self.renderer, self.spent, self.marks = renderer, spent, []

    def write(self, data):
        return len(data)

    def flush(self):
        self.marks.append((self.renderer._c_wall, self.spent[0]))


def measure_direct(F, bundle, canon, threads, audio, chunks):
    """Host work of each chunk on the program's own way (_serve on a LitertChain): the
    chunk's wall time less the time of its model runs. One audio step per chunk."""
    import io
    import struct
    chain = F.LitertChain([str(bundle / "combined_litert.tflite")], canon, threads)
    spent = [0.0]
    for runner in (chain.enc, chain.tok, chain.step, chain.dec16, chain.dec8):
        runner._interpreter_wrapper = TimedInterpreter(runner._interpreter_wrapper, spent)
    r = F.Renderer(chain)
    requests = b"".join(struct.pack("<I", hi - lo) + audio[lo:hi].tobytes()
                        for lo, hi in zip([0] + [F.Renderer._need(c) for c in range(chunks - 1)],
                                          [F.Renderer._need(c) for c in range(chunks)]))
    meter = ChunkMeter(r, spent)
    F._IN, F._OUT = io.BytesIO(requests), meter
    F._serve(r, "bench")
    marks = [(0.0, 0.0)] + meter.marks[1:]  # the first flush is the READY line's
    return [(w1 - w0) - (m1 - m0) for (w0, m0), (w1, m1) in zip(marks, marks[1:])]


def best_of(fn, repeat, setup=None):
    """Smallest wall time of `repeat` calls of fn(setup())."""
    best = float("inf")
    for _ in range(repeat):
        arg = setup() if setup else None
        t0 = time.perf_counter()
        fn(arg)
        best = min(best, time.perf_counter() - t0)
    return best


def ms(s):
    return f"{s * 1e3:8.2f} ms"


def gbps(nbytes, s):
    return f"{nbytes / s / 1e9:6.2f} GB/s"


def measure_chunk(F, r, tc, ci, repeat):
    """Renders chunk ci through the renderer and times its stages; returns a figures dict."""
    prev_lat = r.prev_lat
    t_window = best_of(lambda _: r._window(ci), repeat)
    win = r._window(ci)
    t_wsola = best_of(lambda _: F.tempo_wsola(win), repeat)

    tc.begin_chunk()
    wall0 = r._c_wall
    recs = r.ready_chunks()
    assert r.ci == ci + 1, "expected exactly one chunk"
    wall = r._c_wall - wall0
    times = {k: list(v) for k, v in tc.times.items()}
    model = tc.model_time()

    blk = len(tc.last_lats)
    t_dec_in = best_of(lambda _: F.build_dec_inputs(tc.last_lats, blk, prev_lat), repeat)

    # Fresh decoded frames for each conversion (the conversion scales its input in place).
    pristine = np.stack([np.asarray(f) for f in tc._chain.run_dec_frames(tc.last_xs, tc.last_n)])
    n = pristine.shape[0]

    def fresh(_=None):
        a = pristine.copy()
        return [a[k] for k in range(n)]

    conv = {}
    for threads in (4, 2, 1):  # 4 first: the process-wide pool keeps the size it was made with
        conv[threads] = best_of(lambda px: F.px_to_rgb888_chunk(px, None, threads), repeat, fresh)

    dst = np.empty_like(pristine)
    t_copy = best_of(lambda _: np.copyto(dst, pristine), repeat)
    return dict(ci=ci, records=len(recs), frames=n, blk=blk, wall=wall, model=model, times=times,
                window=t_window, wsola=t_wsola, dec_in=t_dec_in, conv=conv, copy=t_copy,
                in_bytes=pristine.nbytes, out_bytes=n * 720 * 416 * 3)


def report(fig):
    t = fig["times"]
    print(f"\n== chunk {fig['ci']}: {fig['blk']} latents, {fig['frames']} decoded frames, {fig['records']} records")
    print(f"  window               {ms(fig['window'])}")
    print(f"  WSOLA                {ms(fig['wsola'])}")
    print(f"  enc                  {ms(sum(t['run_enc']))}")
    print(f"  tok14                {ms(sum(t['run_tok']))}")
    steps = t["run_step"]
    print(f"  step x{len(steps)}              {ms(sum(steps))}   ({ms(statistics.median(steps)).strip()} each)")
    print(f"  history shifts x{len(t['shift_hist'])}    {ms(sum(t['shift_hist']))}")
    print(f"  decoder inputs       {ms(fig['dec_in'])}")
    print(f"  dec16/dec8           {ms(sum(t['run_dec_frames']))}")
    for threads, s in sorted(fig["conv"].items()):
        print(f"  RGB conversion, {threads} thr {ms(s)}   {gbps(fig['in_bytes'], s)} of float input")
    print(f"  memcpy of the input  {ms(fig['copy'])}   {gbps(fig['in_bytes'], fig['copy'])}")
    host = fig["wall"] - fig["model"]
    print(f"  chunk wall (renderer, 1 conversion thread) {ms(fig['wall'])}, model calls {ms(fig['model'])}")
    print(f"  host work            {ms(host)}   = {host / CHUNK_MEDIA_S:.2%} of {CHUNK_MEDIA_S} s")
    ratio = fig["copy"] / fig["conv"][1]
    print(f"  conversion speed / memcpy speed (1 thread): {ratio:.2f}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bundle", default=str(ROOT / "tests/data/bundles/combined"))
    ap.add_argument("--steady", type=int, default=4, help="steady chunks to render (best is reported)")
    ap.add_argument("--streams", type=int, default=3, help="streams whose chunk 0 is rendered (best is reported)")
    ap.add_argument("--litert-threads", type=int, default=1)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args(argv)

    os.environ["MARLOW2_RGB_THREADS"] = "1"
    which = use_package()
    from vorlane._marlow2 import _ferrule as F

    bundle = Path(args.bundle)
    canon = np.fromfile(bundle / "canon.bin", dtype="<f4")
    chain = F.LitertChain([str(bundle / "combined_litert.tflite")], canon, args.litert_threads)
    tc = TimedChain(chain)
    r = F.Renderer(tc)
    assert r.rgb_threads == 1

    rng = np.random.default_rng(1)
    total = F.Renderer._need(args.steady + 1)
    t = np.arange(total) / 16000.0
    audio = (0.4 * np.sin(2 * np.pi * 150 * t) * (0.5 + 0.5 * np.sin(2 * np.pi * 0.8 * t))
             + 0.05 * rng.standard_normal(total)).astype(np.float32)

    print(f"bundle {bundle} ({which}), LiteRT threads {args.litert_threads}, cpu count {os.cpu_count()}")
    # The process's first chunk pays one-time costs (first runs of the interpreters, first touch
    # of freshly mapped buffers); it is reported on its own and the figures below use a new stream.
    tc.begin_chunk()
    r.feed(audio[: F.Renderer._need(0)])
    r.ready_chunks()
    cold_wall, cold_model = r._c_wall, tc.model_time()
    print(f"first chunk of the process: wall {ms(cold_wall).strip()}, model calls {ms(cold_model).strip()}, "
          f"host {ms(cold_wall - cold_model).strip()}")
    # Chunk 0 happens once per stream: render it on a few new streams and keep the least
    # disturbed; the last stream goes on with the steady chunks.
    firsts = []
    for _ in range(args.streams):
        r.reset()
        r.feed(audio[: F.Renderer._need(0)])
        firsts.append(measure_chunk(F, r, tc, 0, args.repeat))
    chunk0 = min(firsts, key=lambda f: f["wall"] - f["model"])
    steady = []
    for ci in range(1, args.steady + 1):
        r.feed(audio[F.Renderer._need(ci - 1) : F.Renderer._need(ci)])
        steady.append(measure_chunk(F, r, tc, ci, args.repeat))
    # Chunk 1 is the first steady-sized chunk; report the one whose host work was least disturbed.
    best = min(steady, key=lambda f: f["wall"] - f["model"])

    report(chunk0)
    report(best)

    hosts = [f["wall"] - f["model"] for f in steady]
    host = best["wall"] - best["model"]
    wsola = min(f["wsola"] for f in [chunk0] + steady)
    ratio = best["copy"] / best["conv"][1]
    print("\n== goals")
    print(f"  chunk 0 host work: {(chunk0['wall'] - chunk0['model']) / CHUNK_MEDIA_S:.2%} of real time")
    print(f"  steady host work per chunk: best {host / CHUNK_MEDIA_S:.2%}, median "
          f"{statistics.median(hosts) / CHUNK_MEDIA_S:.2%} of real time (goal < {GOAL_HOST_SHARE:.0%})"
          f"  {'met' if host / CHUNK_MEDIA_S < GOAL_HOST_SHARE else 'NOT met'}")
    print(f"  conversion vs memcpy: {ratio:.2f} (goal >= 0.50)  {'met' if ratio >= 0.5 else 'NOT met'}")
    print(f"  WSOLA per 44000-sample window: {ms(wsola).strip()} (goal < 2 ms)"
          f"  {'met' if wsola < GOAL_WSOLA_S else 'NOT met'}")
    print(f"  renderer rtf over {r._c_n} chunks: {r.rtf():.3f}")
    direct = measure_direct(F, bundle, canon, args.litert_threads, audio, args.steady + 1)
    best_d, med_d = min(direct[1:]), statistics.median(direct[1:])
    print(f"  program's own way, host work per steady chunk: best {best_d / CHUNK_MEDIA_S:.2%}, median "
          f"{med_d / CHUNK_MEDIA_S:.2%} of real time (goal < {GOAL_DIRECT_HOST_SHARE:.1%})"
          f"  {'met' if med_d / CHUNK_MEDIA_S < GOAL_DIRECT_HOST_SHARE else 'NOT met'}"
          f"; chunk 0: {direct[0] / CHUNK_MEDIA_S:.2%}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
