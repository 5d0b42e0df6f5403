# cython: annotation_typing=False
"""Live streaming of an avatar inside the caller's asyncio event loop: `AsyncAvatar`.

A voice agent creates the avatar on a model (`await AsyncAvatar.create(model_path=...)`), pushes
16-bit PCM speech as it arrives (`await avatar.push_audio(data, 16000, last_chunk=True)`),
iterates `avatar.run()` with `async for` for video frames that each carry one tick of audio,
and finally awaits `avatar.shutdown()`, or has `async with` do it: `async with await
AsyncAvatar.create(model_path=...) as avatar:` shuts it down as the block ends.

The class's members are written in sections, one file each, as module-level functions that take
the avatar as `self` (Cython allows no include inside a class body). The one class body lists
them, first its members in the order of its interface, then the helpers of each section, so that
it reads as the class's table of contents. A member is the function of its name with one leading
underscore added (`push_audio = _push_audio`), a private member the function of its very name.
Once the class is made, its members take its names (`AsyncAvatar.push_audio`) and the
module-level names go.
"""
import asyncio
import dataclasses
import concurrent.futures
import logging
import math
import queue
import threading
import time
from pathlib import Path
from typing import AsyncIterator, Optional, Tuple, Union

import numpy as np

from . import _core
from ._loader import NativeFixtureLoaderMixin
from ._exceptions import ModelLoadError, ModelNotFoundError, RuntimeNotReadyError
from ._models import AudioChunk, VideoControl, VideoFrame
from ._models import INT16_MAX

_log = logging.getLogger("vorlane")

_SAMPLE_RATE_HZ = 16000
_FPS = 25
_LOOKBACK_TICKS = 3
_STREAM_FLUSH_PAD_TICKS = 8
_DEFAULT_OUTPUT_SIZE = (1280, 720)
_V2_DRAIN_STALL_S = 2.0
_V2_FLUSH_PAD_TICKS = 16
_FIRST_FRAME_WAIT_S = 1.0
_FIRST_FRAME_POLL_S = 0.01
_STREAM_END = object()
_SYNC_LEAD_S = 0.025
_M2_PREROLL_FRAMES = 36
_M2_CHUNK0_FRAMES = 21
_M2_CHUNK_FRAMES = 32
_M2_START_MARGIN_S = 0.15
_M2_R1_FACTOR = 1.35
_M2_FEED_SLICE_SAMPLES = 25600
_M2_CATCHUP_S = 0.5
# Most pictures of an m2 stream taken from the engine and not yet released by the playout clock:
# above the preroll plus a chunk plus the look-back, so an utterance can always start.
_M2_HOLD_FRAMES = 100
# Waits of stop(): for the producer to end, for it to end once cancelled, and the drain's poll.
_STOP_WAIT_S = 5.0
_STOP_CANCEL_WAIT_S = 1.0
_DRAIN_POLL_S = 0.1
# Longest wait of shutdown() for the render host it ended to exit: far past the host client's
# kill of a host that does not end by itself.
_HOST_EXIT_WAIT_S = 10.0
# How often that wait looks from the event loop where no thread can wait for it.
_ENGINE_EXIT_POLL_S = 0.02

include "cores.pxi"
include "samples.pxi"
include "message.pxi"

include "queue.pxi"
include "inqueue.pxi"
include "state.pxi"
include "model.pxi"
include "input.pxi"
include "output.pxi"
include "sync.pxi"
include "teardown.pxi"
include "interrupts.pxi"
include "properties.pxi"
include "engine.pxi"
include "first_frame.pxi"
include "kinds.pxi"
include "producer.pxi"
include "emission.pxi"
include "predictor.pxi"
include "clock.pxi"


class AsyncAvatar(NativeFixtureLoaderMixin):
    """One avatar stream in the caller's asyncio event loop.

    Create it with `await AsyncAvatar.create(model_path=...)`; push speech with `push_audio`,
    iterate `run()` for frames and end with `await shutdown()`, or use it in `async with`,
    which shuts it down as the block ends. Blocking engine calls run on one worker thread
    ("vorlane-engine..."), model loading in the loop's default executor. While it lives on the
    main thread's event loop, a Ctrl-C cancels the main task from a callback of the loop and
    raises KeyboardInterrupt once that has ended (see interrupts.pxi).
    """

    # The members in the order of the interface; a comment names the section file where it
    # changes.
    __init__ = _init  # state.pxi
    create = classmethod(_create)  # model.pxi
    set_model = _set_model
    push_audio = _push_audio  # input.pxi
    push = _push
    _note_arrival = _note_arrival
    _arrival_ended = _arrival_ended
    _arrival_dropped = _arrival_dropped
    _input_cut_off = _input_cut_off
    flush = _flush
    run = _run  # output.pxi
    _run_iter = _run_iter
    sync_to = _sync_to  # sync.pxi
    stop = _stop  # teardown.pxi
    _drain_out_queue_until = _drain_out_queue_until
    shutdown = _shutdown
    __aenter__ = _aenter
    __aexit__ = _aexit
    set_identity = _set_identity  # properties.pxi
    _SettingsProxy = _SettingsProxy
    settings = property(_settings)
    _engine_fps = property(_engine_fps)  # engine.pxi
    start = _start  # properties.pxi
    interrupt = _interrupt  # input.pxi
    _drain_queue = staticmethod(_drain_queue)  # teardown.pxi
    video_graph = property(_video_graph)  # properties.pxi
    _GeneratorShim = _GeneratorShim
    generator = property(_generator)
    get_first_frame = _get_first_frame  # first_frame.pxi
    _wait_source_frame = _wait_source_frame
    _end_stream_before_close = _end_stream_before_close  # teardown.pxi
    _close_runtime = _close_runtime
    cleanup = _cleanup
    frame_width = property(_frame_width)  # properties.pxi
    frame_height = property(_frame_height)
    sample_rate = property(_sample_rate)
    fps = property(_fps)
    samples_per_tick = property(_samples_per_tick)
    _ensure_running = _ensure_running  # output.pxi
    _produce_frames = _produce_frames  # producer.pxi
    _fresh_runtime = _fresh_runtime  # model.pxi
    _is_m2_stream = _is_m2_stream  # kinds.pxi
    _emit_out = _emit_out  # output.pxi
    _emit_clock = _emit_clock  # clock.pxi
    _drop_queued_resting = _drop_queued_resting  # output.pxi
    _engine = _engine  # engine.pxi
    _is_v2_stream = _is_v2_stream  # kinds.pxi
    _drain_v2_tail = _drain_v2_tail  # emission.pxi
    _emit_ready_ticks = _emit_ready_ticks

    # Then the helpers, by section. model.pxi: the end of a model change; teardown.pxi: the
    # model forgotten.
    _end_model_change = _end_model_change
    _forget_model = _forget_model

    # output.pxi: the picture of a split frame, the restart of a stream that ended on its own.
    _hold_picture = _hold_picture
    _ended_on_its_own = _ended_on_its_own
    _reset_ended_stream = _reset_ended_stream

    # producer.pxi: the message in hand and its close, the start of a stream, whether it is
    # ending, the next input, barge-ins, ends of speech, idle frames.
    _produce = _produce
    _close_message = _close_message
    _begin_stream = _begin_stream
    _stream_ending = _stream_ending
    _no_message = _no_message
    _next_input = _next_input
    _barge_in = _barge_in
    _end_message = _end_message
    _put_idle_frame = _put_idle_frame

    # emission.pxi: cuts, room at the playout clock, pushes, single ticks and tails.
    _cut = _cut
    _room_for_pictures = _room_for_pictures
    _push = _push_new_audio  # `_push` is the function of `push`
    _emit_tick = _emit_tick
    _emit_composed_tail_tick = _emit_composed_tail_tick

    # clock.pxi: the clock's loop, the release of one item.
    _play_out = _play_out
    _release = _release


cdef _adopt_members(cls):
    """Names every member of `cls` made from a module-level function or class after the member
    (`AsyncAvatar.push_audio`) and removes the module-level name, which the class now holds."""
    names = globals()
    for key, member in vars(cls).items():
        if isinstance(member, (classmethod, staticmethod)):
            obj = member.__func__
        elif isinstance(member, property):
            obj = member.fget
        else:
            obj = member
        if not callable(obj) or not hasattr(obj, "__qualname__"):
            continue  # the module's name and the docstring
        if names.get(obj.__name__) is obj:
            del names[obj.__name__]
        obj.__name__ = key
        obj.__qualname__ = f"{cls.__name__}.{key}"


_adopt_members(AsyncAvatar)

__all__ = ["AsyncAvatar"]
