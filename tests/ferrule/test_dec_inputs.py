"""Decoder input records: layout, one-hot planes, record order and failures."""
import numpy as np
import pytest

LC, LH, LW = 16, 90, 52


@pytest.fixture(scope="module")
def lats():
    rng = np.random.default_rng(0)
    return [rng.standard_normal((LC, LH, LW)).astype(np.float32) for _ in range(9)]


@pytest.fixture(scope="module")
def prev():
    return np.full((LC, LH, LW), -7.5, np.float32)


def expected(lats, blk, prev_lat):
    """(j, p) pairs in display order and the records they stand for."""
    specs = [(j, p) for j in range(blk) for p in range(3 if j == 0 and prev_lat is None else 0, 4)]
    xs = np.zeros((len(specs), 36, LH, LW), np.float32)
    for k, (j, p) in enumerate(specs):
        before = lats[j - 1] if j > 0 else (lats[0] if prev_lat is None else prev_lat)
        xs[k, :LC] = np.asarray(lats[j]).reshape(LC, LH, LW)
        xs[k, LC:2 * LC] = np.asarray(before).reshape(LC, LH, LW)
        xs[k, 2 * LC + p] = 1.0
    return specs, xs


@pytest.mark.parametrize(
    "blk,with_prev,n",
    [(0, False, 0), (0, True, 0), (-2, False, 0), (1, False, 1), (1, True, 4), (6, False, 21), (6, True, 24),
     (8, True, 32), (8, False, 29)],
)
def test_layout(ferrule, lats, prev, blk, with_prev, n):
    prev_lat = prev if with_prev else None
    xs, got_n = ferrule.build_dec_inputs(lats, blk, prev_lat)
    specs, want = expected(lats, blk, prev_lat)
    assert got_n == n == len(specs) and type(got_n) is int
    assert xs.shape == (n, 36, LH, LW) and xs.dtype == np.float32 and xs.flags.c_contiguous
    assert np.array_equal(xs, want)
    onehot = xs[:, 2 * LC:]
    assert np.array_equal(onehot.sum(axis=1), np.ones((n, LH, LW), np.float32))
    assert [int(np.flatnonzero(onehot[k, :, 0, 0])[0]) for k in range(n)] == [p for _, p in specs]
    assert not any(np.shares_memory(xs, a) for a in lats + [prev])


def test_first_chunk_records(ferrule, lats):
    xs, n = ferrule.build_dec_inputs(lats, 6, None)
    assert n == 21
    assert np.array_equal(xs[0, :LC], lats[0]) and np.array_equal(xs[0, LC:32], lats[0])
    assert xs[0, 35].min() == 1.0 and not xs[0, 32:35].any()
    assert np.array_equal(xs[1, :LC], lats[1]) and np.array_equal(xs[1, LC:32], lats[0])
    assert xs[1, 32].min() == 1.0 and not xs[1, 33:].any()
    assert np.array_equal(xs[20, :LC], lats[5]) and xs[20, 35].min() == 1.0


def test_later_chunk_starts_from_previous_latent(ferrule, lats, prev):
    xs, n = ferrule.build_dec_inputs(lats=lats, blk=8, prev_lat=prev)
    assert n == 32
    for k in range(4):
        assert np.array_equal(xs[k, :LC], lats[0]) and np.array_equal(xs[k, LC:32], prev)
        assert xs[k, 32 + k].min() == 1.0 and xs[k, 32:].sum() == LH * LW


def test_latent_forms(ferrule, lats):
    # flat latents, other float types, a tuple of latents, and unread latents past blk
    flat64 = [a.astype(np.float64).ravel() for a in lats[:3]]
    xs, n = ferrule.build_dec_inputs(tuple(flat64) + (np.zeros(3),), 3, lats[4].ravel())
    _, want = expected([a.reshape(LC, LH, LW) for a in lats[:3]], 3, lats[4])
    assert n == 12 and np.array_equal(xs, want)


@pytest.mark.parametrize("bad_at", ["lat", "prev"])
def test_wrong_size_latent_gives_numpy_reshape_error(ferrule, lats, bad_at):
    bad = np.zeros(LC * LH * LW - 1, np.float32)
    with pytest.raises(ValueError) as want:
        np.reshape(bad, (LC, LH * LW))
    args = (lats[:2] + [bad], 3, None) if bad_at == "lat" else (lats, 3, bad)
    with pytest.raises(ValueError) as got:
        ferrule.build_dec_inputs(*args)
    assert str(got.value) == str(want.value)


def test_too_few_latents(ferrule, lats):
    with pytest.raises(IndexError, match="^list index out of range$"):
        ferrule.build_dec_inputs(lats[:5], 6, None)
    with pytest.raises(IndexError, match="^list index out of range$"):
        ferrule.build_dec_inputs([], 1, None)


@pytest.mark.parametrize("blk,msg", [(2.0, "'float' object cannot be interpreted as an integer"),
                                     ("2", "'str' object cannot be interpreted as an integer"),
                                     (None, "'NoneType' object cannot be interpreted as an integer")])
def test_non_integer_block(ferrule, lats, blk, msg):
    with pytest.raises(TypeError) as got:
        ferrule.build_dec_inputs(lats, blk, None)
    assert str(got.value) == msg


def test_integer_like_block(ferrule, lats):
    xs, n = ferrule.build_dec_inputs(lats, np.int64(2), None)
    assert n == 5 and np.array_equal(xs, expected(lats, 2, None)[1])
    assert ferrule.build_dec_inputs(lats, True, None)[1] == 1
