#!/usr/bin/env python3
"""Write the LiteRT model files that the render host's tests and demo load.

Run it in a venv that has the converter (tools/requirements-gen.txt):

    python tools/make_bundles.py            # writes under tests/data/
    python tools/make_bundles.py --out DIR  # writes under DIR instead

Nothing at test time needs the converter: the generated files are committed.

Outputs (see tests/data/README.md for what each model computes):

    bundles/combined/combined_litert.tflite   enc, tok14, step, dec16, dec8
    bundles/combined/canon.bin                74880 float32 values, little-endian
    bundles/split/shared-enc.tflite           enc, tok14, dec8 (green-tinted decoder)
    bundles/split/identity.tflite             step, dec16, dec8
    bundles/split/canon.bin                   same bytes as the combined one
    models/step_hist_args1.tflite             step: args_0 = tokens, args_1 = history
    models/step_two_rank5.tflite              step: args_0 and args_1 both rank 5
    models/step_no_rank5.tflite               step: no rank-5 input
    models/no_dec8.tflite                     enc, tok14, step, dec16 (no dec8)

The combined bundle is a tiny talking head: the encoder measures the loudness
of each 50 ms frame slot, the tokeniser hands four slots to each latent step,
the step writes them into latent channels 0-3 (plus a slowly smoothed loudness
in channel 4 that depends on the history), and the decoder draws a face whose
mouth opens with the loudness of the frame's own slot.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import shutil
import sys
import tempfile
from pathlib import Path

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
os.environ.setdefault("TF_ENABLE_ONEDNN_OPTS", "0")

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402

# Shapes the render host uses.
TEMPO_SAMPLES = 35200      # time-compressed audio window fed to "enc"
SLOT = 640                 # compressed samples per 800-sample frame slot
SLOTS = 56                 # 55 slots of audio, padded to 56
LAST_SLOT = 54             # last slot that holds audio of the window
LC, CTX, LH, LW = 16, 16, 90, 52
NA, CA = 16, 384
FH, FW = 720, 416
CANON_SEED = 20260511

# Loudness curve of the encoder: RMS of the (already 3.0-scaled) samples of
# one slot, mapped log-linearly from LOUD_FLOOR (0.0) to LOUD_FULL (1.0).
LOUD_FLOOR = 0.03
LOUD_FULL = 0.6

# Face geometry in full-frame pixels (x to the right, y down).
FACE_CX, FACE_CY, FACE_AX, FACE_AY = 208.0, 350.0, 165.0, 215.0
EYE_DX, EYE_Y, EYE_AX, EYE_AY = 62.0, 290.0, 24.0, 15.0
MOUTH_Y = 460.0
MOUTH_AX0, MOUTH_AX1 = 58.0, 12.0   # half width: closed, extra when fully open
MOUTH_AY0, MOUTH_AY1 = 4.0, 54.0    # half height: closed, extra when fully open
BOB_PX = 14.0                       # head rises this much at smoothed loudness 1

# Colour of the face (R, G, B); the background is 5/7 of it and the eyes and
# mouth 1/7 (see make_dec).
TINT = (0.98, 0.80, 0.64)
TINT_SPLIT_DEC8 = (0.55, 0.95, 0.60)  # shared-enc.tflite's own dec8: green


def _spec(shape):
    return tf.TensorSpec(shape, tf.float32)


# --------------------------------------------------------------------------
# Demo avatar signatures
# --------------------------------------------------------------------------

def make_enc():
    log_floor = float(np.log(LOUD_FLOOR))
    log_span = float(np.log(LOUD_FULL) - np.log(LOUD_FLOOR))

    def enc(*args):
        x = args[0]                                          # (1, 35200)
        x = tf.pad(x, [[0, 0], [0, SLOTS * SLOT - TEMPO_SAMPLES]])
        x = tf.reshape(x, [1, SLOTS, SLOT])
        rms = tf.sqrt(tf.reduce_mean(tf.square(x), axis=2))  # (1, 56)
        lg = tf.math.log(tf.maximum(rms, 1e-6))
        return tf.clip_by_value((lg - log_floor) / log_span, 0.0, 1.0)

    return tf.function(enc, input_signature=[_spec([1, TEMPO_SAMPLES])])


def make_tok14():
    # Token row r serves latent step r; token k of it carries the loudness of
    # slot 4r + k % 4 (clamped to the window's last slot of audio).
    r = np.arange(14)[:, None]
    k = np.arange(NA)[None, :]
    idx = np.minimum(4 * r + k % 4, LAST_SLOT).astype(np.int32)

    def tok14(*args):
        loud = tf.reshape(args[0], [SLOTS])
        t = tf.gather(loud, tf.constant(idx))               # (14, 16)
        return tf.broadcast_to(tf.reshape(t, [14, NA, 1]), [14, NA, CA])

    return tf.function(tok14, input_signature=[_spec([1, SLOTS])])


def make_step():
    def step(*args):
        hist, tok = args[0], args[1]     # (1,16,16,90,52), (1,16,384)
        newest = hist[:, :, CTX - 1]                        # (1, 16, 90, 52)
        loud4 = tok[:, 0:4, 0]                              # (1, 4)
        ch0_3 = tf.broadcast_to(tf.reshape(loud4, [1, 4, 1, 1]), [1, 4, LH, LW])
        mean_loud = tf.reduce_mean(loud4)
        ch4 = 0.8 * newest[:, 4:5] + 0.2 * mean_loud
        return tf.concat([ch0_3, ch4, newest[:, 5:LC]], axis=1)

    return tf.function(step, input_signature=[_spec([1, LC, CTX, LH, LW]),
                                              _spec([1, NA, CA])])


def _ellipse_terms(yy, xx, cy, cx, ay, ax, sharp):
    """Row and column terms whose sum is sharp * (1 - t), t the ellipse form.

    t = ((x - cx) / ax)^2 + ((y - cy) / ay)^2 is below 1 inside the ellipse.
    yy: (1,1,FH,1) row coordinates; xx: (1,1,1,FW) column coordinates (or
    offsets); cy, ay, ax, sharp: (B,1,1,1) tensors or floats. Both terms stay
    small ((B,1,FH,1) and (B,1,1,FW)); only their sum is frame-sized.
    """
    row = sharp * (1.0 - tf.square((yy - cy) / ay))
    col = -sharp * tf.square((xx - cx) / ax)
    return row, col


def make_dec(batch, tint=TINT):
    """Decoder: (B,36,90,52) -> (B,3,720,416) in [0, 1].

    Every pixel gets a level L and the frame is L * tint / 7:
    background 5, face 7, eyes and mouth 1, with soft (anti-aliased) edges.
      face  = clamp(rf + cf, -1, 1)       -1 outside, 1 inside
      eye   = clamp(6 + re + ce, 0, 6)     6 outside, 0 inside
      mouth = clamp(6 + rm + cm, 0, 6)     6 outside, 0 inside
      L     = face + min(eye, mouth)
    The clamps fold into the adds as fused activations, so the frame-sized
    work is five single-plane ops and one three-plane multiply.
    """
    yy = tf.constant(np.arange(FH, dtype=np.float32).reshape(1, 1, FH, 1))
    xx = tf.constant(np.arange(FW, dtype=np.float32).reshape(1, 1, 1, FW))
    # |x - centre| - eye offset: one ellipse formula draws both eyes.
    eye_xx = tf.constant((np.abs(np.arange(FW, dtype=np.float32) - FACE_CX) - EYE_DX)
                         .reshape(1, 1, 1, FW))
    colour = tf.constant((np.asarray(tint, np.float32) / 7.0).reshape(1, 3, 1, 1))

    def dec(*args):
        x = args[0]                                          # (B, 36, 90, 52)
        cur = tf.reduce_mean(x[:, 0:5], axis=[2, 3])         # (B, 5)
        onehot = tf.reduce_mean(x[:, 32:36], axis=[2, 3])    # (B, 4)
        loud = tf.reduce_sum(cur[:, 0:4] * onehot, axis=1)   # (B,)
        o = tf.reshape(tf.clip_by_value(loud, 0.0, 1.0), [batch, 1, 1, 1])
        bob = tf.reshape(tf.clip_by_value(cur[:, 4], 0.0, 1.0), [batch, 1, 1, 1]) * BOB_PX

        rf, cf = _ellipse_terms(yy, xx, FACE_CY - bob, FACE_CX, FACE_AY, FACE_AX,
                                FACE_AX / 4.0)
        face = tf.clip_by_value(rf + cf, -1.0, 1.0)
        re, ce = _ellipse_terms(yy, eye_xx, EYE_Y - bob, 0.0, EYE_AY, EYE_AX,
                                -6.0 * EYE_AY / 4.0)
        eye = tf.nn.relu6((re + 6.0) + ce)
        m_ay = MOUTH_AY0 + MOUTH_AY1 * o
        m_ax = MOUTH_AX0 + MOUTH_AX1 * o
        rm, cm = _ellipse_terms(yy, xx, MOUTH_Y - bob, FACE_CX, m_ay, m_ax,
                                -6.0 * (m_ay / 4.0 + 0.5))
        mouth = tf.nn.relu6((rm + 6.0) + cm)
        level = face + tf.minimum(eye, mouth)                # (B,1,FH,FW)
        return level * colour                                # (B,3,FH,FW)

    return tf.function(dec, input_signature=[_spec([batch, 36, LH, LW])])


# --------------------------------------------------------------------------
# Fixture signatures
# --------------------------------------------------------------------------

def make_probe_step(shape0, shape1):
    """A "step" whose output tells which input received what.

    Output (1,16,90,52): channel 0 = mean of "args_0", channel 1 = mean of
    "args_1", every other channel 0. Both inputs are flattened first, so the
    runtime may resize them to whatever shape the caller passes.
    """
    def step(*args):
        m0 = tf.reduce_mean(tf.reshape(args[0], [-1]))
        m1 = tf.reduce_mean(tf.reshape(args[1], [-1]))
        v = tf.concat([tf.stack([m0, m1]), tf.zeros([LC - 2])], axis=0)
        return tf.broadcast_to(tf.reshape(v, [1, LC, 1, 1]), [1, LC, LH, LW])

    return tf.function(step, input_signature=[_spec(shape0), _spec(shape1)])


def make_flat_dec(batch):
    """A trivial decoder: every output value is 0.5 + mean of the input.

    The frame-sized result comes from one broadcasting add of a (B,3,1,FW)
    and a (1,1,FH,1) term, which the runtime does fast; a frame-sized
    broadcast_to would take a slow generic path.
    """
    half = tf.constant(np.full((1, 1, FH, 1), 0.5, np.float32))

    def dec(*args):
        m = tf.reduce_mean(args[0])
        return tf.broadcast_to(tf.reshape(m, [1, 1, 1, 1]), [batch, 3, 1, FW]) + half

    return tf.function(dec, input_signature=[_spec([batch, 36, LH, LW])])


# --------------------------------------------------------------------------
# Conversion and output
# --------------------------------------------------------------------------

def convert(sigs: dict) -> bytes:
    """Convert the given {signature name: tf.function} into one model."""
    module = tf.Module()
    for name, fn in sigs.items():
        setattr(module, "sig_" + name, fn)
    concrete = {name: fn.get_concrete_function() for name, fn in sigs.items()}
    tmp = tempfile.mkdtemp(prefix="make_bundles_")
    try:
        sm = os.path.join(tmp, "sm")
        tf.saved_model.save(module, sm, signatures=concrete)
        conv = tf.lite.TFLiteConverter.from_saved_model(sm, signature_keys=list(sigs))
        conv.target_spec.supported_ops = [tf.lite.OpsSet.TFLITE_BUILTINS]
        return bytes(conv.convert())
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def canon_bytes() -> bytes:
    rng = np.random.Generator(np.random.PCG64(CANON_SEED))
    vals = (rng.random(LC * LH * LW) - 0.5) * 0.1         # in [-0.05, 0.05)
    return vals.astype("<f4").tobytes()


def write(path: Path, data: bytes) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    print(f"{len(data):9d}  {hashlib.sha256(data).hexdigest()[:16]}  {path}")


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=str(Path(__file__).resolve().parent.parent / "tests" / "data"),
                    help="output directory (default: tests/data of this repo)")
    ns = ap.parse_args(argv)
    out = Path(ns.out)

    enc, tok, step = make_enc(), make_tok14(), make_step()
    dec16, dec8 = make_dec(16), make_dec(8)
    canon = canon_bytes()

    combined = out / "bundles" / "combined"
    write(combined / "combined_litert.tflite",
          convert({"enc": enc, "tok14": tok, "step": step, "dec16": dec16, "dec8": dec8}))
    write(combined / "canon.bin", canon)

    split = out / "bundles" / "split"
    write(split / "shared-enc.tflite",
          convert({"enc": enc, "tok14": tok, "dec8": make_dec(8, TINT_SPLIT_DEC8)}))
    write(split / "identity.tflite", convert({"step": step, "dec16": dec16, "dec8": dec8}))
    write(split / "canon.bin", canon)

    hist = [1, LC, CTX, LH, LW]
    models = out / "models"
    write(models / "step_hist_args1.tflite",
          convert({"step": make_probe_step([1, NA, CA], hist)}))
    write(models / "step_two_rank5.tflite",
          convert({"step": make_probe_step(hist, hist)}))
    write(models / "step_no_rank5.tflite",
          convert({"step": make_probe_step([1, LC, CTX, LH * LW], [1, NA * CA])}))
    write(models / "no_dec8.tflite",
          convert({"enc": enc, "tok14": tok, "step": step, "dec16": make_flat_dec(16)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
