"""The marlow2 runtime: the render host program on the model's bundle, through `HostClient`.

One child per runtime. A tick is 800 samples (20 per second) and its picture is the host's next
picture, turned to BGR; a stream's first chunk gives 21 ticks and every later one 32. Pushing
audio returns once the host has sent every picture that the audio allows. `reset_stream()`
returns at once: the host's replies for the old stream are discarded as they arrive. The
resting picture is rendered once, when the runtime starts, from a chunk of silence.

Composed ticks (`tick_compose_to_size`) take the caller's whole message buffer: new samples are
sent as they appear, and a tick waits only while the host renders a chunk that the samples sent
allow. A tick that needs more audio raises the ValueError with "status=6"; one past the end of
an ended utterance, or with no samples of its own in an ended utterance's buffer, the one with
"cursor past end". `end_utterance()` while composing flushes once the buffer's samples are sent
(at the next composed tick).
"""
import threading

import numpy as np

from .._marlow2._client import END, SAMPLES_PER_PICTURE, HostClient, samples_for_chunk
from ._cursor import MessageCursor
from ._pictures import fit
from ._runtime import Runtime

_REPLY_TIMEOUT_S = 60.0


def _bgr(rgb):
    return np.ascontiguousarray(rgb[..., ::-1])


class MarlowRuntime(Runtime):
    def __init__(self, fx):
        self._host = host = HostClient(fx.path, threads=fx.intra_op_threads)
        try:
            host.flush()  # nothing sent: the host renders chunk 0 from silence
            rest = None
            while (item := host.take(_REPLY_TIMEOUT_S)) is not END:
                rest = item
            host.reset()
        except BaseException:
            host.close()
            raise
        self._rest = _bgr(rest)
        self._last = None
        # The compose state is shared by the event loop's compose calls and the worker's
        # end_utterance().
        self._lock = threading.Lock()
        self._cursor = MessageCursor(SAMPLES_PER_PICTURE)
        self._start()

    def _start(self):
        self._pulled = 0
        self._composing = False  # the stream's ticks are composed from a caller's buffer
        self._sent = 0  # samples of that buffer sent
        self._end_due = False  # end_utterance() came while composing; flush after the samples
        self._flushed = False

    def push_audio(self, samples):
        self._host.send(samples)
        self._host.settle(_REPLY_TIMEOUT_S)

    def ticks_available(self):
        return self._host.pictures_ready()

    def pull_frame(self, index=-1):
        item = END
        while item is END:
            item = self._host.take(_REPLY_TIMEOUT_S)
        if item is None:
            raise RuntimeError("pull_frame: no tick is ready")
        self._last = pic = _bgr(item)
        self._pulled += 1
        return self._pulled - 1, pic

    def end_utterance(self):
        with self._lock:
            if self._composing:
                self._end_due = True
            else:
                self._host.flush()
                self._flushed = True

    def reset_stream(self):
        with self._lock:
            self._host.reset()
            self._start()
            self._cursor = MessageCursor(SAMPLES_PER_PICTURE)

    def samples_for_chunk(self, chunk):
        return samples_for_chunk(int(chunk))

    def tick_compose_to_size(self, samples, index, width, height):
        pcm = np.asarray(samples, dtype=np.float32)
        with self._lock:
            if self._cursor.follow(pcm):  # a new message: a new host stream
                self._host.reset()
                self._start()
                self._composing = True
            if pcm.size > self._sent:
                self._host.send(pcm[self._sent:])
                self._sent = pcm.size
            if self._end_due and not self._flushed:
                self._host.flush()
                self._flushed = True
            tick = self._cursor.tick
            beyond = tick * SAMPLES_PER_PICTURE >= pcm.size  # no audio of its own
            item = None if beyond else self._host.take(_REPLY_TIMEOUT_S)
            if item is None or item is END:
                if self._flushed or (beyond and self._end_due):
                    raise ValueError(f"tick_compose_to_size: cursor past end (tick {tick})")
                raise ValueError(f"tick_compose_to_size: status=6 (tick {tick} needs more "
                                 "audio than was sent)")
            self._cursor.passed(pcm)
        self._last = pic = fit(item, int(width), int(height), reverse=True)
        return tick, pic

    def close(self):
        self._host.close()
