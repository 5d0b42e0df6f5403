"""The session and fixture engine adapters, driven by scripted session objects and runtimes."""
import itertools
import time

import numpy as np
import pytest

from vorlane import _core, _loader, _threads
from vorlane._errors import InvalidAvatar
from vorlane._session import LE_UTT_IDLE as IDLE
from vorlane._session import LE_UTT_SPEECH as SPEECH

OTHER = 7  # a kind that is neither speech nor rest


class Session:
    """A scripted session object. `chunks[i]` lists the (frame, kind) pairs that the i-th push
    makes ready; `tail` those that come after `end()`, one per pull, where None is an empty pull
    (and the tail's end means empty pulls for ever, unless `tail_forever` repeats one pair)."""

    def __init__(self, chunks=(), tail=(), tail_forever=None, borrow=None, fail=None):
        self.chunks = list(chunks)
        self.tail = list(tail)
        self.tail_forever = tail_forever
        self.borrow = borrow
        self.fail = fail or {}
        self.log = []
        self.ready = []
        self.ended = False
        self.pushes = 0

    def _call(self, name, *args):
        self.log.append((name, *args) if args else name)
        if name in self.fail:
            raise self.fail[name]

    def reset(self):
        self._call("reset")
        self.ready, self.ended, self.pushes = [], False, 0

    def push(self, chunk):
        self._call("push", chunk)
        if self.pushes < len(self.chunks):
            self.ready.extend(self.chunks[self.pushes])
        self.pushes += 1

    def pull(self):
        if not self.ended:
            return self.ready.pop(0) if self.ready else None
        if self.tail:
            return self.tail.pop(0)
        return self.tail_forever

    def check_render(self):
        self._call("check_render")

    def end(self):
        self._call("end")
        self.ended = True

    def close(self):
        self._call("close")


class Borrow:
    def __init__(self, log, error=None):
        self.log, self.error = log, error

    def check(self):
        self.log.append("borrow")
        if self.error is not None:
            raise self.error


@pytest.fixture
def quiet(vopen, monkeypatch):
    """A short quiet deadline."""
    monkeypatch.setattr(vopen, "_QUIET", 0.05)
    return 0.05


@pytest.fixture
def readings(monkeypatch):
    """A monotonic clock that moves a millisecond at each reading: the short quiet deadline
    passes only once pulls have found nothing fifty times, whatever the machine's pace."""
    clock = itertools.count(0.0, 0.001)
    monkeypatch.setattr(time, "monotonic", lambda: next(clock))


def session_engine(vopen, session):
    return vopen._SessionEngine("unused: a session is given", session=session)


def test_a_session_engine_on_a_given_session(vopen):
    s = Session()
    eng = session_engine(vopen, s)
    assert eng._s is s and eng.frames_per_second == 20 and not hasattr(eng, "stop_reason")
    frames = eng.frames([b"ab"])
    assert s.log == []  # lazy: not even the reset has run
    frames.close()


@pytest.mark.parametrize("chunks, tail, frames, reason", [
    # frames before the first speaking one are dropped in both phases; after it, a resting
    # frame is handed out during the chunks and ends the tail
    ([[("r0", IDLE), ("s1", SPEECH), ("r2", IDLE)], [("s3", SPEECH)]],
     [("s4", SPEECH), ("o5", OTHER), None, ("r6", IDLE), ("s7", SPEECH)],
     ["s1", "r2", "s3", "s4", "o5"], "idle-frame (avatar returned to rest)"),
    ([[("r0", IDLE)], [("o1", OTHER)]], [("r2", IDLE), None, ("s3", SPEECH), ("r4", IDLE)],
     ["s3"], "idle-frame (avatar returned to rest)"),
    ([[("s0", SPEECH)]], [("s1", SPEECH)], ["s0", "s1"], "quiet-deadline (0s with no frame)"),
])
def test_chunk_and_tail_phases(vopen, quiet, readings, chunks, tail, frames, reason):
    s = Session(chunks, tail)
    eng = session_engine(vopen, s)
    assert list(eng.frames([b"c0", b"", b"c2"])) == frames
    assert eng.stop_reason == reason
    assert [e for e in s.log if e != "check_render"] == [
        "reset", ("push", b"c0"), ("push", b""), ("push", b"c2"), "end"]
    # a check after each chunk's frames; one more only where the quiet deadline ended it
    assert s.log.count("check_render") == 3 + reason.startswith("quiet")


def test_an_empty_chunk_iterable_goes_straight_to_the_tail(vopen, quiet):
    s = Session(tail=[("s0", SPEECH), ("r1", IDLE)])
    eng = session_engine(vopen, s)
    assert list(eng.frames(iter([]))) == ["s0"]
    assert s.log == ["reset", "end"]


def test_no_speech_ends_after_the_deadline_without_renewing_it(vopen, quiet):
    s = Session(chunks=[[("r0", IDLE)]], tail_forever=("r", IDLE))
    eng = session_engine(vopen, s)
    t0 = time.monotonic()
    assert list(eng.frames([b"c"])) == []
    assert time.monotonic() - t0 >= quiet
    assert eng.stop_reason == "no-speech-in-utterance" and s.log[-1] == "check_render"


def test_the_quiet_deadline_runs_from_the_last_frame(vopen, quiet):
    s = Session(chunks=[[("s0", SPEECH)]])
    eng = session_engine(vopen, s)
    t0 = time.monotonic()
    assert list(eng.frames([b"c"])) == ["s0"]
    assert time.monotonic() - t0 >= quiet
    assert eng.stop_reason == "quiet-deadline (0s with no frame)"
    assert s.log[-2:] == ["end", "check_render"]


@pytest.mark.parametrize("quiet_s, text", [(2.5, "2"), (3.5, "4"), (10.0, "10"), (0.4, "0")])
def test_the_quiet_deadline_text(vopen, monkeypatch, quiet_s, text):
    monkeypatch.setattr(vopen, "_QUIET", quiet_s)
    clock = itertools.count(0.0, 1000.0)  # every reading lies past the last deadline
    monkeypatch.setattr(time, "monotonic", lambda: next(clock))
    eng = session_engine(vopen, Session())
    assert list(eng.frames([])) == []
    assert eng.stop_reason == f"quiet-deadline ({text}s with no frame)"


def test_borrow_check_before_every_frame_handed_out(vopen, quiet):
    s = Session([[("r0", IDLE), ("s1", SPEECH)]], [("o2", OTHER), ("r3", IDLE)])
    s.borrow = Borrow(s.log)
    for frame in session_engine(vopen, s).frames([b"c"]):
        s.log.append(frame)  # when it was handed out
    assert s.log == ["reset", ("push", b"c"), "borrow", "s1", "check_render", "end", "borrow",
                     "o2"]


def test_a_failing_borrow_check_ends_the_iteration(vopen, quiet):
    s = Session([[("s0", SPEECH), ("s1", SPEECH)]])
    gone = RuntimeError("borrowed part gone")
    s.borrow = Borrow(s.log, gone)
    eng = session_engine(vopen, s)
    with pytest.raises(RuntimeError) as e:
        list(eng.frames([b"c"]))
    assert e.value is gone and eng.stop_reason == "unfinished"


@pytest.mark.parametrize("failing", ["push", "check_render", "end", "reset"])
def test_session_failures_leave_the_iterator_unchanged(vopen, quiet, failing):
    error = OSError(f"{failing} failed")
    eng = session_engine(vopen, Session([[("s0", SPEECH)]], fail={failing: error}))
    with pytest.raises(OSError) as e:
        list(eng.frames([b"c"]))
    assert e.value is error


def test_a_pull_that_is_no_pair(vopen, quiet):
    eng = session_engine(vopen, Session([[("s0", SPEECH, "extra")]]))
    with pytest.raises(ValueError):
        list(eng.frames([b"c"]))
    assert eng.stop_reason == "unfinished"


def test_a_consumer_that_stops_early_and_a_second_utterance(vopen, quiet):
    s = Session([[("s0", SPEECH), ("s1", SPEECH)]], [("r", IDLE)])
    eng = session_engine(vopen, s)
    frames = eng.frames([b"c"])
    assert next(frames) == "s0"
    frames.close()
    assert eng.stop_reason == "unfinished"
    s.tail = [("r", IDLE)]
    assert list(eng.frames([b"d"])) == ["s0", "s1"]  # the session was reset first
    assert s.log.count("reset") == 2


def test_interrupt_and_close(vopen):
    s = Session(fail={"reset": OSError("cannot reset")})
    eng = session_engine(vopen, s)
    assert eng.interrupt() is None  # its failure swallowed
    s.fail = {"close": OSError("cannot close")}
    with pytest.raises(OSError, match="cannot close"):
        eng.close()
    assert s.log == ["reset", "close"]


class Runtime:
    """A scripted native runtime: each push makes `per_push` pictures ready, handed out by
    `pull_frame` as (tick, picture) or, with `bare`, the picture alone."""

    def __init__(self, per_push=1, bare=False, dtype=np.uint8):
        self.per_push, self.bare, self.dtype = per_push, bare, dtype
        self.pushed = []
        self.log = []
        self.ready = 0
        self.made = 0

    def push_audio(self, samples):
        self.pushed.append(samples)
        self.ready += self.per_push

    def ticks_available(self):
        return self.ready

    def pull_frame(self):
        self.ready -= 1
        bgr = np.zeros((4, 6, 3), self.dtype)
        bgr[..., 0] = 1  # blue
        bgr[..., 2] = self.made + 10  # red carries the picture's number
        self.made += 1
        return bgr if self.bare else (self.made - 1, bgr)

    def reset_stream(self):
        self.log.append("reset_stream")
        if getattr(self, "reset_error", None):
            raise self.reset_error


@pytest.fixture
def native(monkeypatch):
    """A scripted native runtime behind the fixture engine; returns what it was asked for."""
    asked = {"rt": Runtime()}

    class Fixture:
        def __init__(self, source, **kw):
            asked["fixture"] = (source, kw)

    def runtime(fx):
        asked["runtime_of"] = fx
        return asked["rt"]

    def register(cls):
        asked["registered"] = True

    monkeypatch.setattr(_core, "Fixture", Fixture)
    monkeypatch.setattr(_core, "Runtime", runtime)
    monkeypatch.setattr(_loader.NativeFixtureLoaderMixin, "_register_default_audio_encoder",
                        classmethod(register))
    return asked


def test_the_fixture_engine_loads_the_avatar_into_the_runtime(vopen, native):
    eng = vopen._FixtureEngine("/avatars/model.json")
    assert native["registered"]
    assert native["fixture"] == ("/avatars/model.json", {
        "preferred_ep": _core.EP_AUTO,
        "intra_op_threads": _threads.default_threads(_threads.CALDER1)})
    assert native["runtime_of"] is eng._fx and eng._rt is native["rt"]
    assert not hasattr(eng, "frames_per_second") and not hasattr(eng, "stop_reason")


@pytest.mark.parametrize("bare", [False, True])
@pytest.mark.parametrize("dtype", [np.uint8, np.float32])
def test_fixture_pictures_come_out_rgb(vopen, native, bare, dtype):
    native["rt"] = Runtime(per_push=2, bare=bare, dtype=dtype)
    eng = vopen._FixtureEngine("m")
    frames = eng.frames(iter([b"\x00\x80\xff\x7f", b"", b"\x01\x00"]))
    pictures = list(frames)
    assert len(pictures) == 4
    for i, p in enumerate(pictures):
        assert p.dtype == dtype and p.flags.c_contiguous
        assert (p[..., 0] == i + 10).all() and (p[..., 2] == 1).all()  # R, G, B
    first, second = native["rt"].pushed  # the empty chunk is not pushed
    assert first.dtype == np.float32 and first.tolist() == [-1.0, 32767 / 32768]
    assert second.tolist() == [1 / 32768]


def test_a_chunk_with_nothing_ready_yields_nothing_until_later(vopen, native):
    rt = native["rt"] = Runtime(per_push=0)
    eng = vopen._FixtureEngine("m")
    frames = eng.frames(iter([b"\x00\x00", b"\x00\x00"]))
    assert list(frames) == [] and len(rt.pushed) == 2 and rt.log == []  # nothing is flushed


def test_a_long_chunk_is_converted_and_pushed_a_second_at_a_time(vopen, native):
    rt = native["rt"] = Runtime(per_push=1)
    samples = (np.arange(40001) % 65536 - 32768).astype("<i2")
    pictures = list(vopen._FixtureEngine("m").frames([samples.tobytes()]))
    assert [p.size for p in rt.pushed] == [16000, 16000, 8001]  # never the whole clip as floats
    assert np.concatenate(rt.pushed).tolist() == (samples / 32768).tolist()
    assert len(pictures) == 3  # each push's pictures go out before the next push


def test_a_chunk_of_half_a_sample_fails(vopen, native):
    with pytest.raises(ValueError, match="whole 16-bit samples"):
        list(vopen._FixtureEngine("m").frames([b"\x00\x00\x01"]))


def test_the_fixture_engine_s_interrupt_and_close(vopen, native):
    eng = vopen._FixtureEngine("m")
    rt = native["rt"]
    rt.reset_error = RuntimeError("cannot reset")
    assert eng.interrupt() is None and rt.log == ["reset_stream"]
    eng.close()
    assert eng._rt is None and eng._fx is None


@pytest.mark.parametrize("broken", ["fixture", "ep_auto"])
def test_a_fixture_that_cannot_be_loaded(vopen, native, monkeypatch, broken):
    error = OSError("no such model")

    def fixture(*args, **kw):
        raise error

    if broken == "fixture":
        monkeypatch.setattr(_core, "Fixture", fixture)
    else:
        monkeypatch.delattr(_core, "EP_AUTO")
    with pytest.raises(InvalidAvatar) as e:
        vopen._FixtureEngine("m")
    assert str(e.value) == "that is not a usable avatar"
    assert e.value.__cause__ is None and e.value.__suppress_context__
    if broken == "fixture":
        assert e.value.detail is error
    else:
        assert isinstance(e.value.detail, AttributeError)
