"""The synthetic runtime behind the non-marlow2 families, as the producer drives it."""
import numpy as np
import pytest

from vorlane import _core

SPT = 640


def runtime(make_model, engine):
    return _core.Runtime(_core.Fixture(make_model(engine, frame_width=80, frame_height=60)))


def ticks(levels):
    """Audio of one tick per level: silence for 0, a loud tone otherwise."""
    t = np.arange(SPT) / 16000.0
    return np.concatenate([lv * np.sin(2 * np.pi * 200 * t) for lv in levels]).astype(np.float32)


def mouth_rows(picture):
    column = picture[:, picture.shape[1] // 2]
    return int((column == column[picture.shape[0] * 2 // 3]).all(axis=1).sum())


def test_streaming_ticks_follow_the_pushed_audio(make_model):
    rt = runtime(make_model, "calder1")
    audio = ticks([0.0, 0.5, 0.0])
    rt.push_audio(audio[:SPT + 100])
    assert rt.ticks_available() == 1
    rt.push_audio(audio[SPT + 100:-50])  # completes tick 1, leaves tick 2 partial
    assert rt.ticks_available() == 2
    rt.push_audio(audio[-50:])
    got = [rt.pull_frame(-1) for _ in range(rt.ticks_available())]
    assert [i for i, _ in got] == list(range(len(got)))
    quiet, loud = mouth_rows(got[0][1]), mouth_rows(got[1][1])
    assert loud > quiet and got[0][1].shape == (60, 80, 3) and got[0][1] is not got[2][1]
    assert rt.get_source_frame(-1) is got[-1][1]
    with pytest.raises(RuntimeError, match="no tick is ready"):
        rt.pull_frame(-1)
    rt.reset_stream()
    assert rt.ticks_available() == 0 and rt.get_source_frame(0).shape == (60, 80, 3)


def test_v2_engine_holds_back_its_lookahead_until_the_end(make_model):
    rt = runtime(make_model, "calder2-light")
    rt.push_audio(ticks([0.5] * 5)[:-10])
    assert rt.ticks_available() == 2  # 4 whole ticks, 2 held back
    rt.end_utterance()
    assert rt.ticks_available() == 5  # the partial tick completed with silence


def test_composed_ticks_count_from_the_start_of_the_message(make_model):
    rt = runtime(make_model, "calder1")
    msg = ticks([0.0, 0.6, 0.0, 0.6])
    i0, p0 = rt.tick_compose_to_size(msg[:2 * SPT], -1, 200, 100)
    i1, p1 = rt.tick_compose_to_size(msg, -1, 200, 100)  # the buffer grew: same message
    assert (i0, i1) == (0, 1) and p0.shape == (100, 200, 3) and mouth_rows(p1) > mouth_rows(p0)
    grown = np.concatenate([msg, np.zeros(10 * SPT, np.float32)]).copy()  # reallocated
    assert rt.tick_compose_to_size(grown, -1, 200, 100)[0] == 2
    # the samples never say where a message begins: a shorter buffer is the same message
    with pytest.raises(ValueError, match="cursor past end"):
        rt.tick_compose_to_size(msg[:2 * SPT], -1, 200, 100)
    # reset_stream() does, also for the same speech again
    rt.reset_stream()
    assert [rt.tick_compose_to_size(msg, -1, 200, 100)[0] for _ in range(4)] == [0, 1, 2, 3]
    with pytest.raises(ValueError, match="cursor past end"):
        rt.tick_compose_to_size(msg, -1, 200, 100)


def test_v2_compose_asks_for_more_audio_until_the_end(make_model):
    rt = runtime(make_model, "calder2-unified")
    msg = ticks([0.5] * 4)
    assert rt.tick_compose_to_size(msg, -1, 40, 40)[0] == 0
    assert rt.tick_compose_to_size(msg, -1, 40, 40)[0] == 1
    with pytest.raises(ValueError, match="status=6"):
        rt.tick_compose_to_size(msg, -1, 40, 40)
    rt.end_utterance()
    assert [rt.tick_compose_to_size(msg, -1, 40, 40)[0] for _ in range(2)] == [2, 3]
    with pytest.raises(ValueError, match="cursor past end"):
        rt.tick_compose_to_size(msg, -1, 40, 40)
