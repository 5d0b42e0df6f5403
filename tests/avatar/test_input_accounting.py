"""push_audio, push and flush: the items they queue and the arrival accounting of the current
utterance, which a barge-in on an m2 stream drops."""
import array
import asyncio

import numpy as np
import pytest

from vorlane import _avatar
from vorlane._avatar import AsyncAvatar
from vorlane._models import VideoControl


class Clock:
    def __init__(self):
        self.now = 50.0

    def monotonic(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(_avatar, "time", c)
    return c


def accounting(a):
    return tuple(getattr(a, name, "unset") for name in ("_arr_t0", "_arr_s", "_arr_done",
                                                           "_arr_t_end"))


def queued(a):
    return [a._in_queue.get_nowait() for _ in range(a._in_queue.qsize())]


@pytest.mark.asyncio
async def test_each_push_with_the_default_last_chunk_is_an_utterance(clock):
    a = AsyncAvatar()
    assert accounting(a) == ("unset",) * 4
    await a.push_audio(b"\0\0" * 16000, 16000)
    assert accounting(a) == (50.0, 1.0, True, 50.0)
    clock.now = 51.0
    await a.push_audio(b"\0\0" * 8000, 16000)
    assert accounting(a) == (51.0, 0.5, True, 51.0)
    items = queued(a)
    assert [type(c) for c in items] == [VideoControl] * 2
    assert [c.audio.data.size for c in items] == [16000, 8000]
    assert all(c.audio.last_chunk and c.audio.sample_rate == 16000 for c in items)
    assert items[0].message_id != items[1].message_id


@pytest.mark.asyncio
async def test_pieces_then_flush_are_one_utterance(clock):
    a = AsyncAvatar()
    await a.push_audio(b"\1\0" * 3200, 16000, last_chunk=False)
    clock.now = 50.2
    await a.push_audio(b"\1\0" * 4410, 44100, last_chunk=False)
    assert accounting(a)[:3] == (50.0, pytest.approx(0.3), False)
    clock.now = 50.5
    await a.flush()
    clock.now = 50.7
    await a.flush()  # a second end keeps the first one's time
    assert accounting(a) == (50.0, pytest.approx(0.3), True, 50.5)
    items = queued(a)
    assert [c.audio is None for c in items] == [False, False, True, True]
    assert all(c.end_of_speech and c.message_id is None for c in items[2:])
    clock.now = 51.0
    await a.push_audio(b"", 16000, last_chunk=False)  # no audio, but a new utterance begins
    assert accounting(a) == (51.0, 0.0, False, 50.5)
    assert queued(a)[0].audio.data.size == 0


@pytest.mark.asyncio
@pytest.mark.parametrize("data", [b"", bytearray(), np.zeros(0, np.int16)])
@pytest.mark.parametrize("rate", [0, None, float("nan"), "fast"])
async def test_empty_audio_is_taken_whatever_the_rate(clock, data, rate):
    a = AsyncAvatar()
    await a.push_audio(data, rate, last_chunk=False)
    assert accounting(a)[:3] == (50.0, 0.0, False)
    assert queued(a)[0].audio.data.size == 0


@pytest.mark.asyncio
async def test_a_flush_before_any_audio(clock):
    a = AsyncAvatar()
    await a.flush()
    assert accounting(a) == ("unset", "unset", True, 50.0)
    clock.now = 52.0
    await a.push_audio(np.ones(160, np.int16).tobytes(), 16000)
    assert accounting(a) == (52.0, 0.01, True, 52.0)


TWO = np.array([1, -1], np.int16)


@pytest.mark.asyncio
@pytest.mark.parametrize("data,rate,error,named", [
    (b"\0\0\0", 16000, ValueError, "even number of bytes, got 3"),
    (TWO.tobytes(), 0, ValueError, "not 0"),
    (TWO.tobytes(), -16000, ValueError, "not -16000"),
    (TWO.tobytes(), 1, ValueError, "not 1"),
    (TWO.tobytes(), 999, ValueError, "not 999"),
    (TWO.tobytes(), 384001, ValueError, "not 384001"),
    (TWO.tobytes(), 16000.5, ValueError, "not 16000.5"),
    (TWO.tobytes(), float("nan"), ValueError, "not nan"),
    (TWO.tobytes(), float("inf"), ValueError, "not inf"),
    (TWO.tobytes(), None, TypeError, "not None"),
    (TWO.tobytes(), "16000", TypeError, "not '16000'"),
    (TWO.tobytes(), True, TypeError, "not True"),
    (TWO.tobytes(), np.bool_(True), TypeError, "True"),
    (TWO.astype(np.float32), 16000, TypeError, "ndarray of float32"),
    (array.array("f", [0.5, -0.5]), 16000, TypeError, "array of float32"),
    (TWO.astype(np.uint16), 16000, TypeError, "ndarray of uint16"),
    (TWO.astype(np.int32), 16000, TypeError, "ndarray of int32"),
    (np.zeros((2, 3), np.int16), 16000, ValueError, r"shape \(2, 3\)"),
    ("text", 16000, TypeError, "not str"),
    (None, 16000, TypeError, "not NoneType"),
    ([1, 2], 16000, TypeError, "not list"),
])
async def test_audio_that_cannot_be_played_is_refused_before_anything_happens(
        clock, data, rate, error, named):
    a = AsyncAvatar()
    with pytest.raises(error, match=named):
        await a.push_audio(data, rate)
    assert accounting(a) == ("unset",) * 4 and a._in_queue.empty()


@pytest.mark.asyncio
@pytest.mark.parametrize("data", [
    TWO.tobytes(), bytearray(TWO.tobytes()), memoryview(TWO.tobytes()), TWO,
    array.array("h", [1, -1]), TWO.astype(">i2"), TWO.reshape(1, 2), TWO.reshape(2, 1, 1),
])
@pytest.mark.parametrize("rate", [24000, 16000.0, np.int32(24000), np.float64(24000.0)])
async def test_playable_audio_is_taken(clock, data, rate):
    a = AsyncAvatar()
    await a.push_audio(data, rate)
    assert accounting(a)[1] == 2 / float(rate)
    (item,) = queued(a)
    assert item.audio.data.dtype == np.int16 and item.audio.data.tolist() == [1, -1]
    assert item.audio.sample_rate == float(rate)


@pytest.mark.asyncio
async def test_a_full_input_queue_holds_the_caller_back(clock):
    a = AsyncAvatar(input_buffer_size=1)
    await a.push_audio(b"\0\0", 16000, last_chunk=False)
    waiting = asyncio.ensure_future(a.push_audio(b"\0\0" * 16, 16000, last_chunk=False))
    await asyncio.sleep(0.01)
    assert not waiting.done() and accounting(a)[1] == pytest.approx(17 / 16000)
    a._in_queue.get_nowait()
    await waiting
    assert a._in_queue.get_nowait().audio.data.size == 16


@pytest.mark.asyncio
async def test_push_queues_any_item_unchecked():
    a = AsyncAvatar()
    await a.push("anything")
    await a.push(VideoControl(end_of_speech=True))
    assert [type(c) for c in queued(a)] == [str, VideoControl]
    assert accounting(a) == ("unset",) * 4


@pytest.mark.asyncio
async def test_a_barge_in_drops_the_accounting_of_an_m2_stream_only(clock):
    a = AsyncAvatar()
    await a.push_audio(b"\0\0" * 1600, 16000, last_chunk=False)
    await a.flush()
    a._running = True  # running, as far as interrupt() looks
    a.interrupt()
    assert accounting(a) == (50.0, 0.1, True, 50.0)  # no playout queue: kept
    a._playout = asyncio.Queue()
    a.interrupt()
    assert accounting(a) == (None, 0.0, False, 50.0)
    clock.now = 53.0
    await a.push_audio(b"\0\0" * 3200, 16000, last_chunk=False)
    assert accounting(a) == (53.0, 0.2, False, 50.0)
    a._running = False
