# The start predictor of the m2 playout clock: may an utterance whose first chunk is pending start
# now, or would its pictures run out before the engine's next chunk can come?


cdef class _StartPredictor:
    """Made by one playout clock for its frame period and tick length. Between two `clear()`s (a
    waiting period of the clock) the first evaluation fixes when waiting began and how late the
    pending pictures came after the audio they needed."""

    cdef double period  # seconds per frame
    cdef double ahead_s  # audio the engine needs beyond the pictures of its first chunk
    cdef bint started  # an evaluation fixed t_chunk0 and lag0 in this waiting period
    cdef double t_chunk0
    cdef double lag0

    def __cinit__(self, double period, Py_ssize_t spt):
        self.period = period
        self.ahead_s = _M2_CHUNK_FRAMES * spt / <double>_SAMPLE_RATE_HZ - _M2_CHUNK0_FRAMES * period
        self.started = False

    cdef void clear(self):
        self.started = False

    cdef double audio_for(self, Py_ssize_t frames):
        """Seconds of utterance audio that must have come before the engine can have delivered
        its first `frames` pictures."""
        return frames * self.period + self.ahead_s

    cdef double chunk1_audio_s(self, runtime):
        """Seconds of audio the engine needs before it delivers its second chunk: what the
        runtime says, else an estimate from the chunk sizes."""
        samples_for_chunk = getattr(runtime, "samples_for_chunk", None)
        if samples_for_chunk is not None:
            try:
                return float(samples_for_chunk(1)) / float(_SAMPLE_RATE_HZ)
            except Exception:
                pass  # a runtime that cannot tell: estimated below
        return self.audio_for(_M2_CHUNK0_FRAMES + _M2_CHUNK_FRAMES)

    cdef bint next_chunk_in_time(self, avatar, Py_ssize_t ready, double now) except -1:
        """Whether the `ready` pending pictures, played from `now` on, last until the engine's
        next chunk can be expected, with a margin."""
        t0 = getattr(avatar, "_arr_t0", None)
        got_s = getattr(avatar, "_arr_s", 0.0)
        cdef double got = float(got_s) if got_s else 0.0
        if t0 is None or got <= 0.0:
            return False  # without audio that came, never early
        cdef double t_start = t0
        done = bool(getattr(avatar, "_arr_done", False))
        if not self.started:
            self.started = True
            self.t_chunk0 = now
            rate0 = got / max(now - t_start, 0.001)
            self.lag0 = max(0.0, now - (t_start + self.audio_for(ready) / rate0))
        cdef double need1 = self.chunk1_audio_s(avatar._runtime)
        t_end = getattr(avatar, "_arr_t_end", None) if done else None
        # Once the caller ended the utterance, its rate no longer falls while the clock waits.
        cdef double until = now if t_end is None else t_end
        cdef double rate = got / max(until - t_start, 0.001)
        cdef double t_audio1 = max(self.t_chunk0, t_start + need1 / rate)
        steady = getattr(avatar, "_m2_steady_s", None)
        if steady is not None:
            r1 = float(steady)
        else:
            r0 = getattr(avatar, "_m2_r0", None)
            r1 = (self.lag0 if r0 is None else float(r0)) * _M2_R1_FACTOR
        return now + ready * self.period >= t_audio1 + r1 + _M2_START_MARGIN_S
