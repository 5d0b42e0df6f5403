"""Renderer: chunk schedule, presentation indices, flush rule, trimming, reset and failures,
driven with the real LiteRT chain of the committed combined test bundle."""
import numpy as np
import pytest

FRAME_BYTES = 720 * 416 * 3


@pytest.fixture(scope="module")
def chain(ferrule, combined_bundle):
    canon = np.fromfile(combined_bundle / "canon.bin", dtype="<f4")
    return ferrule.LitertChain([str(combined_bundle / "combined_litert.tflite")], canon, 1)


@pytest.fixture
def renderer(ferrule, chain):
    return ferrule.Renderer(chain)


@pytest.fixture(scope="module")
def speech():
    """Ten seconds of loud and quiet stretches, so the rendered frames differ from chunk to chunk."""
    rng = np.random.default_rng(7)
    t = np.arange(160000) / 16000.0
    env = 0.5 * (1 + np.sin(2 * np.pi * 0.7 * t)) * (rng.uniform(size=t.size) > 0.0)
    x = env * (0.6 * np.sin(2 * np.pi * 180 * t) + 0.2 * rng.standard_normal(t.size))
    return np.clip(x, -1, 1).astype(np.float32)


def indices(recs):
    return [idx for idx, _ in recs]


def frame_bytes(recs):
    return [bytes(rgb) for _, rgb in recs]


class FailingChain:
    """The real chain, with one stage made to fail on its n-th call from now on."""

    def __init__(self, chain):
        self._chain = chain
        self.fail = None  # (method name, call number) or None
        self.calls = {}
        self.shift_hist = chain.shift_hist

    def arm(self, name, nth=1):
        self.fail = (name, nth)
        self.calls = {}

    def _stage(self, name, *args):
        self.calls[name] = self.calls.get(name, 0) + 1
        if self.fail and self.fail[0] == name and self.calls[name] == self.fail[1]:
            raise RuntimeError(f"injected {name} failure")
        return getattr(self._chain, name)(*args)

    def new_hist(self):
        return self._chain.new_hist()

    def run_enc(self, tempo):
        return self._stage("run_enc", tempo)

    def run_tok(self, feats):
        return self._stage("run_tok", feats)

    def run_step(self, hist, atok):
        return self._stage("run_step", hist, atok)

    def run_dec_frames(self, xs, n):
        frames = self._stage("run_dec_frames", xs, n)
        if self.fail and self.fail[0] == "convert":
            # Frames the conversion refuses: too few values for a 720 x 416 picture.
            return [np.zeros(10, np.float32) for _ in frames]
        return frames


def test_fresh_renderer(ferrule, chain, renderer):
    r = renderer
    assert r.chain is chain and r.cc is None
    assert isinstance(r.rgb_threads, int) and r.rgb_threads >= 1
    assert (r.ci, r.px_frame, r.prev_lat, r._c_n, r._c_wall) == (0, 3, None, 0, 0.0)
    assert (r.buf_base, r.fed_samples, r.audio_compaction_samples) == (0, 0, 0)
    assert r.buf.dtype == np.float32 and r.buf.shape == (0,)
    assert r.hist.shape == (1, 16, 16, 90, 52) and np.array_equal(r.hist, chain.new_hist())
    assert r.rtf() is None
    assert r.ready_chunks() == []


def test_colour_correction_and_threads_are_kept(ferrule, chain, monkeypatch):
    monkeypatch.setenv("MARLOW2_RGB_THREADS", "3")
    marker = object()
    r = ferrule.Renderer(chain, cc=marker)
    assert r.cc is marker and r.rgb_threads == 3
    r.reset()
    assert r.cc is marker and r.rgb_threads == 3


@pytest.mark.parametrize("ci, need", [(0, 25600), (1, 44000), (2, 69600), (3, 95200), (10, 274400)])
def test_need(ferrule, renderer, ci, need):
    assert ferrule.Renderer._need(ci) == need
    assert renderer._need(ci) == need


@pytest.mark.parametrize("ci, error", [(2**41, OverflowError), (-(2**70), OverflowError), (1.0, TypeError)])
def test_chunk_index_checked(ferrule, renderer, ci, error):
    for call in (ferrule.Renderer._need, renderer._window, renderer._process_chunk):
        with pytest.raises(error):
            call(ci)
    assert (renderer.ci, renderer.px_frame, renderer._c_n) == (0, 3, 0)


def test_windows(renderer, speech):
    r = renderer
    r.feed(speech[:30000])
    w0 = r._window(0)
    assert w0.dtype == np.float32 and w0.shape == (44000,)
    # Chunk 0 takes the first 25600 samples even when more audio is there.
    assert np.array_equal(w0[:25600], speech[:25600]) and not w0[25600:].any()
    w1 = r._window(1)
    assert np.array_equal(w1[:30000], speech[:30000]) and not w1[30000:].any()
    w2 = r._window(2)
    assert np.array_equal(w2[:4400], speech[25600:30000]) and not w2[4400:].any()
    assert not r._window(3).any()  # nothing of chunk 3's window has arrived
    w0[:] = 1.0  # a new array each time, not a view of the store
    assert np.array_equal(r._window(0)[:25600], speech[:25600])


def test_chunk_schedule_and_presentation_indices(renderer, speech):
    r = renderer
    r.feed(speech[:25599])
    assert r.ready_chunks() == []
    r.feed(speech[25599:25600])
    recs = r.ready_chunks()
    assert indices(recs) == list(range(3, 25))
    assert (r.ci, r.px_frame, r._c_n, r.buf_base) == (1, 25, 1, 0)  # chunk 1's window starts at 0
    assert r.prev_lat.shape == (16, 90, 52)

    rgb = [v for _, v in recs]
    assert all(v.dtype == np.uint8 and v.shape == (FRAME_BYTES,) and not v.flags.writeable for v in rgb)
    with pytest.raises(ValueError):
        rgb[5][0] = 1
    # The repeated first frame: the same bytes, no second copy.
    assert np.shares_memory(rgb[0], rgb[1]) and rgb[0].ctypes.data == rgb[1].ctypes.data
    # One buffer per chunk; every other record is the next row of it.
    addr = [v.ctypes.data for v in rgb]
    assert addr[2:] == [addr[0] + k * FRAME_BYTES for k in range(1, 21)]

    r.feed(speech[25600:44000])
    recs1 = r.ready_chunks()
    assert indices(recs1) == list(range(25, 57))
    assert (r.ci, r.buf_base) == (2, 25600)  # trimmed to chunk 2's window
    r.feed(speech[44000:69599])
    assert r.ready_chunks() == []
    r.feed(speech[69599:69600])
    assert indices(r.ready_chunks()) == list(range(57, 89))
    assert (r.ci, r.px_frame, r._c_n, r.buf_base) == (3, 89, 3, 51200)


def test_zero_step_changes_nothing(renderer, speech):
    r = renderer
    r.feed(speech[:1000])
    r.feed(np.zeros(0, np.float32))
    assert (r.fed_samples, r.ci) == (1000, 0)
    assert r.ready_chunks() == []


@pytest.mark.parametrize(
    "fed, ready, flushed",
    [
        (0, [], list(range(3, 25))),  # all-zero window for chunk 0
        (16800, [], list(range(3, 25))),  # 21 frame slots: chunk 0 covers them
        (16801, [], list(range(3, 57))),  # slot 22 starts: chunk 1 as well
        (25600, list(range(3, 25)), list(range(25, 57))),
        (44000, list(range(3, 57)), list(range(57, 89))),
    ],
)
def test_flush_rule(renderer, speech, fed, ready, flushed):
    r = renderer
    r.feed(speech[:fed])
    assert indices(r.ready_chunks()) == ready
    recs = r.flush_chunks()
    assert indices(recs) == flushed
    assert r.flush_chunks() == []  # a second flush without new audio renders nothing
    assert r.px_frame == flushed[-1] + 1


@pytest.mark.parametrize("fed", [16800, 25600, 44000])
def test_flush_window_ends_in_zeros(ferrule, chain, speech, fed):
    """A flushed chunk renders exactly what the same audio followed by silence renders."""
    a = ferrule.Renderer(chain)
    a.feed(speech[:fed])
    got = a.ready_chunks() + a.flush_chunks()
    b = ferrule.Renderer(chain)
    padded = np.concatenate([speech[:fed], np.zeros(200000, np.float32)])
    b.feed(padded[: ferrule.Renderer._need(a.ci - 1)])
    want = b.ready_chunks()
    assert indices(got) == indices(want)
    assert frame_bytes(got) == frame_bytes(want)


def test_one_large_step_matches_small_steps(ferrule, chain, speech):
    big = ferrule.Renderer(chain)
    big.feed(speech[:95200])  # completes chunks 0 to 3 at once
    recs = big.ready_chunks()
    assert indices(recs) == list(range(3, 121))
    assert big.ci == 4 and big.buf_base == 76800

    small = ferrule.Renderer(chain)
    got = []
    for lo in range(0, 95200, 800):
        small.feed(speech[lo : lo + 800])
        got += small.ready_chunks()
    assert indices(got) == indices(recs)
    assert frame_bytes(got) == frame_bytes(recs)


def test_retained_audio_stays_bounded(ferrule, chain, speech):
    r = ferrule.Renderer(chain)
    step = 12800
    peak = 0
    for lo in range(0, 6 * 25600 + 18400, step):
        r.feed(speech[lo : lo + step] if lo + step <= speech.size else np.zeros(step, np.float32))
        r.ready_chunks()
        assert r.fed_samples - r.buf_base == r.buf.size
        assert r.buf_base == (0 if r.ci <= 1 else 25600 * (r.ci - 1))
        peak = max(peak, r.buf.size)
    assert r.ci == 7 and r.px_frame == 3 + 22 + 32 * 6
    # At most one window plus the step not yet rendered.
    assert peak <= 44000 + step
    assert r._pcm.counters()["backing_bytes"] <= 4 * 102400
    assert r.audio_compaction_samples == r._pcm.moved_samples


def test_audio_after_flush_continues_the_stream(ferrule, chain, renderer, speech):
    r = renderer
    r.feed(speech[:25600])
    r.ready_chunks()
    assert indices(r.flush_chunks()) == list(range(25, 57))
    hist = r.hist
    assert not np.array_equal(hist, chain.new_hist())
    r.feed(speech[25600:69600])  # fed reaches chunk 2's need
    recs = r.ready_chunks()
    assert indices(recs) == list(range(57, 89))
    assert r.ci == 3 and r.hist is hist


def test_reset_mid_stream(ferrule, chain, renderer, speech):
    r = renderer
    r.feed(speech[:40000])
    first = r.ready_chunks()
    r.feed(speech[40000:60000])
    r.reset()
    assert (r.ci, r.px_frame, r.prev_lat, r._c_n, r._c_wall, r.rtf()) == (0, 3, None, 0, 0.0, None)
    assert (r.fed_samples, r.buf_base, r.buf.size) == (0, 0, 0)
    assert np.array_equal(r.hist, chain.new_hist())
    assert r.ready_chunks() == []  # the audio fed before the reset is gone
    r.feed(speech[:25600])
    again = r.ready_chunks()
    assert indices(again) == list(range(3, 25))
    assert frame_bytes(again) == frame_bytes(first)


def test_consumed_audio_context(renderer, speech):
    r = renderer
    r.feed(speech[:44000])
    r.ready_chunks()  # chunks 0 and 1; audio before 25600 is gone
    for ci in (0, 1):
        with pytest.raises(RuntimeError, match="^consumed audio context requested$"):
            r._window(ci)
    w2 = r._window(2)
    assert np.array_equal(w2[:18400], speech[25600:44000]) and not w2[18400:].any()
    assert not r._window(5).any()  # nothing of it fed yet: zeros, no error


def test_rtf(renderer, speech):
    r = renderer
    assert r.rtf() is None
    r.feed(speech[:25600])
    r.ready_chunks()
    assert r._c_n == 1 and r._c_wall > 0.0
    assert r.rtf() == pytest.approx(r._c_wall / 1.6)


def test_bad_feed_changes_nothing(renderer, speech):
    r = renderer
    r.feed(speech[:800])
    with pytest.raises(ValueError, match="one-dimensional PCM required"):
        r.feed(np.zeros((2, 400), np.float32))
    assert r.fed_samples == 800 and np.array_equal(r.buf, speech[:800])


@pytest.mark.parametrize(
    "stage, nth, hist_moves, new_prev_lat, error",
    [
        ("run_enc", 1, False, False, RuntimeError),
        ("run_step", 4, True, False, RuntimeError),  # three steps and shifts done before it
        ("run_dec_frames", 1, True, False, RuntimeError),
        ("convert", 1, True, True, Exception),  # whatever the conversion raises
    ],
)
def test_failing_chunk(ferrule, chain, speech, stage, nth, hist_moves, new_prev_lat, error):
    fc = FailingChain(chain)
    r = ferrule.Renderer(fc)
    r.feed(speech[:25600])
    first = r.ready_chunks()
    r.feed(speech[25600:44000])
    before = (r.ci, r.px_frame, r._c_n, r._c_wall, r.fed_samples, r.buf_base)
    hist_before = r.hist.copy()
    prev_lat = r.prev_lat

    fc.arm(stage, nth)
    with pytest.raises(error):
        r.ready_chunks()
    assert (r.ci, r.px_frame, r._c_n, r._c_wall, r.fed_samples, r.buf_base) == before
    assert (not np.array_equal(r.hist, hist_before)) == hist_moves
    assert (r.prev_lat is not prev_lat) == new_prev_lat

    # Only reset brings back a clean stream.
    fc.fail = None
    r.reset()
    r.feed(speech[:25600])
    again = r.ready_chunks()
    assert frame_bytes(again) == frame_bytes(first) and indices(again) == indices(first)


def test_failure_in_a_later_chunk_of_one_call(ferrule, chain, speech):
    """Chunk 1 fails after chunk 0 of the same call rendered: the call raises, returns nothing."""
    fc = FailingChain(chain)
    r = ferrule.Renderer(fc)
    fc.arm("run_enc", 2)
    r.feed(speech[:44000])
    with pytest.raises(RuntimeError, match="injected run_enc failure"):
        r.ready_chunks()
    assert (r.ci, r._c_n, r.px_frame) == (1, 1, 25)
