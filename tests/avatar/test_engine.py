"""The engine worker thread and the model's frame rate."""
import asyncio
import threading
import time
from types import SimpleNamespace

import pytest

from vorlane._avatar import AsyncAvatar


@pytest.mark.asyncio
async def test_calls_run_in_order_on_one_named_thread():
    a = AsyncAvatar()
    seen, busy = [], []

    def call(tag, pause):
        busy.append(tag)
        assert len(busy) == 1, "two calls at once"
        time.sleep(pause)
        seen.append((tag, threading.current_thread().name))
        busy.pop()
        return tag * 2

    results = await asyncio.gather(a._engine(call, 1, 0.05), a._engine(call, 2, 0.0),
                                   a._engine(call, 3, 0.01))
    assert results == [2, 4, 6]
    assert [t for t, _ in seen] == [1, 2, 3]
    names = {n for _, n in seen}
    assert len(names) == 1 and names.pop().startswith("vorlane-engine")
    worker = await a._engine(threading.current_thread)
    assert worker.daemon  # a call stuck in a frozen engine never holds up the process's exit
    a._close_runtime()


@pytest.mark.asyncio
async def test_errors_reach_the_caller_and_a_fresh_worker_follows_close():
    a = AsyncAvatar()

    def fail():
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        await a._engine(fail)
    first = await a._engine(threading.current_thread)
    a._close_runtime()
    assert a._engine_executor is None
    second = await a._engine(threading.current_thread)
    assert second is not first and not first.is_alive() and a._engine_executor is not None
    a._close_runtime()


class Unreadable:
    @property
    def audio_sample_rate(self):
        raise RuntimeError("no rate")

    audio_samples_per_tick = 640


@pytest.mark.parametrize("fixture,fps", [
    (None, 25),
    (SimpleNamespace(audio_samples_per_tick=640, audio_sample_rate=16000), 25),
    (SimpleNamespace(audio_samples_per_tick=800, audio_sample_rate=16000), 20),
    (SimpleNamespace(audio_samples_per_tick=700, audio_sample_rate=16000), 22),
    (SimpleNamespace(audio_samples_per_tick=800, audio_sample_rate=100), 1),
    (SimpleNamespace(audio_samples_per_tick=0, audio_sample_rate=16000), 25),
    (SimpleNamespace(audio_samples_per_tick=640, audio_sample_rate=-1), 25),
    (SimpleNamespace(audio_samples_per_tick=640), 25),
    (SimpleNamespace(audio_samples_per_tick="x", audio_sample_rate=16000), 25),
    (SimpleNamespace(audio_samples_per_tick="640", audio_sample_rate=16000.5), 25),
    (Unreadable(), 25),
])
def test_engine_fps(fixture, fps):
    a = AsyncAvatar()
    a._fixture = fixture
    assert a._engine_fps == fps and a.fps == fps
