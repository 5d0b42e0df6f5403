"""The render clock, its statistics, the frames a clip implies and the short-render check."""
import logging
import time

import numpy as np
import pytest

from _render_util import ABSENT, SR, ScriptedEngine
from vorlane._errors import Failed

NO_FRAMES = ("no frames came out of that render — check that the audio has speech in it, then "
             "try again")


def clip(seconds):
    return bytes(2 * int(round(seconds * SR)))


@pytest.fixture
def counter(monkeypatch):
    """A performance counter that returns the readings it is given, in order."""
    readings = []
    monkeypatch.setattr(time, "perf_counter", lambda: readings.pop(0))
    return readings


def test_render_stats_is_a_named_tuple(vopen):
    st = vopen.RenderStats(3, 0.5, 6.0)
    assert st == (3, 0.5, 6.0) and st._fields == ("frames", "render_seconds", "render_fps")
    assert (st.frames, st.render_seconds, st.render_fps) == (3, 0.5, 6.0)
    with pytest.raises(AttributeError):
        st.frames = 4


def test_the_clock_times_from_the_first_chunk_to_the_latest_frame(vopen, counter):
    clock = vopen._RenderClock()
    assert (clock._t0, clock._t1, clock._n) == (None, None, 0)
    with pytest.raises(AttributeError):
        clock.extra = 1
    counter.extend([10.0])
    chunks = clock.chunks(iter([b"a", b"b"]))
    assert clock._t0 is None
    assert next(chunks) == b"a" and clock._t0 == 10.0
    assert next(chunks) == b"b" and clock._t0 == 10.0  # read once only
    counter.extend([10.5, 12.0])
    clock.frame()
    clock.frame()
    assert clock.stats() == vopen.RenderStats(2, 2.0, 1.0)
    assert clock.stats() == vopen.RenderStats(2, 2.0, 1.0)  # reading does not change it


def test_stats_need_a_chunk_and_a_frame(vopen, counter):
    counter.extend([1.0])
    no_chunk = vopen._RenderClock()
    no_chunk.frame()
    assert no_chunk.stats() is None
    counter.extend([1.0])
    no_frame = vopen._RenderClock()
    assert list(no_frame.chunks([b"x"])) == [b"x"]
    assert no_frame.stats() is None
    empty = vopen._RenderClock()
    assert list(empty.chunks([])) == [] and empty._t0 is None


def test_a_render_of_no_measurable_time_counts_one_nanosecond(vopen, counter):
    counter.extend([5.0, 5.0, 5.0])
    clock = vopen._RenderClock()
    list(clock.chunks([b"x"]))
    clock.frame()
    clock.frame()
    assert clock.stats() == vopen.RenderStats(2, 1e-9, 2 / 1e-9)


@pytest.mark.parametrize("data, fps, expected", [
    (None, 20, None),
    (clip(1.0), None, None),
    (clip(1.0), 0, None),
    (clip(1.0), 25, 25),
    (clip(1.0), 20.0, 20),
    (clip(2.49), 20, 49),  # truncated, not rounded
    (clip(0.04), 20, None),  # below one frame
    (clip(0.05), 20, 1),
    (b"", 20, None),
])
def test_expected_frames(vopen, data, fps, expected):
    got = vopen._expected_frames(data, fps)
    assert got == expected and (got is None or type(got) is int)


def render(vopen, audio, delivered, engine_id="calder2-light", **engine_kw):
    """Render `audio` with an engine that stops after `delivered` frames; return the avatar."""
    a = vopen.Avatar(ScriptedEngine(limit=delivered, **engine_kw), engine_id)
    list(a.render(audio))
    return a


@pytest.mark.parametrize("expected, floor_", [
    (3, 1), (25, 23), (100, 98), (150, 147), (250, 245), (1000, 980),
])
def test_the_allowed_shortfall(vopen, expected, floor_):
    audio = clip(expected / 20)
    render(vopen, audio, floor_)
    with pytest.raises(Failed) as e:
        render(vopen, audio, floor_ - 1)
    if floor_ == 1:
        assert str(e.value) == NO_FRAMES
    else:
        assert str(e.value).startswith(f"that render stopped early — {floor_ - 1} frames came "
                                       f"out of the {expected} this audio should produce")


def test_the_stopped_early_message_and_detail(vopen):
    with pytest.raises(Failed) as e:
        render(vopen, clip(1.0), 22, fps=25, stop_reason="quiet-deadline (10s with no frame)")
    assert str(e.value) == ("that render stopped early — 22 frames came out of the 25 this audio "
                            "should produce, so the video would be short. Render it again.")
    assert e.value.detail == ("engine=calder2-light delivered 22 frames, expected >= 23 (audio "
                              "implies 25 at 25 fps); the render ended on: quiet-deadline (10s "
                              "with no frame)")
    assert e.value.__cause__ is None and not e.value.__suppress_context__
    render(vopen, clip(1.0), 23, fps=25)


def test_a_short_render_without_a_stop_reason_says_so(vopen):
    with pytest.raises(Failed) as e:
        render(vopen, clip(5.0), 50, engine_id="marlow2", fps=20.0)
    assert e.value.detail == ("engine=marlow2 delivered 50 frames, expected >= 98 (audio implies "
                              "100 at 20.0 fps); the render ended on: not recorded")


@pytest.mark.parametrize("audio, fps", [
    (clip(2.0), 20),
    ([clip(2.0)], 20),  # a stream: no whole clip
    (clip(2.0), ABSENT),  # no frame rate
    (clip(2.0), 0),
])
def test_a_render_without_frames_is_refused(vopen, caplog, audio, fps):
    with caplog.at_level(logging.INFO, logger="vorlane"):
        a = vopen.Avatar(ScriptedEngine(limit=0, fps=fps), "calder1")
        a._render_stats = "earlier"
        with pytest.raises(Failed) as e:
            list(a.render(audio))
    assert str(e.value) == NO_FRAMES
    assert e.value.detail == "engine=calder1 delivered 0 frames"
    assert a._render_stats is None and caplog.records == []


@pytest.mark.parametrize("audio, fps, delivered", [
    ([clip(2.0)], 20, 1),  # a stream is only refused when it gave nothing
    (clip(2.0), 0, 1),
    (clip(2.0), ABSENT, 1),
    (clip(0.1), 20, 0),  # audio implying two frames is never short
    (clip(0.05), 20, 0),
    (clip(1.0), 20, 20),
])
def test_renders_that_are_not_short(vopen, audio, fps, delivered):
    render(vopen, audio, delivered, fps=fps)


def test_more_frames_than_expected_pass(vopen):
    class Generous(ScriptedEngine):
        def _frames(self, chunks):
            for chunk in chunks:
                for i in range(len(chunk) // 400):
                    yield self.picture(i)

    a = vopen.Avatar(Generous(), "marlow2")
    assert len(list(a.render(clip(1.0)))) == 80


def test_a_refused_render_keeps_its_statistics_and_log_line(vopen, caplog):
    with caplog.at_level(logging.INFO, logger="vorlane"):
        a = vopen.Avatar(ScriptedEngine(limit=5), "marlow2")
        with pytest.raises(Failed):
            list(a.render(clip(1.0)))
    assert a._render_stats.frames == 5
    assert len(caplog.records) == 1 and "render 5 frames" in caplog.records[0].getMessage()


def test_a_frame_rate_that_is_not_a_number_stops_the_render(vopen):
    engine = ScriptedEngine(fps="twenty")
    with pytest.raises(Failed) as e:
        list(vopen.Avatar(engine, "marlow2").render(clip(1.0)))
    assert str(e.value) == "the render stopped" and isinstance(e.value.detail, TypeError)
    assert engine.count("interrupt") == 0


def test_the_session_byte_rate_is_one_second_of_pcm():
    from vorlane._session import BYTES_PER_FRAME, FPS

    assert BYTES_PER_FRAME * FPS == 32000
    assert np.int16().itemsize * SR == 32000
