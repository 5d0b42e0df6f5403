"""RGB888 frame conversion: sample arithmetic, fast and reference paths, ranges, pool, threads."""
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

FH, FW = 720, 416
FRAME = (3, FH, FW)


def ref_rgb(px, lut=None, gain=None, bias=None):
    """The conversion as plain array arithmetic (NaN samples and NaN corrections become 0)."""
    with np.errstate(all="ignore"):
        return _ref_rgb(px, lut, gain, bias)


def _ref_rgb(px, lut, gain, bias):
    v = np.asarray(px, dtype=np.float32).reshape(FRAME) * np.float32(255)
    v[np.isnan(v)] = 0
    b = np.clip(v, 0, 255).astype(np.uint8).transpose(1, 2, 0)
    if lut is not None:
        b = np.stack([lut[c][b[..., c]] for c in range(3)], axis=-1)
    elif gain is not None:
        f = b.astype(np.float32) * gain
        f = f + bias
        f[np.isnan(f)] = 0
        b = np.clip(f, 0, 255).astype(np.uint8)
    return np.ascontiguousarray(b)


EDGES = np.array(
    [np.nan, -np.nan, np.inf, -np.inf, -0.0, 0.0, -0.2, 0.5, 0.999, 1.0, 3.0, 1e30, -1e30, 1e-45,
     np.float32(0.5 / 255), np.float32(1 / 255), np.float32(254.5 / 255), np.float32(255 / 255),
     np.nextafter(np.float32(1), np.float32(0)), np.nextafter(np.float32(1 / 255), np.float32(0))],
    dtype=np.float32,
)


def random_frames(n, seed=0):
    rng = np.random.default_rng(seed)
    px = rng.uniform(-0.25, 1.25, (n, *FRAME)).astype(np.float32)
    # Every k/255 and (k + 0.5)/255 boundary, and the non-finite and extreme samples.
    k = np.arange(256, dtype=np.float32)
    px[:, :, 0, :256] = k / np.float32(255)
    px[:, :, 1, :256] = (k + np.float32(0.5)) / np.float32(255)
    px[:, :, 2, : EDGES.size] = EDGES
    return px


@pytest.fixture(scope="module")
def frames():
    return random_frames(4)


def corrections(ferrule):
    rng = np.random.default_rng(5)
    lut = rng.integers(0, 256, (3, 256), dtype=np.uint8)
    gain = np.array([1.25, np.nan, -0.5], np.float32)
    bias = np.array([-10.0, 3.0, 200.0], np.float32)
    return [
        (None, {}),
        (ferrule.ColorCorrect("lut", lut=lut), {"lut": lut}),
        (ferrule.ColorCorrect("gain_bias", gain=gain, bias=bias), {"gain": gain, "bias": bias}),
    ]


# ---------------------------------------------------------------------------- samples


@pytest.mark.parametrize(
    "sample, byte",
    [(-0.2, 0), (0.0, 0), (0.5, 127), (0.999, 254), (1.0, 255), (3.0, 255), (np.inf, 255), (-np.inf, 0),
     (np.nan, 0), (np.float32(128 / 255), 128), (np.nextafter(np.float32(128 / 255), np.float32(0)), 127)],
)
def test_sample_bytes_on_every_path(ferrule, sample, byte):
    px = np.full(FRAME, sample, dtype=np.float32)
    ro = px.copy()
    ro.flags.writeable = False
    assert set(ferrule.px_to_rgb888(px)) == {byte}
    assert np.all(ferrule.px_to_rgb888_chunk([ro]) == byte)  # reference path
    assert np.all(ferrule.px_to_rgb888_chunk([px]) == byte)  # fast path


def test_layout_is_rows_of_rgb_pixels(ferrule):
    px = np.zeros(FRAME, np.float32)
    px[0, 0, 1] = 1.0  # R of row 0, pixel 1
    px[1, 2, 0] = 1.0  # G of row 2, pixel 0
    px[2, FH - 1, FW - 1] = 1.0  # B of the last pixel
    out = ferrule.px_to_rgb888(px)
    assert isinstance(out, bytes) and len(out) == 898560
    assert out[3] == 255 and out[(2 * FW) * 3 + 1] == 255 and out[-1] == 255
    assert sum(out) == 3 * 255


# ---------------------------------------------------------------------------- both paths


def test_fast_and_reference_paths_give_equal_bytes(ferrule, frames):
    for cc, kw in corrections(ferrule):
        expected = np.stack([ref_rgb(f, **kw) for f in frames])
        ro = frames.copy()
        ro.flags.writeable = False
        fast = ferrule.px_to_rgb888_chunk(frames.copy(), cc, 1)
        assert np.array_equal(fast, expected)
        assert np.array_equal(ferrule.px_to_rgb888_chunk(ro, cc, 2), expected)
        assert np.array_equal(ferrule.px_to_rgb888_chunk(list(frames.astype(np.float64)), cc, 1), expected)
        for k, f in enumerate(frames):
            assert ferrule.px_to_rgb888(f, cc) == expected[k].tobytes()


def test_strided_and_odd_frames(ferrule, frames):
    big = np.zeros((3, FH, 2 * FW), np.float32)
    big[:, :, ::2] = frames[0]
    view = big[:, :, ::2]  # writeable, not contiguous: converted in place
    flat = frames[1].reshape(-1).tolist()  # a plain list of the right size
    out = ferrule.px_to_rgb888_chunk([view, flat], None, 1)
    assert np.array_equal(out[0], ref_rgb(frames[0])) and np.array_equal(out[1], ref_rgb(frames[1]))
    assert view.max() <= 255 and np.all(big[:, :, 1::2] == 0)


def test_fast_path_scales_the_frame_in_place_reference_path_does_not(ferrule, frames):
    px = frames[0].copy()
    ferrule.px_to_rgb888_chunk([px])
    scaled = frames[0] * np.float32(255)
    scaled[np.isnan(scaled)] = 0
    assert np.array_equal(px, np.clip(scaled, 0, 255))
    ro = frames[0].copy()
    ro.flags.writeable = False
    ferrule.px_to_rgb888_chunk([ro])
    ferrule.px_to_rgb888(px_chw := frames[0].copy())
    assert np.array_equal(ro, frames[0], equal_nan=True) and np.array_equal(px_chw, frames[0], equal_nan=True)


@pytest.mark.parametrize("threads", [1, 2])
def test_shared_frame_memory_is_not_scaled_twice(ferrule, frames, threads):
    a = frames[0].copy()
    ro = a[...]
    ro.flags.writeable = False
    expected = ref_rgb(frames[0])
    out = ferrule.px_to_rgb888_chunk([a, a, ro, a], None, threads)
    assert all(np.array_equal(o, expected) for o in out)
    assert np.array_equal(a, frames[0], equal_nan=True)  # converted without being changed


# ---------------------------------------------------------------------------- ranges


@pytest.mark.parametrize("n, threads", [(0, 4), (1, 8), (5, 4), (4, 4), (3, 16), (22, 8), (32, 3), (6, "2"), (6, 2.9)])
def test_chunk_output_for_any_split(ferrule, n, threads):
    px = random_frames(n, seed=n) if n else []
    expected = np.stack([ref_rgb(f) for f in px]) if n else np.empty((0, FH, FW, 3), np.uint8)
    out = ferrule.px_to_rgb888_chunk(px, None, threads)
    assert out.shape == (n, FH, FW, 3) and out.dtype == np.uint8
    assert np.array_equal(out, expected)


def bad(size):
    return np.zeros(size, np.float32)


@pytest.mark.parametrize(
    "n, threads, bad_at, raised, converted, untouched",
    [
        # inline: the error leaves from the failing frame; later frames are not converted
        (4, 1, {1: 10, 3: 11}, 10, [0], [2]),
        # two ranges [0, 3) and [3, 6): the first range stops at frame 1, the second runs to its end
        (6, 2, {1: 10, 4: 11}, 10, [0, 3], [2, 5]),
        # ranges [0, 2), [2, 4), [4, 5): the lowest failing range's error wins
        (5, 4, {4: 11, 3: 10}, 10, [0, 1, 2], []),
        # more threads than frames: one frame per range, every other frame still converted
        (3, 16, {0: 10, 1: 11}, 10, [2], []),
    ],
)
def test_first_failing_range_error(ferrule, n, threads, bad_at, raised, converted, untouched):
    px = [bad(bad_at[k]) if k in bad_at else np.full(FRAME, 0.5, np.float32) for k in range(n)]
    with pytest.raises(ValueError, match=rf"cannot reshape array of size {raised} "):
        ferrule.px_to_rgb888_chunk(px, None, threads)
    for k in converted:
        assert np.all(px[k] == np.float32(127.5)), k  # scaled in place by its range
    for k in untouched:
        assert np.all(px[k] == np.float32(0.5)), k


def test_convert_range_writes_only_its_frames(ferrule, frames):
    u8 = np.full((4, FH, FW, 3), 7, np.uint8)
    ferrule._rgb_convert_range(frames.copy(), u8, 1, 3, None)
    assert np.all(u8[0] == 7) and np.all(u8[3] == 7)
    assert np.array_equal(u8[1], ref_rgb(frames[1])) and np.array_equal(u8[2], ref_rgb(frames[2]))
    # A frame that lies inside the output buffer is read as it was before the call.
    u8 = np.random.default_rng(3).integers(0, 256, (4, FH, FW, 3), dtype=np.uint8)
    inside = u8.reshape(-1).view(np.float32).reshape(FRAME)
    expected = ref_rgb(inside.copy())
    ferrule._rgb_convert_range([inside], u8, 0, 1, None)
    assert np.array_equal(u8[0], expected)
    with pytest.raises(IndexError):
        ferrule._rgb_convert_range([inside], u8, 0, 5, None)


def test_bad_arguments(ferrule, frames):
    with pytest.raises(TypeError, match="ColorCorrect"):
        ferrule.px_to_rgb888_chunk(frames[:1].copy(), "lut")
    with pytest.raises(TypeError):
        ferrule.px_to_rgb888_chunk(5)
    with pytest.raises(ValueError):
        ferrule.px_to_rgb888(np.zeros(10, np.float32))


@pytest.mark.parametrize("shape", [(FH, FW, 3), (1, 3), (5, 3), (16, 3), (17, 3), (37, 3), (0, 3)])
def test_reverse_channels_in_place(ferrule, shape):
    # Whole runs of 16 pixels, the pixels after the last run, and fewer than one run.
    rgb = np.random.default_rng(3).integers(0, 256, shape, dtype=np.uint8)
    pic = rgb.copy()
    assert ferrule.reverse_channels(pic) is None
    np.testing.assert_array_equal(pic, rgb[..., ::-1])
    ferrule.reverse_channels(memoryview(pic))  # any writeable buffer; twice is the original
    np.testing.assert_array_equal(pic, rgb)


@pytest.mark.parametrize("pixels, error", [
    # The exporter's own error for a buffer that is read-only or not contiguous.
    (b"abc", BufferError),
    (np.zeros((4, 3), np.uint8)[::2], ValueError),
    (memoryview(bytearray(6))[::2], BufferError),
    (bytearray(4), ValueError),  # no whole number of pixels
    (5, TypeError),
])
def test_reverse_channels_refuses(ferrule, pixels, error):
    with pytest.raises(error):
        ferrule.reverse_channels(pixels)


def test_concurrent_calls_share_the_pool(ferrule):
    px = random_frames(8, seed=9)
    expected = np.stack([ref_rgb(f) for f in px])
    results, errors = [], []

    def work():
        try:
            for _ in range(3):
                results.append(ferrule.px_to_rgb888_chunk(px.copy(), None, 4))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    ts = [threading.Thread(target=work) for _ in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert not errors and len(results) == 12
    assert all(np.array_equal(r, expected) for r in results)


# ---------------------------------------------------------------------------- pool


POOL_SCRIPT = textwrap.dedent(
    """
    import os, threading, numpy as np
    from vorlane._marlow2 import _ferrule as f
    def names():
        return sorted(open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task"))
    fr = lambda n: np.zeros((n, 3, 720, 416), np.float32)
    assert f._RGB_POOL is None and type(f._RGB_POOL_LOCK) is type(threading.Lock())
    assert isinstance(f._RGB_TLS, threading.local)
    f.px_to_rgb888_chunk(fr(0), None, 8)
    f.px_to_rgb888_chunk(fr(1), None, 8)
    f.px_to_rgb888_chunk(fr(4), None, 1)
    assert f._RGB_POOL is None and not any(n.startswith("m2-rgb") for n in names())
    f.px_to_rgb888_chunk(fr(4), None, 2)
    pool = f._RGB_POOL
    assert pool._max_workers == 2 and f._rgb_pool(8) is pool
    f.px_to_rgb888_chunk(fr(32), None, 8)
    assert f._RGB_POOL is pool and pool._max_workers == 2
    print(",".join(n for n in names() if n.startswith("m2-rgb")))
    """
)


def test_pool_is_created_once_on_demand_with_named_threads():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", POOL_SCRIPT], capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "m2-rgb_0,m2-rgb_1"


# ---------------------------------------------------------------------------- rgb_threads


def default_threads(ferrule):
    return max(1, min(8, ferrule.effective_cpu_count() // 3))


@pytest.mark.parametrize(
    "value, expected",
    [(None, None), ("", None), ("   ", None), ("4", 4), (" 12 ", 12), ("0", 1), ("-3", 1), ("64", 64), ("+2", 2)],
)
def test_rgb_threads(ferrule, monkeypatch, capsys, value, expected):
    if value is None:
        monkeypatch.delenv("MARLOW2_RGB_THREADS", raising=False)
    else:
        monkeypatch.setenv("MARLOW2_RGB_THREADS", value)
    assert ferrule.rgb_threads() == (default_threads(ferrule) if expected is None else expected)
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("value, shown", [("abc", "'abc'"), (" 2.5 ", "'2.5'")])
def test_rgb_threads_not_an_integer(ferrule, monkeypatch, capsys, value, shown):
    monkeypatch.setenv("MARLOW2_RGB_THREADS", value)
    assert ferrule.rgb_threads() == default_threads(ferrule)
    cap = capsys.readouterr()
    assert cap.out == ""
    assert cap.err == f"[render-stream-ferrule] MARLOW2_RGB_THREADS={shown} is not an integer — using the default\n"


FORK_SCRIPT = textwrap.dedent(
    """
    import os, sys, numpy as np
    from vorlane._marlow2 import _ferrule as f
    rng = np.random.default_rng(5)
    px = [rng.random((3, 720, 416), dtype=np.float32) for _ in range(6)]
    want = f.px_to_rgb888_chunk([p.copy() for p in px], None, 2)  # the parent's pool
    parent_pool = f._RGB_POOL
    pid = os.fork()
    if pid == 0:
        if sys.argv[1] == "convert":
            got = f.px_to_rgb888_chunk([p.copy() for p in px], None, 2)
            threads = [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]
            ok = (np.array_equal(got, want) and f._RGB_POOL is not parent_pool
                  and f._RGB_POOL._max_workers == 2 and sum(t.startswith("m2-rgb") for t in threads) == 2)
            sys.exit(0 if ok else 7)
        sys.exit(0)  # a child that only exits: the interpreter's shutdown drops the inherited pool
    _, status = os.waitpid(pid, 0)
    assert f.px_to_rgb888_chunk([p.copy() for p in px], None, 2).tobytes() == want.tobytes()
    print(os.waitstatus_to_exitcode(status))
    """
)


@pytest.mark.parametrize("mode", ["convert", "exit"])
def test_forked_child_converts_and_exits(mode):
    """A child forked after the pool exists has none of its threads: it makes a pool of its
    own for its first conversion, and its shutdown neither waits for nor locks the parent's."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    p = subprocess.Popen([sys.executable, "-c", FORK_SCRIPT, mode], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, env=env, start_new_session=True)
    try:
        out, err = p.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, 9)  # the hung child too
        p.communicate()
        pytest.fail(f"fork then {mode} hung")
    assert p.returncode == 0, err
    assert out.strip() == "0"
