"""Audio given as bytes, sample arrays and iterables of pieces, turned into PCM chunks."""
import numpy as np
import pytest

from _render_util import ScriptedEngine
from vorlane._errors import Failed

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
    lambda: np.arange(12, dtype=np.int16).reshape(12, 1),
    lambda: np.arange(12, dtype=np.int16).reshape(1, 12),
    lambda: np.arange(24, dtype=np.int16).reshape(2, 12)[:1, ::2],  # not contiguous
    lambda: np.arange(24, dtype=np.float32).reshape(1, 24, 1) / 30,
    lambda: (np.arange(24, dtype=np.float64).reshape(24, 1) / -30)[::3],
    lambda: np.array(0.5, np.float32),
    lambda: np.array(-7, np.int16),
])
def test_mono_arrays_of_any_rank_come_out_in_order(vopen, make):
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


def test_an_array_is_always_one_clip(vopen):
    for refused in (np.zeros(3, np.int32), np.zeros((2, 3), np.uint8)):
        with pytest.raises(TypeError) as e:
            vopen._whole_clip(refused)
        assert str(e.value) == ARRAY + str(refused.dtype)
    pieces = np.array([b"\x01\x00", b"\x02\x00"], dtype=object)  # not taken as pieces
    with pytest.raises(TypeError) as e:
        vopen._whole_clip(pieces)
    assert str(e.value) == ARRAY + "object"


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


MONO = ("audio arrays must be mono, one channel of samples (shape (n,), (n, 1) or (1, n)); "
        "got shape ")
REFUSED_ARRAYS = [  # (case, array, error type, message)
    ("int32", np.zeros(1600, np.int32), TypeError, ARRAY + "int32"),
    ("float16", np.zeros(1600, np.float16), TypeError, ARRAY + "float16"),
    ("complex", np.zeros(1600, np.complex64), TypeError, ARRAY + "complex64"),
    ("big-endian int16", np.zeros(1600, ">i2"), TypeError, ARRAY + ">i2"),
    ("big-endian float32", np.zeros(1600, ">f4"), TypeError, ARRAY + ">f4"),
    ("object", np.array([b"\0\0"] * 4, dtype=object), TypeError, ARRAY + "object"),
    ("bool", np.zeros(1600, bool), TypeError, ARRAY + "bool"),
    ("stereo int16", np.zeros((1600, 2), np.int16), ValueError, MONO + "(1600, 2)"),
    ("stereo float32", np.zeros((1600, 2), np.float32), ValueError, MONO + "(1600, 2)"),
    ("channels first", np.zeros((2, 1600), np.float64), ValueError, MONO + "(2, 1600)"),
    ("three dimensions", np.zeros((2, 1, 800), np.int16), ValueError, MONO + "(2, 1, 800)"),
    ("no samples, two channels", np.zeros((0, 2), np.int16), ValueError, MONO + "(0, 2)"),
    ("stereo and int32", np.zeros((1600, 2), np.int32), TypeError, ARRAY + "int32"),
]


@pytest.mark.parametrize("case, audio, error, message", REFUSED_ARRAYS,
                         ids=[c[0] for c in REFUSED_ARRAYS])
def test_an_array_that_cannot_be_taken_is_refused_when_the_render_starts(
        vopen, case, audio, error, message):
    engine = ScriptedEngine()
    avatar = vopen.Avatar(engine, "calder2-light")
    frames = avatar.render(audio)
    with pytest.raises(error) as e:
        next(frames)
    assert type(e.value) is error and str(e.value) == message
    assert engine.log == []  # refused before the engine was asked for anything


@pytest.mark.parametrize("case, audio, error, message", REFUSED_ARRAYS,
                         ids=[c[0] for c in REFUSED_ARRAYS])
def test_an_item_that_cannot_be_taken_stops_the_render(vopen, case, audio, error, message):
    engine = ScriptedEngine()
    frames = vopen.Avatar(engine, "calder2-light").render([np.zeros(1600, np.int16), audio])
    with pytest.raises(Failed) as e:
        list(frames)
    assert str(e.value) == "the render stopped"
    assert type(e.value.detail) is error and str(e.value.detail) == message
    assert engine.log[:2] == ["frames", ("chunk", 3200)] and engine.count("interrupt") == 1


ramp = np.arange(1600, dtype=np.int16) * 7


@pytest.mark.parametrize("audio", [
    ramp, ramp.reshape(-1, 1), ramp.reshape(1, -1), ramp.reshape(1, 1, -1),
    np.stack([ramp, ramp])[:1],  # one row of a larger array
    np.stack([ramp, -ramp], axis=1)[:, :1],  # one column: not contiguous
    ramp.astype(np.float32) / 32767, (ramp.astype(np.float64) / 32767).reshape(-1, 1),
], ids=["(n,)", "(n, 1)", "(1, n)", "(1, 1, n)", "row", "column", "float32", "float64 (n, 1)"])
def test_mono_arrays_of_every_accepted_shape_render(vopen, audio):
    engine = ScriptedEngine()
    frames = list(vopen.Avatar(engine, "calder2-light").render(audio))
    assert len(frames) == 2 and engine.log[:2] == ["frames", ("chunk", 3200)]
    assert s16(vopen._whole_clip(audio)) == ramp.tolist()
