"""The constructor and the initial state of every field."""
import asyncio
from collections import deque

import pytest

from vorlane._avatar import AsyncAvatar


def test_defaults():
    a = AsyncAvatar()
    assert a._num_threads == 0
    assert a._output_size == (1280, 720)
    assert a._fixture is None and a._runtime is None and a._model_path is None
    assert isinstance(a._in_queue, asyncio.Queue) and a._in_queue.maxsize == 0
    assert isinstance(a._out_queue, asyncio.Queue) and a._out_queue.maxsize == 6
    assert a._in_queue.empty() and a._out_queue.empty()
    assert a._producer_task is None and a._running is False
    assert isinstance(a._stop_event, asyncio.Event) and not a._stop_event.is_set()
    assert isinstance(a._interrupt_event, asyncio.Event) and not a._interrupt_event.is_set()
    assert a._stop_event is not a._interrupt_event
    assert a._audio_queued is None
    assert type(a._sync_pend) is deque and not a._sync_pend
    assert a._stream_pushed == 0 and a._engine_executor is None
    assert a._playout is None and a._emitter_task is None and a._playout_reset is False
    for unset in ("_engine_id", "_arr_t0", "_arr_s", "_arr_done", "_arr_t_end", "_m2_r0",
                  "_m2_steady_s"):
        assert not hasattr(a, unset), unset


def test_arguments_are_stored_unchanged():
    size = [640, 480]  # not checked, not converted
    a = AsyncAvatar(input_buffer_size=3, output_buffer_size=0, output_size=size, num_threads=7)
    assert a._in_queue.maxsize == 3 and a._out_queue.maxsize == 0
    assert a._output_size is size and a._num_threads == 7
    for _ in range(50):
        a._out_queue.put_nowait(None)  # a maximum of 0 is unbounded
    assert AsyncAvatar(output_size=None)._output_size is None


def test_keyword_only():
    with pytest.raises(TypeError):
        AsyncAvatar(0)


def test_instances_share_no_state():
    a, b = AsyncAvatar(), AsyncAvatar()
    assert a._in_queue is not b._in_queue and a._sync_pend is not b._sync_pend
