"""LitertChain on the committed LiteRT bundles: construction, history and decoding."""
import shutil
from pathlib import Path

import numpy as np
import pytest
from ai_edge_litert.interpreter import Interpreter

DATA = Path(__file__).resolve().parent.parent / "data"
COMBINED_MODEL = DATA / "bundles" / "combined" / "combined_litert.tflite"
SHARED_ENC = DATA / "bundles" / "split" / "shared-enc.tflite"
IDENTITY = DATA / "bundles" / "split" / "identity.tflite"
MODELS = DATA / "models"
NEED = "; need combined_litert.tflite OR shared-enc.tflite + identity.tflite"


@pytest.fixture(scope="module")
def canon():
    return np.fromfile(DATA / "bundles" / "combined" / "canon.bin", dtype="<f4")


@pytest.fixture(scope="module")
def chain(ferrule, canon):
    return ferrule.LitertChain([str(COMBINED_MODEL)], canon, 1)


@pytest.fixture(scope="module")
def split_chain(ferrule, canon):
    return ferrule.LitertChain([str(SHARED_ENC), str(IDENTITY)], canon, 1)


def runner(path, sig):
    it = Interpreter(model_path=str(path), num_threads=1)
    it.allocate_tensors()
    return it.get_signature_runner(sig)


def dec_inputs(n, seed=0):
    rng = np.random.default_rng(seed)
    xs = rng.random((n, 36, 90, 52), dtype=np.float32) * 0.5
    xs[:, 32:] = 0
    for k in range(n):
        xs[k, 32 + k % 4] = 1.0
    return xs


def test_construction_from_one_file(chain, canon):
    assert len(chain._its) == 1
    assert chain._hist_key == "args_0" and chain._atok_key == "args_1"
    assert chain.canon.shape == (16, 4680) and chain.canon.dtype == np.float32
    assert np.array_equal(chain.canon, canon.reshape(16, 4680))
    assert not np.shares_memory(chain.canon, canon)


@pytest.mark.parametrize("form", [str, bytes, Path, lambda p: [p], lambda p: (str(p),)])
def test_single_path_forms(ferrule, canon, form):
    arg = form(str(COMBINED_MODEL)) if form is not bytes else bytes(COMBINED_MODEL)
    c = ferrule.LitertChain(arg, canon, 1)
    assert len(c._its) == 1
    assert len(c.run_dec_frames(dec_inputs(1), 1)) == 1


def test_canon_any_shape_is_copied_as_float32(ferrule, canon):
    c = ferrule.LitertChain(str(COMBINED_MODEL), canon.astype(np.float64).reshape(16, 90, 52), 1)
    assert c.canon.dtype == np.float32 and np.array_equal(c.canon, canon.reshape(16, 4680))
    with pytest.raises(ValueError, match="cannot reshape"):
        ferrule.LitertChain(str(COMBINED_MODEL), canon[:-1], 1)


def test_first_file_wins(split_chain, ferrule, canon):
    xs = dec_inputs(8)
    got = np.stack(split_chain.run_dec_frames(xs, 8))
    want_first = runner(SHARED_ENC, "dec8")(args_0=xs)["output_0"]
    want_second = runner(IDENTITY, "dec8")(args_0=xs)["output_0"]
    assert not np.array_equal(want_first, want_second)
    assert np.array_equal(got, want_first)
    reverse = ferrule.LitertChain([str(IDENTITY), str(SHARED_ENC)], canon, 1)
    assert np.array_equal(np.stack(reverse.run_dec_frames(xs, 8)), want_second)
    assert len(split_chain._its) == 2


def test_missing_signature_message(ferrule, canon):
    path = str(MODELS / "no_dec8.tflite")
    with pytest.raises(RuntimeError) as e:
        ferrule.LitertChain([path], canon, 1)
    assert str(e.value) == (f"LiteRT chain missing signature(s) ['dec8'] across ['{path}'] "
                            f"(have ['dec16', 'enc', 'step', 'tok14']){NEED}")
    with pytest.raises(RuntimeError) as e:
        ferrule.LitertChain(str(SHARED_ENC), canon, 1)
    assert str(e.value) == (f"LiteRT chain missing signature(s) ['step', 'dec16'] across "
                            f"['{SHARED_ENC}'] (have ['dec8', 'enc', 'tok14']){NEED}")


def test_unreadable_model_raises_runtime_error(ferrule, canon, tmp_path):
    bad = tmp_path / "bad.tflite"
    bad.write_bytes(b"not a model")
    with pytest.raises(Exception):
        ferrule.LitertChain(str(bad), canon, 1)


def test_staged_copies_are_released(ferrule, canon, tmp_path):
    good = tmp_path / "staged.tflite"
    shutil.copyfile(COMBINED_MODEL, good)
    bad = tmp_path / "staged-no-dec8.tflite"
    shutil.copyfile(MODELS / "no_dec8.tflite", bad)
    unrelated = tmp_path / "kept.tflite"
    shutil.copyfile(COMBINED_MODEL, unrelated)
    ferrule._STAGED.extend([str(good), str(bad)])
    try:
        c = ferrule.LitertChain([str(good), str(unrelated)], canon, 1)
        assert not good.exists() and str(good) not in ferrule._STAGED
        assert unrelated.exists()
        # the interpreters no longer need their files
        assert len(c.run_dec_frames(dec_inputs(2), 2)) == 2
        with pytest.raises(RuntimeError):
            ferrule.LitertChain([str(bad)], canon, 1)
        assert not bad.exists() and str(bad) not in ferrule._STAGED
    finally:
        for p in (str(good), str(bad)):
            if p in ferrule._STAGED:
                ferrule._STAGED.remove(p)


@pytest.mark.parametrize("model, hist_key, atok_key", [
    ("step_hist_args1.tflite", "args_1", "args_0"),
    ("step_no_rank5.tflite", "args_0", "args_1"),
])
def test_step_input_keys(ferrule, canon, model, hist_key, atok_key):
    c = ferrule.LitertChain([str(MODELS / model), str(COMBINED_MODEL)], canon, 1)
    assert (c._hist_key, c._atok_key) == (hist_key, atok_key)


def test_step_with_two_history_inputs_takes_the_first(ferrule, canon):
    path = MODELS / "step_two_rank5.tflite"
    c = ferrule.LitertChain([str(path), str(COMBINED_MODEL)], canon, 1)
    details = runner(path, "step").get_input_details()
    first = next(name for name, d in details.items() if len(d["shape"]) == 5)
    assert c._hist_key == first
    assert c._atok_key == ("args_1" if first == "args_0" else "args_0")


def test_new_hist_and_shift(chain, canon):
    h1, h2 = chain.new_hist(), chain.new_hist()
    assert h1.shape == (1, 16, 16, 90, 52) and h1.dtype == np.float32 and h1.flags.c_contiguous
    want = np.broadcast_to(canon.reshape(16, 1, 90, 52), (16, 16, 90, 52))
    assert np.array_equal(h1[0], want)
    h1[0, 0, 0, 0, 0] = 99.0
    assert h2[0, 0, 0, 0, 0] == canon[0] and chain.canon[0, 0] == canon[0]

    lats = [np.full((16, 90, 52), k + 1, dtype=np.float64) for k in range(16)]
    chain.shift_hist(h2, lats[0])
    assert np.array_equal(h2[0, :, :15], want[:, :15]) and np.all(h2[0, :, 15] == 1.0)
    for lat in lats[1:]:
        type(chain).shift_hist(h2, lat.reshape(-1))
    for t in range(16):
        assert np.all(h2[0, :, t] == t + 1)
    assert h2.dtype == np.float32


def test_shift_hist_on_non_contiguous_history(chain):
    base = np.zeros((1, 16, 16, 90, 104), dtype=np.float32)
    h = base[..., ::2]  # a strided view: shifted through NumPy's own assignment
    assert not h.flags.c_contiguous
    h[0, :, :, 0, 0] = np.arange(16, dtype=np.float32)
    chain.shift_hist(h, np.full((16, 90, 52), 7, dtype=np.float32))
    assert np.array_equal(h[0, 0, :15, 0, 0], np.arange(1, 16)) and np.all(h[0, :, 15] == 7)


@pytest.mark.parametrize("slot", [0, 3, 15])
def test_shift_hist_by_a_slot_of_the_same_history(chain, slot):
    h = np.zeros((1, 16, 16, 90, 52), dtype=np.float32)
    h[0, :, :] = np.arange(16, dtype=np.float32).reshape(1, 16, 1, 1)
    want = h.copy()
    want[0, :, :-1] = want[0, :, 1:]
    want[0, :, -1] = want[0, :, slot]  # the latent view is read after the move
    chain.shift_hist(h, h[0, :, slot])
    assert np.array_equal(h, want)


def test_stages_and_step_output_is_owned(chain):
    tempo = np.zeros(35200, dtype=np.float32)
    feats = chain.run_enc(tempo)
    tok = chain.run_tok(feats)
    assert tok.shape == (14, 16, 384)
    h = chain.new_hist()
    lat1 = chain.run_step(h, tok[0])
    assert lat1.shape == (16, 90, 52) and lat1.dtype == np.float32 and lat1.flags.writeable
    keep = lat1.copy()
    chain.shift_hist(h, lat1)
    lat2 = chain.run_step(h, tok[1] + 1.0)
    assert np.array_equal(lat1, keep)
    assert not np.shares_memory(lat1, lat2)


# frames -> which decoder signature serves each of them
BATCHES = {
    8: ["dec8"] * 8,
    9: ["dec16"] * 9,
    16: ["dec16"] * 16,
    17: ["dec16"] * 16 + ["dec8"],
    21: ["dec16"] * 16 + ["dec8"] * 5,
    24: ["dec16"] * 16 + ["dec8"] * 8,
    25: ["dec16"] * 25,
    32: ["dec16"] * 32,
}


def reference_decode(xs, n):
    """Decodes by the batch rule with the split bundle's own runners (dec8 from shared-enc)."""
    runners = {16: runner(IDENTITY, "dec16"), 8: runner(SHARED_ENC, "dec8")}
    frames, done = [], 0
    while done < n:
        b = 16 if n - done > 8 else 8
        take = min(n - done, b)
        buf = np.zeros((b, 36, 90, 52), dtype=np.float32)
        buf[:take] = xs[done:done + take]
        out = runners[b](args_0=buf)["output_0"]
        frames.extend(out[:take])
        done += take
    return frames


@pytest.mark.parametrize("n", sorted(BATCHES))
def test_decoder_batch_rule(split_chain, n):
    xs = dec_inputs(n + 3, seed=n)
    xs[n:] = np.nan  # rows from n on are never read
    frames = split_chain.run_dec_frames(xs, n)
    want = reference_decode(xs, n)
    assert len(frames) == n == len(BATCHES[n])
    for k, (got, ref) in enumerate(zip(frames, want)):
        assert got.shape == (3, 720, 416) and got.dtype == np.float32
        assert np.array_equal(got, ref), k
    batch = split_chain.run_dec_batch(xs, n)
    assert batch.shape == (n, 3, 720, 416) and np.array_equal(batch, np.stack(want))


def test_decoded_frames_are_writeable_and_independent(chain):
    xs = dec_inputs(9)
    frames = chain.run_dec_frames(xs.astype(np.float64), 9)
    second = frames[1].copy()
    assert all(f.flags.writeable for f in frames)
    frames[0] *= 255.0
    assert np.array_equal(frames[1], second)


def test_zero_frames_calls_nothing(chain):
    assert chain.run_dec_frames(np.empty((0, 36, 90, 52), np.float32), 0) == []
    assert chain.run_dec_batch(np.empty((0, 36, 90, 52), np.float32), 0).shape == (0, 3, 720, 416)
