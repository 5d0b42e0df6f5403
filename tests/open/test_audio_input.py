"""Audio given as bytes, sample arrays and iterables of pieces, turned into PCM chunks."""
import numpy as np
import pytest

GENERIC = ("audio must be 16 kHz mono samples (bytes / int16 or float array), an audio file "
           "path, or an iterable of those; got ")
ARRAY = "audio arrays must be int16, or float32/float64 in [-1, 1]; got "


def s16(data):
    return np.frombuffer(data, np.int16).tolist()


def reference(a):
    """Float samples to int16 as the module must make them, NaN as 0."""
    a = np.asarray(a)
    scaled = np.clip(a, a.dtype.type(-1), a.dtype.type(1)) * a.dtype.type(32767)
    return np.where(np.isnan(scaled), 0, np.trunc(scaled)).astype(np.int16).ravel().tolist()


class Bytes2(bytearray):
    pass


@pytest.mark.parametrize("obj", [
    b"\x01\x02\x03", bytearray(b"\x01\x02\x03"), Bytes2(b"\x01\x02\x03"),
    memoryview(b"\x00\x01\x02\x03\x04")[1:4],
])
def test_raw_bytes_pass_unchecked_as_a_copy(vopen, obj):
    out = vopen._pcm(obj)
    assert type(out) is bytes and out == b"\x01\x02\x03"


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("values, expected", [
    ([0.5, -0.5], [16383, -16383]),
    ([1.0, -1.0], [32767, -32767]),
    ([2.0, -3.0], [32767, -32767]),
    ([np.inf, -np.inf], [32767, -32767]),
    ([np.nan, -np.nan, 0.25], [0, 0, 8191]),
    ([1e-9, -1e-9, 0.0, -0.0], [0, 0, 0, 0]),
    ([], []),
])
def test_float_samples_are_clipped_scaled_and_truncated(vopen, dtype, values, expected):
    assert s16(vopen._pcm(np.array(values, dtype))) == expected


def test_float32_samples_are_scaled_in_float32(vopen):
    # x * 32767 lies just below 914 in float64, but rounds up to it in float32.
    x = np.float32(0.0278939176350832)
    assert int(np.float64(x) * 32767.0) == 913
    assert s16(vopen._pcm(np.array([x], np.float32))) == [914]
    assert s16(vopen._pcm(np.array([x], np.float64))) == [913]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_large_float_arrays_match_the_reference(vopen, dtype):
    rng = np.random.default_rng(1)
    a = (rng.standard_normal(300_001) * 0.7).astype(dtype)
    a[::97] = np.nan
    a[::89] = np.inf
    a[::83] = -np.inf
    assert s16(vopen._pcm(a)) == reference(a)


@pytest.mark.parametrize("make", [
    lambda: np.arange(12, dtype=np.int16).reshape(6, 2),
    lambda: np.arange(12, dtype=np.int16).reshape(2, 6).T,  # not contiguous
    lambda: np.arange(24, dtype=np.float32).reshape(2, 3, 4) / 30,
    lambda: (np.arange(24, dtype=np.float64).reshape(4, 6) / -30)[:, ::2],
    lambda: np.array(0.5, np.float32),
    lambda: np.array(-7, np.int16),
])
def test_arrays_of_any_shape_come_out_in_row_major_order(vopen, make):
    a = make()
    expected = a.ravel().tolist() if a.dtype == np.int16 else reference(a)
    assert s16(vopen._pcm(a)) == expected


def test_read_only_arrays_are_converted(vopen):
    a = np.linspace(-1, 1, 9, dtype=np.float32)
    a.flags.writeable = False
    assert s16(vopen._pcm(a)) == reference(a)


@pytest.mark.parametrize("obj, message", [
    (np.zeros(3, np.int32), ARRAY + "int32"),
    (np.zeros(3, np.uint8), ARRAY + "uint8"),
    (np.zeros(3, np.float16), ARRAY + "float16"),
    (np.zeros(3, ">f4"), ARRAY + ">f4"),
    (5, GENERIC + "int"),
    (None, GENERIC + "NoneType"),
    ([b"ab"], GENERIC + "list"),
    (np.float32(0.5), GENERIC + "float32"),
])
def test_other_objects_are_refused(vopen, obj, message):
    with pytest.raises(TypeError) as e:
        vopen._pcm(obj)
    assert str(e.value) == message


@pytest.mark.parametrize("audio", [
    b"", b"\x01\x02", bytearray(b"\x05\x06"), memoryview(b"\x07\x08"),
    np.array([0.5], np.float32), np.array([3, 4], np.int16),
])
def test_a_single_clip_is_converted_whole(vopen, audio):
    clip = vopen._whole_clip(audio)
    assert clip == vopen._pcm(audio)
    assert list(vopen._chunks(audio)) == [clip]
    assert list(vopen._chunks(audio, clip)) == [clip]


def test_iterables_are_not_consumed_by_whole_clip(vopen):
    taken = []

    def pieces():
        for p in (b"\x01\x00", np.array([2], np.int16)):
            taken.append(p)
            yield p

    gen = pieces()
    assert vopen._whole_clip(gen) is None
    assert vopen._whole_clip([b"ab"]) is None
    assert vopen._whole_clip((b"ab",)) is None
    assert taken == []
    assert list(vopen._chunks(gen)) == [b"\x01\x00", b"\x02\x00"]


def test_an_array_of_another_dtype_counts_as_an_iterable(vopen):
    one_d = np.zeros(3, np.int32)
    assert vopen._whole_clip(one_d) is None
    with pytest.raises(TypeError) as e:
        next(vopen._chunks(one_d))
    assert str(e.value) == GENERIC + "int32"
    two_d = np.zeros((2, 3), np.uint8)
    assert vopen._whole_clip(two_d) is None
    with pytest.raises(TypeError) as e:
        next(vopen._chunks(two_d))
    assert str(e.value) == ARRAY + "uint8"


@pytest.mark.parametrize("audio, message", [
    (5, GENERIC + "int"),
    (None, GENERIC + "NoneType"),
    (np.array(5, np.int32), ARRAY + "int32"),
])
def test_a_non_iterable_that_is_no_audio_is_refused_at_once(vopen, audio, message):
    with pytest.raises(TypeError) as e:
        vopen._whole_clip(audio)
    assert str(e.value) == message


def test_pieces_are_converted_one_by_one_when_asked_for(vopen):
    items = [b"\x01\x00", np.array([0.5], np.float64), [b"nested"], b"never"]
    chunks = vopen._chunks(items)
    assert next(chunks) == b"\x01\x00"
    assert s16(next(chunks)) == [16383]
    with pytest.raises(TypeError) as e:
        next(chunks)
    assert str(e.value) == GENERIC + "list"


def test_chunks_runs_nothing_until_the_first_chunk_is_asked_for(vopen):
    chunks = vopen._chunks(5)  # would be refused at once if anything ran
    with pytest.raises(TypeError):
        next(chunks)
