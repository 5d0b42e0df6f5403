"""The producer's sample conversions, through the module functions over the C++ cores."""
import numpy as np
import pytest

from vorlane import _avatar
from vorlane._models import INT16_MAX


def reference_resample(pcm, src_sr, dst_sr):
    n = round(pcm.size * dst_sr / src_sr)
    x = np.arange(n) / n
    xp = np.arange(pcm.size) / pcm.size
    return np.interp(x, xp, pcm.astype(np.float64)).astype(pcm.dtype)


def test_i16_to_f32_scales_without_clipping():
    x = np.array([-32768, -32767, -1, 0, 1, 16384, 32767], dtype=np.int16)
    out = _avatar._i16_to_f32(x)
    assert out.dtype == np.float32 and out.shape == x.shape and out is not x
    assert np.array_equal(out, x.astype(np.float32) / np.float32(INT16_MAX))
    assert out[0] < -1.0 and out[-1] == 1.0


@pytest.mark.parametrize("arr", [
    np.zeros(0, np.int16),
    np.arange(12, dtype=np.int16).reshape(3, 4),
    np.arange(-6, 6, dtype=np.int16)[::2],  # not contiguous
    np.array([1.5, -2.25, 40000.0]),  # other element types convert first
    np.array([3, -4], dtype=">i2"),
    np.arange(70000, dtype=np.int32) - 35000,
    (np.arange(1 << 20) % 65536 - 32768).astype(np.int16),  # long enough to release the GIL
])
def test_i16_to_f32_shapes_and_types(arr):
    out = _avatar._i16_to_f32(arr)
    assert out.dtype == np.float32 and out.shape == arr.shape
    assert np.array_equal(out, arr.astype(np.float32) / np.float32(INT16_MAX))


def test_resample_returns_its_input_when_nothing_to_do():
    pcm = np.arange(5, dtype=np.float32)
    assert _avatar._resample_linear(pcm, 16000, 16000) is pcm
    assert _avatar._resample_linear(pcm, 16000.0, 16000) is pcm
    empty = np.zeros(0, np.float32)
    assert _avatar._resample_linear(empty, 0, 16000) is empty


@pytest.mark.parametrize("pcm,src,expected", [
    ([1.0, 3.0], 8000, [1.0, 2.0, 3.0, 3.0]),  # the last sample is held
    ([0.0, 1.0, 2.0, 3.0, 4.0], 48000, [0.0, 2.5]),  # 5/3 rounds to 2
    ([0.0, 1.0, 2.0], 32000, [0.0, 1.5]),  # 1.5 rounds to 2
    ([0.0, 1.0, 2.0, 3.0, 4.0], 32000, [0.0, 2.5]),  # 2.5 rounds to 2 as well
    ([7.0], 48000, []),  # 1/3 rounds to 0
    ([1.0], -16000, []),  # a negative rate gives no samples
])
def test_resample_cases(pcm, src, expected):
    out = _avatar._resample_linear(np.array(pcm, np.float32), src, 16000)
    assert out.dtype == np.float32
    assert out.tolist() == expected


@pytest.mark.parametrize("src", [8000, 11025, 22050, 24000, 44100, 48000, 15999, 16001, 7])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_resample_matches_interp_bit_for_bit(src, dtype):
    pcm = np.random.default_rng(src).standard_normal(4001).astype(dtype)
    out = _avatar._resample_linear(pcm, src, 16000)
    assert out.dtype == dtype
    assert np.array_equal(out, reference_resample(pcm, src, 16000))


def test_resample_keeps_other_element_types_and_long_input():
    pcm = np.array([0, 100, -100, 32767], dtype=np.int16)
    out = _avatar._resample_linear(pcm, 8000, 16000)
    assert out.dtype == np.int16 and out.tolist() == [0, 50, 100, 0, -100, 16333, 32767, 32767]
    long = np.random.default_rng(1).standard_normal(1 << 20).astype(np.float32)
    assert np.array_equal(_avatar._resample_linear(long, 48000, 16000),
                          reference_resample(long, 48000, 16000))


def test_resample_infinities_as_numpy_does():
    pcm = np.array([0.0, np.inf, 1.0, 1.0, -np.inf], np.float64)
    assert np.array_equal(_avatar._resample_linear(pcm, 7000, 16000),
                          reference_resample(pcm, 7000, 16000), equal_nan=True)


@pytest.mark.parametrize("src,error", [(0, ZeroDivisionError), ("8000", TypeError)])
def test_resample_refuses_bad_rates(src, error):
    with pytest.raises(error):
        _avatar._resample_linear(np.ones(3, np.float32), src, 16000)
