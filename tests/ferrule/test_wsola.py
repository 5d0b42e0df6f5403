"""WSOLA time compression: bit-exact against a plain NumPy rendering of the algorithm."""
import math

import numpy as np
import pytest
from numpy.lib.stride_tricks import sliding_window_view

OV, HOP, HALF, SEG = 192, 1120, 117, 1312


# ---------------------------------------------------------------- reference, written plainly
def ref_to_buf(d):
    s = np.clip(np.trunc(np.asarray(d, dtype=np.float64) * 2147483648.0), -2147483648.0, 2147483647.0)
    return np.floor((s + 64.0) / 128.0).astype(np.float32)


def ref_from_buf(v):
    s = np.clip(np.floor(np.asarray(v, dtype=np.float64) + 0.5) * 128.0, -2147483648.0, 2147483647.0)
    return (s / 2147483648.0).astype(np.float32)


def ref_tempo(x, factor=1.25, sequential=True):
    buf = ref_to_buf(x)
    n = buf.size
    skip = factor * HOP
    pad = HALF + SEG + 1
    n_out = max(0, math.floor(n / factor + 0.5))
    w = np.arange(OV, dtype=np.float32) * (np.float32(1.0) / np.float32(OV))
    u = np.float32(1.0) - w
    out = np.zeros(n_out, np.float32)
    z = np.zeros(pad, np.float32)
    win = sliding_window_view(np.concatenate([z, buf, z]), OV)

    def take(a, cnt):
        if a >= n or a + cnt <= 0:
            return np.zeros(cnt, np.float32)
        lo, hi = max(0, a), min(n, a + cnt)
        return np.concatenate([np.zeros(lo - a, np.float32), buf[lo:hi], np.zeros(cnt - (hi - a), np.float32)])

    q = blk = 0
    while blk * HOP < n_out:
        o0 = blk * HOP
        if blk == 0:
            block = take(0, HOP)
        else:
            tail = take(q + HOP, OV)
            nom = math.floor(blk * skip + 0.5)
            lo = nom - HALF + pad
            d = win[lo:lo + 2 * HALF + 1].astype(np.float64) - tail.astype(np.float64)
            # cumsum runs strictly left to right; np.sum would add pairwise
            ssd = np.cumsum(d * d, axis=1)[:, -1] if sequential else np.sum(d * d, axis=1)
            qj = nom - HALF + int(np.argmin(ssd))  # argmin: first NaN, else first minimum
            block = np.concatenate([tail * u + take(qj, OV) * w, take(qj + OV, HOP - OV)])
            q = qj
        emit = min(HOP, n_out - o0)
        out[o0:o0 + emit] = block[:emit]
        blk += 1
    return ref_from_buf(out)


def assert_bits(got, want):
    assert isinstance(got, np.ndarray) and got.dtype == np.float32
    assert got.shape == want.shape
    nan = np.isnan(want)
    assert np.array_equal(np.isnan(got), nan)
    assert np.array_equal(np.where(nan, 0, got).view(np.uint32), np.where(nan, 0, want).view(np.uint32))


# ---------------------------------------------------------------- signals
def signal(kind, n, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 16000.0
    if kind == "noise":
        return (rng.standard_normal(n) * 0.2).astype(np.float32)
    if kind == "noise64":  # float64 values with no float32 form
        return rng.standard_normal(n) * 0.2
    if kind == "loud":  # clipped tones at full scale: similarity sums pass 2^53
        x = 6.0 * np.sin(2 * np.pi * 173.0 * t) + 3.0 * np.sin(2 * np.pi * 411.0 * t) + rng.standard_normal(n)
        return np.clip(x, -1.5, 1.5).astype(np.float32)
    if kind == "silence":
        return np.zeros(n, np.float32)
    if kind == "nan":
        x = (rng.standard_normal(n) * 0.2).astype(np.float32)
        x[rng.choice(n, 12, replace=False)] = np.nan
        return x
    if kind == "inf":
        x = (rng.standard_normal(n) * 0.2).astype(np.float32)
        idx = rng.choice(n, 40, replace=False)
        x[idx[:20]], x[idx[20:]] = np.inf, -np.inf
        return x
    raise AssertionError(kind)


@pytest.mark.parametrize(
    "kind,n,factor",
    [
        ("noise", 44000, 1.25),
        ("noise", 44000, 1.0),
        ("noise", 44000, 0.8),
        ("noise", 30001, 1.7),
        ("noise64", 44000, 1.25),
        ("loud", 44000, 1.25),
        ("loud", 44000, 1.0),
        ("silence", 44000, 1.25),
        ("nan", 44000, 1.25),
        ("inf", 44000, 1.25),
        ("noise", 0, 1.25),
        ("noise", 1, 1.25),
        ("noise", 1400, 1.25),
        ("noise", 1401, 1.25),
        ("noise", 2600, 0.5),
    ],
)
def test_matches_reference_bit_for_bit(ferrule, kind, n, factor):
    x = signal(kind, n)
    keep = x.copy()
    got = ferrule.tempo_wsola(x, factor)
    assert_bits(got, ref_tempo(x, factor))
    assert len(got) == max(0, math.floor(n / factor + 0.5))
    assert np.array_equal(x, keep, equal_nan=True)


def test_window_of_the_renderer(ferrule):
    x = signal("loud", 44000, seed=3)
    got = ferrule.tempo_wsola(x=x)
    assert got.shape == (35200,)
    assert_bits(got, ref_tempo(x))
    finite = got[np.isfinite(got)]
    assert finite.min() >= -1.0 and finite.max() <= 1.0
    assert np.array_equal(finite * 2.0**24, np.round(finite * 2.0**24))


@pytest.mark.parametrize("n", [1, 7, 1120, 1400])
def test_short_input_is_block_zero_only(ferrule, n):
    x = signal("noise", n, seed=n)
    n_out = math.floor(n / 1.25 + 0.5)
    assert_bits(ferrule.tempo_wsola(x), ref_from_buf(ref_to_buf(x[:n_out])))


def test_summation_order_decides_the_choice(ferrule):
    # Block 1 searches starts 1283..1517 against the continuation tail = buf[1120:1312].
    # Candidate A (start 1312): 8 terms of 2^50 first, then 184 terms of 1, which a running sum
    # drops at 2^53. Candidate B (start 1504): 16 terms of 1 first, then 32 terms of 2^48,
    # exactly 2^53 + 16. Left to right A wins; an exact or pairwise sum prefers B. Every other
    # start compares full-scale noise and sums to far more.
    rng = np.random.default_rng(7)
    full = 2**24
    v = rng.integers(-full, full, 6000).astype(np.int64)
    tail = v[1120:1312]
    tail[:8] = full
    toward_zero = np.where(tail > 0, -1, 1)
    a = tail.copy()
    a[:8] = -full
    a[8:] += toward_zero[8:]
    b = tail.copy()
    b[:16] += toward_zero[:16]
    b[16:48] += toward_zero[16:48] * full
    v[1312:1504], v[1504:1696] = a, b
    x = (v.astype(np.float64) / full).astype(np.float32)
    assert np.array_equal(ref_to_buf(x), v.astype(np.float32))

    seq, pairwise = ref_tempo(x), ref_tempo(x, sequential=False)
    assert not np.array_equal(seq, pairwise)
    got = ferrule.tempo_wsola(x)
    assert_bits(got, seq)
    # the segment after the cross-fade starts at input 1312 + 192
    assert_bits(got[1312:2240], x[1504:2432])


def test_ties_take_the_most_negative_offset(ferrule):
    # Zeros wherever block 1 compares: all 235 sums are 0. The copied part of the block then
    # shows which start won: offset -117 (start 1283) puts input 1709 at output 1546.
    x = np.zeros(44000, np.float32)
    x[1709:] = signal("noise", 44000 - 1709)
    got = ferrule.tempo_wsola(x)
    assert_bits(got, ref_tempo(x))
    assert np.flatnonzero(got)[0] == 1546
    assert_bits(got[1546:2240], ref_from_buf(ref_to_buf(x[1709:2403])))


def test_silence_stays_silent(ferrule):
    got = ferrule.tempo_wsola(np.zeros(44000, np.float32))
    assert got.shape == (35200,) and not got.any()


def test_first_nan_candidate_wins(ferrule):
    # A NaN at input 1600 makes the sums of starts 1409..1517 NaN; the first of them, 1409,
    # beats every finite sum, and the NaN lands inside block 1's cross-fade, at output 1311.
    x = signal("noise", 44000, seed=5)
    x[1600] = np.nan
    got = ferrule.tempo_wsola(x)
    assert_bits(got, ref_tempo(x))
    assert np.flatnonzero(np.isnan(got)).tolist() == [1120 + 1600 - 1409]
    assert_bits(got[1312:2240], ref_from_buf(ref_to_buf(x[1601:2529])))


def test_factor_one_keeps_the_samples_outside_cross_fades(ferrule):
    x = signal("noise", 44000, seed=11)
    got = ferrule.tempo_wsola(x, 1.0)
    assert got.shape == (44000,)
    plain = np.ones(44000, bool)
    for b in range(1, 40):
        plain[b * HOP:b * HOP + OV] = False
    assert_bits(got[plain], ref_from_buf(ref_to_buf(x))[plain])


# ---------------------------------------------------------------- buffer scale conversions
@pytest.mark.parametrize(
    "value,buf",
    [
        (1.0, 16777216.0), (2.0, 16777216.0), (np.inf, 16777216.0),
        (-1.0, -16777216.0), (-3.0, -16777216.0), (-np.inf, -16777216.0),
        (63 / 2**31, 0.0), (64 / 2**31, 1.0), (-64 / 2**31, 0.0), (-65 / 2**31, -1.0),
        (1e300, 16777216.0), (0.5, 8388608.0), (np.nan, np.nan),
    ],
)
def test_to_buf_values(ferrule, value, buf):
    got = ferrule._wsola_to_buf(np.array([value]))
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, np.array([buf], np.float32))


@pytest.mark.parametrize(
    "value,pcm",
    [
        (16777216.0, 1.0), (1e12, 1.0), (np.inf, 1.0), (-16777216.0, -1.0), (-np.inf, -1.0),
        (0.5, 2.0**-24), (-0.5, 0.0), (-0.51, -(2.0**-24)), (1.49, 2.0**-24), (np.nan, np.nan),
    ],
)
def test_from_buf_values(ferrule, value, pcm):
    got = ferrule._wsola_from_buf(np.array([value]))
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, np.array([pcm], np.float32))


def test_conversions_match_reference_over_grids(ferrule):
    rng = np.random.default_rng(2)
    grid = np.arange(-70000, 70000) / 2.0**31  # every rounding boundary of (s + 64) >> 7
    wide = np.concatenate([grid, rng.standard_normal(20000) * 2, [0.0, -0.0, 1 - 2**-40, -1 + 2**-40]])
    assert_bits(ferrule._wsola_to_buf(wide), ref_to_buf(wide))
    values = np.concatenate([np.arange(-3000, 3000) / 4.0, rng.uniform(-3e7, 3e7, 20000)])
    assert_bits(ferrule._wsola_from_buf(values), ref_from_buf(values))
    ints = np.arange(-5, 5, dtype=np.int16)
    assert_bits(ferrule._wsola_from_buf(ints), ref_from_buf(ints))


def test_conversions_keep_shape(ferrule):
    m = np.linspace(-1.2, 1.2, 24).reshape(2, 3, 4)
    assert_bits(ferrule._wsola_to_buf(m), ref_to_buf(m))
    assert_bits(ferrule._wsola_from_buf(m * 2**24), ref_from_buf(m * 2**24))
    assert ferrule._wsola_to_buf([0.25, 0.5]).tolist() == [4194304.0, 8388608.0]


# ---------------------------------------------------------------- surface and failures
def test_module_names(ferrule):
    assert (ferrule.SR_WSOLA_SEGMENT, ferrule.SR_WSOLA_OVERLAP, ferrule.SR_WSOLA_SEARCH) == (1312, 192, 235)
    assert ferrule.sliding_window_view is sliding_window_view


def test_any_real_sequence(ferrule):
    ints = [0, 1, -1, 2] * 500
    assert_bits(ferrule.tempo_wsola(ints), ref_tempo(np.array(ints)))
    assert_bits(ferrule.tempo_wsola(np.array(ints, np.int16), factor=2), ref_tempo(np.array(ints), 2.0))


@pytest.mark.parametrize("factor", [0, 0.0, -0.0])
def test_zero_factor(ferrule, factor):
    with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
        ferrule.tempo_wsola(np.ones(10, np.float32), factor)


@pytest.mark.parametrize("n", [0, 5000])
def test_negative_factor_gives_empty(ferrule, n):
    got = ferrule.tempo_wsola(np.ones(n, np.float32), -1.25)
    assert got.dtype == np.float32 and got.shape == (0,)


@pytest.mark.parametrize("bad", [["a", "b"], [1.0, {}, 2.0], [[1.0], [2.0, 3.0]]])
def test_unconvertible_input_gives_numpy_error(ferrule, bad):
    with pytest.raises(Exception) as want:
        np.asarray(bad, dtype=np.float64)
    with pytest.raises(want.type) as got:
        ferrule.tempo_wsola(bad)
    assert str(got.value) == str(want.value)
    with pytest.raises(want.type, match=None):
        ferrule.tempo_wsola(bad, 0.0)  # the input is converted before the factor is used


@pytest.mark.parametrize("args", [(), (np.zeros(4), 1.25, 3)])
def test_argument_count(ferrule, args):
    with pytest.raises(TypeError):
        ferrule.tempo_wsola(*args)
