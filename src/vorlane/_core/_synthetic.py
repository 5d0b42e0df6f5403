"""The synthetic engine: a light stand-in for the model families without a native runtime here.

Each tick's picture is a face whose mouth opens with the loudness of that tick's audio, drawn
at the model's size (pulled) or at the requested size (composed), so streams of every kind run
fast and deterministically. A streaming engine makes a tick ready once its samples are pushed.
An engine of the v2 family holds the last `V2_LOOKAHEAD_TICKS` ticks back until
`end_utterance()`, which also completes a partial last tick with silence; composing a tick that
is held back raises the ValueError with "status=6" (more audio is needed). Composed ticks take the
caller's whole message buffer and count from the runtime's start or its last `reset_stream()`,
which begins a new message; composing past the end of the audio raises the ValueError with
"cursor past end".
"""
import threading

import numpy as np

from ..unified_header import is_v2_engine
from ._base import BaseRuntime
from ._pictures import face, loudness

V2_LOOKAHEAD_TICKS = 2


class SyntheticRuntime(BaseRuntime):
    def __init__(self, fx):
        self._spt = int(fx.audio_samples_per_tick)
        self._size = (int(fx.frame_width), int(fx.frame_height))
        self._v2 = is_v2_engine(fx.engine)
        # One call of the engine worker may overlap the event loop's calls.
        self._lock = threading.Lock()
        self._rest = face(*self._size, 0.0)
        self._last = None
        self._start()

    def _start(self):
        self._levels = []  # loudness of every whole tick pushed
        self._partial = np.zeros(0, dtype=np.float32)  # samples of an incomplete last tick
        self._pulled = 0
        self._ended = False  # end_utterance() came for the stream or composed message
        self._composed = 0  # ticks composed since the stream began

    def _ready(self):
        n = len(self._levels)
        return n if self._ended or not self._v2 else max(0, n - V2_LOOKAHEAD_TICKS)

    def push_audio(self, samples):
        spt = self._spt
        with self._lock:
            buf = np.concatenate((self._partial, np.asarray(samples, dtype=np.float32)))
            whole = buf.size // spt
            self._levels.extend(loudness(buf[i * spt:(i + 1) * spt]) for i in range(whole))
            self._partial = buf[whole * spt:]

    def ticks_available(self):
        with self._lock:
            return self._ready() - self._pulled

    def pull_frame(self, index=-1):
        with self._lock:
            tick = self._pulled
            if tick >= self._ready():
                raise RuntimeError("pull_frame: no tick is ready")
            self._pulled += 1
            level = self._levels[tick]
        self._last = pic = face(*self._size, level)
        return tick, pic

    def end_utterance(self):
        with self._lock:
            self._ended = True
            if self._partial.size:
                pad = np.zeros(self._spt, dtype=np.float32)
                pad[:self._partial.size] = self._partial
                self._levels.append(loudness(pad))
                self._partial = pad[:0]

    def reset_stream(self):
        with self._lock:
            self._start()

    def tick_compose_to_size(self, samples, index, width, height):
        pcm = np.asarray(samples, dtype=np.float32)
        spt = self._spt
        with self._lock:
            tick = self._composed
            start = tick * spt
            if self._v2 and not self._ended and (tick + 1 + V2_LOOKAHEAD_TICKS) * spt > pcm.size:
                raise ValueError(f"tick_compose_to_size: status=6 (tick {tick} needs more audio)")
            if start >= pcm.size:
                raise ValueError(f"tick_compose_to_size: cursor past end (tick {tick}, "
                                 f"{pcm.size} samples)")
            level = loudness(np.concatenate((pcm[start:start + spt],
                                             np.zeros(max(0, start + spt - pcm.size), np.float32))))
            self._composed += 1
        self._last = pic = face(int(width), int(height), level)
        return tick, pic
