#!/usr/bin/env python3
"""Load the generated LiteRT models with the real runtime and look at them.

Needs only numpy and ai-edge-litert (no converter):

    python tools/check_bundles.py [--data tests/data] [--png-dir /tmp/bundle_check]
                                  [--wav speech.wav] [--threads 2]

It lists every signature of every model (input/output names, shapes, dtypes),
runs the demo chain of the combined bundle over a synthetic signal (silence,
then a loud stretch), writes PNGs of a silent and a loud frame, checks that
the mouth opens with loudness and that the split bundle's first file wins for
"dec8", and prints the time of each signature call. With --wav (16 kHz mono,
16-bit PCM or float32) it also prints the mouth opening per frame of that
speech.
"""

from __future__ import annotations

import argparse
import struct
import sys
import time
import wave
import zlib
from pathlib import Path

import numpy as np
from ai_edge_litert.interpreter import Interpreter

LC, CTX, LH, LW = 16, 16, 90, 52
NA, CA, FH, FW = 16, 384, 720, 416
WIN, TEMPO = 44000, 35200
SIGS = ("enc", "tok14", "step", "dec16", "dec8")


def write_png(path: Path, rgb: np.ndarray) -> None:
    """rgb: uint8 (H, W, 3)."""
    h, w, _ = rgb.shape
    raw = b"".join(b"\x00" + rgb[y].tobytes() for y in range(h))

    def chunk(tag, data):
        c = struct.pack(">I", len(data)) + tag + data
        return c + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    path.write_bytes(b"\x89PNG\r\n\x1a\n"
                     + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def to_rgb8(frame: np.ndarray) -> np.ndarray:
    return (np.clip(frame, 0.0, 1.0) * 255.0 + 0.5).astype(np.uint8).transpose(1, 2, 0).copy()


class Chain:
    """The render host's use of the runners, reduced to what the check needs."""

    def __init__(self, paths, canon, threads):
        self.its, self.r = [], {}
        for p in paths:
            it = Interpreter(model_path=str(p), num_threads=threads)
            it.allocate_tensors()
            self.its.append(it)
            for name in it.get_signature_list():
                self.r.setdefault(name, it.get_signature_runner(name))
        missing = [s for s in SIGS if s not in self.r]
        if missing:
            raise RuntimeError(f"missing {missing}")
        shapes = [(k, len(v["shape"])) for k, v in self.r["step"].get_input_details().items()]
        r5 = [k for k, n in shapes if n == 5]
        self.hist_key = r5[0] if r5 else "args_0"
        self.atok_key = "args_1" if self.hist_key == "args_0" else "args_0"
        self.canon = np.asarray(canon, np.float32).reshape(LC, LH * LW).copy()
        self.times = {s: [] for s in SIGS}

    def _run(self, sig, **kw):
        t0 = time.perf_counter()
        out = self.r[sig](**kw)["output_0"]
        self.times[sig].append(time.perf_counter() - t0)
        return out

    def new_hist(self):
        h = np.ascontiguousarray(np.broadcast_to(self.canon[:, None, :], (LC, CTX, LH * LW)))
        return h.reshape(1, LC, CTX, LH, LW)

    @staticmethod
    def shift_hist(h, lat):
        h[0, :, :-1] = h[0, :, 1:].copy()
        h[0, :, -1] = np.reshape(lat, (LC, LH, LW))

    def enc(self, tempo):
        return self._run("enc", args_0=tempo.reshape(1, TEMPO))

    def tok(self, feats):
        return self._run("tok14", args_0=feats).reshape(14, NA, CA)

    def step(self, hist, atok):
        kw = {self.hist_key: hist, self.atok_key: atok.reshape(1, NA, CA)}
        return self._run("step", **kw).reshape(LC, LH, LW)

    def dec(self, xs, n):
        frames, done = [], 0
        while done < n:
            rem = n - done
            b = 16 if rem > 8 else 8
            take = min(rem, b)
            buf = np.zeros((b, 36, LH, LW), np.float32)
            buf[:take] = xs[done:done + take]
            out = self._run("dec16" if b == 16 else "dec8", args_0=buf)
            frames.extend(out[i] for i in range(take))
            done += take
        return frames


def build_dec_inputs(lats, blk, prev_lat):
    specs = [(j, p) for j in range(blk)
             for p in range(3 if (j == 0 and prev_lat is None) else 0, 4)]
    xs = np.zeros((len(specs), 36, LH * LW), np.float32)
    for k, (j, p) in enumerate(specs):
        prev = lats[j - 1] if j > 0 else (prev_lat if prev_lat is not None else lats[0])
        xs[k, :LC] = np.reshape(lats[j], (LC, -1))
        xs[k, LC:2 * LC] = np.reshape(prev, (LC, -1))
        xs[k, 2 * LC + p] = 1.0
    return xs.reshape(-1, 36, LH, LW), len(specs)


def compress(win):
    """Stand-in for the host's WSOLA: plain linear resampling 44000 -> 35200.

    It keeps the loudness envelope in place, which is all the demo models read.
    """
    t = np.arange(TEMPO, dtype=np.float64) * (WIN / TEMPO)
    return np.interp(t, np.arange(WIN), win).astype(np.float32)


def render(chain, pcm):
    """Render a whole stream the way the host's chunk schedule does.

    Returns a list of (presentation index, frame (3, FH, FW) float32).
    """
    hist, prev_lat, px, out = chain.new_hist(), None, 3, []
    end_fi = (len(pcm) + 799) // 800 - 1
    n_chunks = max(1, (end_fi + 12 + 31) // 32)
    for ci in range(n_chunks):
        s0 = 0 if ci <= 1 else (ci - 1) * 25600
        hi = min(s0 + WIN, (ci + 1) * 25600, len(pcm))
        win = np.zeros(WIN, np.float32)
        if hi > s0:
            win[:hi - s0] = pcm[s0:hi]
        tempo = compress(win) * np.float32(3.0)
        tok = chain.tok(chain.enc(tempo))
        blk, row0 = (6, 0) if ci == 0 else (8, 6)
        lats = []
        for j in range(blk):
            lat = chain.step(hist, tok[row0 + j])
            chain.shift_hist(hist, lat)
            lats.append(lat)
        xs, n = build_dec_inputs(lats, blk, prev_lat)
        frames = chain.dec(xs, n)
        prev_lat = lats[-1]
        for k, f in enumerate(frames):
            for _ in range(2 if (ci == 0 and k == 0) else 1):
                out.append((px, f))
                px += 1
    return out


def mouth_open_px(frame):
    """Height in pixels of the dark run down the mouth column."""
    col = frame[0, 380:540, FW // 2]          # red channel, centre column, mouth area
    dark = col < 0.5
    return int(dark.sum())


def list_model(path: Path):
    it = Interpreter(model_path=str(path), num_threads=1)
    it.allocate_tensors()
    print(f"\n{path}  ({path.stat().st_size} bytes)")
    for name in it.get_signature_list():
        r = it.get_signature_runner(name)
        ins = ", ".join(f"{k} {np.dtype(v['dtype']).name}{tuple(int(s) for s in v['shape'])}"
                        for k, v in r.get_input_details().items())
        outs = ", ".join(f"{k} {np.dtype(v['dtype']).name}{tuple(int(s) for s in v['shape'])}"
                         for k, v in r.get_output_details().items())
        print(f"  {name:6s} in: {ins}\n  {'':6s} out: {outs}")
    return it


def read_wav(path):
    with wave.open(str(path), "rb") as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1, "need 16 kHz mono"
        data = w.readframes(w.getnframes())
        if w.getsampwidth() == 2:
            return np.frombuffer(data, "<i2").astype(np.float32) / 32768.0
        return np.frombuffer(data, "<f4").astype(np.float32)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default=str(Path(__file__).resolve().parent.parent / "tests" / "data"))
    ap.add_argument("--png-dir", default="/tmp/bundle_check")
    ap.add_argument("--wav")
    ap.add_argument("--threads", type=int, default=2)
    ns = ap.parse_args(argv)
    data, pngs = Path(ns.data), Path(ns.png_dir)
    pngs.mkdir(parents=True, exist_ok=True)

    for p in sorted(data.rglob("*.tflite")):
        list_model(p)

    comb = data / "bundles" / "combined"
    canon = np.fromfile(comb / "canon.bin", "<f4")
    assert canon.size == LC * LH * LW, canon.size
    split_canon = np.fromfile(data / "bundles" / "split" / "canon.bin", "<f4")
    assert np.array_equal(canon, split_canon)
    chain = Chain([comb / "combined_litert.tflite"], canon, ns.threads)

    # Synthetic stream: 1 s silence, 1 s of loud buzz (RMS ~0.2), 1 s quiet
    # buzz (RMS ~0.02), 1 s silence.
    sr = 16000
    t = np.arange(4 * sr) / sr
    buzz = np.sign(np.sin(2 * np.pi * 140 * t)) * 0.6 * np.sin(2 * np.pi * 600 * t)
    env = np.concatenate([np.zeros(sr), np.full(sr, 0.5), np.full(sr, 0.05), np.zeros(sr)])
    pcm = (buzz * env).astype(np.float32)
    frames = render(chain, pcm)
    print(f"\nsynthetic stream: {len(pcm)} samples -> {len(frames)} frame records, "
          f"indices {frames[0][0]}..{frames[-1][0]}")
    by_idx = dict(frames)
    opens = {i: mouth_open_px(f) for i, f in frames}
    for lo, hi, what in ((5, 19, "silence"), (23, 39, "loud"), (43, 59, "quiet"), (65, 78, "silence")):
        vals = [opens[i] for i in range(lo, hi)]
        print(f"  frames {lo}-{hi - 1} ({what}): mouth height px min {min(vals)} max {max(vals)}")
    sil, loud, quiet = by_idx[10], by_idx[30], by_idx[50]
    write_png(pngs / "silent.png", to_rgb8(sil))
    write_png(pngs / "loud.png", to_rgb8(loud))
    write_png(pngs / "quiet.png", to_rgb8(quiet))
    assert opens[30] > opens[50] > opens[10], (opens[10], opens[30], opens[50])
    allv = np.stack([f for _, f in frames])
    print(f"  value range over all frames: {allv.min():.4f} .. {allv.max():.4f}")
    assert allv.min() >= 0.0 and allv.max() <= 1.0

    # The split bundle: shared-enc.tflite first, so its own dec8 wins.
    sp = data / "bundles" / "split"
    sch = Chain([sp / "shared-enc.tflite", sp / "identity.tflite"], canon, ns.threads)
    xs, _ = build_dec_inputs([np.zeros((LC, LH, LW), np.float32)], 1, None)
    buf8 = np.zeros((8, 36, LH, LW), np.float32)
    buf8[:1] = xs
    buf16 = np.zeros((16, 36, LH, LW), np.float32)
    buf16[:1] = xs
    print("\nsplit bundle corner pixel: dec8", sch.r["dec8"](args_0=buf8)["output_0"][0, :, 0, 0],
          " dec16", sch.r["dec16"](args_0=buf16)["output_0"][0, :, 0, 0],
          " combined dec8", chain.r["dec8"](args_0=buf8)["output_0"][0, :, 0, 0])

    # Fixture models: who gets the history?
    hist = chain.new_hist()
    atok = np.full((1, NA, CA), 7.0, np.float32)
    print(f"\nfixture step models (history mean {hist.mean():.6f}, token mean 7.0):")
    for name in ("step_hist_args1", "step_two_rank5", "step_no_rank5"):
        fx = Chain([data / "models" / f"{name}.tflite", comb / "combined_litert.tflite"], canon, 1)
        o = fx.step(hist, atok)
        print(f"  {name}: hist_key={fx.hist_key} atok_key={fx.atok_key} "
              f"out ch0={o[0, 0, 0]:.6f} ch1={o[1, 0, 0]:.6f}")
    try:
        Chain([data / "models" / "no_dec8.tflite"], canon, 1)
        print("  no_dec8: UNEXPECTEDLY complete")
    except RuntimeError as e:
        print(f"  no_dec8: {e}")

    if ns.wav:
        speech = read_wav(ns.wav)
        wf = render(chain, speech)
        print(f"\n{ns.wav}: {len(speech) / sr:.2f} s, {len(wf)} frame records")
        line = []
        for i, f in wf:
            line.append(mouth_open_px(f))
        print("  mouth height px per frame:", " ".join(map(str, line)))
        write_png(pngs / "speech_max.png", to_rgb8(wf[int(np.argmax(line))][1]))

    # Timings: per signature, num_threads as given; first call of each excluded.
    rng = np.random.default_rng(0)
    x16 = rng.random((16, 36, LH, LW), dtype=np.float32)
    x8 = x16[:8].copy()
    bench = Chain([comb / "combined_litert.tflite"], canon, ns.threads)
    h = bench.new_hist()
    tempo = rng.standard_normal(TEMPO).astype(np.float32) * 0.3
    feats = bench.enc(tempo)
    tok = bench.tok(feats)
    for _ in range(3):
        bench.step(h, tok[0])
        bench.dec(x16, 16)
        bench.dec(x8, 8)
    bench.times = {s: [] for s in SIGS}
    for _ in range(20):
        bench.enc(tempo)
        bench.tok(feats)
        bench.step(h, tok[0])
        bench.dec(x16, 16)
        bench.dec(x8, 8)
    print(f"\ntimings with num_threads={ns.threads} (20 calls each, ms): ")
    for s in SIGS:
        v = np.array(bench.times[s]) * 1e3
        print(f"  {s:6s} median {np.median(v):7.2f}  min {v.min():7.2f}  max {v.max():7.2f}")
    # Where a decoder call's time goes: the runtime's invoke versus copying the
    # 57.5 MB (dec16) output into a new NumPy array. Uses the runner's private
    # fields, so it is skipped when the runtime does not have them.
    try:
        for sig, x in (("dec16", x16), ("dec8", x8)):
            r = bench.r[sig]
            w, sg = r._interpreter_wrapper, r._subgraph_index
            iidx, oidx = r._inputs["args_0"], dict(r._outputs)["output_0"]
            inv, get = [], []
            for _ in range(20):
                w.SetTensor(iidx, x, sg)
                t0 = time.perf_counter()
                w.Invoke(sg)
                t1 = time.perf_counter()
                w.GetTensor(oidx, sg)
                t2 = time.perf_counter()
                inv.append(t1 - t0)
                get.append(t2 - t1)
            print(f"  {sig:6s} invoke median {np.median(inv) * 1e3:6.2f} min {min(inv) * 1e3:6.2f}; "
                  f"output fetch median {np.median(get) * 1e3:6.2f} min {min(get) * 1e3:6.2f}")
    except AttributeError as e:
        print(f"  (no invoke breakdown: {e})")
    print(f"\nPNGs in {pngs}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
