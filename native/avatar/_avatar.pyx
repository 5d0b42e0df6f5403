# cython: annotation_typing=False
"""Live streaming of an avatar inside the caller's asyncio event loop: `AsyncAvatar`.

A voice agent creates the avatar on a model (`await AsyncAvatar.create(model_path=...)`), pushes
16-bit PCM speech as it arrives (`await avatar.push_audio(data, 16000, last_chunk=True)`),
iterates `avatar.run()` with `async for` for video frames that each carry one tick of audio,
and finally awaits `avatar.shutdown()`.

The class is written in sections, one file each (Cython allows no include inside a class body),
and gathered into one class with one base by `_assemble`.
"""
import asyncio
import dataclasses
import concurrent.futures
import logging
import math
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

include "cores.pxi"
include "samples.pxi"
include "message.pxi"

include "state.pxi"
include "model.pxi"
include "teardown.pxi"
include "properties.pxi"
include "engine.pxi"
include "first_frame.pxi"
include "kinds.pxi"
include "input.pxi"
include "output.pxi"
include "producer.pxi"
include "emission.pxi"
include "predictor.pxi"
include "clock.pxi"
include "sync.pxi"


def _assemble(name, base, doc, *sections):
    """The class `name` with the one base `base` and the members of `sections`, in order."""
    ns = {"__module__": __name__, "__qualname__": name, "__doc__": doc}
    for section in sections:
        for key, member in vars(section).items():
            if key in ("__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"):
                continue
            if key in ns:
                raise TypeError(f"{name}.{key} is defined by two sections")
            for obj in (member, getattr(member, "__func__", None), getattr(member, "fget", None)):
                if obj is not None and hasattr(obj, "__qualname__"):
                    obj.__qualname__ = f"{name}.{key}"
            ns[key] = member
    return type(name, (base,), ns)


AsyncAvatar = _assemble(
    "AsyncAvatar", NativeFixtureLoaderMixin,
    """One avatar stream in the caller's asyncio event loop.

    Create it with `await AsyncAvatar.create(model_path=...)`; push speech with `push_audio`,
    iterate `run()` for frames and end with `await shutdown()`. Blocking engine calls run on one
    worker thread ("vorlane-engine..."), model loading in the loop's default executor.
    """,
    _State, _Model, _Input, _Output, _Teardown, _Properties, _Engine, _FirstFrame, _Kinds,
    _Producer, _Emission, _Clock, _Sync)
del (_State, _Model, _Input, _Output, _Teardown, _Properties, _Engine, _FirstFrame, _Kinds,
     _Producer, _Emission, _Clock, _Sync)

__all__ = ["AsyncAvatar"]
